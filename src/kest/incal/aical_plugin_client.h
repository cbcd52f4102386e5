// Client of the AI-calibration plugin, an executable that turns a panel's
// raw RGBW colour data into measured white and primaries. Each call starts
// the plugin as a child process, sends one frame on its standard input,
// closes it, reads one reply frame from its standard output and reaps it.
//
// Frame (both directions, numbers big-endian): 16 bytes of ASCII command,
// zero-padded ("request" or "build_number"; ignored in replies), a 32-bit
// payload length, the payload (a serialised aical.plugin.proto.Request
// towards the plugin, a serialised aical.plugin.proto.Response from it).
//
// The plugin can never take its caller down or hang it: the whole exchange
// (writes, reads and the wait for the exit) runs against one deadline
// (TimeoutMs(), or the earlier deadline of an enclosing
// PluginDeadlineScope), after which the child is killed with SIGKILL and
// reaped; the plugin runs in a process group of its own, which is killed
// when the exchange ends, so nothing the plugin started outlives it; a
// write to a plugin that is gone fails with EPIPE without raising SIGPIPE
// in the caller (the signal is blocked for that write on the writing
// thread only); the pipes are close-on-exec, so no other child inherits
// them; the child is started with posix_spawn, so nothing of the caller
// (atexit handlers, stdio buffers) runs in it. A reply longer than
// kMaxReplyLength is refused.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>

#include "kest/incal/aical_plugin.pb.h"
#include "kest/incal/rgbw_ddic_reader_intf.h"

namespace aical::plugin {

using RgbwLut = ::lumetra::kest::RgbwDdicReaderInterface::RgbwLut;
using Deadline = std::chrono::steady_clock::time_point;

struct Request {
  uint32_t panel_type = 0;
  int32_t panel_revision = 0;
  std::string panel_serial;
  std::optional<std::string> rgbw_data;  // sent only when present
};

struct Response {
  int32_t status = 0;
  std::string msg;
  std::optional<RgbwLut> rgbw_lut_nbm;
  std::optional<RgbwLut> rgbw_lut_hbm;
  std::optional<RgbwLut> rgbw_lut_nbm_unprocessed;
  std::optional<RgbwLut> rgbw_lut_hbm_unprocessed;
};

// A running plugin: its process id, the write end of its standard input and
// the read end of its standard output (each -1 when not in use).
struct Subprocess {
  pid_t pid = -1;
  int stdin_fd = -1;
  int stdout_fd = -1;
};

class AicalPluginClient {
 public:
  // Executable used for an empty path.
  static constexpr const char* kDefaultPath = "/vendor/bin/aical_plugin";
  static constexpr size_t kCommandSize = 16;
  static constexpr size_t kHeaderSize = kCommandSize + 4;
  // Largest reply payload accepted.
  static constexpr uint32_t kMaxReplyLength = uint32_t{1} << 20;
  // Time the whole exchange with the plugin may take by default.
  static constexpr int kDefaultTimeoutMs = 10000;

  // Runs "request". The path is `path`, or kDefaultPath when empty, through
  // platform::DevicePath(); a path without a slash is searched like a shell
  // command. True when a reply was received and parsed (its `status` may
  // still report the plugin's error); false with `response.status` -1 and
  // `response.msg` saying which step failed.
  static bool Invoke(const std::string& path, const Request& request, Response& response);

  // Runs "build_number". True with `build` set to the reply's message when
  // the plugin answered with status 0; false after an ERROR line.
  static bool GetBuildNumber(const std::string& path, std::string& build);

  // The time budget of one exchange, in milliseconds (at least 1).
  static int TimeoutMs();
  static void SetTimeoutMs(int timeout_ms);
};

// Puts all plugin exchanges the calling thread runs while the scope lives
// under one deadline, TimeoutMs() from the scope's construction (each
// exchange still ends by its own TimeoutMs()). Once it has passed, an
// exchange fails at once without starting the plugin, after ERROR
// "aical_plugin time budget spent, not started". A scope inside another
// keeps the outer deadline.
class PluginDeadlineScope {
 public:
  PluginDeadlineScope();
  ~PluginDeadlineScope();
  PluginDeadlineScope(const PluginDeadlineScope&) = delete;
  PluginDeadlineScope& operator=(const PluginDeadlineScope&) = delete;

 private:
  bool outermost_;
};

// Creates the two close-on-exec pipes and starts `path` with them as its
// standard input and output, in a process group of its own (its id is the
// child's); its only argument is its path. The parent's ends are
// non-blocking. False after an ERROR line ("pipe failed: ...",
// "posix_spawn failed: ..."), with every descriptor closed.
bool StartSubprocess(const std::string& path, Subprocess& process);

// Writes all `size` bytes before `deadline`, retrying after EINTR and
// waiting while the pipe is full. SIGPIPE is blocked on this thread for the
// write and a SIGPIPE it raised is discarded. False after ERROR
// "WriteFully failed: " + error text (or "WriteFully timed out"). Zero
// bytes: true without writing.
bool WriteFully(int fd, const void* data, size_t size, Deadline deadline);

// Reads exactly `size` bytes before `deadline`, retrying after EINTR. End of
// file: false without a log line; an error: ERROR "ReadFully failed: " +
// error text; time-out: ERROR "ReadFully timed out"; false.
bool ReadFully(int fd, void* data, size_t size, Deadline deadline);

// Copies status, message and every table present in `message`.
void ToNative(const proto::Response& message, Response& response);

}  // namespace aical::plugin
