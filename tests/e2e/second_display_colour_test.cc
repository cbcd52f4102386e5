// A colorimeter on the sample panel's second display (data/sample_panel,
// support/second_display_fixture.h), whose calibration the library
// generates while the display is created: cross-calibration from the
// reference pools and models of the panel (support/xcal_fixture.h) and
// smooth calibration from its persisted DDIC data. SDR layers are measured
// as on display 0 (sample_panel_colour_test.cc), with the bounds of a
// generated calibration, and HDR10 and HLG greys on the display's white.
// Generation settles once per process, so this test lives in a program of
// its own.
//
// Set LUMETRA_COLOUR_REPORT=1 to print every case's worst and mean error.
#include <android-base/properties.h>
#include <gtest/gtest.h>

#include <string>

#include "support/colorimeter.h"
#include "support/panel_fixture.h"
#include "support/pipeline_fixture.h"
#include "support/second_display_fixture.h"
#include "support/temp_dir.h"
#include "support/xcal_fixture.h"

namespace lumetra::test {
namespace {

enum class Content { kSdr, kHdr10, kHlg };

struct ColourCase {
  const char* name;
  Content content;
  ColorMode mode;
  uint32_t dbv;
  Dataspace layer;
};

const ColourCase kCases[] = {
    {"srgb_mode7_dbv1000", Content::kSdr, ColorMode::SRGB, 1000, kSrgb},
    {"srgb_mode7_dbv3199", Content::kSdr, ColorMode::SRGB, 3199, kSrgb},
    {"p3_mode7_dbv1000", Content::kSdr, ColorMode::SRGB, 1000, kP3},
    {"srgb_mode9_dbv3199", Content::kSdr, ColorMode::DISPLAY_P3, 3199, kSrgb},
    {"p3_mode9_dbv1000", Content::kSdr, ColorMode::DISPLAY_P3, 1000, kP3},
    {"p3_mode9_dbv3199", Content::kSdr, ColorMode::DISPLAY_P3, 3199, kP3},
    {"hdr10_mode9_dbv3199", Content::kHdr10, ColorMode::DISPLAY_P3, 3199, kHdr10},
    {"hlg_mode9_dbv1000", Content::kHlg, ColorMode::DISPLAY_P3, 1000, kHlg},
    {"hlg_mode9_dbv3199", Content::kHlg, ColorMode::DISPLAY_P3, 3199, kHlg},
};
// CIEDE2000 relative to the display's white.
constexpr double kColourBound = 1.0;
// The generated calibration brings the white to the fixed target of the
// cross-calibration's anchoring, not to D65 (1.7 CIEDE2000 away).
constexpr Chromaticity kAnchoringWhite{0.3098, 0.326};
constexpr double kWhiteBound = 0.5;
// Relative error of the HDR greys.
constexpr double kHdrGreyBound = 0.03;
// The generated calibration's base refresh rate: nothing compensates it.
constexpr uint32_t kRate = 60;

class SecondDisplayColourTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    // Read once per process, at the first calibration load.
    ASSERT_TRUE(android::base::SetProperty("debug.hwc.cal2.5", "true"));
  }

  void SetUp() override {
    ASSERT_TRUE(
        MakeServedDeviceRoot(std::string(LUMETRA_SOURCE_DIR) + "/data/sample_panel", root_.root()));
    ASSERT_TRUE(WriteXcalData(root_.root(), model_));
  }

  // Runs one frame of a single layer and reads its chain.
  static StageChain Frame(TavoLibrary& library, const ColourCase& c, Dataspace layer) {
    DisplayScene scene = Scene({Layer(layer)}, c.mode);
    scene.dbv = c.dbv;
    scene.refresh_rate = static_cast<float>(kRate);
    scene.operation_rate = kRate;
    scene.lux = 0.0f;
    if (layer == kHdr10 || layer == kHlg) scene.hdr_layer_state = static_cast<HdrLayerState>(1);
    EXPECT_EQ(library.Update(int64_t{kSecondDisplayId}, scene), 0);
    EXPECT_EQ(library.UpdatePresent(int64_t{kSecondDisplayId}, scene), 0);
    const ILumetraTavo::IPipelineData* data = library.GetPipelineData(int64_t{kSecondDisplayId});
    if (data == nullptr) {
      ADD_FAILURE() << "no pipeline data";
      return {};
    }
    StageChain chain = ReadStageChain(*data, 0);
    EXPECT_TRUE(chain.problems.empty()) << ::testing::PrintToString(chain.problems);
    return chain;
  }

  PanelModel model_ = SecondDisplayModel();
  ScopedDeviceRoot root_;
};

// The calibration is generated once, while the display is created; every
// case then runs its frame on that display.
TEST_F(SecondDisplayColourTest, GeneratedCalibrationShowsTheStandardsColours) {
  TavoLibrary library({ModelDisplayInfo(model_, kSecondDisplayId, DISPLAY_SECONDARY)});
  ASSERT_TRUE(library.GetCalibrationInfo(int64_t{kSecondDisplayId}).factory_cal);
  for (const ColourCase& c : kCases) {
    SCOPED_TRACE(c.name);
    PanelDrive drive;
    drive.dbv = c.dbv;
    drive.refresh_rate = kRate;
    if (c.content == Content::kSdr) {
      const StageChain chain = Frame(library, c, c.layer);
      const SdrMeasurement m = MeasureSdr(
          chain, model_, drive, c.layer == kP3 ? kP3Space : kBt709Space,
          c.mode == ColorMode::DISPLAY_P3 ? kP3Space : kBt709Space, kAnchoringWhite, c.name);
      EXPECT_LE(m.colours.worst, kColourBound)
          << "worst " << m.colours.patch << ", mean " << m.colours.Mean();
      EXPECT_LE(m.white, kWhiteBound);
      EXPECT_GT(m.colours.count, 40);
      continue;
    }
    // The display's white at the DBV, as an SDR white layer shows it.
    const double peak = PanelEmission(model_, drive, Frame(library, c, kSrgb)({1, 1, 1}))[1];
    const StageChain chain = Frame(library, c, c.layer);
    const ErrorStats greys = c.content == Content::kHdr10
                                 ? MeasureHdr10Greys(chain, model_, drive, peak)
                                 : MeasureHlgGreys(chain, model_, drive, peak);
    PrintStats(c.name, "greys", greys);
    EXPECT_LE(greys.worst, kHdrGreyBound) << "worst " << greys.patch << ", mean " << greys.Mean();
  }
}

}  // namespace
}  // namespace lumetra::test
