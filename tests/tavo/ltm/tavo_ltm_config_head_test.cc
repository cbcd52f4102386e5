// From the DQE's LTM stage records, which are all a composer holds of the
// LTM configuration objects, back to the objects themselves.
#include <gtest/gtest.h>

#include "support/pipeline_fixture.h"
#include "support/temp_dir.h"
#include "tavo/ltm/tavo_ltm_stage.h"

namespace lumetra::tavo {
namespace {

using HistogramHead = LtmConfigHead<drm_vs_ltm_histogram_config>;
using RenderingHead = LtmConfigHead<drm_vs_ltm_rendering_config_v2>;

TEST(LtmConfigHeadTest, RecordsOfAPipelineLeadToItsLtmObjects) {
  test::ScopedDeviceRoot root;
  test::TavoLibrary library{{}};
  DisplayInfo info = test::ModelDisplayInfo(test::PanelModel::Sample(), 0);
  info.is_standard_display = true;
  auto pipeline = library.CreatePipeline(0, info);
  ASSERT_NE(pipeline, nullptr);
  LtmImpl& ltm = pipeline->DqeStages().ltm;
  // Through the secondary interface the composer holds.
  const ILumetraTavo::IDqeData::ILtmData& data = *pipeline->Dqe();

  android::Debuggable& histogram = HistogramHead::FromRecord(data.LtmHistogramConfig());
  android::Debuggable& rendering = RenderingHead::FromRecord(data.LtmRenderingConfig());
  EXPECT_EQ(&histogram, static_cast<android::Debuggable*>(&ltm.histogram));
  EXPECT_EQ(&rendering, static_cast<android::Debuggable*>(&ltm.rendering));

  // Commands sent there change the pipeline's objects.
  EXPECT_EQ(histogram.TakeDebugAction("h", "", "Grid", {"3", "4"}, nullptr), "rows:3, cols:4\n");
  EXPECT_EQ(ltm.histogram.GridRows(), 3u);
  EXPECT_EQ(ltm.histogram.GridCols(), 4u);
  EXPECT_EQ(rendering.TakeDebugAction("r", "", "FilterWeight", {"7"}, nullptr),
            "af temporoal filter weight:7\n");
  EXPECT_EQ(ltm.rendering.FilterWeight(), 7u);
}

}  // namespace
}  // namespace lumetra::tavo
