// Frames on two composer threads (Update and UpdatePresent) while a third
// thread changes the calibration store the way the calibration service
// does and a fourth dumps the pipeline: every frame sees whole tables, and
// nothing deadlocks.
#include <android-base/logging.h>
#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "support/pipeline_fixture.h"
#include "support/temp_dir.h"
#include "tavo/tavo_pipeline.h"

namespace lumetra::test {
namespace {

// The composer writes every dirty stage and reports it through the record's
// callback, as the host composer does, without any of the library's locks.
void ConsumeStages(const tavo::TavoPipeline& pipeline) {
  auto consume = [](const auto& record) {
    if (record.dirty && record.accessed_callback) record.accessed_callback();
  };
  for (const auto* dpp : pipeline.Dpp()) {
    consume(dpp->EotfLut());
    consume(dpp->Gm());
    consume(dpp->Dtm());
    consume(dpp->OetfLut());
  }
  const auto* dqe = pipeline.Dqe();
  consume(dqe->DqeControl());
  consume(dqe->GammaMatrix());
  consume(dqe->DegammaLut());
  consume(dqe->LinearMatrix());
  consume(dqe->Cgc());
  consume(dqe->RegammaLut());
}

// A pipeline of the sample panel's display 0 on its files (the panel
// configuration is a text file with maps).
struct SamplePipeline {
  SamplePipeline() {
    WriteSamplePanelOrFail(root.root(), 0);
    pipeline = library.CreatePipeline(0, ModelDisplayInfo(PanelModel::Sample(), 0));
  }
  ScopedDeviceRoot root;
  TavoLibrary library{{}};
  std::shared_ptr<tavo::TavoPipeline> pipeline;
};

TEST(PipelineUpdateConcurrencyTest, FramesPresentsAndStoreWrites) {
  // The service thread adds and removes tables on top of the files.
  SamplePipeline sample;
  auto& pipeline = sample.pipeline;
  ASSERT_NE(pipeline, nullptr);
  const android::base::LogSeverity severity =
      android::base::SetMinimumLogSeverity(android::base::FATAL);

  DisplayScene base;
  LayerColorData layer;
  layer.enabled = true;
  layer.dataspace = Dataspace::STANDARD_DCI_P3 | Dataspace::TRANSFER_SRGB | Dataspace::RANGE_FULL;
  base.layer_data = {layer, layer};
  base.color_mode = ColorMode::SRGB;
  base.dbv = 1000;
  base.refresh_rate = 60;
  base.operation_rate = 120;
  base.display_width = 1080;
  base.display_height = 2400;
  base.roi_right = 1080;
  base.roi_bottom = 2400;
  base.ltm_histogram_enable = true;
  base.ltm_rendering_enable = true;

  std::atomic<bool> stop{false};
  std::thread service([&] {
    auto store = pipeline->GetCalData();
    using Cgc = ILumetraMARL::IDqeData::ICgcData::CgcConfigType;
    for (int i = 0; i < 40; ++i) {
      auto cgc = std::make_shared<Cgc>();
      store->AddCgc(BM_NOMINAL, Dataspace::STANDARD_DCI_P3,
                    i % 2 ? LUT3D_TARGET_USER_OVERRIDE : LUT3D_TARGET_P3_ADAPTIVE, cgc);
      store->AddRegamma(
          BM_NOMINAL, REGAMMA_TARGET_NATIVE,
          std::make_shared<ILumetraTavo::IDqeData::IRegammaLutData::RegammaConfigType>());
      if (i % 3 == 0)
        store->DelCgc(BM_NOMINAL, Dataspace::STANDARD_DCI_P3, LUT3D_TARGET_USER_OVERRIDE);
      pipeline->RequestUpdate();
      std::this_thread::yield();
    }
    stop = true;
  });
  std::thread presenter([&] {
    DisplayScene scene = base;
    int k = 0;
    while (!stop.load()) {
      scene.refresh_rate = (++k % 2) ? 60.0f : 120.0f;
      scene.roi_left = k % 3;
      EXPECT_EQ(pipeline->UpdatePresent(scene), 0);
    }
  });
  // The calibration service's dump reads every stage record while the
  // composer consumes them.
  std::thread dumper([&] {
    while (!stop.load()) {
      std::string text;
      pipeline->Dump(text, false);
    }
  });
  DisplayScene scene = base;
  int frames = 0;
  while (!stop.load() || frames < 10) {
    scene.dbv = 1000 + (frames % 7);
    scene.render_intent = (frames % 2) ? RenderIntent::ENHANCE : RenderIntent::COLORIMETRIC;
    pipeline->CheckUpdateNeeded(scene);
    EXPECT_EQ(pipeline->Update(scene), 0);
    std::this_thread::yield();
    ConsumeStages(*pipeline);
    ++frames;
  }
  service.join();
  presenter.join();
  dumper.join();
  android::base::SetMinimumLogSeverity(severity);
  EXPECT_TRUE(pipeline->DqeStages().Cgc().enable);
}

// The service's dump reads the records' dirty flags under the pipeline
// mutex while the composer clears them through the callbacks without it:
// each dump here starts after a frame and runs while its stages are
// consumed.
TEST(PipelineUpdateConcurrencyTest, DumpWhileTheComposerConsumesTheStages) {
  SamplePipeline sample;
  auto& pipeline = sample.pipeline;
  ASSERT_NE(pipeline, nullptr);
  DisplayScene scene = Scene({Layer(kHdr10), Layer(kSrgb)});
  for (int frame = 0; frame < 8; ++frame) {
    scene.dbv = 1000 + 100 * frame;
    ASSERT_EQ(pipeline->Update(scene), 0);
    std::thread dump([&] {
      std::string text;
      pipeline->Dump(text, false);
    });
    ConsumeStages(*pipeline);
    dump.join();
  }
}

}  // namespace
}  // namespace lumetra::test
