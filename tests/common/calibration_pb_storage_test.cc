#include "common/calibration_pb_storage.h"

#include <fcntl.h>
#include <google/protobuf/util/message_differencer.h>
#include <gtest/gtest.h>
#include <signal.h>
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

#include "kest/kest_pb_storage.h"
#include "support/log_capture.h"
#include "support/panel_fixture.h"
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

std::vector<std::string> DirEntries(const std::string& dir) {
  std::vector<std::string> names;
  for (const auto& e : std::filesystem::directory_iterator(dir)) {
    names.push_back(e.path().filename().string());
  }
  std::sort(names.begin(), names.end());
  return names;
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

TEST_F(StorageFileTest, HugeAndEndlessInputsAreRefused) {
  const std::string big = dir_.File("big.pb");
  {
    int fd = open(big.c_str(), O_WRONLY | O_CREAT, 0644);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(ftruncate(fd, static_cast<off_t>(kMaxCalibrationFileSize) + 1), 0);
    close(fd);
  }
  LogCapture log;
  Storage s;
  EXPECT_EQ(s.LoadBinary(big), -27);
  EXPECT_TRUE(log.ContainsSubstr(android::base::ERROR,
                                 "calibration file larger than 67108864 bytes: " + big));
  // A character device that never ends.
  EXPECT_EQ(s.LoadText("/dev/zero"), -27);
  // A FIFO without a writer reads as empty instead of blocking.
  const std::string fifo = dir_.File("fifo");
  ASSERT_EQ(mkfifo(fifo.c_str(), 0644), 0);
  EXPECT_EQ(s.LoadText(fifo), -22);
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
  EXPECT_EQ(DirEntries(dir_.path()), std::vector<std::string>{"cal0.txt"});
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
    EXPECT_EQ(DirEntries(dir_.path()), std::vector<std::string>{"factory_cal0.pb"});
  }
  std::string path_;
  std::string old_;
  Storage update_;
};

TEST_F(SaveFailureTest, ReadOnlyDirectory) {
  if (geteuid() == 0) GTEST_SKIP() << "root writes into read-only directories";
  ASSERT_EQ(chmod(dir_.path().c_str(), 0555), 0);
  EXPECT_EQ(update_.SaveBinary(path_), -13);
  chmod(dir_.path().c_str(), 0755);
  ExpectOldFileSurvives();
}

TEST_F(SaveFailureTest, ReadOnlyFile) {
  if (geteuid() == 0) GTEST_SKIP() << "root writes into read-only files";
  ASSERT_EQ(chmod(path_.c_str(), 0444), 0);
  EXPECT_EQ(update_.SaveBinary(path_), -13);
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

TEST_F(SaveFailureTest, LinkAtTheTargetNameIsReplacedNotFollowed) {
  const std::string victim = dir_.File("victim");
  WriteAll(victim, "must survive");
  ASSERT_EQ(unlink(path_.c_str()), 0);
  ASSERT_EQ(symlink(victim.c_str(), path_.c_str()), 0);
  EXPECT_EQ(update_.SaveBinary(path_), 0);
  EXPECT_EQ(ReadAll(victim), "must survive");
  struct stat st {};
  ASSERT_EQ(lstat(path_.c_str(), &st), 0);
  EXPECT_TRUE(S_ISREG(st.st_mode));
  Storage loaded;
  ASSERT_EQ(loaded.LoadBinary(path_), 0);
  EXPECT_TRUE(MessageDifferencer::Equals(loaded.Message(), update_.Message()));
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
  EXPECT_EQ(DirEntries(dir_.path()), std::vector<std::string>{"factory_cal0.pb"});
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
