// Input axis codec of the segmented flexible 1D LUTs: converts between an
// explicit list of N input positions and the compressed axis of the register
// image (segment ends and power-of-two steps).
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>

#include "common/lumetra.pb.h"
#include "stages/tavo/lumetra_tavo_intf.h"

namespace lumetra::tavo {

// Description of an N-entry table of unsigned register values: the largest
// value and the bit count of a value. Writes such tables into calibration-file
// vectors.
template <typename T, size_t N>
class Lut1D {
 public:
  static constexpr size_t kEntries = N;

  constexpr Lut1D(uint32_t max, size_t bits) : max_(max), bits_(bits) {}

  constexpr uint32_t Max() const { return max_; }
  constexpr size_t Bits() const { return bits_; }

  // Appends the N values to `out.d` as 64-bit integers and sets `out.min` to
  // 0 and `out.max` to the table's maximum; `desc` and `attr` are left alone.
  // Returns 0, or -22 (without a log line) when `out` already holds values.
  int Lut1DOutputToProto(std::span<const T, N> values, proto::Vector& out) const {
    if (out.d_size() != 0) return -22;
    out.mutable_d()->Reserve(static_cast<int>(N));
    for (const T& v : values) out.add_d(static_cast<int64_t>(v));
    out.set_min(0);
    out.set_max(static_cast<int64_t>(max_));
    return 0;
  }

 protected:
  uint32_t max_;
  size_t bits_;
};

// Codec of the compressed input axis for one number of positions N. Its
// maximum is the x range (the end of the last segment, 2^x bits) and its bit
// count the x bit count; a position needs x bits + 1 bits of register.
template <size_t N>
class TavoSegFlexLutX : public Lut1D<uint32_t, N> {
 public:
  static_assert(N >= 2, "an axis needs at least two positions");
  static constexpr size_t kMaxSegments = ILumetraTavo::kFlexSegLutMaxSegments;
  using XConfig = ILumetraTavo::FlexSegLutX<uint32_t, kMaxSegments, N>;

  constexpr TavoSegFlexLutX(uint32_t x_range, size_t x_bits)
      : Lut1D<uint32_t, N>(x_range, x_bits) {}

  constexpr uint32_t XRange() const { return this->max_; }
  constexpr size_t XBits() const { return this->bits_; }

  // Compresses N positions, starting at 0 and rising by powers of two, into
  // `xconfig`: a new segment opens at every change of step. The x range is
  // not used. Returns 0, or -22 after an ERROR line (`xconfig` may be partly
  // written); segment entries beyond those in use are left as they were.
  int GenerateXConfigFromPosX(std::span<const uint32_t, N> posx, XConfig& xconfig) const;

  // Expands `xconfig` into N positions, the last segment ending at the x
  // range. Returns 0, or -22 after an ERROR line (`posx` may be partly
  // written).
  int GeneratePosXFromXConfig(const XConfig& xconfig, std::span<uint32_t, N> posx) const;
};

extern template class TavoSegFlexLutX<65>;
extern template class TavoSegFlexLutX<129>;
extern template class TavoSegFlexLutX<257>;

}  // namespace lumetra::tavo
