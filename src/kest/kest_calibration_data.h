// The calibration store of one display. So far it holds the conversions
// between the calibration files' enumerations (colour standard, transfer
// function, 3D-LUT target) and the keys of its in-memory tables (dataspace
// bits, in-memory 3D-LUT targets).
#pragma once

#include "common/lumetra.pb.h"
#include "common/lumetra_types.h"
#include "platform/graphics_types.h"

namespace lumetra::kest {

// The conversions themselves; they depend on no instance of the store.
namespace calibration_values {

// Standard s (0..63, the width of the dataspace standard field) shifted into
// the standard bits; otherwise a WARNING and 0.
Dataspace HwcStdFromProtoStd(proto::Standard s);
// Transfer t (0..31, the width of the dataspace transfer field) shifted into
// the transfer bits; otherwise a WARNING and 0.
Dataspace HwcTfFromProtoTf(proto::Transfer t);
// A file target below LUT3D_TARGET_MAX as it is; otherwise a WARNING and
// LUT3D_TARGET_UNKNOWN (256).
Lut3dTarget Lut3dTargetFromProtoTarget(proto::Lut3dTarget t);
// The standard bits of ds when the file's Standard names them; otherwise a
// WARNING naming the whole dataspace and STANDARD_UNSPECIFIED.
proto::Standard ProtoStdFromHwcStd(Dataspace ds);
// The transfer bits of ds when the file's Transfer names them; otherwise a
// WARNING naming the whole dataspace and TRANSFER_UNSPECIFIED.
proto::Transfer ProtoTfFromHwcTf(Dataspace ds);

}  // namespace calibration_values

// The calibration store, a template over the chip interface type, the
// pipeline type and the calibration storage type.
template <typename Intf, typename Pipeline, typename Storage>
class CalibrationData {
 public:
  static Dataspace HwcStdFromProtoStd(proto::Standard s) {
    return calibration_values::HwcStdFromProtoStd(s);
  }
  static Dataspace HwcTfFromProtoTf(proto::Transfer t) {
    return calibration_values::HwcTfFromProtoTf(t);
  }
  static Lut3dTarget Lut3dTargetFromProtoTarget(proto::Lut3dTarget t) {
    return calibration_values::Lut3dTargetFromProtoTarget(t);
  }
  static proto::Standard ProtoStdFromHwcStd(Dataspace ds) {
    return calibration_values::ProtoStdFromHwcStd(ds);
  }
  static proto::Transfer ProtoTfFromHwcTf(Dataspace ds) {
    return calibration_values::ProtoTfFromHwcTf(ds);
  }
};

}  // namespace lumetra::kest
