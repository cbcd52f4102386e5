// Runs a piece of work in a child process under a time limit, for tests of
// code that would hang the test process if it regressed (a read that waits
// on a FIFO for ever).
#pragma once

#include <chrono>
#include <functional>

namespace lumetra::test {

struct ChildRun {
  bool finished = false;  // false: killed at the time limit, or it could not run
  int result = -1;        // what the work returned, as an exit code (0..255)
};

// Forks; the child runs `work` and exits with its result; the child is
// killed with SIGKILL when it has not finished within `limit`. The child
// starts with a copy of the caller's memory but only the calling thread.
ChildRun RunInChild(const std::function<int()>& work, std::chrono::milliseconds limit);

}  // namespace lumetra::test
