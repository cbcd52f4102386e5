/*
 * Checks the client that runs an external plugin as a child process, sends it one framed request
 * through a pipe and reads one framed reply, all under a deadline. The fixture installs a test
 * plugin in a device root of its own, Mode selects how that plugin behaves, and Invoke or
 * GetBuildNumber then starts it. Results are judged by the response, the captured log, the request
 * the plugin recorded and whether this process still has children. The timeout, the signal
 * settings and the children belong to the whole process, so a test that leaves one changed can
 * disturb the next.
 */
#include "kest/incal/aical_plugin_client.h"

#include <android-base/file.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <thread>

#include "platform/device_path.h"
#include "support/aical_test_plugin.h"
#include "support/ddic_fixture.h"
#include "support/log_capture.h"
#include "support/temp_dir.h"

namespace aical::plugin {
namespace {

using android::base::ERROR;
using lumetra::test::LogCapture;
using lumetra::test::ScopedDeviceRoot;
using Clock = std::chrono::steady_clock;

// Budget of one plugin run, kept small because the hanging modes use it up. The time checks derive
// from it: with 1500 ms of slack a failing run may take 3000 ms, and refused runs must return
// within half the budget, 750 ms.
constexpr int kTestTimeoutMs = 1500;

// The text sent to the plugin and the values expected back come from the same sample panel model,
// so a change of model here needs the same change in RequestAndBuildNumber.
std::string PluginText() {
  return lumetra::test::EncodeRgbwText(
      lumetra::test::PluginTextLayout(),
      lumetra::test::MeasureRgbw(lumetra::test::PanelModel::Sample()));
}

// Fills every field, with a negative revision so that losing the sign on the wire would show.
Request SampleRequest() {
  Request r;
  r.panel_type = 100;
  r.panel_revision = -3;
  r.panel_serial = "SER-9";
  r.rgbw_data = PluginText();
  return r;
}

// True when this process has no child left, reaped or not.
bool NoChildren() {
  errno = 0;
  // With WNOHANG, waitpid returns 0 while a child still runs and a pid for one that has exited;
  // only -1 with ECHILD means there is none. An exited child found here is reaped by the check
  // itself, so a second call could answer differently.
  return waitpid(-1, nullptr, WNOHANG) < 0 && errno == ECHILD;
}

class PluginClientTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The default disposition: a SIGPIPE reaching this process ends it.
    signal(SIGPIPE, SIG_DFL);
    // The timeout is static in the client and outlives the test, which is why TearDown puts the
    // default back.
    AicalPluginClient::SetTimeoutMs(kTestTimeoutMs);
    ASSERT_FALSE(lumetra::test::InstallTestPlugin(root_, LUMETRA_AICAL_TEST_PLUGIN).empty());
  }
  void TearDown() override {
    AicalPluginClient::SetTimeoutMs(AicalPluginClient::kDefaultTimeoutMs);
  }
  // ASSERT_TRUE needs a void function and returns only from this one: after a failure the calling
  // test is marked failed but runs on.
  void Mode(const std::string& mode) { ASSERT_TRUE(lumetra::test::SetTestPluginMode(root_, mode)); }

  ScopedDeviceRoot root_;
};

TEST_F(PluginClientTest, RequestAndBuildNumber) {
  Response response;
  ASSERT_TRUE(AicalPluginClient::Invoke("", SampleRequest(), response)) << response.msg;
  EXPECT_EQ(response.status, 0);
  EXPECT_EQ(response.msg, "decoded");
  ASSERT_TRUE(response.rgbw_lut_nbm.has_value());
  ASSERT_TRUE(response.rgbw_lut_hbm.has_value());
  EXPECT_FALSE(response.rgbw_lut_nbm_unprocessed.has_value());
  const auto m = lumetra::test::MeasureRgbw(lumetra::test::PanelModel::Sample());
  EXPECT_NEAR(response.rgbw_lut_nbm->w[1], m.nbm.w[1], 0.06);
  EXPECT_NEAR(response.rgbw_lut_hbm->b[2], m.hbm.b[2], 0.06);

  // The frame: "request" and nine zero bytes, a big-endian length, the
  // request with every field.
  const std::string frame = lumetra::test::LastTestPluginRequest(root_);
  // 16 bytes of command name and 4 of length make the smallest frame. The indexing and substr(20)
  // below rely on this check.
  ASSERT_GE(frame.size(), 20u);
  // The explicit length keeps the embedded zeros, at which a plain C string would end: 7 letters
  // and 9 zeros make 16.
  EXPECT_EQ(frame.substr(0, 16), std::string("request\0\0\0\0\0\0\0\0\0", 16));
  // The casts stop a byte of 0x80 or more from being sign-extended into the higher bytes. As an
  // example, the bytes 0, 0, 1, 44 give 300.
  const uint32_t length = (uint8_t(frame[16]) << 24) | (uint8_t(frame[17]) << 16) |
                          (uint8_t(frame[18]) << 8) | uint8_t(frame[19]);
  EXPECT_EQ(length, frame.size() - 20);
  proto::Request sent;
  ASSERT_TRUE(sent.ParseFromString(frame.substr(20)));
  EXPECT_EQ(sent.panel_type(), 100u);
  EXPECT_EQ(sent.panel_revision(), -3);
  EXPECT_EQ(sent.panel_serial(), "SER-9");
  EXPECT_EQ(sent.rgbw_data(), PluginText());

  std::string build;
  EXPECT_TRUE(AicalPluginClient::GetBuildNumber("", build));
  EXPECT_EQ(build, lumetra::test::kTestPluginBuild);
  // The same frame without a payload: 12 letters padded to 16 with four zeros, then a length of
  // zero in four more bytes, 20 in all.
  EXPECT_EQ(lumetra::test::LastTestPluginRequest(root_),
            std::string("build_number\0\0\0\0\0\0\0\0", 20));
  EXPECT_TRUE(NoChildren());
}

TEST_F(PluginClientTest, RequestWithoutTextLeavesTheFieldOut) {
  Request request = SampleRequest();
  request.rgbw_data.reset();
  Response response;
  ASSERT_TRUE(AicalPluginClient::Invoke("", request, response));
  proto::Request sent;
  ASSERT_TRUE(sent.ParseFromString(lumetra::test::LastTestPluginRequest(root_).substr(20)));
  EXPECT_FALSE(sent.has_rgbw_data());
  // An empty text is still sent.
  request.rgbw_data = "";
  ASSERT_TRUE(AicalPluginClient::Invoke("", request, response));
  // ParseFromString clears the message first, so the presence seen below comes from this frame and
  // not from the one before.
  ASSERT_TRUE(sent.ParseFromString(lumetra::test::LastTestPluginRequest(root_).substr(20)));
  EXPECT_TRUE(sent.has_rgbw_data());
}

TEST_F(PluginClientTest, MissingExecutable) {
  ASSERT_EQ(unlink(lumetra::platform::DevicePath(AicalPluginClient::kDefaultPath).c_str()), 0);
  Response response;
  EXPECT_FALSE(AicalPluginClient::Invoke("", SampleRequest(), response));
  EXPECT_EQ(response.status, -1);
  // The message names the device path, not the path under the test's root that the file was
  // unlinked from.
  EXPECT_EQ(response.msg, "/vendor/bin/aical_plugin doesn't exist!");
  EXPECT_FALSE(AicalPluginClient::Invoke("/vendor/bin/other", SampleRequest(), response));
  EXPECT_EQ(response.msg, "/vendor/bin/other doesn't exist!");
  LogCapture log;
  // A value set beforehand shows that a failed call leaves the output string alone.
  std::string build = "kept";
  EXPECT_FALSE(AicalPluginClient::GetBuildNumber("", build));
  EXPECT_EQ(build, "kept");
  EXPECT_TRUE(log.Contains(ERROR, "/vendor/bin/aical_plugin doesn't exist!"));
}

// Every misbehaviour ends within the time budget, with the child reaped.
TEST_F(PluginClientTest, MisbehavingPlugins) {
  struct Case {
    const char* mode;
    bool ok;
    const char* msg;          // for a failure
    const char* alternative;  // a second possible failure (races with the child's exit)
  } cases[] = {
      {"hang", false, "Failed to read response header from aical_plugin", nullptr},
      {"hang_after_reply", false, "aical_plugin terminated abnormally", nullptr},
      {"die", false, "Failed to read response header from aical_plugin",
       "Failed to write request to aical_plugin"},
      {"close_early", false, "Failed to read response header from aical_plugin",
       "Failed to write request to aical_plugin"},
      {"garbage", false, "Failed to parse response proto from aical_plugin", nullptr},
      {"huge_length", false, "Failed to read response payload from aical_plugin", nullptr},
      {"short_payload", false, "Failed to read response payload from aical_plugin", nullptr},
      {"exit1", false, "aical_plugin terminated abnormally", nullptr},
      {"empty", true, nullptr, nullptr},
      {"status7", true, nullptr, nullptr},
      {"no_hbm", true, nullptr, nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.mode);
    Mode(c.mode);
    Response response;
    const auto start = Clock::now();
    const bool ok = AicalPluginClient::Invoke("", SampleRequest(), response);
    const auto elapsed = Clock::now() - start;
    // The slack covers starting, killing and reaping the child on top of the budget; without a
    // working deadline the hanging modes would run past it.
    EXPECT_LT(elapsed, std::chrono::milliseconds(kTestTimeoutMs + 1500));
    EXPECT_EQ(ok, c.ok);
    if (!c.ok) {
      EXPECT_EQ(response.status, -1);
      // A plugin that quits at once may be gone before the request is written, which fails the
      // write, or after it, when the read meets the end of the pipe. Both orders are correct,
      // hence the alternative.
      EXPECT_TRUE(response.msg == c.msg ||
                  (c.alternative != nullptr && response.msg == c.alternative))
          << response.msg;
    }
    EXPECT_TRUE(NoChildren());
  }
  Mode("empty");
  Response response;
  ASSERT_TRUE(AicalPluginClient::Invoke("", SampleRequest(), response));
  EXPECT_EQ(response.status, 0);
  EXPECT_FALSE(response.rgbw_lut_nbm.has_value());
  Mode("status7");
  ASSERT_TRUE(AicalPluginClient::Invoke("", SampleRequest(), response));
  // A non-zero status in a well-formed reply still makes Invoke return true, so callers have to
  // look at the status as well. GetBuildNumber differs: the build_fails case below, with status 5,
  // returns false.
  EXPECT_EQ(response.status, 7);
  EXPECT_EQ(response.msg, "plugin error");
}

TEST_F(PluginClientTest, BuildNumberFailures) {
  struct Case {
    const char* mode;
    const char* error;
  } cases[] = {
      {"hang", "Failed to read response header from aical_plugin"},
      {"garbage", "Failed to parse response proto from aical_plugin"},
      {"exit1", "aical_plugin terminated abnormally"},
      {"build_fails", "aical_plugin returned error status: 5, msg: no build number"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.mode);
    Mode(c.mode);
    // GetBuildNumber hands back no message, so the reason for a failure can only be read from the
    // log. A new capture per case keeps an earlier error from satisfying the check.
    LogCapture log;
    std::string build;
    EXPECT_FALSE(AicalPluginClient::GetBuildNumber("", build));
    EXPECT_TRUE(log.Contains(ERROR, c.error));
    EXPECT_TRUE(NoChildren());
  }
}

// The plugin runs in a process group of its own that ends with it: a child
// it forked is killed whether the plugin answered and exited or hung and
// was killed. (This process adopts the orphaned child, so it can see it
// end.)
TEST_F(PluginClientTest, NothingThePluginStartedOutlivesIt) {
  // An orphan is normally handed to init, and waitpid on it would then fail with ECHILD. As
  // subreaper this process becomes its parent and can collect its exit status.
  ASSERT_EQ(prctl(PR_SET_CHILD_SUBREAPER, 1), 0);
  for (const char* mode : {"fork_ok", "fork_hang"}) {
    SCOPED_TRACE(mode);
    Mode(mode);
    // Removes the pid recorded by the previous mode, so that a stale one cannot be taken for this
    // run's child.
    unlink((root_.Prepare(AicalPluginClient::kDefaultPath) + ".child").c_str());
    Response response;
    EXPECT_EQ(AicalPluginClient::Invoke("", SampleRequest(), response),
              std::string(mode) == "fork_ok");
    const pid_t child = lumetra::test::TestPluginChild(root_);
    ASSERT_GT(child, 0);
    int status = 0;
    pid_t reaped = 0;
    // Polls for up to 300 times 10 ms, about 3 seconds, as the orphan's death and its handover to
    // this process need not be complete when Invoke returns.
    for (int i = 0; i < 300 && reaped == 0; ++i) {
      reaped = waitpid(child, &status, WNOHANG);
      if (reaped == 0) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    // Cleans up a survivor so that it does not upset later child checks. The variable reaped stays
    // 0, so the expectation below still fails.
    if (reaped == 0) {
      kill(child, SIGKILL);
      waitpid(child, &status, 0);
    }
    EXPECT_EQ(reaped, child) << "the plugin's child was still running";
    // Death by SIGKILL shows that the child was killed and did not just finish by itself.
    EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL);
    EXPECT_TRUE(NoChildren());
  }
  prctl(PR_SET_CHILD_SUBREAPER, 0);
}

// Within a deadline scope all runs share one deadline: once a hung plugin
// has used it up, the next run does not start. After the scope each run
// has its own deadline again.
TEST_F(PluginClientTest, RunsOfAScopeShareOneDeadline) {
  Mode("hang");
  {
    PluginDeadlineScope scope;
    PluginDeadlineScope inner;  // keeps the outer deadline
    Response response;
    EXPECT_FALSE(AicalPluginClient::Invoke("", SampleRequest(), response));
    EXPECT_EQ(response.msg, "Failed to read response header from aical_plugin");
    LogCapture log;
    const auto start = Clock::now();
    EXPECT_FALSE(AicalPluginClient::Invoke("", SampleRequest(), response));
    std::string build;
    EXPECT_FALSE(AicalPluginClient::GetBuildNumber("", build));
    // Covers both refused calls together: had either started the hanging plugin with a fresh
    // budget, it would have taken at least 1500 ms.
    EXPECT_LT(Clock::now() - start, std::chrono::milliseconds(kTestTimeoutMs / 2));
    EXPECT_EQ(response.msg, "Failed to start aical_plugin process");
    EXPECT_TRUE(log.Contains(ERROR, "aical_plugin time budget spent, not started"));
    // Still the one start of the first call; the run after the scope makes it two.
    EXPECT_EQ(lumetra::test::TestPluginStarts(root_), 1);
  }
  Mode("ok");
  Response response;
  EXPECT_TRUE(AicalPluginClient::Invoke("", SampleRequest(), response));
  EXPECT_EQ(lumetra::test::TestPluginStarts(root_), 2);
}

// A plugin that never reads blocks a large request once the pipe is full:
// the write gives up at the deadline and the child is killed.
TEST_F(PluginClientTest, WriteToAHungPluginTimesOut) {
  Mode("hang");
  Request request = SampleRequest();
  // 4 MiB is far more than a pipe holds by default, so the write cannot finish unless the plugin
  // reads. A small request fits into the pipe, and the same mode then fails at reading the header
  // instead.
  request.rgbw_data = std::string(4 << 20, 'A');
  Response response;
  const auto start = Clock::now();
  EXPECT_FALSE(AicalPluginClient::Invoke("", request, response));
  EXPECT_LT(Clock::now() - start, std::chrono::milliseconds(kTestTimeoutMs + 1500));
  EXPECT_EQ(response.msg, "Failed to write request to aical_plugin");
  EXPECT_TRUE(NoChildren());
}

// Writing to a plugin that has gone fails with EPIPE; SIGPIPE never reaches
// the process (its disposition is the default, which would end it) and is
// neither ignored nor blocked afterwards.
TEST_F(PluginClientTest, WriteToAGonePluginRaisesNoSigpipe) {
  Mode("close_early");
  Request request = SampleRequest();
  // The size also settles the race seen in MisbehavingPlugins: this much cannot sit in the pipe
  // unread, so the failure is always the write.
  request.rgbw_data = std::string(4 << 20, 'A');
  Response response;
  EXPECT_FALSE(AicalPluginClient::Invoke("", request, response));
  EXPECT_EQ(response.msg, "Failed to write request to aical_plugin");
  EXPECT_TRUE(NoChildren());

  int fds[2];
  ASSERT_EQ(pipe(fds), 0);
  // With the only read end closed, the next write meets EPIPE at once, without a plugin and its
  // timing.
  close(fds[0]);
  LogCapture log;
  EXPECT_FALSE(WriteFully(fds[1], "x", 1, Clock::now() + std::chrono::seconds(1)));
  close(fds[1]);
  EXPECT_TRUE(log.ContainsSubstr(ERROR, "WriteFully failed: "));

  struct sigaction action {};
  // A null new action only queries the current one; the null set passed to pthread_sigmask below
  // works the same way.
  ASSERT_EQ(sigaction(SIGPIPE, nullptr, &action), 0);
  EXPECT_EQ(action.sa_handler, SIG_DFL);
  sigset_t mask;
  ASSERT_EQ(pthread_sigmask(SIG_SETMASK, nullptr, &mask), 0);
  EXPECT_FALSE(sigismember(&mask, SIGPIPE));
  sigset_t pending;
  // A SIGPIPE held back by blocking it during the write would stay pending and strike at some
  // later unblocking, so none may be left over.
  sigpending(&pending);
  EXPECT_FALSE(sigismember(&pending, SIGPIPE));
}

TEST_F(PluginClientTest, ReadAndWriteHelpers) {
  int fds[2];
  // On non-blocking ends an empty pipe gives EAGAIN instead of waiting, so the helpers themselves
  // have to wait until the deadline.
  ASSERT_EQ(pipe2(fds, O_NONBLOCK), 0);
  // Nothing to write counts as success even when the deadline is already due.
  EXPECT_TRUE(WriteFully(fds[1], "", 0, Clock::now()));
  ASSERT_TRUE(WriteFully(fds[1], "abc", 3, Clock::now() + std::chrono::seconds(1)));
  char buf[4] = {};
  ASSERT_TRUE(ReadFully(fds[0], buf, 3, Clock::now() + std::chrono::seconds(1)));
  EXPECT_STREQ(buf, "abc");
  {
    // Nothing arrives: the deadline ends the read.
    LogCapture log;
    EXPECT_FALSE(ReadFully(fds[0], buf, 1, Clock::now() + std::chrono::milliseconds(50)));
    EXPECT_TRUE(log.Contains(ERROR, "ReadFully timed out"));
  }
  // Closing the only write end turns the next read into end of file: ReadFully still returns
  // false, as the byte is missing, but long before its deadline.
  close(fds[1]);
  LogCapture log;
  EXPECT_FALSE(ReadFully(fds[0], buf, 1, Clock::now() + std::chrono::seconds(1)));
  EXPECT_EQ(log.Count(ERROR), 0u);  // end of file is not logged
  close(fds[0]);
}

TEST_F(PluginClientTest, PipesAreCloseOnExec) {
  // A hanging plugin is still alive while its descriptors are examined. Since StartSubprocess is
  // called directly, the test itself must kill and reap the child and close both pipes.
  Mode("hang");
  Subprocess process;
  ASSERT_TRUE(
      StartSubprocess(lumetra::platform::DevicePath(AicalPluginClient::kDefaultPath), process));
  EXPECT_GT(process.pid, 0);
  for (int fd : {process.stdin_fd, process.stdout_fd}) {
    ASSERT_GE(fd, 3);
    // Without this flag a plugin started later would inherit the write end of this one's input,
    // which would then stay open after the client closed it.
    EXPECT_TRUE(fcntl(fd, F_GETFD) & FD_CLOEXEC);
  }
  kill(process.pid, SIGKILL);
  waitpid(process.pid, nullptr, 0);
  close(process.stdin_fd);
  close(process.stdout_fd);
}

// Plugins started at the same time from several threads each see the end
// of their own input: no child holds another's pipe.
TEST_F(PluginClientTest, ConcurrentCalls) {
  // A wider budget, so that a loaded machine running four plugins at once does not cause timeouts.
  // It is set before the threads start, since they share it.
  AicalPluginClient::SetTimeoutMs(10000);
  std::vector<std::thread> threads;
  std::atomic<int> succeeded{0};
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&] {
      for (int i = 0; i < 5; ++i) {
        Response response;
        if (AicalPluginClient::Invoke("", SampleRequest(), response) && response.status == 0) {
          ++succeeded;
        }
      }
    });
  }
  for (auto& t : threads) t.join();
  // 4 threads with 5 runs each. The child check has to wait for the joins, as it could otherwise
  // reap a plugin that a client call is still waiting for.
  EXPECT_EQ(succeeded.load(), 20);
  EXPECT_TRUE(NoChildren());
}

// Nothing of this process runs in the child: a start that fails after the
// child was made does not flush this process's stdio buffers a second time.
TEST_F(PluginClientTest, FailedStartRunsNothingOfTheParent) {
  const std::string host = lumetra::platform::DevicePath(AicalPluginClient::kDefaultPath);
  ASSERT_EQ(unlink(host.c_str()), 0);
  ASSERT_TRUE(android::base::WriteStringToFile("not a program", host));
  // The file exists, so the client gets past its "doesn't exist!" check, but without execute
  // permission the spawn itself fails.
  ASSERT_EQ(chmod(host.c_str(), 0644), 0);
  const std::string out = root_.root() + "/buffered.txt";
  FILE* f = fopen(out.c_str(), "w");
  ASSERT_NE(f, nullptr);
  // Full buffering keeps the 6 bytes of the marker in memory until fclose. A child that ran this
  // process's exit handlers would write its copy too, and the file would read "markermarker".
  setvbuf(f, nullptr, _IOFBF, 4096);
  fputs("marker", f);
  LogCapture log;
  Response response;
  EXPECT_FALSE(AicalPluginClient::Invoke("", SampleRequest(), response));
  EXPECT_EQ(response.msg, "Failed to start aical_plugin process");
  EXPECT_TRUE(log.ContainsSubstr(ERROR, "posix_spawn failed: "));
  fclose(f);
  std::string content;
  ASSERT_TRUE(android::base::ReadFileToString(out, &content));
  EXPECT_EQ(content, "marker");
  EXPECT_TRUE(NoChildren());
}

TEST(PluginToNativeTest, CopiesPresentTablesOnly) {
  proto::Response message;
  message.set_status(3);
  message.set_msg("m");
  message.mutable_rgbw_lut_nbm()->mutable_r()->set_y(2.5f);
  // Calling the mutable accessor is enough to make the field present, so an empty table must still
  // arrive as a value.
  message.mutable_rgbw_lut_hbm_unprocessed();
  Response response;
  // Filled in advance to show that a table absent from the message is cleared and not left over
  // from an earlier reply.
  response.rgbw_lut_hbm = RgbwLut{};
  ToNative(message, response);
  EXPECT_EQ(response.status, 3);
  EXPECT_EQ(response.msg, "m");
  ASSERT_TRUE(response.rgbw_lut_nbm.has_value());
  // Only y was set; the unset components, and the whole of w, take the proto default of 0.
  EXPECT_EQ(response.rgbw_lut_nbm->r, (lumetra::colormath::Vec3f{0, 2.5f, 0}));
  EXPECT_EQ(response.rgbw_lut_nbm->w, (lumetra::colormath::Vec3f{0, 0, 0}));
  EXPECT_FALSE(response.rgbw_lut_hbm.has_value());
  EXPECT_FALSE(response.rgbw_lut_nbm_unprocessed.has_value());
  EXPECT_TRUE(response.rgbw_lut_hbm_unprocessed.has_value());
}

}  // namespace
}  // namespace aical::plugin
