// The AI-calibration plugin during display creation: every plugin run of
// the creation shares one deadline, however many RGBW reads the
// calibration generation makes.
#include <android-base/properties.h>
#include <gtest/gtest.h>

#include <string>

#include "kest/aical_plugin_client.h"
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

}  // namespace
}  // namespace lumetra::test
