#include "platform/file_replace.h"

#include <gtest/gtest.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <filesystem>
#include <string>
#include <vector>

#include "support/file_ops_recorder.h"
#include "support/log_capture.h"
#include "support/temp_dir.h"

namespace lumetra::platform {
namespace {

using Op = test::FileOpsRecorder::Op;

// Position of the first operation `op` in `ops`, ops.size() when none.
size_t Find(const std::vector<Op>& ops, const Op& op) {
  return static_cast<size_t>(std::find(ops.begin(), ops.end(), op) - ops.begin());
}

class FileReplaceTest : public ::testing::Test {
 protected:
  void SetUp() override {
    path_ = dir_.File("factory_cal0.pb");
    test::WriteWholeFile(path_, kOld);
    dir_name_ = test::RecordedName(dir_.path());
  }
  static constexpr const char* kOld = "the old content, longer than the new one";
  static constexpr const char* kNew = "the new content";
  test::TempDir dir_;
  std::string path_;
  std::string dir_name_;
};

// What a save does, in order: a new file written and synced, renamed over
// the old one, the directory synced.
TEST_F(FileReplaceTest, ASaveWritesSyncsRenamesAndSyncsTheDirectory) {
  test::FileOpsRecorder ops;
  bool created = false;
  ASSERT_EQ(ReplaceFile(path_, kNew, &created), 0);
  EXPECT_TRUE(created);
  const std::vector<Op> expected = {
      {"open", "<temp>"},
      {"write", "<temp>"},
      {"fsync", "<temp>"},
      {"close", "<temp>"},
      {"rename", "<temp> -> factory_cal0.pb"},
      {"open", dir_name_},
      {"fsync", dir_name_},
      {"close", dir_name_},
  };
  EXPECT_EQ(ops.Ops(), expected);
  EXPECT_EQ(test::ReadWholeFile(path_), kNew);
}

// A target that cannot be renamed over (a mount point: EBUSY) is written in
// place: a backup first, room for the whole content before anything is
// written over the file, the file cut to its new length and synced, then
// the backup removed. Where that cannot be done the file is kept.
TEST_F(FileReplaceTest, InPlaceSavesKeepABackupUntilTheFileIsWhole) {
  const std::string backup = ".lumetra-factory_cal0.pb.bak";
  struct Case {
    const char* name;
    Op fails;        // the operation that fails with ENOSPC ({} for none)
    int occurrence;  // the how-manieth of its kind fails
    int status;
    std::string content;               // of the file afterwards
    std::vector<std::string> entries;  // of the directory afterwards
    std::string read;                  // what a reader of the file gets
  };
  const Case cases[] = {
      {"saved", {}, 0, 0, kNew, {"factory_cal0.pb"}, kNew},
      // The first temporary holds the new content, the second the backup.
      {"no room for the backup", {"write", "<temp>"}, 2, -28, kOld, {"factory_cal0.pb"}, kOld},
      {"no room for the new content",
       {"fallocate", "factory_cal0.pb"},
       1,
       -28,
       kOld,
       {"factory_cal0.pb"},
       kOld},
      // The write over the file fails after all: the backup stays and is
      // what is read.
      {"write over the file fails",
       {"write", "factory_cal0.pb"},
       1,
       -28,
       kOld,
       {backup, "factory_cal0.pb"},
       kOld},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    test::WriteWholeFile(path_, kOld);
    int status = 0;
    {
      test::FileOpsRecorder ops;
      int seen = 0;
      ops.fail = [&](const std::string& name, const std::string& file) {
        if (name == "rename" && file == "<temp> -> factory_cal0.pb") return EBUSY;
        return Op{name, file} == c.fails && ++seen == c.occurrence ? ENOSPC : 0;
      };
      test::LogCapture log;
      bool created = false;
      status = ReplaceFile(path_, kNew, &created);
      EXPECT_TRUE(log.Contains(android::base::WARNING,
                               "cannot replace " + path_ +
                                   " atomically, writing it in place behind the backup " +
                                   dir_.File(backup)));
      if (c.status == 0) {
        const std::vector<Op> done = ops.Ops();
        const size_t fallocate = Find(done, {"fallocate", "factory_cal0.pb"});
        const size_t write = Find(done, {"write", "factory_cal0.pb"});
        const size_t cut = Find(done, {"ftruncate", "factory_cal0.pb"});
        const size_t sync = Find(done, {"fsync", "factory_cal0.pb"});
        const size_t drop = Find(done, {"unlink", backup});
        EXPECT_LT(Find(done, {"rename", "<temp> -> " + backup}), fallocate);
        EXPECT_LT(fallocate, write);
        EXPECT_LT(write, cut);
        EXPECT_LT(cut, sync);
        EXPECT_LT(sync, drop);
        EXPECT_LT(drop, done.size());
      }
    }
    EXPECT_EQ(status, c.status);
    EXPECT_EQ(test::ReadWholeFile(path_), c.content);
    EXPECT_EQ(test::DirEntries(dir_.path()), c.entries);
    std::string read;
    EXPECT_EQ(ReadReplacedFile(path_, 1 << 20, &read), 0);
    EXPECT_EQ(read, c.read);
    unlink(dir_.File(backup).c_str());
  }
}

// A save started while a backup is left keeps that backup (the file may be
// cut since), and a save that completes removes it.
TEST_F(FileReplaceTest, ALeftBackupIsKeptUntilASaveCompletes) {
  const std::string backup = dir_.File(".lumetra-factory_cal0.pb.bak");
  test::WriteWholeFile(backup, kOld);
  test::WriteWholeFile(path_, "the old con");  // cut by an earlier save
  {
    test::FileOpsRecorder ops;
    ops.fail = [](const std::string& name, const std::string& file) {
      if (name == "rename" && file == "<temp> -> factory_cal0.pb") return EBUSY;
      return name == "fallocate" ? ENOSPC : 0;
    };
    bool created = false;
    EXPECT_EQ(ReplaceFile(path_, kNew, &created), -28);
  }
  // The failed save kept the earlier backup, which readers still get.
  EXPECT_EQ(test::ReadWholeFile(backup), kOld);
  std::string before;
  EXPECT_EQ(ReadReplacedFile(path_, 1 << 20, &before), 0);
  EXPECT_EQ(before, kOld);
  bool created = false;
  ASSERT_EQ(ReplaceFile(path_, kNew, &created), 0);
  EXPECT_EQ(test::DirEntries(dir_.path()), std::vector<std::string>{"factory_cal0.pb"});
  std::string read;
  EXPECT_EQ(ReadReplacedFile(path_, 1 << 20, &read), 0);
  EXPECT_EQ(read, kNew);
  // A file removed since (an outdated file deleted by its reader) is gone,
  // whatever backup is left beside it.
  test::WriteWholeFile(backup, kOld);
  ASSERT_EQ(unlink(path_.c_str()), 0);
  EXPECT_EQ(ReadReplacedFile(path_, 1 << 20, &read), -2);
}

// Only stale temporaries of the library's own naming are removed: not
// other files, not a fresh one, not one a save is still writing.
TEST_F(FileReplaceTest, StaleTemporariesAreRemovedOnTheNextSave) {
  auto make = [this](const std::string& name, bool stale) {
    const std::string path = dir_.File(name);
    test::WriteWholeFile(path, "left");
    if (stale) {
      const timespec old[2] = {{time(nullptr) - 3600, 0}, {time(nullptr) - 3600, 0}};
      EXPECT_EQ(utimensat(AT_FDCWD, path.c_str(), old, 0), 0);
    }
    return path;
  };
  make(".lumetra-0123456789ab.tmp", true);
  make(".lumetra-fedcba987654.tmp", false);
  const std::string locked = make(".lumetra-00000000aaaa.tmp", true);
  make(".lumetra-0123456789AB.tmp", true);
  make(".lumetra-factory.tmp", true);
  make("notes.tmp", true);
  ASSERT_EQ(mkdir(dir_.File(".lumetra-111111111111.tmp").c_str(), 0755), 0);
  const int writer = open(locked.c_str(), O_RDONLY | O_CLOEXEC);
  ASSERT_EQ(flock(writer, LOCK_EX), 0);

  test::LogCapture log;
  bool created = false;
  ASSERT_EQ(ReplaceFile(path_, kNew, &created), 0);
  close(writer);
  EXPECT_TRUE(log.Contains(android::base::INFO, "removed stale temporary file " +
                                                    dir_.File(".lumetra-0123456789ab.tmp")));
  const std::vector<std::string> expected = {".lumetra-00000000aaaa.tmp",
                                             ".lumetra-0123456789AB.tmp",
                                             ".lumetra-111111111111.tmp",
                                             ".lumetra-factory.tmp",
                                             ".lumetra-fedcba987654.tmp",
                                             "factory_cal0.pb",
                                             "notes.tmp"};
  EXPECT_EQ(test::DirEntries(dir_.path()), expected);
}

}  // namespace
}  // namespace lumetra::platform
