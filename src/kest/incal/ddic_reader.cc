/*
 * Derives a panel's type, revision and build stage from its name and a sysfs text, and decides
 * from the type whether its DDIC can or must be read. The PanelData constructor fills in type and
 * revision, on which PanelSupportsDdicRead, PanelReadRequired and PanelStage then work. Apart from
 * that, it keeps two version strings for the whole process behind one mutex and offers a
 * command-and-reply helper for sysfs nodes.
 */
#include "kest/incal/ddic_reader.h"

#include <android-base/logging.h>
#include <android-base/strings.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstring>
#include <mutex>

#include "platform/sysfs_node.h"

namespace lumetra::kest {
namespace {

constexpr std::array<uint16_t, 22> kSupportedPanelTypes = {1,   2,   53,  64,  66,  68,  69,  70,
                                                           72,  96,  98,  100, 101, 102, 104, 106,
                                                           128, 130, 132, 133, 134, 136};

// Runs from the latest stage to the earliest; the spellings must match what PanelStage returns.
constexpr std::array<const char*, 7> kStageOrder = {"mp",   "pvt",      "dvt",   "evt1p1",
                                                    "evt1", "proto1p1", "proto1"};

// Hexadecimal digits from the start of `text` up to the first other
// character; 0 when there is none.
uint32_t LeadingHex(std::string_view text) {
  uint32_t value = 0;
  for (char c : text) {
    const int digit = DdicReader::HexDigit(c);
    if (digit < 0) break;
    // For example, "1f" followed by a newline gives 1 * 16 + 15 = 31. More than eight digits would
    // lose the high ones; the callers here pass two.
    value = value * 16 + static_cast<uint32_t>(digit);
  }
  return value;
}

struct Versions {
  std::mutex mutex;
  std::string ddic_offset;
  std::string aical_plugin;
};

// Created on first use and not destroyed, so the accessors still work during process shutdown.
// They return copies, so no reference outlives the lock.
Versions& ProcessVersions() {
  static Versions* versions = new Versions;
  return *versions;
}

}  // namespace

DdicReaderInterface::PanelData::PanelData(const std::string& panel_name,
                                          const std::string& panel_serial)
    : name(panel_name), serial(panel_serial) {
  using android::base::EndsWith;
  using android::base::StartsWith;
  is_secondary = EndsWith(name, "vumo") || EndsWith(name, "oplub") || EndsWith(name, "trask");
  if (StartsWith(name, "test_")) {
    // Test panels get their type from the name alone and never touch sysfs: a name ending in "sdc"
    // gets 2, others 1.
    panel_type = EndsWith(name, "sdc") ? 2 : 1;
    return;
  }
  if (!StartsWith(name, "kalvor-")) return;

  const std::string path = DdicReader::PanelSysfsDir(is_secondary) + "panel_extinfo";
  std::string text;
  // Characters 2-3 hold the revision and 6-7 the type, both hexadecimal: "00240035" gives revision
  // 0x24 = 36 and type 0x35 = 53. Text of exactly six characters still passes, with an empty type
  // field that reads as 0.
  if (platform::CurrentSysfsAccess().ReadText(path, &text) && text.size() >= 6) {
    panel_revision = static_cast<int32_t>(LeadingHex(std::string_view(text).substr(2, 2)));
    panel_type =
        ToPanelType(static_cast<uint16_t>(LeadingHex(std::string_view(text).substr(6, 2))));
    return;
  }
  LOG(WARNING) << "invalid extinfo at " << path << ": " << text;
  LOG(WARNING) << "Failed to find panel type and revision for panel " << name << ".";
}

// Maps each type outside the supported list to 0, which the other methods take as unknown.
uint16_t DdicReaderInterface::ToPanelType(uint16_t raw) {
  return std::find(kSupportedPanelTypes.begin(), kSupportedPanelTypes.end(), raw) !=
                 kSupportedPanelTypes.end()
             ? raw
             : 0;
}

bool DdicReaderInterface::PanelSupportsDdicRead(const PanelData& panel) {
  return ToPanelType(panel.panel_type) != 0;
}

bool DdicReaderInterface::PanelReadRequired(const PanelData& panel) {
  // Types 1 and 2, which the constructor gives to test panels, skip the data file check
  // altogether.
  if (panel.panel_type == 1 || panel.panel_type == 2) return false;
  return DdicReader::PanelReadRequired(panel);
}

std::string DdicReaderInterface::GetDdicOffsetVersion() {
  Versions& v = ProcessVersions();
  std::lock_guard lock(v.mutex);
  return v.ddic_offset;
}

std::string DdicReaderInterface::GetAicalPluginVersion() {
  Versions& v = ProcessVersions();
  std::lock_guard lock(v.mutex);
  return v.aical_plugin;
}

void DdicReaderInterface::SetDdicOffsetVersion(const std::string& version) {
  Versions& v = ProcessVersions();
  std::lock_guard lock(v.mutex);
  v.ddic_offset = version;
}

void DdicReaderInterface::SetAicalPluginVersion(const std::string& version) {
  Versions& v = ProcessVersions();
  std::lock_guard lock(v.mutex);
  v.aical_plugin = version;
}

int DdicReader::HexDigit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

std::string DdicReader::PanelSysfsDir(bool is_secondary) {
  return is_secondary ? "/sys/class/drm/card0-DSI-2/panel/" : "/sys/class/drm/card0-DSI-1/panel/";
}

const std::array<const char*, 7>& DdicReader::StageOrder() { return kStageOrder; }

// Each test is an upper bound, so their ascending order matters. Types 72 and 104 have their own
// scale: revision 100 is "evt1" there but "dvt" for type 68. On the common scale, type 53 stays
// "proto1" up to revision 35, so 36 is "proto1p1".
std::string DdicReader::PanelStage(const PanelData& panel) {
  const uint16_t t = panel.panel_type;
  const int32_t r = panel.panel_revision;
  if (t == 72 || t == 104) {
    if (r < 8) return "proto1";
    if (r < 96) return "proto1p1";
    if (r < 104) return "evt1";
    if (r < 128) return "evt1p1";
    if (r < 144) return "dvt";
    return "mp";
  }
  if (t == 0) return "mp";
  if (r < 4 || (t == 53 && r < 36)) return "proto1";
  if (r < 64) return "proto1p1";
  if (r < 68) return "evt1";
  if (r < 96) return "evt1p1";
  if (r < 128) return "dvt";
  if (r < 160) return "pvt";
  return "mp";
}

// `reply` must have room for size + 1 bytes because of the terminating zero. Command and reply go
// through the same open node, and the command is sent without its own terminator.
bool DdicReader::WriteThenReadFromSysfsNode(const std::string& path, const char* command,
                                            char* reply, size_t size) {
  std::unique_ptr<platform::SysfsNode> node = platform::CurrentSysfsAccess().Open(path);
  if (node == nullptr) {
    LOG(ERROR) << "Could not open sysfs node " << path;
    return false;
  }
  const size_t length = std::strlen(command);
  size_t written = 0;
  while (written < length) {
    ssize_t n = node->Write(command + written, length - written);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      LOG(ERROR) << "write to sysfs " << path << " failed";
      return false;
    }
    written += static_cast<size_t>(n);
  }
  size_t got = 0;
  while (got < size) {
    ssize_t n = node->ReadAt(reply + got, size - got, static_cast<off_t>(got));
    if (n < 0 && errno == EINTR) continue;
    // End of data before `size` bytes is a failure too, so `size` must not exceed what the node
    // delivers. After a failure `reply` may be partly filled and lacks the terminator.
    if (n <= 0) {
      LOG(ERROR) << "read from sysfs " << path << " failed";
      return false;
    }
    got += static_cast<size_t>(n);
  }
  reply[size] = '\0';
  LOG(DEBUG) << reply;
  return true;
}

}  // namespace lumetra::kest
