#include "support/panel_fixture.h"

#include <google/protobuf/util/message_differencer.h>
#include <gtest/gtest.h>

#include <cmath>
#include <fstream>
#include <sstream>

#include "kest/store/kest_pb_storage.h"
#include "support/second_display_fixture.h"
#include "support/temp_dir.h"
#include "tavo/ltm/tavo_ltm_rendering_config.h"

namespace lumetra::test {
namespace {

namespace pb = ::lumetra::proto;
using Storage = pb::kest::tavo::TavoPbStorage<pb::tavo::TavoLumetraCalibration>;

std::string ReadAll(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

Chromaticity ChromaticityOf(const pb::CieXyz& c) {
  const double sum = static_cast<double>(c.x()) + c.y() + c.z();
  return {c.x() / sum, c.y() / sum};
}

TEST(PanelFixtureTest, SampleFilesLoadThroughTheLibrary) {
  TempDir dir;
  const PanelModel model = PanelModel::Sample();
  ASSERT_EQ(WriteSamplePanel(dir.path(), model, 0), 0);
  for (const SamplePanelFile& file : BuildSamplePanel(model, 0)) {
    SCOPED_TRACE(file.device_path);
    Storage s;
    const std::string path = dir.path() + file.device_path;
    ASSERT_EQ(file.text ? s.LoadText(path) : s.LoadBinary(path), 0);
    EXPECT_TRUE(google::protobuf::util::MessageDifferencer::Equals(s.Message(), file.message));
  }
}

TEST(PanelFixtureTest, CheckedInSamplePanelIsCurrent) {
  TempDir dir;
  const PanelModel model = PanelModel::Sample();
  ASSERT_EQ(WriteSamplePanel(dir.path(), model, 0), 0);
  const std::string checked_in = std::string(LUMETRA_SOURCE_DIR) + "/data/sample_panel";
  for (const SamplePanelFile& file : BuildSamplePanel(model, 0)) {
    EXPECT_TRUE(ReadAll(dir.path() + file.device_path) == ReadAll(checked_in + file.device_path))
        << checked_in + file.device_path
        << " is stale; regenerate with: build/tools/gen_sample_panel data/sample_panel";
  }
  const std::string ltm = LtmTuningDevicePath(model, 0);
  EXPECT_TRUE(ReadAll(dir.path() + ltm) == ReadAll(checked_in + ltm))
      << checked_in + ltm
      << " is stale; regenerate with: build/tools/gen_sample_panel data/sample_panel";
  // The second display, its DDIC data persisted from the simulated panel.
  ASSERT_EQ(WriteSecondDisplay(dir.path()), 0);
  for (const std::string& file : SecondDisplayFiles()) {
    EXPECT_FALSE(ReadAll(dir.path() + file).empty()) << file;
    EXPECT_TRUE(ReadAll(dir.path() + file) == ReadAll(checked_in + file))
        << checked_in + file
        << " is stale; regenerate with: build/tools/gen_sample_panel data/sample_panel";
  }
}

TEST(PanelFixtureTest, SampleLtmTuningLoadsForItsDisplay) {
  ScopedDeviceRoot root;
  const PanelModel model = PanelModel::Sample();
  ASSERT_EQ(WriteSamplePanel(root.root(), model, 0), 0);
  tavo::TavoLtmRenderingConfig config;
  ASSERT_EQ(config.LoadColorData(model.name, 0), 0);
  const tavo::TavoLtmTuningData::ModeMap modes = config.TuningData().Modes();
  ASSERT_EQ(modes.size(), 3u);
  const auto& def = modes.at(tavo::TavoLtmTuningData::Mode::kDefault);
  EXPECT_EQ(def.global.size(), 3u);
  for (const auto& [key, row] : def.global) EXPECT_TRUE(row.sr_params.has_value()) << key;

  // Indoors at the normal-mode peak: the 300-lux SR curves at their SR
  // intensity 0.8, local curves between the 0 and 1000 lux rows.
  tavo::TavoLtmTuningData::DispLtmControlAlgoParameters params;
  config.TuningData().UpdateLtmControlParams(1.0f, params, 300.0f, model.nominal.nits_max, 0, 0);
  EXPECT_FLOAT_EQ(params.sr_lowlight_y[1], 0.9f + (0.1f - 0.9f) * 0.2f);
  EXPECT_GT(params.local_curve_strength_weight, 0.7f * 256);
  EXPECT_LT(params.local_curve_strength_weight, 0.9f * 256);
}

TEST(PanelFixtureTest, FilesFollowThePanelModel) {
  const PanelModel model = PanelModel::Sample();
  const CalibrationMessage factory = BuildFactoryCalibration(model);
  ASSERT_EQ(factory.metadata().panel_serial(), model.serial);

  // Uncalibrated white is the unit's native white, calibrated white is D65,
  // and calibration keeps most of the luminance.
  const pb::RgbwGamut& pre = factory.display().pre_cal_gamuts().at("BM_NOMINAL");
  const pb::RgbwGamut& post = factory.display().post_cal_gamuts().at("BM_NOMINAL");
  const Chromaticity native = ChromaticityOf(pre.w());
  EXPECT_NEAR(native.x, model.white.x + model.unit_deviation.x, 1e-5);
  EXPECT_NEAR(native.y, model.white.y + model.unit_deviation.y, 1e-5);
  const Chromaticity d65 = ChromaticityOf(post.w());
  EXPECT_NEAR(d65.x, 0.3127, 1e-5);
  EXPECT_NEAR(d65.y, 0.3290, 1e-5);
  EXPECT_NEAR(pre.w().y(), model.nominal.NitsAt(pre.dbv()), 0.01);

  // The native CGC maps the target's white (linear light) to the panel's
  // brightest white without clipping: one channel at the top code, the
  // others below.
  const pb::GmLut3dRgb& cgc =
      factory.dqes().at("BM_NOMINAL").cgcs().at("STANDARD_DCI_P3,LUT3D_TARGET_P3_NATIVE");
  ASSERT_EQ(cgc.r().d_size(), kCgcNodes);
  const int top = kCgcNodes - 1;
  const int64_t brightest = std::max({cgc.r().d(top), cgc.g().d(top), cgc.b().d(top)});
  EXPECT_EQ(brightest, 16383);
  EXPECT_GT(std::min({cgc.r().d(top), cgc.g().d(top), cgc.b().d(top)}), 15000);
  EXPECT_EQ(cgc.r().d(0), 0);
  // The calibrated white is the light of that drive: the native primaries
  // (which add up to the native white) weighted by the CGC's white node.
  const double delivered =
      (pre.r().y() * cgc.r().d(top) + pre.g().y() * cgc.g().d(top) + pre.b().y() * cgc.b().d(top)) /
      16383.0;
  EXPECT_NEAR(post.w().y() / delivered, 1.0, 2e-4);
  EXPECT_LT(post.w().y(), pre.w().y());

  // Gamut matrices keep white: every row sums to 1.0 (65536).
  const CalibrationMessage golden = BuildGoldenCalibration(model);
  const pb::Transform& gm = golden.dpp().gms().at("STANDARD_BT709,STANDARD_DCI_P3");
  for (int row = 0; row < 3; ++row) {
    EXPECT_NEAR(gm.coeff().d(row * 3) + gm.coeff().d(row * 3 + 1) + gm.coeff().d(row * 3 + 2),
                65536, 2);
  }

  // The brightness curve rises in DBV and nits and ends at the mode's range.
  const auto curve = model.nominal.Curve();
  ASSERT_EQ(curve.size(), static_cast<size_t>(model.nominal.points));
  EXPECT_EQ(curve.front().first, model.nominal.dbv_min);
  EXPECT_EQ(curve.back().first, model.nominal.dbv_max);
  EXPECT_FLOAT_EQ(curve.back().second, model.nominal.nits_max);
}

}  // namespace
}  // namespace lumetra::test
