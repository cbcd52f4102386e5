/*
 * Stands in for the display driver behind the sysfs access interface. Opening color_data takes one
 * queued fault and fixes it into a Node; a write to that node looks the command up in the panel's
 * reply table and keeps a private copy for the reads that follow. ReadText() serves panel_extinfo
 * whole and takes its fault from the same queue. One mutex guards the state of both panels, so
 * tests may change replies while other threads read. Replies have to be set first, as a command
 * without an entry is refused.
 */
#include "support/ddic_simulator.h"

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "kest/incal/ddic_reader.h"

namespace lumetra::test {

// One open color_data node. The fault chosen at open applies to each write and read made through
// it. Writes go back to the simulator, which therefore has to outlive the node.
class DdicSimulator::Node : public platform::SysfsNode {
 public:
  Node(DdicSimulator* sim, bool secondary, DdicFault fault)
      : sim_(sim), secondary_(secondary), fault_(fault) {}

  ssize_t Write(const void* data, size_t size) override {
    // This failure comes before the command is logged, so Commands() does not show it, while an
    // unknown command is logged first and then refused.
    if (fault_ == DdicFault::kWriteFails) {
      errno = EIO;
      return -1;
    }
    std::string command(static_cast<const char*>(data), size);
    {
      // The lock must end with this block: Answer() takes the same non-recursive mutex, and
      // holding it across that call would deadlock.
      std::lock_guard lock(sim_->mutex_);
      sim_->panels_[secondary_].commands.push_back(command);
    }
    std::optional<std::string> reply = sim_->Answer(secondary_, command);
    // A refused command leaves reply_ alone, so a later read still gives the previous reply.
    if (!reply.has_value()) {
      errno = EINVAL;
      return -1;
    }
    reply_ = *reply;
    // Damages only this node's copy; the stored reply stays whole for the next open. A
    // 96-character reply shrinks to 48 here, while the next two faults keep its length, so a
    // length check alone does not catch them.
    if (fault_ == DdicFault::kShortReply) reply_.resize(reply_.size() / 2);
    if (fault_ == DdicFault::kMalformed) reply_.assign(reply_.size(), 'z');
    if (fault_ == DdicFault::kZeros) reply_.assign(reply_.size(), '0');
    return static_cast<ssize_t>(size);
  }

  ssize_t ReadAt(void* data, size_t size, off_t offset) override {
    if (fault_ == DdicFault::kReadFails) {
      errno = EIO;
      return -1;
    }
    // Also the result of a read before the first write, when reply_ is still empty.
    if (offset < 0 || static_cast<size_t>(offset) >= reply_.size()) return 0;
    const size_t n = std::min(size, reply_.size() - static_cast<size_t>(offset));
    std::memcpy(data, reply_.data() + offset, n);
    return static_cast<ssize_t>(n);
  }

 private:
  DdicSimulator* sim_;
  bool secondary_;
  DdicFault fault_;
  std::string reply_;
};

// Nested simulators must be destroyed in reverse order, because each puts back the access it
// replaced.
DdicSimulator::DdicSimulator() { previous_ = platform::SetSysfsAccess(this); }

DdicSimulator::~DdicSimulator() { platform::SetSysfsAccess(previous_); }

// Type 0x12 and revision 0xA3 give "00A30012" and a newline. The masks hold each number to two
// digits.
std::string DdicSimulator::ExtinfoText(int type, int revision) {
  char buf[32];
  std::snprintf(buf, sizeof(buf), "00%02X00%02X\n", revision & 0xFF, type & 0xFF);
  return buf;
}

void DdicSimulator::SetExtinfo(bool secondary, std::optional<std::string> text) {
  std::lock_guard lock(mutex_);
  panels_[secondary].extinfo = std::move(text);
}

void DdicSimulator::SetRgbwText(bool secondary, std::string text) {
  SetReply(secondary, "0 0", std::move(text));
}

void DdicSimulator::SetRgbwFromModel(bool secondary, const PanelModel& model,
                                     const RgbwTextLayout& layout) {
  SetRgbwText(secondary, EncodeRgbwText(layout, MeasureRgbw(model)));
}

void DdicSimulator::SetReply(bool secondary, const std::string& command, std::string reply) {
  std::lock_guard lock(mutex_);
  panels_[secondary].replies[command] = std::move(reply);
}

// Computes the codes of each rate in desc.ddic_offsets first, then stores the resulting lines one
// by one. Each SetReply() locks separately, so call this before the exchanges it is meant for.
void DdicSimulator::SetGammaFromModel(bool secondary, GammaFamily family, const SmoothDesc& desc,
                                      const PanelModel& model,
                                      const std::map<int, BandShifts>& shifts_by_rate) {
  std::map<int, RateCodes> codes;
  for (const auto& [rate, offsets] : desc.ddic_offsets) {
    auto shifts = shifts_by_rate.find(rate);
    codes[rate] = ModelGammaCodes(model, desc,
                                  shifts == shifts_by_rate.end() ? BandShifts{} : shifts->second);
  }
  for (auto& [command, line] : GammaLines(family, desc, codes)) {
    SetReply(secondary, command, std::move(line));
  }
}

void DdicSimulator::QueueFaults(bool secondary, const std::vector<DdicFault>& faults) {
  std::lock_guard lock(mutex_);
  for (DdicFault f : faults) panels_[secondary].faults.push_back(f);
}

std::vector<std::string> DdicSimulator::Commands(bool secondary) const {
  std::lock_guard lock(mutex_);
  return panels_[secondary].commands;
}

int DdicSimulator::ExtinfoReads(bool secondary) const {
  std::lock_guard lock(mutex_);
  return panels_[secondary].extinfo_reads;
}

// The rest of the path after the directory is compared with bare node names, so PanelSysfsDir()
// has to end in a slash.
bool DdicSimulator::Parse(const std::string& path, bool& secondary, std::string& node) {
  for (bool s : {false, true}) {
    const std::string dir = kest::DdicReader::PanelSysfsDir(s);
    if (path.compare(0, dir.size(), dir) == 0) {
      secondary = s;
      node = path.substr(dir.size());
      return true;
    }
  }
  return false;
}

// The caller must hold mutex_. An empty queue means an undisturbed exchange.
DdicFault DdicSimulator::NextFault(Panel& panel) {
  if (panel.faults.empty()) return DdicFault::kNone;
  DdicFault f = panel.faults.front();
  panel.faults.pop_front();
  return f;
}

std::optional<std::string> DdicSimulator::Answer(bool secondary, const std::string& command) {
  std::lock_guard lock(mutex_);
  const auto& replies = panels_[secondary].replies;
  auto it = replies.find(command);
  if (it == replies.end()) return std::nullopt;
  return it->second;
}

std::unique_ptr<platform::SysfsNode> DdicSimulator::Open(const std::string& path) {
  bool secondary = false;
  std::string node;
  if (!Parse(path, secondary, node) || node != "color_data") {
    errno = ENOENT;
    return nullptr;
  }
  DdicFault fault;
  {
    // Reached only when the path matched, so opening another node uses up no fault.
    std::lock_guard lock(mutex_);
    fault = NextFault(panels_[secondary]);
  }
  if (fault == DdicFault::kOpenFails) {
    errno = ENOENT;
    return nullptr;
  }
  return std::make_unique<Node>(this, secondary, fault);
}

bool DdicSimulator::ReadText(const std::string& path, std::string* out) {
  out->clear();
  bool secondary = false;
  std::string node;
  if (!Parse(path, secondary, node) || node != "panel_extinfo") return false;
  std::lock_guard lock(mutex_);
  Panel& panel = panels_[secondary];
  // Counted before the fault is looked at, so failed reads are included.
  ++panel.extinfo_reads;
  const DdicFault fault = NextFault(panel);
  if (!panel.extinfo.has_value() || fault == DdicFault::kOpenFails ||
      fault == DdicFault::kReadFails) {
    return false;
  }
  *out = *panel.extinfo;
  // kWriteFails, kMalformed and kZeros have no effect on this node but are still taken from the
  // queue.
  if (fault == DdicFault::kShortReply) out->resize(out->size() / 2);
  return true;
}

}  // namespace lumetra::test
