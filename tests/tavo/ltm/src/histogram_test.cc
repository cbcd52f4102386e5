/*
 * Checks the steps that turn per-cell histograms into local tone curves. HistogramOffset adds a
 * floor, HistogramRedistribution clips tall bins and spreads the excess, and CalculateCDF replaces
 * the counts by a blended cumulative curve. All three work in place on the same DispLtmHistStats,
 * so their order matters, and tests that need the input afterwards keep a copy. GenerateLocalCurve
 * or GenerateLocalCurveOpt then reads the CDF and fills a vector of curves. Most tests drive one
 * step with hand-computed numbers, and one runs the whole chain to compare the two generators.
 */
#include <gtest/gtest.h>

#include <cstdint>
#include <random>
#include <vector>

#include "support/log_capture.h"
#include "support/ltm_algorithm_fixture.h"
#include "tavo/ltm/src/algorithm.h"

namespace hardware::vantix::isp::blocks::disp_ltm::disp_ltm_control_v1 {
namespace {

using android::base::ERROR;
using lumetra::test::LogCapture;

// A 12 x 12 grid of 64-bin cells over a 230 x 512 frame: 798 samples a cell.
DispLtmAlgoParameters Hw(uint8_t rows = 12, uint8_t columns = 12, uint8_t bins = 64) {
  // Width and height are divided separately with truncation: 230 / 12 = 19 and 512 / 12 = 42, and
  // 19 * 42 = 798.
  DispLtmAlgoParameters hw = lumetra::test::LtmHw(rows, columns, 8, bins);
  hw.frame_width = 230;
  hw.frame_height = 512;
  return hw;
}

uint16_t* Cell(DispLtmHistStats& s, int row, int column) {
  // The storage stride is 12 columns of 64 bins whatever grid or bin count is in use, so smaller
  // grids leave gaps that tests can check for stray writes.
  return s.values.data() + (row * 12 + column) * 64;
}

// Only the CDF step: no floor, no clipping.
DispLtmControlAlgoParameters CdfOnly(uint32_t weight = 256) {
  DispLtmControlAlgoParameters p;
  p.enable_hist_offset = false;
  p.enable_hist_redistribution = false;
  // At the default of 256 the blend keeps nothing of the linear ramp and the result is the pure
  // normalised CDF; at 0 it is the ramp alone.
  p.local_curve_strength_weight = weight;
  return p;
}

TEST(HistogramTest, GridIndex) {
  EXPECT_EQ(GetHistogramGridIndex(0, 0), 0);
  EXPECT_EQ(GetHistogramGridIndex(11, 11), 143);
  EXPECT_EQ(GetHistogramGridIndex(2, 1), 14);
  LogCapture log;
  // An invalid column is logged, but the computed index is still returned. Here 12 is also the
  // index of column 0 in row 1.
  EXPECT_EQ(GetHistogramGridIndex(12, 0), 12);
  EXPECT_TRUE(log.Contains(ERROR, "GetHistogramGridIndex: invalid access, xi:12 yi:0"));
}

TEST(HistogramTest, OffsetIsTheRoundedShareOfACell) {
  struct Case {
    uint8_t rows, columns;
    uint16_t width, height;
    uint32_t hist_offset, expected;
  };
  // The share is samples * hist_offset / 1024, rounded to nearest: 798 * 20 / 1024 = 15.59 gives
  // 16, and 511 / 1024 gives 0. A grid without rows or columns gives 0 instead of dividing by
  // zero.
  const std::vector<Case> cases = {
      {12, 12, 230, 512, 20, 16},  // 798 samples: 15.59 rounds up
      {12, 12, 230, 512, 0, 0},
      {0, 12, 230, 512, 20, 0},
      {12, 0, 230, 512, 20, 0},
      {1, 1, 1024, 1, 1, 1},  // exactly 1
      {1, 1, 512, 1, 1, 1},   // one half rounds up
      {1, 1, 511, 1, 1, 0},
      // A cell of 65535 x 65535 samples does not overflow 32 bits.
      {1, 1, 65535, 65535, 1024, 4294836225u},
      {1, 1, 65535, 65535, 0xFFFFFFFFu, 0xFFFFFFFFu},  // saturates
  };
  for (const Case& c : cases) {
    DispLtmAlgoParameters hw = Hw(c.rows, c.columns);
    hw.frame_width = c.width;
    hw.frame_height = c.height;
    DispLtmControlAlgoParameters p;
    p.hist_offset = c.hist_offset;
    EXPECT_EQ(CalculateHistogramOffset(p, hw), c.expected)
        << c.width << "x" << c.height << " on " << int{c.columns} << "x" << int{c.rows};
  }
}

TEST(HistogramTest, OffsetAddsToTheBinsInUseOfTheCellsInUse) {
  DispLtmHistStats s;
  Cell(s, 0, 0)[0] = 65530;  // saturates instead of wrapping
  const DispLtmControlAlgoParameters p;
  // (230 / 3) * (512 / 2) = 19456 samples a cell: a floor of 380.
  ASSERT_EQ(CalculateHistogramOffset(p, Hw(2, 3, 32)), 380u);
  // Six cells with 32 bins each get the floor of 380. The preset 65530 would wrap to 374 in 16
  // bits, so it has to stop at 65535.
  HistogramOffset(p, Hw(2, 3, 32), s);
  for (int r = 0; r < 12; ++r) {
    for (int c = 0; c < 12; ++c) {
      const bool in_grid = r < 2 && c < 3;
      for (int b = 0; b < 64; ++b) {
        const uint16_t expected =
            r == 0 && c == 0 && b == 0 ? 65535 : (in_grid && b < 32 ? 380 : 0);
        ASSERT_EQ(Cell(s, r, c)[b], expected) << r << " " << c << " " << b;
      }
    }
  }
  // Off, or with a grid of no rows, or no bins: unchanged.
  const DispLtmHistStats before = s;
  DispLtmControlAlgoParameters off;
  off.enable_hist_offset = false;
  HistogramOffset(off, Hw(), s);
  HistogramOffset(p, Hw(0, 12), s);
  HistogramOffset(p, Hw(12, 12, 0), s);
  EXPECT_EQ(s, before);
}

TEST(HistogramTest, RedistributionClipsAndSpreadsTheExcess) {
  // Clip level: (798 + 16 * 64) * 25 / 1024 rounded = 44.
  DispLtmHistStats s;
  Cell(s, 0, 0)[0] = 1000;
  Cell(s, 0, 0)[5] = 44;
  Cell(s, 0, 1)[3] = 45;
  Cell(s, 0, 1)[4] = 65535;
  Cell(s, 1, 1)[63] = 1000;  // the last bin is clipped too
  const DispLtmControlAlgoParameters p;
  // The clip formula takes the samples of a cell plus the floor of 16 for each of its 64 bins,
  // times the ratio of 25 over 1024: 1822 * 25 / 1024 = 44.48.
  HistogramRedistribution(p, Hw(), s);
  // Cell (0, 0): excess 956, 14 to every bin.
  EXPECT_EQ(Cell(s, 0, 0)[0], 44 + 14);
  // A bin exactly at the clip level adds nothing to the excess but still receives a share.
  EXPECT_EQ(Cell(s, 0, 0)[5], 44 + 14);
  EXPECT_EQ(Cell(s, 0, 0)[1], 14);
  EXPECT_EQ(Cell(s, 0, 0)[63], 14);
  // Cell (0, 1): excess 1 + 65491, 1023 to every bin.
  EXPECT_EQ(Cell(s, 0, 1)[3], 44 + 1023);
  EXPECT_EQ(Cell(s, 0, 1)[4], 44 + 1023);
  EXPECT_EQ(Cell(s, 0, 1)[0], 1023);
  EXPECT_EQ(Cell(s, 1, 1)[63], 44 + 14);
  EXPECT_EQ(Cell(s, 1, 1)[0], 14);
  // Cells without a bin above the clip stay.
  EXPECT_EQ(Cell(s, 1, 0)[0], 0);

  // The clip uses the floor even when the floor step is off.
  DispLtmHistStats t;
  Cell(t, 0, 0)[0] = 1000;
  DispLtmControlAlgoParameters no_floor;
  no_floor.enable_hist_offset = false;
  // Without the floor term the clip would be 798 * 25 / 1024 = 19 and bin 0 would end at 19 + 15 =
  // 34, so the expected 58 shows that the term stays in.
  HistogramRedistribution(no_floor, Hw(), t);
  EXPECT_EQ(Cell(t, 0, 0)[0], 44 + 14);

  // Off or no bins: unchanged.
  DispLtmHistStats u;
  Cell(u, 0, 0)[0] = 1000;
  const DispLtmHistStats before = u;
  DispLtmControlAlgoParameters off;
  off.enable_hist_redistribution = false;
  HistogramRedistribution(off, Hw(), u);
  HistogramRedistribution(p, Hw(12, 12, 0), u);
  EXPECT_EQ(u, before);
}

TEST(HistogramTest, RedistributionOfAHugeCellClipsNothing) {
  // 65535 x 65535 samples on one cell: a clip level far above 16 bits.
  DispLtmAlgoParameters hw = Hw(1, 1);
  hw.frame_width = 65535;
  hw.frame_height = 65535;
  DispLtmHistStats s;
  Cell(s, 0, 0)[0] = 65535;
  Cell(s, 0, 0)[1] = 100;
  // The clip level comes to about 236 million. Narrowing it to 16 bits before the comparison could
  // clip bins that must stay.
  HistogramRedistribution(DispLtmControlAlgoParameters{}, hw, s);
  EXPECT_EQ(Cell(s, 0, 0)[0], 65535);
  EXPECT_EQ(Cell(s, 0, 0)[1], 100);
}

TEST(HistogramTest, CdfOfAFlatCellIsTheLinearRamp) {
  for (uint32_t weight : {0u, 128u, 256u}) {
    DispLtmHistStats s;
    for (int b = 0; b < 64; ++b) Cell(s, 0, 0)[b] = 7;
    CalculateCDF(CdfOnly(weight), Hw(), s);
    // In a flat cell the normalised CDF equals the ramp, so the weight has no effect. Both
    // truncate: 65535 / 64 = 1023 and 65535 * 32 / 64 = 32767.
    EXPECT_EQ(Cell(s, 0, 0)[0], 1023) << weight;
    EXPECT_EQ(Cell(s, 0, 0)[31], 32767) << weight;
    EXPECT_EQ(Cell(s, 0, 0)[63], 65535) << weight;
  }
}

TEST(HistogramTest, CdfBlendsTheNormalisedCdfWithTheRamp) {
  // All counts in bin 0: the normalised CDF is 65535 everywhere.
  struct Case {
    uint32_t weight;
    uint16_t bin0, bin31;
  };
  const std::vector<Case> cases = {
      {256, 65535, 65535},
      {0, 1023, 32767},
      {128, 33279, 49151},   // 1023 + 64512 / 2, 32767 + 32768 / 2
      {1000, 65535, 65535},  // above 256 counts as 256
  };
  for (const Case& c : cases) {
    DispLtmHistStats s;
    Cell(s, 0, 0)[0] = 500;
    // The result is ramp + (CDF - ramp) * weight / 256. The last bin is 65535 in both curves and
    // so does not depend on the weight.
    CalculateCDF(CdfOnly(c.weight), Hw(), s);
    EXPECT_EQ(Cell(s, 0, 0)[0], c.bin0) << c.weight;
    EXPECT_EQ(Cell(s, 0, 0)[31], c.bin31) << c.weight;
    EXPECT_EQ(Cell(s, 0, 0)[63], 65535) << c.weight;
  }
}

TEST(HistogramTest, CdfOfACellWithMoreThan65537CountsDoesNotOverflow) {
  // 131070 counts: the running sum times 65535 needs more than 32 bits.
  DispLtmHistStats s;
  Cell(s, 0, 0)[0] = 65535;
  Cell(s, 0, 0)[63] = 65535;
  // And 64 bins of 2000 counts: 128000 in all.
  for (int b = 0; b < 64; ++b) Cell(s, 0, 1)[b] = 2000;
  // 65537 * 65535 is exactly 2^32 - 1, so one more count is enough to overflow 32 bits. In the
  // first cell, the sum stays at half the total up to bin 62, which gives 65535 / 2 = 32767.
  CalculateCDF(CdfOnly(), Hw(), s);
  EXPECT_EQ(Cell(s, 0, 0)[0], 32767);
  EXPECT_EQ(Cell(s, 0, 0)[62], 32767);
  EXPECT_EQ(Cell(s, 0, 0)[63], 65535);
  for (int b = 0; b < 64; ++b) {
    EXPECT_EQ(Cell(s, 0, 1)[b], static_cast<uint16_t>(uint64_t{2000} * (b + 1) * 65535 / 128000))
        << b;
  }
}

TEST(HistogramTest, CdfMatchesTheIntegerFormulaExactly) {
  // floor(cdf * 65535 / total) and the rounded blend, computed in 64-bit
  // integers, over cells from sparse to full 16-bit bins and every bin count.
  std::mt19937 rng(17);
  for (int round = 0; round < 40; ++round) {
    const uint8_t bins = static_cast<uint8_t>(1 + rng() % 64);
    const uint32_t weight = rng() % 257;
    DispLtmHistStats s;
    for (int cell = 0; cell < 144; ++cell) {
      // Cells take turns between four count ranges. A limit of 2 yields sparse cells, which may be
      // empty when few bins are in use, and 65536 covers the full 16-bit range.
      const uint32_t limit = std::vector<uint32_t>{2, 50, 1000, 65536}[cell % 4];
      for (int b = 0; b < 64; ++b) s.values[cell * 64 + b] = static_cast<uint16_t>(rng() % limit);
    }
    // CalculateCDF overwrites the counts, so the expected values need the copy.
    const DispLtmHistStats in = s;
    CalculateCDF(CdfOnly(weight), Hw(12, 12, bins), s);
    for (int cell = 0; cell < 144; ++cell) {
      uint64_t total = 0;
      for (int b = 0; b < bins; ++b) total += in.values[cell * 64 + b];
      uint64_t sum = 0;
      for (int b = 0; b < bins; ++b) {
        sum += in.values[cell * 64 + b];
        const int64_t lin = int64_t{65535} * (b + 1) / bins;
        const int64_t norm = total == 0 ? 0 : static_cast<int64_t>(sum * 65535 / total);
        const int64_t d = (norm - lin) * weight;
        // Rounds to nearest with ties upwards: d = -128 gives 0 and d = -129 gives -1. The
        // negative branch is separate because C++ integer division truncates toward zero.
        const int64_t expected = lin + (d >= 0 ? (d + 128) / 256 : -((-d + 127) / 256));
        ASSERT_EQ(s.values[cell * 64 + b], expected) << int{bins} << " " << cell << " " << b;
      }
    }
  }
}

TEST(HistogramTest, CdfOfAnEmptyCellOrNoBinsIsZero) {
  DispLtmHistStats s;
  // An empty cell has no total to divide by and counts as a CDF of 0. With the full weight of 256
  // none of the ramp is left, so the bins stay 0.
  CalculateCDF(CdfOnly(), Hw(), s);
  for (uint16_t v : s.values) ASSERT_EQ(v, 0);

  DispLtmHistStats t;
  for (uint16_t& v : t.values) v = 9;
  // With no bins in use, a cell of the grid is cleared over all 64 stored bins, while cells
  // outside the 2 x 2 grid keep their 9.
  CalculateCDF(CdfOnly(), Hw(2, 2, 0), t);
  for (int b = 0; b < 64; ++b) {
    EXPECT_EQ(Cell(t, 1, 1)[b], 0) << b;
    EXPECT_EQ(Cell(t, 2, 2)[b], 9) << "outside the grid";
  }
}

TEST(HistogramTest, CdfUsesOnlyTheBinsInUse) {
  DispLtmHistStats s;
  for (int b = 0; b < 64; ++b) Cell(s, 0, 0)[b] = 1;
  CalculateCDF(CdfOnly(), Hw(12, 12, 16), s);
  EXPECT_EQ(Cell(s, 0, 0)[0], 4095);  // 65535 / 16
  // The total must come from the 16 bins in use. Counting all 64 would leave this bin at 65535 / 4
  // = 16383.
  EXPECT_EQ(Cell(s, 0, 0)[15], 65535);
  EXPECT_EQ(Cell(s, 0, 0)[16], 1);  // untouched
}

// Both variants of local-curve generation, with 64 bins and depth 6.
class LocalCurveTest : public ::testing::TestWithParam<bool> {
 protected:
  // The parameter selects the generator, true for GenerateLocalCurveOpt. Both read s as a CDF, so
  // callers run CalculateCDF first unless the local curve is disabled.
  void Generate(const DispLtmControlAlgoParameters& p, const DispLtmAlgoParameters& hw,
                const DispLtmHistStats& s, std::vector<ToneMappingCurve>& curves) {
    if (GetParam()) {
      GenerateLocalCurveOpt(p, hw, s, curves);
    } else {
      GenerateLocalCurve(p, hw, s, curves);
    }
  }
};

TEST_P(LocalCurveTest, AllCountsInOneBinGiveAZeroCurveAndTheNextCellFollows) {
  DispLtmHistStats s;
  Cell(s, 0, 0)[0] = 500;
  for (int b = 0; b < 64; ++b) Cell(s, 0, 1)[b] = 3;
  const DispLtmControlAlgoParameters p = CdfOnly();
  CalculateCDF(p, Hw(), s);
  for (int b = 0; b < 64; ++b) ASSERT_EQ(Cell(s, 0, 0)[b], 65535);
  std::vector<ToneMappingCurve> curves(144);
  Generate(p, Hw(), s, curves);
  // A CDF with equal first and last values has no range to scale, so the curve is zero. The flat
  // second cell checks that such a cell does not end the loop; its slope is 4095 / 63 = 65 per
  // point.
  EXPECT_EQ(curves[0], ToneMappingCurve());
  for (size_t i = 0; i < 64; ++i) EXPECT_NEAR(curves[1][i], 65.0 * i, 1.0) << i;
}

TEST_P(LocalCurveTest, DisabledGivesTheLinearCurveEverywhere) {
  DispLtmHistStats s;
  std::mt19937 rng(7);
  for (uint16_t& v : s.values) v = static_cast<uint16_t>(rng());
  DispLtmControlAlgoParameters p;
  p.enable_local_curve = false;
  std::vector<ToneMappingCurve> curves(144);
  // The raw random counts never went through CalculateCDF, which shows that the disabled path
  // takes nothing from the histogram.
  Generate(p, Hw(), s, curves);
  for (const ToneMappingCurve& c : curves) EXPECT_EQ(c, lumetra::test::LinearToneCurve());
}

TEST_P(LocalCurveTest, WeightZeroGivesTheLinearCurve) {
  DispLtmHistStats s;
  std::mt19937 rng(3);
  for (uint16_t& v : s.values) v = static_cast<uint16_t>(rng() % 1000);
  const DispLtmControlAlgoParameters p = CdfOnly(0);
  CalculateCDF(p, Hw(), s);
  std::vector<ToneMappingCurve> curves(144);
  Generate(p, Hw(), s, curves);
  // With weight 0 the CDF is the ramp whatever the counts were. The tolerance of 1 allows for the
  // truncated 16-bit ramp values.
  for (const ToneMappingCurve& c : curves) {
    for (size_t i = 0; i < 64; ++i) ASSERT_NEAR(c[i], 65.0 * i, 1.0) << i;
  }
}

TEST_P(LocalCurveTest, OnlyCellsOfTheGridAndOfTheVectorAreWritten) {
  DispLtmHistStats s;
  for (uint16_t& v : s.values) v = 1;
  const DispLtmControlAlgoParameters p = CdfOnly();
  CalculateCDF(p, Hw(2, 3), s);
  ToneMappingCurve marker;
  marker[0] = -7;
  // A 2 x 3 grid with room for 4 curves: cells 4 and 5 are skipped.
  std::vector<ToneMappingCurve> curves(4, marker);
  // The smaller of grid size and vector size bounds the writes. A grid without rows writes no
  // curve, so the markers survive.
  Generate(p, Hw(2, 3), s, curves);
  for (int i = 0; i < 4; ++i) EXPECT_NEAR(curves[i][10], 650, 1) << i;
  std::vector<ToneMappingCurve> none(3, marker);
  Generate(p, Hw(0, 3), s, none);
  for (const ToneMappingCurve& c : none) EXPECT_EQ(c, marker);
}

INSTANTIATE_TEST_SUITE_P(Variants, LocalCurveTest, ::testing::Values(false, true),
                         [](const auto& info) { return info.param ? "Opt" : "General"; });

TEST(HistogramTest, BothVariantsAgreeOnTypicalHistograms) {
  std::mt19937 rng(11);
  DispLtmHistStats s;
  for (uint16_t& v : s.values) v = static_cast<uint16_t>(rng() % 400);
  const DispLtmControlAlgoParameters p;
  const DispLtmAlgoParameters hw = Hw();
  // The steps must run in this order: the clip level allows for the floor added first, and the CDF
  // replaces the counts that the first two steps work on. Counts up to 399 lie far above the clip
  // level of 44, so redistribution takes effect.
  HistogramOffset(p, hw, s);
  HistogramRedistribution(p, hw, s);
  CalculateCDF(p, hw, s);
  std::vector<ToneMappingCurve> general(144), opt(144);
  GenerateLocalCurve(p, hw, s, general);
  GenerateLocalCurveOpt(p, hw, s, opt);
  for (size_t c = 0; c < 144; ++c) {
    EXPECT_EQ(general[c][0], 0);
    EXPECT_EQ(general[c][63], 4095);
    for (size_t i = 0; i < 64; ++i) {
      ASSERT_NEAR(general[c][i], opt[c][i], 1) << c << " " << i;
      if (i > 0) {
        ASSERT_GE(general[c][i], general[c][i - 1]);
      }
    }
  }
}

TEST(HistogramTest, GeneralVariantInterpolatesFewerBins) {
  // 32 bins at depth 5: each bin spans two curve points.
  DispLtmHistStats s;
  for (int b = 0; b < 32; ++b) Cell(s, 0, 0)[b] = 1;
  DispLtmControlAlgoParameters p = CdfOnly();
  // The depth has to match the bin count: 2^5 = 32 bins for 64 curve points. Only the general
  // variant is run, since this layout needs interpolation between bins.
  p.hist_grid_depth_bit = 5;
  const DispLtmAlgoParameters hw = Hw(1, 1, 32);
  CalculateCDF(p, hw, s);
  std::vector<ToneMappingCurve> curves(1);
  GenerateLocalCurve(p, hw, s, curves);
  // Points: c[k] and the midpoint to c[k + 1]; the last bin extrapolates
  // while the one before it is below the top.
  EXPECT_EQ(curves[0][0], 0);
  EXPECT_EQ(curves[0][63], 4095);
  for (size_t i = 1; i < 64; ++i) EXPECT_GT(curves[0][i], curves[0][i - 1]) << i;
  for (size_t i = 0; i < 64; ++i) EXPECT_NEAR(curves[0][i], 65.0 * i, 2.0) << i;
}

TEST(HistogramTest, GeneralVariantReadsADepthAbove6As6AndNeverReadsBeforeACell) {
  std::mt19937 rng(5);
  DispLtmHistStats s;
  for (uint16_t& v : s.values) v = static_cast<uint16_t>(rng() % 300);
  DispLtmControlAlgoParameters p = CdfOnly();
  CalculateCDF(p, Hw(), s);
  std::vector<ToneMappingCurve> depth6(144), depth9(144);
  GenerateLocalCurve(p, Hw(), s, depth6);
  p.hist_grid_depth_bit = 9;
  // Both runs read the same CDF, so equal curves show that the depth is limited to 6, one bin for
  // each of the 64 points.
  GenerateLocalCurve(p, Hw(), s, depth9);
  EXPECT_EQ(depth6, depth9);

  // One bin at depth 0: every point reads bin 0 only, a flat curve.
  p.hist_grid_depth_bit = 0;
  std::vector<ToneMappingCurve> one(1);
  DispLtmHistStats t;
  Cell(t, 0, 0)[0] = 100;
  // A single bin has no neighbour to interpolate with, and its CDF value is both the start and the
  // end of the range, so scaling leaves a zero curve.
  CalculateCDF(p, Hw(1, 1, 1), t);
  GenerateLocalCurve(p, Hw(1, 1, 1), t, one);
  EXPECT_EQ(one[0], ToneMappingCurve());
  // No bins: a zero curve.
  GenerateLocalCurve(p, Hw(1, 1, 0), t, one);
  EXPECT_EQ(one[0], ToneMappingCurve());
}

}  // namespace
}  // namespace hardware::vantix::isp::blocks::disp_ltm::disp_ltm_control_v1
