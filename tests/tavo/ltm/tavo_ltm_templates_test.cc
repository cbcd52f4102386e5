/*
 * Pins the memory layout of the structures shared with the display driver. The two template tests
 * build the expected image byte by byte in Bytes and compare it with the raw memory of the
 * template, so a wrong value, a shifted field or a changed size all fail. The last test writes
 * named fields into zeroed structures and looks for them at fixed offsets, using RawBytes and
 * ReadLe. Offsets and sizes are literal numbers on purpose: taking them from the structures would
 * make the checks agree with any layout.
 */
#include "tavo/ltm/tavo_ltm_templates.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <vector>

namespace lumetra::tavo {
namespace {

// The templates as little-endian bytes, written out independently of the
// structure definitions.
class Bytes {
 public:
  // The buffer starts as zeros, so each byte a test does not write is expected to be zero in the
  // template. Writes use at(), which throws when an offset lies beyond the size.
  explicit Bytes(size_t size) : b_(size, 0) {}
  void U8(size_t at, uint8_t v) { b_.at(at) = v; }
  // Stores the low byte first whatever the host's byte order: 1225 = 0x04C9 becomes C9 04.
  void U16(size_t at, uint16_t v) {
    U8(at, v & 0xFF);
    U8(at + 1, v >> 8);
  }
  void U32(size_t at, uint32_t v) {
    U16(at, v & 0xFFFF);
    U16(at + 2, v >> 16);
  }
  const std::vector<uint8_t>& data() const { return b_; }

 private:
  std::vector<uint8_t> b_;
};

// Copies the object's memory including any padding, so T must be trivially copyable.
template <typename T>
std::vector<uint8_t> RawBytes(const T& t) {
  std::vector<uint8_t> out(sizeof(T));
  std::memcpy(out.data(), &t, sizeof(T));
  return out;
}

// Joins width bytes starting at offset at, lowest byte first. The result has 32 bits, so width
// must not exceed 4; reading past the end of T throws.
template <typename T>
uint32_t ReadLe(const T& t, size_t at, size_t width) {
  const auto raw = RawBytes(t);
  uint32_t v = 0;
  for (size_t i = 0; i < width; ++i) v |= static_cast<uint32_t>(raw.at(at + i)) << (8 * i);
  return v;
}

TEST(LtmTemplatesTest, HistogramTemplateMatchesByteForByte) {
  Bytes e(664);
  const uint8_t head[8] = {1, 1, 1, 0, 1, 1, 0, 0};
  for (size_t i = 0; i < 8; ++i) e.U8(i, head[i]);
  // Two tables of 65 entries follow each other without a gap: the first covers bytes 8 to 267, the
  // second 268 to 527. Both rise in steps of 64 from 0 to 4096.
  for (uint32_t k = 0; k <= 64; ++k) {
    e.U32(8 + 4 * k, 64 * k);
    e.U32(268 + 4 * k, 64 * k);
  }
  e.U32(528, 2);
  e.U16(532, 1225);
  e.U16(534, 2404);
  e.U16(536, 467);
  e.U16(538, 192);
  const uint32_t tail[13] = {1, 1, 4096, 1, 2, 2, 4, 16, 192, 1024, 2048, 93, 16};
  // The last of these words ends at byte 608, so the 56 bytes after it must be zero, as must bytes
  // 540 to 555.
  for (size_t i = 0; i < 13; ++i) e.U32(556 + 4 * i, tail[i]);
  // Comparing vectors compares their lengths too, so this also requires the structure to be
  // exactly 664 bytes.
  EXPECT_EQ(RawBytes(kLtmHistogramConfigTemplate), e.data());
}

TEST(LtmTemplatesTest, RenderingTemplateMatchesByteForByte) {
  const uint16_t first[94] = {
      0,   69,  73,  77,  81,  86,  90,  95,  99,  104, 109, 114, 119, 124, 129, 134, 139, 144, 149,
      154, 158, 163, 168, 172, 176, 181, 185, 189, 193, 196, 200, 203, 206, 209, 212, 215, 218, 220,
      222, 225, 227, 229, 231, 232, 234, 235, 237, 238, 239, 241, 242, 243, 244, 245, 245, 246, 247,
      248, 248, 249, 249, 250, 250, 251, 251, 251, 252, 252, 252, 253, 253, 253, 253, 254, 254, 254,
      254, 254, 254, 254, 255, 255, 255, 255, 255, 255, 255, 255, 255, 255, 255, 255, 255, 255};
  const uint16_t second[257] = {
      0,     147,   284,   418,   549,   678,   807,   934,   1060,  1186,  1310,  1435,  1558,
      1681,  1804,  1926,  2048,  2169,  2290,  2411,  2532,  2652,  2772,  2891,  3010,  3129,
      3248,  3367,  3485,  3603,  3721,  3839,  3956,  4074,  4191,  4308,  4425,  4542,  4658,
      4774,  4891,  5007,  5123,  5239,  5354,  5470,  5585,  5700,  5816,  5931,  6046,  6160,
      6275,  6390,  6504,  6619,  6733,  6847,  6961,  7075,  7189,  7303,  7416,  7530,  7643,
      7757,  7870,  7983,  8097,  8210,  8323,  8436,  8548,  8661,  8774,  8886,  8999,  9111,
      9224,  9336,  9448,  9560,  9673,  9785,  9896,  10008, 10120, 10232, 10344, 10455, 10567,
      10678, 10790, 10901, 11013, 11124, 11235, 11346, 11457, 11568, 11679, 11790, 11901, 12012,
      12123, 12233, 12344, 12455, 12565, 12676, 12786, 12897, 13007, 13117, 13227, 13338, 13448,
      13558, 13668, 13778, 13888, 13998, 14108, 14218, 14327, 14437, 14547, 14656, 14766, 14876,
      14985, 15095, 15204, 15314, 15423, 15532, 15641, 15751, 15860, 15969, 16078, 16187, 16296,
      16405, 16514, 16623, 16732, 16841, 16950, 17059, 17167, 17276, 17385, 17493, 17602, 17711,
      17819, 17928, 18036, 18144, 18253, 18361, 18470, 18578, 18686, 18794, 18902, 19011, 19119,
      19227, 19335, 19443, 19551, 19659, 19767, 19875, 19983, 20090, 20198, 20306, 20414, 20522,
      20629, 20737, 20845, 20952, 21060, 21167, 21275, 21382, 21490, 21597, 21705, 21812, 21919,
      22027, 22134, 22241, 22348, 22456, 22563, 22670, 22777, 22884, 22991, 23098, 23205, 23312,
      23419, 23526, 23633, 23740, 23847, 23954, 24061, 24168, 24274, 24381, 24488, 24594, 24701,
      24808, 24914, 25021, 25128, 25234, 25341, 25447, 25554, 25660, 25767, 25873, 25979, 26086,
      26192, 26298, 26405, 26511, 26617, 26724, 26830, 26936, 27042, 27148, 27254, 27360, 27467,
      27573, 27679, 27785, 27891, 27997, 28103, 28209, 28314, 28420, 28526};
  // The expected image covers the whole structure; ranges skipped below, such as 548 to 563 and
  // 680 to 843, must be zero in the template.
  Bytes e(1648);
  const uint8_t head[24] = {1, 0, 0, 1, 1, 1, 1, 0, 1, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1, 0, 2, 0, 0, 0};
  for (size_t i = 0; i < 24; ++i) e.U8(i, head[i]);
  e.U16(24, 2);
  e.U16(26, 4);
  e.U16(28, 16384);
  e.U16(32, 128);
  // Entries run from 0 to 127 * 32 = 4064 and end at byte 548.
  for (uint32_t k = 0; k < 128; ++k) e.U32(36 + 4 * k, 32 * k);
  e.U8(564, 10);
  e.U8(565, 0);
  for (size_t i = 0; i < 17; ++i) e.U16(566 + 2 * i, 64);
  e.U32(600, 1);
  for (size_t i = 0; i < 28; ++i) e.U16(604 + 2 * i, 256);
  const uint16_t kernel[8] = {254, 250, 237, 199, 128, 57, 19, 6};
  for (size_t i = 0; i < 8; ++i) e.U16(660 + 2 * i, kernel[i]);
  e.U32(676, 2);
  // From here the tables are packed end to end: 844 + 2 * 94 = 1032, 1032 + 2 * 36 = 1104 and 1104
  // + 2 * 257 = 1618, where the tail begins.
  for (size_t i = 0; i < 94; ++i) e.U16(844 + 2 * i, first[i]);
  for (size_t i = 0; i < 36; ++i) e.U16(1032 + 2 * i, 256);
  for (size_t i = 0; i < 257; ++i) e.U16(1104 + 2 * i, second[i]);
  const uint8_t tail[30] = {0, 0, 1, 0, 0, 0, 0, 0, 2, 0, 1, 0, 0, 0, 3,
                            0, 2, 0, 1, 0, 3, 0, 3, 0, 2, 0, 1, 0, 0, 0};
  // The 30 tail bytes end at 1618 + 30 = 1648, the full size.
  for (size_t i = 0; i < 30; ++i) e.U8(1618 + i, tail[i]);
  EXPECT_EQ(RawBytes(kLtmRenderingConfigTemplate), e.data());
}

// Every field the library writes lands at the driver's offset with the
// driver's width.
TEST(LtmKernelStructsTest, NamedFieldsSitAtTheDriverOffsets) {
  // One field to check: where it must sit, how many bytes it must take, and a function that fills
  // it. The lambdas capture nothing, so they convert to plain function pointers.
  struct Case {
    size_t offset;
    size_t width;
    void (*write)(drm_vs_ltm_histogram_config&);
  };
  const Case histogram[] = {
      {3, 1, [](drm_vs_ltm_histogram_config& c) { c.roi_enable0 = 0xA5; }},
      {6, 1, [](drm_vs_ltm_histogram_config& c) { c.roi_enable1 = 0xA5; }},
      {7, 1, [](drm_vs_ltm_histogram_config& c) { c.roi_enable2 = 0xA5; }},
      {544, 2, [](drm_vs_ltm_histogram_config& c) { c.grid_cols = 0xA5A5; }},
      {546, 2, [](drm_vs_ltm_histogram_config& c) { c.grid_rows = 0xA5A5; }},
      {548, 2, [](drm_vs_ltm_histogram_config& c) { c.affine_segments = 0xA5A5; }},
      {554, 2, [](drm_vs_ltm_histogram_config& c) { c.sample_norm = 0xA5A5; }},
      {608, 1, [](drm_vs_ltm_histogram_config& c) { c.stat_ctrl = 0xA5; }},
      {612, 4, [](drm_vs_ltm_histogram_config& c) { c.bins = 0xA5A5A5A5; }},
      {624, 4, [](drm_vs_ltm_histogram_config& c) { c.grid_step_x = 0xA5A5A5A5; }},
      {628, 4, [](drm_vs_ltm_histogram_config& c) { c.grid_step_y = 0xA5A5A5A5; }},
      {632, 4, [](drm_vs_ltm_histogram_config& c) { c.roi_inv_width = int32_t(0xA5A5A5A5); }},
      {636, 4, [](drm_vs_ltm_histogram_config& c) { c.roi_inv_height = int32_t(0xA5A5A5A5); }},
      {640, 4, [](drm_vs_ltm_histogram_config& c) { c.roi_left = 0xA5A5A5A5; }},
      {644, 4, [](drm_vs_ltm_histogram_config& c) { c.roi_right_margin = 0xA5A5A5A5; }},
      {648, 4, [](drm_vs_ltm_histogram_config& c) { c.roi_top = 0xA5A5A5A5; }},
      {652, 4, [](drm_vs_ltm_histogram_config& c) { c.roi_bottom_margin = 0xA5A5A5A5; }},
      {656, 4, [](drm_vs_ltm_histogram_config& c) { c.roi_reserved = 0xA5A5A5A5; }},
      {660, 2, [](drm_vs_ltm_histogram_config& c) { c.x_scale = 0xA5A5; }},
      {662, 2, [](drm_vs_ltm_histogram_config& c) { c.y_scale = 0xA5A5; }},
  };
  for (const Case& c : histogram) {
    // Each case starts from a zeroed image, so the bytes that become 0xA5 are the ones that field
    // owns. Looking at the whole image catches a field that is too wide or too narrow as well as
    // one that is misplaced. As all bytes of the value are equal, byte order plays no part here.
    drm_vs_ltm_histogram_config image{};
    c.write(image);
    const auto raw = RawBytes(image);
    for (size_t i = 0; i < raw.size(); ++i) {
      const bool inside = i >= c.offset && i < c.offset + c.width;
      EXPECT_EQ(raw[i], inside ? 0xA5 : 0) << "field at " << c.offset << ", byte " << i;
    }
  }

  // Each byte written to the multi-byte fields is different, so swapped neighbours or a wrong byte
  // order would show.
  drm_vs_ltm_rendering_config_v2 r{};
  r.roi_enable = 1;
  r.grid_origin = 0x01020304;
  r.grid_step_x = 0x0506;
  r.grid_step_y = 0x0708;
  r.grid_half_step_x = 0x090A;
  r.grid_half_step_y = 0x0B0C;
  r.af_gain_frac_bits = 0x0D;
  r.af_offset_shift = 0x0E;
  EXPECT_EQ(ReadLe(r, 2, 1), 1u);
  EXPECT_EQ(ReadLe(r, 552, 4), 0x01020304u);
  // One 4-byte read covers two 16-bit fields: grid_step_x = 0x0506 at 556 is the low half and
  // grid_step_y = 0x0708 at 558 the high half.
  EXPECT_EQ(ReadLe(r, 556, 4), 0x07080506u);
  EXPECT_EQ(ReadLe(r, 560, 4), 0x0B0C090Au);
  EXPECT_EQ(ReadLe(r, 564, 2), 0x0E0Du);

  uint16_t counts[4] = {};
  drm_vs_ltm_histogram_data d{};
  d.apl = 0x1234;
  d.hist = counts;
  EXPECT_EQ(ReadLe(d, 4, 2), 0x1234u);
  uintptr_t stored = 0;
  // The pointer is copied at its full width, because ReadLe would return no more than 32 bits of
  // it.
  std::memcpy(&stored, reinterpret_cast<const uint8_t*>(&d) + 1040, sizeof(stored));
  EXPECT_EQ(stored, reinterpret_cast<uintptr_t>(counts));

  // Writing the first and last entries fixes the length of both arrays: 1152 gains of 2 bytes from
  // offset 2 end at 2306, where the offsets begin. Negative values show up in two's complement, -2
  // as 0xFFFE.
  drm_vs_ltm_af_filter_v2 f{};
  f.weight = 512;
  f.gains[0] = -2;
  f.gains[1151] = 0x1357;
  f.offsets[0] = 0x2468;
  f.offsets[1151] = -3;
  EXPECT_EQ(ReadLe(f, 0, 2), 512u);
  EXPECT_EQ(ReadLe(f, 2, 2), 0xFFFEu);
  EXPECT_EQ(ReadLe(f, 2 + 2 * 1151, 2), 0x1357u);
  EXPECT_EQ(ReadLe(f, 2306, 2), 0x2468u);
  EXPECT_EQ(ReadLe(f, 2306 + 2 * 1151, 2), 0xFFFDu);

  // The count sits at byte 4 although enable takes a single byte, and the last of the 129 entries
  // is at 8 + 4 * 128 = 520.
  drm_vs_ltm_tone_adj t{};
  t.enable = 1;
  t.lut_count = 129;
  t.lut[0] = 0x11223344;
  t.lut[128] = 4095;
  EXPECT_EQ(ReadLe(t, 0, 1), 1u);
  EXPECT_EQ(ReadLe(t, 4, 4), 129u);
  EXPECT_EQ(ReadLe(t, 8, 4), 0x11223344u);
  EXPECT_EQ(ReadLe(t, 8 + 4 * 128, 4), 4095u);
}

}  // namespace
}  // namespace lumetra::tavo
