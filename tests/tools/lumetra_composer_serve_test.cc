// The host composer program in serve mode: it keeps running as the server of
// the library's calibration service, the command-line client changes a stage
// through it, and SIGTERM stops it; it answers 64 concurrent clients while
// idle peers of another user are connected and survives a dump reader that
// stops reading; a second composer on the same device root says that it
// does not serve and exits.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <string>
#include <thread>

#include "support/foreign_peers.h"
#include "support/temp_dir.h"

namespace lumetra::test {
namespace {

using namespace std::chrono_literals;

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
    if (waitpid(pid, &status, WNOHANG) == pid) return status;
    std::this_thread::sleep_for(20ms);
  }
  return -1;
}

// Starts `lumetra_composer --no-frames --serve` on the device root `root`,
// its standard output to `out` and its standard error to `err`.
pid_t StartComposer(const std::string& root, const std::string& out, const std::string& err) {
  const pid_t pid = fork();
  if (pid == 0) {
    setenv("LUMETRA_DEVICE_ROOT", root.c_str(), 1);
    if (freopen(out.c_str(), "w", stdout) == nullptr) _exit(126);
    if (freopen(err.c_str(), "w", stderr) == nullptr) _exit(126);
    execl(LUMETRA_COMPOSER, LUMETRA_COMPOSER, "--lib", LUMETRA_SO, "--no-frames", "--serve",
          static_cast<char*>(nullptr));
    _exit(127);
  }
  return pid;
}

// Stops a composer that is still running.
void Kill(pid_t pid) {
  kill(pid, SIGKILL);
  waitpid(pid, nullptr, 0);
}

// Waits until the composer `pid` says it serves (its output `out`); false
// when it exited or did not get there in time.
bool WaitServing(pid_t pid, const std::string& out) {
  for (int i = 0; i < 1000; ++i) {
    if (ReadWholeFile(out).find("serving until SIGINT or SIGTERM\n") != std::string::npos) {
      return true;
    }
    if (WaitFor(pid, 20ms) != -1) return false;
  }
  return false;
}

// Stops the composer with SIGTERM; whether it exited with status 0.
bool Terminate(pid_t pid) {
  if (kill(pid, SIGTERM) != 0) return false;
  const int status = WaitFor(pid, 10s);
  if (status == -1) {
    Kill(pid);
    return false;
  }
  return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

TEST(ComposerServeTest, ClientChangesAStageThroughTheRunningComposer) {
  TempDir root;
  ASSERT_TRUE(MakeServedDeviceRoot(LUMETRA_SOURCE_DIR "/data/sample_panel", root.path()));
  const std::string socket = root.path() + "/dev/socket/lumetra_services";
  const std::string log = root.File("composer.out");

  const pid_t pid = StartComposer(root.path(), log, "/dev/null");
  ASSERT_GE(pid, 0);

  struct stat st {};
  bool listening = false;
  int early = -1;
  for (int i = 0; i < 500 && !listening; ++i) {
    if (stat(socket.c_str(), &st) == 0 && S_ISSOCK(st.st_mode)) {
      listening = true;
    } else if ((early = WaitFor(pid, 20ms)) != -1) {
      break;
    }
  }
  if (!listening) {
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
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
  const std::string out = ReadWholeFile(log);
  EXPECT_NE(out.find("serving until SIGINT or SIGTERM\n"), std::string::npos) << out;
  EXPECT_NE(out.find("stopped by signal 15\n"), std::string::npos) << out;
}

TEST(ComposerServeTest, SecondComposerOnTheSameRootSaysItDoesNotServe) {
  TempDir root;
  ASSERT_TRUE(MakeServedDeviceRoot(LUMETRA_SOURCE_DIR "/data/sample_panel", root.path()));
  const std::string first_out = root.File("first.out");
  const pid_t first = StartComposer(root.path(), first_out, "/dev/null");
  ASSERT_GE(first, 0);
  if (!WaitServing(first, first_out)) {
    Kill(first);
    FAIL() << "the first composer did not serve:\n" << ReadWholeFile(first_out);
  }

  const std::string second_out = root.File("second.out");
  const std::string second_err = root.File("second.err");
  const pid_t second = StartComposer(root.path(), second_out, second_err);
  ASSERT_GE(second, 0);
  const int status = WaitFor(second, 30s);
  if (status == -1) Kill(second);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 1) << status;
  const std::string out = ReadWholeFile(second_out);
  const std::string err = ReadWholeFile(second_err);
  EXPECT_EQ(out.find("serving until"), std::string::npos) << out;
  EXPECT_NE(err.find("service transport not started, error: -98"), std::string::npos) << err;
  EXPECT_NE(err.find("not serving: " + root.path() + "/dev/socket/lumetra_services" +
                     " is served by process " + std::to_string(first) + "\n"),
            std::string::npos)
      << err;
  // Its report does not show the first composer's dump as its own.
  EXPECT_NE(out.find("pipeline dump:\n  not available: "), std::string::npos) << out;
  // The first one serves on.
  EXPECT_EQ(RunClient(root.path() + "/dev/socket/lumetra_services", "call 1"),
            "status: 0\nreply (1): 0\n");
  EXPECT_TRUE(Terminate(first));
}

TEST(ComposerServeTest, AnswersSixtyFourClientsWhileIdlePeersOfAnotherUserAreConnected) {
  if (!IdlePeersOfAnotherUser::Possible()) {
    GTEST_SKIP() << "needs root to connect as another user (uid 65534)";
  }
  TempDir root;
  ASSERT_TRUE(MakeServedDeviceRoot(LUMETRA_SOURCE_DIR "/data/sample_panel", root.path()));
  // The socket directory must let the other user reach the socket.
  chmod(root.path().c_str(), 0755);
  const std::string path = root.path() + "/dev/socket/lumetra_services";
  const std::string out = root.File("composer.out");
  const pid_t composer = StartComposer(root.path(), out, "/dev/null");
  ASSERT_GE(composer, 0);
  if (!WaitServing(composer, out)) {
    Kill(composer);
    FAIL() << "the composer did not serve:\n" << ReadWholeFile(out);
  }

  // Four idle peers of uid 65534, connected until the clients are done.
  IdlePeersOfAnotherUser peers(path, 4);
  EXPECT_TRUE(peers.Connected());

  // 64 clients at once, each the project's own client; and a dump whose
  // reader stops after 100 bytes (the composer used to die of SIGPIPE).
  const TempDir outputs;
  const std::string clients =
      "for i in $(seq 64); do timeout 60 " + std::string(LUMETRA_SERVICE_TOOL) + " -s " + path +
      " call 1 > " + outputs.path() + "/$i 2>&1 & done; " + "timeout 60 " + LUMETRA_SERVICE_TOOL +
      " -s " + path + " dump -v 2> /dev/null | head -c 100 > /dev/null; wait";
  EXPECT_EQ(system(clients.c_str()), 0);
  int answered = 0;
  for (int i = 1; i <= 64; ++i) {
    answered += ReadWholeFile(outputs.File(std::to_string(i))) == "status: 0\nreply (1): 0\n";
  }
  EXPECT_EQ(answered, 64);

  EXPECT_EQ(peers.Finish(), 4) << "peers of uid 65534 left open";
  int status = 0;
  EXPECT_EQ(waitpid(composer, &status, WNOHANG), 0) << "the composer exited: " << status;
  EXPECT_EQ(RunClient(path, "call 1"), "status: 0\nreply (1): 0\n");
  EXPECT_TRUE(Terminate(composer));
}

}  // namespace
}  // namespace lumetra::test
