// The DPP dynamic tone-mapping stage (DTM) of the marl register layout: it
// multiplies the linear input by a gain given at 33 knots of the input code.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <vector>

#include "common/ambient_tm_params.h"
#include "common/generic_display_stage.h"
#include "common/lumetra_colormath.h"
#include "common/lumetra_generic_intf.h"
#include "common/lumetra_lut1d_xy.h"
#include "common/service_data.h"
#include "common/utils.h"
#include "stages/marl/lumetra_marl_intf.h"
#include "stages/marl/marl_dpp_lut1d.h"

namespace lumetra::marl {

class MarlDppDtm
    : public GenericDisplayStage<
          ILumetraGeneric::DisplayStage<ILumetraMARL::IDppData::IDtmData::DtmConfigType>> {
 public:
  using DtmConfigType = ILumetraMARL::IDppData::IDtmData::DtmConfigType;
  static constexpr size_t kKnots = DtmConfigType::kKnots;

  // Built-in configurations for the transfer codes 7, 8, 9 and 10, in this
  // order.
  struct DefaultData {
    static constexpr uint32_t kFirstTransfer = colormath::ST2084;
    std::array<DtmConfigType, 4> configs;
  };

  // The built-in table every pipeline hands its DTM stages.
  static const DefaultData& BuiltInDefaults();

  // `defaults` may be null; posx_bits is the width of the input code (24 in
  // the pipeline, at most 31).
  MarlDppDtm(const DefaultData* defaults, unsigned long posx_bits, bool last_is_delta);

  // The built-in configuration for tf 7 to 10; null for other codes and when
  // the stage has no table.
  const DtmConfigType* GetDefaultConfig(colormath::Transfer tf) const;

  // HDR10 or HLG tone mapping from src_nits (mastering peak) to tgt_nits
  // (panel peak). hp_lut, when given, must already have its final size and
  // receives the gain curve at full resolution. 0, or -22 for a zero or
  // non-finite luminance, a target below 0 or knot gains the register cannot
  // hold; cfg and hp_lut are then untouched. A lux the ambient tuning cannot
  // use (NaN) skips the ambient step with a warning.
  int ComputeConfig(colormath::Transfer tf, float src_nits, float tgt_nits, DtmConfigType& cfg,
                    const colormath::Lut1dXY& tm_curve, const colormath::Lut1dXY& post_curve,
                    std::vector<float>* hp_lut, float lux,
                    colormath::CorvoAmbientTmParams* ambient) const;

  // The 2049-entry gain curve of the same tone mapping, without ambient
  // adaptation. 0, or -22 for a non-finite luminance or a target at or below
  // 0 nits (lut untouched).
  int ComputeHdrLut(colormath::Transfer tf, float src_nits, float tgt_nits,
                    const colormath::Lut1dXY& tm_curve, const colormath::Lut1dXY& post_curve,
                    std::vector<float>& lut) const;

  // Tone mapping by HDR10+ dynamic metadata. A target at or below 0 or NaN
  // is taken as 1000 nits (a warning), a lux the ambient tuning cannot use
  // skips the ambient step (a warning). 0, or -22 for an infinite target or
  // knot gains the register cannot hold (cfg and hp_lut untouched).
  int ComputeHdr10PlusConfig(colormath::Transfer tf, uint16_t knee_x, uint16_t knee_y,
                             const std::vector<uint16_t>& anchors, unsigned targeted_nits,
                             unsigned content_peak, float target_nits, DtmConfigType& cfg,
                             std::vector<float>* hp_lut, float lux,
                             colormath::CorvoAmbientTmParams* ambient) const;

  // The 2049-entry gain curve of the same HDR10+ tone mapping. 0, or -22 for
  // an infinite target (lut untouched).
  int ComputeHdr10PlusLut(colormath::Transfer tf, uint16_t knee_x, uint16_t knee_y,
                          const std::vector<uint16_t>& anchors, unsigned targeted_nits,
                          unsigned content_peak, float target_nits, std::vector<float>& lut) const;

  // Knots fitted to an application gain curve sampled every 8192 input
  // codes ((2^posx_bits >> 13) + 1 gains; more are ignored). 0, or -22 for a
  // shorter curve or knot gains the register cannot hold.
  int ComputeAppLut(const std::vector<float>& gains, DtmConfigType& cfg) const;

  // Identity: evenly spaced knots, every gain 1.0.
  int PopulateLinear(DtmConfigType& cfg) const;

  int PopulateFromService(DtmConfigType& cfg, const svc::kest::Dtm& dtm) const;
  int OutputToService(const DtmConfigType& cfg, std::vector<double>& out) const;

  void Dump(std::string& out, bool verbose) const;
  static void DumpConfig(std::string& out, const DtmConfigType& cfg);

 private:
  template <typename Generator>
  int ConvertKnots(const Generator& generator, DtmConfigType& cfg) const;
  void SetDefaultScalars(DtmConfigType& cfg) const;

  utils::FloatToFixed<uint16_t> coeff_format_;
  utils::FloatToFixed<uint16_t> rngx_format_;
  utils::FloatToFixed<uint16_t> rngy_format_;
  uint64_t posx_bits_;
  MarlDppLut1D<uint32_t, kKnots> posx_codec_;
  uint32_t posy_mask_;
  utils::FloatToFixed<uint32_t> gain_format_;
  bool last_is_delta_;
  // The copy of last_is_delta_ the knot conversion reads.
  bool knots_last_is_delta_;
  const DefaultData* defaults_;
};

}  // namespace lumetra::marl
