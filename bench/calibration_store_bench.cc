// Time to bring the bundled sample panel's files into a calibration store,
// and to rebuild the store's combined CGCs.
//
// "LoadCalibration": the factory file through the calibration flow (panel
// data, native CGCs and regammas of both modes, refresh-rate regammas).
// "LoadColorData": the panel's colour data through the colour-data flow into
// a store holding the factory calibration (adaptive CGCs, LHBM and
// refresh-rate regammas, the comfort-view levels 1 to 9 generated from level
// 10 for both modes, and the combined CGCs); the factory load is outside the
// timing. "LoadDisplay": factory, colour data and panel configuration in the
// pipeline's order. "UpdateCombinedCgcs": one rebuild of the combined CGCs
// of the loaded store (three adaptive CGCs per mode: nine compositions).
#include <android-base/logging.h>
#include <benchmark/benchmark.h>

#include <memory>
#include <string>

#include "platform/device_path.h"
#include "support/panel_fixture.h"
#include "support/store_pipeline.h"

namespace {

using lumetra::CalFileDesc;
using lumetra::CalFileSourceType;
using lumetra::test::Store;
using lumetra::test::StorePipeline;

const CalFileDesc& kFactory = lumetra::test::kSampleFactoryFile;
const CalFileDesc& kColorData = lumetra::test::kSampleColorDataFile;
const CalFileDesc& kPanelConfig = lumetra::test::kSamplePanelConfigFile;

struct Setup {
  Setup() : model(lumetra::test::PanelModel::Sample()), pipeline(model.name, model.serial) {
    android::base::SetMinimumLogSeverity(android::base::FATAL);
    lumetra::platform::SetDeviceRoot(std::string(LUMETRA_SOURCE_DIR) + "/data/sample_panel");
  }
  lumetra::test::PanelModel model;
  StorePipeline pipeline;
  lumetra::DisplayInfo display;
};

Setup& Get() {
  static Setup* setup = new Setup();
  return *setup;
}

void Check(benchmark::State& state, int status) {
  if (status != 0) state.SkipWithError(("load failed: " + std::to_string(status)).c_str());
}

void LoadCalibration(benchmark::State& state) {
  Setup& s = Get();
  for (auto _ : state) {
    Store store(s.pipeline, s.display);
    Check(state, store.LoadFromProto(kFactory, false, 0));
  }
}
BENCHMARK(LoadCalibration)->Unit(benchmark::kMillisecond);

void LoadColorData(benchmark::State& state) {
  Setup& s = Get();
  for (auto _ : state) {
    state.PauseTiming();
    auto store = std::make_unique<Store>(s.pipeline, s.display);
    Check(state, store->LoadFromProto(kFactory, false, 0));
    state.ResumeTiming();
    Check(state, store->LoadFromProto(kColorData, true, 0));
    state.PauseTiming();
    store.reset();
    state.ResumeTiming();
  }
}
BENCHMARK(LoadColorData)->Unit(benchmark::kMillisecond);

void LoadDisplay(benchmark::State& state) {
  Setup& s = Get();
  for (auto _ : state) {
    Store store(s.pipeline, s.display);
    Check(state, store.LoadFromProto(kFactory, false, 0));
    Check(state, store.LoadFromProto(kColorData, true, 0));
    Check(state, store.LoadFromProto(kPanelConfig, true, 0));
  }
}
BENCHMARK(LoadDisplay)->Unit(benchmark::kMillisecond);

void UpdateCombinedCgcs(benchmark::State& state) {
  Setup& s = Get();
  Store store(s.pipeline, s.display);
  Check(state, store.LoadFromProto(kFactory, false, 0));
  Check(state, store.LoadFromProto(kColorData, true, 0));
  for (auto _ : state) store.UpdateCombinedCgcs();
}
BENCHMARK(UpdateCombinedCgcs)->Unit(benchmark::kMillisecond);

}  // namespace
