// The tavo pipeline: the chip family's pipeline engine over the tavo stage
// sets, the calibration store over tavo calibration files and the panel.
#pragma once

#include <cstdint>

#include "common/lumetra_types.h"
#include "kest/pipeline/kest_pipeline_base.h"
#include "kest/pipeline/marl_panel.h"
#include "kest/store/kest_calibration_data.h"
#include "kest/store/kest_pb_storage.h"
#include "stages/tavo/lumetra_tavo.pb.h"
#include "stages/tavo/lumetra_tavo_intf.h"
#include "tavo/tavo_pipeline_stages.h"

namespace lumetra::tavo {

class TavoPipeline;

using TavoCalibrationStorage =
    proto::kest::tavo::TavoPbStorage<proto::tavo::TavoLumetraCalibration>;
using TavoCalibrationData =
    kest::CalibrationData<ILumetraTavo, TavoPipeline, TavoCalibrationStorage>;
// The stage set of one composed layer and the one of the display.
using PreBlendingImpl = DppImpl;
using PostBlendingImpl = DqeImpl;

class TavoPipeline : public kest::KestPipelineBase<ILumetraTavo, TavoPipeline, TavoCalibrationData,
                                                   PreBlendingImpl, PostBlendingImpl,
                                                   marl::PanelImpl<TavoPipeline>> {
 public:
  using Base =
      kest::KestPipelineBase<ILumetraTavo, TavoPipeline, TavoCalibrationData, PreBlendingImpl,
                             PostBlendingImpl, marl::PanelImpl<TavoPipeline>>;

  // A pipeline with its stages built and no calibration yet: the library
  // object initialises it (InitCalibratedDisplay or InitStandardDisplay).
  // The stage sets are built here, once the object is a TavoPipeline.
  TavoPipeline(int64_t display_id, const DisplayInfo& info) : Base(display_id, info) {
    BuildStages(*this);
  }

  // Whether the panel of `info` still needs its DDIC colour data read.
  static bool PanelReadRequired(const DisplayInfo& info);
};

}  // namespace lumetra::tavo

extern template class lumetra::kest::CalibrationData<
    lumetra::ILumetraTavo, lumetra::tavo::TavoPipeline, lumetra::tavo::TavoCalibrationStorage>;
extern template class lumetra::kest::KestPipelineBase<
    lumetra::ILumetraTavo, lumetra::tavo::TavoPipeline, lumetra::tavo::TavoCalibrationData,
    lumetra::tavo::PreBlendingImpl, lumetra::tavo::PostBlendingImpl,
    lumetra::marl::PanelImpl<lumetra::tavo::TavoPipeline>>;
