// A colorimeter on the bundled sample panel (data/sample_panel). Per case the
// library is built on a copy of the panel's files, one layer runs through
// Update and UpdatePresent, every enabled stage record is read through the
// composer's interface, decoded by the test's own decoders and chained from
// the layer's code to the panel's drive values, and the light the panel
// model emits for them (support/panel_fixture.h) is compared with what the
// standards say the code should look like: IEC 61966-2-1 sRGB, Display P3,
// BT.2020 with ST 2084 through the BT.2390 EETF from a 10000-nit source to
// the panel's white, and BT.2100 HLG with its OOTF on that white.
//
// Set LUMETRA_COLOUR_REPORT=1 to print every case's worst and mean error and
// the darkest greys.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

#include "support/colorimeter.h"
#include "support/panel_fixture.h"
#include "support/pipeline_fixture.h"
#include "support/temp_dir.h"

namespace lumetra::test {
namespace {

namespace pb = ::lumetra::proto;

enum class Content { kSdr, kHdr10, kHlg };

struct ColourCase {
  const char* name;
  Content content;
  ColorMode mode;
  BrightnessMode bm;
  uint32_t dbv;
  uint32_t rate;
  bool lhbm;
  // Panel temperature (degrees), or kNoPanelTemperature.
  uint32_t temperature;
  Dataspace layer;
  // SDR: CIEDE2000 against the display's white; HDR: relative luminance
  // error of the greys.
  double bound;
  // HDR10: BT.2124 difference of the colours at the 203-nit reference white
  // (0: not measured, as for SDR and HLG).
  double colour_bound;
};

const ColourCase kCases[] = {
    // name, content, mode, bm, dbv, rate, lhbm, temperature, layer, bounds
    {"srgb_mode7_dbv1000_60hz", Content::kSdr, ColorMode::SRGB, BM_NOMINAL, 1000, 60, false,
     kNoPanelTemperature, kSrgb, 0.5, 0},
    {"srgb_mode7_dbv3199_120hz", Content::kSdr, ColorMode::SRGB, BM_NOMINAL, 3199, 120, false,
     kNoPanelTemperature, kSrgb, 0.5, 0},
    {"srgb_mode7_hbm_60hz", Content::kSdr, ColorMode::SRGB, BM_HBM, 4095, 60, false,
     kNoPanelTemperature, kSrgb, 0.5, 0},
    {"p3_mode7_dbv1000_120hz", Content::kSdr, ColorMode::SRGB, BM_NOMINAL, 1000, 120, false,
     kNoPanelTemperature, kP3, 0.5, 0},
    {"p3_mode7_dbv3199_60hz", Content::kSdr, ColorMode::SRGB, BM_NOMINAL, 3199, 60, false,
     kNoPanelTemperature, kP3, 0.5, 0},
    {"srgb_mode9_dbv1000_120hz", Content::kSdr, ColorMode::DISPLAY_P3, BM_NOMINAL, 1000, 120, false,
     kNoPanelTemperature, kSrgb, 0.5, 0},
    {"srgb_mode9_dbv3199_60hz", Content::kSdr, ColorMode::DISPLAY_P3, BM_NOMINAL, 3199, 60, false,
     kNoPanelTemperature, kSrgb, 0.5, 0},
    {"p3_mode9_dbv1000_60hz", Content::kSdr, ColorMode::DISPLAY_P3, BM_NOMINAL, 1000, 60, false,
     kNoPanelTemperature, kP3, 0.5, 0},
    {"p3_mode9_dbv3199_120hz", Content::kSdr, ColorMode::DISPLAY_P3, BM_NOMINAL, 3199, 120, false,
     kNoPanelTemperature, kP3, 0.5, 0},
    {"p3_mode9_hbm_120hz", Content::kSdr, ColorMode::DISPLAY_P3, BM_HBM, 3650, 120, false,
     kNoPanelTemperature, kP3, 0.5, 0},
    {"srgb_mode7_lhbm_dbv1000_120hz", Content::kSdr, ColorMode::SRGB, BM_NOMINAL, 1000, 120, true,
     kNoPanelTemperature, kSrgb, 0.5, 0},
    {"p3_mode9_lhbm_dbv3199_120hz", Content::kSdr, ColorMode::DISPLAY_P3, BM_NOMINAL, 3199, 120,
     true, kNoPanelTemperature, kP3, 0.5, 0},
    {"srgb_mode7_cool_dbv1000_120hz", Content::kSdr, ColorMode::SRGB, BM_NOMINAL, 1000, 120, false,
     25, kSrgb, 0.5, 0},
    {"p3_mode9_warm_dbv1000_120hz", Content::kSdr, ColorMode::DISPLAY_P3, BM_NOMINAL, 1000, 120,
     false, 45, kP3, 0.5, 0},
    // A dim white: greys only (the 203-nit reference white lies above it), and
    // the DTM's gain, sampled every 4.9 nits of input, bends within the first
    // samples at this target.
    {"hdr10_mode9_dbv1000", Content::kHdr10, ColorMode::DISPLAY_P3, BM_NOMINAL, 1000, 120, false,
     kNoPanelTemperature, kHdr10, 0.05, 0.0},
    {"hdr10_mode9_dbv3199", Content::kHdr10, ColorMode::DISPLAY_P3, BM_NOMINAL, 3199, 120, false,
     kNoPanelTemperature, kHdr10, 0.03, 3.0},
    {"hdr10_mode7_dbv3199", Content::kHdr10, ColorMode::SRGB, BM_NOMINAL, 3199, 60, false,
     kNoPanelTemperature, kHdr10, 0.03, 3.0},
    {"hlg_mode9_dbv3199", Content::kHlg, ColorMode::DISPLAY_P3, BM_NOMINAL, 3199, 120, false,
     kNoPanelTemperature, kHlg, 0.03, 0.0},
};

void PrintTo(const ColourCase& c, std::ostream* os) { *os << c.name; }

// The panel's white luminance at the case's DBV (nits).
double PanelWhiteNits(const PanelModel& model, const ColourCase& c) {
  const BrightnessCurveModel& curve = c.bm == BM_HBM ? model.hbm : model.nominal;
  return curve.NitsAt(c.dbv) *
         CalibratedWhiteFraction(model, static_cast<pb::BrightnessMode>(c.bm));
}

class SamplePanelTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(
        MakeServedDeviceRoot(std::string(LUMETRA_SOURCE_DIR) + "/data/sample_panel", root_.root()));
  }

  // Builds the library on the sample panel, runs the case's frame and reads
  // the layer's chain.
  StageChain Run(const ColourCase& c, RenderIntent intent = RenderIntent::COLORIMETRIC) {
    TavoLibrary library({ModelDisplayInfo(model_, 0)});
    DisplayScene scene = Scene({Layer(c.layer)}, c.mode);
    scene.render_intent = intent;
    scene.bm = c.bm;
    scene.dbv = c.dbv;
    scene.refresh_rate = static_cast<float>(c.rate);
    scene.operation_rate = c.rate;
    scene.lhbm_on = c.lhbm;
    scene.temperature = c.temperature;
    scene.lux = 0.0f;
    if (c.content != Content::kSdr) scene.hdr_layer_state = static_cast<HdrLayerState>(1);
    EXPECT_EQ(library.Update(int64_t{0}, scene), 0);
    EXPECT_EQ(library.UpdatePresent(int64_t{0}, scene), 0);
    const ILumetraTavo::IPipelineData* data = library.GetPipelineData(int64_t{0});
    if (data == nullptr) {
      ADD_FAILURE() << "no pipeline data";
      return {};
    }
    // The composer drives the panel at the level the panel object asks for
    // (with LHBM, the DBV corrected for its luminance).
    panel_dbv_ = data->Panel() != nullptr ? data->Panel()->GetAdjustedBrightnessLevel() : c.dbv;
    return ReadStageChain(*data, 0);
  }

  PanelDrive Drive(const ColourCase& c) const {
    PanelDrive drive;
    drive.mode = static_cast<pb::BrightnessMode>(c.bm);
    drive.dbv = panel_dbv_;
    drive.refresh_rate = c.rate;
    drive.lhbm = c.lhbm;
    drive.temperature = c.temperature;
    return drive;
  }

  PanelModel model_ = PanelModel::Sample();
  ScopedDeviceRoot root_;
  uint32_t panel_dbv_ = 0;
};

class SamplePanelColourTest : public SamplePanelTest,
                              public ::testing::WithParamInterface<ColourCase> {};

TEST_P(SamplePanelColourTest, EmittedColourFollowsTheStandards) {
  const ColourCase& c = GetParam();
  const StageChain chain = Run(c);
  ASSERT_TRUE(chain.problems.empty()) << ::testing::PrintToString(chain.problems);
  SCOPED_TRACE(chain.Describe());
  const RgbSpace& layer_space = c.layer == kP3 ? kP3Space : kBt709Space;
  const RgbSpace& blending_space = c.mode == ColorMode::DISPLAY_P3 ? kP3Space : kBt709Space;

  if (c.content == Content::kSdr) {
    const SdrMeasurement m =
        MeasureSdr(chain, model_, Drive(c), layer_space, blending_space, kD65White, c.name);
    EXPECT_LE(m.colours.worst, c.bound)
        << "worst " << m.colours.patch << ", mean " << m.colours.Mean();
    EXPECT_LE(m.white, c.bound);
    EXPECT_GT(m.colours.count, 40);
    return;
  }

  const double peak = PanelWhiteNits(model_, c);
  const ErrorStats greys = c.content == Content::kHdr10
                               ? MeasureHdr10Greys(chain, model_, Drive(c), peak)
                               : MeasureHlgGreys(chain, model_, Drive(c), peak);
  PrintStats(c.name, "greys", greys);
  EXPECT_LE(greys.worst, c.bound) << "worst " << greys.patch << ", mean " << greys.Mean();
  if (c.content != Content::kHdr10 || c.colour_bound == 0) return;

  // Colours of SDR content at the 203-nit reference white, in BT.2020.
  constexpr double kReferenceWhite = 203;
  std::vector<Patch> patches = ColorCheckerAndSkinPatches();
  const std::vector<Patch> p3 = SaturatedP3Patches();
  patches.insert(patches.end(), p3.begin(), p3.end());
  ErrorStats colours;
  for (const Patch& p : patches) {
    const std::optional<Rgb> lin = InsideSpace(kBt2020Space, p.xyz);
    if (!lin || !InsideSpace(blending_space, p.xyz) || !InsidePanel(model_, Drive(c).mode, p.xyz))
      continue;
    const Rgb code{PqEncode((*lin)[0] * kReferenceWhite), PqEncode((*lin)[1] * kReferenceWhite),
                   PqEncode((*lin)[2] * kReferenceWhite)};
    const double y = p.xyz[1] * kReferenceWhite;
    const double scale = kReferenceWhite * Bt2390Eetf(y, 10000, peak) / y;
    const Rgb reference{p.xyz[0] * scale, p.xyz[1] * scale, p.xyz[2] * scale};
    colours.Add(DeltaEItp(reference, PanelEmission(model_, Drive(c), chain(code))), p.name);
  }
  PrintStats(c.name, "itp", colours);
  EXPECT_LE(colours.worst, c.colour_bound)
      << "worst " << colours.patch << ", mean " << colours.Mean();
  EXPECT_GT(colours.count, 20);
}

// The enhanced render intent takes the blended sRGB signal as gamma 2.2 (no
// degamma) and applies the colour data's adaptive CGC before the
// calibration: per-channel gains on linear Display P3 light, a warmer white
// that every colour follows.
TEST_F(SamplePanelTest, EnhanceAppliesTheAdaptiveGainsToLinearLight) {
  SdrLook look;
  look.gamma22 = true;
  look.p3_gains = AdaptiveCgcGains();
  const Mat3 p3 = SpaceToXyz(kP3Space);
  const Rgb& g = look.p3_gains;
  const Rgb white{p3[0] * g[0] + p3[1] * g[1] + p3[2] * g[2],
                  p3[3] * g[0] + p3[4] * g[1] + p3[5] * g[2],
                  p3[6] * g[0] + p3[7] * g[1] + p3[8] * g[2]};
  const double sum = white[0] + white[1] + white[2];
  const Chromaticity target{white[0] / sum, white[1] / sum};
  for (ColorMode mode : {ColorMode::SRGB, ColorMode::DISPLAY_P3}) {
    const ColourCase c{mode == ColorMode::SRGB ? "enhance_mode7_dbv1000" : "enhance_mode9_dbv1000",
                       Content::kSdr,
                       mode,
                       BM_NOMINAL,
                       1000,
                       60,
                       false,
                       kNoPanelTemperature,
                       kSrgb,
                       0.5,
                       0};
    SCOPED_TRACE(c.name);
    const StageChain chain = Run(c, RenderIntent::ENHANCE);
    ASSERT_TRUE(chain.problems.empty()) << ::testing::PrintToString(chain.problems);
    const SdrMeasurement m =
        MeasureSdr(chain, model_, Drive(c), kBt709Space,
                   mode == ColorMode::DISPLAY_P3 ? kP3Space : kBt709Space, target, c.name, look);
    EXPECT_LE(m.colours.worst, c.bound)
        << "worst " << m.colours.patch << ", mean " << m.colours.Mean();
    EXPECT_LE(m.white, c.bound);
  }
}

INSTANTIATE_TEST_SUITE_P(Cases, SamplePanelColourTest, ::testing::ValuesIn(kCases),
                         [](const ::testing::TestParamInfo<ColourCase>& info) {
                           return std::string(info.param.name);
                         });

}  // namespace
}  // namespace lumetra::test
