// Writes the calibration files of the bundled sample panel.
//
//   gen_sample_panel <root> [display index]
//
// <root> stands for the device's file-system root: the files land at their
// device paths below it (for example <root>/vendor/etc/panel_config_
// sample-oled-a1_cal0.txt), so a host run with LUMETRA_DEVICE_ROOT=<root>
// finds them where the pipeline looks. Every calibration file is read back
// through the library's calibration storage, which runs the whole-file
// check, and the LTM tuning file through the library's tuning loader. The
// smooth-calibration LUT file is read back by the smooth calibration's Init.
//
// It also writes the second display (support/second_display_fixture.h): a
// secondary panel with raw DDIC data and a panel configuration only, whose
// persisted DDIC data file the library's readers fill from a simulated
// panel; its panel configuration is read back like display 0's files.
#include <cstdio>
#include <cstdlib>
#include <string>

#include "kest/incal/kest_smooth_cal.h"
#include "kest/store/kest_pb_storage.h"
#include "platform/device_path.h"
#include "support/panel_fixture.h"
#include "support/second_display_fixture.h"
#include "support/smooth_cal_fixture.h"
#include "tavo/ltm/tavo_ltm_tuning_data.h"

// Writes the smooth-calibration LUT file below `root` (the device root must
// already be `root`) and reads it back. 0 when it is valid.
static int WriteSmoothCalLut(const std::string& root, const lumetra::test::PanelModel& model) {
  if (lumetra::test::WriteSampleSmoothCalLut(root, model) != 0) return 1;
  lumetra::kest::smoothcal::KestSmoothCal cal(lumetra::test::RegammaPositions(), 16384, 16383);
  const bool valid = cal.Init(model.name, model.serial) == 0;
  std::printf("%s %s\n", valid ? "ok  " : "FAIL",
              (root + lumetra::test::SmoothCalLutDevicePath(model.name)).c_str());
  return valid ? 0 : 1;
}

int main(int argc, char** argv) {
  if (argc < 2 || argc > 3) {
    std::fprintf(stderr, "usage: %s <root> [display index]\n", argv[0]);
    return 2;
  }
  const std::string root = argv[1];
  const int index = argc == 3 ? std::atoi(argv[2]) : 0;
  const lumetra::test::PanelModel model = lumetra::test::PanelModel::Sample();
  int status = lumetra::test::WriteSamplePanel(root, model, index);
  if (status != 0) {
    std::fprintf(stderr, "failed to write the sample panel below %s: %d\n", root.c_str(), status);
    return 1;
  }
  for (const auto& file : lumetra::test::BuildSamplePanel(model, index)) {
    const std::string path = root + file.device_path;
    lumetra::proto::kest::tavo::TavoPbStorage<lumetra::proto::tavo::TavoLumetraCalibration> s;
    status = file.text ? s.LoadText(path) : s.LoadBinary(path);
    std::printf("%s %s\n", status == 0 ? "ok  " : "FAIL", path.c_str());
    if (status != 0) return 1;
  }
  const std::string ltm = lumetra::test::LtmTuningDevicePath(model, index);
  lumetra::platform::SetDeviceRoot(root);
  lumetra::tavo::TavoLtmTuningData tuning;
  status = tuning.LoadColorData(ltm.substr(0, ltm.size() - 4), model.name, true);
  const bool loaded = status == 0 && tuning.Modes().size() == 3;
  std::printf("%s %s\n", loaded ? "ok  " : "FAIL", (root + ltm).c_str());
  if (!loaded) return 1;
  if (WriteSmoothCalLut(root, model) != 0) return 1;
  status = lumetra::test::WriteSecondDisplay(root);
  if (status == 0) {
    lumetra::proto::kest::tavo::TavoPbStorage<lumetra::proto::tavo::TavoLumetraCalibration> s;
    status = s.LoadText(root + lumetra::test::SecondDisplayPanelConfigFile());
  }
  for (const std::string& file : lumetra::test::SecondDisplayFiles()) {
    std::printf("%s %s\n", status == 0 ? "ok  " : "FAIL", (root + file).c_str());
  }
  return status == 0 ? 0 : 1;
}
