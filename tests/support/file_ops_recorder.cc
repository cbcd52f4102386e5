/*
 * Sits between the library's saves and the real file calls. Each override passes its operation to
 * Record(), which logs it and asks the fail hook, and calls the base class only when that agrees.
 * Open() and Close() keep a map from descriptor to file name, so that calls given only a
 * descriptor can be logged by name. The hooks run without the lock held and may call Ops(); set
 * them before the operations start.
 */
#include "support/file_ops_recorder.h"

#include <cerrno>

namespace lumetra::test {

std::string RecordedName(const std::string& path) {
  const size_t slash = path.rfind('/');
  std::string name = slash == std::string::npos ? path : path.substr(slash + 1);
  // A temporary's name is ".lumetra-" (9 characters), 12 more characters and ".tmp" (4), 25 in
  // all. Replacing it by a fixed word lets tests compare whole operation lists.
  if (name.size() == 25 && name.rfind(".lumetra-", 0) == 0 &&
      name.compare(name.size() - 4, 4, ".tmp") == 0) {
    return "<temp>";
  }
  return name;
}

FileOpsRecorder::FileOpsRecorder() : previous_(platform::SetFileOps(this)) {}

FileOpsRecorder::~FileOpsRecorder() { platform::SetFileOps(previous_); }

std::vector<FileOpsRecorder::Op> FileOpsRecorder::Ops() const {
  std::lock_guard lock(mutex_);
  return ops_;
}

void FileOpsRecorder::Clear() {
  std::lock_guard lock(mutex_);
  ops_.clear();
}

bool FileOpsRecorder::Record(const std::string& name, const std::string& file) {
  {
    std::lock_guard lock(mutex_);
    const Op op{name, file};
    // Only adjacent writes merge: write, write, fsync, write on one file is logged as write,
    // fsync, write. The fail hook below still runs for each write.
    if (!(name == "write" && !ops_.empty() && ops_.back() == op)) ops_.push_back(op);
  }
  const int error = fail ? fail(name, file) : 0;
  if (error == 0) return true;
  errno = error;
  return false;
}

std::string FileOpsRecorder::FileOf(int fd) {
  std::lock_guard lock(mutex_);
  auto it = files_.find(fd);
  // A descriptor that was not opened through this recorder has no name and shows as "?".
  return it == files_.end() ? "?" : it->second;
}

int FileOpsRecorder::Open(const char* path, int flags, mode_t mode) {
  const std::string file = RecordedName(path);
  if (!Record("open", file)) return -1;
  const int fd = FileOps::Open(path, flags, mode);
  if (fd >= 0) {
    std::lock_guard lock(mutex_);
    files_[fd] = file;
  }
  return fd;
}

ssize_t FileOpsRecorder::Write(int fd, const void* data, size_t size) {
  const std::string file = FileOf(fd);
  if (!Record("write", file)) return -1;
  if (on_write && size > 0) return on_write(file, fd, data, size);
  return FileOps::Write(fd, data, size);
}

int FileOpsRecorder::Fsync(int fd) {
  if (!Record("fsync", FileOf(fd))) return -1;
  return FileOps::Fsync(fd);
}

int FileOpsRecorder::Fallocate(int fd, off_t offset, off_t length) {
  if (!Record("fallocate", FileOf(fd))) return -1;
  return FileOps::Fallocate(fd, offset, length);
}

int FileOpsRecorder::Ftruncate(int fd, off_t length) {
  if (!Record("ftruncate", FileOf(fd))) return -1;
  return FileOps::Ftruncate(fd, length);
}

int FileOpsRecorder::Close(int fd) {
  const std::string file = FileOf(fd);
  {
    std::lock_guard lock(mutex_);
    // The entry goes before the descriptor is closed. Once closed, its number may be given to an
    // Open() on another thread, and a later erase would drop that file's name.
    files_.erase(fd);
  }
  if (!Record("close", file)) {
    FileOps::Close(fd);  // the descriptor goes all the same, as on Linux
    return -1;
  }
  return FileOps::Close(fd);
}

int FileOpsRecorder::Rename(const char* from, const char* to) {
  if (!Record("rename", RecordedName(from) + " -> " + RecordedName(to))) return -1;
  return FileOps::Rename(from, to);
}

int FileOpsRecorder::Unlink(const char* path) {
  if (!Record("unlink", RecordedName(path))) return -1;
  return FileOps::Unlink(path);
}

}  // namespace lumetra::test
