// Encoder of the 3x3 matrix stages (the DPP gamut matrix and the DQE gamma and
// linear matrices): conversions of a matrix configuration to and from the
// calibration service's form, the composer's 4x4 matrix and the calibration
// file's Transform message, and the 4x4 product used to combine matrices.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "common/generic_display_stage.h"
#include "common/lumetra_generic_intf.h"
#include "common/service_data.h"
#include "common/utils.h"
#include "stages/marl/lumetra_marl_intf.h"

namespace lumetra::proto {
class Transform;
}  // namespace lumetra::proto

namespace lumetra::colormath {

struct Mat4x4Util {
  // The product a x b of two 4x4 matrices in the arrays' own indexing:
  // out[4i + j] = a[4i]·b[j] + a[4i+1]·b[4+j] + a[4i+2]·b[8+j] + a[4i+3]·b[12+j],
  // summed in that order in the element type's precision.
  template <typename T>
  static std::array<T, 16> Mul(const std::array<T, 16>& a, const std::array<T, 16>& b) {
    std::array<T, 16> out{};
    for (size_t i = 0; i < 4; ++i) {
      for (size_t j = 0; j < 4; ++j) {
        T sum = a[4 * i] * b[j];
        sum = sum + a[4 * i + 1] * b[4 + j];
        sum = sum + a[4 * i + 2] * b[8 + j];
        sum = sum + a[4 * i + 3] * b[12 + j];
        out[4 * i + j] = sum;
      }
    }
    return out;
  }
};

}  // namespace lumetra::colormath

namespace lumetra::marl {

// Built-in matrices of a stage keyed by a pair of colour standards (source,
// target), standards 0..12. A pair is present when its source flag and its
// target flag are both 1; absent pairs hold zeros.
template <typename ConfigType>
struct MatrixDefaultData {
  static constexpr size_t kStandards = 13;

  std::array<uint8_t, kStandards> src_valid{};
  std::array<uint8_t, kStandards> tgt_valid{};
  // Indexed [source][target].
  std::array<std::array<ConfigType, kStandards>, kStandards> configs{};
};

// `StageType` is the stage record of a MatrixConfigType with 32-bit (GM) or
// 16-bit (gamma matrix, linear matrix) fields.
template <typename StageType>
class MarlMatrix : public GenericDisplayStage<StageType> {
 public:
  using ConfigType = typename StageType::Config;
  using ValueType = typename ConfigType::ValueType;
  using Format = utils::FloatToFixed<ValueType>;
  using DefaultData = MatrixDefaultData<ConfigType>;
  static constexpr size_t kDim = 3;
  static_assert(ConfigType::kDimension == kDim);

  // `defaults` may be null: the stage then has no built-in matrices.
  MarlMatrix(const Format& coeff_format, const Format& offset_format,
             const DefaultData* defaults = nullptr)
      : coeff_format_(coeff_format), offset_format_(offset_format), defaults_(defaults) {}

  const Format& CoeffFormat() const { return coeff_format_; }
  const Format& OffsetFormat() const { return offset_format_; }
  const DefaultData* DefaultTable() const { return defaults_; }

  // From the service form: 9 row-major coefficients and 3 offsets, as reals.
  // 0, or -22 when the dimension is not 3, a view does not hold its values,
  // or a value is outside its format's range.
  int PopulateFromService(ConfigType& config, const svc::Matrix& matrix) const;
  // Appends the 9 coefficients, then the 3 offsets, as reals.
  void OutputToService(const ConfigType& config, std::vector<double>& out) const;

  // From the composer's 4x4 matrix (element 4c + r is row r, column c;
  // elements 12..14 are the offsets). 0, or -22 for a value out of range.
  int PopulateHalMatrix4x4(ConfigType& config, const std::array<float, 16>& matrix) const;
  // Into the composer's 4x4 layout; elements 3, 7 and 11 are 0, 15 is 1.
  void OutputToHalMatrix(const ConfigType& config, std::array<float, 16>& matrix) const;

  // From / into a calibration file's Transform, whose descriptors must be
  // the stage's formats. 0, -22 or (for output) -12.
  int PopulateFromProto(ConfigType& config, const proto::Transform& transform) const;
  int OutputToProto(const ConfigType& config, proto::Transform& transform) const;

  // Appends (source, target) for every present pair of the built-in table,
  // sources in the outer loop.
  void ListDefaultStds(std::vector<double>& out) const;
  // The built-in matrix of (source, target) standard codes, or null.
  const ConfigType* GetDefaultConfig(uint32_t source, uint32_t target) const;

  static void DumpConfig(std::string& out, const ConfigType& config);

 private:
  Format coeff_format_;
  Format offset_format_;
  const DefaultData* defaults_;
};

using GmStage = ILumetraGeneric::DisplayStage<ILumetraMARL::MatrixConfigType<uint32_t, 3>>;
using Matrix16Stage = ILumetraGeneric::DisplayStage<ILumetraMARL::MatrixConfigType<uint16_t, 3>>;
// The DPP gamut matrix stage.
using MarlMatrix32 = MarlMatrix<GmStage>;
// The DQE gamma matrix and linear matrix stages.
using MarlMatrix16 = MarlMatrix<Matrix16Stage>;

// Register formats of the pipeline's matrix stages.
// DPP GM coefficients: signed 2.16, [-4, 4 - 2^-16].
inline constexpr utils::FloatToFixed<uint32_t> kGmCoeffFormat{2,     16,    true,
                                                              65536, -4.0f, 3.9999847412109375f};
// DPP GM offsets: signed 0.24, [-1, 1 - 2^-24].
inline constexpr utils::FloatToFixed<uint32_t> kGmOffsetFormat{
    0, 24, true, 16777216, -1.0f, 0.999999940395355224609375f};
// DQE gamma matrix and linear matrix coefficients: signed 1.11, [-2, 2 - 2^-11].
inline constexpr utils::FloatToFixed<uint16_t> kDqeMatrixCoeffFormat{1,    11,    true,
                                                                     2048, -2.0f, 1.99951171875f};
// DQE gamma matrix offsets: signed 0.10, [-1, 1 - 2^-10].
inline constexpr utils::FloatToFixed<uint16_t> kGammaMatrixOffsetFormat{0,    10,    true,
                                                                        1024, -1.0f, 0.9990234375f};
// DQE linear matrix offsets: signed 0.14, [-1, 1 - 2^-14].
inline constexpr utils::FloatToFixed<uint16_t> kLinearMatrixOffsetFormat{
    0, 14, true, 16384, -1.0f, 0.99993896484375f};

extern template class MarlMatrix<GmStage>;
extern template class MarlMatrix<Matrix16Stage>;

}  // namespace lumetra::marl
