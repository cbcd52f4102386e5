#include "tavo/tavo_pipeline.h"

template class lumetra::kest::CalibrationData<lumetra::ILumetraTavo, lumetra::tavo::TavoPipeline,
                                              lumetra::tavo::TavoCalibrationStorage>;
template class lumetra::kest::KestPipelineBase<
    lumetra::ILumetraTavo, lumetra::tavo::TavoPipeline, lumetra::tavo::TavoCalibrationData,
    lumetra::tavo::PreBlendingImpl, lumetra::tavo::PostBlendingImpl,
    lumetra::marl::PanelImpl<lumetra::tavo::TavoPipeline>>;

namespace lumetra::tavo {

bool TavoPipeline::PanelReadRequired(const DisplayInfo&) {
  // No panel of this library reads DDIC colour data yet.
  return false;
}

}  // namespace lumetra::tavo
