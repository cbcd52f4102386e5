/*
 * Writes, below a root directory, the files a process needs to treat the secondary panel as
 * already read out. The static files come first, built from one PanelModel. Then a simulated panel
 * answers the library's own DDIC readers, which leave the persisted data file behind. The path
 * helpers are shared by the file list and the writer, so the two cannot disagree. Each step
 * depends on the ones before it, and the first failure ends the run with a negative status.
 */
#include "support/second_display_fixture.h"

#include <cstdio>
#include <filesystem>
#include <system_error>

#include "kest/incal/ddic_reader.h"
#include "kest/incal/kest_rgbw_ddic_reader.h"
#include "kest/incal/kest_smooth_cal.h"
#include "kest/incal/rgbw_ddic_reader_intf.h"
#include "kest/incal/smooth_cal_ddic_reader.h"
#include "support/ddic_fixture.h"
#include "support/ddic_simulator.h"
#include "support/smooth_cal_fixture.h"
#include "support/temp_dir.h"

namespace lumetra::test {
namespace {

using kest::DdicReader;
using kest::DdicReaderInterface;

std::string ExtinfoDevicePath() { return DdicReader::PanelSysfsDir(true) + "panel_extinfo"; }

// With the second display's model this gives /vendor/etc/panel_config_kalvor-sample-vumo_cal1.txt.
std::string PanelConfigDevicePath(const PanelModel& model) {
  return "/vendor/etc/panel_config_" + model.name + "_cal" + std::to_string(kSecondDisplayId) +
         ".txt";
}

std::string DescriptorDevicePath(const PanelModel& model) {
  return kest::KestRgbwDdicReader::DescriptorPath(
      DdicReaderInterface::PanelData(model.name, model.serial), true);
}

// The parent directories of `path`; false when they cannot be made.
bool MakeParent(const std::string& path) {
  std::error_code ec;
  // create_directories returns false when the directory already exists, so the error code decides
  // the result, not the return value.
  std::filesystem::create_directories(std::filesystem::path(path).parent_path(), ec);
  return !ec;
}

// A negative status passes through unchanged; zero or a positive one becomes -22, so a failed step
// cannot look like success to the caller.
int Failed(const char* step, int status) {
  std::fprintf(stderr, "second display: %s failed: %d\n", step, status);
  return status < 0 ? status : -22;
}

}  // namespace

PanelModel SecondDisplayModel() {
  // Only the name and serial change. The gammas and brightness ranges stay those of the sample,
  // while the new name keeps the file paths apart.
  PanelModel model = PanelModel::Sample();
  model.name = "kalvor-sample-vumo";
  model.serial = "VU1C52E8A0F3B7D41928";
  return model;
}

std::vector<std::string> SecondDisplayFiles() {
  const PanelModel model = SecondDisplayModel();
  return {ExtinfoDevicePath(), DdicReader::GetDdicDataPbFile(true), DescriptorDevicePath(model),
          SmoothCalLutDevicePath(model.name), PanelConfigDevicePath(model)};
}

std::string SecondDisplayPanelConfigFile() { return PanelConfigDevicePath(SecondDisplayModel()); }

int WriteSecondDisplay(const std::string& root) {
  const PanelModel model = SecondDisplayModel();
  const RgbwTextLayout layout;
  const std::string extinfo =
      DdicSimulator::ExtinfoText(kSecondDisplayPanelType, kSecondDisplayPanelRevision);
  // Device paths are absolute, so they are appended as strings; joining them with the path
  // operator / would drop the root.
  const std::string extinfo_file = root + ExtinfoDevicePath();
  const std::string descriptor_file = root + DescriptorDevicePath(model);
  const std::string ddic_file = root + DdicReader::GetDdicDataPbFile(true);
  const std::string panel_config_file = root + PanelConfigDevicePath(model);
  if (!MakeParent(extinfo_file) || !MakeParent(descriptor_file) || !MakeParent(ddic_file) ||
      !MakeParent(panel_config_file)) {
    return Failed("creating the directories", -5);
  }
  if (!WriteTextFile(BuildPanelConfig(model), panel_config_file)) {
    return Failed("writing the panel configuration", -5);
  }
  WriteWholeFile(extinfo_file, extinfo);
  // Reading the file back is the check that the write above worked.
  if (ReadWholeFile(extinfo_file) != extinfo) return Failed("writing panel_extinfo", -5);
  if (!WriteTextFile(BuildXcalDesc(MeasureRgbw(model), layout), descriptor_file)) {
    return Failed("writing the RGBW descriptor", -5);
  }
  // The LUT text comes from the sample descriptor (type 68) and the model only picks the file
  // name. It fits this panel because both layouts have the same DBV bands.
  if (int status = WriteSampleSmoothCalLut(root, model); status != 0) {
    return Failed("writing the smooth-calibration LUT", status);
  }
  std::error_code ec;
  std::filesystem::remove(ddic_file, ec);

  // The library's readers ask the simulated panel and persist its answers.
  DeviceRootAt device_root(root);
  DdicSimulator sim;
  // The simulator reports the same text as the file written above, so readers with and without it
  // see one panel type and revision.
  sim.SetExtinfo(true, extinfo);
  sim.SetRgbwFromModel(true, model, layout);
  const DdicReaderInterface::PanelData panel(model.name, model.serial);
  SmoothDesc desc;
  // The layout has to be known before the gamma tables are set, since it fixes the bands, gray
  // levels and character offsets of the codes.
  if (int status = kest::SmoothCalDdicReader::DescriptorForPanel(panel, desc); status != 0) {
    return Failed("finding the DDIC layout", status);
  }
  sim.SetGammaFromModel(true, GammaFamily::kSdc, desc, model, {{120, {{500, 0.01}}}});
  kest::RgbwDdicReaderInterface::RgbwLut nbm;
  kest::RgbwDdicReaderInterface::RgbwLut hbm;
  // The two tables are not used here; the read is made for the data it persists.
  if (int status = kest::RgbwDdicReaderInterface::Read(panel, nbm, hbm); status != 0) {
    return Failed("reading the RGBW data", status);
  }
  kest::smoothcal::KestSmoothCal smooth(RegammaPositions(), 16384, 16383);
  if (int status = smooth.Init(model.name, model.serial); status != 0) {
    return Failed("smooth calibration Init", status);
  }
  if (int status = smooth.Run(false); status != 0) {
    return Failed("smooth calibration Run", status);
  }
  // Success from the readers is not enough: the panel must also no longer need a read.
  if (DdicReaderInterface::PanelReadRequired(panel)) {
    return Failed("persisting the DDIC data", -22);
  }

  // The same content with the gamma lines in key order.
  ddic_data::proto::Data data;
  // The || stops at a failed parse, so a file that cannot be parsed is not overwritten.
  if (!data.ParseFromString(ReadWholeFile(ddic_file)) || !WriteBinaryFile(data, ddic_file)) {
    return Failed("rewriting the DDIC data file", -5);
  }
  return 0;
}

}  // namespace lumetra::test
