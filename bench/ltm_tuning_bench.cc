// Cost of deriving the LTM control parameters from the tuning data before a
// run, and of one whole ComputeLtmTmData (derivation, run, filter and tone
// adjustment) for a 12 x 12 grid of 64-bin histograms.
//
// Tuning: the sample panel's tuning file (three SR lux rows with SR and
// local intensities by nits), loaded through the library.
//   - Unchanged: lux, nits and ratio stay put, the per-frame common case;
//   - LuxSweep: every call at another lux and nits, so every call looks up
//     and blends two SR rows and rebuilds the three SR curves;
//   - Transition: a transition under way (ratio 0.5 alternating with 0.25),
//     so every call looks both pairs up.
#include <android-base/logging.h>
#include <benchmark/benchmark.h>

#include <cstdint>
#include <string>
#include <vector>

#include "support/ltm_frames.h"
#include "support/panel_fixture.h"
#include "support/temp_dir.h"
#include "tavo/ltm/tavo_ltm_rendering_config.h"

namespace {

using lumetra::tavo::TavoLtmRenderingConfig;
using lumetra::tavo::TavoLtmTuningData;

void Quiet() {
  android::base::SetLogger([](android::base::LogId, android::base::LogSeverity, const char*,
                              const char*, unsigned int, const char*) {});
}

// The sample panel's tuning, loaded once per process.
const TavoLtmTuningData& SampleTuning() {
  static TavoLtmTuningData* tuning = [] {
    Quiet();
    static lumetra::test::TempDir dir;
    const lumetra::test::PanelModel model = lumetra::test::PanelModel::Sample();
    auto* t = new TavoLtmTuningData();
    const std::string prefix = dir.File("ltm_td_sample");
    if (!lumetra::test::WriteTextFile(lumetra::test::BuildLtmTuning(model), prefix + ".txt") ||
        t->LoadColorData(prefix, model.name, true) != 0) {
      LOG(FATAL) << "sample tuning did not load";
    }
    return t;
  }();
  return *tuning;
}

void BM_UpdateLtmControlParams_Unchanged(benchmark::State& state) {
  const TavoLtmTuningData& tuning = SampleTuning();
  TavoLtmTuningData::DispLtmControlAlgoParameters params;
  tuning.UpdateLtmControlParams(1.0f, params, 300.0f, 400.0f, 0.0f, 0.0f);
  for (auto _ : state) {
    tuning.UpdateLtmControlParams(1.0f, params, 300.0f, 400.0f, 0.0f, 0.0f);
    benchmark::DoNotOptimize(params.local_curve_strength_weight);
  }
}
BENCHMARK(BM_UpdateLtmControlParams_Unchanged);

void BM_UpdateLtmControlParams_LuxSweep(benchmark::State& state) {
  const TavoLtmTuningData& tuning = SampleTuning();
  TavoLtmTuningData::DispLtmControlAlgoParameters params;
  uint32_t i = 0;
  for (auto _ : state) {
    const float lux = 10.0f + static_cast<float>(i % 997) * 7.0f;
    const float nits = 5.0f + static_cast<float>(i % 89) * 9.0f;
    tuning.UpdateLtmControlParams(1.0f, params, lux, nits, 0.0f, 0.0f);
    benchmark::DoNotOptimize(params.sr_normal_curve);
    ++i;
  }
}
BENCHMARK(BM_UpdateLtmControlParams_LuxSweep);

void BM_UpdateLtmControlParams_Transition(benchmark::State& state) {
  const TavoLtmTuningData& tuning = SampleTuning();
  TavoLtmTuningData::DispLtmControlAlgoParameters params;
  uint32_t i = 0;
  for (auto _ : state) {
    const float ratio = (i & 1) != 0 ? 0.25f : 0.5f;
    tuning.UpdateLtmControlParams(ratio, params, 150.0f, 400.0f, 3000.0f, 700.0f);
    benchmark::DoNotOptimize(params.sr_normal_curve);
    ++i;
  }
}
BENCHMARK(BM_UpdateLtmControlParams_Transition);

// A whole ComputeLtmTmData with the built-in tuning and a textured frame;
// the inputs stay put, as from one frame to the next.
void BM_ComputeLtmTmData(benchmark::State& state) {
  Quiet();
  TavoLtmRenderingConfig config;
  config.Lux() = 300.0f;
  config.Nits() = 400.0f;
  std::vector<uint16_t> counts(kLtmHistogramCounts);
  for (size_t cell = 0; cell < 144; ++cell) {
    for (size_t bin = 0; bin < 64; ++bin) {
      counts[cell * 64 + bin] = static_cast<uint16_t>((cell * 7 + bin * 13) % 41);
    }
  }
  drm_vs_ltm_histogram_data hist{};
  hist.apl = 700;
  hist.hist = counts.data();
  TavoLtmRenderingConfig::AlgoParameters hw = lumetra::test::FullGridLtmParameters();
  drm_vs_ltm_af_filter_v2 filter{};
  drm_vs_ltm_tone_adj tone_adj{};
  for (auto _ : state) {
    benchmark::DoNotOptimize(config.ComputeLtmTmData(hw, 1.0f, hist, filter, tone_adj));
    benchmark::ClobberMemory();
  }
}
BENCHMARK(BM_ComputeLtmTmData);

}  // namespace
