// Start-up costs of the library on the bundled sample panel: the library
// object with the display's pipeline and all its files loaded (what the
// first GetLumetraTavo call does), and the addition of a second display.
#include <android-base/logging.h>
#include <benchmark/benchmark.h>

#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "kest/service/kest_intf_impl.h"
#include "platform/device_path.h"
#include "tavo/tavo_pipeline.h"

namespace {

using Library = lumetra::kest::LumetraKestImpl<lumetra::ILumetraTavo, lumetra::tavo::TavoPipeline>;

lumetra::DisplayInfo SampleDisplay(int64_t id) {
  lumetra::DisplayInfo info;
  info.display_id = id;
  info.panel_name = "sample-oled-a1";
  info.panel_serial = "SA1A0C4F7B2E91D60035";
  info.brightness_ranges[lumetra::BM_NOMINAL] = {2.0f, 800.0f, 4, 3199, false, 0.0f, 0.5f};
  info.brightness_ranges[lumetra::BM_HBM] = {800.5f, 1600.0f, 3200, 4095, true, 0.5f, 1.0f};
  return info;
}

// A copy of the sample panel in a temporary directory, where every file of
// display index 0 also exists for index 1.
void SetUp() {
  namespace fs = std::filesystem;
  android::base::SetMinimumLogSeverity(android::base::FATAL);
  static const std::string root = [] {
    std::string dir = (fs::temp_directory_path() / "lumetra_pipeline_bench_XXXXXX").string();
    if (mkdtemp(dir.data()) == nullptr) std::abort();
    fs::copy(LUMETRA_SOURCE_DIR "/data/sample_panel", dir, fs::copy_options::recursive);
    for (const auto& entry : fs::recursive_directory_iterator(dir)) {
      if (!entry.is_regular_file()) continue;
      const std::string stem = entry.path().stem().string();
      if (stem.empty() || stem.back() != '0') continue;
      fs::path second = entry.path();
      second.replace_filename(stem.substr(0, stem.size() - 1) + "1" +
                              entry.path().extension().string());
      fs::copy_file(entry.path(), second, fs::copy_options::overwrite_existing);
    }
    return dir;
  }();
  static const bool cleanup = [] {
    std::atexit([] { std::filesystem::remove_all(root); });
    return true;
  }();
  (void)cleanup;
  lumetra::platform::SetDeviceRoot(root);
}

// The library object with the sample display: pipeline, factory, golden,
// colour-data, panel-configuration and LTM tuning files.
void BM_LibraryWithSamplePanel(benchmark::State& state) {
  SetUp();
  const std::vector<lumetra::DisplayInfo> displays = {SampleDisplay(0)};
  for (auto _ : state) {
    Library library(displays);
    benchmark::DoNotOptimize(library.GetPipelineData(int64_t{0}));
  }
}
BENCHMARK(BM_LibraryWithSamplePanel)->Unit(benchmark::kMillisecond);

// AddDisplay of a second display (id 1, with a full set of files) next to
// the first, then its removal outside the timing.
void BM_AddSecondDisplay(benchmark::State& state) {
  SetUp();
  Library library({SampleDisplay(0)});
  const lumetra::DisplayInfo second = SampleDisplay(1);
  for (auto _ : state) {
    benchmark::DoNotOptimize(library.AddDisplay(second));
    state.PauseTiming();
    if (!library.GetCalibrationInfo(int64_t{1}).factory_cal) state.SkipWithError("no factory file");
    library.RemoveDisplay(1);
    state.ResumeTiming();
  }
}
BENCHMARK(BM_AddSecondDisplay)->Unit(benchmark::kMillisecond);

}  // namespace
