#include "platform/file_replace.h"

#include <android-base/logging.h>
#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdint>
#include <memory>

#include "platform/bounded_read.h"
#include "platform/file_ops.h"

namespace lumetra::platform {
namespace {

constexpr char kTempPrefix[] = ".lumetra-";
constexpr char kTempSuffix[] = ".tmp";
constexpr size_t kTempDigits = 12;

int NegErrno() { return errno != 0 ? -errno : -5; }

FileOps& Ops() { return CurrentFileOps(); }

int OpenRetrying(const char* path, int flags, mode_t mode) {
  int fd;
  do {
    fd = Ops().Open(path, flags, mode);
  } while (fd < 0 && errno == EINTR);
  return fd;
}

int CloseChecked(int fd) {
  // On Linux the descriptor is released even when close reports an error,
  // so it is never retried; the error still means the data may be lost.
  return Ops().Close(fd) == 0 ? 0 : NegErrno();
}

uint64_t Mix(uint64_t x) {
  x += 0x9e3779b97f4a7c15ULL;
  x = (x ^ (x >> 30)) * 0xbf58476d1ce4e5b9ULL;
  x = (x ^ (x >> 27)) * 0x94d049bb133111ebULL;
  return x ^ (x >> 31);
}

// A name for the new file that no other save of this or another process
// is likely to pick; collisions are retried by the caller.
std::string TempSuffix() {
  static std::atomic<uint64_t> counter{0};
  timespec ts{};
  clock_gettime(CLOCK_MONOTONIC, &ts);
  uint64_t seed = counter.fetch_add(1, std::memory_order_relaxed);
  seed ^= static_cast<uint64_t>(getpid()) << 32;
  seed ^= static_cast<uint64_t>(ts.tv_nsec) * 0x100000001b3ULL ^ static_cast<uint64_t>(ts.tv_sec);
  static const char kDigits[] = "0123456789abcdef";
  uint64_t v = Mix(seed);
  std::string out(kTempDigits, '0');
  for (char& c : out) {
    c = kDigits[v & 0xf];
    v >>= 4;
  }
  return out;
}

bool IsTempName(std::string_view name) {
  const size_t prefix = sizeof(kTempPrefix) - 1;
  const size_t suffix = sizeof(kTempSuffix) - 1;
  if (name.size() != prefix + kTempDigits + suffix) return false;
  if (name.substr(0, prefix) != kTempPrefix || name.substr(prefix + kTempDigits) != kTempSuffix) {
    return false;
  }
  for (char c : name.substr(prefix, kTempDigits)) {
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  }
  return true;
}

// Directory and last component of a path ("." for a bare name).
void SplitPath(const std::string& path, std::string* dir, std::string* base) {
  const size_t slash = path.rfind('/');
  if (slash == std::string::npos) {
    *dir = ".";
    *base = path;
  } else {
    *dir = slash == 0 ? "/" : path.substr(0, slash);
    *base = path.substr(slash + 1);
  }
}

// Follows symbolic links at `path` to the name of the file they lead to
// (which need not exist yet). 0, -40 for a loop, or the negated errno of a
// failed readlink.
int ResolveLinks(const std::string& path, std::string* target) {
  constexpr int kMaxLinks = 40;  // as the kernel allows
  *target = path;
  for (int hops = 0;; ++hops) {
    struct stat st {};
    if (lstat(target->c_str(), &st) != 0 || !S_ISLNK(st.st_mode)) return 0;
    if (hops == kMaxLinks) return -ELOOP;
    std::string link(static_cast<size_t>(st.st_size > 0 ? st.st_size : 256) + 1, '\0');
    ssize_t n = readlink(target->c_str(), link.data(), link.size());
    if (n < 0) return NegErrno();
    if (static_cast<size_t>(n) == link.size()) return -ENAMETOOLONG;
    link.resize(static_cast<size_t>(n));
    if (link.empty()) return -ENOENT;
    if (link[0] != '/') {
      std::string dir, base;
      SplitPath(*target, &dir, &base);
      link = dir + "/" + link;
    }
    *target = std::move(link);
  }
}

bool IsRegularFile(const std::string& path) {
  struct stat st {};
  return lstat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

int SyncDirectory(const std::string& dir) {
  const int dfd = OpenRetrying(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC, 0);
  if (dfd < 0) return NegErrno();
  const int status = Ops().Fsync(dfd) == 0 ? 0 : NegErrno();
  Ops().Close(dfd);
  return status;
}

int WriteAll(int fd, std::string_view data) {
  const char* p = data.data();
  size_t left = data.size();
  while (left > 0) {
    ssize_t n = Ops().Write(fd, p, left);
    if (n < 0) {
      if (errno == EINTR) continue;
      return NegErrno();
    }
    if (n == 0) return -5;
    p += n;
    left -= static_cast<size_t>(n);
  }
  return 0;
}

// Creates a new temporary file in `dir` (O_EXCL, never through a link) and
// locks it for the time it is written. The descriptor, or -1 with `status`
// set; `name` receives its path.
int CreateTemp(const std::string& dir, std::string* name, int* status) {
  for (int attempt = 0; attempt < 100; ++attempt) {
    // Short, so that it fits whatever name the target has.
    *name = dir + "/" + kTempPrefix + TempSuffix() + kTempSuffix;
    const int fd = OpenRetrying(
        name->c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC | O_NOCTTY, 0666);
    if (fd >= 0) {
      // Tells RemoveStaleTemporaries of other saves that this one is
      // still being written.
      (void)flock(fd, LOCK_EX | LOCK_NB);
      return fd;
    }
    if (errno != EEXIST) {
      *status = NegErrno();
      return -1;
    }
  }
  *status = -17;
  return -1;
}

// Writes `data` into a new file in `dir`, synced and closed, and renames it
// to `target`; then syncs the directory. 0 or the negated errno of the
// failed step (the new file is removed).
int WriteNewFileAs(const std::string& dir, const std::string& target, std::string_view data) {
  std::string temp;
  int status = 0;
  const int fd = CreateTemp(dir, &temp, &status);
  if (fd < 0) return status;
  status = WriteAllAndSync(fd, data);
  const int close_status = CloseChecked(fd);
  if (status == 0) status = close_status;
  if (status == 0 && Ops().Rename(temp.c_str(), target.c_str()) != 0) status = NegErrno();
  if (status != 0) {
    Ops().Unlink(temp.c_str());
    return status;
  }
  return SyncDirectory(dir);
}

// Removes a backup that is no longer needed; the caller syncs the directory.
void DropBackup(const std::string& backup) {
  if (Ops().Unlink(backup.c_str()) != 0 && errno != ENOENT) {
    PLOG(ERROR) << "cannot remove the backup " << backup;
  }
}

// The only way to replace a mount point: the content is written over the
// file itself. A backup of the old content is made first (or kept, when an
// earlier in-place save left one: the file may be cut since), room for the
// whole new content is reserved, the content written, the file cut to its
// length and synced; then the backup goes.
int WriteInPlace(const std::string& path, const std::string& target, const std::string& dir,
                 std::string_view data, bool* created) {
  const std::string backup = BackupPath(target);
  LOG(WARNING) << "cannot replace " << path << " atomically, writing it in place behind the backup "
               << backup;
  struct stat st {};
  if (lstat(target.c_str(), &st) != 0) return NegErrno();
  if (!S_ISREG(st.st_mode)) return -EBUSY;
  int status = 0;
  // A backup left by an earlier save that did not finish is the last whole
  // content: it stays until a save completes.
  const bool made_backup = !IsRegularFile(backup);
  if (made_backup) {
    std::string old;
    status = ReadRegularFile(target, static_cast<size_t>(st.st_size), &old);
    if (status == 0) status = WriteNewFileAs(dir, backup, old);
    if (status != 0) {
      LOG(ERROR) << "cannot keep a backup of " << path << ", not saved; the file is kept"
                 << " error: " << status;
      return status;
    }
  }

  const int fd = OpenRetrying(target.c_str(), O_WRONLY | O_NOFOLLOW | O_CLOEXEC | O_NOCTTY, 0);
  if (fd < 0) {
    status = NegErrno();
    if (made_backup) DropBackup(backup);
    return status;
  }
  *created = true;
  if (!data.empty() && Ops().Fallocate(fd, 0, static_cast<off_t>(data.size())) != 0) {
    status = NegErrno();
    LOG(ERROR) << "no room for the new content of " << path << ", not saved; the file is kept"
               << " error: " << status;
    // Part of the room may have been reserved past the old end: the old
    // content is all there, and the file is cut back to it.
    struct stat now {};
    if (fstat(fd, &now) == 0 && now.st_size > st.st_size) (void)Ops().Ftruncate(fd, st.st_size);
    Ops().Close(fd);
    if (made_backup) DropBackup(backup);
    return status;
  }
  status = WriteAll(fd, data);
  if (status == 0 && Ops().Ftruncate(fd, static_cast<off_t>(data.size())) != 0) {
    status = NegErrno();
  }
  if (status == 0 && Ops().Fsync(fd) != 0) status = NegErrno();
  const int close_status = CloseChecked(fd);
  if (status == 0) status = close_status;
  if (status != 0) {
    LOG(ERROR) << "writing " << path << " in place failed, its backup " << backup
               << " keeps the old content error: " << status;
    return status;
  }
  DropBackup(backup);
  return SyncDirectory(dir);
}

}  // namespace

int WriteAllAndSync(int fd, std::string_view data) {
  const int status = WriteAll(fd, data);
  if (status != 0) return status;
  if (Ops().Fsync(fd) != 0) return NegErrno();
  return 0;
}

std::string BackupPath(const std::string& path) {
  std::string dir;
  std::string base;
  SplitPath(path, &dir, &base);
  return dir + "/" + kTempPrefix + base + ".bak";
}

int ReadReplacedFile(const std::string& path, size_t limit, std::string* out) {
  const std::string backup = BackupPath(path);
  // An in-place save never removes the file; a file removed since leaves
  // its backup without meaning.
  if (IsRegularFile(backup) && access(path.c_str(), F_OK) == 0) {
    LOG(WARNING) << "an in-place save of " << path << " did not finish, reading its backup "
                 << backup;
    if (ReadRegularFile(backup, limit, out) == 0) return 0;
  }
  return ReadRegularFile(path, limit, out);
}

void RemoveStaleTemporaries(const std::string& dir) {
  std::unique_ptr<DIR, int (*)(DIR*)> d(opendir(dir.c_str()), closedir);
  if (d == nullptr) return;
  const time_t stale_before = time(nullptr) - kStaleTemporaryAge.count();
  while (const dirent* e = readdir(d.get())) {
    if (!IsTempName(e->d_name)) continue;
    const std::string path = dir + "/" + e->d_name;
    const int fd = open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC | O_NOCTTY);
    if (fd < 0) continue;
    struct stat st {};
    // A save writing its temporary holds its lock; one that has just
    // closed it is about to rename it, and its file is recent.
    if (fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && st.st_mtime <= stale_before &&
        flock(fd, LOCK_EX | LOCK_NB) == 0 && Ops().Unlink(path.c_str()) == 0) {
      LOG(INFO) << "removed stale temporary file " << path;
    }
    close(fd);
  }
}

int ReplaceFile(const std::string& path, std::string_view data, bool* created, bool follow_links) {
  *created = false;
  std::string dir;
  std::string base;
  SplitPath(path, &dir, &base);
  if (base.empty() || base == "." || base == "..") {
    // Such a name can never be created as a file (a trailing slash, "." or
    // ".."); report what a plain open for writing reports: -2 for an empty
    // path or a missing directory, -20 below a file, otherwise -21.
    const int fd = OpenRetrying(path.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC | O_NOCTTY, 0666);
    if (fd >= 0) {
      Ops().Close(fd);
      return -21;  // EISDIR
    }
    return NegErrno();
  }

  // When asked, a link at the path is followed: the file it leads to is
  // replaced and the link stays. Otherwise the link itself is replaced.
  std::string target = path;
  int status = follow_links ? ResolveLinks(path, &target) : 0;
  if (status != 0) return status;
  SplitPath(target, &dir, &base);

  bool keep_owner = false;
  struct stat st {};
  if (lstat(target.c_str(), &st) == 0) {
    if (S_ISDIR(st.st_mode)) return -21;
    if (S_ISREG(st.st_mode)) {
      // A file its owner made read-only is not replaced behind its back.
      if (faccessat(AT_FDCWD, target.c_str(), W_OK, AT_EACCESS) != 0 &&
          (errno == EACCES || errno == EPERM || errno == EROFS)) {
        return -errno;
      }
      keep_owner = true;
    }
  }

  RemoveStaleTemporaries(dir);
  std::string temp;
  const int fd = CreateTemp(dir, &temp, &status);
  if (fd < 0) {
    if (status == -EACCES || status == -EPERM) {
      // Neither a copy nor a backup can be made here: writing the file in
      // place could leave nothing but a cut file.
      LOG(ERROR) << "cannot save " << path << ": its directory takes no new file, the file is kept"
                 << " error: " << status;
    }
    return status;
  }
  *created = true;
  if (keep_owner) {
    // Owner and group first: changing them may clear set-id bits. Either
    // step fails harmlessly where the process may not do it.
    (void)!fchown(fd, st.st_uid, st.st_gid);
    fchmod(fd, st.st_mode & 07777);
  }

  status = WriteAllAndSync(fd, data);
  const int close_status = CloseChecked(fd);
  if (status == 0) status = close_status;
  if (status == 0 && Ops().Rename(temp.c_str(), target.c_str()) != 0) {
    status = NegErrno();
    if (status == -EBUSY) {
      // The target is a mount point (a bind-mounted file): it can only be
      // written where it is.
      Ops().Unlink(temp.c_str());
      *created = false;
      return WriteInPlace(path, target, dir, data, created);
    }
  }
  if (status != 0) {
    Ops().Unlink(temp.c_str());
    return status;
  }
  // The file is whole again: a backup an unfinished in-place save left is
  // older than it.
  if (IsRegularFile(BackupPath(target))) DropBackup(BackupPath(target));
  return SyncDirectory(dir);
}

}  // namespace lumetra::platform
