// Helpers shared by the fuzz targets and their seed generator.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <map>
#include <string>
#include <system_error>
#include <vector>

namespace lumetra::fuzz {

// Every target's LLVMFuzzerInitialize (defined with these helpers) calls
// SilenceLogs().

// A broken promise of the code under test (for instance a decoded table
// that cannot be written back) is a finding; the line of the broken one is
// printed first.
inline void Require(bool ok, const char* file = __builtin_FILE(), int line = __builtin_LINE()) {
  if (ok) return;
  fprintf(stderr, "requirement at %s:%d not met\n", file, line);
  __builtin_trap();
}

// Drops every log line (they are still formatted, so the formatting code is
// fuzzed too) and the Protocol Buffers runtime's own messages, unless the
// environment sets LUMETRA_FUZZ_LOG.
void SilenceLogs();

// A regular file in memory (memfd) holding the input, reachable by path, so
// that the loaders read it as they read any calibration file.
class MemoryFile {
 public:
  MemoryFile();
  ~MemoryFile();
  MemoryFile(const MemoryFile&) = delete;
  MemoryFile& operator=(const MemoryFile&) = delete;
  // Replaces the content; false when the file could not be written.
  bool Write(const uint8_t* data, size_t size);
  const std::string& path() const { return path_; }

 private:
  int fd_ = -1;
  std::string path_;
};

// Service request values from fuzz input. Each value is a tag byte and a
// payload: tag % 3 == 0: a little-endian int32; 1: a raw double (8 bytes);
// 2: one byte choosing a special value (NaN, infinities, -0, 0.5, 1e300,
// -1e-300, the largest uint32 and one above it).
class ValueReader {
 public:
  ValueReader(const uint8_t* data, size_t size) : data_(data), size_(size) {}
  bool Empty() const { return pos_ >= size_; }
  // The next byte (0 at the end).
  uint8_t Byte();
  // The next value (0 at the end).
  double Value();
  // Every value left.
  std::vector<double> Rest();

 private:
  const uint8_t* data_;
  size_t size_;
  size_t pos_ = 0;
};

// The encoding ValueReader reads: integral values as int32, others raw.
void AppendValue(std::string& out, double value);

// The checkout the targets were built from (its data/sample_panel seeds the
// device roots of the targets that need a panel).
std::string SourceDir();

// A device root of the target's own: a new directory below
// LUMETRA_DEVICE_ROOT when that is set, else below /dev/shm when it can be
// written, else below TMPDIR (or /tmp), made the process's device root for
// good; the target writes nowhere else. It is
// removed when the process exits normally. Targets keep one in a static.
class FuzzDeviceRoot {
 public:
  FuzzDeviceRoot();
  FuzzDeviceRoot(const FuzzDeviceRoot&) = delete;
  FuzzDeviceRoot& operator=(const FuzzDeviceRoot&) = delete;

  const std::string& path() const { return path_; }
  // The host path of a device path under the root.
  std::string Host(const std::string& device_path) const { return path_ + device_path; }
  // Copies the tree below `source` into the root.
  void CopyFrom(const std::string& source);
  // Writes `bytes` at a device path, creating its directories.
  void WriteFile(const std::string& device_path, const std::string& bytes);
  // Remembers every file below the root, so that Restore() can bring the
  // tree back to it.
  void Snapshot();
  // Removes what was added below the root since Snapshot() and writes back
  // every remembered file that changed or went away.
  void Restore();

 private:
  struct Kept {
    std::string bytes;
    ino_t inode = 0;
    int64_t mtime_ns = 0;
  };
  std::string path_;
  std::map<std::string, Kept> kept_;
  std::error_code ignored_;
};

}  // namespace lumetra::fuzz
