// Helpers shared by the fuzz targets and their seed generator.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace lumetra::fuzz {

// Every target's LLVMFuzzerInitialize (defined with these helpers) calls
// SilenceLogs().

// A broken promise of the code under test (for instance a decoded table
// that cannot be written back) is a finding.
inline void Require(bool ok) {
  if (!ok) __builtin_trap();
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

}  // namespace lumetra::fuzz
