// 3D LUT composition against the libraries a colour engineer would otherwise
// use, on the same work:
//  - LUT then LUT (4913 trilinear look-ups) vs OpenColorIO's Lut3DTransform
//    with linear interpolation applied to the same 4913 RGB points;
//  - LUT then 3x3 matrix vs OpenColorIO's MatrixTransform on the same points;
//  - LUT from a function (x^2.2 per channel) vs Little CMS sampling a
//    17-point float CLUT with the same function;
//  - CGC encode and pack of a normalised LUT;
//  - the pool itself: an empty job and the wake-up of its workers.
// "Serial" runs hold the worker pool so that the job computes on the calling
// thread; "Pool" runs use the worker pool as the library does.
#include <OpenColorIO/OpenColorIO.h>
#include <benchmark/benchmark.h>
#include <lcms2.h>

#include <array>
#include <atomic>
#include <chrono>
#include <cmath>
#include <functional>
#include <memory>
#include <optional>
#include <thread>
#include <vector>

#include "common/lumetra_3dlut.h"
#include "common/lumetra_3dlut_threadpool.h"
#include "hold_pool.h"
#include "stages/marl/marl_cgc.h"

namespace OCIO = OCIO_NAMESPACE;

namespace {

using lumetra::bench::HoldPool;

using lumetra::colormath::Lut3d;
using lumetra::colormath::Lut3dThreadPool;
using Lut = Lut3d<float, 17>;
constexpr size_t kNodes = Lut::kNodeCount;

// A smooth, non-trivial LUT with values inside [0, 1]: a gamut-like matrix
// with a mild gamma, the kind of first LUT a composition sees.
const Lut& FirstLut() {
  static const Lut* lut = [] {
    auto* l = new Lut();
    float* d = l->Data();
    for (size_t r = 0; r < 17; ++r) {
      for (size_t g = 0; g < 17; ++g) {
        for (size_t b = 0; b < 17; ++b) {
          const float x = r / 16.0f, y = g / 16.0f, z = b / 16.0f;
          float* n = d + 3 * (r * 289 + g * 17 + b);
          n[0] = std::pow(std::fmin(1.0f, 0.82f * x + 0.15f * y + 0.03f * z), 1.1f);
          n[1] = std::pow(std::fmin(1.0f, 0.05f * x + 0.9f * y + 0.05f * z), 0.95f);
          n[2] = std::pow(std::fmin(1.0f, 0.02f * x + 0.08f * y + 0.9f * z), 1.05f);
        }
      }
    }
    return l;
  }();
  return *lut;
}

// The second LUT: x^(1/2.2) per channel with a small hue rotation.
const Lut& SecondLut() {
  static const Lut* lut = [] {
    auto* l = new Lut();
    float* d = l->Data();
    for (size_t r = 0; r < 17; ++r) {
      for (size_t g = 0; g < 17; ++g) {
        for (size_t b = 0; b < 17; ++b) {
          const float x = r / 16.0f, y = g / 16.0f, z = b / 16.0f;
          float* n = d + 3 * (r * 289 + g * 17 + b);
          n[0] = std::pow(0.9f * x + 0.1f * y, 1 / 2.2f);
          n[1] = std::pow(0.9f * y + 0.1f * z, 1 / 2.2f);
          n[2] = std::pow(0.9f * z + 0.1f * x, 1 / 2.2f);
        }
      }
    }
    return l;
  }();
  return *lut;
}

// Element 4c + r is row r, column c; 12..14 are the offsets.
constexpr std::array<float, 16> kMatrix = {0.8225f, 0.0332f, 0.0171f, 0.0f,  //
                                           0.1774f, 0.9669f, 0.0724f, 0.0f,  //
                                           0.0f,    0.0f,    0.9108f, 0.0f,  //
                                           0.01f,   -0.01f,  0.0f,    1.0f};

// Times `work` on our side: with state.range(0) set, the pool is held so the
// job computes its planes on the calling thread; otherwise it uses the pool.
template <typename Work>
void TimeOurs(benchmark::State& state, Work work) {
  std::optional<HoldPool> hold;
  if (state.range(0) != 0) {
    hold.emplace();
    if (!hold->held()) state.SkipWithError("pool not available");
  }
  for (auto _ : state) {
    work();
    benchmark::ClobberMemory();
  }
  state.SetItemsProcessed(state.iterations() * kNodes);
}

void BM_LutLut(benchmark::State& state) {
  Lut out;
  TimeOurs(state, [&] {
    int status = FirstLut().Combine(SecondLut(), out);
    benchmark::DoNotOptimize(status);
  });
}
BENCHMARK(BM_LutLut)->Name("BM_LutLut_Serial")->Arg(1);

// The same on one thread with the baseline (SSE2) kernel, which the default
// AVX2 kernel reproduces bit for bit.
void BM_LutLutBaseline(benchmark::State& state) {
  const lumetra::colormath::Lut3dKernel chosen = lumetra::colormath::CurrentLut3dKernel();
  lumetra::colormath::SetLut3dKernel(lumetra::colormath::Lut3dKernel::kBaseline);
  BM_LutLut(state);
  lumetra::colormath::SetLut3dKernel(chosen);
}
BENCHMARK(BM_LutLutBaseline)->Name("BM_LutLut_Serial_Baseline")->Arg(1);
BENCHMARK(BM_LutLut)->Name("BM_LutLut_Pool")->Arg(0)->UseRealTime();

OCIO::ConstCPUProcessorRcPtr OcioProcessor(const OCIO::ConstTransformRcPtr& transform) {
  OCIO::ConstConfigRcPtr config = OCIO::Config::CreateRaw();
  OCIO::ConstProcessorRcPtr processor = config->getProcessor(transform);
  return processor->getDefaultCPUProcessor();
}

// Times OpenColorIO's `cpu` on the first LUT's nodes, after checking that it
// does the same work as ours: its result, clamped to [0, 1] when `clamp`,
// agrees with `ours` up to rounding.
void TimeOcioApply(benchmark::State& state, const OCIO::ConstCPUProcessorRcPtr& cpu,
                   const Lut& ours, bool clamp) {
  std::vector<float> in(FirstLut().Data(), FirstLut().Data() + Lut::kValueCount);
  std::vector<float> out(in.size());
  OCIO::PackedImageDesc src(in.data(), kNodes, 1, 3);
  OCIO::PackedImageDesc dst(out.data(), kNodes, 1, 3);
  cpu->apply(src, dst);
  for (size_t i = 0; i < out.size(); ++i) {
    const float expected = clamp ? std::fmax(0.0f, std::fmin(1.0f, out[i])) : out[i];
    if (std::fabs(expected - ours.Data()[i]) > 1e-5f) {
      state.SkipWithError("OpenColorIO result differs");
      break;
    }
  }
  for (auto _ : state) {
    cpu->apply(src, dst);
    benchmark::ClobberMemory();
  }
  state.SetItemsProcessed(state.iterations() * kNodes);
}

void BM_LutLut_Ocio(benchmark::State& state) {
  OCIO::Lut3DTransformRcPtr lut = OCIO::Lut3DTransform::Create(17);
  lut->setInterpolation(OCIO::INTERP_LINEAR);
  const float* d = SecondLut().Data();
  for (unsigned long r = 0; r < 17; ++r) {
    for (unsigned long g = 0; g < 17; ++g) {
      for (unsigned long b = 0; b < 17; ++b) {
        const float* n = d + 3 * (r * 289 + g * 17 + b);
        lut->setValue(r, g, b, n[0], n[1], n[2]);
      }
    }
  }
  Lut ours;
  FirstLut().Combine(SecondLut(), ours);
  TimeOcioApply(state, OcioProcessor(lut), ours, false);
}
BENCHMARK(BM_LutLut_Ocio);

void BM_LutMatrix(benchmark::State& state) {
  Lut out;
  TimeOurs(state, [&] { FirstLut().Combine(kMatrix, out); });
}
BENCHMARK(BM_LutMatrix)->Name("BM_LutMatrix_Serial")->Arg(1);
BENCHMARK(BM_LutMatrix)->Name("BM_LutMatrix_Pool")->Arg(0)->UseRealTime();

void BM_LutMatrix_Ocio(benchmark::State& state) {
  OCIO::MatrixTransformRcPtr matrix = OCIO::MatrixTransform::Create();
  // OpenColorIO's matrix is row-major.
  double m44[16] = {};
  double offset[4] = {};
  for (int r = 0; r < 3; ++r) {
    for (int c = 0; c < 3; ++c) m44[4 * r + c] = kMatrix[4 * c + r];
    offset[r] = kMatrix[12 + r];
  }
  m44[15] = 1.0;
  matrix->setMatrix(m44);
  matrix->setOffset(offset);
  // OpenColorIO's matrix is not clamped; ours is.
  Lut ours;
  FirstLut().Combine(kMatrix, ours);
  TimeOcioApply(state, OcioProcessor(matrix), ours, true);
}
BENCHMARK(BM_LutMatrix_Ocio);

float Gamma22(float x) { return powf(x, 2.2); }

void BM_LutFromFunction(benchmark::State& state) {
  const std::function<float(float)> f = Gamma22;
  TimeOurs(state, [&] {
    Lut lut(f);
    benchmark::DoNotOptimize(lut.Data());
  });
}
BENCHMARK(BM_LutFromFunction)->Name("BM_LutFromFunction_Serial")->Arg(1);
BENCHMARK(BM_LutFromFunction)->Name("BM_LutFromFunction_Pool")->Arg(0)->UseRealTime();

cmsInt32Number Gamma22Sampler(const cmsFloat32Number in[], cmsFloat32Number out[], void*) {
  out[0] = Gamma22(in[0]);
  out[1] = Gamma22(in[1]);
  out[2] = Gamma22(in[2]);
  return TRUE;
}

void BM_LutFromFunction_Lcms(benchmark::State& state) {
  cmsContext context = cmsCreateContext(nullptr, nullptr);
  cmsStage* stage = cmsStageAllocCLutFloat(context, 17, 3, 3, nullptr);
  if (stage == nullptr) state.SkipWithError("cmsStageAllocCLutFloat failed");
  for (auto _ : state) {
    cmsBool ok = cmsStageSampleCLutFloat(stage, Gamma22Sampler, nullptr, 0);
    benchmark::DoNotOptimize(ok);
    benchmark::ClobberMemory();
  }
  if (stage != nullptr) cmsStageFree(stage);
  cmsDeleteContext(context);
  state.SetItemsProcessed(state.iterations() * kNodes);
}
BENCHMARK(BM_LutFromFunction_Lcms);

void BM_CgcEncode(benchmark::State& state) {
  const lumetra::marl::MarlCgc cgc(lumetra::marl::MarlCgc::kPipelineBitDepth,
                                   lumetra::marl::MarlCgc::kPipelineMaxValue);
  auto config = std::make_unique<lumetra::marl::CgcConfigType>();
  TimeOurs(state, [&] {
    int status = cgc.PopulateFromNormalizedLut3d(*config, FirstLut());
    benchmark::DoNotOptimize(status);
  });
}
BENCHMARK(BM_CgcEncode)->Name("BM_CgcEncode_Serial")->Arg(1);
BENCHMARK(BM_CgcEncode)->Name("BM_CgcEncode_Pool")->Arg(0)->UseRealTime();

// An empty 17-plane job on the pool, back to back: the pool's own cost.
void BM_PoolEmptyJob(benchmark::State& state) {
  for (auto _ : state) {
    int status = Lut3dThreadPool::RunPlanes([](size_t) { return 0; });
    benchmark::DoNotOptimize(status);
  }
}
BENCHMARK(BM_PoolEmptyJob)->UseRealTime();

// Time from handing a job to the pool until the first worker starts a task,
// with the workers idle long enough to sleep (state.range(0) = 1) or back to
// back (0). Each plane takes about 5 microseconds, so the workers join in.
void BM_PoolWakeUp(benchmark::State& state) {
  using Clock = std::chrono::steady_clock;
  const bool idle = state.range(0) != 0;
  for (auto _ : state) {
    if (idle) std::this_thread::sleep_for(std::chrono::milliseconds(2));
    const std::thread::id caller = std::this_thread::get_id();
    std::atomic<int64_t> first{0};
    const Clock::time_point start = Clock::now();
    Lut3dThreadPool::RunPlanes([&](size_t) {
      const Clock::time_point now = Clock::now();
      if (std::this_thread::get_id() != caller) {
        int64_t expected = 0;
        first.compare_exchange_strong(expected, (now - start).count());
      }
      while (Clock::now() - now < std::chrono::microseconds(5)) {
      }
      return 0;
    });
    // No worker took a task: the figure is the whole job.
    const int64_t ns = first.load() != 0 ? first.load() : (Clock::now() - start).count();
    state.SetIterationTime(static_cast<double>(ns) * 1e-9);
  }
}
BENCHMARK(BM_PoolWakeUp)->Name("BM_PoolWakeUp_BackToBack")->Arg(0)->UseManualTime();
BENCHMARK(BM_PoolWakeUp)->Name("BM_PoolWakeUp_Idle")->Arg(1)->UseManualTime()->Iterations(300);

}  // namespace
