/*
 * Binds the stage sets of a pipeline to their hardware parameters and hands out their records. The
 * constructors pass default tables, ranges and bit depths to the generic stage bases, which hold
 * the working code. The accessors forward to a member stage or to the channel base and return what
 * it holds, mostly by const reference, so those results are valid as long as the channel or DQE
 * object. ComputeLtmTmData is the exception: it gathers parameters from two separately locked
 * configurations before it computes.
 */
#include "tavo/tavo_pipeline_stages.h"

#include <mutex>

#include "stages/tavo/tavo_default_tables.h"

namespace lumetra::tavo {

// The x argument is a size and the y argument an inclusive maximum: 4096 is 2^12, while 0xFFFFFF
// is 2^24 - 1. Keep each value in step with the bit count that follows it.
EotfImpl::EotfImpl() : TavoEotfStage(&kEotfDefaultTable, 4096, 12, 0xFFFFFF, 24) {}
GmImpl::GmImpl()
    : marl::MarlMatrix32(marl::kGmCoeffFormat, marl::kGmOffsetFormat, &kGmDefaultTable) {}
DtmImpl::DtmImpl() : marl::MarlDppDtm(&marl::MarlDppDtm::BuiltInDefaults(), 24, false) {}
OetfImpl::OetfImpl() : TavoOetfStage(&kOetfDefaultTable, 0x1000000, 24, 0xFFFFFF, 24) {}

// The base is constructed before the stage members, so its constructor must not reach into eotf,
// gm, dtm or oetf through this object.
DppImpl::DppImpl(TavoPipeline& pipeline) : kest::DppBase<TavoPipeline>(pipeline) {}

const ILumetraGeneric::DisplayStage<FlexSegLutConfig<129>>& DppImpl::EotfLut() const {
  return eotf.Record();
}
uint32_t DppImpl::SolidColor() const { return SolidColorValue(); }
// The shared pointer lets a caller keep the table alive independently of the channel's own
// reference.
std::shared_ptr<const std::vector<float>> DppImpl::GetHpLut(int64_t& generation) const {
  return HpLut(generation);
}
const ILumetraGeneric::DisplayStage<ILumetraMARL::MatrixConfigType<uint32_t>>& DppImpl::Gm() const {
  return gm.Record();
}
const ILumetraGeneric::DisplayStage<ILumetraMARL::IDppData::IDtmData::DtmConfigType>& DppImpl::Dtm()
    const {
  return dtm.Record();
}
const ILumetraGeneric::DisplayStage<FlexSegLutConfig<65>>& DppImpl::OetfLut() const {
  return oetf.Record();
}

DqeCtrlImpl::DqeCtrlImpl() : TavoDqeCtrl(&kDqeControlDefault) {}
GammaMatrixImpl::GammaMatrixImpl()
    : marl::MarlMatrix16(marl::kDqeMatrixCoeffFormat, marl::kGammaMatrixOffsetFormat) {}
DegammaImpl::DegammaImpl() : TavoDegammaStage(&kDegammaDefaultTable, 1024, 10, 16383, 14) {}
LinearMatrixImpl::LinearMatrixImpl()
    : marl::MarlMatrix16(marl::kDqeMatrixCoeffFormat, marl::kLinearMatrixOffsetFormat,
                         &kLmDefaultTable) {}
CgcImpl::CgcImpl()
    : marl::MarlCgc(marl::MarlCgc::kPipelineBitDepth, marl::MarlCgc::kPipelineMaxValue) {}
RegammaImpl::RegammaImpl() : TavoRegammaLut(&kRegammaDefaultTable, 16384, 14, 16383, 14) {}

DqeImpl::DqeImpl(TavoPipeline& pipeline) : kest::DqeBase<TavoPipeline>(pipeline) {}

const ILumetraGeneric::DisplayStage<ILumetraTavo::IDqeData::IDqeControlData::DqeControlConfigType>&
DqeImpl::DqeControl() const {
  return dqe_ctrl.Record();
}
const ILumetraGeneric::DisplayStage<drm_vs_ltm_histogram_config>& DqeImpl::LtmHistogramConfig()
    const {
  return ltm.histogram.DisplayStage().Record();
}

int DqeImpl::ComputeLtmTmData(const drm_vs_ltm_histogram_data& histogram, float ratio,
                              drm_vs_ltm_af_filter_v2& af_filter,
                              drm_vs_ltm_tone_adj& tone_adj) const {
  TavoLtmRenderingConfig::AlgoParameters params{};
  {
    // The copy into params lets the lock go at the end of this block. The segment, grid and bin
    // counts travel as 8-bit values, so they must be at most 255 to arrive unchanged.
    std::lock_guard<std::mutex> lock(ltm.histogram.Lock());
    const drm_vs_ltm_histogram_config& image = ltm.histogram.GetImage();
    params.segments = static_cast<uint8_t>(image.affine_segments);
    params.grid_columns = static_cast<uint8_t>(image.grid_cols);
    params.grid_rows = static_cast<uint8_t>(image.grid_rows);
    params.frame_width = image.x_scale;
    params.frame_height = image.y_scale;
    params.bins = static_cast<uint8_t>(image.bins & 0xFF);
  }
  {
    std::lock_guard<std::mutex> lock(ltm.rendering.Lock());
    const drm_vs_ltm_rendering_config_v2& image = ltm.rendering.GetImage();
    params.gain_bits = image.af_gain_frac_bits;
    params.offset_shift = image.af_offset_shift;
  }
  // Both locks are released by now, so a long computation does not hold up users of either
  // configuration through them.
  return ltm.rendering.ComputeLtmTmData(params, ratio, histogram, af_filter, tone_adj);
}

const ILumetraGeneric::DisplayStage<drm_vs_ltm_rendering_config_v2>& DqeImpl::LtmRenderingConfig()
    const {
  return ltm.rendering.DisplayStage().Record();
}
const ILumetraGeneric::DisplayStage<ILumetraMARL::MatrixConfigType<uint16_t>>&
DqeImpl::GammaMatrix() const {
  return gamma_matrix.Record();
}
const ILumetraGeneric::DisplayStage<FlexSegLutConfig<129>>& DqeImpl::DegammaLut() const {
  return degamma.Record();
}
const ILumetraGeneric::DisplayStage<ILumetraMARL::MatrixConfigType<uint16_t>>&
DqeImpl::LinearMatrix() const {
  return linear_matrix.Record();
}
const ILumetraGeneric::DisplayStage<ILumetraMARL::IDqeData::ICgcData::CgcConfigType>& DqeImpl::Cgc()
    const {
  return cgc.Record();
}
const ILumetraGeneric::DisplayStage<ILumetraTavo::IDqeData::IRegammaLutData::RegammaConfigType>&
DqeImpl::RegammaLut() const {
  return regamma.Record();
}

}  // namespace lumetra::tavo
