#include "support/pipeline_fixture.h"

#include <gtest/gtest.h>

#include "support/store_pipeline.h"

namespace lumetra::test {

DisplayInfo ModelDisplayInfo(const PanelModel& model, int64_t display_id, DisplayType type) {
  DisplayInfo info = SampleDisplayInfo(model);
  info.display_type = type;
  info.display_id = display_id;
  return info;
}

void WriteSamplePanelOrFail(const std::string& root, int index) {
  ASSERT_EQ(WriteSamplePanel(root, PanelModel::Sample(), index), 0);
}

}  // namespace lumetra::test
