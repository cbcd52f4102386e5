// Displays and library objects for tests and benchmarks of the pipeline and
// the display registry.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "common/lumetra_types.h"
#include "kest/kest_intf_impl.h"
#include "support/panel_fixture.h"
#include "tavo/tavo_pipeline.h"

namespace lumetra::test {

using TavoLibrary = kest::LumetraKestImpl<ILumetraTavo, tavo::TavoPipeline>;

// The display of a panel model: both brightness modes from the model's
// curves (nominal 0..0.5, HBM 0.5..1 with an exclusive lower bound).
DisplayInfo ModelDisplayInfo(const PanelModel& model, int64_t display_id,
                             DisplayType type = DISPLAY_PRIMARY);

// Writes the whole sample panel of display index `index` under `root`
// (calibration files and LTM tuning); fails the test when it cannot.
void WriteSamplePanelOrFail(const std::string& root, int index);

}  // namespace lumetra::test
