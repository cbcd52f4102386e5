/*
 * Guards the sample LUT from two sides: the stored copy must equal what the generator builds now,
 * and the generated text must work in a real calibration run against the simulated panel. A change
 * to the LUT builder therefore needs the stored file regenerated.
 */
#include "support/smooth_cal_fixture.h"

#include <android-base/file.h>
#include <gtest/gtest.h>

#include "kest/incal/kest_smooth_cal.h"
#include "support/ddic_simulator.h"
#include "support/temp_dir.h"

namespace lumetra::test {
namespace {

TEST(SmoothCalFixtureTest, CheckedInSampleLutIsCurrent) {
  const PanelModel model = PanelModel::Sample();
  const std::string path =
      std::string(LUMETRA_SOURCE_DIR) + "/data/sample_panel" + SmoothCalLutDevicePath(model.name);
  std::string checked_in;
  ASSERT_TRUE(android::base::ReadFileToString(path, &checked_in)) << path;
  // Comparing inside EXPECT_TRUE keeps two whole LUT files out of the failure message.
  EXPECT_TRUE(checked_in == BuildSampleSmoothCalLut())
      << path << " is stale; regenerate with: build/tools/gen_sample_panel data/sample_panel";
}

TEST(SmoothCalFixtureTest, SampleLutFitsTheSimulatedSamplePanel) {
  // The sample panel's tables on a panel that reports the sample's DDIC
  // layout (type 68, revision 17).
  ScopedDeviceRoot root;
  DdicSimulator sim;
  // The LUT is stored under this name and Init gets the same one; model supplies the serial and
  // the gamma curves.
  const std::string name = "kalvor-sample";
  ASSERT_TRUE(android::base::WriteStringToFile(BuildSampleSmoothCalLut(),
                                               root.Prepare(SmoothCalLutDevicePath(name))));
  sim.SetExtinfo(false, DdicSimulator::ExtinfoText(68, 17));
  const PanelModel model = PanelModel::Sample();
  sim.SetGammaFromModel(false, GammaFamily::kSdc, SampleSmoothCalDescriptor(), model,
                        {{120, {{365, 0.01}, {500, -0.01}, {938, 0.02}}}});
  kest::smoothcal::KestSmoothCal cal(RegammaPositions(), 16384, 16383);
  ASSERT_EQ(cal.Init(name, model.serial), 0);
  EXPECT_EQ(cal.Version(), "sample-oled-a1 1.0");
  EXPECT_EQ(cal.BaseRefreshRate(), 60);
  EXPECT_EQ(cal.TargetRefreshRate(), 120);
  ASSERT_EQ(cal.Run(false), 0);
  std::map<uint32_t, std::vector<double>> out;
  cal.ExportRegamma(out);
  EXPECT_EQ(out.size(), 4u);
  // Band 685 is not shifted: its zero offsets are replaced.
  const std::vector<double>& band = out.at(685);
  bool moved = false;
  // Compares values 257 to 513 with values 0 to 256, so the band needs at least 514 entries. One
  // differing pair is enough.
  for (size_t k = 0; k < 257; ++k) moved |= band[257 + k] != band[k];
  EXPECT_TRUE(moved);
}

}  // namespace
}  // namespace lumetra::test
