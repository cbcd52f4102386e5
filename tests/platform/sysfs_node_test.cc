#include "platform/sysfs_node.h"

#include <android-base/file.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cerrno>

#include "kest/incal/ddic_reader.h"
#include "support/log_capture.h"
#include "support/temp_dir.h"

namespace lumetra::platform {
namespace {

using kest::DdicReader;

constexpr const char* kNode = "/sys/class/drm/card0-DSI-1/panel/color_data";

// The real access works on the device path of the node: a command written at
// the start of a regular file and the reply read back from offset 0.
TEST(SysfsNodeTest, RealAccessWritesThenReadsFromOffsetZero) {
  test::ScopedDeviceRoot root;
  const std::string host = root.Prepare(kNode);
  ASSERT_TRUE(android::base::WriteStringToFile("xxxREPLY", host));
  char reply[9] = {};
  ASSERT_TRUE(DdicReader::WriteThenReadFromSysfsNode(kNode, "0 0", reply, 8));
  EXPECT_STREQ(reply, "0 0REPLY");
  std::string text;
  ASSERT_TRUE(RealSysfsAccess().ReadText(kNode, &text));
  EXPECT_EQ(text, "0 0REPLY");
}

// Each failing step is named; the reply buffer is never read past.
TEST(SysfsNodeTest, RealAccessFailuresNameTheStep) {
  test::ScopedDeviceRoot root;
  const std::string host = root.Prepare(kNode);
  char reply[97] = {};
  {
    test::LogCapture log;
    EXPECT_FALSE(DdicReader::WriteThenReadFromSysfsNode(kNode, "0 0", reply, 96));
    EXPECT_TRUE(
        log.Contains(android::base::ERROR, std::string("Could not open sysfs node ") + kNode));
  }
  {
    // A node that refuses every write.
    ASSERT_EQ(symlink("/dev/full", host.c_str()), 0);
    test::LogCapture log;
    EXPECT_FALSE(DdicReader::WriteThenReadFromSysfsNode(kNode, "0 0", reply, 96));
    EXPECT_TRUE(
        log.Contains(android::base::ERROR, std::string("write to sysfs ") + kNode + " failed"));
    unlink(host.c_str());
  }
  {
    // Fewer bytes than asked.
    ASSERT_TRUE(android::base::WriteStringToFile(std::string(50, 'A'), host));
    test::LogCapture log;
    EXPECT_FALSE(DdicReader::WriteThenReadFromSysfsNode(kNode, "0 0", reply, 96));
    EXPECT_TRUE(
        log.Contains(android::base::ERROR, std::string("read from sysfs ") + kNode + " failed"));
  }
}

class CountingAccess : public SysfsAccess {
 public:
  std::unique_ptr<SysfsNode> Open(const std::string&) override {
    ++opens;
    errno = ENODEV;
    return nullptr;
  }
  bool ReadText(const std::string&, std::string*) override { return false; }
  int opens = 0;
};

TEST(SysfsNodeTest, InstalledAccessReplacesTheRealOneUntilRemoved) {
  CountingAccess fake;
  EXPECT_EQ(SetSysfsAccess(&fake), nullptr);
  EXPECT_EQ(&CurrentSysfsAccess(), &fake);
  char reply[4] = {};
  EXPECT_FALSE(DdicReader::WriteThenReadFromSysfsNode(kNode, "0 0", reply, 3));
  EXPECT_EQ(fake.opens, 1);
  EXPECT_EQ(SetSysfsAccess(nullptr), &fake);
  EXPECT_EQ(&CurrentSysfsAccess(), &RealSysfsAccess());
}

}  // namespace
}  // namespace lumetra::platform
