/*
 * Runs the local tone mapping on synthetic cell histograms and checks the curves, the affine gains
 * and offsets, and the tone adjustment it produces. Helpers build a histogram for each frame and
 * call the computer with valid defaults, while the output buffers start with a sentinel so that
 * untouched memory can be recognised. The cases go from rejected input and known curves to forced
 * curves, grid sizes and a comparison with the separate steps. The global allocation functions are
 * replaced for the whole program, which lets the last test count heap use.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <new>
#include <string>
#include <vector>

#include "support/log_capture.h"
#include "support/ltm_algorithm_fixture.h"
#include "tavo/ltm/src/algorithm.h"

// Counts heap allocations while `g_counting` is set. The replacements pair
// malloc with free, which the compiler cannot see through.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
namespace {
// Atomic because the replaced operator new serves every thread of the program.
std::atomic<bool> g_counting{false};
std::atomic<size_t> g_allocations{0};
}  // namespace

// The default operator new[] calls this function, so array allocations are counted too. The
// language requires a non-null pointer for size 0, hence the one-byte request, and an exception in
// place of null on failure.
void* operator new(size_t size) {
  if (g_counting) ++g_allocations;
  if (void* p = std::malloc(size == 0 ? 1 : size)) return p;
  throw std::bad_alloc();
}
void operator delete(void* p) noexcept { std::free(p); }
void operator delete(void* p, size_t) noexcept { std::free(p); }

namespace hardware::vantix::isp::blocks::disp_ltm::disp_ltm_control_v1 {
namespace {

using android::base::ERROR;
using lumetra::test::LogCapture;

DispLtmAlgoParameters Hw(uint8_t rows = 12, uint8_t columns = 12) {
  return lumetra::test::LtmHw(rows, columns);
}

// The kernel outputs of one run, filled with a sentinel.
struct Outputs {
  // 0x5A5A is 23130, above the gain and offset limits tested below, so a leftover sentinel cannot
  // pass for a computed value.
  std::vector<int16_t> gains = std::vector<int16_t>(kAffineGridSize, 0x5A5A);
  std::vector<int16_t> offsets = std::vector<int16_t>(kAffineGridSize, 0x5A5A);
  std::vector<uint32_t> tone_adj = std::vector<uint32_t>(kToneAdjSize, 0xA5A5A5A5u);

  bool Untouched() const {
    return gains == std::vector<int16_t>(kAffineGridSize, 0x5A5A) &&
           offsets == std::vector<int16_t>(kAffineGridSize, 0x5A5A) &&
           tone_adj == std::vector<uint32_t>(kToneAdjSize, 0xA5A5A5A5u);
  }
};

// `out_count` is passed separately from the vectors' real size, so a test can announce a different
// count without the buffers changing. The return value is the run's status: 0 or a negative errno.
int RunOnce(AfComputer& af, const DispLtmControlAlgoParameters& p,
            const std::vector<uint16_t>& counts, Outputs& out,
            const DispLtmAlgoParameters& hw = Hw(), uint16_t apl = 1000,
            uint32_t out_count = kAffineGridSize) {
  return af.RunDispLtmControlAlgorithm(p, apl, counts.data(), static_cast<uint32_t>(counts.size()),
                                       hw, out.gains.data(), out.offsets.data(), out_count,
                                       out.tone_adj.data());
}

// Histograms of every cell from a per-bin function.
template <typename Fn>
std::vector<uint16_t> Histograms(Fn&& bin_count) {
  std::vector<uint16_t> counts(kHistogramCountSize);
  for (uint32_t cell = 0; cell < 144; ++cell) {
    // Bins of a cell lie together: cell 1, bin 2 is entry 66, and the last entry written is 143 *
    // 64 + 63 = 9215.
    for (uint32_t b = 0; b < 64; ++b) counts[cell * 64 + b] = bin_count(cell, b);
  }
  return counts;
}

// 512 x 288 samples on 144 cells: 1024 a cell.
std::vector<uint16_t> Flat() {
  // All 64 bins hold 16, which makes the 1024 samples.
  return Histograms([](uint32_t, uint32_t) { return uint16_t{16}; });
}

TEST(AfComputerTest, DisabledRunWritesNothing) {
  AfComputer af;
  DispLtmControlAlgoParameters p;
  p.enable = false;
  Outputs out;
  EXPECT_EQ(RunOnce(af, p, Flat(), out), 0);
  EXPECT_TRUE(out.Untouched());
  // The curves kept in the object are left alone as well, not just the caller's buffers.
  EXPECT_TRUE(af.local_curves.empty());
}

TEST(AfComputerTest, HistogramWithoutCountsWritesNothing) {
  AfComputer af;
  const DispLtmControlAlgoParameters p;
  Outputs out;
  // A histogram of zeros, a null pointer and a count of zero are three separate ways to have no
  // data, and each must return the same error.
  EXPECT_EQ(RunOnce(af, p, std::vector<uint16_t>(kHistogramCountSize, 0), out), -ENODATA);
  EXPECT_TRUE(out.Untouched());
  EXPECT_EQ(
      af.RunDispLtmControlAlgorithm(p, 0, nullptr, kHistogramCountSize, Hw(), out.gains.data(),
                                    out.offsets.data(), kAffineGridSize, out.tone_adj.data()),
      -ENODATA);
  EXPECT_EQ(RunOnce(af, p, {}, out), -ENODATA);
  EXPECT_TRUE(out.Untouched());
  EXPECT_TRUE(af.local_curves.empty());
  EXPECT_FALSE(HasHistogramCounts(nullptr, 10));
  const uint16_t one[] = {0, 0, 1};
  EXPECT_TRUE(HasHistogramCounts(one, 3));
  // The non-zero entry is at index 2, so a scan limited to two entries must miss it.
  EXPECT_FALSE(HasHistogramCounts(one, 2));
}

TEST(AfComputerTest, FlatHistogramGivesNearIdentity) {
  for (bool opt : {true, false}) {
    AfComputer af;
    DispLtmControlAlgoParameters p;
    p.enable_opt = opt;
    Outputs out;
    ASSERT_EQ(RunOnce(af, p, Flat(), out), 0);
    ASSERT_EQ(af.local_curves.size(), 144u);
    for (const ToneMappingCurve& c : af.local_curves) {
      // The identity on 64 points is 65 * i, since 4095 / 63 = 65.
      for (size_t i = 0; i < 64; ++i) ASSERT_NEAR(c[i], 65.0 * i, 1.0) << opt << " " << i;
    }
    // Gains of 65/64 in units of 2^-10, no offsets.
    for (uint32_t i = 0; i < kAffineGridSize; ++i) {
      // 1024 * 65 / 64 = 1040; the tolerance leaves room for rounding.
      ASSERT_NEAR(out.gains[i], 1040, 2) << opt << " " << i;
      ASSERT_NEAR(out.offsets[i], 0, 3) << opt << " " << i;
    }
  }
}

// Properties every tone mapper must have, on synthetic frames.
TEST(AfComputerTest, SyntheticHistogramsGiveMonotoneCurvesAndGainsInRange) {
  struct Case {
    const char* name;
    std::vector<uint16_t> counts;
  };
  const std::vector<Case> cases = {
      {"flat", Flat()},
      {"dark", Histograms([](uint32_t, uint32_t b) { return uint16_t(b < 12 ? 80 : 1); })},
      {"bright", Histograms([](uint32_t, uint32_t b) { return uint16_t(b >= 52 ? 80 : 1); })},
      {"bimodal",
       Histograms([](uint32_t, uint32_t b) { return uint16_t(b < 8 || b >= 56 ? 64 : 0); })},
      {"one saturated cell", Histograms([](uint32_t cell, uint32_t b) {
         // 65535 is the largest value a count can hold, placed in one bin of one cell while its
         // neighbours stay flat, which makes the sharpest step between cells.
         return uint16_t(cell == 77 ? (b == 63 ? 65535 : 0) : 16);
       })},
      {"mixed cells", Histograms([](uint32_t cell, uint32_t b) {
         // Neighbouring columns alternate between dark, flat and rising histograms, so smoothing
         // mixes unlike curves.
         return uint16_t(cell % 3 == 0 ? (b < 10 ? 100 : 0) : (cell % 3 == 1 ? 16 : b * 2));
       })},
  };
  for (bool sr_in_gtm : {true, false}) {
    for (bool opt : {true, false}) {
      for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.name) + (opt ? " opt" : " general") +
                     (sr_in_gtm ? " sr in gtm" : " sr in grid"));
        // One computer serves the four APL values in turn, so the later runs also check that
        // nothing left by an earlier one breaks the properties.
        AfComputer af;
        DispLtmControlAlgoParameters p;
        p.enable_opt = opt;
        p.enable_sr_in_gtm = sr_in_gtm;
        Outputs out;
        for (uint16_t apl : {uint16_t{0}, uint16_t{352}, uint16_t{1000}, uint16_t{4000}}) {
          ASSERT_EQ(RunOnce(af, p, c.counts, out, Hw(), apl), 0);
          for (const ToneMappingCurve& curve : af.combined_curves) {
            ASSERT_GE(curve[0], 0);
            ASSERT_LE(curve[63], 4095);
            for (size_t i = 1; i < 64; ++i) ASSERT_GE(curve[i], curve[i - 1]) << i;
          }
          for (uint32_t i = 0; i < kAffineGridSize; ++i) {
            // Gains of non-decreasing curves are not negative and stay well
            // inside the signed 16-bit register.
            ASSERT_GE(out.gains[i], 0) << i;
            // In units of 2^-10 this is a gain of 16.
            ASSERT_LT(out.gains[i], 16 * 1024) << i;
            ASSERT_GE(out.offsets[i], -4096) << i;
            ASSERT_LE(out.offsets[i], 4096) << i;
          }
          // Together with the ascending check below, this bounds every entry up to 128.
          ASSERT_LE(out.tone_adj[128], 4096u);
          for (uint32_t i = 1; i < kToneAdjSize; ++i)
            ASSERT_GE(out.tone_adj[i], out.tone_adj[i - 1]);
        }
      }
    }
  }
}

TEST(AfComputerTest, DarkFrameLiftsShadowsAndBrightFrameDeepensThem) {
  AfComputer af;
  const DispLtmControlAlgoParameters p;
  Outputs out;
  ASSERT_EQ(
      RunOnce(af, p, Histograms([](uint32_t, uint32_t b) { return uint16_t(b < 12 ? 80 : 1); }),
              out),
      0);
  // The identity gives 390 at bin 6, so a lifted shadow has to exceed 640.
  EXPECT_GT(af.local_curves[0][6], 65 * 6 + 250);  // clipping limits the lift
  ASSERT_EQ(
      RunOnce(af, p, Histograms([](uint32_t, uint32_t b) { return uint16_t(b >= 52 ? 80 : 1); }),
              out),
      0);
  // The identity gives 2600 at bin 40, so the bright frame has to bring it below 2200.
  EXPECT_LT(af.local_curves[0][40], 65 * 40 - 400);
}

TEST(AfComputerTest, ToneAdjustmentCarriesTheSrCurveByApl) {
  AfComputer af;
  const DispLtmControlAlgoParameters p;
  Outputs out;
  ASSERT_EQ(RunOnce(af, p, Flat(), out, Hw(), 50), 0);
  std::vector<uint32_t> expected(kToneAdjSize);
  // At an APL of 50 the run should pick the low-light curve, so the table is built from that curve
  // directly and compared exactly.
  AfComputer::UpdateLtmToneAdj(p, p.sr_lowlight_curve, expected.data());
  EXPECT_EQ(out.tone_adj, expected);

  // Folded into the grid instead: the tone adjustment is the identity and
  // the combined curves carry the SR curve.
  DispLtmControlAlgoParameters in_grid;
  in_grid.enable_sr_in_gtm = false;
  ASSERT_EQ(RunOnce(af, in_grid, Flat(), out, Hw(), 50), 0);
  // The identity rises by 32 per entry: 128 * 32 = 4096 and 64 * 32 = 2048.
  EXPECT_EQ(out.tone_adj[128], 4096u);
  EXPECT_EQ(out.tone_adj[64], 2048u);
  ToneMappingCurve concat;
  ConcateCurve(af.local_curves[3], in_grid.sr_lowlight_curve, concat);
  EXPECT_EQ(af.combined_curves[3], concat);

  // A forced SR curve replaces the one chosen by APL.
  ToneMappingCurve forced;
  // A constant curve interpolates to the same value everywhere, so any entry of the table can be
  // checked without knowing its position on the curve.
  forced.entries.fill(1234);
  af.forced_sr_curve = forced;
  ASSERT_EQ(RunOnce(af, p, Flat(), out, Hw(), 50), 0);
  EXPECT_EQ(out.tone_adj[0], 1234u);
  EXPECT_EQ(out.tone_adj[77], 1234u);
}

TEST(AfComputerTest, ForcedLocalCurveReplacesItsCell) {
  AfComputer af;
  af.ForceLocalCurve(1, 2, {{0, 0}, {1, 0.5f}});
  af.ForceLocalCurve(30, 0, {{0, 0}, {1, 1}});  // beyond the grid: ignored
  af.forced_local_curves[0][0] = std::nullopt;  // an empty entry: ignored
  DispLtmControlAlgoParameters p;
  // With smoothing on, the forced cell would blend with its neighbours and the exact gains below
  // would no longer hold.
  p.enable_affine_grid_spatial_smooth = false;
  Outputs out;
  ASSERT_EQ(RunOnce(af, p, Flat(), out), 0);
  const ToneMappingCurve half = InterpolateCurve(PointList{{0, 0}, {1, 0.5f}});
  // Row 1, column 2 of 12 columns is cell 1 * 12 + 2 = 14.
  EXPECT_EQ(af.local_curves[14], half);
  EXPECT_NE(af.local_curves[13], half);
  EXPECT_NEAR(af.local_curves[0][63], 4095, 1);
  // Its segments follow the forced curve: half the gain.
  EXPECT_NEAR(out.gains[GetAffineGridIndex(2, 1, 3)], 520, 1);
  // The grid index takes the column before the row, the reverse of ForceLocalCurve. The cell to
  // the right keeps the near-identity gain of 1040, twice the 520 of the forced one.
  EXPECT_NEAR(out.gains[GetAffineGridIndex(3, 1, 3)], 1040, 2);

  // A rejected point list stores the zero curve, after the ERROR line.
  LogCapture log;
  // This list starts at x = 0.5, unlike the accepted ones, which start at 0.
  af.ForceLocalCurve(1, 2, {{0.5f, 0}, {1, 1}});
  EXPECT_TRUE(log.Contains(ERROR, "InterpolateCurve: invalid ref lut"));
  EXPECT_EQ(af.forced_local_curves[1][2], ToneMappingCurve());
}

TEST(AfComputerTest, CurveVectorsFollowTheGridSize) {
  AfComputer af;
  const DispLtmControlAlgoParameters p;
  Outputs out;
  ASSERT_EQ(RunOnce(af, p, Flat(), out), 0);
  EXPECT_EQ(af.local_curves.size(), 144u);
  // Reuses the same object, so the vectors must shrink from 144 to 4 * 4 = 16 and keep no stale
  // cells.
  ASSERT_EQ(RunOnce(af, p, Flat(), out, Hw(4, 4)), 0);
  EXPECT_EQ(af.local_curves.size(), 16u);
  EXPECT_EQ(af.combined_curves.size(), 16u);
  // Grid sizes above the tables count as the largest.
  ASSERT_EQ(RunOnce(af, p, Flat(), out, Hw(40, 200)), 0);
  EXPECT_EQ(af.local_curves.size(), 144u);
}

TEST(AfComputerTest, OtherOutputCountsLeaveTheFilterButWriteTheToneAdjustment) {
  AfComputer af;
  const DispLtmControlAlgoParameters p;
  Outputs out;
  // The count is wrong for the gain and offset grid, yet the run still succeeds.
  ASSERT_EQ(RunOnce(af, p, Flat(), out, Hw(), 1000, 1151), 0);
  EXPECT_EQ(out.gains, std::vector<int16_t>(kAffineGridSize, 0x5A5A));
  EXPECT_EQ(out.offsets, std::vector<int16_t>(kAffineGridSize, 0x5A5A));
  EXPECT_NE(out.tone_adj[5], 0xA5A5A5A5u);
  // Null outputs are skipped.
  EXPECT_EQ(af.RunDispLtmControlAlgorithm(p, 1000, Flat().data(), kHistogramCountSize, Hw(),
                                          nullptr, nullptr, kAffineGridSize, nullptr),
            0);
}

TEST(AfComputerTest, CountsPastAFullGridAreIgnored) {
  // Two fresh computers keep state of one run from hiding a difference in the other.
  AfComputer a, b;
  const DispLtmControlAlgoParameters p;
  std::vector<uint16_t> longer = Flat();
  // The extra counts are far larger than the flat 16, so reading even a few of them would shift
  // the curves.
  longer.resize(kHistogramCountSize + 500, 60000);
  Outputs oa, ob;
  ASSERT_EQ(RunOnce(a, p, Flat(), oa), 0);
  ASSERT_EQ(RunOnce(b, p, longer, ob), 0);
  EXPECT_EQ(oa.gains, ob.gains);
  EXPECT_EQ(a.local_curves, b.local_curves);
}

TEST(AfComputerTest, RunEqualsItsSteps) {
  // Gives cells different, uneven histograms, so mixing up cells or bins in a step would show in
  // the comparison.
  std::vector<uint16_t> counts =
      Histograms([](uint32_t cell, uint32_t b) { return uint16_t((cell * 7 + b * 13) % 50); });
  for (bool opt : {true, false}) {
    DispLtmControlAlgoParameters p;
    p.enable_opt = opt;
    const DispLtmAlgoParameters hw = Hw();
    AfComputer af;
    Outputs out;
    ASSERT_EQ(RunOnce(af, p, counts, out, hw, 700), 0);

    DispLtmHistStats stats;
    std::copy(counts.begin(), counts.end(), stats.values.begin());
    // The three steps work on the same statistics, each on what the one before left, so they must
    // follow the order of the run.
    HistogramOffset(p, hw, stats);
    HistogramRedistribution(p, hw, stats);
    CalculateCDF(p, hw, stats);
    // Sized beforehand for the 12 x 12 grid, one curve per cell for the steps to fill.
    std::vector<ToneMappingCurve> local(144), combined(144);
    opt ? GenerateLocalCurveOpt(p, hw, stats, local) : GenerateLocalCurve(p, hw, stats, local);
    // The APL has to be the 700 given to the run, since it selects the SR curve.
    const ToneMappingCurve global = CalculateSRCurve(700, p);
    CombineCurve(local, global, p, hw, combined);
    const AffineGrid grid = AffineGridSpatialSmooth(
        opt ? BuildAffineTableOpt(combined, p, hw) : BuildAffineTable(combined, p, hw), p, hw);
    std::vector<int16_t> gains(kAffineGridSize), offsets(kAffineGridSize);
    UpdateDispLtmParameters(grid, p, hw, gains.data(), offsets.data(), kAffineGridSize);
    std::vector<uint32_t> tone_adj(kToneAdjSize);
    AfComputer::UpdateLtmToneAdj(p, global, tone_adj.data());

    // Intermediate curves are compared before the outputs, so a mismatch points to the stage where
    // the two first part.
    EXPECT_EQ(af.local_curves, local);
    EXPECT_EQ(af.combined_curves, combined);
    EXPECT_EQ(out.gains, gains);
    EXPECT_EQ(out.offsets, offsets);
    EXPECT_EQ(out.tone_adj, tone_adj);
  }
}

TEST(AfComputerTest, DumpLocalCurve) {
  AfComputer af;
  DispLtmControlAlgoParameters p;
  // With local curves switched off each cell holds the exact identity, which makes the printed
  // text predictable.
  p.enable_local_curve = false;
  Outputs out;
  ASSERT_EQ(RunOnce(af, p, Flat(), out), 0);
  std::string expected;
  for (int i = 0; i < 64; ++i) expected += std::to_string(65 * i) + ", ";
  EXPECT_EQ(af.DumpLocalCurve(0, 0, 12), expected);
  // The index is the first argument times the third plus the second: 11 * 12 + 11 = 143, the last
  // cell. The next line asks for 144 and gets an empty string.
  EXPECT_EQ(af.DumpLocalCurve(11, 11, 12), expected);
  EXPECT_EQ(af.DumpLocalCurve(12, 0, 12), "");
  EXPECT_EQ(af.DumpLocalCurve(0, -1, 12), "");  // 65535 modulo 65536
  // The index wraps at 65536.
  EXPECT_EQ(af.DumpLocalCurve(1, 3, 65536), expected);
  af.local_curves[5][0] = -3;
  // The first eight characters cover two entries, enough to see the sign printed and the next
  // value unchanged.
  EXPECT_EQ(af.DumpLocalCurve(0, 5, 12).substr(0, 8), "-3, 65, ");
}

TEST(AfComputerTest, RunsDoNotAllocate) {
  // Both histograms are built before counting starts, as are the forced curves and output buffers
  // below, so their allocations are not charged to the runs.
  const std::vector<uint16_t> dark =
      Histograms([](uint32_t, uint32_t b) { return uint16_t(b < 12 ? 80 : 1); });
  const std::vector<uint16_t> flat = Flat();
  for (bool opt : {true, false}) {
    AfComputer af;  // a fresh computer: even its first run
    af.forced_sr_curve = lumetra::test::LinearToneCurve();
    af.ForceLocalCurve(2, 2, {{0, 0}, {1, 1}});
    DispLtmControlAlgoParameters p;
    p.enable_opt = opt;
    Outputs out;
    g_allocations = 0;
    g_counting = true;
    // Results are kept in plain integers and checked after counting stops, because test assertions
    // may allocate.
    const int first = RunOnce(af, p, dark, out);
    // The grid shrinks to 4 x 6 and then returns to full size, so both directions of resizing must
    // work within the storage already held.
    const int second = RunOnce(af, p, flat, out, Hw(4, 6));
    const int third = RunOnce(af, p, dark, out);
    g_counting = false;
    EXPECT_EQ(first, 0);
    EXPECT_EQ(second, 0);
    EXPECT_EQ(third, 0);
    EXPECT_EQ(g_allocations.load(), 0u) << (opt ? "opt" : "general");
  }
}

}  // namespace
}  // namespace hardware::vantix::isp::blocks::disp_ltm::disp_ltm_control_v1
