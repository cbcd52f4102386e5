#include "platform/bounded_read.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <limits>
#include <new>

namespace lumetra::platform {
namespace {

using Clock = std::chrono::steady_clock;

int NegErrno() { return errno != 0 ? -errno : -5; }

// What a read of a path accepts besides regular files.
enum class Accept { kRegularFiles, kNodes };

// Opens `path` for reading without blocking and checks its kind. Returns
// the descriptor, or -1 with `status` set (see the header) and errno set.
// `pollable` tells whether the descriptor is a node to be polled.
int OpenChecked(const std::string& path, Accept accept, struct stat* st, bool* pollable,
                int* status) {
  *pollable = false;
  int fd;
  do {
    fd = open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) {
    *status = -2;
    return -1;
  }
  int error = 0;
  if (fstat(fd, st) != 0) {
    error = errno;
  } else if (S_ISDIR(st->st_mode)) {
    error = EISDIR;
  } else if (!S_ISREG(st->st_mode)) {
    const bool node_kind = S_ISFIFO(st->st_mode) || S_ISSOCK(st->st_mode) || S_ISCHR(st->st_mode);
    if (accept == Accept::kNodes && node_kind) {
      *pollable = true;
    } else {
      error = EINVAL;
    }
  }
  if (error != 0) {
    close(fd);
    errno = error;
    *status = -2;
    return -1;
  }
  return fd;
}

// Milliseconds left before `deadline`, 0 once it has passed.
int RemainingMs(Clock::time_point deadline) {
  const auto left =
      std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
  if (left <= 0) return 0;
  return left > 1000000 ? 1000000 : static_cast<int>(left) + 1;
}

// One read of up to `size` bytes. A pollable descriptor that has nothing
// yet is waited for until `deadline`. Returns the byte count (0 at the end)
// or a negative status (-110 after the deadline).
ssize_t ReadSome(int fd, bool pollable, Clock::time_point deadline, bool timed, char* data,
                 size_t size) {
  for (;;) {
    if (timed && !pollable && Clock::now() >= deadline) return -110;
    const ssize_t n = read(fd, data, size);
    if (n >= 0) return n;
    if (errno == EINTR) continue;
    if (!pollable || (errno != EAGAIN && errno != EWOULDBLOCK)) return NegErrno();
    for (;;) {
      const int wait = timed ? RemainingMs(deadline) : -1;
      if (timed && wait == 0) return -110;
      pollfd p{fd, POLLIN, 0};
      const int ready = poll(&p, 1, wait);
      if (ready > 0) break;  // data, the end or an error: the next read tells
      if (ready < 0 && errno != EINTR) return NegErrno();
    }
  }
}

// Reads the whole descriptor into `out` up to `limit` bytes; one byte more
// is asked for, so that a file that grew past the bound is seen.
int ReadAll(int fd, bool pollable, size_t size_hint, size_t limit, Clock::time_point deadline,
            bool timed, std::string* out) {
  size_t used = 0;
  int status = 0;
  try {
    out->resize(std::min(size_hint, limit) + 1);
    for (;;) {
      if (used == out->size()) {
        if (used > limit) {
          status = -27;
          break;
        }
        out->resize(std::min(limit + 1, std::max(used + 1, out->size() * 2)));
      }
      const ssize_t n =
          ReadSome(fd, pollable, deadline, timed, out->data() + used, out->size() - used);
      if (n < 0) {
        status = static_cast<int>(n);
        break;
      }
      if (n == 0) break;
      used += static_cast<size_t>(n);
      if (used > limit) {
        status = -27;
        break;
      }
    }
  } catch (const std::bad_alloc&) {
    status = -12;
  }
  if (status != 0) {
    out->clear();
    out->shrink_to_fit();
    return status;
  }
  out->resize(used);
  return 0;
}

int ReadWhole(const std::string& path, Accept accept, size_t limit,
              std::chrono::milliseconds timeout, std::string* out) {
  out->clear();
  struct stat st {};
  bool pollable = false;
  int status = 0;
  const int fd = OpenChecked(path, accept, &st, &pollable, &status);
  if (fd < 0) return status;
  const bool timed = timeout.count() > 0;
  const Clock::time_point deadline = Clock::now() + timeout;
  size_t hint = 0;
  if (!pollable) {
    if (static_cast<uint64_t>(st.st_size) > limit) {
      close(fd);
      return -27;
    }
    hint = static_cast<size_t>(st.st_size);
  }
  status = ReadAll(fd, pollable, hint, limit, deadline, timed, out);
  close(fd);
  return status;
}

}  // namespace

int ReadRegularFile(const std::string& path, size_t limit, std::string* out) {
  return ReadWhole(path, Accept::kRegularFiles, limit, std::chrono::milliseconds(0), out);
}

int ReadRegularFileHead(const std::string& path, void* data, size_t size, size_t* got) {
  if (got != nullptr) *got = 0;
  const int fd = OpenRegularFile(path);
  if (fd < 0) return fd;
  const int status = ReadRegularFileAt(fd, 0, data, size, got);
  close(fd);
  return status;
}

int OpenRegularFile(const std::string& path) {
  struct stat st {};
  bool pollable = false;
  int status = 0;
  const int fd = OpenChecked(path, Accept::kRegularFiles, &st, &pollable, &status);
  return fd < 0 ? status : fd;
}

int ReadRegularFileAt(int fd, uint64_t offset, void* data, size_t size, size_t* got) {
  if (got != nullptr) *got = 0;
  constexpr uint64_t kMaxOffset = static_cast<uint64_t>(std::numeric_limits<off_t>::max());
  if (offset > kMaxOffset || size > kMaxOffset - offset) return -22;
  char* p = static_cast<char*>(data);
  size_t used = 0;
  int status = 0;
  while (used < size) {
    const ssize_t n = pread(fd, p + used, size - used, static_cast<off_t>(offset + used));
    if (n < 0) {
      if (errno == EINTR) continue;
      status = NegErrno();
      break;
    }
    if (n == 0) break;
    used += static_cast<size_t>(n);
  }
  if (got != nullptr) *got = used;
  return status;
}

int ReadNode(const std::string& path, size_t limit, std::string* out,
             std::chrono::milliseconds timeout) {
  return ReadWhole(path, Accept::kNodes, limit, timeout, out);
}

std::string ReadFailureText(int status, size_t limit) {
  switch (status) {
    case 0:
      return "read";
    case -2:
      if (errno == EISDIR) return "a directory";
      if (errno == EINVAL) return "no regular file";
      return std::strerror(errno);
    case -27:
      return "larger than " + std::to_string(limit) + " bytes";
    case -110:
      return "no answer within the time bound";
    default:
      return std::strerror(-status);
  }
}

}  // namespace lumetra::platform
