// The calibration service changing a store on its thread while the
// pipeline reads it on another.
#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <thread>
#include <vector>

#include "kest/store/kest_calibration_data.h"
#include "support/log_capture.h"
#include "support/panel_fixture.h"
#include "support/store_pipeline.h"

namespace lumetra::test {
namespace {

constexpr Dataspace kP3 = Dataspace::STANDARD_DCI_P3;

std::shared_ptr<const Store::CgcConfig> Cgc(const StorePipeline& pipeline, double gain) {
  auto config = std::make_shared<Store::CgcConfig>();
  pipeline.CgcStage().PopulateFromProto(*config, MakeCgc([gain](const Rgb& c) {
    return Rgb{c[0] * gain, c[1], c[2] * gain};
  }));
  return config;
}

TEST(StoreConcurrencyTest, ServiceWritesWhilePipelineReads) {
  LogCapture quiet;  // keeps the look-up warnings off the output
  StorePipeline pipeline;
  Store store(pipeline, DisplayInfo{});
  {
    std::lock_guard<std::mutex> lock(store.GetDisplayData().mutex_);
    store.GetDisplayData().rr_dbv_ranges_ = {{120, 0, 4095}};
  }
  const auto cal = Cgc(pipeline, 0.9);
  const auto adaptive = Cgc(pipeline, 0.95);
  store.AddCgc(BM_NOMINAL, kP3, LUT3D_TARGET_P3_NATIVE, cal);
  store.TakeModified();

  constexpr int kRounds = 40;
  std::atomic<bool> done{false};
  std::thread service([&] {
    for (int i = 0; i < kRounds; ++i) {
      store.AddCgc(BM_NOMINAL, kP3, LUT3D_TARGET_P3_ADAPTIVE, adaptive);
      store.UpdateCombinedCgcs();
      store.AddRrRegamma(0, 120, 100 + i, 0, 0, std::make_shared<Store::RegammaConfig>(),
                         RR_REGAMMA_SOURCE_CALIBRATION);
      store.AddLhbmRegamma(0, 120, 10 * i, 10 * i + 5, std::make_shared<Store::RegammaConfig>());
      store.AddComfortViewCgcStageConfig(BM_NOMINAL, kP3, static_cast<int16_t>(1 + i % 10), cal);
      store.AddEotf(Dataspace::TRANSFER_SRGB, std::make_shared<Store::EotfConfig>());
      if (i % 3 == 0) store.DelCgc(BM_NOMINAL, kP3, LUT3D_TARGET_P3_ADAPTIVE);
      if (i % 7 == 0) store.DelRrRegamma(0, 120, 100 + i, RR_REGAMMA_SOURCE_CALIBRATION);
      std::vector<double> listed;
      store.ListRrRegammaKeyEx(listed, RR_REGAMMA_SOURCE_CALIBRATION);
      store.SetModified();
    }
    done = true;
  });

  int frames = 0;
  int recomputed = 0;
  // At least one frame, even when the service finishes before this thread
  // is first scheduled.
  do {
    ++frames;
    if (store.TakeModified()) ++recomputed;
    // What one frame reads; every configuration handed out stays valid
    // while held, whatever the service does meanwhile.
    auto native = store.GetCgc(BM_NOMINAL, kP3, LUT3D_TARGET_P3_NATIVE).lock();
    ASSERT_EQ(native, cal);
    if (auto combined = store.GetCgc(BM_NOMINAL, kP3, static_cast<Lut3dTarget>(200)).lock()) {
      EXPECT_NE(combined->r_values[0] + 1, 0u);
    }
    store.GetCgc(BM_NOMINAL, kP3, LUT3D_TARGET_P3_ADAPTIVE).lock();
    store.GetComfortViewCgcStageConfig(BM_NOMINAL, kP3, 5);
    store.GetRrRegammaForRange(0, 120, 150, Store::kNoTemperature, RR_REGAMMA_SOURCE_CALIBRATION);
    store.GetLhbmRegamma(0, 120, 42);
    store.GetEotf(Dataspace::TRANSFER_SRGB).lock();
    store.GetDqeCtrl(BM_NOMINAL);
    // Another writer changes the CGC tables' shape while the service walks them.
    const auto other = static_cast<Dataspace>((frames % 12) << 16);
    if (frames % 2 == 0) {
      store.AddCgc(BM_HBM, other, LUT3D_TARGET_P3_NATIVE_GAMMA22, cal);
      store.AddCgc(BM_NOMINAL, other, LUT3D_TARGET_P3_NATIVE_GAMMA22, cal);
    } else {
      store.DelCgc(BM_HBM, other, LUT3D_TARGET_P3_NATIVE_GAMMA22);
      store.DelCgc(BM_NOMINAL, other, LUT3D_TARGET_P3_NATIVE_GAMMA22);
    }
  } while (!done);
  service.join();
  // The service's last change is seen by the frame after it, never lost
  // between a read and a clear.
  if (store.TakeModified()) ++recomputed;
  EXPECT_GE(recomputed, 1);
  EXPECT_FALSE(store.TakeModified());
  EXPECT_GT(frames, 0);
}

// The combination walk against stores and deletions on another thread.
TEST(StoreConcurrencyTest, CombinedCgcWalkWhileTheTableChanges) {
  StorePipeline pipeline;
  Store store(pipeline, DisplayInfo{});
  const auto cgc = Cgc(pipeline, 0.9);
  // An adaptive CGC without a calibration CGC: the walk finds it and has
  // nothing to combine, so it runs often.
  store.AddCgc(BM_HBM, Dataspace::STANDARD_BT709, LUT3D_TARGET_P3_ADAPTIVE, cgc);
  constexpr int kRounds = 2000;
  std::thread service([&] {
    for (int i = 0; i < kRounds; ++i) store.UpdateCombinedCgcs();
  });
  for (int i = 0; i < kRounds; ++i) {
    const auto ds = static_cast<Dataspace>((i % 12) << 16);
    for (BrightnessMode bm : {BM_NOMINAL, BM_HBM}) {
      if (i % 2 == 0) {
        store.AddCgc(bm, ds, LUT3D_TARGET_P3_BOOST, cgc);
      } else {
        store.DelCgc(bm, ds, LUT3D_TARGET_P3_BOOST);
      }
    }
  }
  service.join();
  EXPECT_TRUE(
      store.GetCgc(BM_HBM, Dataspace::STANDARD_BT709, static_cast<Lut3dTarget>(200)).expired());
}

}  // namespace
}  // namespace lumetra::test
