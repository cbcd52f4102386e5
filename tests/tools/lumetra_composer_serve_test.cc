// The host composer program in serve mode: it keeps running as the server of
// the library's calibration service, the command-line client changes a stage
// through it, and SIGTERM stops it.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <string>
#include <thread>

#include "support/temp_dir.h"

namespace lumetra::test {
namespace {

using namespace std::chrono_literals;

// Gives back the client's standard output and error as one text, because of the 2>&1. The exit
// status from pclose is dropped, so callers judge a call by its text alone; when popen fails the
// text is empty and matches none of the expected replies.
std::string RunClient(const std::string& socket, const std::string& args) {
  const std::string command =
      std::string(LUMETRA_SERVICE_TOOL) + " -s " + socket + " " + args + " 2>&1";
  std::string output;
  FILE* pipe = popen(command.c_str(), "r");
  if (pipe == nullptr) return output;
  char buffer[4096];
  for (size_t n; (n = fread(buffer, 1, sizeof(buffer), pipe)) > 0;) output.append(buffer, n);
  pclose(pipe);
  return output;
}

// Waits up to `limit` for the child to exit; its wait status, or -1 when it
// is still running.
int WaitFor(pid_t pid, std::chrono::milliseconds limit) {
  const auto end = std::chrono::steady_clock::now() + limit;
  int status = 0;
  while (std::chrono::steady_clock::now() < end) {
    // With WNOHANG a running child gives 0 and the loop goes on. A match also reaps the child, so
    // once a status is returned the pid must not be waited for or signalled again.
    if (waitpid(pid, &status, WNOHANG) == pid) return status;
    std::this_thread::sleep_for(20ms);
  }
  return -1;
}

TEST(ComposerServeTest, ClientChangesAStageThroughTheRunningComposer) {
  TempDir root;
  ASSERT_TRUE(MakeServedDeviceRoot(LUMETRA_SOURCE_DIR "/data/sample_panel", root.path()));
  const std::string socket = root.path() + "/dev/socket/lumetra_services";
  const std::string log = root.File("composer.out");

  const pid_t pid = fork();
  ASSERT_GE(pid, 0);
  // On failure the child leaves through _exit, so the exit handlers and output buffers copied from
  // the test process do not run a second time. 126 tells a failed redirection from 127, a failed
  // exec.
  if (pid == 0) {
    setenv("LUMETRA_DEVICE_ROOT", root.path().c_str(), 1);
    if (freopen(log.c_str(), "w", stdout) == nullptr) _exit(126);
    if (freopen("/dev/null", "w", stderr) == nullptr) _exit(126);
    execl(LUMETRA_COMPOSER, LUMETRA_COMPOSER, "--lib", LUMETRA_SO, "--no-frames", "--serve",
          static_cast<char*>(nullptr));
    _exit(127);
  }

  struct stat st {};
  bool listening = false;
  int early = -1;
  // Each unsuccessful round spends about 20 ms in WaitFor, so 500 rounds allow some 10 seconds,
  // and a composer that exits early ends the wait at once.
  for (int i = 0; i < 500 && !listening; ++i) {
    if (stat(socket.c_str(), &st) == 0 && S_ISSOCK(st.st_mode)) {
      listening = true;
    } else if ((early = WaitFor(pid, 20ms)) != -1) {
      break;
    }
  }
  if (!listening) {
    // Here -1 means the child has not been reaped. With any other value WaitFor has already
    // collected it, and the pid may belong to another process.
    if (early == -1) kill(pid, SIGKILL);
    if (early == -1) waitpid(pid, nullptr, 0);
    FAIL() << "the composer did not serve:\n" << ReadWholeFile(log);
  }

  EXPECT_EQ(RunClient(socket, "call 1"), "status: 0\nreply (1): 0\n");
  EXPECT_EQ(RunClient(socket, "call 102 4"), "status: 0\nreply (0):\n");
  EXPECT_EQ(RunClient(socket, "call 101 1 4"), "status: 0\nreply (0):\n");
  const std::string locked = RunClient(socket, "call 101");
  EXPECT_EQ(locked.rfind("status: 0\nreply (259): 1 ", 0), 0u) << locked;
  const std::string dump = RunClient(socket, "dump");
  EXPECT_EQ(dump.rfind("Dump of LumetraKestImpl:\ndisplay 0\n", 0), 0u) << dump;

  ASSERT_EQ(kill(pid, SIGTERM), 0);
  int status = WaitFor(pid, 10s);
  if (status == -1) {
    kill(pid, SIGKILL);
    waitpid(pid, nullptr, 0);
    FAIL() << "the composer did not stop on SIGTERM";
  }
  // A child killed by the signal itself would fail WIFEXITED, so the composer has to catch SIGTERM
  // and return 0.
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
  const std::string out = ReadWholeFile(log);
  EXPECT_NE(out.find("serving until SIGINT or SIGTERM\n"), std::string::npos) << out;
  EXPECT_NE(out.find("stopped by signal 15\n"), std::string::npos) << out;
}

}  // namespace
}  // namespace lumetra::test
