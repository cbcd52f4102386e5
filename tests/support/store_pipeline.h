// The part of a display pipeline a calibration store relies on: the panel's
// name and serial and the stage objects whose conversions turn file tables
// into configurations, built with the pipeline's codec parameters and
// default tables. For tests and benchmarks of the store.
#pragma once

#include <array>
#include <string>
#include <utility>

#include "kest/store/kest_calibration_data.h"
#include "kest/store/kest_pb_storage.h"
#include "stages/marl/marl_cgc.h"
#include "stages/marl/marl_matrix.h"
#include "stages/tavo/lumetra_tavo_intf.h"
#include "stages/tavo/tavo_dqe_ctrl.h"
#include "stages/tavo/tavo_seg_flex_lut_stage.h"
#include "support/panel_fixture.h"

namespace lumetra::test {

class StorePipeline {
 public:
  StorePipeline(std::string panel_name = "", std::string panel_serial = "");

  const std::string& PanelName() const { return panel_name_; }
  const std::string& PanelSerial() const { return panel_serial_; }
  void SetPanel(std::string name, std::string serial) {
    panel_name_ = std::move(name);
    panel_serial_ = std::move(serial);
  }

  // Version strings of a calibration generated on the device.
  const std::string& ScalVer() const { return versions_[0]; }
  const std::string& XcalVer() const { return versions_[1]; }
  const std::string& DdicOffsetVer() const { return versions_[2]; }
  const std::string& AicalPluginVer() const { return versions_[3]; }
  void SetVersions(std::string scal, std::string xcal, std::string ddic_offset,
                   std::string aical_plugin) {
    versions_ = {std::move(scal), std::move(xcal), std::move(ddic_offset), std::move(aical_plugin)};
  }

  const tavo::TavoEotfStage& EotfStage() const { return eotf_; }
  const marl::MarlMatrix32& GmStage() const { return gm_; }
  const tavo::TavoOetfStage& OetfStage() const { return oetf_; }
  const tavo::TavoDegammaStage& DegammaStage() const { return degamma_; }
  const marl::MarlMatrix16& LmStage() const { return lm_; }
  const marl::MarlCgc& CgcStage() const { return cgc_; }
  const tavo::TavoRegammaLut& RegammaStage() const { return regamma_; }
  const tavo::TavoDqeCtrl& DqeCtrlStage() const { return dqe_ctrl_; }

 private:
  std::string panel_name_;
  std::string panel_serial_;
  std::array<std::string, 4> versions_;
  tavo::TavoEotfStage eotf_;
  marl::MarlMatrix32 gm_;
  tavo::TavoOetfStage oetf_;
  tavo::TavoDegammaStage degamma_;
  marl::MarlMatrix16 lm_;
  marl::MarlCgc cgc_;
  tavo::TavoRegammaLut regamma_;
  tavo::TavoDqeCtrl dqe_ctrl_;
};

using StoreStorage = proto::kest::tavo::TavoPbStorage<proto::tavo::TavoLumetraCalibration>;
using Store = kest::CalibrationData<ILumetraTavo, StorePipeline, StoreStorage>;

// The pipeline's descriptors of the sample panel's files ("sample-oled-a1").
inline const CalFileDesc kSampleFactoryFile{"/mnt/vendor/persist/display/factory_cal", true,
                                            CalFileSourceType::Factory};
inline const CalFileDesc kSampleGoldenFile{"/vendor/etc/display_golden_sample-oled-a1_cal", false,
                                           CalFileSourceType::Golden};
inline const CalFileDesc kSampleColorDataFile{"/vendor/etc/lumetradata_sample-oled-a1_cal", false,
                                              CalFileSourceType::ColorData};
inline const CalFileDesc kSamplePanelConfigFile{"/vendor/etc/panel_config_sample-oled-a1_cal",
                                                false, CalFileSourceType::PanelConfig};

// The composer's record of the display with the sample panel: its name and
// serial, and the brightness ranges of its two modes.
DisplayInfo SampleDisplayInfo(const PanelModel& model);

}  // namespace lumetra::test

// Instantiated once, in store_pipeline.cc.
extern template class lumetra::kest::CalibrationData<
    lumetra::ILumetraTavo, lumetra::test::StorePipeline, lumetra::test::StoreStorage>;
