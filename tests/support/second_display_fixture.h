// The second display of the bundled sample panel (data/sample_panel/): a
// secondary "kalvor-" panel that carries raw DDIC colour data only, so that
// its calibration is generated where it runs. Its files are what the
// simulated panel (ddic_simulator.h) answered, persisted by the library's
// own DDIC readers, so that a process without the simulator (the host
// composer) reads them from the persisted DDIC data file:
//
//   /sys/class/drm/card0-DSI-2/panel/panel_extinfo   type and revision, a
//       plain file (text nodes are read whole, so a file answers them)
//   /mnt/vendor/persist/display/ddic_data1.pb        RGBW text and the
//       smooth-calibration gamma lines of both refresh rates
//   /vendor/etc/displayconfig/lumetracal_desc_data_<name>.txt  RGBW
//       descriptor
//   /vendor/etc/displayconfig/smoothcal_lut_data-<name>.txt    smooth-
//       calibration LUT
//   /vendor/etc/panel_config_<name>_cal1.txt           panel configuration
//       (brightness table, refresh-rate DBV ranges, HDR configuration), as
//       display 0's
//
// The cross-calibration pools, parameter file and models of the panel
// (xcal_fixture.h) are large and are not among these files; the build
// writes them with gen_xcal_data. There is no factory, golden or colour-data
// file.
#pragma once

#include <string>
#include <vector>

#include "support/panel_fixture.h"

namespace lumetra::test {

// Panel type and revision the panel reports: the secondary SDC panel whose
// DDIC layout has the sample LUT's bands (365, 500, 685, 938).
inline constexpr int kSecondDisplayPanelType = 70;
inline constexpr int kSecondDisplayPanelRevision = 17;
// The display's id (its calibration files end in "1").
inline constexpr int kSecondDisplayId = 1;

// The sample panel model under the second display's name
// ("kalvor-sample-vumo") and serial.
PanelModel SecondDisplayModel();

// Device paths of the display's files listed above.
std::vector<std::string> SecondDisplayFiles();
// Device path of its panel configuration, one of SecondDisplayFiles().
std::string SecondDisplayPanelConfigFile();

// Writes the display's files below `root`, creating directories: the
// descriptor, the LUT, the panel configuration and the extinfo file, then,
// with a simulated panel installed and the device root at `root`, the
// persisted DDIC data file
// through the RGBW reader and a smooth-calibration run (an earlier file is
// removed first). The persisted file is stored with its map in key order,
// so that the same model gives the same bytes. The simulated panel's gamma
// tables at 120 Hz are those of the generation tests (band 500 shifted by
// 1 %). The device root and the sysfs access are restored before it
// returns. 0; or a negative status after a message on standard error
// naming the failed step (also when the panel's DDIC would still have to
// be read afterwards).
int WriteSecondDisplay(const std::string& root);

}  // namespace lumetra::test
