// Small helpers shared across the library: unclamped linear interpolation,
// fixed-point register field descriptors and dump formatting of arrays.
#pragma once

#include <android-base/stringprintf.h>

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <type_traits>

namespace lumetra::utils {

// The value at x of the straight line through (x1, y1) and (x2, y2), without
// clamping, in single precision. With x1 == x2 the line is undefined: the
// result is y1 only when x == x1 and y1 == y2, otherwise a quiet NaN after an
// ERROR line.
float LinearInterpolation(float x, float x1, float x2, float y1, float y2);

// v clamped into [lo, hi]; a NaN stays NaN.
template <typename V>
constexpr V ClampKeepNan(V v, V lo, V hi) {
  return v < lo ? lo : (hi < v ? hi : v);
}

// v truncated toward zero as an unsigned 32-bit value. Empty for a NaN, an
// infinity, a value whose truncation is negative and one of 2^32 or more.
inline std::optional<uint32_t> TruncateToUint32(double v) {
  if (!(v > -1.0 && v < 4294967296.0)) return std::nullopt;
  return static_cast<uint32_t>(v);
}

// Description of one fixed-point register field held in a register word of
// type T. The field is int_bits + frac_bits bits wide, plus one sign bit when
// is_signed (two's complement). Plain data, so descriptors can be written as
// aggregates: {int_bits, frac_bits, is_signed, scale, min, max}.
template <typename T>
struct FloatToFixed {
  uint8_t int_bits;   // bits left of the radix point, sign excluded
  uint8_t frac_bits;  // bits right of the radix point
  bool is_signed;     // two's-complement field with one more bit for the sign
  uint64_t scale;     // 2^frac_bits
  float min;          // smallest real accepted
  float max;          // largest real accepted

  // Width of the field in bits, the sign bit included.
  constexpr uint32_t Bits() const {
    return static_cast<uint32_t>(int_bits) + frac_bits + (is_signed ? 1u : 0u);
  }

  // Encodes v into the field: |v| * scale (single precision) + 0.5 truncated
  // toward zero, and for v < 0 the two's complement of that code within the
  // field's width. Returns 0, or -22 with `out` untouched when v lies outside
  // [min, max] (silently; callers report it), or when v is not a number or
  // its code does not fit the field (with an ERROR line), for instance a
  // positive value whose code would reach a signed field's sign bit.
  int ToFixed(double v, T* out) const;

  // The real value of a register code: the field's two's-complement value for
  // a signed field whose sign bit (bit int_bits + frac_bits) is set, otherwise
  // the plain code, divided by scale; in double precision.
  double FromFixed(T code) const;

  bool operator==(const FloatToFixed&) const = default;
};

extern template struct FloatToFixed<uint8_t>;
extern template struct FloatToFixed<uint16_t>;
extern template struct FloatToFixed<uint32_t>;
extern template struct FloatToFixed<uint64_t>;
extern template struct FloatToFixed<int16_t>;
extern template struct FloatToFixed<int32_t>;

// Appends `prefix`, then every element printed with the printf `format`
// (floating-point elements as double, narrower integers promoted as printf
// promotes them), then "\n". The format must match the element type, for
// example " %u" for unsigned 16- or 32-bit codes and " %f" for floats.
template <typename E>
void StringAppendArrayF(std::string& out, const std::string& prefix, const std::string& format,
                        std::span<const E> values) {
  out += prefix;
  for (const E& value : values) {
    if constexpr (std::is_floating_point_v<E>) {
      android::base::StringAppendF(&out, format.c_str(), static_cast<double>(value));
    } else if constexpr (std::is_integral_v<E> && sizeof(E) < sizeof(int)) {
      if constexpr (std::is_signed_v<E>) {
        android::base::StringAppendF(&out, format.c_str(), static_cast<int>(value));
      } else {
        android::base::StringAppendF(&out, format.c_str(), static_cast<unsigned>(value));
      }
    } else {
      android::base::StringAppendF(&out, format.c_str(), value);
    }
  }
  out += "\n";
}

template <typename E, size_t N>
void StringAppendArrayF(std::string& out, const std::string& prefix, const std::string& format,
                        const std::array<E, N>& values) {
  StringAppendArrayF<E>(out, prefix, format, std::span<const E>(values.data(), N));
}

template <typename E, size_t N>
void StringAppendArrayF(std::string& out, const std::string& prefix, const std::string& format,
                        const E (&values)[N]) {
  StringAppendArrayF<E>(out, prefix, format, std::span<const E>(values, N));
}

}  // namespace lumetra::utils
