// Peak resident size of a piece of work, measured in a child process so
// that what the test process already holds does not count.
#pragma once

#include <functional>

namespace lumetra::test {

struct PeakResident {
  long result = 0;     // what the work returned
  long peak_kib = -1;  // the child's peak resident size (VmHWM), -1 on failure
};

// Forks; the child silences the library log, resets its resident peak to
// what it holds at that point, runs `work` and reports the work's result
// and its peak resident size. Build large inputs before the call and free
// them, since the child starts with the caller's memory.
PeakResident MeasurePeakResident(const std::function<long()>& work);

}  // namespace lumetra::test
