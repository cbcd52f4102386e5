/*
 * Describes how smooth-calibration gamma text is laid out for each supported panel and picks the
 * description by panel type and revision. Two builders fill in what a layout family shares, and a
 * set of tables built once adds the brightness bands. Lookups copy or reference those shared
 * tables, which are not changed afterwards. The readers run CheckDescriptor before they use a
 * description, since their buffer sizes and index sums rely on it.
 */
#include <android-base/logging.h>

#include <numeric>

#include "kest/incal/smooth_cal_ddic_reader.h"

namespace lumetra::kest {
namespace {

using Desc = SmoothCalDdicReader::SmoothDdicDescriptor;
using Offsets = SmoothCalDdicReader::DdicOffsets;

const std::vector<uint32_t> kGrayListA = {0,  1,  3,  5,  7,  9,   11,  15,  19,  23,  31,  39,
                                          47, 55, 63, 79, 95, 111, 127, 143, 207, 239, 247, 255};
const std::vector<uint32_t> kGrayListB = {0,  1,  3,   5,   7,   11,  15,  23,  31,  39,  47,  63,
                                          79, 95, 111, 127, 143, 175, 191, 207, 223, 239, 247, 255};

std::vector<uint32_t> SdcGrayLevels() {
  // Levels 0 to 126. SdcPositions places level 126 at character 508, the last code that fits in a
  // 512-character channel.
  std::vector<uint32_t> levels(127);
  std::iota(levels.begin(), levels.end(), 0u);
  return levels;
}

Desc Boe(const std::vector<uint32_t>& gray, std::vector<std::pair<uint32_t, uint32_t>> bands) {
  Desc d;
  d.is_secondary = false;
  d.channel_chars = 100;
  d.line_chars = 1200;
  d.gray_levels = gray;
  d.dbv_ddic_index = std::move(bands);
  d.ddic_offsets = {{60, Offsets{300, 0}}, {120, Offsets{0, 0}}};
  d.xor_mask = 0;
  return d;
}

Desc Sdc(bool secondary, std::vector<std::pair<uint32_t, uint32_t>> bands) {
  Desc d;
  d.is_secondary = secondary;
  d.channel_chars = 256;
  d.line_chars = 1536;
  d.gray_levels = SdcGrayLevels();
  d.dbv_ddic_index = std::move(bands);
  d.ddic_offsets = {{60, Offsets{0, 8}}, {120, Offsets{0, 0}}};
  d.xor_mask = 0xC7C7;
  return d;
}

// Each band pairs a dbv with its read index. The dbv values within one table must differ, because
// results are keyed by dbv and IsValid compares the counts. s3 and s4 repeat the bands of s1 and
// s2 for the secondary panel.
struct Tables {
  Desc b1 = Boe(kGrayListA, {{1, 0}, {311, 1}, {637, 2}, {1004, 3}});
  Desc b2 = Boe(kGrayListA, {{159, 1}, {476, 3}, {692, 4}, {1111, 5}});
  Desc b3 = Boe(kGrayListB, {{387, 1}, {437, 2}, {713, 3}, {1019, 4}});
  Desc s1 = Sdc(false, {{382, 2}, {524, 3}, {718, 4}, {988, 5}});
  Desc s2 = Sdc(false, {{365, 2}, {500, 3}, {685, 4}, {938, 5}});
  Desc s3 = Sdc(true, {{382, 2}, {524, 3}, {718, 4}, {988, 5}});
  Desc s4 = Sdc(true, {{365, 2}, {500, 3}, {685, 4}, {938, 5}});
  Desc s5 = Sdc(false, {{255, 2}, {365, 3}, {485, 4}, {656, 5}, {913, 6}});
};

// Built at load time, kept until exit.
const Tables& DescriptorTables() {
  static const Tables* tables = new Tables;
  return *tables;
}
// Has to stay below the gray lists: initialisation runs from top to bottom, and building the
// tables earlier would copy lists that are not yet constructed.
[[maybe_unused]] const Tables& kLoadTimeTables = DescriptorTables();

}  // namespace

// Revision limits are inclusive: type 69 gets b1 at revision 15 and b2 at 16. For an unknown type
// desc is left as it was.
int SmoothCalDdicReader::DescriptorForPanel(const PanelData& panel, SmoothDdicDescriptor& desc) {
  const Tables& t = DescriptorTables();
  const int32_t r = panel.panel_revision;
  const Desc* found = nullptr;
  switch (panel.panel_type) {
    case 53:
      found = &t.b2;
      break;
    case 69:
      found = r <= 15 ? &t.b1 : &t.b2;
      break;
    case 101:
      found = r <= 63 ? &t.b2 : &t.b3;
      break;
    case 68:
      found = r <= 16 ? &t.s1 : &t.s2;
      break;
    case 70:
      found = r <= 16 ? &t.s3 : &t.s4;
      break;
    case 100:
      found = r <= 63 ? &t.s2 : &t.s5;
      break;
    case 106:
      found = &t.s5;
      break;
    case 1:
      found = &t.b1;
      break;
    case 2:
      found = &t.s2;
      break;
    default:
      LOG(ERROR) << "Unsupported panel for smooth cal data read: " << panel.name;
      return -22;
  }
  desc = *found;
  return 0;
}

const SmoothCalDdicReader::SmoothDdicDescriptor& SmoothCalDdicReader::TestFileDescriptor(bool sdc) {
  const Tables& t = DescriptorTables();
  return sdc ? t.s1 : t.b1;
}

bool SmoothCalDdicReader::CheckDescriptor(const SmoothDdicDescriptor& desc) {
  // Codes are four characters long, so a channel must hold whole ones. The line limit matters
  // because ReadFromPanel reads into a buffer of fixed size.
  if (desc.channel_chars % 4 != 0 || desc.line_chars > kMaxLineChars) return false;
  if (desc.gray_levels.empty() || desc.dbv_ddic_index.empty() || desc.ddic_offsets.empty()) {
    return false;
  }
  for (const auto& [rate, offsets] : desc.ddic_offsets) {
    // ReadIndex adds in unsigned arithmetic: index 2 with an offset of -8 would become 4294967290.
    if (offsets.index_offset < 0) return false;
    // Bounding channel_chars first keeps 3·channel_chars from overflowing.
    if (desc.channel_chars > kMaxLineChars ||
        desc.line_chars < 3 * desc.channel_chars + offsets.char_offset) {
      return false;
    }
  }
  return true;
}

}  // namespace lumetra::kest
