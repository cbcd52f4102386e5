/*
 * Gives the fuzz targets quiet logs, an in-memory input file, a decoder and encoder for lists of
 * doubles, and a temporary directory tree acting as the device's file system. A tree is filled
 * with CopyFrom or WriteFile, recorded by Snapshot and brought back by Restore before an input.
 * Snapshot has to come first: Restore deletes whatever was not recorded, so without one it empties
 * the tree. Roots are listed process-wide and deleted by an exit handler.
 */
#include "fuzz_support.h"

#include <android-base/logging.h>
#include <google/protobuf/stubs/logging.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cmath>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <limits>
#include <set>
#include <sstream>

#include "platform/device_path.h"

namespace lumetra::fuzz {

void SilenceLogs() {
  // Protobuf's own messages are dropped before the variable is looked at, so they stay silent even
  // when it is set.
  google::protobuf::SetLogHandler(nullptr);
  // LUMETRA_FUZZ_LOG=1 keeps the log lines on stderr, to see why an input
  // was refused or crashed.
  if (getenv("LUMETRA_FUZZ_LOG") != nullptr) {
    android::base::SetLogger(android::base::StderrLogger);
    return;
  }
  android::base::SetLogger([](android::base::LogId, android::base::LogSeverity, const char*,
                              const char*, unsigned int, const char*) {});
  android::base::SetAborter([](const char* message) {
    // A fatal log line is a finding.
    fprintf(stderr, "fatal log line: %s\n", message);
    abort();
  });
}

MemoryFile::MemoryFile() {
  fd_ = memfd_create("lumetra-fuzz", MFD_CLOEXEC);
  // Gives loaders that open a file by name a path to the memory; it works only while fd_ is open.
  if (fd_ >= 0) path_ = "/proc/self/fd/" + std::to_string(fd_);
}

MemoryFile::~MemoryFile() {
  if (fd_ >= 0) close(fd_);
}

bool MemoryFile::Write(const uint8_t* data, size_t size) {
  // Emptied first, so that a short input does not keep the tail of a longer one before it.
  if (fd_ < 0 || ftruncate(fd_, 0) != 0) return false;
  size_t done = 0;
  while (done < size) {
    ssize_t n = pwrite(fd_, data + done, size - done, static_cast<off_t>(done));
    if (n <= 0) return false;
    done += static_cast<size_t>(n);
  }
  return true;
}

// Past the end this gives 0, so a value cut short is filled up with zero bytes.
uint8_t ValueReader::Byte() { return pos_ < size_ ? data_[pos_++] : 0; }

// The first byte modulo 3 picks the form: a 32-bit signed integer, the raw bits of a double, or a
// table entry, both numbers little endian. For example, 00 FE FF FF FF gives -2.0, and 02 04 gives
// 0.5.
double ValueReader::Value() {
  if (Empty()) return 0.0;
  switch (Byte() % 3) {
    case 0: {
      uint32_t u = 0;
      for (int i = 0; i < 4; ++i) u |= static_cast<uint32_t>(Byte()) << (8 * i);
      return static_cast<double>(static_cast<int32_t>(u));
    }
    case 1: {
      uint64_t u = 0;
      for (int i = 0; i < 8; ++i) u |= static_cast<uint64_t>(Byte()) << (8 * i);
      double d;
      std::memcpy(&d, &u, sizeof(d));
      return d;
    }
    default: {
      static const double kSpecial[] = {std::numeric_limits<double>::quiet_NaN(),
                                        std::numeric_limits<double>::infinity(),
                                        -std::numeric_limits<double>::infinity(),
                                        -0.0,
                                        0.5,
                                        1e300,
                                        -1e-300,
                                        4294967295.0,
                                        4294967296.0};
      return kSpecial[Byte() % (sizeof(kSpecial) / sizeof(kSpecial[0]))];
    }
  }
}

std::vector<double> ValueReader::Rest() {
  std::vector<double> out;
  while (!Empty()) out.push_back(Value());
  return out;
}

// Writes what Value reads back: 258 becomes 00 02 01 00 00, while 0.5 takes tag 1 and its eight
// bytes. The range test comes before the cast, which is undefined for a double that does not fit.
void AppendValue(std::string& out, double value) {
  if (std::isfinite(value) && value == std::trunc(value) && value >= -2147483648.0 &&
      value <= 2147483647.0) {
    const uint32_t u = static_cast<uint32_t>(static_cast<int32_t>(value));
    out += '\0';
    for (int i = 0; i < 4; ++i) out += static_cast<char>((u >> (8 * i)) & 0xff);
    return;
  }
  uint64_t u;
  std::memcpy(&u, &value, sizeof(u));
  out += '\1';
  for (int i = 0; i < 8; ++i) out += static_cast<char>((u >> (8 * i)) & 0xff);
}

std::string SourceDir() { return LUMETRA_SOURCE_DIR; }

namespace {

namespace fs = std::filesystem;

std::string ReadAll(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// lstat does not follow links, so a symbolic link is never recorded by Snapshot and Restore
// removes it.
bool Stat(const std::string& path, struct stat& st) {
  return lstat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

int64_t MtimeNs(const struct stat& st) {
  return static_cast<int64_t>(st.st_mtim.tv_sec) * 1000000000 + st.st_mtim.tv_nsec;
}

// The roots made by this process, removed at its normal exit.
std::vector<std::string>& MadeRoots() {
  // Never freed, so the list still exists when the exit handler runs.
  static auto* roots = new std::vector<std::string>();
  return *roots;
}

void RemoveMadeRoots() {
  for (const std::string& root : MadeRoots()) {
    std::error_code ignored;
    fs::remove_all(root, ignored);
  }
}

}  // namespace

FuzzDeviceRoot::FuzzDeviceRoot() {
  // Memory first: the library's saves flush their files, which on a disk
  // would take most of an input's time.
  std::string parent = "/tmp";
  if (const char* tmp = getenv("TMPDIR"); tmp != nullptr && *tmp != '\0') parent = tmp;
  if (access("/dev/shm", W_OK) == 0) parent = "/dev/shm";
  // Tested last, so it wins over /dev/shm, which wins over TMPDIR.
  if (const char* root = getenv(platform::kDeviceRootEnv); root != nullptr && *root != '\0') {
    parent = root;
  }
  std::error_code ignored;
  fs::create_directories(parent, ignored);
  std::string templ = parent + "/lumetra-fuzz-XXXXXX";
  // mkdtemp replaces the X's in place, so templ then holds the real name.
  if (mkdtemp(templ.data()) == nullptr) {
    fprintf(stderr, "cannot make a device root below %s: %s\n", parent.c_str(), strerror(errno));
    abort();
  }
  path_ = templ;
  if (MadeRoots().empty()) atexit(RemoveMadeRoots);
  MadeRoots().push_back(path_);
  platform::SetDeviceRoot(path_);
}

void FuzzDeviceRoot::CopyFrom(const std::string& source) {
  fs::copy(source, path_, fs::copy_options::recursive | fs::copy_options::overwrite_existing);
}

void FuzzDeviceRoot::WriteFile(const std::string& device_path, const std::string& bytes) {
  const std::string host = Host(device_path);
  fs::create_directories(fs::path(host).parent_path());
  std::ofstream(host, std::ios::binary | std::ios::trunc) << bytes;
}

void FuzzDeviceRoot::Snapshot() {
  kept_.clear();
  for (const auto& e : fs::recursive_directory_iterator(path_)) {
    struct stat st {};
    if (!Stat(e.path().string(), st)) continue;
    kept_[e.path().string()] = Kept{ReadAll(e.path().string()), st.st_ino, MtimeNs(st)};
  }
}

void FuzzDeviceRoot::Restore() {
  // What the snapshot holds: its files and their directories.
  std::set<std::string> dirs = {path_};
  for (const auto& [file, kept] : kept_) {
    for (fs::path dir = fs::path(file).parent_path(); dir.string().size() > path_.size();
         dir = dir.parent_path()) {
      dirs.insert(dir.string());
    }
  }
  // Collected first and deleted after the walk, since removing entries under a running iterator
  // could upset it.
  std::vector<std::string> extra;
  for (auto it = fs::recursive_directory_iterator(path_); it != fs::recursive_directory_iterator();
       ++it) {
    const std::string path = it->path().string();
    if (it->is_directory(ignored_) && !it->is_symlink(ignored_)) {
      if (dirs.count(path) == 0) {
        extra.push_back(path);
        it.disable_recursion_pending();
      }
    } else if (kept_.count(path) == 0) {
      extra.push_back(path);
    }
  }
  for (const std::string& path : extra) fs::remove_all(path, ignored_);
  for (const std::string& dir : dirs) fs::create_directories(dir, ignored_);
  for (auto& [file, kept] : kept_) {
    struct stat st {};
    // Comparing inode, time and size spares reading the contents of untouched files; the inode
    // shows a file replaced by a rename.
    if (Stat(file, st) && st.st_ino == kept.inode && MtimeNs(st) == kept.mtime_ns &&
        static_cast<size_t>(st.st_size) == kept.bytes.size()) {
      continue;
    }
    // Removing first also drops a link put in the file's place, which the stream would otherwise
    // write through.
    fs::remove(file, ignored_);
    std::ofstream(file, std::ios::binary | std::ios::trunc) << kept.bytes;
    if (Stat(file, st)) {
      // The rewritten file has a new inode and time; without storing them, each later Restore
      // would write it again.
      kept.inode = st.st_ino;
      kept.mtime_ns = MtimeNs(st);
    }
  }
}

}  // namespace lumetra::fuzz

// libFuzzer calls this once, before the first input.
extern "C" int LLVMFuzzerInitialize(int*, char***) {
  lumetra::fuzz::SilenceLogs();
  return 0;
}
