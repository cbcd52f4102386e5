// Display creation with on-device generation: every AI-calibration plugin
// run of the creation shares one deadline, however many RGBW reads the
// generation makes, and no exception leaves the creation.
#include <android-base/properties.h>
#include <gtest/gtest.h>

#include <memory>
#include <stdexcept>
#include <string>

#include "kest/incal/aical_plugin_client.h"
#include "platform/sysfs_node.h"
#include "support/aical_test_plugin.h"
#include "support/ddic_fixture.h"
#include "support/ddic_simulator.h"
#include "support/log_capture.h"
#include "support/pipeline_fixture.h"
#include "support/temp_dir.h"

namespace lumetra::test {
namespace {

using aical::plugin::AicalPluginClient;

class CreationPluginTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    // Read once per process, at the first calibration load.
    ASSERT_TRUE(android::base::SetProperty("debug.hwc.cal2.5", "true"));
  }
  void SetUp() override {
    AicalPluginClient::SetTimeoutMs(300);
    model_ = PanelModel::Sample();
    model_.name = "kalvor-plugin";
    // Type 100 is decoded by the plugin; the panel answers its RGBW text.
    sim_.SetExtinfo(false, DdicSimulator::ExtinfoText(100, 17));
    sim_.SetRgbwFromModel(false, model_, PluginTextLayout());
    root_.Prepare("/mnt/vendor/persist/display/x");
    ASSERT_FALSE(InstallTestPlugin(root_, LUMETRA_AICAL_TEST_PLUGIN, "hang").empty());
  }
  void TearDown() override {
    AicalPluginClient::SetTimeoutMs(AicalPluginClient::kDefaultTimeoutMs);
  }

  PanelModel model_;
  ScopedDeviceRoot root_;
  DdicSimulator sim_;
};

// A hung plugin uses up the creation's one deadline in its first run; the
// panel's three further reads do not start it again.
TEST_F(CreationPluginTest, AHungPluginRunsOnceForTheWholeCreation) {
  TavoLibrary library({});
  LogCapture log;
  auto pipeline = library.CreatePipeline(0, ModelDisplayInfo(model_, 0));
  ASSERT_NE(pipeline, nullptr);
  EXPECT_EQ(TestPluginStarts(root_), 1);
  EXPECT_TRUE(log.Contains(android::base::ERROR, "aical_plugin time budget spent, not started"));
  EXPECT_TRUE(log.Contains(android::base::INFO, "xcal returned status = FAILED"));
  // A later creation has a deadline of its own.
  auto again = library.CreatePipeline(1, ModelDisplayInfo(model_, 1));
  EXPECT_EQ(TestPluginStarts(root_), 2);
}

// A panel node whose every access throws, as a library call that throws
// would.
class ThrowingAccess : public platform::SysfsAccess {
 public:
  ThrowingAccess() : previous_(platform::SetSysfsAccess(this)) {}
  ~ThrowingAccess() override { platform::SetSysfsAccess(previous_); }
  std::unique_ptr<platform::SysfsNode> Open(const std::string&) override {
    throw std::runtime_error("driver gone");
  }
  bool ReadText(const std::string&, std::string*) override {
    throw std::runtime_error("driver gone");
  }

 private:
  platform::SysfsAccess* previous_;
};

TEST_F(CreationPluginTest, NoExceptionLeavesTheCreation) {
  ThrowingAccess throwing;
  TavoLibrary library({});
  LogCapture log;
  EXPECT_EQ(library.CreatePipeline(0, ModelDisplayInfo(model_, 0)), nullptr);
  EXPECT_TRUE(log.Contains(android::base::ERROR,
                           "failed to create the pipeline of display 0: driver gone"));
  DisplayInfo info = ModelDisplayInfo(model_, 2);
  EXPECT_EQ(library.AddDisplay(info), -12);
  EXPECT_EQ(library.GetPipelineData(2), nullptr);
}

}  // namespace
}  // namespace lumetra::test
