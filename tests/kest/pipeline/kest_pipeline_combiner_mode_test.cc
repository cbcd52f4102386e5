// The all-in-one combiner's two modes on the sample panel, measured at the
// panel: a layer pixel runs through every stage record the frame leaves
// (read and decoded by the colorimeter, support/colorimeter.h), the panel
// model emits light for the drive values, and that light is compared with
// what the display means to show, computed from the standards: the sRGB
// code of a BT.709 layer (taken as gamma 2.2 by the enhanced intent), then
// on linear Display P3 light the adaptive gains (enhanced intent), the
// comfort-view CGC and the composer's scene matrix, on the panel's
// calibrated D65 white. Each case of the table runs in gamma-I/O and in
// linear-I/O. The store keeps all its tables, the factory gamma-2.2 CGC
// too: gamma-I/O shows it as it is when there is nothing to fold in.
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdio>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "support/colorimeter.h"
#include "support/panel_fixture.h"
#include "support/pipeline_fixture.h"
#include "support/temp_dir.h"
#include "tavo/tavo_pipeline.h"

namespace lumetra::test {
namespace {

namespace pb = ::lumetra::proto;

using Matrix = std::array<float, 16>;
constexpr Dataspace kP3Std = Dataspace::STANDARD_DCI_P3;
constexpr uint32_t kDbv = 1000;  // the level of Scene()

// A colour matrix a composer might set: a mild saturation boost, in the
// composer's layout (element 4c + r is row r, column c; 12..14 offsets).
constexpr Matrix kSceneMatrix = {1.10f,  -0.05f, -0.05f, 0, -0.05f, 1.10f, -0.05f, 0,
                                 -0.05f, -0.05f, 1.10f,  0, 0,      0,     0,      1};

// The scene matrix on linear light, each result clamped to [0, 1] as the
// matrix stages clamp.
Rgb ApplySceneMatrix(const Rgb& in) {
  Rgb out{};
  for (int r = 0; r < 3; ++r) {
    double v = kSceneMatrix[12 + r];
    for (int c = 0; c < 3; ++c) v += static_cast<double>(kSceneMatrix[4 * c + r]) * in[c];
    out[r] = std::clamp(v, 0.0, 1.0);
  }
  return out;
}

// sRGB codes of the layer: greys, primaries, secondaries, darks and
// mixtures.
const std::vector<Rgb>& Pixels() {
  static const std::vector<Rgb> pixels = {
      {0.0, 0.0, 0.0},   {1.0, 1.0, 1.0},    {0.5, 0.5, 0.5},   {0.2, 0.2, 0.2},
      {0.8, 0.8, 0.8},   {1.0, 0.0, 0.0},    {0.0, 1.0, 0.0},   {0.0, 0.0, 1.0},
      {1.0, 1.0, 0.0},   {0.0, 1.0, 1.0},    {1.0, 0.0, 1.0},   {0.9, 0.4, 0.1},
      {0.3, 0.6, 0.9},   {0.55, 0.25, 0.75}, {0.7, 0.65, 0.2},  {0.15, 0.35, 0.25},
      {0.95, 0.9, 0.85}, {0.4, 0.1, 0.05},   {0.6, 0.75, 0.45}, {0.33, 0.33, 0.4},
  };
  return pixels;
}

// One frame to run before the one that is checked (both optional).
struct Frame {
  ColorMode mode = ColorMode::SRGB;
  RenderIntent intent = RenderIntent::COLORIMETRIC;
  bool scene_matrix = false;
  int16_t cv_intensity = 0;  // 0: comfort view off
};

struct ModeCase {
  const char* name;
  std::vector<Frame> before;
  Frame frame;
  bool reset = false;  // the combiner is reset before the frame
  // In gamma-I/O the CGC stage holds the factory gamma-2.2 CGC itself.
  bool gamma22_factory = false;
};

class CombinerModeTest : public ::testing::TestWithParam<bool> {
 protected:
  bool GammaIo() const { return GetParam(); }

  void SetUp() override {
    WriteSamplePanelOrFail(root_.root(), 0);
    NewPipeline();
  }
  void NewPipeline() {
    pipeline_ = library_.CreatePipeline(0, ModelDisplayInfo(model_, 0));
    ASSERT_NE(pipeline_, nullptr);
    std::lock_guard<std::mutex> lock(pipeline_->Mutex());
    pipeline_->SetGamma22_3dLut(GammaIo());
  }
  static DisplayScene SceneOf(const Frame& f) {
    DisplayScene scene = Scene({Layer(kSrgb)}, f.mode);
    scene.render_intent = f.intent;
    if (f.scene_matrix) scene.matrix = kSceneMatrix;
    scene.cv_mode.enabled = f.cv_intensity != 0;
    scene.cv_mode.target_intensity = f.cv_intensity;
    return scene;
  }
  void Run(const Frame& f) {
    pipeline_->RequestUpdate();
    ASSERT_EQ(pipeline_->Update(SceneOf(f)), 0);
  }

  // What the frame asks of the display on linear Display P3 light: the
  // adaptive gains (enhanced intent), the comfort-view CGC of the level as
  // the store holds it (the colour data's level 10 and the loader's levels
  // below it) and the scene matrix.
  Rgb Look(const Frame& f, const std::optional<Cube>& cv, Rgb p3) const {
    if (f.intent == RenderIntent::ENHANCE) {
      const Rgb gains = AdaptiveCgcGains();
      for (int c = 0; c < 3; ++c) p3[c] *= gains[c];
    }
    if (cv) p3 = (*cv)(p3);
    if (f.scene_matrix) p3 = ApplySceneMatrix(p3);
    return p3;
  }

  // The look as the CGC can hold it. In gamma-I/O and for the colorimetric
  // intent without a comfort view (the scene matrix then rides on the LM
  // stage) the look applies to each pixel's light. Otherwise, in
  // linear-I/O, the CGC folds it in on its 17 nodes per axis of linear light
  // and interpolates trilinearly between them, so the reference samples it
  // there too: a matrix clamped at the gamut's faces bends inside the cells
  // that touch them, which no 17-node grid over linear light follows, and the
  // regamma's slope near black shows it (up to 4.4 CIEDE2000 on this chart
  // against the unsampled look).
  std::function<Rgb(const Rgb&)> LookOf(const Frame& f) const {
    std::optional<Cube> cv;
    if (f.cv_intensity != 0) {
      auto config =
          pipeline_->GetCalData()->GetComfortViewCgcStageConfig(BM_NOMINAL, kP3Std, f.cv_intensity);
      EXPECT_NE(config, nullptr);
      if (config) cv = DecodeCgc(*config);
    }
    const bool folded = f.intent != RenderIntent::COLORIMETRIC || f.cv_intensity != 0;
    if (GammaIo() || !folded) return [this, f, cv](const Rgb& p3) { return Look(f, cv, p3); };
    Cube grid;
    grid.node.resize(17 * 17 * 17);
    for (size_t n = 0; n < grid.node.size(); ++n) {
      grid.node[n] = Look(f, cv, {(n / 289) / 16.0, (n / 17 % 17) / 16.0, (n % 17) / 16.0});
    }
    return [grid](const Rgb& p3) { return grid(p3); };
  }

  // The light the display means to show for the sRGB code of the layer
  // (CIE XYZ in nits).
  Rgb Intended(const Frame& f, const std::function<Rgb(const Rgb&)>& look, const Rgb& code) const {
    const Mat3 layer_to_xyz = SpaceToXyz(kBt709Space);
    const Mat3 p3_to_xyz = SpaceToXyz(kP3Space);
    const Mat3 blending_to_xyz =
        SpaceToXyz(f.mode == ColorMode::DISPLAY_P3 ? kP3Space : kBt709Space);
    Rgb xyz =
        Times(layer_to_xyz, {SrgbToLinear(code[0]), SrgbToLinear(code[1]), SrgbToLinear(code[2])});
    if (f.intent == RenderIntent::ENHANCE) {
      // The blended sRGB signal is taken as a gamma-2.2 signal.
      Rgb blended = Times(Invert(blending_to_xyz), xyz);
      for (double& c : blended) c = std::pow(LinearToSrgb(std::clamp(c, 0.0, 1.0)), 2.2);
      xyz = Times(blending_to_xyz, blended);
    }
    Rgb p3 = Times(Invert(p3_to_xyz), xyz);
    for (double& c : p3) c = std::clamp(c, 0.0, 1.0);
    xyz = Times(p3_to_xyz, look(p3));
    for (double& c : xyz) c *= WhiteNits();
    return xyz;
  }
  // The panel's calibrated D65 white at the frame's level (nits).
  double WhiteNits() const {
    return model_.nominal.NitsAt(kDbv) * CalibratedWhiteFraction(model_, pb::BM_NOMINAL);
  }
  PanelDrive Drive() const {
    PanelDrive drive;
    drive.mode = pb::BM_NOMINAL;
    drive.dbv = kDbv;
    drive.refresh_rate = 60;
    return drive;
  }

  PanelModel model_ = PanelModel::Sample();
  ScopedDeviceRoot root_;
  TavoLibrary library_{{}};
  std::shared_ptr<tavo::TavoPipeline> pipeline_;
};

TEST_P(CombinerModeTest, PanelShowsTheCalibratedLook) {
  const Frame srgb;
  const Frame p3{ColorMode::DISPLAY_P3};
  const Frame enhance{ColorMode::SRGB, RenderIntent::ENHANCE};
  const Frame matrix{ColorMode::SRGB, RenderIntent::COLORIMETRIC, true};
  const Frame enhance_matrix{ColorMode::SRGB, RenderIntent::ENHANCE, true};
  const Frame cv{ColorMode::SRGB, RenderIntent::COLORIMETRIC, false, 10};
  const Frame cv_matrix{ColorMode::SRGB, RenderIntent::COLORIMETRIC, true, 6};
  const Frame cv_enhance{ColorMode::SRGB, RenderIntent::ENHANCE, false, 10};
  const Frame cv_enhance_matrix{ColorMode::SRGB, RenderIntent::ENHANCE, true, 4};
  const Frame p3_cv{ColorMode::DISPLAY_P3, RenderIntent::COLORIMETRIC, false, 10};
  const ModeCase cases[] = {
      {"srgb", {}, srgb},
      {"display-p3", {}, p3, false, true},
      {"enhance", {}, enhance},
      {"scene matrix", {}, matrix},
      {"enhance with scene matrix", {}, enhance_matrix},
      {"comfort view", {}, cv},
      {"comfort view in display-p3", {}, p3_cv},
      {"comfort view with scene matrix", {}, cv_matrix},
      {"comfort view in enhance", {}, cv_enhance},
      {"comfort view in enhance with scene matrix", {}, cv_enhance_matrix},
      {"enhance to colorimetric with the same matrix", {enhance_matrix}, matrix},
      {"colorimetric to enhance with the same matrix", {matrix}, enhance_matrix},
      {"comfort view off again", {cv_matrix}, matrix},
      {"display-p3 after srgb", {srgb}, p3, false, true},
      {"display-p3 after srgb and a combiner reset", {srgb}, p3, true, true},
      {"comfort view after enhance and a combiner reset", {enhance_matrix}, cv_matrix, true},
  };
  const Rgb white{kD65White.x / kD65White.y * WhiteNits(), WhiteNits(),
                  (1 - kD65White.x - kD65White.y) / kD65White.y * WhiteNits()};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    NewPipeline();
    for (const Frame& f : c.before) Run(f);
    if (c.reset) {
      std::lock_guard<std::mutex> lock(pipeline_->Mutex());
      pipeline_->ResetCgcAio();
    }
    Run(c.frame);
    if (GammaIo() && c.gamma22_factory) {
      auto factory = pipeline_->GetCalData()
                         ->GetCgc(BM_NOMINAL, kP3Std, LUT3D_TARGET_P3_NATIVE_GAMMA22)
                         .lock();
      ASSERT_NE(factory, nullptr);
      EXPECT_EQ(pipeline_->DqeStages().Cgc().config, factory.get());
    }
    const StageChain chain = ReadStageChain(*pipeline_, 0);
    ASSERT_TRUE(chain.problems.empty()) << ::testing::PrintToString(chain.problems);
    const auto look = LookOf(c.frame);
    ErrorStats errors;
    for (const Rgb& px : Pixels()) {
      const Rgb emitted = PanelEmission(model_, Drive(), chain(px));
      char name[40];
      std::snprintf(name, sizeof(name), "(%.2f, %.2f, %.2f)", px[0], px[1], px[2]);
      errors.Add(Ciede2000(XyzToLab(Intended(c.frame, look, px), white), XyzToLab(emitted, white)),
                 name);
    }
    // Both modes stay within 0.75 CIEDE2000 of the look; a dropped scene
    // matrix or comfort view, a linear matrix left from another frame or a
    // colour-space matrix kept through a reset moves colours by 3 or more.
    EXPECT_LE(errors.worst, 1.0) << "worst " << errors.patch << ", mean " << errors.Mean();
  }
}

INSTANTIATE_TEST_SUITE_P(Modes, CombinerModeTest, ::testing::Values(true, false),
                         [](const auto& info) { return info.param ? "GammaIo" : "LinearIo"; });

}  // namespace
}  // namespace lumetra::test
