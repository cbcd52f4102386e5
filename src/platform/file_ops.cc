/*
 * Forwards each file operation to its system call and holds the process-wide pointer that decides
 * which FileOps object callers get. CurrentFileOps reads that pointer on every call, so a swap by
 * SetFileOps can take effect between two steps of one save.
 */
#include "platform/file_ops.h"

#include <fcntl.h>
#include <stdio.h>
#include <unistd.h>

#include <atomic>

namespace lumetra::platform {
namespace {

std::atomic<FileOps*> g_installed{nullptr};

}  // namespace

int FileOps::Open(const char* path, int flags, mode_t mode) { return open(path, flags, mode); }
ssize_t FileOps::Write(int fd, const void* data, size_t size) { return write(fd, data, size); }
int FileOps::Fsync(int fd) { return fsync(fd); }
int FileOps::Fallocate(int fd, off_t offset, off_t length) {
  return fallocate(fd, 0, offset, length);
}
int FileOps::Ftruncate(int fd, off_t length) { return ftruncate(fd, length); }
int FileOps::Close(int fd) { return close(fd); }
int FileOps::Rename(const char* from, const char* to) { return rename(from, to); }
int FileOps::Unlink(const char* path) { return unlink(path); }

FileOps& CurrentFileOps() {
  static FileOps* real = new FileOps;
  FileOps* installed = g_installed.load(std::memory_order_acquire);
  return installed != nullptr ? *installed : *real;
}

// The release half pairs with the acquire load in CurrentFileOps: a thread that sees the new
// pointer also sees the object fully built.
FileOps* SetFileOps(FileOps* ops) { return g_installed.exchange(ops, std::memory_order_acq_rel); }

}  // namespace lumetra::platform
