// BT.2390 tone-curve sampling against libplacebo's BT.2390 EETF on the same
// task: 2049 samples of a 1000-nit source mapped to a 500-nit panel, nits in
// and nits out. libplacebo's knee offset is set to 0.5, the offset of the
// curve the library samples. Also the series power on its own, one input at a
// time and in batches.
#include <benchmark/benchmark.h>
#include <libplacebo/tone_mapping.h>

#include <cmath>
#include <vector>

#include "common/lumetra_colormath.h"
#include "common/lumetra_flex_lut.h"
#include "common/lumetra_lut1d_xy.h"

namespace {

using lumetra::colormath::Lut1dXY;
using lumetra::colormath::TmPosXYGenerator;

constexpr size_t kSamples = 2049;
constexpr unsigned kMaxIn = 1u << 24;  // 2049 samples, one every 8192 codes

void BM_Bt2390Sampling(benchmark::State& state) {
  const Lut1dXY none;
  for (auto _ : state) {
    TmPosXYGenerator<33, double> gen(lumetra::colormath::ST2084, {}, kMaxIn, 1000.0f, 500.0f, none,
                                     none, 0.0f, nullptr, /*skip_fit=*/true, false);
    benchmark::DoNotOptimize(gen.Samples().data());
    benchmark::ClobberMemory();
  }
  state.SetItemsProcessed(state.iterations() * kSamples);
}
BENCHMARK(BM_Bt2390Sampling)->Unit(benchmark::kMicrosecond);

void BM_Bt2390Sampling_Libplacebo(benchmark::State& state) {
  pl_tone_map_params params{};
  params.function = &pl_tone_map_bt2390;
  params.param = 0.5f;
  params.input_scaling = PL_HDR_NITS;
  params.output_scaling = PL_HDR_NITS;
  params.lut_size = kSamples;
  params.input_min = 0.0f;
  params.input_max = 1000.0f;
  params.output_min = 0.0f;
  params.output_max = 500.0f;
  std::vector<float> out(kSamples);
  for (auto _ : state) {
    pl_tone_map_generate(out.data(), &params);
    benchmark::DoNotOptimize(out.data());
    benchmark::ClobberMemory();
  }
  state.SetItemsProcessed(state.iterations() * kSamples);
}
BENCHMARK(BM_Bt2390Sampling_Libplacebo)->Unit(benchmark::kMicrosecond);

// Sorted bases in (0, 1], like a sampled curve's.
std::vector<double> SortedBases() {
  std::vector<double> xs(kSamples);
  for (size_t i = 0; i < xs.size(); ++i) xs[i] = static_cast<double>(i + 1) / kSamples;
  return xs;
}

void BM_PowerScalar(benchmark::State& state, double y) {
  const std::vector<double> xs = SortedBases();
  std::vector<double> out(xs.size());
  for (auto _ : state) {
    for (size_t i = 0; i < xs.size(); ++i) out[i] = lumetra::colormath::Power(xs[i], y);
    benchmark::DoNotOptimize(out.data());
    benchmark::ClobberMemory();
  }
  state.SetItemsProcessed(state.iterations() * xs.size());
}
BENCHMARK_CAPTURE(BM_PowerScalar, st2084_inv_m1, 6.277394636015326);
BENCHMARK_CAPTURE(BM_PowerScalar, st2084_inv_m2, 0.012683313515655966);
BENCHMARK_CAPTURE(BM_PowerScalar, cube, 3.0);

void BM_PowerBatch(benchmark::State& state, double y) {
  const std::vector<double> xs = SortedBases();
  std::vector<double> out(xs.size());
  for (auto _ : state) {
    lumetra::colormath::PowerBatch(xs.data(), y, out.data(), xs.size());
    benchmark::DoNotOptimize(out.data());
    benchmark::ClobberMemory();
  }
  state.SetItemsProcessed(state.iterations() * xs.size());
}
BENCHMARK_CAPTURE(BM_PowerBatch, st2084_inv_m1, 6.277394636015326);
BENCHMARK_CAPTURE(BM_PowerBatch, st2084_inv_m2, 0.012683313515655966);

}  // namespace
