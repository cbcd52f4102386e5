/*
 * Gives tests scratch directories and puts process-wide state back when they end. TempDir owns a
 * directory and removes it in its destructor; the guards for the working directory and the device
 * root read the old value first, set the new one and restore the old on destruction, so
 * overlapping guards must end in reverse order. The free functions copy, read, write and list
 * files.
 */
#include "support/temp_dir.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <system_error>

#include "platform/device_path.h"

namespace lumetra::test {

TempDir::TempDir() {
  std::error_code ec;
  std::filesystem::path base = std::filesystem::temp_directory_path(ec);
  if (ec) base = "/tmp";
  // mkdtemp overwrites the six X in place, so it needs a writable buffer; when it fails path_
  // stays empty, which the destructor tests for.
  std::string templ = (base / "lumetra-test-XXXXXX").string();
  if (mkdtemp(templ.data()) != nullptr) path_ = templ;
}

TempDir::~TempDir() {
  if (path_.empty()) return;
  std::error_code ec;
  // Tests may leave read-only directories behind; make them writable first.
  for (auto it = std::filesystem::recursive_directory_iterator(path_, ec);
       !ec && it != std::filesystem::recursive_directory_iterator(); it.increment(ec)) {
    // The walk yields a directory before opening it, so the rights added here let the next
    // increment descend into it.
    std::filesystem::permissions(it->path(), std::filesystem::perms::owner_all,
                                 std::filesystem::perm_options::add, ec);
  }
  std::filesystem::remove_all(path_, ec);
}

std::string TempDir::File(const std::string& name) const { return path_ + "/" + name; }

ScopedWorkingDir::ScopedWorkingDir() {
  std::error_code ec;
  previous_ = std::filesystem::current_path(ec).string();
  std::filesystem::current_path(dir_.path(), ec);
}

ScopedWorkingDir::~ScopedWorkingDir() {
  std::error_code ec;
  // Runs before dir_ is destroyed, so the process has left the directory by the time it is
  // removed.
  std::filesystem::current_path(previous_, ec);
}

DeviceRootAt::DeviceRootAt(const std::string& root) : previous_(platform::DeviceRoot()) {
  platform::SetDeviceRoot(root);
}

DeviceRootAt::~DeviceRootAt() { platform::SetDeviceRoot(previous_); }

std::string ScopedDeviceRoot::Prepare(const std::string& device_path) const {
  std::string host = platform::DevicePath(device_path);
  std::error_code ec;
  std::filesystem::create_directories(std::filesystem::path(host).parent_path(), ec);
  return host;
}

bool MakeServedDeviceRoot(const std::string& panel_dir, const std::string& root) {
  std::error_code ec;
  std::filesystem::copy(panel_dir, root, std::filesystem::copy_options::recursive, ec);
  // ec decides the result, because create_directories also returns false for a directory that
  // already exists.
  if (!ec) std::filesystem::create_directories(root + "/dev/socket", ec);
  return !ec;
}

std::string ReadWholeFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

void WriteWholeFile(const std::string& path, const std::string& data) {
  std::ofstream(path, std::ios::binary | std::ios::trunc) << data;
}

std::vector<std::string> DirEntries(const std::string& dir) {
  std::vector<std::string> names;
  for (const auto& e : std::filesystem::directory_iterator(dir)) {
    names.push_back(e.path().filename().string());
  }
  // The iterator's own order is unspecified.
  std::sort(names.begin(), names.end());
  return names;
}

bool MakeSparseFile(const std::string& path, long long size) {
  const int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd < 0) return false;
  const bool ok = ftruncate(fd, static_cast<off_t>(size)) == 0;
  close(fd);
  return ok;
}

}  // namespace lumetra::test
