// Stage encoder of the DQE control block (the dither after the regamma, the
// dither in front of the panel and the blending depth): conversions to and
// from calibration-file messages and calibration-service records, and dumps.
#pragma once

#include <string>
#include <vector>

#include "common/generic_display_stage.h"
#include "common/lumetra_generic_intf.h"
#include "common/service_data.h"
#include "stages/tavo/lumetra_tavo.pb.h"
#include "stages/tavo/lumetra_tavo_intf.h"

namespace lumetra::tavo {

// The DQE control stage. Its configuration type holds the built-in defaults
// when value-initialised, so AllocConfig() gives a configuration with them.
class TavoDqeCtrl : public GenericDisplayStage<ILumetraGeneric::DisplayStage<
                        ILumetraTavo::IDqeData::IDqeControlData::DqeControlConfigType>> {
 public:
  using ConfigType = ILumetraTavo::IDqeData::IDqeControlData::DqeControlConfigType;
  using Dither = ConfigType::Dither;

  // `defaults` (the built-in DQE control table) may be null; it must outlive
  // the stage.
  explicit TavoDqeCtrl(const ConfigType* defaults = nullptr) : defaults_(defaults) {}

  const ConfigType* Defaults() const { return defaults_; }

  // Calibration-file conversions: 0, or -22 (-12 when a message cannot be
  // allocated) after ERROR lines. Reading starts from the built-in defaults,
  // so a dither without a table keeps the default words.
  int PopulateDitherFromProto(Dither& dither, const proto::tavo::DitherConfig& msg) const;
  int OutputDitherToProto(const Dither& dither, proto::tavo::DitherConfig& msg) const;
  int PopulateFromProto(ConfigType& config, const proto::tavo::DqeCtrl& msg) const;
  int OutputToProto(const ConfigType& config, proto::tavo::DqeCtrl& msg) const;

  // Service conversions. A request value that is not a number or does not
  // fit its field is refused with -22; a negative value is taken as 0.
  int PopulateDitherFromService(Dither& dither, const svc::tavo::Dither& svc_dither) const;
  int PopulateFromService(ConfigType& config, const svc::tavo::DqeCtrl& svc_ctrl) const;
  // Appends the 11 values of a dither in the order the service reads them.
  void OutputDitherToService(const Dither& dither, std::vector<double>& out) const;
  // Appends the regamma dither, the panel dither and the blending bits.
  void OutputToService(const ConfigType& config, std::vector<double>& out) const;

  static void DumpDither(std::string& out, const std::string& name, const Dither& dither);
  static void DumpConfig(std::string& out, const ConfigType& config);

 private:
  const ConfigType* defaults_;
};

}  // namespace lumetra::tavo
