/*
 * Instantiates the tavo calibration store and pipeline base, and asks the DDIC reader whether a
 * panel still has to be read.
 */
#include "tavo/tavo_pipeline.h"

#include "kest/incal/ddic_reader_intf.h"

// Matches the extern template declarations in the header; keep both argument lists identical, or
// the declared specialisation has no definition here.
template class lumetra::kest::CalibrationData<lumetra::ILumetraTavo, lumetra::tavo::TavoPipeline,
                                              lumetra::tavo::TavoCalibrationStorage>;
template class lumetra::kest::KestPipelineBase<
    lumetra::ILumetraTavo, lumetra::tavo::TavoPipeline, lumetra::tavo::TavoCalibrationData,
    lumetra::tavo::PreBlendingImpl, lumetra::tavo::PostBlendingImpl,
    lumetra::marl::PanelImpl<lumetra::tavo::TavoPipeline>>;

namespace lumetra::tavo {

bool TavoPipeline::PanelReadRequired(const DisplayInfo& info) {
  return kest::DdicReaderInterface::PanelReadRequired(
      kest::DdicReaderInterface::PanelData(info.panel_name, info.panel_serial));
}

}  // namespace lumetra::tavo
