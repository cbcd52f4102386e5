// Synthetic local-tone-mapping frames for tests and benchmarks: the
// hardware parameters of a full grid and histograms of a simple shape.
#pragma once

#include <cstdint>
#include <vector>

#include "tavo/ltm/src/algorithm.h"

namespace lumetra::test {

using LtmAlgoParameters =
    ::hardware::vantix::isp::blocks::disp_ltm::disp_ltm_v1::DispLtmAlgoParameters;

// The parameters the DQE reads from fresh LTM images after a present with
// a 1080 x 2400 region of interest: 12 x 12 cells, 8 segments, gain
// fraction bits 10, offset shift 0, 230 x 512 samples, 64 bins.
LtmAlgoParameters FullGridLtmParameters();

// Counts of a full 12 x 12 x 64 grid in which every cell holds `per_bin`
// counts in each bin of [lo, hi) and none elsewhere.
std::vector<uint16_t> BandLtmHistogram(int lo, int hi, uint16_t per_bin);

}  // namespace lumetra::test
