#include "support/pipeline_fixture.h"

#include <gtest/gtest.h>

namespace lumetra::test {

DisplayInfo ModelDisplayInfo(const PanelModel& model, int64_t display_id, DisplayType type) {
  DisplayInfo info;
  info.display_type = type;
  info.display_id = display_id;
  info.panel_name = model.name;
  info.panel_serial = model.serial;
  info.brightness_ranges[BM_NOMINAL] = {model.nominal.nits_min, model.nominal.nits_max,
                                        model.nominal.dbv_min,  model.nominal.dbv_max,
                                        false,                  0.0f,
                                        0.5f};
  info.brightness_ranges[BM_HBM] = {model.hbm.nits_min, model.hbm.nits_max, model.hbm.dbv_min,
                                    model.hbm.dbv_max,  true,               0.5f,
                                    1.0f};
  return info;
}

void WriteSamplePanelOrFail(const std::string& root, int index) {
  ASSERT_EQ(WriteSamplePanel(root, PanelModel::Sample(), index), 0);
}

}  // namespace lumetra::test
