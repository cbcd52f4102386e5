// The 3D-LUT worker pool on a loaded machine: each pool job against the same
// job on one thread, while one busy thread per core runs in the background.
//
// Every benchmark makes 9 runs. A run times the job on one thread (the pool
// held, so the job computes its pieces on the calling thread) by the calling
// thread's CPU time, then the job on the pool by real time, each as the mean
// over a batch of jobs; its ratio is pool / one thread. The counters are
// the median and the worst ratio of the 9 runs (goal: median <= 0.5, worst
// <= 1.0) and the medians of the two times in microseconds.
//
// Each job is measured twice: with the calling thread at SCHED_FIFO priority
// 2, as the composer's threads that call the library run (/fifo; without the
// right to it the counter caller_fifo is 0), and at the default policy, where
// the calling thread shares its core with a busy thread (/default). The busy
// threads keep the default policy either way.
#include <benchmark/benchmark.h>
#include <pthread.h>
#include <sched.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <cmath>
#include <ctime>
#include <functional>
#include <memory>
#include <optional>
#include <thread>
#include <vector>

#include "common/lumetra_3dlut.h"
#include "common/lumetra_3dlut_threadpool.h"
#include "hold_pool.h"
#include "kest/pipeline/kest_cgc_aio.h"
#include "stages/marl/marl_cgc.h"

namespace {

using lumetra::bench::HoldPool;
using Lut = lumetra::colormath::Lut3d<float, 17>;
using Aio = lumetra::kest::KestCgcAio<lumetra::ILumetraTavo>;
using lumetra::marl::MarlCgc;

constexpr int kRuns = 9;
constexpr int kJobsPerBatch = 40;

// One busy thread per core for the life of the object.
class BackgroundLoad {
 public:
  BackgroundLoad() {
    const unsigned n = std::max(1u, std::thread::hardware_concurrency());
    for (unsigned i = 0; i < n; ++i) {
      threads_.emplace_back([this] {
        uint64_t x = 1;
        while (!stop_.load(std::memory_order_relaxed)) x = x * 6364136223846793005ull + 1;
        sink_.fetch_add(x, std::memory_order_relaxed);
      });
    }
  }
  ~BackgroundLoad() {
    stop_.store(true);
    for (std::thread& t : threads_) t.join();
  }

 private:
  std::atomic<bool> stop_{false};
  std::atomic<uint64_t> sink_{0};
  std::vector<std::thread> threads_;
};

// The calling thread at SCHED_FIFO priority 2 while alive, when allowed.
class CallerPriority {
 public:
  CallerPriority() {
    sched_param param{};
    param.sched_priority = 2;
    raised_ = pthread_getschedparam(pthread_self(), &policy_, &saved_) == 0 &&
              pthread_setschedparam(pthread_self(), SCHED_FIFO, &param) == 0;
  }
  ~CallerPriority() {
    if (raised_) pthread_setschedparam(pthread_self(), policy_, &saved_);
  }
  bool raised() const { return raised_; }

 private:
  int policy_ = SCHED_OTHER;
  sched_param saved_{};
  bool raised_ = false;
};

double ThreadCpuUs() {
  timespec ts{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
  return static_cast<double>(ts.tv_sec) * 1e6 + static_cast<double>(ts.tv_nsec) * 1e-3;
}

double RealUs() {
  return std::chrono::duration<double, std::micro>(
             std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

double Median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

// The mean time of one job over a batch of jobs run back to back, by
// `clock`: a job that stalls counts in full.
double TimeBatch(const std::function<void()>& job, double (*clock)()) {
  const double start = clock();
  for (int i = 0; i < kJobsPerBatch; ++i) job();
  return (clock() - start) / kJobsPerBatch;
}

void MeasureUnderLoad(benchmark::State& state, const std::function<void()>& job) {
  job();  // warm up
  const BackgroundLoad load;
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  std::optional<CallerPriority> priority;
  if (state.range(0) != 0) priority.emplace();
  std::vector<double> ratios, serial, pool;
  for (auto _ : state) {
    for (int run = 0; run < kRuns; ++run) {
      double one;
      {
        const HoldPool hold;
        if (!hold.held()) {
          state.SkipWithError("pool not available");
          return;
        }
        one = TimeBatch(job, ThreadCpuUs);
      }
      const double shared = TimeBatch(job, RealUs);
      serial.push_back(one);
      pool.push_back(shared);
      ratios.push_back(shared / one);
    }
  }
  state.counters["ratio_median"] = Median(ratios);
  state.counters["ratio_worst"] = *std::max_element(ratios.begin(), ratios.end());
  state.counters["one_thread_us"] = Median(serial);
  state.counters["pool_us"] = Median(pool);
  state.counters["caller_fifo"] = priority && priority->raised() ? 1 : 0;
}

// Inputs shaped like real LUTs: a smooth channel mix with a mild gamma.
const Lut& FirstLut() {
  static const Lut* lut = [] {
    auto* l = new Lut();
    float* d = l->Data();
    for (size_t n = 0; n < Lut::kNodeCount; ++n) {
      const float x = (n / 289) / 16.0f, y = (n / 17 % 17) / 16.0f, z = (n % 17) / 16.0f;
      d[3 * n] = std::pow(std::fmin(1.0f, 0.82f * x + 0.15f * y + 0.03f * z), 1.1f);
      d[3 * n + 1] = std::pow(std::fmin(1.0f, 0.05f * x + 0.9f * y + 0.05f * z), 0.95f);
      d[3 * n + 2] = std::pow(std::fmin(1.0f, 0.02f * x + 0.08f * y + 0.9f * z), 1.05f);
    }
    return l;
  }();
  return *lut;
}

const Lut& SecondLut() {
  static const Lut* lut = [] {
    auto* l = new Lut();
    float* d = l->Data();
    for (size_t n = 0; n < Lut::kNodeCount; ++n) {
      const float x = (n / 289) / 16.0f, y = (n / 17 % 17) / 16.0f, z = (n % 17) / 16.0f;
      d[3 * n] = std::pow(0.9f * x + 0.1f * y, 1 / 2.2f);
      d[3 * n + 1] = std::pow(0.9f * y + 0.1f * z, 1 / 2.2f);
      d[3 * n + 2] = std::pow(0.9f * z + 0.1f * x, 1 / 2.2f);
    }
    return l;
  }();
  return *lut;
}

// Each job with the calling thread at SCHED_FIFO (fifo:1) and at the default
// policy (fifo:0); one pass, whatever the minimum time asked for.
#define LOADED_BENCHMARK(name)                                                          \
  BENCHMARK(name)->ArgName("fifo")->Arg(1)->Arg(0)->Iterations(1)->UseRealTime()->Unit( \
      benchmark::kMillisecond)

void BM_LoadedLutLut(benchmark::State& state) {
  Lut out;
  MeasureUnderLoad(state, [&] { benchmark::DoNotOptimize(FirstLut().Combine(SecondLut(), out)); });
}
LOADED_BENCHMARK(BM_LoadedLutLut);

void BM_LoadedLutMatrix(benchmark::State& state) {
  constexpr std::array<float, 16> kMatrix = {0.8225f, 0.0332f, 0.0171f, 0, 0.1774f, 0.9669f,
                                             0.0724f, 0,       0,       0, 0.9108f, 0,
                                             0.01f,   -0.01f,  0,       1};
  Lut out;
  MeasureUnderLoad(state, [&] { FirstLut().Combine(kMatrix, out); });
}
LOADED_BENCHMARK(BM_LoadedLutMatrix);

void BM_LoadedCgcEncode(benchmark::State& state) {
  const MarlCgc cgc(MarlCgc::kPipelineBitDepth, MarlCgc::kPipelineMaxValue);
  auto config = std::make_unique<lumetra::marl::CgcConfigType>();
  MeasureUnderLoad(state, [&] {
    benchmark::DoNotOptimize(cgc.PopulateFromNormalizedLut3d(*config, FirstLut()));
  });
}
LOADED_BENCHMARK(BM_LoadedCgcEncode);

// The all-in-one generation of a first frame: decode, the display's linear
// matrix, the calibration CGC, encode, pack (the cache off).
void BM_LoadedCgcAioGeneration(benchmark::State& state) {
  MarlCgc stage{MarlCgc::kPipelineBitDepth, MarlCgc::kPipelineMaxValue};
  Aio::LmStage lm_stage{lumetra::marl::kDqeMatrixCoeffFormat,
                        lumetra::marl::kLinearMatrixOffsetFormat};
  auto lm = std::make_shared<Aio::LmConfigType>();
  constexpr Aio::Matrix kLinearMatrix = {0.9f,  0.05f, 0.02f, 0, 0.08f, 0.92f, 0.03f, 0,
                                         0.02f, 0.03f, 0.95f, 0, 0,     0,     0,     1};
  lm_stage.PopulateHalMatrix4x4(*lm, kLinearMatrix);
  lumetra::kest::CgcAioSettings settings;
  settings.cache_enabled = false;
  Aio aio(Aio::kGammaIo, settings);
  aio.SetLinearMatrix(lm_stage, lm, nullptr);
  auto cal = std::make_shared<Aio::CgcConfigType>();
  stage.PopulateFromNormalizedLut3d(*cal, SecondLut());
  aio.SetPostLmCgc(stage, cal);
  MeasureUnderLoad(state, [&] { benchmark::DoNotOptimize(aio.UpdateGammaCgcAio(stage)); });
}
LOADED_BENCHMARK(BM_LoadedCgcAioGeneration);

void BM_LoadedLutFromFunction(benchmark::State& state) {
  const std::function<float(float)> f = [](float x) { return powf(x, 2.2f); };
  MeasureUnderLoad(state, [&] {
    Lut lut(f);
    benchmark::DoNotOptimize(lut.Data());
  });
}
LOADED_BENCHMARK(BM_LoadedLutFromFunction);

}  // namespace
