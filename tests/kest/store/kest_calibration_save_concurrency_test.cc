// Saves of a calibration store while the calibration service changes its
// tables on another thread, as operation 20000's write-back runs beside
// operation 556 (run under ThreadSanitizer in CI).
#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <string>
#include <thread>

#include "kest/store/kest_calibration_data.h"
#include "platform/device_path.h"
#include "support/log_capture.h"
#include "support/panel_fixture.h"
#include "support/store_pipeline.h"
#include "support/temp_dir.h"

namespace lumetra::test {
namespace {

constexpr Dataspace kP3 = Dataspace::STANDARD_DCI_P3;

TEST(SaveConcurrencyTest, SavesReadACopyWhileTheServiceChangesTheTables) {
  LogCapture quiet;
  ScopedDeviceRoot root;
  root.Prepare("/saved/x");
  const PanelModel model = PanelModel::Sample();
  StorePipeline pipeline(model.name, model.serial);
  Store store(pipeline, SampleDisplayInfo(model));
  auto cgc = [&pipeline] {
    auto config = std::make_shared<Store::CgcConfig>();
    pipeline.CgcStage().PopulateLinear(*config);
    return config;
  };
  auto regamma = [&pipeline] {
    auto config = std::make_shared<Store::RegammaConfig>();
    pipeline.RegammaStage().PopulateLinear(*config);
    return config;
  };
  store.AddCgc(BM_NOMINAL, kP3, LUT3D_TARGET_P3_NATIVE, cgc());

  constexpr int kRounds = 60;
  std::atomic<bool> done{false};
  std::thread service([&] {
    for (int i = 0; i < kRounds; ++i) {
      // 552 and 556: a CGC stored and deleted, the combinations following.
      store.AddCgc(BM_NOMINAL, kP3, LUT3D_TARGET_P3_ADAPTIVE, cgc());
      store.UpdateCombinedCgcs();
      store.AddCgc(BM_HBM, kP3, LUT3D_TARGET_P3_NATIVE, cgc());
      store.DelCgc(BM_HBM, kP3, LUT3D_TARGET_P3_NATIVE);
      store.DelCgc(BM_NOMINAL, kP3, LUT3D_TARGET_P3_ADAPTIVE);
      store.AddRegamma(BM_NOMINAL, REGAMMA_TARGET_NATIVE, regamma());
      store.DelRegamma(BM_NOMINAL, REGAMMA_TARGET_NATIVE);
      store.AddRrRegamma(0, 120, 100 + i, 0, 0, regamma(), RR_REGAMMA_SOURCE_CALIBRATION);
      store.AddLhbmRegamma(0, 120, 10 * i, 10 * i + 5, regamma());
      if (i % 2 == 0) store.DelRrRegamma(RR_REGAMMA_SOURCE_CALIBRATION);
      store.AddComfortViewCgcStageConfig(BM_NOMINAL, kP3, 10, cgc());
    }
    done = true;
  });
  // Binary files: the race is in reading the tables, whatever the form.
  int saves = 0;
  while (!done || saves < 2) {
    EXPECT_EQ(store.SaveToProto("/saved/cal" + std::to_string(saves % 2), false, false), 0);
    EXPECT_EQ(store.SaveToProto("/saved/color" + std::to_string(saves % 2), false, true), 0);
    ++saves;
  }
  service.join();
  // The last save loads back.
  Store loaded(pipeline, SampleDisplayInfo(model));
  EXPECT_EQ(loaded.LoadFromProto({"/saved/cal", true, CalFileSourceType::Factory}, false, 1), 0);
}

}  // namespace
}  // namespace lumetra::test
