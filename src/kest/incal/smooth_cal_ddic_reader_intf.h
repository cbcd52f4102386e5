// Entry of the smooth-calibration DDIC gamma readout: the gamma code tables
// of a panel at one refresh rate, read with the panel family's parser.
#pragma once

#include "kest/incal/ddic_reader_intf.h"
#include "kest/incal/smooth_cal_ddic_reader.h"

namespace lumetra::kest {

class SmoothCalDdicReaderInterface {
 public:
  using PanelData = DdicReaderInterface::PanelData;
  using Result = SmoothCalDdicReader::Result;

  // The panel's tables at `refresh_rate`, by DBV. BOE panels (types 53, 69,
  // 101) and SDC panels (68, 70, 100, 106) are read with
  // SmoothCalDdicReader::Read; the test panels read the test text file
  // "data/ddic_test_data.txt" (type 1, BOE layout) or
  // "data/ddic_test_data_pellow.txt" (type 2, SDC layout), relative to the
  // working directory. 0 or a negative status; -22 after ERROR
  // "Unsupported panel for smooth cal data read: " + name for any other
  // type. `result` is not to be used after a failure.
  static int Read(int refresh_rate, const PanelData& panel, Result& result);
};

}  // namespace lumetra::kest
