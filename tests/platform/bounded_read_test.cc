#include "platform/bounded_read.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <functional>
#include <string>
#include <vector>

#include "support/child_run.h"
#include "support/temp_dir.h"

namespace lumetra::platform {
namespace {

using namespace std::chrono_literals;

// Every read runs in a child, so that a read that blocks (the fault these
// tests guard against) fails its case instead of hanging the suite.
constexpr auto kLimit = 5s;

struct Kind {
  const char* name;
  std::function<void(const std::string&)> make;
};

const std::vector<Kind>& NonRegularKinds() {
  static const std::vector<Kind> kinds = {
      {"missing", [](const std::string&) {}},
      {"directory", [](const std::string& p) { ASSERT_EQ(mkdir(p.c_str(), 0755), 0); }},
      {"FIFO without a writer",
       [](const std::string& p) { ASSERT_EQ(mkfifo(p.c_str(), 0644), 0); }},
      {"character device",
       [](const std::string& p) { ASSERT_EQ(symlink("/dev/zero", p.c_str()), 0); }},
  };
  return kinds;
}

int ExpectedErrno(const std::string& kind) {
  if (kind == "missing") return ENOENT;
  return kind == "directory" ? EISDIR : EINVAL;
}

TEST(BoundedReadTest, WhereAFileIsExpectedOnlyRegularFilesAreRead) {
  for (const Kind& kind : NonRegularKinds()) {
    SCOPED_TRACE(kind.name);
    test::TempDir dir;
    const std::string path = dir.File("file");
    kind.make(path);
    const int error = ExpectedErrno(kind.name);
    const test::ChildRun run = test::RunInChild(
        [&] {
          std::string out = "old";
          if (ReadRegularFile(path, 1 << 20, &out) != -2 || errno != error || !out.empty()) {
            return 1;
          }
          char head[4] = {'x', 'x', 'x', 'x'};
          size_t got = 7;
          if (ReadRegularFileHead(path, head, sizeof(head), &got) != -2 || errno != error ||
              got != 0 || head[0] != 'x') {
            return 2;
          }
          if (OpenRegularFile(path) != -2 || errno != error) return 3;
          return 0;
        },
        kLimit);
    EXPECT_TRUE(run.finished);
    EXPECT_EQ(run.result, 0);
  }
}

TEST(BoundedReadTest, SizeBoundsAndHeads) {
  test::TempDir dir;
  // A 3 GiB file (sparse: it takes no disk) is refused before it is read.
  const std::string huge = dir.File("huge");
  ASSERT_TRUE(test::MakeSparseFile(huge, 3LL << 30));
  std::string out;
  EXPECT_EQ(ReadRegularFile(huge, 1 << 20, &out), -27);
  EXPECT_TRUE(out.empty());

  const std::string small = dir.File("small");
  test::WriteWholeFile(small, "0123456789");
  EXPECT_EQ(ReadRegularFile(small, 10, &out), 0);
  EXPECT_EQ(out, "0123456789");
  EXPECT_EQ(ReadRegularFile(small, 9, &out), -27);

  // A head stops at its size; a shorter file leaves the rest as it was.
  std::string head(4, 'x');
  size_t got = 0;
  EXPECT_EQ(ReadRegularFileHead(small, head.data(), head.size(), &got), 0);
  EXPECT_EQ(got, 4u);
  EXPECT_EQ(head, "0123");
  head.assign(16, 'x');
  EXPECT_EQ(ReadRegularFileHead(small, head.data(), head.size(), &got), 0);
  EXPECT_EQ(got, 10u);
  EXPECT_EQ(head, "0123456789xxxxxx");

  // Reads at offsets of an open file: the same, from the offset on, and
  // the file position is not used.
  const int fd = OpenRegularFile(small);
  ASSERT_GE(fd, 0);
  struct At {
    uint64_t offset;
    size_t size;
    size_t got;
    const char* data;
  };
  for (const At& at : {At{3, 4, 4, "3456xx"}, At{7, 6, 3, "789xxx"}, At{10, 6, 0, "xxxxxx"},
                       At{1000, 6, 0, "xxxxxx"}}) {
    SCOPED_TRACE(at.offset);
    head.assign(6, 'x');
    got = 99;
    EXPECT_EQ(ReadRegularFileAt(fd, at.offset, head.data(), at.size, &got), 0);
    EXPECT_EQ(got, at.got);
    EXPECT_EQ(head, at.data);
  }
  EXPECT_EQ(ReadRegularFileAt(fd, ~uint64_t{0} - 2, head.data(), 6, &got), -22);
  close(fd);
}

// A node may be a FIFO or device: it is read without blocking, within its
// time and size bounds.
TEST(BoundedReadTest, NodesAreReadWithinTimeAndSizeBounds) {
  test::TempDir dir;
  const std::string text = dir.File("text");
  test::WriteWholeFile(text, "0A1B2C40");
  const std::string huge = dir.File("huge");
  ASSERT_TRUE(test::MakeSparseFile(huge, 3LL << 30));
  const std::string lonely = dir.File("fifo_without_writer");
  ASSERT_EQ(mkfifo(lonely.c_str(), 0644), 0);
  // A FIFO whose writer keeps it open and says nothing, and one whose
  // writer filled it: the test holds both write ends.
  const std::string silent = dir.File("silent_fifo");
  const std::string flooded = dir.File("flooded_fifo");
  ASSERT_EQ(mkfifo(silent.c_str(), 0644), 0);
  ASSERT_EQ(mkfifo(flooded.c_str(), 0644), 0);
  const int silent_fd = open(silent.c_str(), O_RDWR | O_CLOEXEC);
  const int flood_fd = open(flooded.c_str(), O_RDWR | O_NONBLOCK | O_CLOEXEC);
  ASSERT_GE(silent_fd, 0);
  ASSERT_GE(flood_fd, 0);
  const std::string chunk(4096, 'z');
  while (write(flood_fd, chunk.data(), chunk.size()) > 0) {
  }

  struct Case {
    const char* name;
    std::string path;
    int status;
    std::string text;
  };
  const Case cases[] = {
      {"regular file", text, 0, "0A1B2C40"},       {"3 GiB file", huge, -27, ""},
      {"FIFO without a writer", lonely, 0, ""},    {"silent writer", silent, -110, ""},
      {"writer past the bound", flooded, -27, ""}, {"directory", dir.path(), -2, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const test::ChildRun run = test::RunInChild(
        [&] {
          std::string out = "old";
          if (ReadNode(c.path, 4096, &out, 100ms) != c.status) return 1;
          return out == c.text ? 0 : 2;
        },
        kLimit);
    EXPECT_TRUE(run.finished);
    EXPECT_EQ(run.result, 0);
  }
  close(silent_fd);
  close(flood_fd);
}

}  // namespace
}  // namespace lumetra::platform
