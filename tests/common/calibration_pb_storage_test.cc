#include "common/calibration_pb_storage.h"

#include <fcntl.h>
#include <google/protobuf/util/message_differencer.h>
#include <gtest/gtest.h>
#include <sched.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <limits>
#include <sstream>
#include <string>
#include <vector>

#include "kest/store/kest_pb_storage.h"
#include "support/file_ops_recorder.h"
#include "support/log_capture.h"
#include "support/panel_fixture.h"
#include "support/proto_test_util.h"
#include "support/temp_dir.h"

namespace lumetra::proto {
namespace {

using ::google::protobuf::util::MessageDifferencer;
using Storage = kest::tavo::TavoPbStorage<tavo::TavoLumetraCalibration>;
using test::LogCapture;

std::string ReadAll(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

void WriteAll(const std::string& path, const std::string& data) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << data;
}

// Runs `body` in a child process and returns its result (0..255 as exit
// code; negative statuses are passed negated).
int InChild(const std::function<int()>& body) {
  pid_t pid = fork();
  if (pid == 0) {
    int status = body();
    _exit(status < 0 ? -status : status);
  }
  int wstatus = 0;
  waitpid(pid, &wstatus, 0);
  if (!WIFEXITED(wstatus)) return 255;
  return -WEXITSTATUS(wstatus);
}

class StorageFileTest : public ::testing::Test {
 protected:
  void SetUp() override { model_ = test::PanelModel::Sample(); }
  test::TempDir dir_;
  test::PanelModel model_;
};

TEST_F(StorageFileTest, TextAndBinaryRoundTrips) {
  const tavo::TavoLumetraCalibration message = test::BuildCompleteCalibration(model_);
  for (bool text : {true, false}) {
    SCOPED_TRACE(text ? "text" : "binary");
    const std::string path = dir_.File(text ? "cal0.txt" : "cal0.pb");
    Storage saver;
    saver.Message() = message;
    ASSERT_EQ(text ? saver.SaveText(path) : saver.SaveBinary(path), 0);
    LogCapture log;
    Storage loader;
    ASSERT_EQ(text ? loader.LoadText(path) : loader.LoadBinary(path), 0);
    EXPECT_TRUE(MessageDifferencer::Equals(loader.Message(), message));
    EXPECT_TRUE(log.Contains(android::base::INFO, std::string("load ") +
                                                      (text ? "text" : "binary") +
                                                      " calibration data successfully " + path));
  }
}

TEST_F(StorageFileTest, LoadsFilesWrittenByTheRuntimeAlone) {
  const tavo::TavoLumetraCalibration message = test::BuildCompleteCalibration(model_);
  ASSERT_TRUE(test::WriteTextFile(message, dir_.File("a.txt")));
  ASSERT_TRUE(test::WriteBinaryFile(message, dir_.File("a.pb")));
  Storage text, binary;
  ASSERT_EQ(text.LoadText(dir_.File("a.txt")), 0);
  ASSERT_EQ(binary.LoadBinary(dir_.File("a.pb")), 0);
  EXPECT_TRUE(MessageDifferencer::Equals(text.Message(), message));
  EXPECT_TRUE(MessageDifferencer::Equals(binary.Message(), message));
  // The library's binary form is the runtime's deterministic form.
  ASSERT_EQ(binary.SaveBinary(dir_.File("b.pb")), 0);
  EXPECT_EQ(ReadAll(dir_.File("b.pb")), ReadAll(dir_.File("a.pb")));
}

TEST_F(StorageFileTest, LoadFailures) {
  Metadata long_meta;
  long_meta.set_soc(Metadata::SOC_MARL);
  long_meta.set_panel(std::string(150, 'p'));
  struct Case {
    const char* name;
    std::string text_content;  // written as the text file
    bool binary;               // load the content as binary instead
    int status;
    std::string error;  // first ERROR line, "$" stands for the path
  };
  const std::vector<Case> cases = {
      {"empty text", "", false, -22, "In message: ... missing soc type in Metadata"},
      {"empty binary", "", true, -22, "In message: ... missing soc type in Metadata"},
      {"unknown field", "metadata { soc: SOC_MARL } colour: 1\n", false, -61,
       "failed to parse text $"},
      {"garbage binary", "\xff\xff\xff", true, -61, "failed to parse binary $"},
      {"no version", "metadata { soc: SOC_MARL panel: \"p\" }", false, -22,
       "In message: soc: SOC_MARL panel: \"p\"... missing version in Metadata"},
      {"no panel", "metadata { soc: SOC_MARL ver_major: 1 }", false, -22,
       "In message: soc: SOC_MARL ver_major: 1... missing panel in Metadata"},
      {"long metadata quoted cut", "metadata { " + long_meta.ShortDebugString() + " }", false, -22,
       "In message: " + long_meta.ShortDebugString().substr(0, 100) +
           "... missing version in Metadata"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string path = dir_.File("case");
    WriteAll(path, c.text_content);
    LogCapture log;
    Storage s;
    EXPECT_EQ(c.binary ? s.LoadBinary(path) : s.LoadText(path), c.status);
    std::string expected = c.error;
    if (size_t p = expected.find('$'); p != std::string::npos) expected.replace(p, 1, path);
    ASSERT_FALSE(log.Messages(android::base::ERROR).empty());
    EXPECT_EQ(log.Messages(android::base::ERROR).front(), expected);
  }
}

TEST_F(StorageFileTest, UnreadablePathsAreMissing) {
  LogCapture log;
  Storage s;
  EXPECT_EQ(s.LoadText(dir_.File("none.txt")), -2);
  EXPECT_TRUE(
      log.Contains(android::base::ERROR, "failed to get input text " + dir_.File("none.txt")));
  EXPECT_EQ(s.LoadBinary(dir_.path()), -2);
  EXPECT_TRUE(log.Contains(android::base::ERROR, "failed to get input binary " + dir_.path()));
}

void MakeFileOfSize(const std::string& path, size_t size) {
  int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(ftruncate(fd, static_cast<off_t>(size)), 0);
  close(fd);
}

TEST_F(StorageFileTest, FilesAboveTheBoundOfTheirFormAreRefused) {
  // A text file may be larger than a binary one.
  static_assert(kMaxBinaryCalibrationFileSize < kMaxTextCalibrationFileSize);
  const std::string big = dir_.File("big");
  MakeFileOfSize(big, kMaxBinaryCalibrationFileSize + 1);
  {
    LogCapture log;
    Storage s;
    EXPECT_EQ(s.LoadBinary(big), -27);
    EXPECT_TRUE(
        log.Contains(android::base::ERROR, "calibration file larger than " +
                                               std::to_string(kMaxBinaryCalibrationFileSize) +
                                               " bytes: " + big + " error: -27"));
    // The same size is within the text bound: read, then refused as text.
    EXPECT_EQ(s.LoadText(big), -61);
  }
  MakeFileOfSize(big, kMaxTextCalibrationFileSize + 1);
  LogCapture log;
  Storage s;
  EXPECT_EQ(s.LoadText(big), -27);
  EXPECT_TRUE(log.Contains(android::base::ERROR, "calibration file larger than " +
                                                     std::to_string(kMaxTextCalibrationFileSize) +
                                                     " bytes: " + big + " error: -27"));
}

TEST(ReadFileBoundedTest, AFileAtTheLimitIsReadOneByteMoreIsRefused) {
  test::TempDir dir;
  const std::string path = dir.File("f");
  std::string out;
  WriteAll(path, std::string(16, 'x'));
  EXPECT_EQ(storage_internal::ReadFileBounded(path, 16, &out), 0);
  EXPECT_EQ(out, std::string(16, 'x'));
  WriteAll(path, std::string(17, 'y'));
  EXPECT_EQ(storage_internal::ReadFileBounded(path, 16, &out), -27);
  EXPECT_TRUE(out.empty());
  WriteAll(path, "");
  EXPECT_EQ(storage_internal::ReadFileBounded(path, 16, &out), 0);
  EXPECT_TRUE(out.empty());
}

// Devices, FIFOs and directories are refused before anything is read from
// them. The loads run in a child with an alarm, so that a load that blocks
// fails the test instead of hanging it.
TEST_F(StorageFileTest, OnlyRegularFilesAreRead) {
  const std::string valid = test::ToText(test::BuildPanelConfig(model_));
  const std::string fifo = dir_.File("fifo.txt");
  ASSERT_EQ(mkfifo(fifo.c_str(), 0644), 0);
  struct Case {
    const char* name;
    std::string path;
    std::string fifo_content;  // written by a writer that stays open
    bool writer;
  };
  const std::vector<Case> cases = {
      {"endless device", "/dev/zero", "", false},
      {"FIFO without writer", fifo, "", false},
      {"FIFO with valid content", fifo, valid.substr(0, 4096), true},
      {"FIFO with a silent writer", fifo, "", true},
      {"directory", dir_.path(), "", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const int status = InChild([&] {
      alarm(10);
      int writer = -1;
      if (c.writer) {
        writer = open(c.path.c_str(), O_RDWR | O_NONBLOCK);
        if (writer < 0) return -100;
        if (!c.fifo_content.empty() &&
            write(writer, c.fifo_content.data(), c.fifo_content.size()) !=
                static_cast<ssize_t>(c.fifo_content.size())) {
          return -101;
        }
      }
      LogCapture log;
      Storage s;
      const int load = s.LoadText(c.path);
      if (load == -2 && !log.Contains(android::base::ERROR, "failed to get input text " + c.path)) {
        return -102;
      }
      return load;
    });
    EXPECT_EQ(status, -2);
  }
}

TEST_F(StorageFileTest, SaveChecksLikeALoadAndKeepsTheOldFile) {
  const std::string path = dir_.File("cal0.txt");
  WriteAll(path, "old content");
  {
    LogCapture log;
    Storage s;  // no metadata
    EXPECT_EQ(s.SaveText(path), -22);
    EXPECT_TRUE(log.Contains(android::base::ERROR, "In message: ... missing soc type in Metadata"));
  }
  {
    // A message the next load would refuse is not written either.
    LogCapture log;
    Storage s;
    s.Message() = test::BuildCompleteCalibration(model_);
    ASSERT_TRUE(test::ApplyFault(s.Message(), test::CalFault::kCgcNotCube));
    EXPECT_EQ(s.SaveText(path), -22);
    EXPECT_TRUE(log.Contains(android::base::ERROR,
                             "invalid calibration data, not saved to " + path + " error: -22"));
  }
  EXPECT_EQ(ReadAll(path), "old content");
  EXPECT_EQ(test::DirEntries(dir_.path()), std::vector<std::string>{"cal0.txt"});
}

TEST_F(StorageFileTest, SaveIntoMissingDirectory) {
  LogCapture log;
  Storage s;
  s.Message() = test::BuildPanelConfig(model_);
  const std::string path = dir_.File("missing/cal0.pb");
  EXPECT_EQ(s.SaveBinary(path), -2);
  EXPECT_TRUE(log.Contains(android::base::ERROR, "error output binary stream for " + path));
}

class SaveFailureTest : public StorageFileTest {
 protected:
  void SetUp() override {
    StorageFileTest::SetUp();
    path_ = dir_.File("factory_cal0.pb");
    Storage s;
    s.Message() = test::BuildFactoryCalibration(model_);
    ASSERT_EQ(s.SaveBinary(path_), 0);
    old_ = ReadAll(path_);
    update_.Message() = test::BuildCompleteCalibration(model_);
  }
  // The old file is intact and nothing else was left in the directory.
  void ExpectOldFileSurvives() {
    EXPECT_EQ(ReadAll(path_), old_);
    EXPECT_EQ(test::DirEntries(dir_.path()), std::vector<std::string>{"factory_cal0.pb"});
  }
  std::string path_;
  std::string old_;
  Storage update_;
};

// Runs `body` as an unprivileged user (in a child when the tests run as
// root, after handing the test directory to that user).
constexpr uid_t kNobody = 65534;
int Unprivileged(const std::string& dir, const std::function<int()>& body) {
  if (geteuid() != 0) return body();
  for (const auto& e : std::filesystem::recursive_directory_iterator(dir)) {
    if (lchown(e.path().c_str(), kNobody, kNobody) != 0) return -100;
  }
  if (chown(dir.c_str(), kNobody, kNobody) != 0) return -100;
  return InChild([&] {
    if (setgid(kNobody) != 0 || setuid(kNobody) != 0) return -101;
    return body();
  });
}

// A directory that takes no new file can hold neither a copy of the file
// nor a backup: the save is refused and the file kept as it was.
TEST_F(SaveFailureTest, ReadOnlyDirectoryRefusesTheSaveAndKeepsTheFile) {
  const std::string missing = dir_.File("colour_cal0.pb");
  const int status = Unprivileged(dir_.path(), [&] {
    if (chmod(dir_.path().c_str(), 0555) != 0) return -102;
    // No new file can be made at all.
    if (update_.SaveBinary(missing) != -13) return -103;
    LogCapture log;
    const int saved = update_.SaveBinary(path_);
    if (!log.Contains(android::base::ERROR, "cannot save " + path_ +
                                                ": its directory takes no new file, the file "
                                                "is kept error: -13")) {
      return -104;
    }
    return saved;
  });
  chmod(dir_.path().c_str(), 0755);
  EXPECT_EQ(status, -13);
  ExpectOldFileSurvives();
}

// A process killed at the first write of a save, or a save that finds no
// room, leaves a factory file that loads as it was: where the directory
// takes no new file nothing is written at all; where the file can only be
// written in place (a mount point, made here by failing the rename with
// EBUSY) the loader falls back to the backup made before the first write.
TEST_F(SaveFailureTest, AKillAtTheFirstWriteOrAFullDiskKeepsTheFileLoadable) {
  const size_t half = old_.size() / 2;
  auto mount_point = [](test::FileOpsRecorder& ops) {
    ops.fail = [](const std::string& name, const std::string& file) {
      return name == "rename" && file == "<temp> -> factory_cal0.pb" ? EBUSY : 0;
    };
  };
  struct Case {
    const char* name;
    std::function<int()> save;  // run in a child
    bool killed;
    int status;  // when not killed
  };
  const Case cases[] = {
      {"read-only directory, killed by the file size limit at the first write",
       [&] {
         return Unprivileged(dir_.path(), [&] {
           if (chmod(dir_.path().c_str(), 0555) != 0) return -102;
           signal(SIGXFSZ, SIG_DFL);
           rlimit limit{half, half};
           if (setrlimit(RLIMIT_FSIZE, &limit) != 0) return -100;
           return update_.SaveBinary(path_);
         });
       },
       false, -13},
      {"mount point, killed in the middle of the first write over the file",
       [&] {
         test::FileOpsRecorder ops;
         mount_point(ops);
         ops.on_write = [&](const std::string& file, int fd, const void* data, size_t size) {
           if (file != "factory_cal0.pb") return write(fd, data, size);
           (void)!write(fd, data, std::min(size, half));
           raise(SIGKILL);
           return ssize_t{-1};
         };
         return update_.SaveBinary(path_);
       },
       true, 0},
      {"mount point, full disk",
       [&] {
         test::FileOpsRecorder ops;
         mount_point(ops);
         const auto rename_fails = ops.fail;
         ops.fail = [&](const std::string& name, const std::string& file) {
           return name == "fallocate" ? ENOSPC : rename_fails(name, file);
         };
         return update_.SaveBinary(path_);
       },
       false, -28},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const int status = InChild(c.save);
    chmod(dir_.path().c_str(), 0755);
    if (c.killed) {
      EXPECT_EQ(status, 255);
    } else {
      EXPECT_EQ(status, c.status);
    }
    LogCapture log;
    Storage loaded;
    EXPECT_EQ(loaded.LoadBinary(path_), 0);
    EXPECT_TRUE(
        MessageDifferencer::Equals(loaded.Message(), test::BuildFactoryCalibration(model_)));
    EXPECT_EQ(c.killed,
              log.Contains(android::base::WARNING, "an in-place save of " + path_ +
                                                       " did not finish, reading its backup " +
                                                       dir_.File(".lumetra-factory_cal0.pb.bak")));
    // The next save that completes leaves the new file alone.
    ASSERT_EQ(update_.SaveBinary(path_), 0);
    ASSERT_EQ(loaded.LoadBinary(path_), 0);
    EXPECT_TRUE(MessageDifferencer::Equals(loaded.Message(), update_.Message()));
    EXPECT_EQ(test::DirEntries(dir_.path()), std::vector<std::string>{"factory_cal0.pb"});
    WriteAll(path_, old_);
  }
}

// A file bind-mounted over the target cannot be renamed over (-16): it is
// written in place, behind a backup that is gone once the file is whole.
TEST_F(SaveFailureTest, BindMountedTarget) {
  const std::string source = dir_.File("source");
  WriteAll(source, old_);
  const int status = InChild([&] {
    if (unshare(CLONE_NEWNS) != 0) return -100;
    if (mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) return -100;
    if (mount(source.c_str(), path_.c_str(), nullptr, MS_BIND, nullptr) != 0) return -100;
    LogCapture log;
    const int saved = update_.SaveBinary(path_);
    if (!log.Contains(android::base::WARNING,
                      "cannot replace " + path_ +
                          " atomically, writing it in place behind the backup " +
                          dir_.File(".lumetra-factory_cal0.pb.bak"))) {
      return -101;
    }
    return saved;
  });
  if (status == -100) GTEST_SKIP() << "needs permission to bind-mount";
  EXPECT_EQ(status, 0);
  EXPECT_EQ(test::DirEntries(dir_.path()), (std::vector<std::string>{"factory_cal0.pb", "source"}));
  // The mount ended with the child; what it wrote went into the source.
  Storage loaded;
  ASSERT_EQ(loaded.LoadBinary(source), 0);
  EXPECT_TRUE(MessageDifferencer::Equals(loaded.Message(), update_.Message()));
  EXPECT_EQ(ReadAll(path_), old_);
}

TEST_F(SaveFailureTest, LongFileName) {
  const std::string path = dir_.File(std::string(250, 'c') + ".pb");
  EXPECT_EQ(update_.SaveBinary(path), 0);
  Storage loaded;
  ASSERT_EQ(loaded.LoadBinary(path), 0);
  EXPECT_TRUE(MessageDifferencer::Equals(loaded.Message(), update_.Message()));
  EXPECT_EQ(update_.SaveBinary(path), 0);  // and replaced again
  EXPECT_EQ(test::DirEntries(dir_.path()).size(), 2u);
}

TEST_F(SaveFailureTest, ReplacementKeepsOwnerAndGroup) {
  if (geteuid() != 0) GTEST_SKIP() << "only root can give a file away";
  ASSERT_EQ(chown(path_.c_str(), kNobody, kNobody), 0);
  ASSERT_EQ(update_.SaveBinary(path_), 0);
  struct stat st {};
  ASSERT_EQ(stat(path_.c_str(), &st), 0);
  EXPECT_EQ(st.st_uid, kNobody);
  EXPECT_EQ(st.st_gid, kNobody);
}

TEST_F(SaveFailureTest, ReadOnlyFile) {
  ASSERT_EQ(chmod(path_.c_str(), 0444), 0);
  EXPECT_EQ(Unprivileged(dir_.path(), [&] { return update_.SaveBinary(path_); }), -13);
  chmod(path_.c_str(), 0644);
  ExpectOldFileSurvives();
}

TEST_F(SaveFailureTest, DiskFull) {
  // A file size limit stops writes for root too, like a full disk does.
  const int status = InChild([&] {
    signal(SIGXFSZ, SIG_IGN);
    rlimit limit{4096, 4096};
    if (setrlimit(RLIMIT_FSIZE, &limit) != 0) return -100;
    return update_.SaveBinary(path_);
  });
  EXPECT_EQ(status, -27);  // EFBIG
  ExpectOldFileSurvives();
}

// A save whose bytes would not load again is refused and the old file kept:
// a proto3 string that is no valid UTF-8 in binary form (the binary loader
// refuses it), an unknown field saved as text (the text loader refuses its
// line).
TEST_F(SaveFailureTest, SavedFormMustLoadBack) {
  Storage bad_serial;
  bad_serial.Message() = update_.Message();
  bad_serial.Message().mutable_metadata()->set_panel_serial("SA1A\xff\xfe");
  Storage unknown_field;
  unknown_field.Message() = update_.Message();
  Metadata* meta = unknown_field.Message().mutable_metadata();
  meta->GetReflection()->MutableUnknownFields(meta)->AddVarint(99, 5);
  struct Case {
    const char* name;
    const Storage* storage;
    bool text;
  };
  for (const Case& c : {Case{"invalid UTF-8, binary", &bad_serial, false},
                        Case{"unknown field, text", &unknown_field, true}}) {
    SCOPED_TRACE(c.name);
    LogCapture log;
    EXPECT_EQ(c.text ? c.storage->SaveText(path_) : c.storage->SaveBinary(path_), -22);
    EXPECT_TRUE(log.Contains(android::base::ERROR,
                             "calibration data would not load back, not saved to " + path_));
    EXPECT_TRUE(log.Contains(
        android::base::ERROR,
        std::string("failed to write ") + (c.text ? "text" : "binary") + " data for " + path_));
    ExpectOldFileSurvives();
  }
  // The text loader takes such a string, so its text form is saved.
  const std::string text_path = dir_.File("serial.txt");
  ASSERT_EQ(bad_serial.SaveText(text_path), 0);
  Storage text_loaded;
  EXPECT_EQ(text_loaded.LoadText(text_path), 0);
  unlink(text_path.c_str());
  // In binary form an unknown field is kept and loads again.
  ASSERT_EQ(unknown_field.SaveBinary(path_), 0);
  Storage loaded;
  ASSERT_EQ(loaded.LoadBinary(path_), 0);
  const Metadata& loaded_meta = loaded.Message().metadata();
  EXPECT_EQ(loaded_meta.GetReflection()->GetUnknownFields(loaded_meta).field_count(), 1);
}

TEST_F(SaveFailureTest, WritesToAFullDeviceFail) {
  int fd = open("/dev/full", O_WRONLY | O_CLOEXEC);
  ASSERT_GE(fd, 0);
  EXPECT_EQ(storage_internal::WriteAllAndSync(fd, "calibration data"), -28);  // ENOSPC
  close(fd);
}

TEST_F(SaveFailureTest, NoDescriptorLeftForTheNewFile) {
#ifdef LUMETRA_SANITIZED
  // The sanitizer runtimes open descriptors of their own while checking
  // types and report false errors when none is left.
  GTEST_SKIP() << "needs a build without sanitizers";
#endif
  const int status = InChild([&] {
    int probe = open("/dev/null", O_RDONLY);
    close(probe);
    rlimit limit{static_cast<rlim_t>(probe), static_cast<rlim_t>(probe)};
    if (setrlimit(RLIMIT_NOFILE, &limit) != 0) return -100;
    return update_.SaveBinary(path_);
  });
  EXPECT_EQ(status, -24);  // EMFILE
  ExpectOldFileSurvives();
}

// A link at the target is followed: the file it leads to is replaced
// atomically and the link stays a link.
TEST_F(SaveFailureTest, LinkAtTheTargetIsFollowed) {
  ASSERT_EQ(mkdir(dir_.File("real").c_str(), 0755), 0);
  struct Case {
    const char* name;
    std::string link_text;  // what the link at path_ holds
    std::string file;       // the file it leads to
    bool file_exists;
  };
  const std::vector<Case> cases = {
      {"absolute", dir_.File("real/a.pb"), dir_.File("real/a.pb"), true},
      {"relative", "real/b.pb", dir_.File("real/b.pb"), true},
      {"dangling", "real/c.pb", dir_.File("real/c.pb"), false},
      {"chain", "chain1", dir_.File("real/d.pb"), true},
  };
  ASSERT_EQ(symlink("real/d.pb", dir_.File("chain1").c_str()), 0);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.file_exists) WriteAll(c.file, old_);
    unlink(path_.c_str());
    ASSERT_EQ(symlink(c.link_text.c_str(), path_.c_str()), 0);
    EXPECT_EQ(update_.SaveBinary(path_), 0);
    struct stat st {};
    ASSERT_EQ(lstat(path_.c_str(), &st), 0);
    EXPECT_TRUE(S_ISLNK(st.st_mode));
    Storage loaded;
    ASSERT_EQ(loaded.LoadBinary(c.file), 0);
    EXPECT_TRUE(MessageDifferencer::Equals(loaded.Message(), update_.Message()));
  }
  EXPECT_EQ(test::DirEntries(dir_.File("real")),
            (std::vector<std::string>{"a.pb", "b.pb", "c.pb", "d.pb"}));
  // A loop of links is refused and nothing is written.
  unlink(path_.c_str());
  ASSERT_EQ(symlink("loop", path_.c_str()), 0);
  ASSERT_EQ(symlink("factory_cal0.pb", dir_.File("loop").c_str()), 0);
  EXPECT_EQ(update_.SaveBinary(path_), -40);  // ELOOP
  // Writers of other files may ask for the link itself to be replaced.
  unlink(path_.c_str());
  ASSERT_EQ(symlink("real/a.pb", path_.c_str()), 0);
  const std::string before = ReadAll(dir_.File("real/a.pb"));
  bool created = false;
  EXPECT_EQ(storage_internal::ReplaceFile(path_, "new", &created), 0);
  struct stat st {};
  ASSERT_EQ(lstat(path_.c_str(), &st), 0);
  EXPECT_TRUE(S_ISREG(st.st_mode));
  EXPECT_EQ(ReadAll(path_), "new");
  EXPECT_EQ(ReadAll(dir_.File("real/a.pb")), before);
}

TEST_F(SaveFailureTest, DirectoryAtTheTargetName) {
  const std::string path = dir_.File("sub");
  ASSERT_EQ(mkdir(path.c_str(), 0755), 0);
  EXPECT_EQ(update_.SaveText(path), -21);  // EISDIR
  EXPECT_TRUE(std::filesystem::is_directory(path));
}

// Names that can never be a file give the status a plain open for writing
// gives them, and nothing is created.
TEST_F(SaveFailureTest, NamesThatAreNoFile) {
  struct Case {
    std::string path;
    int status;
  };
  const std::vector<Case> cases = {
      {"", -2},
      {dir_.File("missing/"), -21},
      {dir_.File("missing/."), -2},
      {dir_.File("missing/x/"), -2},
      {path_ + "/", -21},
      {path_ + "/.", -20},
      {dir_.File("."), -21},
      {dir_.File(".."), -21},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE("path \"" + c.path + "\"");
    LogCapture log;
    EXPECT_EQ(update_.SaveBinary(c.path), c.status);
    EXPECT_TRUE(log.Contains(android::base::ERROR, "error output binary stream for " + c.path));
  }
  ExpectOldFileSurvives();
}

TEST_F(SaveFailureTest, ReplacementKeepsPermissions) {
  ASSERT_EQ(chmod(path_.c_str(), 0640), 0);
  ASSERT_EQ(update_.SaveBinary(path_), 0);
  struct stat st {};
  ASSERT_EQ(stat(path_.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0640u);
  EXPECT_EQ(test::DirEntries(dir_.path()), std::vector<std::string>{"factory_cal0.pb"});
}

// Checks of single values, used by every whole-file check.
struct VectorCase {
  const char* name;
  bool is_signed;
  uint32_t int_bit, frac_bit;
  int64_t min, max;
  uint32_t attr;
  std::vector<int64_t> d;
  int status;
  std::vector<std::string> errors;  // "" in front: message form, compared by suffix
};

TEST(ValidateVectorTest, Rules) {
  constexpr uint32_t kMono = Vector::VEC_MONO_INC;
  constexpr uint32_t kPow2 = Vector::VEC_ADJ_POW2;
  constexpr uint32_t kDelta = Vector::VEC_LAST_IS_DELTA;
  const std::vector<VectorCase> cases = {
      {"unsigned 10 bits full range", false, 10, 0, 0, 0, 0, {0, 1023}, 0, {}},
      {"unsigned 10 bits above",
       false,
       10,
       0,
       0,
       0,
       0,
       {0, 1024},
       -34,
       {"|vector element out of range", "element 1024 range[0,1023]"}},
      {"bounds beyond descriptor",
       false,
       10,
       0,
       0,
       2000,
       0,
       {0},
       -34,
       {"|vector min/max exceeds range of descriptor"}},
      {"own bounds",
       false,
       10,
       0,
       10,
       20,
       0,
       {9},
       -34,
       {"|vector element out of range", "element 9 range[10,20]"}},
      {"signed 2.16 range", true, 2, 16, 0, 0, 0, {-262144, 262143}, 0, {}},
      {"signed 2.16 below",
       true,
       2,
       16,
       0,
       0,
       0,
       {-262145},
       -34,
       {"|vector element out of range", "element -262145 range[-262144,262143]"}},
      {"mono accepts equal", false, 10, 0, 0, 0, kMono, {1, 1, 2}, 0, {}},
      {"mono falls",
       false,
       10,
       0,
       0,
       0,
       kMono,
       {1, 3, 2},
       -22,
       {"|failed to verify VEC_MONO_INC", "3,2"}},
      {"pow2 steps up and down", false, 10, 0, 0, 0, kPow2, {0, 0, 1, 3, 7, 3, 2}, 0, {}},
      {"pow2 step of 3",
       false,
       10,
       0,
       0,
       0,
       kPow2,
       {0, 4, 7},
       -22,
       {"|failed to verify VEC_ADJ_POW2", "4,7"}},
      {"delta last rises", true, 10, 0, 0, 0, kMono | kDelta, {0, 64, 128, 16}, 0, {}},
      {"delta last falls",
       true,
       10,
       0,
       0,
       0,
       kMono | kDelta,
       {0, 64, 128, -16},
       -22,
       {"|failed to verify VEC_MONO_INC", "128,112"}},
      {"delta range applies to stored value",
       false,
       10,
       0,
       0,
       0,
       kMono | kDelta,
       {0, 64, 128, -16},
       -34,
       {"|vector element out of range", "element -16 range[0,1023]"}},
      {"delta alone changes nothing", true, 10, 0, 0, 0, kDelta, {0, 64, 128, -16}, 0, {}},
      {"no descriptor", false, 0, 0, 0, 0, 0, {}, -22, {"|no data descriptor in vector"}},
      {"empty", false, 10, 0, 0, 0, 0, {}, -22, {"|empty vector"}},
      // Descriptors wider than any hardware field take the 64-bit range
      // instead of overflowing a shift.
      {"wide descriptor",
       true,
       40,
       40,
       0,
       0,
       kMono | kPow2 | kDelta,
       {std::numeric_limits<int64_t>::min(), std::numeric_limits<int64_t>::max()},
       -22,
       {"|failed to verify VEC_ADJ_POW2"}},
      {"wide descriptor delta overflow",
       true,
       4000000000u,
       4000000000u,
       0,
       0,
       kMono | kDelta,
       {std::numeric_limits<int64_t>::max(), 1},
       -34,
       {"|vector element out of range"}},
  };
  for (const VectorCase& c : cases) {
    SCOPED_TRACE(c.name);
    Vector v = test::MakeVector(c.is_signed, c.int_bit, c.frac_bit, c.d, c.min, c.max, c.attr);
    if (std::string(c.name) == "no descriptor") v.clear_desc();
    LogCapture log;
    Storage s;
    EXPECT_EQ(s.ValidateVector(v), c.status);
    const std::vector<std::string> lines = log.Messages(android::base::ERROR);
    if (c.status == 0) {
      EXPECT_TRUE(lines.empty());
    }
    ASSERT_GE(lines.size(), c.errors.size());
    for (size_t i = 0; i < c.errors.size(); ++i) {
      if (c.errors[i][0] == '|') {
        EXPECT_EQ(lines[i].rfind("In message: ", 0), 0u) << lines[i];
        EXPECT_TRUE(lines[i].ends_with("... " + c.errors[i].substr(1))) << lines[i];
      } else {
        EXPECT_EQ(lines[i], c.errors[i]);
      }
    }
  }
}

TEST(ValidateValuesTest, GamutsAndMatrices) {
  Storage s;
  RgbwGamut g = test::BuildGamut(test::PanelModel::Sample(), BM_NOMINAL, true, false);
  EXPECT_EQ(s.ValidateRgbwGamut(g), 0);
  g.mutable_w()->set_y(std::numeric_limits<float>::quiet_NaN());
  EXPECT_EQ(s.ValidateRgbwGamut(g), 0);  // not a number passes
  g.mutable_b()->set_z(-0.5f);
  {
    LogCapture log;
    EXPECT_EQ(s.ValidateRgbwGamut(g), -22);
    EXPECT_TRUE(log.Messages(android::base::ERROR).at(0).ends_with("... negative value in XYZ"));
  }
  Transform t = test::MakeMatrix({1, 0, 0, 0, 1, 0, 0, 0, 1}, 2, 16, 24);
  EXPECT_EQ(s.ValidateTransform(t), 0);
  t.set_dim(2);
  EXPECT_EQ(s.ValidateTransform(t), -22);
}

}  // namespace
}  // namespace lumetra::proto
