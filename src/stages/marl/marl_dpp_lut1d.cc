#include "stages/marl/marl_dpp_lut1d.h"

#include <android-base/logging.h>

#include <algorithm>
#include <limits>

namespace lumetra::marl {
namespace {

uint32_t MaxFromBits(size_t bits, bool last_is_delta) {
  // A register of 32 bits or more cannot hold 2^bits; the largest code is
  // then the largest 32-bit value.
  if (bits >= 32) return std::numeric_limits<uint32_t>::max();
  const uint64_t power = uint64_t{1} << bits;
  return static_cast<uint32_t>(last_is_delta ? power - 1 : power);
}

}  // namespace

template <typename T, size_t N>
MarlDppLut1D<T, N>::MarlDppLut1D(const size_t& bits, uint32_t x_range, bool last_is_delta)
    : max_(MaxFromBits(bits, last_is_delta)), x_range_(x_range), last_is_delta_(last_is_delta) {}

template <typename T, size_t N>
int MarlDppLut1D<T, N>::PopulateLinear(Table& table) const {
  // For 33 entries this is (x range + 1) >> 5.
  const uint64_t step = (static_cast<uint64_t>(x_range_) + 1) / (N - 1);
  for (size_t i = 0; i + 1 < N; ++i) table[i] = static_cast<T>(i * step);
  if (!last_is_delta_) {
    table[N - 1] = static_cast<T>(x_range_);
  } else {
    const uint64_t last = static_cast<uint64_t>(x_range_) - (N - 2) * step;
    table[N - 1] = static_cast<T>(std::min<uint64_t>(max_, last));
  }
  return 0;
}

template <typename T, size_t N>
int MarlDppLut1D<T, N>::PopulateFromService(Table& table, const svc::Lut& lut,
                                            bool check_last) const {
  // The checks below read the view, so it must lie inside its request.
  if (lut.size != 0 && !lut.Valid()) return -22;

  if (lut.size >= 2) {
    for (size_t i = 1; i < lut.size; ++i) {
      const double prev = lut[i - 1];
      double value = lut[i];
      if (last_is_delta_ && i + 1 == lut.size) value += prev;
      // Written as "inside" so that a NaN never passes.
      if (!(value >= prev)) {
        LOG(ERROR) << "dpp lut does not have SVC_VEC_MONO_INC | SVC_VEC_LAST_IS_DELTA"
                   << " error: " << -22;
        return -22;
      }
    }
    if (check_last) {
      double last = lut[lut.size - 1];
      if (last_is_delta_) last += lut[lut.size - 2];
      // A last position that is not a number or does not fit 32 bits cannot
      // be the x range.
      constexpr double kLimit = 4294967296.0;
      if (!(last >= 0.0 && last < kLimit) || static_cast<uint32_t>(last) != x_range_) {
        LOG(ERROR) << "dpp lut last item is not " << x_range_;
        return -22;
      }
    }
  }

  if (int status = lut.VerifyLutRange(0.0, static_cast<double>(max_)); status != 0) {
    return status;
  }
  if (lut.size != N) return -22;

  for (size_t i = 0; i < N; ++i) table[i] = static_cast<T>(lut[i]);
  return 0;
}

template <typename T, size_t N>
int MarlDppLut1D<T, N>::OutputToService(const Table& table, std::vector<double>& out) const {
  for (const T& value : table) out.push_back(static_cast<double>(value));
  return 0;
}

template class MarlDppLut1D<uint32_t, 33>;

}  // namespace lumetra::marl
