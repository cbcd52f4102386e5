/*
 * Translates standard, transfer and 3D-LUT target numbers from calibration files into the store's
 * in-memory keys, and standards and transfers back again. Dataspace keys carry the file's number
 * shifted into its field, so no lookup table is needed. Loading accepts any number that fits the
 * field, while the way back accepts only numbers below the file enumeration's end. The two
 * predicates therefore let a caller test a key before converting it. The rest is the store's mode
 * check and a warning helper.
 */
#include "kest/store/kest_calibration_data.h"

#include <android-base/logging.h>

#include <cstdint>

namespace lumetra::kest::calibration_values {

namespace {
constexpr uint32_t kStandardShift = 16;
// Serves both as the largest accepted value and as the mask, so it must stay all ones over the
// field's width.
constexpr uint32_t kStandardFieldMax = 63;
constexpr uint32_t kTransferShift = 22;
constexpr uint32_t kTransferFieldMax = 31;
}  // namespace

Dataspace HwcStdFromProtoStd(proto::Standard s) {
  const int value = static_cast<int>(s);
  if (value >= 0 && static_cast<uint32_t>(value) <= kStandardFieldMax) {
    return static_cast<Dataspace>(static_cast<uint32_t>(value) << kStandardShift);
  }
  LOG(WARNING) << "unrecognized proto standard " << value;
  // Standard 0 converts to the same result without a warning, so the return value alone does not
  // reveal a failure.
  return Dataspace::UNKNOWN;
}

Dataspace HwcTfFromProtoTf(proto::Transfer t) {
  const int value = static_cast<int>(t);
  if (value >= 0 && static_cast<uint32_t>(value) <= kTransferFieldMax) {
    return static_cast<Dataspace>(static_cast<uint32_t>(value) << kTransferShift);
  }
  LOG(WARNING) << "unrecognized proto transfer " << value;
  return Dataspace::UNKNOWN;
}

Lut3dTarget Lut3dTargetFromProtoTarget(proto::Lut3dTarget t) {
  const int value = static_cast<int>(t);
  if (value >= 0 && value < static_cast<int>(proto::LUT3D_TARGET_MAX)) {
    return static_cast<Lut3dTarget>(value);
  }
  LOG(WARNING) << "unrecognized lut3d target" << value;
  // Falling back to 0 instead would file the table as a calibration CGC.
  return LUT3D_TARGET_UNKNOWN;
}

bool FileNamesStandard(Dataspace ds) {
  const uint32_t s = (DataspaceBits(ds) >> kStandardShift) & kStandardFieldMax;
  return s < static_cast<uint32_t>(proto::STANDARD_MAX);
}

bool FileNamesTransfer(Dataspace ds) {
  const uint32_t t = (DataspaceBits(ds) >> kTransferShift) & kTransferFieldMax;
  return t < static_cast<uint32_t>(proto::TRANSFER_MAX);
}

proto::Standard ProtoStdFromHwcStd(Dataspace ds) {
  const uint32_t bits = DataspaceBits(ds);
  // Masking drops the transfer bits above the standard: 0xC60000 shifted by 16 is 0xC6, which
  // leaves 6.
  const uint32_t s = (bits >> kStandardShift) & kStandardFieldMax;
  if (s < static_cast<uint32_t>(proto::STANDARD_MAX)) {
    return static_cast<proto::Standard>(s);
  }
  LOG(WARNING) << "unrecognized hwc standard " << bits;
  return proto::STANDARD_UNSPECIFIED;
}

proto::Transfer ProtoTfFromHwcTf(Dataspace ds) {
  const uint32_t bits = DataspaceBits(ds);
  const uint32_t t = (bits >> kTransferShift) & kTransferFieldMax;
  if (t < static_cast<uint32_t>(proto::TRANSFER_MAX)) {
    return static_cast<proto::Transfer>(t);
  }
  LOG(WARNING) << "unrecognized hwc transfer " << bits;
  return proto::TRANSFER_UNSPECIFIED;
}

}  // namespace lumetra::kest::calibration_values

namespace lumetra::kest::calibration_store {

// The store indexes its two-element per-mode arrays with the mode after this check, so accepting
// another mode requires larger arrays.
bool CheckMode(BrightnessMode bm) {
  if (bm == BM_NOMINAL || bm == BM_HBM) return true;
  LOG(ERROR) << "invalid brighness mode: " << static_cast<uint32_t>(bm);
  return false;
}

void LogCombineFailure(BrightnessMode adaptive_bm, Dataspace ds, Lut3dTarget target,
                       BrightnessMode native_bm, int status) {
  LOG(WARNING) << "combine cgc failed "
               << "adpt bm " << static_cast<uint32_t>(adaptive_bm) << "adpt standard "
               << static_cast<int32_t>(ds) << " to " << static_cast<uint32_t>(target)
               << " native bm " << static_cast<uint32_t>(native_bm) << " err: " << status;
}

}  // namespace lumetra::kest::calibration_store
