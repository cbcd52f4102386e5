// The host composer in serve mode on the bundled sample panel's files while
// its frames run and several calibration clients call at once. CI runs it
// built with ThreadSanitizer, whose report ends the composer with a
// non-zero status.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <string>
#include <thread>
#include <vector>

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

TEST(ComposerServeFramesTest, ClientsCallWhileFramesRun) {
  TempDir root;
  ASSERT_TRUE(MakeServedDeviceRoot(LUMETRA_SOURCE_DIR "/data/sample_panel", root.path()));
  const std::string socket = root.path() + "/dev/socket/lumetra_services";
  const std::string out = root.File("composer.out");
  const std::string err = root.File("composer.err");
  // Frames that each change the brightness, the ambient light or a layer,
  // so that every one recomputes stages.
  std::string script = "layers 2\nlayer 1 dataspace 0x9C60000\nset hdr_layer_state 1\n";
  for (int i = 0; i < 400; ++i) {
    script += "set dbv " + std::to_string(500 + 7 * (i % 500)) + "\nset lux " +
              std::to_string(i % 50 * 40) + "\nlayer 0 dim " + (i % 2 ? "0.5" : "1") + "\nframe " +
              std::to_string(i) + "\n";
  }
  const std::string scene = root.File("scene.txt");
  WriteWholeFile(scene, script);

  const pid_t pid = fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    setenv("LUMETRA_DEVICE_ROOT", root.path().c_str(), 1);
    if (freopen(out.c_str(), "w", stdout) == nullptr) _exit(126);
    if (freopen(err.c_str(), "w", stderr) == nullptr) _exit(126);
    execl(LUMETRA_COMPOSER, LUMETRA_COMPOSER, "--lib", LUMETRA_SO, "--scene", scene.c_str(),
          "--serve", static_cast<char*>(nullptr));
    _exit(127);
  }
  struct stat st {};
  bool listening = false;
  int early = -1;
  for (int i = 0; i < 3000 && !listening; ++i) {
    if (stat(socket.c_str(), &st) == 0 && S_ISSOCK(st.st_mode)) {
      listening = true;
    } else if ((early = WaitFor(pid, 10ms)) != -1) {
      break;
    }
  }
  if (!listening) {
    if (early == -1) kill(pid, SIGKILL);
    if (early == -1) waitpid(pid, nullptr, 0);
    FAIL() << "the composer did not serve (status " << early << "):\n" << ReadWholeFile(err);
  }

  // The service listens from the moment the library is created, before
  // the frames; the clients call while they run. (Each call of the client
  // program holds two of the service's four threads; two clients and the
  // composer's own dump after the frames always leave one free.)
  constexpr int kClients = 2, kRounds = 8;
  std::atomic<int> answered{0}, failed{0};
  std::atomic<bool> during_frames{false};
  std::vector<std::thread> clients;
  for (int c = 0; c < kClients; ++c) {
    clients.emplace_back([&, c] {
      for (int round = 0; round < kRounds; ++round) {
        for (const char* call : {"call 1", "call 102 4", "call 101 1 4", "call 101", "dump"}) {
          const std::string reply = RunClient(socket, call);
          const bool ok =
              reply.rfind(call[0] == 'd' ? "Dump of LumetraKestImpl:\n" : "status: 0\n", 0) == 0;
          (ok ? answered : failed)++;
          if (!ok) ADD_FAILURE() << "client " << c << " " << call << ": " << reply;
          if (ReadWholeFile(out).find("serving until") == std::string::npos) {
            during_frames = true;
          }
        }
      }
    });
  }
  for (auto& client : clients) client.join();
  EXPECT_EQ(answered.load(), kClients * kRounds * 5);
  EXPECT_EQ(failed.load(), 0);
  EXPECT_TRUE(during_frames.load()) << "every call came after the frames";

  ASSERT_EQ(kill(pid, SIGTERM), 0);
  int status = WaitFor(pid, 120s);
  if (status == -1) {
    kill(pid, SIGKILL);
    waitpid(pid, nullptr, 0);
    FAIL() << "the composer did not stop on SIGTERM";
  }
  const std::string log = ReadWholeFile(err);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status << "\n" << log;
  EXPECT_EQ(log.find("ThreadSanitizer"), std::string::npos) << log;
  const std::string report = ReadWholeFile(out);
  EXPECT_NE(report.find("frame 400 (399): "), std::string::npos);
  EXPECT_NE(report.find("stopped by signal 15\n"), std::string::npos) << report;
}

}  // namespace
}  // namespace lumetra::test
