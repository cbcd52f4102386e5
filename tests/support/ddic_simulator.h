// A simulated display driver for the panel readout tests and host programs:
// answers the panel nodes of the primary and the secondary panel through
// platform::SysfsAccess, so that code reading "/sys/class/drm/card0-DSI-N/
// panel/..." talks to it instead of the real driver.
//
//   "panel_extinfo"  read whole: the panel's extended-info text
//   "color_data"     a command written, then the reply read from offset 0:
//                    "0 0" gives the 96-character RGBW text; the
//                    smooth-calibration gamma commands ("1 N") the lines
//                    set with SetGammaFromModel(); any other command the
//                    reply set with SetReply(); an unknown command fails
//                    the write with EINVAL
//
// Faults can be queued per panel; each exchange with "color_data" (and each
// read of "panel_extinfo") takes the next one. The simulator installs
// itself on construction and restores the previous access on destruction.
// Thread-safe.
#pragma once

#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "platform/sysfs_node.h"
#include "support/ddic_fixture.h"
#include "support/panel_fixture.h"
#include "support/smooth_cal_fixture.h"

namespace lumetra::test {

enum class DdicFault {
  kNone,
  kOpenFails,   // the node does not open (ENOENT)
  kWriteFails,  // the command write fails (EIO)
  kReadFails,   // reading the reply fails (EIO)
  kShortReply,  // the reply ends after half of it
  kMalformed,   // a reply of the right length that is not hexadecimal
  kZeros,       // a reply of the right length holding only '0'
};

class DdicSimulator : public platform::SysfsAccess {
 public:
  DdicSimulator();
  ~DdicSimulator() override;
  DdicSimulator(const DdicSimulator&) = delete;
  DdicSimulator& operator=(const DdicSimulator&) = delete;

  // Extended-info text of a panel; nullopt makes the node unreadable.
  void SetExtinfo(bool secondary, std::optional<std::string> text);
  // "panel_extinfo" text for a type and revision ("00" + rev + "00" + type
  // as two-digit hexadecimal numbers and a newline, as the driver prints).
  static std::string ExtinfoText(int type, int revision);
  // Reply to "0 0".
  void SetRgbwText(bool secondary, std::string text);
  // The model's RGBW text in `layout`.
  void SetRgbwFromModel(bool secondary, const PanelModel& model, const RgbwTextLayout& layout);
  // Reply to any other command (for example "1 2").
  void SetReply(bool secondary, const std::string& command, std::string reply);
  // Replies to the gamma commands of `desc` for every rate it has offsets
  // for, in the layout of `family`, from the model's gamma codes
  // (smooth_cal_fixture.h); the codes of a rate are shifted by
  // shifts_by_rate[rate] (none when absent).
  void SetGammaFromModel(bool secondary, GammaFamily family, const SmoothDesc& desc,
                         const PanelModel& model,
                         const std::map<int, BandShifts>& shifts_by_rate = {});
  // Faults for the next exchanges, in order.
  void QueueFaults(bool secondary, const std::vector<DdicFault>& faults);

  // Commands written to "color_data", in order.
  std::vector<std::string> Commands(bool secondary) const;
  // Reads of "panel_extinfo".
  int ExtinfoReads(bool secondary) const;

  // platform::SysfsAccess
  std::unique_ptr<platform::SysfsNode> Open(const std::string& path) override;
  bool ReadText(const std::string& path, std::string* out) override;

 private:
  struct Panel {
    std::optional<std::string> extinfo;
    std::map<std::string, std::string> replies;
    std::deque<DdicFault> faults;
    std::vector<std::string> commands;
    int extinfo_reads = 0;
  };
  class Node;

  // Which panel and node a path names; false for any other path.
  static bool Parse(const std::string& path, bool& secondary, std::string& node);
  DdicFault NextFault(Panel& panel);
  std::optional<std::string> Answer(bool secondary, const std::string& command);

  mutable std::mutex mutex_;
  Panel panels_[2];
  platform::SysfsAccess* previous_ = nullptr;
};

}  // namespace lumetra::test
