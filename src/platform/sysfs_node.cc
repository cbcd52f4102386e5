/*
 * Implements panel node access with plain file calls and selects the access in use through one
 * atomic pointer. Open yields a node that owns its descriptor, while ReadText opens and reads in a
 * single call. A node already open keeps working on its own descriptor after SetSysfsAccess
 * installs another access.
 */
#include "platform/sysfs_node.h"

#include <android-base/logging.h>
#include <android-base/unique_fd.h>
#include <fcntl.h>
#include <unistd.h>

#include <atomic>

#include "platform/bounded_read.h"
#include "platform/device_path.h"

namespace lumetra::platform {
namespace {

class RealNode : public SysfsNode {
 public:
  explicit RealNode(android::base::unique_fd fd) : fd_(std::move(fd)) {}
  // A 10-byte write moves the position to 10, where the next one starts; ReadAt uses pread, which
  // ignores and preserves it. An EINTR reaches the caller here, whereas Open retries it.
  ssize_t Write(const void* data, size_t size) override { return write(fd_.get(), data, size); }
  ssize_t ReadAt(void* data, size_t size, off_t offset) override {
    return pread(fd_.get(), data, size, offset);
  }

 private:
  android::base::unique_fd fd_;
};

class RealAccess : public SysfsAccess {
 public:
  std::unique_ptr<SysfsNode> Open(const std::string& path) override {
    // Opened without blocking, so that a node that is no sysfs attribute
    // (a FIFO, a device waiting for input) fails its write or read at once
    // instead of holding the caller.
    android::base::unique_fd fd(TEMP_FAILURE_RETRY(
        open(DevicePath(path).c_str(), O_RDWR | O_CLOEXEC | O_NOCTTY | O_NONBLOCK)));
    if (fd.get() < 0) return nullptr;
    return std::make_unique<RealNode>(std::move(fd));
  }
  bool ReadText(const std::string& path, std::string* out) override {
    const int status = ReadNode(DevicePath(path), kMaxSysfsNodeSize, out);
    if (status == 0) return true;
    // The log names the path the caller passed, not the one DevicePath made of it.
    LOG(WARNING) << "cannot read sysfs node " << path << ": "
                 << ReadFailureText(status, kMaxSysfsNodeSize);
    return false;
  }
};

std::atomic<SysfsAccess*> g_installed{nullptr};

}  // namespace

SysfsAccess& RealSysfsAccess() {
  static RealAccess* real = new RealAccess;
  return *real;
}

SysfsAccess& CurrentSysfsAccess() {
  SysfsAccess* installed = g_installed.load(std::memory_order_acquire);
  return installed != nullptr ? *installed : RealSysfsAccess();
}

SysfsAccess* SetSysfsAccess(SysfsAccess* access) {
  return g_installed.exchange(access, std::memory_order_acq_rel);
}

}  // namespace lumetra::platform
