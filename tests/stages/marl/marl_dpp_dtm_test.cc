/*
 * Checks the tone-mapping configuration of MarlDppDtm: 33 knot positions on a 2^24 range, 33 gains
 * with 16 fraction bits, and scalar coefficients and ranges. Configurations come from a built-in
 * table, a linear fill, luminance pairs, HDR10+ anchors, an application gain curve or the service
 * form. Results are compared with literal register values or with a generator built directly from
 * the same inputs. Refusal tests of the compute calls start from Marker() and expect it back. A
 * second stage, whose last knot stores an interval instead of an absolute value, covers that
 * variant of the encoding.
 */
#include "stages/marl/marl_dpp_dtm.h"

#include <gtest/gtest.h>

#include <array>
#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include "common/lumetra_flex_lut.h"
#include "support/log_capture.h"

namespace lumetra::marl {
namespace {

using android::base::ERROR;
using colormath::Transfer;
using Config = MarlDppDtm::DtmConfigType;
using Posx = std::array<uint32_t, 33>;

constexpr float kNan = std::numeric_limits<float>::quiet_NaN();
constexpr float kInf = std::numeric_limits<float>::infinity();

// The fixture stage uses the built-in defaults, 24-bit positions and an absolute last knot. none_
// stays empty and is passed where a compute call takes optional LUTs.
class MarlDppDtmTest : public ::testing::Test {
 protected:
  MarlDppDtm dtm_{&MarlDppDtm::BuiltInDefaults(), 24, false};
  colormath::Lut1dXY none_;
};

// 32 equal intervals of 2^24 / 32 = 524288, so the last of the 33 positions is 16777216, the end
// of the range.
Posx EvenPosx() {
  Posx p;
  for (size_t k = 0; k < 33; ++k) p[k] = static_cast<uint32_t>(k * 524288);
  return p;
}

// A configuration no computation produces, to see what a refusal leaves.
Config Marker() {
  Config cfg;
  cfg.posx.fill(7);
  cfg.posy.fill(7);
  cfg.coeff_r = 7;
  return cfg;
}

TEST_F(MarlDppDtmTest, BuiltInTable) {
  const Posx linear = {0,       16384,   24576,    32768,    49152,   65536,   98304,
                       131072,  196608,  262144,   393216,   524288,  786432,  1048576,
                       1179648, 1310720, 1441792,  1572864,  1835008, 2097152, 2359296,
                       2621440, 3145728, 3670016,  4194304,  4718592, 5242880, 6291456,
                       7340032, 8388608, 10485760, 12582912, 16777216};
  const Posx gamma22 = {0,        1048576,  3145728,  4194304,  4456448,  4587520,  4718592,
                        4849664,  4980736,  5111808,  5242880,  5505024,  5767168,  6029312,
                        6291456,  6553600,  6815744,  7077888,  7340032,  7602176,  7864320,
                        8388608,  8912896,  9437184,  9961472,  10485760, 11010048, 11534336,
                        12582912, 13631488, 14680064, 15728640, 16777216};
  // Gains are stored times 65536: 655360 is a gain of 10 and 65536 a gain of 1.
  const struct {
    Transfer tf;
    Posx posx;
    Posx posy;
  } want[] = {
      {colormath::ST2084,
       linear,
       {655360, 655360, 655360, 655360, 655360, 655360, 655360, 655360, 655360, 655360, 655360,
        655360, 628320, 579214, 553914, 529419, 506100, 484106, 444159, 409246, 378738, 351989,
        307560, 272368, 243938, 220566, 201056, 170431, 147578, 129931, 104576, 87328,  65536}},
      {colormath::HLG, linear, {16384, 16384, 17768, 18820, 20410, 21619, 23445, 24833, 26931,
                                28526, 30936, 32768, 35536, 37641, 38538, 39358, 40116, 40820,
                                42098, 43238, 44268, 45211, 46890, 48358, 49667, 50851, 51934,
                                53862, 55549, 57052, 59656, 61872, 65536}},
      {colormath::ST2084_GAMMA22,
       gamma22,
       {186649, 186649, 186649, 182922, 180167, 178613, 176966, 175240, 173450, 171607, 169723,
        165866, 161941, 157997, 154069, 150187, 146370, 142635, 138992, 135450, 132012, 125461,
        119346, 113655, 108368, 103462, 98911,  94686,  87118,  80569,  74876,  69903,  65536}},
      {colormath::HLG_GAMMA22,
       gamma22,
       {37641, 37641, 46890, 49667, 50273, 50565, 50851, 51130, 51404, 51671, 51934,
        52443, 52933, 53406, 53862, 54304, 54732, 55146, 55549, 55940, 56321, 57052,
        57748, 58412, 59047, 59656, 60241, 60804, 61872, 62870, 63809, 64696, 65536}},
  };
  for (const auto& w : want) {
    const Config* cfg = dtm_.GetDefaultConfig(w.tf);
    ASSERT_NE(cfg, nullptr) << w.tf;
    // Comparing addresses shows that the table's own entry is returned, not a copy. The table is
    // indexed from transfer value 7, so 6 and 11 below are the nearest values without an entry.
    EXPECT_EQ(cfg, &MarlDppDtm::BuiltInDefaults().configs[w.tf - 7]);
    EXPECT_EQ(cfg->posx, w.posx) << w.tf;
    EXPECT_EQ(cfg->posy, w.posy) << w.tf;
    EXPECT_EQ(cfg->coeff_r, 214);
    EXPECT_EQ(cfg->coeff_g, 740);
    EXPECT_EQ(cfg->coeff_b, 70);
    EXPECT_EQ(cfg->rngx_min + cfg->rngx_max + cfg->rngy_min + cfg->rngy_max, 0);
  }
  for (uint32_t tf : {0u, 1u, 2u, 6u, 11u, 12u, 1000u})
    EXPECT_EQ(dtm_.GetDefaultConfig(static_cast<Transfer>(tf)), nullptr) << tf;
  // Without a defaults table, the transfers that have an entry above must also give null.
  const MarlDppDtm bare(nullptr, 24, false);
  for (uint32_t tf = 0; tf < 12; ++tf)
    EXPECT_EQ(bare.GetDefaultConfig(static_cast<Transfer>(tf)), nullptr) << tf;
}

TEST_F(MarlDppDtmTest, PopulateLinear) {
  // Starting from the marker shows that the linear fill sets the ranges, positions and gains
  // itself and does not rely on a zeroed configuration.
  Config cfg = Marker();
  ASSERT_EQ(dtm_.PopulateLinear(cfg), 0);
  EXPECT_EQ(cfg.posx, EvenPosx());
  for (uint32_t y : cfg.posy) EXPECT_EQ(y, 65536u);
  // The coefficients are fractions of 1024, and 214 + 740 + 70 is exactly 1024, a weight sum of 1.
  EXPECT_EQ(cfg.coeff_r, 214);
  EXPECT_EQ(cfg.coeff_g, 740);
  EXPECT_EQ(cfg.coeff_b, 70);
  EXPECT_EQ(cfg.rngx_min + cfg.rngx_max + cfg.rngy_min + cfg.rngy_max, 0);

  // With the last knot stored as a difference, position 32 holds the step 524288 instead of
  // 16777216, and gain 32 holds 1.0 - 1.0 = 0.
  const MarlDppDtm delta(nullptr, 24, true);
  ASSERT_EQ(delta.PopulateLinear(cfg), 0);
  EXPECT_EQ(cfg.posx[31], 31u * 524288);
  EXPECT_EQ(cfg.posx[32], 524288u);
  EXPECT_EQ(cfg.posy[31], 65536u);
  EXPECT_EQ(cfg.posy[32], 0u);
}

TEST_F(MarlDppDtmTest, ComputeConfigPq10000On1000) {
  Config cfg = Marker();
  std::vector<float> hp(2049);
  test::LogCapture logs;
  ASSERT_EQ(dtm_.ComputeConfig(colormath::ST2084, 10000, 1000, cfg, none_, none_, &hp, 0, nullptr),
            0);
  // The exact list also fixes the order: the curve is finished before its conversion to registers,
  // and nothing else is logged at this level.
  EXPECT_EQ(logs.Messages(android::base::DEBUG),
            (std::vector<std::string>{"Start computing config", "End computing config",
                                      "End convert config"}));
  // The knots crowd where the curve bends, unlike the even spacing of a linear fill.
  const Posx want_posx = {0,       524288,  557056,  589824,  622592,  655360,  688128,
                          720896,  786432,  851968,  917504,  1179648, 1310720, 1441792,
                          1572864, 1703936, 1835008, 1966080, 2097152, 2228224, 2359296,
                          2490368, 2621440, 2883584, 3145728, 3407872, 3670016, 4194304,
                          4718592, 5242880, 6291456, 8388608, 16777216};
  EXPECT_EQ(cfg.posx, want_posx);
  EXPECT_EQ(cfg.posy[0], 655359u);
  // A gain is normalised output over normalised input. Knot 8 is at 786432 / 2^24 = 0.046875, or
  // 468.75 of 10000 nits; times 628320 / 65536 = 9.587 this gives 0.449 of the 1000-nit target.
  EXPECT_EQ(cfg.posy[8], 628320u);
  EXPECT_EQ(cfg.posy[11], 553914u);
  EXPECT_EQ(cfg.posy[31], 129931u);
  EXPECT_EQ(cfg.posy[32], 65536u);
  EXPECT_EQ(cfg.coeff_r, 214);
  EXPECT_EQ(cfg.coeff_g, 740);
  EXPECT_EQ(cfg.coeff_b, 70);

  // The high-precision LUT is the sample curve itself.
  const colormath::TmPosXYGenerator<33, double> gen(colormath::ST2084, colormath::Tonemap{},
                                                    1u << 24, 10000, 1000, none_, none_, 0, nullptr,
                                                    true, false);
  for (size_t i = 0; i < 2049; ++i) ASSERT_EQ(hp[i], static_cast<float>(gen.Samples()[i])) << i;

  // The starting size of 5 is arbitrary: ComputeHdrLut sizes the vector itself, whereas
  // ComputeConfig expects a high-precision LUT that already has 2049 entries.
  std::vector<float> lut(5);
  ASSERT_EQ(dtm_.ComputeHdrLut(colormath::ST2084, 10000, 1000, none_, none_, lut), 0);
  EXPECT_EQ(lut, hp);
}

TEST_F(MarlDppDtmTest, ComputeConfigSourceEqualToTarget) {
  Config cfg;
  ASSERT_EQ(
      dtm_.ComputeConfig(colormath::ST2084, 1000, 1000, cfg, none_, none_, nullptr, 0, nullptr), 0);
  for (size_t k = 0; k < 33; ++k) {
    // Positions are linear light on a scale that ends at 10000 nits, whatever the source peak is.
    const double nits = cfg.posx[k] * 10000.0 / (1 << 24);
    // Below the peak the picture is unchanged, so the gain is only the change of scale, 10000 /
    // 1000 = 10, stored as 655360. Knot 0 has its own check after the loop.
    if (k > 0 && nits < 1000) {
      EXPECT_NEAR(cfg.posy[k], 655360.0, 16) << k;
    }
    // Above the peak the output stays at it: the gain is 1/x, not 0.
    if (nits > 1000) {
      const double x = cfg.posx[k] / static_cast<double>(1 << 24);
      // The tolerance is relative because the gain falls with x: at 2000 nits x is 0.2 and the
      // gain 5, at 10000 nits it is 1.
      EXPECT_NEAR(cfg.posy[k], 65536.0 / x, 1e-5 * 65536.0 / x) << k;
    }
  }
  EXPECT_NEAR(cfg.posy[0], 655360.0, 16);

  // The high-precision LUT from ComputeHdrLut: 1000/500 clipped at 500 nits.
  std::vector<float> lut;
  ASSERT_EQ(dtm_.ComputeHdrLut(colormath::ST2084, 1000, 500, none_, none_, lut), 0);
  // Index i stands for i / 2048 of 10000 nits, so 410 is about 2002 nits and all three points lie
  // above the 500-nit peak. There gain times input must be the full output, 1.0.
  for (size_t i : {410u, 820u, 2048u}) EXPECT_NEAR(lut[i] * (i / 2048.0), 1.0, 1e-5) << i;
}

TEST_F(MarlDppDtmTest, ComputeConfigRefusals) {
  // The zero luminances are refused without an error line, the other cases with one. From 10000 to
  // 1 nit the gain near black is about 10000, while the signed register with 16 fraction bits ends
  // just below 1024.
  const struct {
    float src;
    float tgt;
    float lux;
    const char* message;  // none for the zero luminances
  } cases[] = {
      {0, 1000, 0, nullptr},
      {1000, 0, 0, nullptr},
      {kInf, 1000, 0, "ComputeConfig: invalid luminance, source inf target 1000 error: -22"},
      {1000, kNan, 0, "ComputeConfig: invalid luminance, source 1000 target nan error: -22"},
      {1000, -kInf, 0, "ComputeConfig: invalid luminance, source 1000 target -inf error: -22"},
      {1000, -500, 0, "ComputeConfig: invalid luminance, source 1000 target -500 error: -22"},
      // Gains of thousands do not fit the register.
      {10000, 1, 0, "at knot 0 out of register range error: -22"},
  };
  // A usable tuning is passed with lux 0, so the refusals are checked with ambient parameters
  // present.
  colormath::CorvoAmbientTmParams ambient;
  ambient.AddTuningLut(100, 1, 1000, 0, {0, 1}, {0, 1});
  for (const auto& c : cases) {
    test::LogCapture logs;
    Config cfg = Marker();
    // -3 is a value the call would not produce here, so the high-precision LUT also shows whether
    // a refusal wrote anything.
    std::vector<float> hp(2049, -3.0f);
    EXPECT_EQ(dtm_.ComputeConfig(colormath::ST2084, c.src, c.tgt, cfg, none_, none_, &hp, c.lux,
                                 &ambient),
              -22)
        << c.src << " " << c.tgt;
    EXPECT_EQ(cfg, Marker());
    EXPECT_EQ(hp, std::vector<float>(2049, -3.0f));
    if (c.message != nullptr) {
      EXPECT_TRUE(logs.ContainsSubstr(ERROR, c.message)) << c.message;
    } else {
      // Zero luminance still returns -22, but must stay silent in the error log.
      EXPECT_EQ(logs.Count(ERROR), 0u);
    }
  }

  for (float tgt : {1000.0f, 0.0f, -1.0f}) {
    test::LogCapture logs;
    std::vector<float> lut(2049, -3.0f);
    // Only the first round has a bad source; in the other two the source is valid, so the target
    // is what causes the refusal.
    const float src = tgt == 1000 ? kNan : 1000.0f;
    EXPECT_EQ(dtm_.ComputeHdrLut(colormath::ST2084, src, tgt, none_, none_, lut), -22) << tgt;
    EXPECT_EQ(lut, std::vector<float>(2049, -3.0f));
    EXPECT_TRUE(logs.ContainsSubstr(ERROR, "ComputeHdrLut: invalid luminance")) << tgt;
  }
}

// A NaN lux must not spoil the curve: the call succeeds with a warning, and its result equals the
// one computed with no ambient parameters at all.
TEST_F(MarlDppDtmTest, LuxTheAmbientTuningCannotUseSkipsTheAmbientStep) {
  colormath::CorvoAmbientTmParams ambient;
  ambient.AddTuningLut(100, 1, 400, 0.5f, {0, 1}, {0, 1});
  Config plain;
  std::vector<float> plain_hp(2049);
  ASSERT_EQ(
      dtm_.ComputeConfig(colormath::ST2084, 1000, 500, plain, none_, none_, &plain_hp, 0, nullptr),
      0);
  // Opened after the plain computation, so the warning can only come from a call made with the NaN
  // lux.
  test::LogCapture logs;
  Config cfg = Marker();
  std::vector<float> hp(2049);
  EXPECT_EQ(
      dtm_.ComputeConfig(colormath::ST2084, 1000, 500, cfg, none_, none_, &hp, kNan, &ambient), 0);
  EXPECT_TRUE(logs.Contains(android::base::WARNING, "couldn't generate ambient tuning curve"));
  EXPECT_EQ(cfg, plain);
  EXPECT_EQ(hp, plain_hp);

  const std::vector<uint16_t> anchors = {300, 600, 800, 0};
  Config plain10;
  ASSERT_EQ(dtm_.ComputeHdr10PlusConfig(colormath::ST2084, 1024, 0, anchors, 1000, 20000, 500,
                                        plain10, nullptr, 0, nullptr),
            0);
  // Reset to the marker, since cfg still holds the result of the first half and the comparison
  // must see fresh output.
  cfg = Marker();
  EXPECT_EQ(dtm_.ComputeHdr10PlusConfig(colormath::ST2084, 1024, 0, anchors, 1000, 20000, 500, cfg,
                                        nullptr, kNan, &ambient),
            0);
  EXPECT_EQ(cfg, plain10);
}

TEST_F(MarlDppDtmTest, HighPrecisionLutOfTheWrongSizeIsOnlyLogged) {
  test::LogCapture logs;
  Config cfg = Marker();
  // One entry short of 2049. The configuration is still produced and the call returns 0; only the
  // caller's LUT is left as it was, with an error in the log.
  std::vector<float> hp(2048, 1.0f);
  EXPECT_EQ(dtm_.ComputeConfig(colormath::ST2084, 10000, 1000, cfg, none_, none_, &hp, 0, nullptr),
            0);
  EXPECT_NE(cfg, Marker());
  EXPECT_TRUE(logs.Contains(ERROR, "failed to retrieve high precision lut error: -22"));
  EXPECT_EQ(hp, std::vector<float>(2048, 1.0f));
}

// The same curve is computed by both stages, so they may differ in nothing but the last position
// and the last gain.
TEST_F(MarlDppDtmTest, LastIsDeltaStoresTheLastInterval) {
  const MarlDppDtm delta(nullptr, 24, true);
  Config plain;
  Config cfg;
  ASSERT_EQ(
      dtm_.ComputeConfig(colormath::ST2084, 10000, 1000, plain, none_, none_, nullptr, 0, nullptr),
      0);
  ASSERT_EQ(
      delta.ComputeConfig(colormath::ST2084, 10000, 1000, cfg, none_, none_, nullptr, 0, nullptr),
      0);
  // The last interval runs from 8388608 to 16777216, so the stored step is again 8388608.
  EXPECT_EQ(cfg.posx[32], 16777216u - 8388608u);
  // gain 1.0 - 1.98259 is negative: a 27-bit two's complement.
  const double diff = 65536.0 / 65536 - 129931.0 / 65536;
  // The difference is -64395 / 65536, stored as 2^27 - 64395 = 134153333. The tolerance of 1
  // allows for rounding the difference rather than subtracting two rounded gains.
  EXPECT_NEAR(static_cast<double>(cfg.posy[32]), (1 << 27) + diff * 65536, 1);
  for (size_t k = 0; k < 32; ++k) {
    EXPECT_EQ(cfg.posx[k], plain.posx[k]);
    EXPECT_EQ(cfg.posy[k], plain.posy[k]);
  }
}

TEST_F(MarlDppDtmTest, ComputeAppLut) {
  Config cfg = Marker();
  // A constant curve has no bend to follow, so the knots fall back to even spacing. The negative
  // gain checks the two's complement form.
  ASSERT_EQ(dtm_.ComputeAppLut(std::vector<float>(2049, -0.5f), cfg), 0);
  EXPECT_EQ(cfg.posx, EvenPosx());
  for (uint32_t y : cfg.posy) EXPECT_EQ(y, 134184960u);  // 2^27 - 32768
  EXPECT_EQ(cfg.coeff_g, 740);

  // Gains beyond 2049 are ignored.
  std::vector<float> longer(4000, 2.0f);
  // A tail of 50 would change the fitted gains if it were read; with it ignored, each knot stays
  // at 2.0, stored as 131072.
  std::fill(longer.begin() + 2049, longer.end(), 50.0f);
  ASSERT_EQ(dtm_.ComputeAppLut(longer, cfg), 0);
  for (uint32_t y : cfg.posy) EXPECT_EQ(y, 131072u);

  // The knots of an application curve are those of the generator's fit.
  const colormath::TmPosXYGenerator<33, double> gen(colormath::ST2084, colormath::Tonemap{},
                                                    1u << 24, 10000, 1000, none_, none_, 0, nullptr,
                                                    true, false);
  // The samples are narrowed to float, as an application would pass them, and the fit must still
  // find the same knots. Knot 8 repeats the numbers of ComputeConfigPq10000On1000.
  std::vector<float> gains(gen.Samples().begin(), gen.Samples().end());
  ASSERT_EQ(dtm_.ComputeAppLut(gains, cfg), 0);
  EXPECT_EQ(cfg.posx[8], 786432u);
  EXPECT_EQ(cfg.posy[8], 628320u);

  // The first two curves are too short and are refused by length. The other two have the right
  // length, but their gains do not fit the register, which is noticed at knot 0.
  const struct {
    std::vector<float> gains;
    const char* message;
  } refused[] = {
      {{}, "ComputeAppLut: gain curve has 0 values, needs 2049 error: -22"},
      {std::vector<float>(2048, 1.0f),
       "ComputeAppLut: gain curve has 2048 values, needs 2049 "
       "error: -22"},
      {std::vector<float>(2049, 1500.0f),
       "knot gain 1500 at knot 0 out of register range "
       "error: -22"},
      {std::vector<float>(2049, kNan), "knot gain nan at knot 0 out of register range error: -22"},
  };
  for (const auto& r : refused) {
    test::LogCapture logs;
    // Restored for each case so that a write during one refusal cannot hide in the next.
    cfg = Marker();
    EXPECT_EQ(dtm_.ComputeAppLut(r.gains, cfg), -22) << r.message;
    EXPECT_TRUE(logs.Contains(ERROR, r.message)) << r.message;
    EXPECT_EQ(cfg, Marker());
  }
}

TEST_F(MarlDppDtmTest, Hdr10Plus) {
  Config cfg = Marker();
  std::vector<float> hp(2049);
  // The unused places at the end of the anchor list are zero.
  const std::vector<uint16_t> anchors = {300, 600, 800, 900, 1000, 0, 0, 0, 0};
  {
    test::LogCapture logs;
    ASSERT_EQ(dtm_.ComputeHdr10PlusConfig(colormath::ST2084, 1024, 0, anchors, 1000, 20000, 1000,
                                          cfg, &hp, 0, nullptr),
              0);
    EXPECT_EQ(logs.Messages(android::base::DEBUG),
              (std::vector<std::string>{"Start computing hdr10 plus config",
                                        "End computing hdr10 plus config", "End convert config"}));
  }
  // An independent generator with the same inputs gives the expected knots, gains and interpolated
  // LUT for the rest of the test.
  const colormath::Hdr10PlusTmPosXYGenerator<33, double> gen(
      colormath::ST2084, 1u << 24, 1024, 0, anchors, 1000, 20000, 1000, 0, nullptr, false, false);
  for (size_t k = 0; k < 33; ++k) {
    EXPECT_EQ(cfg.posx[k], gen.Posx()[k]);
    // The gain is narrowed to float before scaling, and adding 0.5 before the cast rounds to
    // nearest. Scaling the double directly could differ by one in the last place.
    EXPECT_EQ(cfg.posy[k],
              static_cast<uint32_t>(static_cast<float>(gen.Gains()[k]) * 65536.0f + 0.5))
        << k;
  }
  std::vector<float> interpolated(2049);
  // Here the high-precision LUT is what the generator's GetHpLut returns, whereas the plain curve
  // is compared with Samples().
  ASSERT_EQ(gen.GetHpLut(interpolated), 0);
  EXPECT_EQ(hp, interpolated);

  // The result must have 2049 entries whatever size comes in: an empty or short vector grows and
  // one of 5000 shrinks.
  for (size_t size : {0u, 5u, 2049u, 5000u}) {
    std::vector<float> lut(size, -1.0f);
    ASSERT_EQ(dtm_.ComputeHdr10PlusLut(colormath::ST2084, 1024, 0, anchors, 1000, 20000, 1000, lut),
              0);
    EXPECT_EQ(lut, interpolated) << size;
  }

  // A panel peak at or below 0 or NaN is taken as 1000 nits.
  for (float missing : {0.0f, -5.0f, -kInf, kNan}) {
    // cfg and hp were computed for a 1000-nit panel, so equality with them proves the fallback
    // value and not just that the call succeeds.
    test::LogCapture logs;
    Config fallback = Marker();
    std::vector<float> fallback_hp(2049);
    EXPECT_EQ(dtm_.ComputeHdr10PlusConfig(colormath::ST2084, 1024, 0, anchors, 1000, 20000, missing,
                                          fallback, &fallback_hp, 0, nullptr),
              0)
        << missing;
    EXPECT_EQ(fallback, cfg) << missing;
    EXPECT_EQ(fallback_hp, hp) << missing;
    EXPECT_TRUE(logs.Contains(android::base::WARNING, "hdr10+ display max nits is 0, using 1000"));
    std::vector<float> lut(3, -1.0f);
    EXPECT_EQ(
        dtm_.ComputeHdr10PlusLut(colormath::ST2084, 1024, 0, anchors, 1000, 20000, missing, lut), 0)
        << missing;
    EXPECT_EQ(lut, interpolated) << missing;
  }

  // An infinite peak would make every gain 0: refused.
  test::LogCapture logs;
  // Infinity is above 0, so the fallback does not catch it and the finite test has to.
  cfg = Marker();
  EXPECT_EQ(dtm_.ComputeHdr10PlusConfig(colormath::ST2084, 1024, 0, anchors, 1000, 20000, kInf, cfg,
                                        &hp, 0, nullptr),
            -22);
  EXPECT_TRUE(
      logs.Contains(ERROR, "ComputeHdr10PlusConfig: target luminance not finite inf error: -22"));
  EXPECT_EQ(cfg, Marker());
  std::vector<float> lut(3, -1.0f);
  EXPECT_EQ(dtm_.ComputeHdr10PlusLut(colormath::ST2084, 1024, 0, anchors, 1000, 20000, kInf, lut),
            -22);
  // The size of 3 survives too, so the refusal comes before the vector is resized.
  EXPECT_EQ(lut, std::vector<float>(3, -1.0f));
}

// Service form: scalars 0..6, positions 7..39, gains 40..72.
struct ServiceDtm {
  // Backing storage of the two views below. It must outlive them and keep its size, because the
  // views read it in place.
  std::vector<double> values;
  svc::kest::Dtm dtm;

  // The default scalars are 214, 740 and 70 divided by 1024. The lengths of posx and posy are
  // free, so the refusal cases can build LUTs of the wrong size; the gains then start right after
  // the positions that are present.
  ServiceDtm(const std::vector<double>& posx, const std::vector<double>& posy,
             std::array<double, 7> scalars = {0.208984375, 0.72265625, 0.068359375, 0, 0, 0, 0}) {
    values.assign(scalars.begin(), scalars.end());
    values.insert(values.end(), posx.begin(), posx.end());
    values.insert(values.end(), posy.begin(), posy.end());
    dtm.posx = svc::Lut(values, 7, posx.size());
    dtm.posy = svc::Lut(values, static_cast<uint32_t>(7 + posx.size()), posy.size());
    dtm.coeff_r = scalars[0];
    dtm.coeff_g = scalars[1];
    dtm.coeff_b = scalars[2];
    dtm.rngx_min = scalars[3];
    dtm.rngx_max = scalars[4];
    dtm.rngy_min = scalars[5];
    dtm.rngy_max = scalars[6];
  }
};

// The even knot positions as doubles, the number type of the service form.
std::vector<double> EvenPosxValues() {
  std::vector<double> v;
  for (uint32_t p : EvenPosx()) v.push_back(p);
  return v;
}

std::vector<double> Gains() {
  std::vector<double> g;
  // Gain k is 10 - k / 2, so knot 20 is 0 and knot 22 is -1.0; the later knots exercise the signed
  // encoding.
  for (int k = 0; k < 33; ++k) g.push_back(10.0 - k * 0.5);  // down to -6
  return g;
}

TEST_F(MarlDppDtmTest, ServiceRoundTrip) {
  // Knots at 0, 2^19, 2^20, ... with power-of-two steps.
  std::vector<double> posx = {0, 262144, 524288, 786432, 1048576};
  for (int k = 5; k < 33; ++k) posx.push_back(1048576 + (k - 4) * 524288.0);
  // This makes the last step 16777216 - 15204352 = 1572864, which is not a power of two. The
  // configuration is still accepted, so the power-of-two test leaves out the last interval.
  posx[32] = 16777216;
  // Each scalar is a whole number of register units, so nothing is lost in rounding: coefficients
  // count in 1/1024, the x range in 1/65536 and the y range in 1/256. For example, 1.99609375 *
  // 256 = 511.
  ServiceDtm in(posx, Gains(), {0.5, 0.25, 0.125, 0.5, 0.9999847412109375, 0.25, 1.99609375});
  Config cfg;
  ASSERT_EQ(dtm_.PopulateFromService(cfg, in.dtm), 0);
  EXPECT_EQ(cfg.coeff_r, 512);
  EXPECT_EQ(cfg.rngx_max, 65535);
  EXPECT_EQ(cfg.rngy_max, 511);
  EXPECT_EQ(cfg.posy[0], 655360u);
  // -1.0 is stored as 2^27 - 65536 = 134152192.
  EXPECT_EQ(cfg.posy[22], 134152192u);  // -1.0

  std::vector<double> out = {42};
  ASSERT_EQ(dtm_.OutputToService(cfg, out), 0);
  // The 42 already present, 7 scalars, 33 positions and 33 gains.
  ASSERT_EQ(out.size(), 74u);
  EXPECT_EQ(out[0], 42);
  EXPECT_EQ(std::vector<double>(out.begin() + 1, out.end()), in.values);
}

TEST_F(MarlDppDtmTest, PopulateFromServiceRefusals) {
  std::vector<double> not_pow2 = EvenPosxValues();
  not_pow2[1] = 300000;
  std::vector<double> falling = EvenPosxValues();
  falling[2] = 0;  // a step of -524288
  // A step just below 0 rounds to 0 and passes the step test; the codec then
  // refuses the falling position.
  std::vector<double> slightly_falling = EvenPosxValues();
  // Only the step into knot 2 is affected: it is 524287.4 - 524288 = -0.6. The later steps up to
  // knot 31 are again exactly 524288, so they pass the step test.
  for (size_t k = 2; k < 32; ++k) slightly_falling[k] = (k - 1) * 524288.0 - 0.6;
  std::vector<double> nan_posx = EvenPosxValues();
  nan_posx[3] = kNan;
  std::vector<double> short_last = EvenPosxValues();
  short_last[32] = 8388608;  // a power of two, but not the end of the range
  std::vector<double> big_gain = Gains();
  // Just above the register limit of 1024.
  big_gain[5] = 1025;
  std::vector<double> nan_gain = Gains();
  nan_gain[7] = kNan;
  // 34 positions on the whole range: the first interval split in two.
  std::vector<double> one_more = EvenPosxValues();
  // Both halves of the split interval are 2^18, so the steps pass and only the count of 34 is
  // wrong.
  one_more.insert(one_more.begin() + 1, 262144);
  std::vector<double> one_more_gain = Gains();
  one_more_gain.push_back(1.0);

  const struct {
    std::vector<double> posx;
    std::vector<double> posy;
    // Empty braces mean seven zeros, which are valid, so in those cases a LUT causes the refusal.
    // The last four cases reverse this with valid LUTs: 1.0 scales to 1024 for a coefficient and
    // 65536 for rngx_max, 2.0 scales to 512 for rngy_max, each one too large, and the fourth is
    // negative.
    std::array<double, 7> scalars;
    const char* message;  // none: refused without a line of our own
  } cases[] = {
      {not_pow2, Gains(), {}, "input no SVC_VEC_ADJ_POW2 | SVC_VEC_LAST_IS_DELTA error: -22"},
      {falling, Gains(), {}, "input no SVC_VEC_ADJ_POW2 | SVC_VEC_LAST_IS_DELTA error: -22"},
      {slightly_falling, Gains(), {}, "wrong posx in service DTM posx lut error: -22"},
      {nan_posx, Gains(), {}, "input no SVC_VEC_ADJ_POW2 | SVC_VEC_LAST_IS_DELTA error: -22"},
      {short_last, Gains(), {}, "wrong posx in service DTM posx lut error: -22"},
      {EvenPosxValues(), big_gain, {}, "wrong posy in service DTM posy lut error: -22"},
      {EvenPosxValues(), nan_gain, {}, "wrong posy in service DTM posy lut error: -22"},
      {EvenPosxValues(),
       std::vector<double>(32, 1.0),
       {},
       "wrong posy in service DTM posy lut error: -22"},
      {one_more, Gains(), {}, "wrong posx in service DTM posx lut error: -22"},
      {EvenPosxValues(), one_more_gain, {}, "wrong posy in service DTM posy lut error: -22"},
      {EvenPosxValues(), Gains(), {1.0, 0, 0, 0, 0, 0, 0}, nullptr},
      {EvenPosxValues(), Gains(), {0, 0, 0, 0, 1.0, 0, 0}, nullptr},
      {EvenPosxValues(), Gains(), {0, 0, 0, 0, 0, 0, 2.0}, nullptr},
      {EvenPosxValues(), Gains(), {0, 0, -0.5, 0, 0, 0, 0}, nullptr},
  };
  for (const auto& c : cases) {
    ServiceDtm in(c.posx, c.posy, c.scalars);
    test::LogCapture logs;
    Config cfg;
    EXPECT_EQ(dtm_.PopulateFromService(cfg, in.dtm), -22) << (c.message ? c.message : "scalar");
    if (c.message != nullptr) {
      EXPECT_TRUE(logs.Contains(ERROR, c.message)) << c.message;
    } else {
      // Scalars out of range give -22 without an error line, unlike the LUTs.
      EXPECT_EQ(logs.Count(ERROR), 0u);
    }
  }
}

TEST_F(MarlDppDtmTest, OutputToServiceReportsNegativeGains) {
  Config cfg;
  ASSERT_EQ(dtm_.PopulateLinear(cfg), 0);
  // These codes are written straight into the registers, so the test does not depend on an
  // encoder. As two's complement of 27 bits, 2^26 reads as 2^26 - 2^27 = -2^26, which divided by
  // 65536 is -1024.
  cfg.posy[0] = 134184960;   // -0.5
  cfg.posy[1] = (1u << 26);  // the most negative code: -1024
  std::vector<double> out;
  ASSERT_EQ(dtm_.OutputToService(cfg, out), 0);
  ASSERT_EQ(out.size(), 73u);
  EXPECT_DOUBLE_EQ(out[0], 214.0 / 1024);
  EXPECT_DOUBLE_EQ(out[1], 740.0 / 1024);
  EXPECT_DOUBLE_EQ(out[2], 70.0 / 1024);
  // The last position comes out as an absolute value, at index 7 + 32; the gains start right after
  // it at index 40.
  EXPECT_EQ(out[7 + 32], 16777216);
  EXPECT_EQ(out[40], -0.5);
  EXPECT_EQ(out[41], -1024);
  EXPECT_EQ(out[42], 1.0);
}

TEST_F(MarlDppDtmTest, DumpText) {
  std::string out;
  // Without a configuration, even a verbose dump ends after the pointer line.
  dtm_.Dump(out, true);
  EXPECT_EQ(out, std::string("\t\t\tenable: 0, dirty: 0\n") +
                     "\t\t\traw config: (nil), config_ptr: (nil), locked_config_ptr: (nil)\n");

  Config cfg;
  ASSERT_EQ(dtm_.PopulateLinear(cfg), 0);
  // A negative gain is dumped as the raw register code, not as -0.5.
  cfg.posy[32] = 134184960;
  std::string text;
  MarlDppDtm::DumpConfig(text, cfg);
  std::string want =
      "\t\t\tcoeff r: 214, g: 740, b: 70, \t\t\trngx min: 0, max: 0, rngy min: 0, max: 0\n"
      "\t\t\tposx:";
  for (uint32_t p : EvenPosx()) want += " " + std::to_string(p);
  want += "\n\t\t\tposy:";
  for (int k = 0; k < 32; ++k) want += " 65536";
  want += " 134184960\n";
  EXPECT_EQ(text, want);

  // A separate stage receives the configuration, with no defaults table behind it.
  MarlDppDtm stage(nullptr, 24, false);
  auto config = std::make_shared<const Config>(cfg);
  bool changed = false;
  stage.SetConfig(config, changed);
  stage.SetEnable(true);
  std::string verbose;
  stage.Dump(verbose, true);
  char pointers[160];
  // Both pointers are the caller's own object, so SetConfig shares the configuration instead of
  // copying it. The locked pointer stays null and dirty stays 0, since setting and enabling alone
  // change neither.
  snprintf(pointers, sizeof(pointers),
           "\t\t\tenable: 1, dirty: 0\n\t\t\traw config: %p, config_ptr: %p, "
           "locked_config_ptr: (nil)\n",
           static_cast<const void*>(config.get()), static_cast<const void*>(config.get()));
  // The verbose dump is the pointer lines followed by exactly the DumpConfig text; the brief one
  // stops after the pointers.
  EXPECT_EQ(verbose, std::string(pointers) + want);
  std::string brief;
  stage.Dump(brief, false);
  EXPECT_EQ(brief, pointers);
}

}  // namespace
}  // namespace lumetra::marl
