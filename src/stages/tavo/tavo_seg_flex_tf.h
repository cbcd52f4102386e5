// Encoder of one segmented flexible 1D LUT: converts its register image to and
// from the identity curve, calibration-file tables, calibration-service
// records, normalised float curves and dump text.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "common/lumetra.pb.h"
#include "common/lumetra_flex_lut.h"
#include "common/service_data.h"
#include "stages/tavo/lumetra_tavo_intf.h"
#include "stages/tavo/tavo_seg_flex_lutx.h"

namespace lumetra::tavo {

// The N-point segmented flexible LUT configuration of every tavo 1D LUT stage.
template <size_t N>
using FlexSegLutConfig =
    ILumetraTavo::FlexSegLutConfigType<uint32_t, uint32_t, ILumetraTavo::kFlexSegLutMaxSegments, N>;

// Encoder of one LUT of configuration type `ConfigType` (a FlexSegLutConfig).
// It holds the x codec (x range, x bits) and the description of the outputs
// (y maximum, y bits), fixed when the owning stage is built. All conversions
// are const and return 0 or a negative errno after ERROR lines; the
// configuration being filled may be partly written on failure, but a
// decoder stores its axis only once the whole axis is accepted.
template <typename ConfigType>
class TavoSegFlexTf {
 public:
  static constexpr size_t kEntries = ConfigType::kEntries;
  using XLut = TavoSegFlexLutX<kEntries>;
  using YLut = Lut1D<uint32_t, kEntries>;
  using NormLut = colormath::Lut1dNorm<kEntries>;

  constexpr TavoSegFlexTf(uint32_t x_range, size_t x_bits, uint32_t y_max, size_t y_bits)
      : xlut_(x_range, x_bits), ylut_(y_max, y_bits) {}

  const XLut& XCodec() const { return xlut_; }
  const YLut& YDesc() const { return ylut_; }
  uint32_t XRange() const { return xlut_.XRange(); }
  size_t XBits() const { return xlut_.XBits(); }
  uint32_t YMax() const { return ylut_.Max(); }
  size_t YBits() const { return ylut_.Bits(); }

  // The identity curve: one segment of step x range / (N - 1), outputs rising
  // by 2^y bits / (N - 1) and ending at the y maximum.
  int PopulateLinear(ConfigType& config) const;

  // From a calibration-file table (positions in `input`, outputs in `output`).
  // Every position must lie in [0, x range] and the last be the x range,
  // every output in [0, y maximum], whatever the vectors declare; -22
  // otherwise.
  int PopulateFromProto(ConfigType& config, const proto::TransferLut1dXy& lut) const;
  // Into a calibration-file table; -22 when a vector already holds values,
  // -12 when a message cannot be allocated.
  int OutputToProto(const ConfigType& config, proto::TransferLut1dXy& lut) const;

  // From a service request: N positions (non-decreasing by powers of two,
  // inside [0, x range], the last the x range) and N outputs inside [0, y
  // maximum]. -34 for a value outside its range, -22 otherwise.
  int PopulateFromService(ConfigType& config, const svc::TransferLut& lut) const;
  // Appends the N positions, then the N outputs.
  int OutputToService(const ConfigType& config, std::vector<double>& out) const;

  // Positions divided by the x range, outputs by the y maximum.
  int OutputToNormalizedLut(const ConfigType& config, NormLut& lut) const;
  // Positions times the x range and outputs times the y maximum, rounded to
  // the nearest integer (halves away from zero); codes that are not finite or
  // fall outside their register range are refused, as is an axis whose last
  // position is not the x range.
  int PopulateFromNormalizedLut(ConfigType& config, const NormLut& lut) const;

  // Dump text of a configuration; `name` may be empty.
  static void DumpConfig(std::string& out, const std::string& name, const ConfigType& config);

 private:
  XLut xlut_;
  YLut ylut_;
};

extern template class TavoSegFlexTf<FlexSegLutConfig<65>>;
extern template class TavoSegFlexTf<FlexSegLutConfig<129>>;
extern template class TavoSegFlexTf<FlexSegLutConfig<257>>;

}  // namespace lumetra::tavo
