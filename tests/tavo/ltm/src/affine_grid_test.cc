/*
 * Checks the affine fit of tone curves from end to end. BuildAffineTable or BuildAffineTableOpt
 * turns the curves into a gain and an offset per cell and segment, AffineGridSpatialSmooth
 * averages the grid, and UpdateDispLtmParameters narrows it to 16-bit arrays. Expected values are
 * worked numbers or come from ReferenceFit, a double-precision fit that is independent of the two
 * regressions under test. AffineFitTest runs its cases on both builders, and a later test holds
 * them against each other on random curves. The random inputs use fixed seeds, so a failure
 * repeats.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <limits>
#include <random>
#include <vector>

#include "support/log_capture.h"
#include "support/ltm_algorithm_fixture.h"
#include "tavo/ltm/src/algorithm.h"

namespace hardware::vantix::isp::blocks::disp_ltm::disp_ltm_control_v1 {
namespace {

using android::base::ERROR;
using lumetra::test::LogCapture;

using lumetra::test::LinearToneCurve;

DispLtmAlgoParameters Hw(uint8_t rows = 12, uint8_t columns = 12, uint8_t segments = 8) {
  return lumetra::test::LtmHw(rows, columns, segments);
}

// Monotone curves from 0 to 4095 with random steps.
std::vector<ToneMappingCurve> RandomCurves(size_t count, uint32_t seed) {
  std::mt19937 rng(seed);
  std::vector<ToneMappingCurve> curves(count);
  for (ToneMappingCurve& c : curves) {
    double steps[64], total = 0;
    // Steps run from 0.1 to 10.09, so the total is never zero and the curve never falls, although
    // neighbours may round to the same integer.
    for (double& s : steps) total += (s = 0.1 + (rng() % 1000) / 100.0);
    double acc = 0;
    for (size_t i = 0; i < 64; ++i) {
      // Entry i is the share of the steps before it, so entry 0 is 0 and the last step counts only
      // in the total.
      c[i] = static_cast<int32_t>(std::lround(4095.0 * acc / total));
      acc += steps[i];
    }
  }
  return curves;
}

// Least squares in double precision: (slope, intercept).
std::pair<double, double> ReferenceFit(const std::vector<double>& x, const std::vector<double>& y,
                                       bool through_origin) {
  double sx = 0, sy = 0, sxx = 0, sxy = 0;
  const double n = static_cast<double>(x.size());
  for (size_t i = 0; i < x.size(); ++i) {
    sx += x[i];
    sy += y[i];
    sxx += x[i] * x[i];
    sxy += x[i] * y[i];
  }
  // For x = 0, 1, 2 and y = 1, 3, 5 this is 13 / 5. At least one x must differ from zero.
  if (through_origin) return {sxy / sxx, 0.0};
  // The same points give (3 * 13 - 3 * 9) / (3 * 5 - 3 * 3) = 2, then an intercept of (9 - 2 * 3)
  // / 3 = 1. Callers must pass at least two distinct x, or the denominator is zero.
  const double slope = (n * sxy - sx * sy) / (n * sxx - sx * sx);
  return {slope, (sy - slope * sx) / n};
}

TEST(AffineGridTest, GridIndex) {
  EXPECT_EQ(GetAffineGridIndex(0, 0, 0), 0);
  EXPECT_EQ(GetAffineGridIndex(11, 11, 7), 1151);
  // The segment varies fastest, then the column, then the row: a step in z is 1, in x 8 and in y
  // 96.
  EXPECT_EQ(GetAffineGridIndex(2, 1, 3), 96 + 16 + 3);
  struct Case {
    uint16_t x, y, z;
    const char* message;
  };
  const std::vector<Case> cases = {
      {12, 0, 0, "GetAffineGridIndex: invalid access, xi:12 yi:0 zi:0"},
      {0, 12, 0, "GetAffineGridIndex: invalid access, xi:0 yi:12 zi:0"},
      {0, 0, 8, "GetAffineGridIndex: invalid access, xi:0 yi:0 zi:8"},
  };
  for (const Case& c : cases) {
    LogCapture log;
    // The fallback 0 is also the index of the first entry, so the return value alone does not
    // reveal a rejected access.
    EXPECT_EQ(GetAffineGridIndex(c.x, c.y, c.z), 0);
    EXPECT_TRUE(log.Contains(ERROR, c.message)) << c.message;
    // The algorithm logs without the library's tag.
    ASSERT_EQ(log.Lines().size(), 1u);
    EXPECT_NE(log.Lines()[0].tag, "hwc-liblumetra");
  }
}

TEST(AffineGridTest, BitWidth) {
  const std::vector<std::pair<uint32_t, uint32_t>> cases = {
      {0, 0}, {1, 1}, {2, 2}, {4095, 12}, {4096, 13}, {0xFFFFFFFFu, 32}};
  for (const auto& [v, bits] : cases) EXPECT_EQ(bit_width(v), bits) << v;
}

TEST(AffineGridTest, LinearRegression) {
  struct Case {
    std::vector<float> x, y;
    bool through_origin;
    float slope, intercept;
  };
  // Inputs that do not determine a line give slope 1 and intercept 0. This holds through the
  // origin too, where the single point (4, 7) would otherwise give 7 / 4.
  const std::vector<Case> cases = {
      {{0, 1, 2}, {1, 3, 5}, false, 2, 1},
      {{0, 1, 2}, {1, 3, 5}, true, 13.0f / 5, 0},
      {{4}, {7}, false, 1, 0},  // one point
      {{4}, {7}, true, 1, 0},
      {{}, {}, false, 1, 0},                // no points
      {{3, 3, 3}, {1, 2, 3}, false, 1, 0},  // no spread
      {{0, 0}, {1, 2}, true, 1, 0},
      {{0, 1, 2, 3}, {1, 3, 5}, false, 2, 1},  // y shorter: three points
      {{std::numeric_limits<float>::quiet_NaN(), 1}, {1, 2}, false, 1, 0},  // no spread known
  };
  for (const Case& c : cases) {
    const auto [slope, intercept] = LinearRegression({c.x, c.y}, c.through_origin);
    EXPECT_FLOAT_EQ(slope, c.slope) << c.x.size() << " points, origin " << c.through_origin;
    EXPECT_FLOAT_EQ(intercept, c.intercept) << c.x.size() << " points";
  }
}

TEST(AffineGridTest, EvenlySpacedRegression) {
  const int32_t y[] = {1, 3, 5};
  // Start and step imply x = 10, 12, 14, so the slope is 2 / 2 = 1 and the intercept 1 - 10 = -9.
  const auto [slope, intercept] = EvenlySpacedLinearRegression(3, y, 10, 2);
  EXPECT_FLOAT_EQ(slope, 1);
  EXPECT_FLOAT_EQ(intercept, -9);
  // Degenerate inputs take the degenerate line instead of dividing by zero.
  struct Case {
    int n;
    const int32_t* y;
    int x0, step;
  };
  // The first two cases differ only in x0, because a start of 0 selects the fit through the origin
  // and both paths need the fallback.
  const std::vector<Case> degenerate = {{1, y, 0, 64},   {1, y, 10, 64}, {0, y, 10, 64},
                                        {-3, y, 10, 64}, {3, y, 10, 0},  {3, nullptr, 10, 2}};
  for (const Case& c : degenerate) {
    const auto [s, i] = EvenlySpacedLinearRegression(c.n, c.y, c.x0, c.step);
    EXPECT_EQ(s, 1.0f) << c.n << " points, step " << c.step;
    EXPECT_EQ(i, 0.0f) << c.n << " points, step " << c.step;
  }
}

TEST(AffineGridTest, EvenlySpacedRegressionOfManyPointsKeepsItsDenominators) {
  // The products in the denominators overflow 32 bits from n = 1025 on.
  const int n = 50000;
  std::vector<int32_t> y(n);
  for (int i = 0; i < n; ++i) y[i] = i;
  // The points lie on y = x - 3, so an overflow in the sums would show at once.
  const auto [slope, intercept] = EvenlySpacedLinearRegression(n, y.data(), 3, 1);
  EXPECT_NEAR(slope, 1.0, 1e-3);
  EXPECT_NEAR(intercept, -3.0, 0.5);
  const auto [origin_slope, origin_intercept] = EvenlySpacedLinearRegression(n, y.data(), 0, 2);
  EXPECT_NEAR(origin_slope, 0.5, 1e-4);
  EXPECT_EQ(origin_intercept, 0.0f);
}

TEST(AffineGridTest, BothRegressionsMatchTheLeastSquaresReference) {
  std::mt19937 rng(1);
  struct Case {
    int n, x0, step;
  };
  // The starts 512, 768 and 1344 are 8, 12 and 21 times 64: the second segment of a 64-point curve
  // cut into 8, 5 and 3 parts. The last two cases add a negative start and a falling x.
  const std::vector<Case> cases = {{2, 0, 64},     {8, 0, 64},  {8, 512, 64}, {12, 768, 64},
                                   {21, 1344, 64}, {64, 0, 64}, {5, -3, 7},   {9, 100, -4}};
  for (const Case& c : cases) {
    std::vector<int32_t> y(c.n);
    std::vector<double> xd(c.n), yd(c.n);
    std::vector<float> xf(c.n), yf(c.n);
    for (int i = 0; i < c.n; ++i) {
      y[i] = static_cast<int32_t>(rng() % 4096);
      xd[i] = xf[i] = static_cast<float>(c.x0 + i * c.step);
      yd[i] = yf[i] = static_cast<float>(y[i]);
    }
    // The evenly spaced fit derives this choice from x0 itself, while the other two take it as an
    // argument, so the flag must follow the same rule.
    const bool origin = c.x0 == 0;
    const auto [ref_slope, ref_intercept] = ReferenceFit(xd, yd, origin);
    const auto [es, ei] = EvenlySpacedLinearRegression(c.n, y.data(), c.x0, c.step);
    const auto [ls, li] = LinearRegression({xf, yf}, origin);
    const double tol_slope = 1e-4 * (std::fabs(ref_slope) + 1);
    const double tol_intercept = 1e-3 * (std::fabs(ref_intercept) + 1);
    EXPECT_NEAR(es, ref_slope, tol_slope) << c.n << " from " << c.x0;
    EXPECT_NEAR(ls, ref_slope, tol_slope) << c.n << " from " << c.x0;
    EXPECT_NEAR(ei, ref_intercept, tol_intercept) << c.n << " from " << c.x0;
    EXPECT_NEAR(li, ref_intercept, tol_intercept) << c.n << " from " << c.x0;
  }
}

// Both fitting variants.
class AffineFitTest : public ::testing::TestWithParam<bool> {
 protected:
  // The test parameter picks the builder, true for BuildAffineTableOpt, so a case written once
  // must hold for both.
  AffineGrid Fit(const std::vector<ToneMappingCurve>& curves, const DispLtmAlgoParameters& hw) {
    const DispLtmControlAlgoParameters p;
    return GetParam() ? BuildAffineTableOpt(curves, p, hw) : BuildAffineTable(curves, p, hw);
  }
};

TEST_P(AffineFitTest, LinearCurveGivesUnitGainAndNoOffset) {
  const AffineGrid grid = Fit(std::vector<ToneMappingCurve>(144, LinearToneCurve()), Hw());
  for (uint32_t i = 0; i < kAffineGridSize; ++i) {
    ASSERT_EQ(grid.gains[i], 1040) << i;  // 65 / 64 in units of 2^-10
    ASSERT_EQ(grid.offsets[i], 0) << i;
  }
}

TEST_P(AffineFitTest, FlatCurve) {
  ToneMappingCurve flat;
  flat.entries.fill(2000);
  // The origin fit of segment 0 has slope 6.25, or 6400 in units of 2^-10. The later segments have
  // a free intercept and reproduce the flat level with gain 0.
  const AffineGrid grid = Fit({flat}, Hw(1, 1));
  // Segment 0 goes through the origin; the others are flat at 2000.
  EXPECT_EQ(grid.offsets[0], 0);
  // Through (0..7) * 64 with y = 2000: slope 2000 * 28 / (140 * 64).
  EXPECT_NEAR(grid.gains[0], 2000.0 * 28 / (140 * 64) * 1024, 1);
  for (int z = 1; z < 8; ++z) {
    EXPECT_NEAR(grid.gains[z], 0, 1) << z;
    EXPECT_NEAR(grid.offsets[z], 2000, 1) << z;
  }
  for (uint32_t i = 8; i < kAffineGridSize; ++i) ASSERT_EQ(grid.gains[i], 0) << i;
}

TEST_P(AffineFitTest, EmptyGridsGiveTheZeroGrid) {
  const std::vector<ToneMappingCurve> curves(144, LinearToneCurve());
  // Zero rows, columns or segments leave nothing to fit, and 64 points cannot be divided among
  // zero segments, so the result is a cleared grid although curves are supplied.
  for (const DispLtmAlgoParameters& hw : {Hw(0, 12), Hw(12, 0), Hw(12, 12, 0)}) {
    EXPECT_EQ(Fit(curves, hw), AffineGrid());
  }
}

TEST_P(AffineFitTest, SegmentCountsAboveTheTableFitAsEight) {
  const std::vector<ToneMappingCurve> curves = RandomCurves(144, 9);
  LogCapture log;
  // The counts are limited to the 12 x 12 x 8 table before the fit, so 12 segments use 64 / 8 = 8
  // points each, not 64 / 12 = 5.
  EXPECT_EQ(Fit(curves, Hw(12, 12, 12)), Fit(curves, Hw(12, 12, 8)));
  EXPECT_EQ(Fit(curves, Hw(13, 200, 8)), Fit(curves, Hw(12, 12, 8)));
  EXPECT_EQ(log.Count(ERROR), 0u);
}

TEST_P(AffineFitTest, CellsWithoutACurveStayZero) {
  const std::vector<ToneMappingCurve> curves(5, LinearToneCurve());
  const AffineGrid grid = Fit(curves, Hw(2, 3));
  // Curves are packed by the columns in use, the table by twelve columns: column 1 of row 1 is
  // curve 1 * 3 + 1 = 4 but table entry 96 + 8 = 104.
  EXPECT_EQ(grid.gains[GetAffineGridIndex(1, 1, 0)], 1040);  // curve 4
  EXPECT_EQ(grid.gains[GetAffineGridIndex(2, 1, 0)], 0);     // no curve 5
}

TEST_P(AffineFitTest, GainBitsAndOffsetShift) {
  ToneMappingCurve flat;
  flat.entries.fill(2000);
  std::vector<ToneMappingCurve> curves(1, flat);
  curves[0][0] = -100;
  struct Case {
    uint8_t gain_bits, offset_shift;
    int32_t segment1_offset;
  };
  // An offset of 2000 shifted right by 4 is 125. C++ leaves shifting a 32-bit value by 32 or more
  // undefined, so larger counts need their own handling.
  const std::vector<Case> cases = {
      {10, 0, 2000}, {10, 4, 125}, {10, 30, 0},
      {10, 31, 0},   {10, 40, 0},  {10, 255, 0},  // shifts past the width: the sign fill
  };
  for (const Case& c : cases) {
    DispLtmAlgoParameters hw = Hw(1, 1);
    hw.gain_bits = c.gain_bits;
    hw.offset_shift = c.offset_shift;
    const AffineGrid grid = Fit(curves, hw);
    EXPECT_NEAR(grid.offsets[1], c.segment1_offset, 1) << int{c.offset_shift};
  }
  // A negative intercept shifted far keeps its sign: -1.
  ToneMappingCurve falling;
  // These points lie on y = -1000 - 10 * x / 64, so segment 1 has an intercept near -1000 and a
  // small negative gain.
  for (size_t i = 0; i < 64; ++i) falling[i] = -1000 - static_cast<int32_t>(10 * i);
  DispLtmAlgoParameters hw = Hw(1, 1);
  hw.offset_shift = 40;
  EXPECT_EQ(Fit({falling}, hw).offsets[1], -1);
  hw.offset_shift = 0;
  EXPECT_LT(Fit({falling}, hw).offsets[1], 0);
  // Gain bits beyond the float range saturate instead of wrapping.
  hw.gain_bits = 200;
  // 65 / 64 times 2^200 exceeds the largest float, and converting an out-of-range float to int32_t
  // is undefined in C++, so the limit has to act before the conversion.
  const AffineGrid huge = Fit({LinearToneCurve()}, hw);
  EXPECT_EQ(huge.gains[0], std::numeric_limits<int32_t>::max());
  EXPECT_EQ(huge.gains[1], std::numeric_limits<int32_t>::max());
  EXPECT_EQ(Fit({falling}, hw).gains[1], std::numeric_limits<int32_t>::min());
}

INSTANTIATE_TEST_SUITE_P(Variants, AffineFitTest, ::testing::Values(false, true),
                         [](const auto& info) { return info.param ? "Opt" : "General"; });

TEST(AffineGridTest, FitsAgreeWithEachOtherAndWithTheReference) {
  const std::vector<ToneMappingCurve> curves = RandomCurves(144, 21);
  const DispLtmControlAlgoParameters p;
  for (uint8_t segments = 1; segments <= 8; ++segments) {
    const DispLtmAlgoParameters hw = Hw(12, 12, segments);
    const AffineGrid general = BuildAffineTable(curves, p, hw);
    const AffineGrid opt = BuildAffineTableOpt(curves, p, hw);
    // Integer division drops the tail of a curve that does not split evenly: 5 segments take 12
    // points each, and entries 60 to 63 enter no fit.
    const int n = 64 / segments;
    for (int cell = 0; cell < 144; ++cell) {
      for (int z = 0; z < 8; ++z) {
        const uint16_t idx = GetAffineGridIndex(cell % 12, cell / 12, z);
        if (z >= segments) {
          ASSERT_EQ(general.gains[idx], 0);
          ASSERT_EQ(opt.offsets[idx], 0);
          continue;
        }
        std::vector<double> x, y;
        for (int i = z * n; i < z * n + n; ++i) {
          x.push_back(64.0 * i);
          y.push_back(curves[cell][i]);
        }
        // Truncated codes of single-precision fits: within one step of the
        // reference, plus float rounding of the long sums for the offsets.
        const auto [slope, intercept] = ReferenceFit(x, y, z == 0);
        const double gain = slope * 1024;
        ASSERT_NEAR(general.gains[idx], gain, 1.0) << int{segments} << " " << cell << " " << z;
        ASSERT_NEAR(opt.gains[idx], gain, 1.0) << int{segments} << " " << cell << " " << z;
        ASSERT_NEAR(general.offsets[idx], intercept, 2.0) << int{segments} << " " << z;
        ASSERT_NEAR(opt.offsets[idx], intercept, 2.0) << int{segments} << " " << z;
        ASSERT_NEAR(general.gains[idx], opt.gains[idx], 1) << int{segments} << " " << z;
        ASSERT_NEAR(general.offsets[idx], opt.offsets[idx], 2) << int{segments} << " " << z;
      }
    }
  }
}

// ---------------------------------------------------------------- smoothing

AffineGrid Smooth(const AffineGrid& grid, const DispLtmAlgoParameters& hw, bool on = true) {
  DispLtmControlAlgoParameters p;
  p.enable_affine_grid_spatial_smooth = on;
  return AffineGridSpatialSmooth(grid, p, hw);
}

TEST(AffineGridTest, SmoothingKeepsAUniformGridAndClearsOutside) {
  AffineGrid grid;
  // The fill also covers entries beyond the 5 x 7 x 6 part in use, so zeros there prove that
  // smoothing clears them. Inside, the weights must add up to one, at the edges too.
  grid.gains.fill(1000);
  grid.offsets.fill(-37);
  const AffineGrid out = Smooth(grid, Hw(5, 7, 6));
  for (uint16_t r = 0; r < 12; ++r) {
    for (uint16_t c = 0; c < 12; ++c) {
      for (uint16_t z = 0; z < 8; ++z) {
        const bool inside = r < 5 && c < 7 && z < 6;
        const uint16_t idx = GetAffineGridIndex(c, r, z);
        ASSERT_EQ(out.gains[idx], inside ? 1000 : 0) << r << " " << c << " " << z;
        ASSERT_EQ(out.offsets[idx], inside ? -37 : 0) << r << " " << c << " " << z;
      }
    }
  }
}

TEST(AffineGridTest, SmoothingWorkedValues) {
  // Along the segments of a 1 x 1 grid.
  AffineGrid a;
  a.gains[7] = 1024;
  AffineGrid sa = Smooth(a, Hw(1, 1, 8));
  // The weights along the segments are 1, 2, 1 over 4, and an end segment stands in for its
  // missing neighbour: entry 6 gets 1024 / 4 = 256, entry 7 gets (2 + 1) * 1024 / 4 = 768.
  const std::vector<int32_t> expected = {0, 0, 0, 0, 0, 0, 256, 768};
  EXPECT_EQ(std::vector<int32_t>(sa.gains.begin(), sa.gains.begin() + 8), expected);
  // Truncation toward zero: -3 / 4 and -1 / 4 are 0.
  AffineGrid b;
  b.offsets[0] = -1;
  const AffineGrid sb = Smooth(b, Hw(1, 1, 2));
  // An arithmetic right shift by 2 would turn both sums into -1, so it cannot replace the
  // division.
  EXPECT_EQ(sb.offsets[0], 0);
  EXPECT_EQ(sb.offsets[1], 0);
  // One segment stays as it is along the segments.
  AffineGrid one;
  one.gains[0] = 77;
  EXPECT_EQ(Smooth(one, Hw(1, 1, 1)).gains[0], 77);
  // Across cells of a 3 x 3 grid with one segment.
  AffineGrid c;
  c.gains[GetAffineGridIndex(1, 1, 0)] = 10;
  const AffineGrid sc = Smooth(c, Hw(3, 3, 1));
  for (uint16_t r = 0; r < 3; ++r) {
    for (uint16_t col = 0; col < 3; ++col) {
      // Nine neighbourhood reads plus the centre again are divided by 10. The middle cell counts
      // its 10 twice, 20 / 10 = 2; the other cells count it once, 10 / 10 = 1.
      EXPECT_EQ(sc.gains[GetAffineGridIndex(col, r, 0)], r == 1 && col == 1 ? 2 : 1) << r << col;
    }
  }
  // A corner reads the nearest cells for its missing neighbours: 9 reads of
  // the neighbourhood (4 of the corner, 2 and 2 of its edges, 1 diagonal)
  // plus the centre again.
  AffineGrid d;
  d.gains[GetAffineGridIndex(0, 0, 0)] = 100;
  const AffineGrid sd = Smooth(d, Hw(3, 3, 1));
  EXPECT_EQ(sd.gains[GetAffineGridIndex(0, 0, 0)], 50);  // (4 + 1) * 100 / 10
  // Row -1 falls back to row 0, so the cell beside the corner reads the corner twice: 2 * 100 /
  // 10.
  EXPECT_EQ(sd.gains[GetAffineGridIndex(1, 0, 0)], 20);  // 2 reads
  EXPECT_EQ(sd.gains[GetAffineGridIndex(1, 1, 0)], 10);
}

TEST(AffineGridTest, SmoothingOffCopiesAndEmptyGridsClear) {
  AffineGrid grid;
  for (uint32_t i = 0; i < kAffineGridSize; ++i) {
    grid.gains[i] = static_cast<int32_t>(i);
    grid.offsets[i] = -static_cast<int32_t>(i);
  }
  EXPECT_EQ(Smooth(grid, Hw(), /*on=*/false), grid);
  for (const DispLtmAlgoParameters& hw : {Hw(0, 12), Hw(12, 0), Hw(12, 12, 0)}) {
    EXPECT_EQ(Smooth(grid, hw), AffineGrid());
  }
  // Extreme values do not overflow the sums.
  AffineGrid extreme;
  extreme.gains.fill(std::numeric_limits<int32_t>::max());
  extreme.offsets.fill(std::numeric_limits<int32_t>::min());
  // Ten reads of the largest int32_t need more than 32 bits, so the sums must be wider than the
  // values.
  const AffineGrid se = Smooth(extreme, Hw());
  EXPECT_EQ(se.gains[0], std::numeric_limits<int32_t>::max());
  EXPECT_EQ(se.offsets[1151], std::numeric_limits<int32_t>::min());
}

// ---------------------------------------------------------------- kernel copy

TEST(AffineGridTest, CopyIntoTheKernelArrays) {
  AffineGrid grid;
  for (uint32_t i = 0; i < kAffineGridSize; ++i) {
    grid.gains[i] = static_cast<int32_t>(i);
    grid.offsets[i] = -static_cast<int32_t>(i);
  }
  // A plain cast to int16_t would turn 40000 into -25536 and 70000 into 4464.
  grid.gains[5] = 40000;  // beyond the register: limited, not wrapped
  grid.gains[6] = -40000;
  grid.offsets[7] = 70000;
  std::vector<int16_t> gains(kAffineGridSize, 3), offsets(kAffineGridSize, 3);
  const DispLtmControlAlgoParameters p;
  // A count one short of the full 1152 entries writes nothing at all, not even the part that would
  // fit.
  UpdateDispLtmParameters(grid, p, Hw(), gains.data(), offsets.data(), 1151);
  EXPECT_EQ(gains, std::vector<int16_t>(kAffineGridSize, 3));
  EXPECT_EQ(offsets, std::vector<int16_t>(kAffineGridSize, 3));
  UpdateDispLtmParameters(grid, p, Hw(), gains.data(), offsets.data(), 1152);
  EXPECT_EQ(gains[1151], 1151);
  EXPECT_EQ(offsets[1151], -1151);
  EXPECT_EQ(gains[5], 32767);
  EXPECT_EQ(gains[6], -32768);
  EXPECT_EQ(offsets[7], 32767);
  // A null array is skipped; the other is still written.
  std::vector<int16_t> only(kAffineGridSize, 3);
  UpdateDispLtmParameters(grid, p, Hw(), nullptr, only.data(), 1152);
  EXPECT_EQ(only[2], -2);
}

}  // namespace
}  // namespace hardware::vantix::isp::blocks::disp_ltm::disp_ltm_control_v1
