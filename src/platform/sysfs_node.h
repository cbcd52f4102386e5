// Access to the display driver's panel nodes in sysfs.
//
// The library talks to a panel through two kinds of node: text nodes read
// whole (for example "panel_extinfo") and command nodes, where a command is
// written and the reply read back from offset 0 of the same open node (for
// example "color_data"). Paths are device paths ("/sys/class/drm/...").
//
// The process has one current SysfsAccess. By default it is the real one,
// which performs exactly the file operations on platform::DevicePath(path).
// A host program or a test can install another one (a simulated panel) with
// SetSysfsAccess(); the caller keeps it alive while it is installed.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <memory>
#include <string>

namespace lumetra::platform {

// One open command node. Every operation returns what the system call
// returns (a byte count, or -1 with errno set).
class SysfsNode {
 public:
  virtual ~SysfsNode() = default;
  // Writes `size` bytes at the node's current position.
  virtual ssize_t Write(const void* data, size_t size) = 0;
  // Reads up to `size` bytes at `offset` (pread).
  virtual ssize_t ReadAt(void* data, size_t size, off_t offset) = 0;
};

// Largest text node read. The kernel shows at most a page (4096 bytes) per
// attribute; anything larger is no panel node.
inline constexpr size_t kMaxSysfsNodeSize = size_t{64} << 10;

class SysfsAccess {
 public:
  virtual ~SysfsAccess() = default;
  // Opens the node for reading and writing. Null with errno set on failure.
  virtual std::unique_ptr<SysfsNode> Open(const std::string& path) = 0;
  // Reads the whole text of the node into `out`. False (with `out` holding
  // whatever was read) when the node cannot be opened or read.
  virtual bool ReadText(const std::string& path, std::string* out) = 0;
};

// The real access, on DevicePath(path): Open is open(2) with O_RDWR |
// O_CLOEXEC | O_NONBLOCK (a write or read that would wait fails with
// EAGAIN); Write and ReadAt are write(2) and pread(2); ReadText is
// the bounded node read of platform/bounded_read.h (at most
// kMaxSysfsNodeSize bytes, within kNodeReadTimeout) and logs a WARNING
// naming the node and the reason when it fails; `out` is then empty.
SysfsAccess& RealSysfsAccess();

// The current access (the real one unless another is installed).
SysfsAccess& CurrentSysfsAccess();

// Installs `access` as the current one; null restores the real access.
// Returns the previously installed access (null for the real one).
SysfsAccess* SetSysfsAccess(SysfsAccess* access);

}  // namespace lumetra::platform
