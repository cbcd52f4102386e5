// Smooth-calibration DDIC gamma readout: the per-panel descriptors that say
// where a panel's DDIC keeps the gamma code tables of each DBV band and
// refresh rate.
//
// The descriptor tables are built once, before the library is first used,
// and never change.
#pragma once

#include <cstdint>
#include <map>
#include <utility>
#include <vector>

#include "kest/ddic_reader_intf.h"

namespace lumetra::kest {

class SmoothCalDdicReader {
 public:
  using PanelData = DdicReaderInterface::PanelData;

  // Where one refresh rate's codes are: characters from the start of the
  // line, and an offset added to the DDIC index of every band.
  struct DdicOffsets {
    uint32_t char_offset = 0;
    int32_t index_offset = 0;
    bool operator==(const DdicOffsets&) const = default;
  };

  struct SmoothDdicDescriptor {
    bool is_secondary = false;   // reads go to the DSI-2 panel directory
    uint64_t channel_chars = 0;  // a multiple of 4
    uint64_t line_chars = 0;     // characters read per command, at most 1537
    std::vector<uint32_t> gray_levels;
    std::vector<std::pair<uint32_t, uint32_t>> dbv_ddic_index;  // (DBV, DDIC index)
    std::map<int32_t, DdicOffsets> ddic_offsets;                // by refresh rate (Hz)
    uint32_t xor_mask = 0;                                      // XORed into every SDC code
    bool operator==(const SmoothDdicDescriptor&) const = default;
  };

  virtual ~SmoothCalDdicReader() = default;

  // Copies the panel's descriptor into `desc`. 0, or -22 after ERROR
  // "Unsupported panel for smooth cal data read: " + name for a panel type
  // without one (`desc` untouched).
  static int DescriptorForPanel(const PanelData& panel, SmoothDdicDescriptor& desc);
};

}  // namespace lumetra::kest
