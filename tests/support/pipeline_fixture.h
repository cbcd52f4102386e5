// Displays and library objects for tests and benchmarks of the pipeline and
// the display registry.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "common/lumetra_types.h"
#include "kest/service/kest_intf_impl.h"
#include "support/panel_fixture.h"
#include "tavo/tavo_pipeline.h"

namespace lumetra::test {

using TavoLibrary = kest::LumetraKestImpl<ILumetraTavo, tavo::TavoPipeline>;

// The display of a panel model: both brightness modes from the model's
// curves (nominal 0..0.5, HBM 0.5..1 with an exclusive lower bound).
DisplayInfo ModelDisplayInfo(const PanelModel& model, int64_t display_id,
                             DisplayType type = DISPLAY_PRIMARY);

// Full-range dataspaces of composer layers.
inline constexpr Dataspace kSrgb =
    Dataspace::STANDARD_BT709 | Dataspace::TRANSFER_SRGB | Dataspace::RANGE_FULL;
inline constexpr Dataspace kP3 =
    Dataspace::STANDARD_DCI_P3 | Dataspace::TRANSFER_SRGB | Dataspace::RANGE_FULL;
inline constexpr Dataspace kHdr10 =
    Dataspace::STANDARD_BT2020 | Dataspace::TRANSFER_ST2084 | Dataspace::RANGE_FULL;
inline constexpr Dataspace kHlg =
    Dataspace::STANDARD_BT2020 | Dataspace::TRANSFER_HLG | Dataspace::RANGE_FULL;

// An enabled layer of dataspace `ds`.
LayerColorData Layer(Dataspace ds);
// A frame of `layers` in colour mode `mode` at level 1000, refresh rate
// 60 Hz, operation rate 120 Hz and no panel temperature.
DisplayScene Scene(std::vector<LayerColorData> layers, ColorMode mode = ColorMode::SRGB);
// Local tone mapping on for a 1080 x 2400 display, over the whole display.
void EnableFullScreenLtm(DisplayScene& scene);

// Writes the whole sample panel of display index `index` under `root`
// (calibration files and LTM tuning); fails the test when it cannot.
void WriteSamplePanelOrFail(const std::string& root, int index);

}  // namespace lumetra::test
