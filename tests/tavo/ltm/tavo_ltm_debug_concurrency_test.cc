// Debug commands on one thread while the composer's thread computes LTM
// data: every shared value is reached under its lock (run under TSan).
#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "support/ltm_frames.h"
#include "support/pipeline_fixture.h"
#include "support/temp_dir.h"
#include "tavo/ltm/tavo_ltm_histogram_config.h"
#include "tavo/ltm/tavo_ltm_rendering_config.h"

namespace lumetra::tavo {
namespace {

using Args = std::vector<std::string>;

// The main thread replays one list of commands 20 times while a second thread computes frames back
// to back. The frame counter makes sure that frames are running before the first command and still
// run after the last.
TEST(LtmDebugConcurrency, CommandsWhileFramesRun) {
  // The sample panel's tuning file (text, with the map of modes), saved and
  // loaded again in both forms by the commands below.
  test::ScopedDeviceRoot root;
  test::WriteSamplePanelOrFail(root.root(), 0);
  TavoLtmHistogramConfig histogram;
  TavoLtmRenderingConfig rendering;
  ASSERT_EQ(rendering.LoadColorData(test::PanelModel::Sample().name, 0), 0);
  ASSERT_EQ(rendering.TuningData().Modes().size(), 3u);
  const std::string text = root.root() + "/td.txt";
  const std::string binary = root.root() + "/td.pb";
  std::vector<uint16_t> counts = test::BandLtmHistogram(8, 40, 3);
  auto hist = std::make_unique<drm_vs_ltm_histogram_data>();
  hist->apl = 900;
  // The struct holds a bare pointer into counts, so counts must neither be resized nor destroyed
  // until the frame thread has been joined.
  hist->hist = counts.data();

  std::atomic<bool> done{false};
  std::atomic<int> frames_run{0};
  // From here to the join the checks are EXPECT only: an ASSERT returning early would destroy a
  // joinable std::thread, which terminates the process.
  std::thread frames([&] {
    auto filter = std::make_unique<drm_vs_ltm_af_filter_v2>();
    auto tone_adj = std::make_unique<drm_vs_ltm_tone_adj>();
    while (!done.load()) {
      TavoLtmRenderingConfig::AlgoParameters params = test::FullGridLtmParameters();
      {
        // The Grid command on the main thread changes these two values, so both are copied in one
        // hold of the lock. The scope ends before the compute call, so this thread does not hold
        // the histogram lock during a run.
        std::lock_guard lock(histogram.Lock());
        params.grid_rows = static_cast<uint8_t>(histogram.GridRows());
        params.grid_columns = static_cast<uint8_t>(histogram.GridCols());
      }
      EXPECT_EQ(rendering.ComputeLtmTmData(params, 1.0f, *hist, *filter, *tone_adj), 0);
      ++frames_run;
    }
  });

  // Order matters: each Save comes before the Load of the same path, because the file does not
  // exist until the first round has saved it.
  const std::vector<std::pair<std::string, std::pair<std::string, Args>>> commands = {
      {"", {"ForceLumeAve", {"300"}}},
      {"", {"FilterWeight", {"256"}}},
      {"", {"ForceSrCurve", {"0", "0", "0.5", "0.7", "1", "1"}}},
      {"", {"ForceLocalCurve", {"1", "2", "0", "0", "1", "1"}}},
      {"", {"DumpLocalCurve", {"1", "2"}}},
      {"", {"DumpForceLocalCurve", {}}},
      {"", {"ClearForceLocalCurve", {"1"}}},
      {"", {"ClearForceSrCurve", {}}},
      {"", {"ForceLumeAve", {"-1"}}},
      {"td", {"ForceLux", {"120"}}},
      {"td.tuning_data.default", {"AddGlobalIntensity", {"100", "200", "0.5"}}},
      {"td.tuning_data.default",
       {"AddGlobalSrCurve",
        {"100", "1",    "2",   "3",   "4",   "0",   "0.1",  "0.7",  "1",   "0",
         "0.9", "0.96", "1",   "0",   "0.1", "0.6", "1",    "0",    "0.6", "0.6",
         "1",   "0",    "0.3", "0.7", "1",   "0",   "0.35", "0.75", "1"}}},
      {"td.tuning_data.default.local", {"HistOffset", {"30"}}},
      {"td", {"Enable", {"0"}}},
      {"td", {"Enable", {"1"}}},
      {"td", {"Save", {text, "--text"}}},
      {"td", {"Load", {text, "--text"}}},
      {"td", {"Save", {binary}}},
      {"td", {"Load", {binary}}},
      {"", {"Dump", {}}},
  };
  while (frames_run.load() == 0) std::this_thread::yield();
  for (int round = 0; round < 20; ++round) {
    for (const auto& [selector, command] : commands) {
      const std::string reply =
          rendering.TakeDebugAction("render", selector, command.first, command.second, nullptr);
      // Only Save and Load replies are checked, and only by prefix, since rfind(text, 0) == 0
      // means "starts with". The other commands are here for the state they touch.
      if (command.first == "Save") {
        EXPECT_EQ(reply.rfind("tuning data saved", 0), 0u) << reply;
      } else if (command.first == "Load") {
        EXPECT_EQ(reply.rfind("successfully load", 0), 0u) << reply;
      }
    }
    // Even rounds set 6 rows and odd rounds 12, so each round asks for a different row count from
    // the round before.
    histogram.TakeDebugAction("hist", "", "Grid", {round % 2 ? "12" : "6", "12"}, nullptr);
  }
  // At most one frame was already in progress when the count was read, so the second further frame
  // ran wholly after the last command.
  const int before_end = frames_run.load();
  while (frames_run.load() < before_end + 2) std::this_thread::yield();
  done.store(true);
  frames.join();
}

}  // namespace
}  // namespace lumetra::tavo
