/*
 * Builds plain inputs for the tone-mapping code: fixed grid parameters and a histogram that is the
 * same in every cell.
 */
#include "support/ltm_frames.h"

#include "platform/drm_vs_ltm.h"

namespace lumetra::test {

LtmAlgoParameters FullGridLtmParameters() {
  LtmAlgoParameters hw;
  hw.segments = 8;
  hw.grid_columns = 12;
  hw.grid_rows = 12;
  hw.gain_bits = 10;
  hw.offset_shift = 0;
  hw.frame_width = 230;
  hw.frame_height = 512;
  hw.bins = 64;
  return hw;
}

// Bins are innermost: with 64 bins, bin 5 of cell 2 is element 133. Keep [lo, hi) within the bins
// of one cell, or counts land in a neighbour.
std::vector<uint16_t> BandLtmHistogram(int lo, int hi, uint16_t per_bin) {
  std::vector<uint16_t> counts(kLtmHistogramCounts, 0);
  for (size_t cell = 0; cell < kLtmMaxGridRows * kLtmMaxGridCols; ++cell) {
    for (int bin = lo; bin < hi; ++bin) counts[cell * kLtmMaxHistogramBins + bin] = per_bin;
  }
  return counts;
}

}  // namespace lumetra::test
