// Display stages of the tavo segmented flexible 1D LUTs: the DPP EOTF and
// OETF and the DQE degamma (TavoSegFlexLutStage), and the three-channel DQE
// regamma (TavoRegammaLut), each with its table of built-in defaults.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "common/generic_display_stage.h"
#include "common/lumetra.pb.h"
#include "common/lumetra_colormath.h"
#include "common/lumetra_flex_lut.h"
#include "common/lumetra_generic_intf.h"
#include "common/service_data.h"
#include "stages/tavo/lumetra_tavo_intf.h"
#include "stages/tavo/tavo_seg_flex_tf.h"

namespace lumetra::tavo {

// Built-in default configurations of a stage keyed by colour-math transfer
// code: a valid flag per code (1 = present), then one configuration per code;
// an entry whose flag is 0 holds zeros.
template <typename ConfigType>
struct TransferDefaultTable {
  static constexpr size_t kCodes = colormath::TRANSFER_COUNT;

  std::array<uint8_t, kCodes> valid{};
  std::array<ConfigType, kCodes> configs{};
};

// A 129- or 65-point segmented LUT stage. `StageType` is the composer's record
// `ILumetraGeneric::DisplayStage` of a FlexSegLutConfig.
template <typename StageType>
class TavoSegFlexLutStage : public GenericDisplayStage<StageType> {
 public:
  using ConfigType = typename StageType::Config;
  using Tf = TavoSegFlexTf<ConfigType>;
  using DefaultTable = TransferDefaultTable<ConfigType>;

  // `defaults` may be null (a stage without built-in defaults); it must
  // outlive the stage.
  TavoSegFlexLutStage(const DefaultTable* defaults, uint32_t x_range, size_t x_bits, uint32_t y_max,
                      size_t y_bits)
      : defaults_(defaults), tf_(x_range, x_bits, y_max, y_bits) {}

  // The stage's encoder.
  const Tf& Encoder() const { return tf_; }
  const DefaultTable* Defaults() const { return defaults_; }

  // The built-in default for a transfer code: codes 1..11 give their entry
  // when present; code 0 and unknown codes (12 and above, logged) give the
  // sRGB entry when present. Null without a table or entry.
  const ConfigType* GetDefaultConfig(uint32_t transfer) const;

  // Appends, as doubles in increasing order, the codes that have a default.
  void ListDefaultTf(std::vector<double>& out) const;

  // The record's flags and configuration pointers; when verbose, the
  // configuration the record points at.
  void Dump(std::string& out, bool verbose) const;

 private:
  const DefaultTable* defaults_;
  Tf tf_;
};

using TavoEotfStage = TavoSegFlexLutStage<ILumetraGeneric::DisplayStage<FlexSegLutConfig<129>>>;
using TavoOetfStage = TavoSegFlexLutStage<ILumetraGeneric::DisplayStage<FlexSegLutConfig<65>>>;
// The degamma stage has the EOTF stage's type with its own codec parameters.
using TavoDegammaStage = TavoEotfStage;

extern template class TavoSegFlexLutStage<ILumetraGeneric::DisplayStage<FlexSegLutConfig<129>>>;
extern template class TavoSegFlexLutStage<ILumetraGeneric::DisplayStage<FlexSegLutConfig<65>>>;

// The DQE regamma stage: three 257-point channels r, g and b served by one
// channel encoder. The three-channel operations handle r, g and b in this
// order and stop at the first failing channel, whose status they return.
class TavoRegammaLut : public GenericDisplayStage<ILumetraGeneric::DisplayStage<
                           ILumetraTavo::IDqeData::IRegammaLutData::RegammaConfigType>> {
 public:
  using ConfigType = ILumetraTavo::IDqeData::IRegammaLutData::RegammaConfigType;
  using ChannelType = ConfigType::ChannelType;
  using Tf = TavoSegFlexTf<ChannelType>;
  using DefaultTable = TransferDefaultTable<ConfigType>;
  using NormLut = colormath::Lut3x1dNorm<ChannelType::kEntries>;

  // `defaults` may be null; it must outlive the stage.
  TavoRegammaLut(const DefaultTable* defaults, uint32_t x_range, size_t x_bits, uint32_t y_max,
                 size_t y_bits)
      : defaults_(defaults), tf_(x_range, x_bits, y_max, y_bits) {}

  // The channel encoder.
  const Tf& Encoder() const { return tf_; }
  // The built-in regamma table, read directly (no lookup operation).
  const DefaultTable* Defaults() const { return defaults_; }

  int PopulateLinear(ConfigType& config) const;
  int PopulateFromService(ConfigType& config, const svc::RgbTransferLut& lut) const;
  int OutputToService(const ConfigType& config, std::vector<double>& out) const;
  // Creates whichever channel messages are absent (-12 when one cannot be
  // allocated), then writes the channels.
  int OutputToProto(const ConfigType& config, proto::FlexTransferLutRgb& lut) const;
  int PopulateFromNormalizedLut(ConfigType& config, const NormLut& lut) const;

  // The three channels under the names "r", "g" and "b".
  static void DumpConfig(std::string& out, const ConfigType& config);

 private:
  const DefaultTable* defaults_;
  Tf tf_;
};

}  // namespace lumetra::tavo
