// Encoders of the segmented flexible 1D LUTs: axis compression and
// expansion, identity curves, normalised curves (257-point regamma channels
// and the 129-point degamma of the all-in-one combination), calibration-file
// and service conversions.
#include <benchmark/benchmark.h>

#include <array>
#include <cstdint>
#include <vector>

#include "common/lumetra_flex_lut.h"
#include "stages/tavo/tavo_seg_flex_lut_stage.h"
#include "stages/tavo/tavo_seg_flex_tf.h"

namespace lumetra::tavo {
namespace {

// One evenly spaced stretch of an axis. It starts where the previous run ended, or at 0 for the
// first, so runs must be listed by rising end.
struct Run {
  uint32_t end;
  uint32_t step;
};

// Expands runs into N axis positions, with 0 as the first. The runs should yield exactly N - 1
// further points: with fewer, the tail of the array stays 0 and the axis no longer rises; with
// more, the surplus is dropped.
template <size_t N>
std::array<uint32_t, N> Positions(const std::vector<Run>& runs) {
  // Value initialisation supplies the leading 0, which is why n starts at 1.
  std::array<uint32_t, N> out{};
  size_t n = 1;
  uint64_t start = 0;
  for (const Run& run : runs) {
    // The end is inclusive and the start is not, so a boundary shared by two runs is written once:
    // {34, 1}, {44, 2} gives ..., 33, 34, 36, ..., 44. The 64-bit x cannot wrap when a step passes
    // the 32-bit range.
    for (uint64_t x = start + run.step; x <= run.end && n < N; x += run.step) {
      out[n++] = static_cast<uint32_t>(x);
    }
    start = run.end;
  }
  return out;
}

// The runs add 34 + 5 + 25 + 34 + 22 + 8 = 128 points, 129 with the leading 0. A changed run has
// to keep that sum and the last end of 1024, the range NormCurve is given.
const std::vector<Run> kDegammaRuns = {{34, 1}, {44, 2}, {144, 4}, {416, 8}, {768, 16}, {1024, 32}};
// Here 6 + 7 + 15 + 28 + 43 + 55 + 47 + 33 + 19 + 3 = 256 points, 257 with the leading 0, ending
// at 16384.
const std::vector<Run> kRegammaRuns = {{6, 1},       {20, 2},     {80, 4},    {304, 8},
                                       {992, 16},    {2752, 32},  {5760, 64}, {9984, 128},
                                       {14848, 256}, {16384, 512}};

const TavoSegFlexTf<FlexSegLutConfig<129>> kEotf(4096, 12, 16777215, 24);
const TavoSegFlexTf<FlexSegLutConfig<129>> kDegamma(1024, 10, 16383, 14);
const TavoRegammaLut kRegamma(nullptr, 16384, 14, 16383, 14);

// A curve v^(1/2.2)-like in shape on the given axis, in normalised form.
template <size_t N>
colormath::Lut1dNorm<N> NormCurve(const std::array<uint32_t, N>& positions, float range) {
  colormath::Lut1dNorm<N> lut;
  for (size_t i = 0; i < N; ++i) {
    // The range must equal the last position for x to end at 1. Both ranges in use are powers of
    // two, so the float division is exact.
    lut.x[i] = static_cast<float>(positions[i]) / range;
    // Rises over the whole of [0, 1] with both ends fixed: 0 gives 0, 0.5 gives 0.75, 1 gives 1.
    lut.y[i] = lut.x[i] * (2.0f - lut.x[i]);
  }
  return lut;
}

void BM_RegammaPopulateFromNormalizedLut(benchmark::State& state) {
  const auto channel = NormCurve(Positions<257>(kRegammaRuns), 16384.0f);
  const TavoRegammaLut::NormLut lut = {channel, channel, channel};
  TavoRegammaLut::ConfigType config;
  for (auto _ : state) {
    benchmark::DoNotOptimize(kRegamma.PopulateFromNormalizedLut(config, lut));
    // Makes the compiler treat the config as read, so the stores of one iteration are not dropped
    // because the next overwrites them.
    benchmark::ClobberMemory();
  }
}
BENCHMARK(BM_RegammaPopulateFromNormalizedLut);

void BM_RegammaOutputToNormalizedLut(benchmark::State& state) {
  const auto channel = NormCurve(Positions<257>(kRegammaRuns), 16384.0f);
  TavoRegammaLut::ConfigType config;
  // Encodes once, outside the timed loop, so that the loop decodes a valid config and measures
  // decoding alone.
  if (kRegamma.PopulateFromNormalizedLut(config, {channel, channel, channel}) != 0) {
    state.SkipWithError("setup failed");
    return;
  }
  TavoRegammaLut::NormLut lut;
  const TavoRegammaLut::Tf& tf = kRegamma.Encoder();
  for (auto _ : state) {
    // One iteration decodes three channels, which matches the three that
    // BM_RegammaPopulateFromNormalizedLut encodes per iteration.
    benchmark::DoNotOptimize(tf.OutputToNormalizedLut(config.r, lut.r));
    benchmark::DoNotOptimize(tf.OutputToNormalizedLut(config.g, lut.g));
    benchmark::DoNotOptimize(tf.OutputToNormalizedLut(config.b, lut.b));
    benchmark::ClobberMemory();
  }
}
BENCHMARK(BM_RegammaOutputToNormalizedLut);

void BM_DegammaPopulateFromNormalizedLut(benchmark::State& state) {
  const auto lut = NormCurve(Positions<129>(kDegammaRuns), 1024.0f);
  FlexSegLutConfig<129> config;
  for (auto _ : state) {
    benchmark::DoNotOptimize(kDegamma.PopulateFromNormalizedLut(config, lut));
    benchmark::ClobberMemory();
  }
}
BENCHMARK(BM_DegammaPopulateFromNormalizedLut);

void BM_DegammaOutputToNormalizedLut(benchmark::State& state) {
  FlexSegLutConfig<129> config;
  if (kDegamma.PopulateFromNormalizedLut(config,
                                         NormCurve(Positions<129>(kDegammaRuns), 1024.0f)) != 0) {
    state.SkipWithError("setup failed");
    return;
  }
  colormath::Lut1dNorm<129> lut;
  for (auto _ : state) {
    benchmark::DoNotOptimize(kDegamma.OutputToNormalizedLut(config, lut));
    benchmark::ClobberMemory();
  }
}
BENCHMARK(BM_DegammaOutputToNormalizedLut);

// Times the x axis alone, without the curve values that the populate benchmarks also encode.
void BM_RegammaAxisCompress(benchmark::State& state) {
  const auto positions = Positions<257>(kRegammaRuns);
  FlexSegLutConfig<257>::XConfig x;
  const auto& codec = kRegamma.Encoder().XCodec();
  for (auto _ : state) {
    benchmark::DoNotOptimize(codec.GenerateXConfigFromPosX(positions, x));
    benchmark::ClobberMemory();
  }
}
BENCHMARK(BM_RegammaAxisCompress);

void BM_RegammaAxisExpand(benchmark::State& state) {
  const auto& codec = kRegamma.Encoder().XCodec();
  FlexSegLutConfig<257>::XConfig x;
  // The axis to expand comes from the codec's own compression, so both directions are timed on the
  // same 257 positions.
  if (codec.GenerateXConfigFromPosX(Positions<257>(kRegammaRuns), x) != 0) {
    state.SkipWithError("setup failed");
    return;
  }
  std::array<uint32_t, 257> positions;
  for (auto _ : state) {
    benchmark::DoNotOptimize(codec.GeneratePosXFromXConfig(x, positions));
    benchmark::ClobberMemory();
  }
}
BENCHMARK(BM_RegammaAxisExpand);

void BM_RegammaPopulateLinear(benchmark::State& state) {
  TavoRegammaLut::ConfigType config;
  for (auto _ : state) {
    benchmark::DoNotOptimize(kRegamma.PopulateLinear(config));
    benchmark::ClobberMemory();
  }
}
BENCHMARK(BM_RegammaPopulateLinear);

void BM_EotfPopulateLinear(benchmark::State& state) {
  FlexSegLutConfig<129> config;
  for (auto _ : state) {
    benchmark::DoNotOptimize(kEotf.PopulateLinear(config));
    benchmark::ClobberMemory();
  }
}
BENCHMARK(BM_EotfPopulateLinear);

void BM_EotfOutputToProto(benchmark::State& state) {
  FlexSegLutConfig<129> config;
  if (kEotf.PopulateLinear(config) != 0) {
    state.SkipWithError("setup failed");
    return;
  }
  for (auto _ : state) {
    // A new message per iteration keeps output from piling up across iterations; building and
    // destroying it counts in the time.
    proto::TransferLut1dXy lut;
    benchmark::DoNotOptimize(kEotf.OutputToProto(config, lut));
  }
}
BENCHMARK(BM_EotfOutputToProto);

void BM_EotfPopulateFromProto(benchmark::State& state) {
  FlexSegLutConfig<129> config;
  proto::TransferLut1dXy lut;
  // The order matters: OutputToProto reads the config that PopulateLinear has just filled, and ||
  // stops at the first failure.
  if (kEotf.PopulateLinear(config) != 0 || kEotf.OutputToProto(config, lut) != 0) {
    state.SkipWithError("setup failed");
    return;
  }
  for (auto _ : state) {
    benchmark::DoNotOptimize(kEotf.PopulateFromProto(config, lut));
    benchmark::ClobberMemory();
  }
}
BENCHMARK(BM_EotfPopulateFromProto);

void BM_RegammaOutputToProto(benchmark::State& state) {
  TavoRegammaLut::ConfigType config;
  if (kRegamma.PopulateLinear(config) != 0) {
    state.SkipWithError("setup failed");
    return;
  }
  for (auto _ : state) {
    proto::FlexTransferLutRgb lut;
    benchmark::DoNotOptimize(kRegamma.OutputToProto(config, lut));
  }
}
BENCHMARK(BM_RegammaOutputToProto);

void BM_RegammaServiceRoundTrip(benchmark::State& state) {
  TavoRegammaLut::ConfigType config;
  if (kRegamma.PopulateLinear(config) != 0) {
    state.SkipWithError("setup failed");
    return;
  }
  std::vector<double> reply;
  // Room for three channels of 257 x and 257 y values, 1542 in total. clear() keeps this capacity,
  // so refilling up to that size does not allocate in the loop.
  reply.reserve(6 * 257);
  for (auto _ : state) {
    reply.clear();
    benchmark::DoNotOptimize(kRegamma.OutputToService(config, reply));
    svc::RgbTransferLut lut;
    svc::TransferLut* channels[] = {&lut.r, &lut.g, &lut.b};
    for (uint32_t c = 0; c < 3; ++c) {
      // A channel takes 514 values, x before y: red x starts at 0 and y at 257, green at 514 and
      // 771, blue at 1028 and 1285.
      channels[c]->x = svc::Lut(reply, 2 * 257 * c, 257);
      channels[c]->y = svc::Lut(reply, 2 * 257 * c + 257, 257);
    }
    // Writes back into the config that the next iteration sends out, so only the first iteration
    // starts from PopulateLinear's own result.
    benchmark::DoNotOptimize(kRegamma.PopulateFromService(config, lut));
    benchmark::ClobberMemory();
  }
}
BENCHMARK(BM_RegammaServiceRoundTrip);

}  // namespace
}  // namespace lumetra::tavo
