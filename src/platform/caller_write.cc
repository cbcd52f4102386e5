#include "platform/caller_write.h"

#include <fcntl.h>
#include <limits.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>

namespace lumetra::platform {
namespace {

using Clock = std::chrono::steady_clock;

// Blocks SIGPIPE in this thread while it lives. A SIGPIPE raised meanwhile
// stays pending for this thread and is consumed before the mask comes back,
// unless one was pending already (that one is not ours to take).
class ScopedSigpipeBlock {
 public:
  ScopedSigpipeBlock() {
    sigemptyset(&sigpipe_);
    sigaddset(&sigpipe_, SIGPIPE);
    sigset_t pending;
    sigemptyset(&pending);
    was_pending_ = sigpending(&pending) == 0 && sigismember(&pending, SIGPIPE) == 1;
    blocked_ = pthread_sigmask(SIG_BLOCK, &sigpipe_, &previous_) == 0;
  }
  ~ScopedSigpipeBlock() {
    if (!blocked_) return;
    const int saved = errno;
    if (!was_pending_) {
      const timespec none{0, 0};
      while (sigtimedwait(&sigpipe_, nullptr, &none) < 0 && errno == EINTR) {
      }
    }
    pthread_sigmask(SIG_SETMASK, &previous_, nullptr);
    errno = saved;
  }
  ScopedSigpipeBlock(const ScopedSigpipeBlock&) = delete;
  ScopedSigpipeBlock& operator=(const ScopedSigpipeBlock&) = delete;

 private:
  sigset_t sigpipe_;
  sigset_t previous_;
  bool was_pending_ = false;
  bool blocked_ = false;
};

// Waits until `fd` takes data (or reports an error or a hang-up, which the
// next write returns). 0, -ETIMEDOUT past `deadline`, or -errno.
int WaitWritable(int fd, Clock::time_point deadline) {
  for (;;) {
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now());
    if (left.count() <= 0) return -ETIMEDOUT;
    pollfd entry{fd, POLLOUT, 0};
    const int ready = poll(&entry, 1, static_cast<int>(std::min<long long>(left.count(), INT_MAX)));
    if (ready < 0) {
      if (errno == EINTR) continue;
      return -errno;
    }
    if (ready == 0) continue;
    if ((entry.revents & POLLNVAL) != 0) return -EBADF;
    return 0;
  }
}

}  // namespace

int WriteAllToCaller(int fd, std::string_view text, std::chrono::milliseconds limit) {
  const Clock::time_point deadline = Clock::now() + limit;
  struct stat st {};
  if (fstat(fd, &st) != 0) return -errno;
  const bool socket = S_ISSOCK(st.st_mode);
  const bool regular = S_ISREG(st.st_mode);
  const int flags = fcntl(fd, F_GETFL);
  if (flags < 0) return -errno;
  // A blocking pipe (or terminal) takes PIPE_BUF bytes without blocking once
  // poll says it is writable; more may block until the reader comes back.
  const size_t piece = socket || regular || (flags & O_NONBLOCK) != 0 ? text.size() : PIPE_BUF;
  ScopedSigpipeBlock no_sigpipe;
  const char* next = text.data();
  size_t left = text.size();
  while (left > 0) {
    if (!regular) {
      if (int waited = WaitWritable(fd, deadline); waited != 0) return waited;
    }
    const size_t size = std::min(left, piece);
    const ssize_t n =
        socket ? send(fd, next, size, MSG_NOSIGNAL | MSG_DONTWAIT) : write(fd, next, size);
    if (n < 0) {
      if (errno == EINTR || errno == EAGAIN || errno == EWOULDBLOCK) continue;
      return -errno;
    }
    if (n == 0) return -EIO;
    next += n;
    left -= static_cast<size_t>(n);
  }
  return 0;
}

}  // namespace lumetra::platform
