/*
 * Translates between N explicit positions and segments of constant power-of-two step. Compression
 * records a segment's end only when the step changes, so the end of the last segment is not
 * stored; expansion takes the x range in its place. Since compression does not check that the last
 * position is the x range, callers that need a round trip must check it themselves.
 */
#include "stages/tavo/tavo_seg_flex_lutx.h"

#include <android-base/logging.h>

#include <bit>

namespace lumetra::tavo {

template <size_t N>
int TavoSegFlexLutX<N>::GenerateXConfigFromPosX(std::span<const uint32_t, N> posx,
                                                XConfig& xconfig) const {
  if (posx[0] != 0) {
    LOG(ERROR) << "xs not start from 0";
    return -22;
  }
  // Priming the first step keeps the loop from opening a segment at i = 1; the loop still checks
  // this step. Positions 0, 4, 8, 16, 32 give steps 4, 8, 16, segment ends 8 and 16, and a count
  // of 3.
  xconfig.seg_steps[0] = posx[1] - posx[0];
  size_t k = 0;
  for (size_t i = 1; i < N; ++i) {
    // Taken in 64 bits so that a falling position can never wrap around into
    // a valid rising step.
    const int64_t d = static_cast<int64_t>(posx[i]) - static_cast<int64_t>(posx[i - 1]);
    if (d < 1) {
      LOG(ERROR) << "xlut item [" << i << "]:" << posx[i] << " is not greater than [" << i - 1
                 << "]:" << posx[i - 1];
      return -22;
    }
    if (!std::has_single_bit(static_cast<uint64_t>(d))) {
      LOG(ERROR) << "step " << d << " is not power of 2";
      return -22;
    }
    const uint32_t step = static_cast<uint32_t>(d);
    if (step != xconfig.seg_steps[k]) {
      if (k + 1 >= kMaxSegments) {
        LOG(ERROR) << "segments exceeding limit " << kMaxSegments;
        return -22;
      }
      xconfig.seg_points[k] = posx[i - 1];
      ++k;
      xconfig.seg_steps[k] = step;
    }
  }
  xconfig.seg_count = k + 1;
  xconfig.entry_count = N;
  return 0;
}

template <size_t N>
int TavoSegFlexLutX<N>::GeneratePosXFromXConfig(const XConfig& xconfig,
                                                std::span<uint32_t, N> posx) const {
  if (xconfig.seg_count == 0) {
    LOG(ERROR) << "no segment used";
    return -22;
  }
  if (xconfig.seg_count > kMaxSegments) {
    LOG(ERROR) << "segments exceeding limit " << kMaxSegments << ": seg_count "
               << xconfig.seg_count;
    return -22;
  }
  // 64-bit arithmetic keeps x + step from wrapping when the range is near 2^32.
  const uint64_t x_range = XRange();
  posx[0] = 0;
  size_t written = 1;
  uint64_t start = 0;
  for (size_t k = 0; k < xconfig.seg_count; ++k) {
    const uint64_t step = xconfig.seg_steps[k];
    if (step == 0) {
      LOG(ERROR) << "0 step not supported";
      return -22;
    }
    if (!std::has_single_bit(step)) {
      LOG(ERROR) << "step is not power of 2";
      return -22;
    }
    const uint64_t end = (k + 1 < xconfig.seg_count) ? xconfig.seg_points[k] : x_range;
    if (end <= start || end > x_range) {
      LOG(ERROR) << "invalid segment [" << start << "," << end << "]";
      return -22;
    }
    // With a step that divides the segment, the inner loop lands exactly on `end`, where the next
    // segment starts. Segment end 8, steps 4 and 8 and an x range of 32 expand to 0, 4, 8, 16, 24,
    // 32.
    if ((end - start) % step != 0) {
      LOG(ERROR) << "invalid segment [" << start << ", " << end << "] and steps: " << step;
      return -22;
    }
    for (uint64_t x = start + step; x <= end; x += step) {
      if (written >= N) {
        LOG(ERROR) << "too many entries generated from x config";
        return -22;
      }
      posx[written++] = static_cast<uint32_t>(x);
    }
    start = end;
  }
  if (xconfig.entry_count != written) {
    LOG(ERROR) << "invalid entry count " << xconfig.entry_count << " expect " << written;
    return -22;
  }
  return 0;
}

template class TavoSegFlexLutX<65>;
template class TavoSegFlexLutX<129>;
template class TavoSegFlexLutX<257>;

}  // namespace lumetra::tavo
