// A platform::FileOps for tests: records every file operation of the
// library's saves and can make any of them fail or end the process in the
// middle of a write. Installed for its lifetime.
#pragma once

#include <sys/types.h>

#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "platform/file_ops.h"

namespace lumetra::test {

class FileOpsRecorder : public platform::FileOps {
 public:
  // One operation: its name ("open", "write", "fsync", "fallocate",
  // "ftruncate", "close", "rename", "unlink") and the file's name, the
  // last path component, with a save's temporary shown as "<temp>" (for a
  // rename "from -> to"). Consecutive writes to one file are one entry.
  struct Op {
    std::string name;
    std::string file;
    bool operator==(const Op&) const = default;
  };

  FileOpsRecorder();
  ~FileOpsRecorder() override;
  FileOpsRecorder(const FileOpsRecorder&) = delete;
  FileOpsRecorder& operator=(const FileOpsRecorder&) = delete;

  // Called before each operation with its name and file (as recorded); a
  // non-zero result makes the operation fail with that errno instead.
  std::function<int(const std::string& name, const std::string& file)> fail;
  // Called instead of a write of at least one byte; gets the file's name,
  // the descriptor and the data. Unset: the write happens.
  std::function<ssize_t(const std::string& file, int fd, const void* data, size_t size)> on_write;

  std::vector<Op> Ops() const;
  void Clear();

  int Open(const char* path, int flags, mode_t mode) override;
  ssize_t Write(int fd, const void* data, size_t size) override;
  int Fsync(int fd) override;
  int Fallocate(int fd, off_t offset, off_t length) override;
  int Ftruncate(int fd, off_t length) override;
  int Close(int fd) override;
  int Rename(const char* from, const char* to) override;
  int Unlink(const char* path) override;

 private:
  // Records the operation; false (errno set) when it is to fail.
  bool Record(const std::string& name, const std::string& file);
  std::string FileOf(int fd);

  platform::FileOps* previous_;
  mutable std::mutex mutex_;
  std::map<int, std::string> files_;
  std::vector<Op> ops_;
};

// The last component of a path, "<temp>" for a save's temporary file.
std::string RecordedName(const std::string& path);

}  // namespace lumetra::test
