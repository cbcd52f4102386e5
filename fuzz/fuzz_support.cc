#include "fuzz_support.h"

#include <android-base/logging.h>
#include <google/protobuf/stubs/logging.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cmath>
#include <cstdlib>
#include <cstring>
#include <limits>

namespace lumetra::fuzz {

void SilenceLogs() {
  google::protobuf::SetLogHandler(nullptr);
  // LUMETRA_FUZZ_LOG=1 keeps the log lines on stderr, to see why an input
  // was refused or crashed.
  if (getenv("LUMETRA_FUZZ_LOG") != nullptr) {
    android::base::SetLogger(android::base::StderrLogger);
    return;
  }
  android::base::SetLogger([](android::base::LogId, android::base::LogSeverity, const char*,
                              const char*, unsigned int, const char*) {});
  android::base::SetAborter([](const char* message) {
    // A fatal log line is a finding.
    fprintf(stderr, "fatal log line: %s\n", message);
    abort();
  });
}

MemoryFile::MemoryFile() {
  fd_ = memfd_create("lumetra-fuzz", MFD_CLOEXEC);
  if (fd_ >= 0) path_ = "/proc/self/fd/" + std::to_string(fd_);
}

MemoryFile::~MemoryFile() {
  if (fd_ >= 0) close(fd_);
}

bool MemoryFile::Write(const uint8_t* data, size_t size) {
  if (fd_ < 0 || ftruncate(fd_, 0) != 0) return false;
  size_t done = 0;
  while (done < size) {
    ssize_t n = pwrite(fd_, data + done, size - done, static_cast<off_t>(done));
    if (n <= 0) return false;
    done += static_cast<size_t>(n);
  }
  return true;
}

uint8_t ValueReader::Byte() { return pos_ < size_ ? data_[pos_++] : 0; }

double ValueReader::Value() {
  if (Empty()) return 0.0;
  switch (Byte() % 3) {
    case 0: {
      uint32_t u = 0;
      for (int i = 0; i < 4; ++i) u |= static_cast<uint32_t>(Byte()) << (8 * i);
      return static_cast<double>(static_cast<int32_t>(u));
    }
    case 1: {
      uint64_t u = 0;
      for (int i = 0; i < 8; ++i) u |= static_cast<uint64_t>(Byte()) << (8 * i);
      double d;
      std::memcpy(&d, &u, sizeof(d));
      return d;
    }
    default: {
      static const double kSpecial[] = {std::numeric_limits<double>::quiet_NaN(),
                                        std::numeric_limits<double>::infinity(),
                                        -std::numeric_limits<double>::infinity(),
                                        -0.0,
                                        0.5,
                                        1e300,
                                        -1e-300,
                                        4294967295.0,
                                        4294967296.0};
      return kSpecial[Byte() % (sizeof(kSpecial) / sizeof(kSpecial[0]))];
    }
  }
}

std::vector<double> ValueReader::Rest() {
  std::vector<double> out;
  while (!Empty()) out.push_back(Value());
  return out;
}

void AppendValue(std::string& out, double value) {
  if (std::isfinite(value) && value == std::trunc(value) && value >= -2147483648.0 &&
      value <= 2147483647.0) {
    const uint32_t u = static_cast<uint32_t>(static_cast<int32_t>(value));
    out += '\0';
    for (int i = 0; i < 4; ++i) out += static_cast<char>((u >> (8 * i)) & 0xff);
    return;
  }
  uint64_t u;
  std::memcpy(&u, &value, sizeof(u));
  out += '\1';
  for (int i = 0; i < 8; ++i) out += static_cast<char>((u >> (8 * i)) & 0xff);
}

}  // namespace lumetra::fuzz

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  lumetra::fuzz::SilenceLogs();
  return 0;
}
