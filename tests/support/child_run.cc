/*
 * Forks, lets the child run the work, and polls for its end until the limit passes and the child
 * is killed.
 */
#include "support/child_run.h"

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <thread>

namespace lumetra::test {

ChildRun RunInChild(const std::function<int()>& work, std::chrono::milliseconds limit) {
  ChildRun run;
  const pid_t pid = fork();
  if (pid < 0) return run;
  // _exit() skips the exit handlers and stream buffers copied from the parent. The mask turns -1
  // into 255.
  if (pid == 0) _exit(work() & 0xff);
  const auto deadline = std::chrono::steady_clock::now() + limit;
  int status = 0;
  for (;;) {
    const pid_t r = waitpid(pid, &status, WNOHANG);
    if (r == pid) break;
    if (r < 0 && errno != EINTR) return run;
    if (std::chrono::steady_clock::now() >= deadline) {
      kill(pid, SIGKILL);
      // Reaps the killed child, so that no zombie stays behind.
      while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
      }
      return run;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  run.finished = WIFEXITED(status);
  run.result = run.finished ? WEXITSTATUS(status) : -1;
  return run;
}

}  // namespace lumetra::test
