/*
 * Carries a plugin call from request message to parsed reply. Invoke and GetBuildNumber resolve
 * the path and hand Exchange a command; Exchange fixes one deadline, then runs StartSubprocess,
 * WriteFully, ReadFully and Reap in that order and reports the stage that failed as a Step, which
 * its two callers turn into their own error text. The time budget is process-wide and atomic,
 * while a PluginDeadlineScope works through a thread-local deadline, so scopes on different
 * threads do not affect each other. Descriptors and process ids are set to -1 once given up, which
 * keeps cleanup from touching them twice.
 */
#include "kest/incal/aical_plugin_client.h"

#include <android-base/logging.h>
#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <optional>
#include <thread>
#include <vector>

#include "platform/device_path.h"

extern char** environ;

namespace aical::plugin {
namespace {

// Relaxed access is enough: the number stands alone and no other data is published through it.
std::atomic<int> g_timeout_ms{AicalPluginClient::kDefaultTimeoutMs};

// The deadline of the calling thread's outermost PluginDeadlineScope.
thread_local std::optional<Deadline> t_scope_deadline;

// Ends whatever the plugin left running in its process group (the group
// outlives its leader while a member is alive, so its id is not reused).
void KillGroup(pid_t pid) {
  // The guard matters because kill() gives special meaning to other values: with pid 0 it would
  // signal the caller's own process group, and with -1 the negation would address process 1.
  if (pid > 0) kill(-pid, SIGKILL);
}

void CloseFd(int& fd) {
  if (fd >= 0) close(fd);
  // Forgetting the number makes a second call harmless; closing it again could hit an unrelated
  // descriptor that has since reused it.
  fd = -1;
}

// Milliseconds left before `deadline` for poll(), 0 when it has passed.
int RemainingMs(Deadline deadline) {
  const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                        deadline - std::chrono::steady_clock::now())
                        .count();
  if (left <= 0) return 0;
  // The cast above truncates, so 1 is added to keep poll() from waking just short of the deadline:
  // 3.7 ms left becomes 3, then 4. Less than a whole millisecond counts as passed. Very long waits
  // are capped, and WaitReady's loop simply polls again.
  return left > 1000000 ? 1000000 : static_cast<int>(left) + 1;
}

// Waits until `fd` is ready for `events`; false when the deadline passed.
bool WaitReady(int fd, short events, Deadline deadline) {
  for (;;) {
    const int timeout = RemainingMs(deadline);
    if (timeout == 0) return false;
    pollfd p{fd, events, 0};
    const int n = poll(&p, 1, timeout);
    if (n > 0) return true;  // ready, or an error/hang-up the next call reports
    // An unexpected poll() failure is also handed to the caller's next read or write. After EINTR
    // or an expired poll the loop recomputes the time left, so interruptions cannot extend the
    // wait.
    if (n < 0 && errno != EINTR) return true;
  }
}

// Moves a descriptor that landed on 0, 1 or 2 (the caller runs with a
// standard stream closed) above them, so that the child's dup2 onto its
// standard streams never meets a descriptor already in place.
bool AboveStdio(int& fd) {
  if (fd > 2) return true;
  // Without the move, a request pipe's read end on 0 would be dup2'ed onto itself, which leaves
  // close-on-exec set, and a response pipe's write end on 0 would be overwritten by the first dup2
  // before the second could copy it. On failure `fd` is left as it was, for the caller to close.
  const int moved = fcntl(fd, F_DUPFD_CLOEXEC, 3);
  if (moved < 0) return false;
  close(fd);
  fd = moved;
  return true;
}

// WriteFully and ReadFully can keep a deadline only if the descriptor reports EAGAIN instead of
// blocking. Each pipe end has its own status flags, so the plugin's ends stay blocking.
bool SetNonBlocking(int fd) {
  const int flags = fcntl(fd, F_GETFL);
  return flags >= 0 && fcntl(fd, F_SETFL, flags | O_NONBLOCK) == 0;
}

// Waits for the child's exit before `deadline`; after it the child is
// killed. Either way its process group is killed while the child is not
// yet reaped (so the group's id cannot have been reused), then the child
// is reaped. Returns the wait status, or -1 when the child could not be
// waited for.
int Reap(Subprocess& process, Deadline deadline) {
  if (process.pid < 0) return -1;
  for (;;) {
    siginfo_t info{};
    // WNOWAIT leaves the exited child as a zombie, which keeps its id reserved until the waitpid
    // below. With WNOHANG a still running child also gives 0, but with si_pid left at 0, hence the
    // comparison with the pid.
    const int r = waitid(P_PID, static_cast<id_t>(process.pid), &info, WEXITED | WNOHANG | WNOWAIT);
    if (r == 0 && info.si_pid == process.pid) break;
    if (r < 0 && errno != EINTR) {
      // The id is dropped without a kill, since a child that cannot be waited for may no longer
      // own it.
      process.pid = -1;
      return -1;
    }
    // Tested after the exit check, so a child that has already finished keeps its real status even
    // when the deadline has passed.
    if (std::chrono::steady_clock::now() >= deadline) {
      LOG(ERROR) << "aical_plugin did not exit in time, killing it";
      break;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  // A leader that has already exited keeps its exit status; one that ran out of time is killed
  // here, and the status then shows a signal, which Exchange reports as kExit.
  KillGroup(process.pid);
  int status = 0;
  while (waitpid(process.pid, &status, 0) < 0 && errno == EINTR) {
  }
  process.pid = -1;
  return status;
}

// Kills a child whose exchange failed and reaps it.
void KillAndReap(Subprocess& process) {
  CloseFd(process.stdin_fd);
  CloseFd(process.stdout_fd);
  if (process.pid < 0) return;
  KillGroup(process.pid);
  int status = 0;
  while (waitpid(process.pid, &status, 0) < 0 && errno == EINTR) {
  }
  process.pid = -1;
}

// The stage at which an exchange ended. kStart also covers a spent time budget and kPayload a
// reply over the size limit.
enum class Step { kOk, kStart, kWrite, kHeader, kPayload, kExit };

// One exchange: start, send `command` with `payload`, read the reply's
// payload, reap. The child is gone when this returns.
Step Exchange(const std::string& path, const char* command, const std::string& payload,
              std::string& reply) {
  Deadline deadline =
      std::chrono::steady_clock::now() + std::chrono::milliseconds(AicalPluginClient::TimeoutMs());
  if (t_scope_deadline.has_value()) {
    if (std::chrono::steady_clock::now() >= *t_scope_deadline) {
      LOG(ERROR) << "aical_plugin time budget spent, not started";
      return Step::kStart;
    }
    // The scope can only shorten the exchange: with 3 s left in the scope and a 10 s timeout, the
    // exchange gets 3 s.
    deadline = std::min(deadline, *t_scope_deadline);
  }
  Subprocess process;
  if (!StartSubprocess(path, process)) return Step::kStart;

  std::string frame(AicalPluginClient::kHeaderSize, '\0');
  // The frame is already zero-filled and the copy is bounded by the field, so "request" takes 7
  // bytes and leaves 9 zeros before the length.
  std::strncpy(frame.data(), command, AicalPluginClient::kCommandSize);
  const uint32_t length = static_cast<uint32_t>(payload.size());
  for (int i = 0; i < 4; ++i) {
    // The shifts run 24, 16, 8, 0, most significant byte first: a payload of 300 bytes (0x12C) is
    // sent as 00 00 01 2C.
    frame[AicalPluginClient::kCommandSize + i] = static_cast<char>((length >> (24 - 8 * i)) & 0xFF);
  }
  frame += payload;
  if (!WriteFully(process.stdin_fd, frame.data(), frame.size(), deadline)) {
    KillAndReap(process);
    return Step::kWrite;
  }
  // Closing the pipe gives the plugin end of file after the frame, so one that reads its input to
  // the end does not wait for more.
  CloseFd(process.stdin_fd);

  unsigned char header[AicalPluginClient::kHeaderSize];
  if (!ReadFully(process.stdout_fd, header, sizeof(header), deadline)) {
    KillAndReap(process);
    return Step::kHeader;
  }
  uint32_t reply_length = 0;
  for (int i = 0; i < 4; ++i) {
    // Reverses the encoding above: 00 00 01 2C accumulates to 0, 0, 1 and then 1 * 256 + 44 = 300.
    // The header is unsigned char so that bytes from 0x80 up are not sign-extended.
    reply_length = (reply_length << 8) | header[AicalPluginClient::kCommandSize + i];
  }
  // Checked before the buffer is allocated, so the plugin's length field cannot demand more memory
  // than the limit: 1048576 bytes are accepted, 1048577 are not.
  if (reply_length > AicalPluginClient::kMaxReplyLength) {
    LOG(ERROR) << "aical_plugin reply of " << reply_length << " bytes is longer than "
               << AicalPluginClient::kMaxReplyLength;
    KillAndReap(process);
    return Step::kPayload;
  }
  reply.assign(reply_length, '\0');
  if (reply_length != 0 && !ReadFully(process.stdout_fd, reply.data(), reply_length, deadline)) {
    KillAndReap(process);
    return Step::kPayload;
  }
  // Closed before the wait: a plugin that writes past its announced payload then gets a broken
  // pipe instead of blocking on a full one until the deadline.
  CloseFd(process.stdout_fd);
  const int status = Reap(process, deadline);
  // A complete reply does not count unless the plugin also exits with code 0; callers then report
  // an abnormal end and do not parse it.
  if (status < 0 || !WIFEXITED(status) || WEXITSTATUS(status) != 0) return Step::kExit;
  return Step::kOk;
}

// The executable's path through the device root; "" when it does not exist.
// A bare name is searched like a shell command and not checked here.
std::string Resolve(const std::string& path, bool& exists) {
  const std::string resolved = lumetra::platform::DevicePath(path);
  // Callers must test `exists`, as the resolved path is returned either way. Only existence is
  // checked here; a file that cannot be executed fails later in posix_spawn and surfaces as
  // kStart.
  exists = path.find('/') == std::string::npos || access(resolved.c_str(), F_OK) == 0;
  return resolved;
}

RgbwLut LutFromMessage(const proto::RgbwLut& m) {
  auto xyz = [](const proto::CieXYZ& c) { return lumetra::colormath::Vec3f{c.x(), c.y(), c.z()}; };
  // The initialisers are positional: white comes first, then red, green and blue.
  return RgbwLut{xyz(m.w()), xyz(m.r()), xyz(m.g()), xyz(m.b())};
}

}  // namespace

// The budget is read once, here, so a later SetTimeoutMs() does not move this scope's deadline. A
// nested scope leaves the outer deadline in place and remembers that it does not own it.
PluginDeadlineScope::PluginDeadlineScope() : outermost_(!t_scope_deadline.has_value()) {
  if (outermost_) {
    t_scope_deadline = std::chrono::steady_clock::now() +
                       std::chrono::milliseconds(AicalPluginClient::TimeoutMs());
  }
}

PluginDeadlineScope::~PluginDeadlineScope() {
  // Only the owner clears the deadline; a nested scope ending early must not lift the limit for
  // the rest of the outer one. The value is thread-local, so a scope has to end on the thread that
  // created it.
  if (outermost_) t_scope_deadline.reset();
}

int AicalPluginClient::TimeoutMs() { return g_timeout_ms.load(std::memory_order_relaxed); }

void AicalPluginClient::SetTimeoutMs(int timeout_ms) {
  // An exchange reads the value when it starts, so a change affects later ones only. 0 and
  // negative values become 1.
  g_timeout_ms.store(timeout_ms < 1 ? 1 : timeout_ms, std::memory_order_relaxed);
}

// On success the caller owns the child and both descriptors and must end with Reap or KillAndReap,
// or a zombie and open pipes stay behind.
bool StartSubprocess(const std::string& path, Subprocess& process) {
  int request[2] = {-1, -1};
  int response[2] = {-1, -1};
  if (pipe2(request, O_CLOEXEC) != 0) {
    LOG(ERROR) << "pipe failed: " << strerror(errno);
    return false;
  }
  if (pipe2(response, O_CLOEXEC) != 0) {
    LOG(ERROR) << "pipe failed: " << strerror(errno);
    CloseFd(request[0]);
    CloseFd(request[1]);
    return false;
  }
  auto close_all = [&] {
    // Captures by reference, so it closes the numbers AboveStdio may have changed and skips ends
    // already set to -1.
    for (int* fd : {&request[0], &request[1], &response[0], &response[1]}) CloseFd(*fd);
  };
  for (int* fd : {&request[0], &request[1], &response[0], &response[1]}) {
    if (!AboveStdio(*fd)) {
      LOG(ERROR) << "pipe failed: " << strerror(errno);
      close_all();
      return false;
    }
  }

  posix_spawn_file_actions_t actions;
  posix_spawnattr_t attr;
  posix_spawn_file_actions_init(&actions);
  posix_spawnattr_init(&attr);
  // The pipe descriptors are close-on-exec; only the copies on the standard
  // streams survive into the plugin.
  posix_spawn_file_actions_adddup2(&actions, request[0], STDIN_FILENO);
  posix_spawn_file_actions_adddup2(&actions, response[1], STDOUT_FILENO);
  sigset_t empty;
  sigset_t defaults;
  sigemptyset(&empty);
  sigemptyset(&defaults);
  sigaddset(&defaults, SIGPIPE);
  // The signal mask and ignored signals survive exec. Resetting both lets the plugin start with
  // nothing blocked and with SIGPIPE at its default, whatever the calling thread had set.
  posix_spawnattr_setsigmask(&attr, &empty);
  posix_spawnattr_setsigdefault(&attr, &defaults);
  // A process group of its own: whatever it forks is ended with it.
  posix_spawnattr_setpgroup(&attr, 0);
  // Attributes take effect only when their flag is set; without the process group flag, KillGroup
  // would find no group under the child's id.
  posix_spawnattr_setflags(&attr,
                           POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETPGROUP);

  std::vector<char> arg0(path.begin(), path.end());
  arg0.push_back('\0');
  char* argv[] = {arg0.data(), nullptr};
  pid_t pid = -1;
  const int rc = path.find('/') == std::string::npos
                     ? posix_spawnp(&pid, path.c_str(), &actions, &attr, argv, environ)
                     : posix_spawn(&pid, path.c_str(), &actions, &attr, argv, environ);
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attr);
  // posix_spawn returns the error number itself, so the message uses `rc` and not errno.
  if (rc != 0) {
    LOG(ERROR) << "posix_spawn failed: " << strerror(rc);
    close_all();
    return false;
  }
  // The parent must drop the plugin's ends: its own copy of the response write end would prevent
  // end of file on a dead plugin, and a copy of the request read end would prevent EPIPE.
  CloseFd(request[0]);
  CloseFd(response[1]);
  if (!SetNonBlocking(request[1]) || !SetNonBlocking(response[0])) {
    LOG(ERROR) << "pipe failed: " << strerror(errno);
    process = Subprocess{pid, request[1], response[0]};
    KillAndReap(process);
    return false;
  }
  process = Subprocess{pid, request[1], response[0]};
  return true;
}

bool WriteFully(int fd, const void* data, size_t size, Deadline deadline) {
  if (size == 0) return true;
  sigset_t pipe_set;
  sigset_t old_mask;
  sigemptyset(&pipe_set);
  sigaddset(&pipe_set, SIGPIPE);
  pthread_sigmask(SIG_BLOCK, &pipe_set, &old_mask);
  sigset_t pending;
  sigemptyset(&pending);
  sigpending(&pending);
  // A SIGPIPE already pending before the write belongs to someone else and must not be consumed
  // below.
  const bool was_pending = sigismember(&pending, SIGPIPE) == 1;

  const char* p = static_cast<const char*>(data);
  size_t done = 0;
  bool ok = true;
  bool broken_pipe = false;
  while (done < size) {
    // A non-blocking pipe may take only part: of 100000 bytes it might accept 65536, and the next
    // round offers the remaining 34464. The deadline is looked at only when the pipe is full.
    const ssize_t n = write(fd, p + done, size - done);
    if (n > 0) {
      done += static_cast<size_t>(n);
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
      if (WaitReady(fd, POLLOUT, deadline)) continue;
      LOG(ERROR) << "WriteFully timed out";
      ok = false;
      break;
    }
    if (n < 0 && errno == EPIPE) broken_pipe = true;
    // A return of 0 leaves errno unset, so it is reported as EIO and ends the loop instead of
    // spinning.
    LOG(ERROR) << "WriteFully failed: " << strerror(n < 0 ? errno : EIO);
    ok = false;
    break;
  }
  if (broken_pipe && !was_pending) {
    // Take the SIGPIPE this write raised, so that it never reaches the
    // process once the mask is restored.
    const timespec zero{0, 0};
    while (sigtimedwait(&pipe_set, nullptr, &zero) < 0 && errno == EINTR) {
    }
  }
  // Has to follow the sigtimedwait: unblocking first would deliver the signal.
  pthread_sigmask(SIG_SETMASK, &old_mask, nullptr);
  return ok;
}

bool ReadFully(int fd, void* data, size_t size, Deadline deadline) {
  char* p = static_cast<char*>(data);
  size_t done = 0;
  while (done < size) {
    const ssize_t n = read(fd, p + done, size - done);
    if (n > 0) {
      done += static_cast<size_t>(n);
      continue;
    }
    // The plugin closed its output early; bytes read so far stay in `data`, but the caller must
    // treat the buffer as incomplete.
    if (n == 0) return false;
    if (errno == EINTR) continue;
    if (errno == EAGAIN || errno == EWOULDBLOCK) {
      if (WaitReady(fd, POLLIN, deadline)) continue;
      LOG(ERROR) << "ReadFully timed out";
      return false;
    }
    LOG(ERROR) << "ReadFully failed: " << strerror(errno);
    return false;
  }
  return true;
}

void ToNative(const proto::Response& message, Response& response) {
  response.status = message.status();
  response.msg = message.msg();
  // Clearing first keeps a reused Response from showing tables of an earlier reply.
  response.rgbw_lut_nbm.reset();
  response.rgbw_lut_hbm.reset();
  response.rgbw_lut_nbm_unprocessed.reset();
  response.rgbw_lut_hbm_unprocessed.reset();
  if (message.has_rgbw_lut_nbm()) response.rgbw_lut_nbm = LutFromMessage(message.rgbw_lut_nbm());
  if (message.has_rgbw_lut_hbm()) response.rgbw_lut_hbm = LutFromMessage(message.rgbw_lut_hbm());
  if (message.has_rgbw_lut_nbm_unprocessed()) {
    response.rgbw_lut_nbm_unprocessed = LutFromMessage(message.rgbw_lut_nbm_unprocessed());
  }
  if (message.has_rgbw_lut_hbm_unprocessed()) {
    response.rgbw_lut_hbm_unprocessed = LutFromMessage(message.rgbw_lut_hbm_unprocessed());
  }
}

bool AicalPluginClient::Invoke(const std::string& path, const Request& request,
                               Response& response) {
  // Sets only status and message; tables already in `response` are left alone, so callers must
  // look at the return value first.
  auto fail = [&response](const std::string& msg) {
    response.status = -1;
    response.msg = msg;
    return false;
  };
  // The conditional yields a temporary string in both cases, and binding it to the const reference
  // keeps it alive to the end of the function.
  const std::string& given = path.empty() ? std::string(kDefaultPath) : path;
  bool exists = false;
  const std::string resolved = Resolve(given, exists);
  if (!exists) return fail(given + " doesn't exist!");

  proto::Request message;
  message.set_panel_type(request.panel_type);
  message.set_panel_revision(request.panel_revision);
  message.set_panel_serial(request.panel_serial);
  if (request.rgbw_data.has_value()) message.set_rgbw_data(*request.rgbw_data);
  std::string payload;
  if (!message.SerializeToString(&payload)) return fail("Failed to serialize request");

  std::string reply;
  switch (Exchange(resolved, "request", payload, reply)) {
    case Step::kStart:
      return fail("Failed to start aical_plugin process");
    case Step::kWrite:
      return fail("Failed to write request to aical_plugin");
    case Step::kHeader:
      return fail("Failed to read response header from aical_plugin");
    case Step::kPayload:
      return fail("Failed to read response payload from aical_plugin");
    case Step::kExit:
      return fail("aical_plugin terminated abnormally");
    case Step::kOk:
      break;
  }
  proto::Response parsed;
  // The cast cannot overflow, because Exchange refuses replies above 1048576 bytes.
  if (!parsed.ParseFromArray(reply.data(), static_cast<int>(reply.size()))) {
    return fail("Failed to parse response proto from aical_plugin");
  }
  ToNative(parsed, response);
  return true;
}

// Sends an empty payload, so the frame is the 20-byte header alone. Unlike Invoke, it treats a
// non-zero reply status as failure, and `build` is written only on success.
bool AicalPluginClient::GetBuildNumber(const std::string& path, std::string& build) {
  const std::string& given = path.empty() ? std::string(kDefaultPath) : path;
  bool exists = false;
  const std::string resolved = Resolve(given, exists);
  if (!exists) {
    LOG(ERROR) << given << " doesn't exist!";
    return false;
  }
  std::string reply;
  switch (Exchange(resolved, "build_number", std::string(), reply)) {
    case Step::kStart:
      LOG(ERROR) << "Failed to start aical_plugin process";
      return false;
    case Step::kWrite:
      LOG(ERROR) << "Failed to write build_number command to aical_plugin";
      return false;
    case Step::kHeader:
      LOG(ERROR) << "Failed to read response header from aical_plugin";
      return false;
    case Step::kPayload:
      LOG(ERROR) << "Failed to read response payload from aical_plugin";
      return false;
    case Step::kExit:
      LOG(ERROR) << "aical_plugin terminated abnormally";
      return false;
    case Step::kOk:
      break;
  }
  proto::Response parsed;
  if (!parsed.ParseFromArray(reply.data(), static_cast<int>(reply.size()))) {
    LOG(ERROR) << "Failed to parse response proto from aical_plugin";
    return false;
  }
  if (parsed.status() != 0) {
    LOG(ERROR) << "aical_plugin returned error status: " << parsed.status()
               << ", msg: " << parsed.msg();
    return false;
  }
  build = parsed.msg();
  return true;
}

}  // namespace aical::plugin
