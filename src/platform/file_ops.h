// The file operations the library's file saves are made of.
//
// Every step of a save that changes the file system (creating and opening
// files, writing, syncing, preallocating, cutting, closing, renaming and
// removing) goes through the process's current FileOps. By default it is
// the real one, whose operations are the system calls of the same names. A
// test can install another one to watch the steps of a save or make one of
// them fail (a full disk, an I/O error, a process killed in the middle of a
// write); the caller keeps it alive while it is installed.
//
// Each operation returns what its system call returns (-1 with errno set on
// failure); EINTR is retried by the callers.
#pragma once

#include <sys/types.h>

#include <cstddef>

namespace lumetra::platform {

class FileOps {
 public:
  virtual ~FileOps() = default;
  virtual int Open(const char* path, int flags, mode_t mode);
  virtual ssize_t Write(int fd, const void* data, size_t size);
  virtual int Fsync(int fd);
  // fallocate(2) with mode 0: the range is allocated, the size grows to
  // cover it.
  virtual int Fallocate(int fd, off_t offset, off_t length);
  virtual int Ftruncate(int fd, off_t length);
  virtual int Close(int fd);
  virtual int Rename(const char* from, const char* to);
  virtual int Unlink(const char* path);
};

// The current operations (the real ones unless others are installed).
FileOps& CurrentFileOps();

// Installs `ops` as the current operations; null restores the real ones.
// Returns the previously installed operations (null for the real ones).
FileOps* SetFileOps(FileOps* ops);

}  // namespace lumetra::platform
