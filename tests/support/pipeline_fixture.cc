/*
 * Builds display descriptions, layers and frames with fixed defaults on top of the sample panel,
 * so a test sets only what it is about.
 */
#include "support/pipeline_fixture.h"

#include <gtest/gtest.h>

#include <utility>

#include "support/store_pipeline.h"

namespace lumetra::test {

DisplayInfo ModelDisplayInfo(const PanelModel& model, int64_t display_id, DisplayType type) {
  DisplayInfo info = SampleDisplayInfo(model);
  info.display_type = type;
  info.display_id = display_id;
  return info;
}

LayerColorData Layer(Dataspace ds) {
  LayerColorData layer;
  layer.dataspace = ds;
  layer.enabled = true;
  return layer;
}

void EnableFullScreenLtm(DisplayScene& scene) {
  scene.display_width = 1080;
  scene.display_height = 2400;
  scene.roi_right = 1080;
  scene.roi_bottom = 2400;
  scene.ltm_histogram_enable = true;
  scene.ltm_rendering_enable = true;
}

DisplayScene Scene(std::vector<LayerColorData> layers, ColorMode mode) {
  DisplayScene scene;
  scene.layer_data = std::move(layers);
  scene.color_mode = mode;
  scene.dbv = 1000;
  scene.refresh_rate = 60.0f;
  scene.operation_rate = 120;
  // All bits set stands for no panel temperature; zero would be a reading.
  scene.temperature = 0xFFFFFFFFu;
  return scene;
}

void WriteSamplePanelOrFail(const std::string& root, int index) {
  // ASSERT_EQ needs a void function and returns only from this one, so the caller carries on after
  // a failure.
  ASSERT_EQ(WriteSamplePanel(root, PanelModel::Sample(), index), 0);
}

}  // namespace lumetra::test
