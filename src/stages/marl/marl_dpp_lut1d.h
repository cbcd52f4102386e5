// Codec of the position list of a DPP 1D LUT (the 33 knot positions of the
// DTM stage): the evenly spaced identity list and the conversions to and from
// the calibration service's form.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <vector>

#include "common/service_data.h"

namespace lumetra::marl {

template <typename T, size_t N>
class MarlDppLut1D {
  static_assert(N >= 2);

 public:
  using Table = std::array<T, N>;

  // `bits` fixes the largest value an entry may take: 2^bits - 1 when the last
  // entry stores the distance from the previous position (`last_is_delta`),
  // 2^bits otherwise. `x_range` is the input range the list spans, the real
  // last position.
  MarlDppLut1D(const size_t& bits, uint32_t x_range, bool last_is_delta);

  uint32_t MaxValue() const { return max_; }
  uint32_t XRange() const { return x_range_; }
  bool LastIsDelta() const { return last_is_delta_; }

  // N evenly spaced positions ending at the x range (or, with last-is-delta,
  // ending with the width of the last interval). Always 0.
  int PopulateLinear(Table& table) const;

  // From the service form. The values must rise (the last one read as a
  // delta when last-is-delta), the real last position must equal the x range
  // when `check_last` is set, every value must lie in [0, maximum] (-34) and
  // there must be exactly N of them. 0, -22 or -34.
  int PopulateFromService(Table& table, const svc::Lut& lut, bool check_last) const;

  // Appends the N values as doubles. Always 0.
  int OutputToService(const Table& table, std::vector<double>& out) const;

 private:
  uint32_t max_;
  uint32_t x_range_;
  bool last_is_delta_;
};

extern template class MarlDppLut1D<uint32_t, 33>;

}  // namespace lumetra::marl
