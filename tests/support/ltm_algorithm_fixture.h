// Inputs shared by the tests of the LTM control algorithm.
#pragma once

#include <cstdint>

#include "tavo/ltm/src/algorithm.h"

namespace lumetra::test {

// Hardware parameters of a grid as the kernel images describe it: 64 bins,
// gain fraction bits 10, no offset shift, a 512 x 288 frame.
inline hardware::vantix::isp::blocks::disp_ltm::disp_ltm_v1::DispLtmAlgoParameters LtmHw(
    uint8_t rows = 12, uint8_t columns = 12, uint8_t segments = 8, uint8_t bins = 64) {
  hardware::vantix::isp::blocks::disp_ltm::disp_ltm_v1::DispLtmAlgoParameters hw;
  hw.flag1 = hw.flag2 = 1;
  hw.grid_rows = rows;
  hw.grid_columns = columns;
  hw.segments = segments;
  hw.bins = bins;
  hw.gain_bits = 10;
  hw.offset_shift = 0;
  hw.frame_width = 512;
  hw.frame_height = 288;
  return hw;
}

// The linear tone curve, 65 * i.
inline hardware::vantix::isp::blocks::disp_ltm::disp_ltm_control_v1::ToneMappingCurve
LinearToneCurve() {
  hardware::vantix::isp::blocks::disp_ltm::disp_ltm_control_v1::ToneMappingCurve c;
  c.SetAsLinearCurve();
  return c;
}

}  // namespace lumetra::test
