// The stage sets of a tavo pipeline: the DPP channel (EOTF, gamut matrix,
// DTM, OETF) and the DQE (DQE control, LTM, gamma matrix, degamma, linear
// matrix, CGC, regamma), each stage built with the register formats and the
// built-in defaults of its hardware block.
#pragma once

#include <cstdint>
#include <memory>
#include <vector>

#include "kest/pipeline/kest_stage_bases.h"
#include "stages/marl/marl_cgc.h"
#include "stages/marl/marl_dpp_dtm.h"
#include "stages/marl/marl_matrix.h"
#include "stages/tavo/lumetra_tavo_intf.h"
#include "stages/tavo/tavo_dqe_ctrl.h"
#include "stages/tavo/tavo_seg_flex_lut_stage.h"
#include "tavo/ltm/tavo_ltm_histogram_config.h"
#include "tavo/ltm/tavo_ltm_rendering_config.h"

namespace lumetra::tavo {

class TavoPipeline;

// DPP EOTF: 129 points, x range 4096 (12 bits), y maximum 0xFFFFFF (24 bits).
class EotfImpl : public TavoEotfStage {
 public:
  EotfImpl();
};

// DPP gamut matrix: 32-bit fields, signed 2.16 coefficients, signed 0.24
// offsets, the built-in matrices by standard pair.
class GmImpl : public marl::MarlMatrix32 {
 public:
  GmImpl();
};

// DPP DTM: the built-in tables of transfers 7..10, 24-bit input codes, the
// last knot position not a delta.
class DtmImpl : public marl::MarlDppDtm {
 public:
  DtmImpl();
};

// DPP OETF: 65 points, x range 2^24 (24 bits), y maximum 0xFFFFFF (24 bits).
class OetfImpl : public TavoOetfStage {
 public:
  OetfImpl();
};

// One DPP channel.
class DppImpl : public ILumetraTavo::IDpp, public kest::DppBase<TavoPipeline> {
 public:
  explicit DppImpl(TavoPipeline& pipeline);

  const ILumetraGeneric::DisplayStage<FlexSegLutConfig<129>>& EotfLut() const override;
  uint32_t SolidColor() const override;
  std::shared_ptr<const std::vector<float>> GetHpLut(int64_t& generation) const override;
  const ILumetraGeneric::DisplayStage<ILumetraMARL::MatrixConfigType<uint32_t>>& Gm()
      const override;
  const ILumetraGeneric::DisplayStage<ILumetraMARL::IDppData::IDtmData::DtmConfigType>& Dtm()
      const override;
  const ILumetraGeneric::DisplayStage<FlexSegLutConfig<65>>& OetfLut() const override;

  EotfImpl eotf;
  GmImpl gm;
  DtmImpl dtm;
  OetfImpl oetf;
};

// DQE control and dither, with the built-in default configuration.
class DqeCtrlImpl : public TavoDqeCtrl {
 public:
  DqeCtrlImpl();
};

// Local tone mapping: the histogram configuration and the rendering
// configuration, which holds the LTM tuning data.
class LtmImpl {
 public:
  TavoLtmHistogramConfig histogram;
  TavoLtmRenderingConfig rendering;
};

// DQE gamma matrix: 16-bit fields, signed 1.11 coefficients, signed 0.10
// offsets, no built-in matrices.
class GammaMatrixImpl : public marl::MarlMatrix16 {
 public:
  GammaMatrixImpl();
};

// DQE degamma: 129 points, x range 1024 (10 bits), y maximum 16383 (14 bits).
class DegammaImpl : public TavoDegammaStage {
 public:
  DegammaImpl();
};

// DQE linear matrix: 16-bit fields, signed 1.11 coefficients, signed 0.14
// offsets, the built-in matrices by standard pair.
class LinearMatrixImpl : public marl::MarlMatrix16 {
 public:
  LinearMatrixImpl();
};

// DQE CGC: 17x17x17 nodes of 14 bits.
class CgcImpl : public marl::MarlCgc {
 public:
  CgcImpl();
};

// DQE regamma: three 257-point channels, x range 16384 (14 bits), y maximum
// 16383 (14 bits).
class RegammaImpl : public TavoRegammaLut {
 public:
  RegammaImpl();
};

// The DQE.
class DqeImpl : public ILumetraTavo::IDqe, public kest::DqeBase<TavoPipeline> {
 public:
  explicit DqeImpl(TavoPipeline& pipeline);

  const ILumetraGeneric::DisplayStage<
      ILumetraTavo::IDqeData::IDqeControlData::DqeControlConfigType>&
  DqeControl() const override;
  const ILumetraGeneric::DisplayStage<drm_vs_ltm_histogram_config>& LtmHistogramConfig()
      const override;
  // Copies the histogram geometry under the histogram lock, then the AF
  // number formats under the rendering lock (never both locks at once), and
  // runs the rendering configuration's computation: 0, -61 for a histogram
  // without counts, or the algorithm's status.
  int ComputeLtmTmData(const drm_vs_ltm_histogram_data& histogram, float ratio,
                       drm_vs_ltm_af_filter_v2& af_filter,
                       drm_vs_ltm_tone_adj& tone_adj) const override;
  const ILumetraGeneric::DisplayStage<drm_vs_ltm_rendering_config_v2>& LtmRenderingConfig()
      const override;
  const ILumetraGeneric::DisplayStage<ILumetraMARL::MatrixConfigType<uint16_t>>& GammaMatrix()
      const override;
  const ILumetraGeneric::DisplayStage<FlexSegLutConfig<129>>& DegammaLut() const override;
  const ILumetraGeneric::DisplayStage<ILumetraMARL::MatrixConfigType<uint16_t>>& LinearMatrix()
      const override;
  const ILumetraGeneric::DisplayStage<ILumetraMARL::IDqeData::ICgcData::CgcConfigType>& Cgc()
      const override;
  const ILumetraGeneric::DisplayStage<ILumetraTavo::IDqeData::IRegammaLutData::RegammaConfigType>&
  RegammaLut() const override;

  DqeCtrlImpl dqe_ctrl;
  LtmImpl ltm;
  GammaMatrixImpl gamma_matrix;
  DegammaImpl degamma;
  LinearMatrixImpl linear_matrix;
  CgcImpl cgc;
  RegammaImpl regamma;
};

}  // namespace lumetra::tavo
