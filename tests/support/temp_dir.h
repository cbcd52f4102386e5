// A directory that exists for the life of a test and is removed after it.
#pragma once

#include <string>
#include <vector>

namespace lumetra::test {

class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

  const std::string& path() const { return path_; }
  // path() + "/" + name
  std::string File(const std::string& name) const;

 private:
  std::string path_;
};

// Makes a fresh temporary directory the working directory for its lifetime,
// for code that reads paths relative to it.
class ScopedWorkingDir {
 public:
  ScopedWorkingDir();
  ~ScopedWorkingDir();
  const std::string& path() const { return dir_.path(); }
  std::string File(const std::string& name) const { return dir_.File(name); }

 private:
  TempDir dir_;
  std::string previous_;
};

// Moves the device root to `root` for its lifetime; the previous root comes
// back on destruction.
class DeviceRootAt {
 public:
  explicit DeviceRootAt(const std::string& root);
  ~DeviceRootAt();
  DeviceRootAt(const DeviceRootAt&) = delete;
  DeviceRootAt& operator=(const DeviceRootAt&) = delete;

 private:
  std::string previous_;
};

// Moves the device root into a fresh temporary directory for its lifetime,
// so code that uses device paths reads and writes there.
class ScopedDeviceRoot {
 public:
  ScopedDeviceRoot() = default;
  const std::string& root() const { return dir_.path(); }
  // Creates the parent directories of a device path under the root and
  // returns the host path of `device_path`.
  std::string Prepare(const std::string& device_path) const;

 private:
  TempDir dir_;
  DeviceRootAt at_{dir_.path()};
};

// Makes `root` a device root like the build's sample device: a copy of the
// panel directory `panel_dir` (the bundled sample panel) with the service
// socket directory, so that a composer run there serves the calibration
// service. False when the copy cannot be made.
bool MakeServedDeviceRoot(const std::string& panel_dir, const std::string& root);

// The whole content of a file ("" when it cannot be read), and a file
// created or emptied and given `data`.
std::string ReadWholeFile(const std::string& path);
void WriteWholeFile(const std::string& path, const std::string& data);
// A file of `size` bytes that takes no disk (false when it cannot be made).
bool MakeSparseFile(const std::string& path, long long size);
// The names in a directory, sorted.
std::vector<std::string> DirEntries(const std::string& dir);

}  // namespace lumetra::test
