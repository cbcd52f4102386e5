// Cost of the series power function and of the transfer functions built on
// it (one value at a time and in batches), next to the C library's pow for
// scale.
#include <benchmark/benchmark.h>

#include <cmath>
#include <vector>

#include "common/lumetra_colormath.h"

namespace {

using lumetra::colormath::Transfer;

// 1024 inputs spread over [0, 1].
const std::vector<double>& Inputs() {
  // Filled on the first call and then shared by every benchmark here, so building the inputs costs
  // nothing inside a timed loop.
  static const std::vector<double> inputs = [] {
    std::vector<double> v(1024);
    // Dividing by size - 1 includes both ends: index 0 gives 0 and index 1023 gives 1023 / 1023 =
    // 1. The cast keeps this from being an integer division, which would give 0 for all but the
    // last.
    for (size_t i = 0; i < v.size(); ++i) v[i] = static_cast<double>(i) / (v.size() - 1);
    return v;
  }();
  return inputs;
}

// One iteration is a pass over all 1024 inputs, so the reported time is for 1024 calls.
// DoNotOptimize keeps each result alive; without it the compiler could drop calls whose value is
// unused.
void BM_Power(benchmark::State& state, double y) {
  const auto& xs = Inputs();
  for (auto _ : state) {
    for (double x : xs) benchmark::DoNotOptimize(lumetra::colormath::Power(x, y));
  }
  // Counts values rather than passes, so the items-per-second rate is per call and can be compared
  // between benchmarks.
  state.SetItemsProcessed(state.iterations() * xs.size());
}
BENCHMARK_CAPTURE(BM_Power, y_2_4, 2.4);
BENCHMARK_CAPTURE(BM_Power, y_1_over_2_4, 1 / 2.4);
BENCHMARK_CAPTURE(BM_Power, y_st2084_m2, 78.84375);
// The reciprocal of the exponent above: 1 / 78.84375 = 0.0126833...
BENCHMARK_CAPTURE(BM_Power, y_st2084_inv_m2, 0.012683313515655966);

void BM_StdPow(benchmark::State& state, double y) {
  const auto& xs = Inputs();
  for (auto _ : state) {
    for (double x : xs) benchmark::DoNotOptimize(std::pow(x, y));
  }
  state.SetItemsProcessed(state.iterations() * xs.size());
}
// Same exponent and inputs as the y_2_4 run of BM_Power, so the two rates compare directly.
BENCHMARK_CAPTURE(BM_StdPow, y_2_4, 2.4);

void BM_Eotf(benchmark::State& state, Transfer t) {
  const auto& xs = Inputs();
  for (auto _ : state) {
    for (double x : xs) benchmark::DoNotOptimize(lumetra::colormath::Eotf(x, t));
  }
  state.SetItemsProcessed(state.iterations() * xs.size());
}
BENCHMARK_CAPTURE(BM_Eotf, srgb, lumetra::colormath::SRGB);
BENCHMARK_CAPTURE(BM_Eotf, gamma2_2, lumetra::colormath::GAMMA2_2);
BENCHMARK_CAPTURE(BM_Eotf, st2084, lumetra::colormath::ST2084);
BENCHMARK_CAPTURE(BM_Eotf, hlg, lumetra::colormath::HLG);

void BM_Oetf(benchmark::State& state, Transfer t) {
  const auto& xs = Inputs();
  for (auto _ : state) {
    for (double x : xs) benchmark::DoNotOptimize(lumetra::colormath::Oetf(x, t));
  }
  state.SetItemsProcessed(state.iterations() * xs.size());
}
BENCHMARK_CAPTURE(BM_Oetf, srgb, lumetra::colormath::SRGB);
BENCHMARK_CAPTURE(BM_Oetf, gamma2_2, lumetra::colormath::GAMMA2_2);
BENCHMARK_CAPTURE(BM_Oetf, st2084, lumetra::colormath::ST2084);
BENCHMARK_CAPTURE(BM_Oetf, smpte_170m, lumetra::colormath::SMPTE_170M);
BENCHMARK_CAPTURE(BM_Oetf, hlg, lumetra::colormath::HLG);

// The same inputs encoded in one call, as the curve samplers do.
void BM_OetfBatch(benchmark::State& state, Transfer t) {
  const auto& xs = Inputs();
  // Allocated once outside the loop, so the timing covers the encoding alone.
  std::vector<double> out(xs.size());
  for (auto _ : state) {
    lumetra::colormath::OetfBatch(xs.data(), t, out.data(), xs.size());
    benchmark::DoNotOptimize(out.data());
    // Together with DoNotOptimize on the pointer, this makes the compiler treat the written
    // elements as read, so the stores cannot be removed.
    benchmark::ClobberMemory();
  }
  state.SetItemsProcessed(state.iterations() * xs.size());
}
// The same five transfers as BM_Oetf, so each batch rate has a one-at-a-time counterpart.
BENCHMARK_CAPTURE(BM_OetfBatch, srgb, lumetra::colormath::SRGB);
BENCHMARK_CAPTURE(BM_OetfBatch, gamma2_2, lumetra::colormath::GAMMA2_2);
BENCHMARK_CAPTURE(BM_OetfBatch, st2084, lumetra::colormath::ST2084);
BENCHMARK_CAPTURE(BM_OetfBatch, smpte_170m, lumetra::colormath::SMPTE_170M);
BENCHMARK_CAPTURE(BM_OetfBatch, hlg, lumetra::colormath::HLG);

}  // namespace
