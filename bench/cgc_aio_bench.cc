// The all-in-one CGC combiner: a full generation in kGammaIo with every input
// set (decode, linear matrix, adaptive, comfort-view, scene matrix,
// calibration, encode, pack), and a frame served from the cache.
// "Serial" runs hold the 3D-LUT worker pool so that the generation computes
// on the calling thread alone; "Pool" runs use the pool as the library does.
#include <benchmark/benchmark.h>

#include <array>
#include <cmath>
#include <memory>
#include <optional>

#include "common/lumetra_3dlut_threadpool.h"
#include "hold_pool.h"
#include "kest/pipeline/kest_cgc_aio.h"

namespace {

using lumetra::bench::HoldPool;

using lumetra::ILumetraTavo;
using lumetra::colormath::Lut3dThreadPool;
using lumetra::kest::CgcAioCacheKey;
using lumetra::kest::CgcAioCacheManager;
using Aio = lumetra::kest::KestCgcAio<ILumetraTavo>;
using lumetra::marl::MarlCgc;

constexpr Aio::Matrix kLinearMatrix = {0.9f,  0.05f, 0.02f, 0, 0.08f, 0.92f, 0.03f, 0,
                                       0.02f, 0.03f, 0.95f, 0, 0,     0,     0,     1};
constexpr Aio::Matrix kSceneMatrix = {0.8f, 0.1f, 0.1f, 0, 0.1f,  0.7f, 0.1f, 0,
                                      0.1f, 0.2f, 0.8f, 0, 0.01f, 0,    0,    1};

// A channel-mixing CGC with values inside [0, 1].
std::shared_ptr<Aio::CgcConfigType> MakeCgc(const MarlCgc& stage, float a, float b) {
  Aio::Lut lut;
  float* v = lut.Data();
  for (size_t r = 0; r < 17; ++r) {
    for (size_t g = 0; g < 17; ++g) {
      for (size_t k = 0; k < 17; ++k, v += 3) {
        const float x = r / 16.0f, y = g / 16.0f, z = k / 16.0f;
        v[0] = (1 - a) * x + a * y;
        v[1] = (1 - b) * y + b * z;
        v[2] = std::sqrt(z) * (1 - a) + a * x;
      }
    }
  }
  auto config = std::make_shared<Aio::CgcConfigType>();
  stage.PopulateFromNormalizedLut3d(*config, lut);
  return config;
}

// A combiner in kGammaIo with every input set.
struct Inputs {
  Inputs() {
    lm = std::make_shared<Aio::LmConfigType>();
    lm_stage.PopulateHalMatrix4x4(*lm, kLinearMatrix);
    aio.SetLinearMatrix(lm_stage, lm, nullptr);
    aio.SetSceneMatrix(kSceneMatrix);
    aio.SetLinearReady(true);
    aio.SetCgcConfig(stage, MakeCgc(stage, 0.3f, 0.2f));
    aio.SetPreLmCgcs(stage, MakeCgc(stage, 0.1f, 0.15f), MakeCgc(stage, 0.05f, 0.4f));
    aio.SetPostLmCgc(stage, MakeCgc(stage, 0.2f, 0.05f));
  }

  MarlCgc stage{MarlCgc::kPipelineBitDepth, MarlCgc::kPipelineMaxValue};
  Aio::LmStage lm_stage{lumetra::marl::kDqeMatrixCoeffFormat,
                        lumetra::marl::kLinearMatrixOffsetFormat};
  std::shared_ptr<Aio::LmConfigType> lm;
  Aio aio;
};

void BM_Generation(benchmark::State& state) {
  Inputs inputs;
  std::optional<HoldPool> hold;
  if (state.range(0) != 0) {
    hold.emplace();
    if (!hold->held()) state.SkipWithError("pool not available");
  }
  for (auto _ : state) {
    const int status = inputs.aio.UpdateGammaCgcAio(inputs.stage);
    if (status != 0) state.SkipWithError("generation failed");
    benchmark::DoNotOptimize(inputs.aio.CgcAio().get());
  }
}
BENCHMARK(BM_Generation)->Name("BM_CgcAioGeneration_Serial")->Arg(1)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_Generation)
    ->Name("BM_CgcAioGeneration_Pool")
    ->Arg(0)
    ->Unit(benchmark::kMicrosecond)
    ->UseRealTime();

// The generations of the composer's first frame (the display's linear matrix
// and its calibration CGC: decode, matrix, calibration CGC, encode, pack)
// and of its ENHANCE frame (adaptive and calibration CGC with the linear
// matrix the identity), each with its input CGCs converted anew as on a
// first frame: the combiner is built outside the timing, every iteration
// hands it new input objects. The cache is off, as nothing is cached yet
// on a first frame.
void BM_FrameGeneration(benchmark::State& state) {
  const bool enhance = state.range(1) != 0;
  MarlCgc stage{MarlCgc::kPipelineBitDepth, MarlCgc::kPipelineMaxValue};
  Aio::LmStage lm_stage{lumetra::marl::kDqeMatrixCoeffFormat,
                        lumetra::marl::kLinearMatrixOffsetFormat};
  auto lm = std::make_shared<Aio::LmConfigType>();
  lm_stage.PopulateHalMatrix4x4(*lm, kLinearMatrix);
  lumetra::kest::CgcAioSettings settings;
  settings.cache_enabled = false;
  Aio aio(Aio::kGammaIo, settings);
  aio.SetLinearReady(true);
  if (!enhance) aio.SetLinearMatrix(lm_stage, lm, nullptr);
  const auto calibration = MakeCgc(stage, 0.2f, 0.05f);
  const auto adaptive = MakeCgc(stage, 0.1f, 0.15f);
  const auto combined = MakeCgc(stage, 0.3f, 0.2f);
  std::optional<HoldPool> hold;
  if (state.range(0) != 0) {
    hold.emplace();
    if (!hold->held()) state.SkipWithError("pool not available");
  }
  for (auto _ : state) {
    state.PauseTiming();
    // New objects with the same tables: converted again, as on a first frame.
    auto cal = std::make_shared<Aio::CgcConfigType>(*calibration);
    auto adpt = enhance ? std::make_shared<Aio::CgcConfigType>(*adaptive) : nullptr;
    auto comb = enhance ? std::make_shared<Aio::CgcConfigType>(*combined) : nullptr;
    state.ResumeTiming();
    aio.SetCgcConfig(stage, comb);
    aio.SetPreLmCgcs(stage, adpt, nullptr);
    aio.SetPostLmCgc(stage, cal);
    if (aio.EnableCgcAio(stage, nullptr) != 0) state.SkipWithError("generation failed");
    benchmark::DoNotOptimize(aio.CgcAio().get());
  }
}
BENCHMARK(BM_FrameGeneration)
    ->Name("BM_CgcAioFirstFrame_Serial")
    ->Args({1, 0})
    ->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_FrameGeneration)
    ->Name("BM_CgcAioFirstFrame_Pool")
    ->Args({0, 0})
    ->Unit(benchmark::kMicrosecond)
    ->UseRealTime();
BENCHMARK(BM_FrameGeneration)
    ->Name("BM_CgcAioEnhanceFrame_Serial")
    ->Args({1, 1})
    ->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_FrameGeneration)
    ->Name("BM_CgcAioEnhanceFrame_Pool")
    ->Args({0, 1})
    ->Unit(benchmark::kMicrosecond)
    ->UseRealTime();

// A frame whose inputs return to a cached combination: the scene matrix
// alternates between two adopted values, each already generated once.
void BM_CacheHitFrame(benchmark::State& state) {
  Inputs inputs;
  Aio::Matrix other = kSceneMatrix;
  other[0] = 0.6f;
  inputs.aio.EnableCgcAio(inputs.stage, nullptr);
  inputs.aio.SetSceneMatrix(other);
  inputs.aio.EnableCgcAio(inputs.stage, nullptr);
  bool flip = false;
  for (auto _ : state) {
    inputs.aio.SetSceneMatrix(flip ? other : kSceneMatrix);
    flip = !flip;
    const int status = inputs.aio.EnableCgcAio(inputs.stage, nullptr);
    if (status != 0) state.SkipWithError("frame failed");
  }
  if (inputs.aio.Cache().Size() != 2) state.SkipWithError("not served from the cache");
}
BENCHMARK(BM_CacheHitFrame)->Name("BM_CgcAioCacheHitFrame");

// The look-up alone in a full cache of 60 entries.
void BM_CacheGet(benchmark::State& state) {
  CgcAioCacheManager cache;
  const auto post = std::make_shared<const Aio::CgcConfigType>();
  for (int i = 0; i < 60; ++i) {
    Aio::Matrix m = kSceneMatrix;
    m[0] = 0.01f * static_cast<float>(i);
    cache.Set(CgcAioCacheKey(kLinearMatrix, m, nullptr, post, nullptr, post),
              std::make_shared<Aio::CgcConfigType>());
  }
  Aio::Matrix m = kSceneMatrix;
  m[0] = 0.01f * 30.0f;
  const CgcAioCacheKey key(kLinearMatrix, m, nullptr, post, nullptr, post);
  for (auto _ : state) {
    if (!cache.Get(key)) state.SkipWithError("miss");
  }
}
BENCHMARK(BM_CacheGet)->Name("BM_CgcAioCacheGet");

}  // namespace
