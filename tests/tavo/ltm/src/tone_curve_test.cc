/*
 * Checks the numbers produced by the 64-entry tone curve code: building curves from Bezier points,
 * samples or point lists, blending them by apl, combining a global curve with local ones, and
 * resampling into the tone adjustment table. Expected values are worked out from the diagonal,
 * which rises 65 per entry and ends at 4095. The tests share no state; they build their own curves
 * and parameters, often with Linear() and Filled(). Rounding differs by stage, since blending
 * rounds to nearest while interpolation truncates, and the expected numbers depend on that.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <limits>
#include <vector>

#include "support/log_capture.h"
#include "support/ltm_algorithm_fixture.h"
#include "tavo/ltm/src/algorithm.h"

namespace hardware::vantix::isp::blocks::disp_ltm::disp_ltm_control_v1 {
namespace {

using android::base::ERROR;
using lumetra::test::LogCapture;

ToneMappingCurve Linear() { return lumetra::test::LinearToneCurve(); }

// Makes a flat curve, so a blend of two of them is flat too and a single entry shows which inputs
// and weight were used.
ToneMappingCurve Filled(int32_t v) {
  ToneMappingCurve c;
  c.entries.fill(v);
  return c;
}

// ---------------------------------------------------------------- constructors

TEST(ToneMappingCurveTest, DefaultIsZeroAndLinearIs65PerPoint) {
  ToneMappingCurve c;
  for (int32_t v : c) EXPECT_EQ(v, 0);
  c.SetAsLinearCurve();
  for (size_t i = 0; i < ToneMappingCurve::kSize; ++i) EXPECT_EQ(c[i], static_cast<int>(65 * i));
  EXPECT_EQ(c[63], 4095);
}

TEST(ToneMappingCurveTest, CreateFromSrOfNearIdentityPointsStaysOnTheDiagonal) {
  struct Case {
    std::array<float, 4> x, y;
    float intensity;
    int tolerance;
  };
  const std::vector<Case> cases = {
      // Points on the diagonal: the Bezier is the diagonal itself.
      {{0, 0.25f, 0.75f, 1}, {0, 0.25f, 0.75f, 1}, 1.0f, 1},
      // Intensity 0 pulls the default low-light points onto their x points.
      {kDefaultSrLowlightX, kDefaultSrLowlightY, 0.0f, 2},
      {kDefaultSrHighlightX, kDefaultSrHighlightY, 0.0f, 2},
  };
  for (const Case& c : cases) {
    const ToneMappingCurve curve = ToneMappingCurve::CreateFromSR(c.x, c.y, c.intensity);
    for (size_t i = 0; i < ToneMappingCurve::kSize; ++i) {
      EXPECT_NEAR(curve[i], 65.0 * i, c.tolerance) << "entry " << i;
    }
    EXPECT_EQ(curve[63], 4095);
  }
}

// Tests the shape instead of exact values: the ends stay fixed, the curve does not fall, and
// between the ends it lies strictly above the diagonal.
TEST(ToneMappingCurveTest, CreateFromSrDefaultLowLightLiftsShadowsMonotonically) {
  const ToneMappingCurve curve =
      ToneMappingCurve::CreateFromSR(kDefaultSrLowlightX, kDefaultSrLowlightY, 1.0f);
  EXPECT_EQ(curve[0], 0);
  EXPECT_EQ(curve[63], 4095);
  for (size_t i = 1; i < ToneMappingCurve::kSize; ++i) {
    EXPECT_GE(curve[i], curve[i - 1]) << i;
    if (i < 63) {
      EXPECT_GT(curve[i], static_cast<int>(65 * i)) << i;
    }
  }
  // Half intensity lies between the identity and the full curve.
  const ToneMappingCurve half =
      ToneMappingCurve::CreateFromSR(kDefaultSrLowlightX, kDefaultSrLowlightY, 0.5f);
  for (size_t i = 1; i < 63; ++i) {
    // Strict on both sides: if the intensity were ignored, half would equal curve, and if it were
    // taken as zero, half would drop back to the diagonal.
    EXPECT_LT(half[i], curve[i]) << i;
    EXPECT_GT(half[i], static_cast<int>(65 * i)) << i;
  }
}

TEST(ToneMappingCurveTest, CubicBezierAndLinearInterpolation) {
  EXPECT_FLOAT_EQ(CalculateCubicBezier(0.0f, 1, 2, 3, 4), 1.0f);
  EXPECT_FLOAT_EQ(CalculateCubicBezier(1.0f, 1, 2, 3, 4), 4.0f);
  // At t = 0.5 each inner point weighs 3 * 0.5 * 0.5 * 0.5 = 0.375, so inner points of 1 and outer
  // points of 0 give 0.75.
  EXPECT_FLOAT_EQ(CalculateCubicBezier(0.5f, 0, 1, 1, 0), 0.75f);
  EXPECT_FLOAT_EQ(CalculateCubicBezier(0.25f, 0, 0, 0, 1), 1.0f / 64.0f);

  struct Case {
    float x, x0, x1, y0, y1, expected;
  };
  // Inputs outside a segment take the y of the nearer end. With zero width x1 - x0 is 0, so the
  // comparisons have to settle the result before a division: x = 0.5 gives y0 and x = 1 gives y1.
  const std::vector<Case> cases = {
      {-1, 0, 1, 5, 9, 5},    // below x0
      {2, 0, 1, 5, 9, 9},     // above x1
      {0.5f, 1, 1, 5, 9, 5},  // below a zero-width segment: still below x0
      {1, 1, 1, 5, 9, 9},     // zero width
      {0.25f, 0, 1, 0, 8, 2}, {0.5f, 0, 1, 8, 0, 4},
  };
  for (const Case& c : cases) {
    EXPECT_FLOAT_EQ(LinearIntp(c.x, c.x0, c.x1, c.y0, c.y1), c.expected)
        << c.x << " on [" << c.x0 << ", " << c.x1 << "]";
  }
}

TEST(ToneMappingCurveTest, GenerateBezierCurveOfTheDiagonal) {
  // Control points at thirds on both axes make x(t) = y(t) = t, so the exact curve is the
  // diagonal.
  const CubicBezierSpec spec{{0, 1.0f / 3, 2.0f / 3, 1}, {0, 1.0f / 3, 2.0f / 3, 1}};
  const ToneMappingCurve curve = GenerateBezierCurve(spec);
  for (size_t i = 0; i < ToneMappingCurve::kSize; ++i) EXPECT_NEAR(curve[i], 65.0 * i, 1.0) << i;
}

TEST(ToneMappingCurveTest, InterpolateSampledCurve) {
  SampledCurve s;
  for (size_t k = 0; k < SampledCurve::kSize; ++k) {
    // Dividing by 19 puts the sample with index 19 at x = 1, which the value 0 expected at entry
    // 63 relies on.
    s.x[k] = static_cast<float>(k) / 19.0f;
    s.y[k] = 1.0f - s.x[k];
  }
  const ToneMappingCurve falling = InterpolateCurve(s);
  EXPECT_EQ(falling[0], 4095);
  EXPECT_EQ(falling[63], 0);
  // Samples that do not reach x = 1: points beyond them extrapolate on the
  // first segment's line through LinearIntp, which clamps above x1 to y1.
  for (size_t k = 0; k < SampledCurve::kSize; ++k) {
    s.x[k] = 0.5f * static_cast<float>(k) / 19.0f;
    s.y[k] = 0.5f;
  }
  // 0.5 * 4095 = 2047.5 is truncated, not rounded.
  EXPECT_EQ(InterpolateCurve(s)[63], 2047);
}

TEST(ToneMappingCurveTest, InterpolatePointList) {
  const ToneMappingCurve c = InterpolateCurve(PointList{{0, 0}, {0.5f, 1}, {1, 1}});
  EXPECT_EQ(c[63], 4095);
  // Entry 16 lies at x = 16/63 on the segment that reaches 1 at x = 0.5, so y = 32/63 and 32/63 *
  // 4095 = 2080.
  EXPECT_EQ(c[16], 2080);
  for (size_t i = 0; i < ToneMappingCurve::kSize; ++i) {
    EXPECT_NEAR(c[i], std::trunc(4095.0 * std::min(1.0, 2.0 * i / 63.0)), 1.0) << i;
  }
  EXPECT_EQ(ToneMappingCurve::CreateFromNormalizedLut(PointList{{0, 0}, {0.5f, 1}, {1, 1}}), c);
  // Two points make one segment.
  const ToneMappingCurve straight = InterpolateCurve(PointList{{0, 0}, {1, 1}});
  for (size_t i = 0; i < ToneMappingCurve::kSize; ++i) EXPECT_NEAR(straight[i], 65.0 * i, 1.0);
}

TEST(ToneMappingCurveTest, InterpolateRefusesListsThatDoNotSpanTheUnitRange) {
  const std::vector<PointList> lists = {
      {},
      {{0, 0}},
      {{0.1f, 0}, {1, 1}},
      {{0, 0}, {0.9f, 1}},
  };
  for (const PointList& list : lists) {
    // Declared inside the loop so that each list has its own capture and cannot pass on a message
    // logged for an earlier one.
    LogCapture log;
    EXPECT_EQ(InterpolateCurve(list), ToneMappingCurve()) << list.size();
    EXPECT_TRUE(log.Contains(ERROR, "InterpolateCurve: invalid ref lut"));
  }
}

TEST(ToneMappingCurveTest, InterpolateNeverConvertsNanOrHugeValuesUnsafely) {
  const float nan = std::numeric_limits<float>::quiet_NaN();
  // Casting NaN or an out-of-range float to int32_t is undefined in C++, so such values must be
  // settled before the cast: NaN becomes 0, and 1e30 and -1e30 saturate at the int32_t limits.
  const ToneMappingCurve from_nan = InterpolateCurve(PointList{{0, nan}, {1, nan}});
  for (int32_t v : from_nan) EXPECT_EQ(v, 0);
  const ToneMappingCurve huge = InterpolateCurve(PointList{{0, 1e30f}, {1, -1e30f}});
  EXPECT_EQ(huge[0], std::numeric_limits<int32_t>::max());
  EXPECT_EQ(huge[63], std::numeric_limits<int32_t>::min());
  // A NaN intensity yields a curve of zeros rather than undefined values.
  const ToneMappingCurve sr =
      ToneMappingCurve::CreateFromSR(kDefaultSrNormalX, kDefaultSrNormalY, nan);
  for (int32_t v : sr) EXPECT_EQ(v, 0);
}

// ---------------------------------------------------------------- blending and APL choice

TEST(ToneMappingCurveTest, CurveBlending) {
  struct Case {
    int32_t a, b;
    // Share of b in units of 1 / 2^shift: weight 4 with shift 4 is a quarter, so 0 and 100 give
    // 25, and 100 and 0 give 75.
    int weight;
    unsigned shift;
    int32_t expected;
  };
  // Results round to nearest: halfway from 0 to 3 is 1.5 and becomes 2. The row with two maximum
  // factors has a product near 2^62, so the arithmetic must be wider than 32 bits. From shift 63
  // on, 2^shift no longer fits a signed 64-bit value.
  const std::vector<Case> cases = {
      {0, 3, 0, 4, 0},
      {0, 3, -5, 4, 0},  // below 1: a
      {0, 3, 16, 4, 3},
      {0, 3, 99, 4, 3},  // 2^shift or more: b
      {0, 3, 8, 4, 2},
      {3, 0, 8, 4, 2},  // rounded midpoints
      {0, 100, 4, 4, 25},
      {100, 0, 4, 4, 75},
      {0, 3, 1, 0, 3},                // shift 0: weight 1 is all of b
      {-4096, 4096, 1 << 20, 21, 0},  // a wide shift
      {0, 4095, 1, 31, 0},            // weight far below 2^shift
      {0, std::numeric_limits<int32_t>::max(), std::numeric_limits<int>::max(), 31, 2147483646},
      {5, 9, 1000, 63, 5},
      {5, 9, 1000, 200, 5},  // shifts of 63 or more: a
  };
  for (const Case& c : cases) {
    const ToneMappingCurve out = CurveBlending(Filled(c.a), Filled(c.b), c.weight, c.shift);
    EXPECT_EQ(out[0], c.expected) << c.a << " " << c.b << " w " << c.weight << " s " << c.shift;
    EXPECT_EQ(out[63], c.expected);
  }
}

TEST(ToneMappingCurveTest, Lut1D) {
  struct Case {
    int x, x0, x1, y1, expected;
  };
  const int kMax = std::numeric_limits<int>::max();
  const int kMin = std::numeric_limits<int>::min();
  // The slope truncates: 19 in [10, 20) to 16 is 9 * 16 / 10 = 14.4, giving 14. In the last row
  // the range is 2^32 - 1 wide and the result falls just below 2^30, so 32-bit differences or
  // products would overflow.
  const std::vector<Case> cases = {
      {5, 10, 20, 16, 0},
      {15, 10, 20, 16, 8},
      {25, 10, 20, 16, 16},
      {10, 10, 20, 16, 0},
      {20, 10, 20, 16, 16},
      {19, 10, 20, 16, 14},
      {15, 20, 10, 16, 0},
      {25, 20, 10, 16, 16},  // empty range
      {15, 10, 20, -16, -8},
      // Wide ranges compute without overflow.
      {kMax - 1, kMin, kMax, 16, 15},
      {0, kMin, kMax, kMax, 1073741823},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(Lut1D(c.x, c.x0, c.x1, c.y1), c.expected)
        << c.x << " in [" << c.x0 << ", " << c.x1 << ") to " << c.y1;
  }
}

TEST(ToneMappingCurveTest, CalculateSrCurveChoosesByApl) {
  DispLtmControlAlgoParameters p;
  p.sr_lowlight_curve = Filled(1000);
  p.sr_normal_curve = Filled(2000);
  p.sr_highlight_curve = Filled(3000);
  struct Case {
    int apl;
    int32_t expected;
  };
  // The default thresholds act as 128, 576, 1600 and 2560. Between the first two the weight is
  // (apl - 128) * 16 / 448, cut to a whole number: 548 gives 420 * 16 / 448 = 15. Between the last
  // two the divisor is 960, so 2559 still gives 15 and the full highlight curve starts at 2560.
  const std::vector<Case> cases = {
      {0, 1000},    {127, 1000},   {128, 1000},  // blend weight 0 at T0
      {352, 1500},                               // weight 8 of 16
      {548, 1938},                               // weight 15: 1000 + 937.5 rounded
      {576, 2000},  {1599, 2000},  {1600, 2000}, {2080, 2500}, {2559, 2938},
      {2560, 3000}, {70000, 3000}, {-1, 3000},  // compared as unsigned: above every threshold
  };
  for (const Case& c : cases) EXPECT_EQ(CalculateSRCurve(c.apl, p)[10], c.expected) << c.apl;

  p.enable_sr_curve = false;
  EXPECT_EQ(CalculateSRCurve(352, p), Linear());

  // Thresholds out of order never blend outside their range.
  p.enable_sr_curve = true;
  p.sr_apl_threshold = {600, 500, 400, 300};
  // The first threshold decides here: 599 and 450 are below 600 and get the low-light curve, while
  // 600 is below none of the four and gets the highlight curve.
  EXPECT_EQ(CalculateSRCurve(599, p)[0], 1000);
  EXPECT_EQ(CalculateSRCurve(600, p)[0], 3000);
  EXPECT_EQ(CalculateSRCurve(450, p)[0], 1000);
}

TEST(ToneMappingCurveTest, DefaultSrCurvesBlendAtTheDefaultThresholds) {
  const DispLtmControlAlgoParameters p;
  EXPECT_EQ(CalculateSRCurve(352, p), CurveBlending(p.sr_lowlight_curve, p.sr_normal_curve, 8, 4));
  EXPECT_EQ(CalculateSRCurve(100, p), p.sr_lowlight_curve);
  EXPECT_EQ(CalculateSRCurve(1000, p), p.sr_normal_curve);
  EXPECT_EQ(CalculateSRCurve(3000, p), p.sr_highlight_curve);
}

// ---------------------------------------------------------------- combination

TEST(ToneMappingCurveTest, ConcateCurveSamplesTheGlobalCurveAtTheNearestPoint) {
  ToneMappingCurve global;
  for (size_t i = 0; i < ToneMappingCurve::kSize; ++i) global[i] = static_cast<int32_t>(1000 + i);
  struct Case {
    int32_t local;
    int32_t expected;
  };
  // The index changes at 32 and 96, matching (local + 32) / 64: 95 gives 1 and 96 gives 2. The
  // step is 64, not the 65 between points of the diagonal, so 4095 would give 64 without the limit
  // to entry 63.
  const std::vector<Case> cases = {
      {4095, 1063}, {31, 1000},   {32, 1001},   {95, 1001},
      {96, 1002},   {-500, 1000}, {9000, 1063},  // limited to the curve
  };
  for (const Case& c : cases) {
    ToneMappingCurve out;
    ConcateCurve(Filled(c.local), global, out);
    EXPECT_EQ(out[5], c.expected) << c.local;
  }
}

TEST(ToneMappingCurveTest, CombineCurveBySwitches) {
  DispLtmAlgoParameters hw;
  hw.grid_rows = 1;
  hw.grid_columns = 2;
  const ToneMappingCurve global = Filled(777);
  ToneMappingCurve local = Linear();
  ToneMappingCurve concat;
  ConcateCurve(local, global, concat);
  struct Case {
    bool sr, local, gtm;
    const ToneMappingCurve* expected;
  };
  // The global curve takes part when sr is on and gtm is off: alone if local is off, chained
  // behind the local curve if it is on. Otherwise the local curve passes through unchanged.
  const std::vector<Case> cases = {
      {true, false, false, &global}, {true, true, false, &concat}, {true, true, true, &local},
      {true, false, true, &local},   {false, true, false, &local}, {false, false, false, &local},
      {false, true, true, &local},   {false, false, true, &local},
  };
  for (const Case& c : cases) {
    DispLtmControlAlgoParameters p;
    p.enable_sr_curve = c.sr;
    p.enable_local_curve = c.local;
    p.enable_sr_in_gtm = c.gtm;
    const std::vector<ToneMappingCurve> locals(2, local);
    std::vector<ToneMappingCurve> combined(3, Filled(-1));
    CombineCurve(locals, global, p, hw, combined);
    EXPECT_EQ(combined[0], *c.expected) << c.sr << c.local << c.gtm;
    EXPECT_EQ(combined[1], *c.expected) << c.sr << c.local << c.gtm;
    EXPECT_EQ(combined[2], Filled(-1)) << "beyond the grid";
  }
  // Fewer curves than cells: only the cells present are combined.
  std::vector<ToneMappingCurve> combined(1);
  CombineCurve({}, global, DispLtmControlAlgoParameters{}, hw, combined);
  EXPECT_EQ(combined[0], ToneMappingCurve());
}

// ---------------------------------------------------------------- tone adjustment

TEST(ToneMappingCurveTest, ToneAdjustmentIdentityEndsWith4096) {
  // With either switch off the table is the identity and the global curve is ignored; Filled(100)
  // would show if it were used.
  const std::vector<std::pair<bool, bool>> switches = {
      {false, true}, {true, false}, {false, false}};
  for (const auto& [gtm, sr] : switches) {
    DispLtmControlAlgoParameters p;
    p.enable_sr_in_gtm = gtm;
    p.enable_sr_curve = sr;
    // The 7 marks unwritten entries, as no expected value here equals it.
    std::vector<uint32_t> lut(kToneAdjSize, 7);
    AfComputer::UpdateLtmToneAdj(p, Filled(100), lut.data());
    for (uint32_t i = 0; i < 128; ++i) EXPECT_EQ(lut[i], 32 * i);
    EXPECT_EQ(lut[128], 4096u);
  }
  AfComputer::UpdateLtmToneAdj(DispLtmControlAlgoParameters{}, Linear(), nullptr);  // left alone
}

TEST(ToneMappingCurveTest, ToneAdjustmentResamplesTheGlobalCurve) {
  const DispLtmControlAlgoParameters p;
  std::vector<uint32_t> lut(kToneAdjSize);
  // Table entry i reads the curve at x = i * 63 / 128 and truncates: entry 1 is 0.4921875 * 65 =
  // 31.99, hence 31.
  AfComputer::UpdateLtmToneAdj(p, Linear(), lut.data());
  EXPECT_EQ(lut[0], 0u);
  EXPECT_EQ(lut[128], 4095u);
  EXPECT_EQ(lut[64], 2047u);  // x = 31.5: halfway between 2015 and 2080
  EXPECT_EQ(lut[1], 31u);     // x = 0.4921875
  for (uint32_t i = 1; i < kToneAdjSize; ++i) EXPECT_GE(lut[i], lut[i - 1]);
}

TEST(ToneMappingCurveTest, ToneAdjustmentNeverTurnsNegativeEntriesIntoHugeCodes) {
  const DispLtmControlAlgoParameters p;
  ToneMappingCurve global = Filled(-300);
  // The one rising segment shows that clamping comes after interpolation: entry 127 is -300 + 600
  // * 0.5078125 = 4.69, hence 4. Clamping the end points first would give 152. Without a clamp, a
  // negative value would wrap to nearly 2^32 as uint32_t.
  global[63] = 300;
  std::vector<uint32_t> lut(kToneAdjSize, 7);
  AfComputer::UpdateLtmToneAdj(p, global, lut.data());
  EXPECT_EQ(lut[0], 0u);
  EXPECT_EQ(lut[64], 0u);
  EXPECT_EQ(lut[128], 300u);
  EXPECT_EQ(lut[127], 4u);  // x = 62.5078125 on the line from -300 to 300
  EXPECT_EQ(lut[126], 0u);  // x = 62.015625: -290.6
}

}  // namespace
}  // namespace hardware::vantix::isp::blocks::disp_ltm::disp_ltm_control_v1
