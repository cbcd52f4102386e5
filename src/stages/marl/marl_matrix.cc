/*
 * Moves a 3x3 matrix with three offsets between fixed-point register codes and three outside
 * forms: calibration service doubles, the composer's 4x4 float matrix and the protobuf transform.
 * The service and composer paths go through real numbers, so values are converted by the stage's
 * coefficient and offset formats. The protobuf path carries the codes themselves and therefore
 * insists that the stored format matches the stage's. Built-in matrices are looked up by source
 * and target standard in an optional table. The loaders report a refusal as -22.
 */
#include "stages/marl/marl_matrix.h"

#include <android-base/logging.h>

#include "common/lumetra.pb.h"

namespace lumetra::marl {
namespace {

constexpr size_t kCoeffCount = 9;
constexpr size_t kOffsetCount = 3;

// Element of the composer's 4x4 matrix that holds coefficient k (row k / 3,
// column k % 3): the composer's matrix is column-major.
constexpr std::array<size_t, kCoeffCount> kHalIndex = {0, 4, 8, 1, 5, 9, 2, 6, 10};

// The one is 64 bits wide so that a field of 32 bits still gets a full mask; shifting a 32-bit one
// that far would be undefined.
template <typename T>
uint64_t FieldMask(const utils::FloatToFixed<T>& format) {
  return (uint64_t{1} << format.Bits()) - 1;
}

// The register code reduced to the field's width.
template <typename T>
T FieldCode(const utils::FloatToFixed<T>& format, uint64_t code) {
  return static_cast<T>(code & FieldMask(format));
}

// Masks first, so stray bits above the field cannot change the decoded number.
template <typename T>
double Decode(const utils::FloatToFixed<T>& format, T code) {
  return format.FromFixed(FieldCode(format, code));
}

// The field's value as a signed integer: the sign bit of a signed format is
// copied into all higher bits.
template <typename T>
int64_t SignExtended(const utils::FloatToFixed<T>& format, T code) {
  const uint64_t field = FieldCode(format, code);
  const uint32_t bits = format.Bits();
  // For a signed 16-bit field, 0xFFFF has its top bit set and gives 65535 - 65536 = -1, while
  // 0x7FFF stays 32767. The sign test comes first, so an unsigned format never loses its top bit
  // to this.
  if (format.is_signed && ((field >> (bits - 1)) & 1u)) {
    return static_cast<int64_t>(field) - static_cast<int64_t>(uint64_t{1} << bits);
  }
  return static_cast<int64_t>(field);
}

// All three parts must agree because codes are copied without rescaling: code 4096 means 1.0 with
// 12 fraction bits but 0.5 with 13.
template <typename T>
bool SameFormat(const proto::DataDescriptor& desc, const utils::FloatToFixed<T>& format) {
  const proto::DataDescriptor::Sign sign =
      format.is_signed ? proto::DataDescriptor::SIGNED : proto::DataDescriptor::UNSIGNED;
  return desc.sign_bit() == sign && desc.int_bit() == format.int_bits &&
         desc.frac_bit() == format.frac_bits;
}

template <typename T>
void WriteFormat(proto::DataDescriptor* desc, const utils::FloatToFixed<T>& format) {
  desc->set_sign_bit(format.is_signed ? proto::DataDescriptor::SIGNED
                                      : proto::DataDescriptor::UNSIGNED);
  desc->set_int_bit(format.int_bits);
  desc->set_frac_bit(format.frac_bits);
}

}  // namespace

// Coefficients arrive in row order, the same order as the register array. Conversion writes
// straight into config, so after a failed value the earlier entries are already replaced; the
// caller must not use config unless 0 is returned.
template <typename StageType>
int MarlMatrix<StageType>::PopulateFromService(ConfigType& config,
                                               const svc::Matrix& matrix) const {
  // The offset loop below reads kOffsetCount values, so this check protects it only as long as
  // kDim is not smaller than that.
  if (matrix.offsets.size != kDim) {
    LOG(ERROR) << "invalid service matrix dimension: " << matrix.offsets.size;
    return -22;
  }
  // The views are read in full below, so they must hold their values.
  if (matrix.coeffs.size != kCoeffCount) {
    LOG(ERROR) << "invalid service matrix coeff count: " << matrix.coeffs.size;
    return -22;
  }
  if (!matrix.coeffs.Valid() || !matrix.offsets.Valid()) return -22;

  for (size_t k = 0; k < kCoeffCount; ++k) {
    if (coeff_format_.ToFixed(matrix.coeffs[k], &config.coeffs[k]) != 0) {
      LOG(ERROR) << "failed to convert service data to matrix coeff"
                 << " error: " << -22;
      return -22;
    }
  }
  for (size_t r = 0; r < kOffsetCount; ++r) {
    if (offset_format_.ToFixed(matrix.offsets[r], &config.offsets[r]) != 0) {
      LOG(ERROR) << "failed to convert service data to matrix offset"
                 << " error: " << -22;
      return -22;
    }
  }
  return 0;
}

// Appends twelve values, nine coefficients and then three offsets, and leaves what out already
// holds in place.
template <typename StageType>
void MarlMatrix<StageType>::OutputToService(const ConfigType& config,
                                            std::vector<double>& out) const {
  for (size_t k = 0; k < kCoeffCount; ++k) out.push_back(Decode(coeff_format_, config.coeffs[k]));
  for (size_t r = 0; r < kOffsetCount; ++r) {
    out.push_back(Decode(offset_format_, config.offsets[r]));
  }
}

// Only the upper three rows are read. Elements 3, 7, 11 and 15 are ignored, so a bottom row other
// than 0 0 0 1 is dropped without an error. As with the service form, a failure can leave config
// partly written.
template <typename StageType>
int MarlMatrix<StageType>::PopulateHalMatrix4x4(ConfigType& config,
                                                const std::array<float, 16>& matrix) const {
  for (size_t k = 0; k < kCoeffCount; ++k) {
    if (coeff_format_.ToFixed(matrix[kHalIndex[k]], &config.coeffs[k]) != 0) {
      LOG(ERROR) << "failed to convert hal data to matrix coeff"
                 << " error: " << -22;
      return -22;
    }
  }
  for (size_t r = 0; r < kOffsetCount; ++r) {
    // In column-major order the fourth column starts at element 12, so offsets for rows 0 to 2 sit
    // at 12, 13 and 14.
    if (offset_format_.ToFixed(matrix[12 + r], &config.offsets[r]) != 0) {
      LOG(ERROR) << "failed to convert hal data to matrix offset"
                 << " error: " << -22;
      return -22;
    }
  }
  return 0;
}

template <typename StageType>
void MarlMatrix<StageType>::OutputToHalMatrix(const ConfigType& config,
                                              std::array<float, 16>& matrix) const {
  for (size_t k = 0; k < kCoeffCount; ++k) {
    matrix[kHalIndex[k]] = static_cast<float>(Decode(coeff_format_, config.coeffs[k]));
  }
  for (size_t r = 0; r < kOffsetCount; ++r) {
    matrix[12 + r] = static_cast<float>(Decode(offset_format_, config.offsets[r]));
  }
  // The register has no bottom row, so the fixed row 0 0 0 1 is filled in. With it all 16 elements
  // are set, and the caller need not initialise the array.
  matrix[3] = 0.0f;
  matrix[7] = 0.0f;
  matrix[11] = 0.0f;
  matrix[15] = 1.0f;
}

// Every check comes before the first write, so a refused transform leaves config as it was.
template <typename StageType>
int MarlMatrix<StageType>::PopulateFromProto(ConfigType& config,
                                             const proto::Transform& transform) const {
  if (transform.dim() != kDim) {
    LOG(ERROR) << "invalid pb matrix dim " << transform.dim();
    return -22;
  }
  if (!SameFormat(transform.coeff().desc(), coeff_format_) ||
      !SameFormat(transform.offset().desc(), offset_format_)) {
    LOG(ERROR) << "invalid pb matrix coeff format";
    return -22;
  }
  // A validated file holds exactly these counts; anything else is refused
  // rather than read past its end.
  if (static_cast<size_t>(transform.coeff().d_size()) != kCoeffCount) {
    LOG(ERROR) << "invalid pb matrix coeff count " << transform.coeff().d_size();
    return -22;
  }
  if (static_cast<size_t>(transform.offset().d_size()) != kOffsetCount) {
    LOG(ERROR) << "invalid pb matrix offset count " << transform.offset().d_size();
    return -22;
  }
  for (size_t k = 0; k < kCoeffCount; ++k) {
    // The cast to unsigned keeps the two's complement bits, and the mask cuts them to the field:
    // -1 becomes 0xFFFF in a 16-bit field. A code too wide for the field loses its upper bits and
    // raises no error.
    config.coeffs[k] =
        FieldCode(coeff_format_, static_cast<uint64_t>(transform.coeff().d(static_cast<int>(k))));
  }
  for (size_t r = 0; r < kOffsetCount; ++r) {
    config.offsets[r] =
        FieldCode(offset_format_, static_cast<uint64_t>(transform.offset().d(static_cast<int>(r))));
  }
  return 0;
}

// Codes are written sign-extended, and PopulateFromProto masks them back, so 0xFFFF in a signed
// 16-bit field is stored as -1 and read again as 0xFFFF.
template <typename StageType>
int MarlMatrix<StageType>::OutputToProto(const ConfigType& config,
                                         proto::Transform& transform) const {
  transform.set_dim(kDim);
  proto::Vector* coeff = transform.mutable_coeff();
  proto::Vector* offset = transform.mutable_offset();
  if (coeff == nullptr || offset == nullptr) return -12;
  // add_d appends, so leftover values would push the counts past the nine and three that
  // PopulateFromProto accepts. The dimension has already been set when this refuses.
  if (coeff->d_size() != 0 || offset->d_size() != 0) {
    LOG(ERROR) << "output matrix to an none empty proto vector";
    return -22;
  }
  WriteFormat(coeff->mutable_desc(), coeff_format_);
  WriteFormat(offset->mutable_desc(), offset_format_);
  for (size_t k = 0; k < kCoeffCount; ++k) {
    coeff->add_d(SignExtended(coeff_format_, config.coeffs[k]));
  }
  for (size_t r = 0; r < kOffsetCount; ++r) {
    offset->add_d(SignExtended(offset_format_, config.offsets[r]));
  }
  return 0;
}

// Appends a flat run of source, target pairs, the same pairs for which GetDefaultConfig finds a
// matrix. With sources 0 and 2 and target 1 valid, it adds 0, 1, 2, 1. Without a table nothing is
// added.
template <typename StageType>
void MarlMatrix<StageType>::ListDefaultStds(std::vector<double>& out) const {
  if (defaults_ == nullptr) return;
  for (size_t s = 0; s < DefaultData::kStandards; ++s) {
    if (defaults_->src_valid[s] != 1) continue;
    for (size_t t = 0; t < DefaultData::kStandards; ++t) {
      if (defaults_->tgt_valid[t] != 1) continue;
      out.push_back(static_cast<double>(s));
      out.push_back(static_cast<double>(t));
    }
  }
}

// The result points into the defaults table and is not a copy, so it must not be used after that
// table is gone.
template <typename StageType>
const typename MarlMatrix<StageType>::ConfigType* MarlMatrix<StageType>::GetDefaultConfig(
    uint32_t source, uint32_t target) const {
  if (defaults_ == nullptr) return nullptr;
  // Must come before the validity flags are read, since both codes index fixed-size arrays.
  if (!(source < DefaultData::kStandards && target < DefaultData::kStandards)) return nullptr;
  if (defaults_->src_valid[source] != 1 || defaults_->tgt_valid[target] != 1) return nullptr;
  return &defaults_->configs[source][target];
}

// Prints the stored codes as unsigned numbers, not real values, so a negative coefficient appears
// as a large one.
template <typename StageType>
void MarlMatrix<StageType>::DumpConfig(std::string& out, const ConfigType& config) {
  utils::StringAppendArrayF(out, "\t\t\tcoeffs:", " %u", config.coeffs);
  utils::StringAppendArrayF(out, "\t\t\toffsets:", " %u", config.offsets);
}

// The member bodies are visible only in this source file, so a further stage type needs its own
// line here or its users will not link.
template class MarlMatrix<GmStage>;
template class MarlMatrix<Matrix16Stage>;

}  // namespace lumetra::marl
