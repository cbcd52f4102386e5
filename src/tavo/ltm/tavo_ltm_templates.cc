/*
 * Builds the two register images at compile time from literal values, tables and simple ramps.
 * Each builder starts from a zeroed structure and fills in the fields that differ from zero, and
 * the two constants at the end hold the results. Configuration objects copy these constants, so a
 * value changed here reaches every configuration created afterwards.
 */
#include "tavo/ltm/tavo_ltm_templates.h"

#include <cstddef>
#include <cstdint>

namespace lumetra::tavo {
namespace {

constexpr uint16_t kWeightCurve[94] = {
    0,   69,  73,  77,  81,  86,  90,  95,  99,  104, 109, 114, 119, 124, 129, 134, 139, 144, 149,
    154, 158, 163, 168, 172, 176, 181, 185, 189, 193, 196, 200, 203, 206, 209, 212, 215, 218, 220,
    222, 225, 227, 229, 231, 232, 234, 235, 237, 238, 239, 241, 242, 243, 244, 245, 245, 246, 247,
    248, 248, 249, 249, 250, 250, 251, 251, 251, 252, 252, 252, 253, 253, 253, 253, 254, 254, 254,
    254, 254, 254, 254, 255, 255, 255, 255, 255, 255, 255, 255, 255, 255, 255, 255, 255, 255};

constexpr uint16_t kToneCurve[257] = {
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

constexpr drm_vs_ltm_histogram_config MakeHistogramTemplate() {
  // The braces zero the whole structure. Fields not assigned below therefore have a defined value,
  // which matters because the image goes to the driver as it is.
  drm_vs_ltm_histogram_config c{};
  c.ctrl0[0] = 1;
  c.ctrl0[1] = 1;
  c.ctrl0[2] = 1;
  c.ctrl1[0] = 1;
  c.ctrl1[1] = 1;
  // Both curves are the same straight ramp of 65 points in steps of 64: entry 1 is 64, entry 32 is
  // 2048 and the last one, entry 64, is 4096.
  for (uint32_t k = 0; k < 65; ++k) {
    c.luma_curve0[k] = 64 * k;
    c.luma_curve1[k] = 64 * k;
  }
  c.luma_mode = 2;
  // The first three coefficients add up to 4096 (1225 + 2404 + 467); changing one alone changes
  // that sum.
  c.luma_coef[0] = 1225;
  c.luma_coef[1] = 2404;
  c.luma_coef[2] = 467;
  c.luma_coef[3] = 192;
  constexpr uint32_t kStatParams[13] = {1, 1, 4096, 1, 2, 2, 4, 16, 192, 1024, 2048, 93, 16};
  for (size_t i = 0; i < 13; ++i) c.stat_params[i] = kStatParams[i];
  return c;
}

constexpr drm_vs_ltm_rendering_config_v2 MakeRenderingTemplate() {
  drm_vs_ltm_rendering_config_v2 c{};
  c.ctrl0[0] = 1;
  // Bytes 3 to 23.
  constexpr uint8_t kCtrl1[21] = {1, 1, 1, 1, 0, 1, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1, 0, 2, 0, 0, 0};
  for (size_t i = 0; i < 21; ++i) c.ctrl1[i] = kCtrl1[i];
  c.ctrl_params[0] = 2;
  c.ctrl_params[1] = 4;
  c.ctrl_params[2] = 16384;
  // Index 3 is skipped and keeps the zero from the initialisation.
  c.ctrl_params[4] = 128;
  // This ramp has 128 entries in steps of 32, so it ends at 32 * 127 = 4064 and does not reach
  // 4096 as the histogram ramps do.
  for (uint32_t k = 0; k < 128; ++k) c.luma_curve[k] = 32 * k;
  c.af_gain_frac_bits = 10;
  c.af_offset_shift = 0;
  for (uint16_t& w : c.blend_weights) w = 64;
  c.blend_mode = 1;
  for (uint16_t& g : c.spatial_gains) g = 256;
  constexpr uint16_t kKernel[8] = {254, 250, 237, 199, 128, 57, 19, 6};
  for (size_t i = 0; i < 8; ++i) c.spatial_kernel[i] = kKernel[i];
  c.spatial_mode = 2;
  // The bound has to match the table's length. These loops run during constant evaluation, so an
  // index past the end of a table stops the build instead of reading stray memory.
  for (size_t i = 0; i < 94; ++i) c.weight_curve[i] = kWeightCurve[i];
  for (uint16_t& g : c.unity_gains) g = 256;
  for (size_t i = 0; i < 257; ++i) c.tone_curve[i] = kToneCurve[i];
  constexpr uint8_t kDither[30] = {0, 0, 1, 0, 0, 0, 0, 0, 2, 0, 1, 0, 0, 0, 3,
                                   0, 2, 0, 1, 0, 3, 0, 3, 0, 2, 0, 1, 0, 0, 0};
  for (size_t i = 0; i < 30; ++i) c.dither_pattern[i] = kDither[i];
  return c;
}

}  // namespace

// constinit demands that the value is computed at compile time. The templates are thus complete
// before any dynamic initialiser runs, and even a configuration object with static storage can
// copy them in its constructor.
constinit const drm_vs_ltm_histogram_config kLtmHistogramConfigTemplate = MakeHistogramTemplate();
constinit const drm_vs_ltm_rendering_config_v2 kLtmRenderingConfigTemplate =
    MakeRenderingTemplate();

}  // namespace lumetra::tavo
