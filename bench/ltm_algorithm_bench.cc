// One LTM control-algorithm run over a 12 x 12 grid of 64-bin histograms, and
// its steps alone, with the heap allocations per run.
#include <benchmark/benchmark.h>

#include <atomic>
#include <cstdlib>
#include <new>
#include <random>
#include <vector>

#include "support/ltm_algorithm_fixture.h"
#include "tavo/ltm/src/algorithm.h"

// Counts every heap allocation of the process; the benchmarks report the
// ones made inside their timed loops.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
namespace {
// Constant-initialised, so allocations made by other static constructors before main already find
// a valid counter. It only grows, so readers take the difference of two loads.
std::atomic<size_t> g_allocations{0};
}  // namespace

// Replaces the global operator new for the whole program. The default array form forwards here, so
// new[] and the standard containers' ordinary allocations are counted too, but direct malloc calls
// are not.
void* operator new(size_t size) {
  // Relaxed order is enough: only the total matters, and no other data is published through the
  // counter.
  g_allocations.fetch_add(1, std::memory_order_relaxed);
  // malloc(0) may return null, which would be taken for a failed allocation, so an empty request
  // asks for one byte.
  if (void* p = std::malloc(size == 0 ? 1 : size)) return p;
  throw std::bad_alloc();
}
// Must pair with the malloc in operator new; the sized form below ignores the size, which free
// does not need.
void operator delete(void* p) noexcept { std::free(p); }
void operator delete(void* p, size_t) noexcept { std::free(p); }

namespace {

using namespace hardware::vantix::isp::blocks::disp_ltm;
using namespace hardware::vantix::isp::blocks::disp_ltm::disp_ltm_control_v1;

disp_ltm_v1::DispLtmAlgoParameters Hw() { return lumetra::test::LtmHw(); }

// Frames of varied content: every cell a different random histogram of 1024
// samples.
std::vector<std::vector<uint16_t>> Frames() {
  // The fixed seed gives every benchmark and every process the same frames, so timings stay
  // comparable.
  std::mt19937 rng(42);
  std::vector<std::vector<uint16_t>> frames(8, std::vector<uint16_t>(kHistogramCountSize));
  for (auto& frame : frames) {
    for (uint32_t cell = 0; cell < 144; ++cell) {
      const uint32_t centre = rng() % 64;
      for (uint32_t n = 0; n < 1024; ++n) {
        // The draw spreads samples over centre - 16 to centre + 16. The casts keep the sum signed:
        // centre 3 with draw 0 gives -13, which the clamp puts in bin 0, while centre 60 with draw
        // 30 gives 74 and lands in bin 63.
        const int bin = static_cast<int>(centre) + static_cast<int>(rng() % 33) - 16;
        // Cells lie one after another, 64 bins each, so bin 5 of cell 2 is element 133. A bin can
        // reach at most 1024, well within uint16_t.
        ++frame[cell * 64 + std::clamp(bin, 0, 63)];
      }
    }
  }
  return frames;
}

// Call right after the timed loop: everything allocated since `before` was read is divided by the
// iteration count.
void ReportAllocations(benchmark::State& state, size_t before) {
  state.counters["allocs_per_run"] = benchmark::Counter(
      static_cast<double>(g_allocations.load() - before), benchmark::Counter::kAvgIterations);
}

// One AfComputer and one set of output buffers serve all iterations, so whatever the object keeps
// between runs carries over as it would from frame to frame.
void RunAlgorithm(benchmark::State& state, bool opt) {
  const auto frames = Frames();
  const auto hw = Hw();
  DispLtmControlAlgoParameters params;
  params.enable_opt = opt;
  AfComputer af;
  std::vector<int16_t> gains(kAffineGridSize), offsets(kAffineGridSize);
  std::vector<uint32_t> tone_adj(kToneAdjSize);
  size_t frame = 0;
  uint16_t apl = 0;
  // Read after the frames and buffers are allocated, so the set-up does not count.
  const size_t before = g_allocations.load();
  for (auto _ : state) {
    const auto& counts = frames[frame++ % frames.size()];
    // Steps through 0 to 2999, wrapping for example from 2997 to 34. As 37 and 3000 share no
    // factor, all 3000 levels come up before one repeats.
    apl = static_cast<uint16_t>((apl + 37) % 3000);
    const int status = af.RunDispLtmControlAlgorithm(
        params, apl, counts.data(), kHistogramCountSize, hw, gains.data(), offsets.data(),
        kAffineGridSize, tone_adj.data());
    benchmark::DoNotOptimize(status);
    benchmark::ClobberMemory();
  }
  ReportAllocations(state, before);
}

// The run as the library uses it: table-driven local curves, closed-form fit.
void BM_LtmRun(benchmark::State& state) { RunAlgorithm(state, true); }
BENCHMARK(BM_LtmRun)->Unit(benchmark::kMicrosecond);

// The general variants of local-curve generation and fitting.
void BM_LtmRunGeneral(benchmark::State& state) { RunAlgorithm(state, false); }
BENCHMARK(BM_LtmRunGeneral)->Unit(benchmark::kMicrosecond);

// ---- The steps alone, on the data a run hands them ----

struct StepData {
  disp_ltm_v1::DispLtmAlgoParameters hw = Hw();
  DispLtmControlAlgoParameters params;
  std::vector<std::vector<uint16_t>> frames = Frames();
  std::vector<ToneMappingCurve> local = std::vector<ToneMappingCurve>(144);
  std::vector<ToneMappingCurve> combined = std::vector<ToneMappingCurve>(144);

  // Runs the chain once in its required order, each step working on what the previous one left in
  // `stats`, so `local` and `combined` hold real curves for the benchmarks that start midway.
  StepData() {
    DispLtmHistStats stats = Stats(0);
    HistogramOffset(params, hw, stats);
    HistogramRedistribution(params, hw, stats);
    CalculateCDF(params, hw, stats);
    GenerateLocalCurveOpt(params, hw, stats, local);
    CombineCurve(local, CalculateSRCurve(1000, params), params, hw, combined);
  }

  // Returns a fresh copy, leaving the raw counts intact for the next call; the index wraps, so
  // frame 8 is frame 0 again.
  DispLtmHistStats Stats(size_t frame) const {
    DispLtmHistStats stats;
    std::copy(frames[frame % frames.size()].begin(), frames[frame % frames.size()].end(),
              stats.values.begin());
    return stats;
  }
};

void BM_LtmHistogramSteps(benchmark::State& state) {
  const StepData d;
  size_t frame = 0;
  for (auto _ : state) {
    // The steps rework `stats` in place, so each iteration starts from raw counts again; this copy
    // is part of the measured time.
    DispLtmHistStats stats = d.Stats(frame++);
    HistogramOffset(d.params, d.hw, stats);
    HistogramRedistribution(d.params, d.hw, stats);
    CalculateCDF(d.params, d.hw, stats);
    benchmark::DoNotOptimize(stats);
  }
}
BENCHMARK(BM_LtmHistogramSteps)->Unit(benchmark::kMicrosecond);

void BM_LtmLocalCurves(benchmark::State& state) {
  StepData d;
  DispLtmHistStats stats = d.Stats(0);
  CalculateCDF(d.params, d.hw, stats);
  // Argument 1 selects the table-driven variant, 0 the general one.
  const bool opt = state.range(0) != 0;
  for (auto _ : state) {
    opt ? GenerateLocalCurveOpt(d.params, d.hw, stats, d.local)
        : GenerateLocalCurve(d.params, d.hw, stats, d.local);
    benchmark::DoNotOptimize(d.local.data());
    benchmark::ClobberMemory();
  }
}
BENCHMARK(BM_LtmLocalCurves)->Arg(1)->Arg(0)->Unit(benchmark::kMicrosecond);

void BM_LtmSrCurveAndCombine(benchmark::State& state) {
  StepData d;
  std::vector<uint32_t> tone_adj(kToneAdjSize);
  int apl = 0;
  for (auto _ : state) {
    // A new level each time makes the SR curve differ between iterations, while the local curves
    // stay those of the constructor.
    apl = (apl + 37) % 3000;
    const ToneMappingCurve global = CalculateSRCurve(apl, d.params);
    AfComputer::UpdateLtmToneAdj(d.params, global, tone_adj.data());
    CombineCurve(d.local, global, d.params, d.hw, d.combined);
    benchmark::DoNotOptimize(d.combined.data());
    benchmark::ClobberMemory();
  }
}
BENCHMARK(BM_LtmSrCurveAndCombine)->Unit(benchmark::kMicrosecond);

void BM_LtmFit(benchmark::State& state) {
  const StepData d;
  const bool opt = state.range(0) != 0;
  for (auto _ : state) {
    // Both variants fit the same combined curves, so their times compare directly.
    const AffineGrid grid = opt ? BuildAffineTableOpt(d.combined, d.params, d.hw)
                                : BuildAffineTable(d.combined, d.params, d.hw);
    benchmark::DoNotOptimize(grid);
  }
}
BENCHMARK(BM_LtmFit)->Arg(1)->Arg(0)->Unit(benchmark::kMicrosecond);

void BM_LtmSmoothAndCopy(benchmark::State& state) {
  const StepData d;
  // Fitted once outside the loop; smoothing returns a new grid, so every iteration starts from the
  // same unsmoothed input.
  const AffineGrid grid = BuildAffineTableOpt(d.combined, d.params, d.hw);
  std::vector<int16_t> gains(kAffineGridSize), offsets(kAffineGridSize);
  for (auto _ : state) {
    const AffineGrid smoothed = AffineGridSpatialSmooth(grid, d.params, d.hw);
    UpdateDispLtmParameters(smoothed, d.params, d.hw, gains.data(), offsets.data(),
                            kAffineGridSize);
    benchmark::DoNotOptimize(gains.data());
    benchmark::ClobberMemory();
  }
}
BENCHMARK(BM_LtmSmoothAndCopy)->Unit(benchmark::kMicrosecond);

}  // namespace
