/*
 * Turns the flat doubles of service requests into codes, ranges and enumeration values.
 * Uint32FromService is the common base: the records and nearly all the enumeration conversions go
 * through it, so they share its truncation and saturation. The record constructors report bad
 * input through a `valid` flag that stays false on an early return, whereas the enumeration
 * conversions log and return a fallback. Views do not own their values, so the request vector must
 * outlive them.
 */
#include "common/service_data.h"

#include <android-base/logging.h>

#include <cmath>
#include <limits>

namespace lumetra::svc {

std::optional<uint32_t> Uint32FromService(double value) {
  // NaN has to be caught first, since the negated comparison below would turn it into 0.
  if (std::isnan(value)) return std::nullopt;
  if (!(value > 0.0)) return 0u;
  constexpr double kMax = static_cast<double>(std::numeric_limits<uint32_t>::max());
  // Saturating before the cast matters because converting an out-of-range double to an integer is
  // undefined. 3.9 passes and becomes 3; 5e9 becomes 4294967295.
  if (!(value < kMax)) return std::numeric_limits<uint32_t>::max();
  return static_cast<uint32_t>(value);
}

bool SubArray::Valid() const {
  const size_t total = data ? data->size() : 0;
  // offset + size is formed in 64 bits and cannot wrap for any view of a
  // vector that fits in memory.
  if (data && offset < total && size <= total - offset) return true;
  LOG(ERROR) << "invalid subarray starting: " << offset << ", size: " << size
             << " Original array size: " << total;
  return false;
}

int SubArray::VerifyLutRange(double min, double max) const {
  // An empty view passes before the validity check, so a default view with no vector gives 0 here
  // although Valid() would refuse it.
  if (size == 0) return 0;
  if (!Valid()) return -22;
  for (size_t i = 0; i < size; ++i) {
    const double v = (*this)[i];
    if (!(min <= v && v <= max)) {
      LOG(ERROR) << v << " not in [" << min << "," << max << "]";
      return -34;
    }
  }
  return 0;
}

LhbmRegammaDbvRange::LhbmRegammaDbvRange(const std::vector<double>& request, size_t offset) {
  // The offset test comes first so that the unsigned subtraction cannot wrap.
  if (offset >= request.size() || request.size() - offset < 2) return;
  const double lo = request[offset];
  const double hi = request[offset + 1];
  // Written as "inside" so that a NaN bound never passes.
  if (!(lo >= 0.0 && lo <= hi)) return;
  const std::optional<uint32_t> lo_code = Uint32FromService(lo);
  const std::optional<uint32_t> hi_code = Uint32FromService(hi);
  if (!lo_code || !hi_code) return;
  low = *lo_code;
  high = *hi_code;
  // A bound beyond the 32-bit range saturates and so is not whole either.
  if (static_cast<double>(low) != lo || static_cast<double>(high) != hi) {
    LOG(WARNING) << "invalid decimal range: " << lo << "," << hi;
    return;
  }
  valid = true;
}

LhbmRegammaKeyEx::LhbmRegammaKeyEx(const std::vector<double>& request) {
  if (request.size() >= 2) {
    // Rates may be fractional, unlike the DBV bounds: 59.94 is kept as 59.
    const std::optional<uint32_t> op = Uint32FromService(request[0]);
    const std::optional<uint32_t> hz = Uint32FromService(request[1]);
    if (op && hz) {
      operation_rate = *op;
      refresh_rate = *hz;
      rates_present = true;
    }
  }
  // The range is read even when the rates failed, so `rates_present` and `range.valid` tell
  // separately which half was usable.
  range = LhbmRegammaDbvRange(request, 2);
  valid = rates_present && range.valid;
}

RefreshRateDbvNitsData::RefreshRateDbvNitsData(const std::vector<double>& request) {
  if (request.size() < 7) return;
  const std::optional<uint32_t> rr1 = Uint32FromService(request[0]);
  const std::optional<uint32_t> rr2 = Uint32FromService(request[1]);
  const std::optional<uint32_t> dbv = Uint32FromService(request[2]);
  const std::optional<uint32_t> grey = Uint32FromService(request[3]);
  // All four codes are checked before the first is stored, so a NaN among them leaves the whole
  // record at its defaults.
  if (!rr1 || !rr2 || !dbv || !grey) return;
  refresh_rate1 = *rr1;
  refresh_rate2 = *rr2;
  data.dbv = *dbv;
  data.grey_level = *grey;
  data.cond1_nit = static_cast<float>(request[4]);
  data.cond2_nit = static_cast<float>(request[5]);
  data.adj_nit = static_cast<float>(request[6]);
  data.valid = true;
}

namespace {

// The code of `value` when it is a number whose converted code is at most
// `max_code`.
std::optional<uint32_t> CodeUpTo(double value, uint32_t max_code) {
  // The limit applies to the converted code, not to the raw value: with a limit of 31, both 31.9
  // and -5 are accepted, as 31 and 0.
  const std::optional<uint32_t> code = Uint32FromService(value);
  if (code && *code <= max_code) return code;
  return std::nullopt;
}

}  // namespace

Dataspace HwcTfFromServiceTf(double value) {
  // A limit of 31 keeps the code within the five bits 22 to 26; code 3 gives 12582912.
  if (const auto code = CodeUpTo(value, 31)) return static_cast<Dataspace>(*code << 22);
  LOG(ERROR) << "Unknown transfer from service command " << value;
  return Dataspace::TRANSFER_UNSPECIFIED;
}

colormath::Transfer DcTfFromServiceTf(double value) {
  if (const auto code = CodeUpTo(value, 11)) return static_cast<colormath::Transfer>(*code);
  LOG(ERROR) << "Unknown transfer from service command " << value;
  return colormath::UNSPECIFIED;
}

Dataspace HwcStdFromServiceStd(double value) {
  // Up to 63 the code fills the six bits 16 to 21, directly below the transfer bits, so the two
  // results can be combined without overlap.
  if (const auto code = CodeUpTo(value, 63)) return static_cast<Dataspace>(*code << 16);
  LOG(ERROR) << "Unknown standard from service command " << value;
  return Dataspace::STANDARD_UNSPECIFIED;
}

BrightnessMode BrightnessModeFromService(double value) {
  if (const auto code = CodeUpTo(value, 1)) return static_cast<BrightnessMode>(*code);
  LOG(WARNING) << "unknown brightness mode, using NOMINAL";
  return BM_NOMINAL;
}

Lut3dTarget Lut3dTargetFromServiceTarget(double value) {
  // Codes without a named enumerator, such as 50, are kept as they are; the enumeration's fixed
  // 32-bit type can hold them.
  if (const auto code = CodeUpTo(value, 255)) return static_cast<Lut3dTarget>(*code);
  LOG(ERROR) << "Unknown lut3d target from service command " << value;
  return LUT3D_TARGET_UNKNOWN;
}

RegammaTarget RegammaTargetFromServiceTarget(double value) {
  if (const auto code = CodeUpTo(value, 101)) return static_cast<RegammaTarget>(*code);
  LOG(ERROR) << "Unknown regamma target from service command " << value;
  return REGAMMA_TARGET_MAX;
}

DisplayGamut::GamutType GamutTypeFromService(double value) {
  // Compared exactly instead of through CodeUpTo, so 0.5 gives kBoth and is not truncated to 0.
  if (value == 0.0) return DisplayGamut::kPreCalibration;
  if (value == 1.0) return DisplayGamut::kPostCalibration;
  LOG(WARNING) << "unknown gamut type " << value;
  return DisplayGamut::kBoth;
}

}  // namespace lumetra::svc
