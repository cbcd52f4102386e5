// The host composer's default frame sequence (tools/composer_frames.*) on the
// bundled sample panel, timed per frame: the first frame (1), the first
// HDR10 layer (7) and the ENHANCE render intent (17). Every iteration builds
// a fresh library and runs the frames before the timed one untimed, so that
// the timed Update does what it does in a composer that has just started.
// The first frame runs 3D-LUT jobs on the worker pool: read its real time;
// frames 7 and 17 run on the calling thread: read their CPU time.
#include <android-base/logging.h>
#include <benchmark/benchmark.h>

#include <cstdlib>
#include <memory>
#include <sstream>
#include <vector>

#include "composer_frames.h"
#include "kest/service/kest_intf_impl.h"
#include "tavo/tavo_pipeline.h"

namespace {

using Library = lumetra::kest::LumetraKestImpl<lumetra::ILumetraTavo, lumetra::tavo::TavoPipeline>;

// The composer's own display of the sample panel.
std::vector<lumetra::DisplayInfo> SampleDisplays() {
  lumetra::DisplayInfo info;
  info.display_type = lumetra::DISPLAY_PRIMARY;
  info.display_id = 0;
  info.panel_name = "sample-oled-a1";
  info.panel_serial = "SA1A0C4F7B2E91D60035";
  info.brightness_ranges[lumetra::BM_NOMINAL] = {2.0f, 800.0f, 4, 3199, false, 0.0f, 0.5f};
  info.brightness_ranges[lumetra::BM_HBM] = {800.5f, 1600.0f, 3200, 4095, true, 0.5f, 1.0f};
  return {info};
}

void BM_ComposerFrame(benchmark::State& state) {
  static const bool once = [] {
    android::base::SetMinimumLogSeverity(android::base::FATAL);
    setenv("LUMETRA_DEVICE_ROOT", LUMETRA_SOURCE_DIR "/data/sample_panel", 1);
    return true;
  }();
  (void)once;
  const int frame = static_cast<int>(state.range(0));
  bool reached = false;
  composer::FrameHooks hooks;
  hooks.last_frame = frame;
  hooks.before_update = [&state, &reached, frame](int n) {
    if (n != frame) return;
    reached = true;
    state.ResumeTiming();
  };
  hooks.after_update = [&state, frame](int n) {
    if (n == frame) state.PauseTiming();
  };
  const std::string script = composer::DefaultScript();
  for (auto _ : state) {
    state.PauseTiming();
    auto library = std::make_unique<Library>(SampleDisplays());
    std::ostringstream report;
    reached = false;
    if (!composer::RunFrames(*library, 0, script, report, hooks) || !reached) {
      state.SkipWithError("the default frame script did not reach the frame");
      break;
    }
    library.reset();
    state.ResumeTiming();
  }
}
BENCHMARK(BM_ComposerFrame)
    ->ArgName("frame")
    ->Arg(1)
    ->Arg(7)
    ->Arg(17)
    ->Unit(benchmark::kMicrosecond);

}  // namespace
