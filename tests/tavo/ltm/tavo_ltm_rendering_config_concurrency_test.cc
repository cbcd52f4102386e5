#include <gtest/gtest.h>

#include <atomic>
#include <cstdint>
#include <mutex>
#include <thread>
#include <vector>

#include "support/ltm_frames.h"
#include "support/pipeline_fixture.h"
#include "support/temp_dir.h"
#include "tavo/ltm/tavo_ltm_rendering_config.h"

namespace lumetra::tavo {
namespace {

using Config = TavoLtmRenderingConfig;

// The present-time update and the debug commands change the control
// parameters, the forced values and the filter weight under the rendering
// lock while frames run; a run must never read them unlocked (checked by
// the thread sanitizer).
TEST(LtmRenderingConcurrencyTest, RunsAndLockedWritersDoNotRace) {
  // The sample panel's tuning file (text, with the map of modes).
  test::ScopedDeviceRoot root;
  test::WriteSamplePanelOrFail(root.root(), 0);
  Config config;
  ASSERT_EQ(config.LoadColorData(test::PanelModel::Sample().name, 0), 0);
  ASSERT_EQ(config.TuningData().Modes().size(), 3u);
  std::vector<uint16_t> counts = test::BandLtmHistogram(8, 40, 30);
  Config::AlgoParameters hw = test::FullGridLtmParameters();
  drm_vs_ltm_histogram_data hist{};
  hist.apl = 600;
  hist.hist = counts.data();
  std::atomic<bool> stop{false};
  std::thread writer([&] {
    for (uint32_t i = 0; !stop.load(); ++i) {
      std::this_thread::yield();
      std::lock_guard lock(config.Lock());
      config.ControlParams().enable_sr_in_gtm = (i & 1) != 0;
      config.ControlParams().hist_offset = i % 64;
      config.Lux() = static_cast<float>(i % 1000);
      config.FilterWeight() = 1 + i % 1024;
      if (i % 3 == 0) {
        config.ForcedLumaAverage() = i % 4096;
      } else {
        config.ForcedLumaAverage().reset();
      }
      config.GetAfComputer().forced_sr_curve.reset();
    }
  });
  for (int frame = 0; frame < 200; ++frame) {
    drm_vs_ltm_af_filter_v2 filter{};
    drm_vs_ltm_tone_adj tone_adj{};
    EXPECT_EQ(config.ComputeLtmTmData(hw, 1.0f, hist, filter, tone_adj), 0);
  }
  stop = true;
  writer.join();
}

}  // namespace
}  // namespace lumetra::tavo
