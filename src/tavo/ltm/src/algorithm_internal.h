// Helpers shared by the files of the LTM control algorithm: the grid sizes in
// use limited to the sizes of the tables, and numeric conversions without
// undefined behaviour (float to integer, shifts by any amount, saturation).
#pragma once

#include <algorithm>
#include <cstdint>
#include <limits>

#include "tavo/ltm/src/algorithm.h"

namespace hardware::vantix::isp::blocks::disp_ltm::disp_ltm_control_v1::internal {

// The grid of the hardware parameters limited to the table sizes.
struct GridSize {
  uint32_t rows;
  uint32_t columns;
  uint32_t segments;
  uint32_t bins;

  explicit GridSize(const DispLtmAlgoParameters& hw)
      : rows(std::min<uint32_t>(hw.grid_rows, kMaxGridRows)),
        columns(std::min<uint32_t>(hw.grid_columns, kMaxGridColumns)),
        segments(std::min<uint32_t>(hw.segments, kMaxAffineSegments)),
        bins(std::min<uint32_t>(hw.bins, kMaxHistogramBins)) {}

  uint32_t Cells() const { return rows * columns; }
};

// v truncated toward zero; 0 for a NaN, the nearest limit beyond the range.
inline int32_t TruncToInt32(float v) {
  if (!(v == v)) return 0;
  if (v >= 2147483648.0f) return std::numeric_limits<int32_t>::max();
  if (v < -2147483648.0f) return std::numeric_limits<int32_t>::min();
  return static_cast<int32_t>(v);
}

// v truncated toward zero; 0 for a NaN or a negative value, the largest
// value beyond the range.
inline uint32_t TruncToUint32(float v) {
  if (!(v > 0.0f)) return 0;
  if (v >= 4294967296.0f) return std::numeric_limits<uint32_t>::max();
  return static_cast<uint32_t>(v);
}

// v >> shift, arithmetic; a shift of 31 or more gives the sign fill (0 or -1),
// the limit of shifting further.
inline int32_t ShiftRight(int32_t v, uint32_t shift) {
  if (shift >= 31) return v < 0 ? -1 : 0;
  return v >> shift;
}

// v limited to the signed 16-bit range.
inline int16_t SaturateToInt16(int32_t v) {
  if (v > std::numeric_limits<int16_t>::max()) return std::numeric_limits<int16_t>::max();
  if (v < std::numeric_limits<int16_t>::min()) return std::numeric_limits<int16_t>::min();
  return static_cast<int16_t>(v);
}

// Adds `add` to the first n values, each sum limited to 65535.
inline void SaturatingAdd16(uint16_t* values, uint32_t n, uint32_t add) {
  const uint32_t b = std::min<uint32_t>(add, 65535u);
  for (uint32_t i = 0; i < n; ++i) {
    values[i] = static_cast<uint16_t>(std::min<uint32_t>(values[i] + b, 65535u));
  }
}

// Index of column x, row y and segment z in an affine grid, for indices
// known to lie inside it.
constexpr uint32_t GridIndex(uint32_t x, uint32_t y, uint32_t z) {
  return y * kMaxGridColumns * kMaxAffineSegments + x * kMaxAffineSegments + z;
}

}  // namespace hardware::vantix::isp::blocks::disp_ltm::disp_ltm_control_v1::internal
