// The process's peak resident set, for benchmarks that report the memory a
// run needs: the peak is set back to the current resident set before the
// measured runs (so that the set-up's buffers do not count) and read after.
#pragma once

#include <malloc.h>

#include <fstream>
#include <string>

namespace lumetra::bench {

// Gives the heap's free memory back to the system and sets the peak back to
// the current resident set (Linux: "5" into /proc/self/clear_refs). False
// when the kernel does not allow it.
inline bool ResetPeakRss() {
  malloc_trim(0);
  std::ofstream f("/proc/self/clear_refs");
  f << "5";
  f.close();
  return static_cast<bool>(f);
}

// The peak resident set in MiB (VmHWM of /proc/self/status), 0 when unknown.
inline double PeakRssMiB() {
  std::ifstream f("/proc/self/status");
  std::string line;
  while (std::getline(f, line)) {
    if (line.rfind("VmHWM:", 0) == 0) return std::stod(line.substr(6)) / 1024.0;
  }
  return 0;
}

}  // namespace lumetra::bench
