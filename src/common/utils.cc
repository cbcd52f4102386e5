#include "common/utils.h"

#include <android-base/logging.h>

#include <cmath>
#include <iomanip>
#include <limits>

namespace lumetra::utils {

float LinearInterpolation(float x, float x1, float x2, float y1, float y2) {
  if (x2 != x1) {
    return y1 + ((x - x1) / (x2 - x1)) * (y2 - y1);
  }
  if (x == x1) {
    if (y2 == y1) {
      return y1;
    }
    LOG(ERROR) << "undefined output when (x2 == x1) and (y2 != y1)";
    return std::numeric_limits<float>::quiet_NaN();
  }
  LOG(ERROR) << "attempt to do extrapolation when x1==x2";
  return std::numeric_limits<float>::quiet_NaN();
}

template <typename T>
int FloatToFixed<T>::ToFixed(double v, T* out) const {
  if (!std::isfinite(v)) {
    LOG(ERROR) << "ToFixed: value " << v << " is not finite";
    return -22;
  }
  // Written as "inside the range" so that nothing unordered slips through.
  if (!(v >= static_cast<double>(min) && v <= static_cast<double>(max))) {
    return -22;
  }
  const uint32_t bits = Bits();
  auto does_not_fit = [&]() {
    LOG(ERROR) << "ToFixed: value " << std::setprecision(17) << v << " does not fit a " << bits
               << "-bit " << (is_signed ? "signed" : "unsigned") << " field";
    return -22;
  };
  if (bits > 8 * sizeof(T) || bits > 32 || (v < 0 && !is_signed)) {
    return does_not_fit();
  }

  float f = static_cast<float>(v);
  if (is_signed && f < 0) {
    f = -f;
  }
  const double rounded = static_cast<double>(f * static_cast<float>(scale)) + 0.5;
  // The code is truncated to a signed 32-bit integer: it must be one.
  if (!(rounded >= 0.0 && rounded < 2147483648.0)) {
    return does_not_fit();
  }
  int64_t c = static_cast<int32_t>(rounded);
  // A positive code must stay below bit int_bits + frac_bits (a signed
  // field's sign bit); a negative value's magnitude may reach it, the most
  // negative value of the field.
  const int64_t limit = int64_t{1} << (static_cast<uint32_t>(int_bits) + frac_bits);
  if (!(v < 0 ? c <= limit : c < limit)) {
    return does_not_fit();
  }
  if (v < 0) {
    const uint64_t mask = (uint64_t{1} << bits) - 1;
    c = static_cast<int64_t>(static_cast<uint64_t>(-c) & mask);
  }
  *out = static_cast<T>(c);
  return 0;
}

template <typename T>
double FloatToFixed<T>::FromFixed(T code) const {
  const uint32_t magnitude = static_cast<uint32_t>(int_bits) + frac_bits;
  const double value = static_cast<double>(code);
  if (is_signed && magnitude < 64 && ((static_cast<uint64_t>(code) >> magnitude) & 1u) != 0) {
    return (value - std::ldexp(1.0, static_cast<int>(magnitude) + 1)) / static_cast<double>(scale);
  }
  return value / static_cast<double>(scale);
}

template struct FloatToFixed<uint8_t>;
template struct FloatToFixed<uint16_t>;
template struct FloatToFixed<uint32_t>;
template struct FloatToFixed<uint64_t>;
template struct FloatToFixed<int16_t>;
template struct FloatToFixed<int32_t>;

}  // namespace lumetra::utils
