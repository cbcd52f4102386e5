/*
 * Measures how high a piece of work drives resident memory by running it in a forked child, which
 * sends two longs back through a pipe.
 */
#include "support/peak_resident.h"

#include <android-base/logging.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <string>

namespace lumetra::test {
namespace {

long PeakResidentKiB() {
  std::ifstream in("/proc/self/status");
  std::string line;
  while (std::getline(in, line)) {
    // The prefix is six characters long, and atol skips the blanks after it and stops at the unit.
    if (line.rfind("VmHWM:", 0) == 0) return std::atol(line.c_str() + 6);
  }
  return -1;
}

}  // namespace

PeakResident MeasurePeakResident(const std::function<long()>& work) {
  int pipe_fds[2];
  if (pipe(pipe_fds) != 0) return {};
  const pid_t pid = fork();
  if (pid < 0) {
    close(pipe_fds[0]);
    close(pipe_fds[1]);
    return {};
  }
  if (pid == 0) {
    close(pipe_fds[0]);
    android::base::SetLogger([](android::base::LogId, android::base::LogSeverity, const char*,
                                const char*, unsigned int, const char*) {});
    // Reset the peak to what the child holds now.
    { std::ofstream("/proc/self/clear_refs") << "5"; }
    long result[2] = {work(), 0};
    result[1] = PeakResidentKiB();
    if (write(pipe_fds[1], result, sizeof(result)) != sizeof(result)) _exit(1);
    _exit(0);
  }
  // Drop the parent's own write end first; otherwise the read below would wait forever if the
  // child died before writing.
  close(pipe_fds[1]);
  long result[2] = {0, -1};
  const bool got = read(pipe_fds[0], result, sizeof(result)) == sizeof(result);
  close(pipe_fds[0]);
  int wstatus = 0;
  waitpid(pid, &wstatus, 0);
  if (!got) return {};
  return {result[0], result[1]};
}

}  // namespace lumetra::test
