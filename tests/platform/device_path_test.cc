/*
 * Checks that a device root is put before absolute paths, while relative and empty ones pass
 * unchanged. The root outlives a single test, so each one saves it first and has it put back, by
 * hand or when the scoped root is destroyed.
 */
#include "platform/device_path.h"

#include <gtest/gtest.h>

#include "support/temp_dir.h"

namespace lumetra::platform {
namespace {

TEST(DevicePathTest, PathsStandWithoutRoot) {
  std::string previous = DeviceRoot();
  SetDeviceRoot("");
  EXPECT_EQ(DevicePath("/vendor/etc/displayconfig/ltm_td_0"), "/vendor/etc/displayconfig/ltm_td_0");
  SetDeviceRoot(previous);
}

TEST(DevicePathTest, RootMovesAbsolutePathsOnly) {
  std::string previous = DeviceRoot();
  SetDeviceRoot("/tmp/root/");
  // The trailing slash is dropped, so the joined path has one slash after "root", not two.
  EXPECT_EQ(DeviceRoot(), "/tmp/root");
  EXPECT_EQ(DevicePath("/sys/class/panel"), "/tmp/root/sys/class/panel");
  EXPECT_EQ(DevicePath("relative/file"), "relative/file");
  EXPECT_EQ(DevicePath(""), "");
  SetDeviceRoot(previous);
}

TEST(DevicePathTest, ScopedRootRestoresPrevious) {
  std::string previous = DeviceRoot();
  {
    test::ScopedDeviceRoot root;
    EXPECT_EQ(DeviceRoot(), root.root());
    std::string host = root.Prepare("/mnt/vendor/persist/display/ddic_data0");
    EXPECT_EQ(host, root.root() + "/mnt/vendor/persist/display/ddic_data0");
  }
  EXPECT_EQ(DeviceRoot(), previous);
}

}  // namespace
}  // namespace lumetra::platform
