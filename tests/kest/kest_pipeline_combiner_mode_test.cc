// The all-in-one combiner's two modes on the sample panel: in gamma-I/O and
// in linear-I/O the DQE stages must take a blended pixel to the same panel
// code, the one the calibration chain gives (linear matrix, adaptive CGC,
// comfort-view CGC, scene matrix, calibration CGC, regamma) computed here
// from the store's tables with plain interpolation. Each case of the table
// runs in both modes.
#include <android-base/logging.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "support/pipeline_fixture.h"
#include "support/temp_dir.h"
#include "tavo/tavo_pipeline.h"

namespace lumetra::test {
namespace {

using Rgb = std::array<float, 3>;
using Matrix = std::array<float, 16>;
using Lut = colormath::Lut3d<float, 17>;
constexpr Dataspace kP3Std = Dataspace::STANDARD_DCI_P3;

// A normalised 1D table evaluated at v: linear between its points, held at
// its ends.
template <typename Norm>
float Eval(const Norm& lut, float v) {
  const auto& x = lut.x;
  const auto& y = lut.y;
  if (v <= x.front()) return y.front();
  if (v >= x.back()) return y.back();
  const size_t k = std::upper_bound(x.begin(), x.end(), v) - x.begin();
  const float x0 = x[k - 1], x1 = x[k];
  if (x1 <= x0) return y[k - 1];
  return y[k - 1] + (v - x0) / (x1 - x0) * (y[k] - y[k - 1]);
}

// Trilinear look-up of a 17x17x17 LUT (node r*289 + g*17 + b).
Rgb Trilinear(const Lut& lut, const Rgb& in) {
  float f[3];
  size_t i0[3];
  for (int c = 0; c < 3; ++c) {
    const float p = std::clamp(in[c], 0.0f, 1.0f) * 16.0f;
    i0[c] = std::min<size_t>(static_cast<size_t>(p), 15);
    f[c] = p - static_cast<float>(i0[c]);
  }
  Rgb out{};
  for (int corner = 0; corner < 8; ++corner) {
    float w = 1.0f;
    size_t idx[3];
    for (int c = 0; c < 3; ++c) {
      const bool hi = (corner >> (2 - c)) & 1;
      idx[c] = i0[c] + (hi ? 1 : 0);
      w *= hi ? f[c] : 1.0f - f[c];
    }
    const float* node = lut.Data() + 3 * (idx[0] * 289 + idx[1] * 17 + idx[2]);
    for (int c = 0; c < 3; ++c) out[c] += w * node[c];
  }
  return out;
}

// The composer's layout: element 4c + r is row r, column c; 12..14 offsets.
Rgb Apply(const Matrix& m, const Rgb& in) {
  Rgb out{};
  for (int r = 0; r < 3; ++r) {
    float v = m[12 + r];
    for (int c = 0; c < 3; ++c) v += m[4 * c + r] * in[c];
    out[r] = std::clamp(v, 0.0f, 1.0f);
  }
  return out;
}

// A colour matrix a composer might set: a mild saturation boost.
constexpr Matrix kSceneMatrix = {1.10f,  -0.05f, -0.05f, 0, -0.05f, 1.10f, -0.05f, 0,
                                 -0.05f, -0.05f, 1.10f,  0, 0,      0,     0,      1};

// Pixels of the blending space: greys, primaries, secondaries, darks and
// mixtures.
const std::vector<Rgb>& Pixels() {
  static const std::vector<Rgb> pixels = {
      {0.0f, 0.0f, 0.0f},   {1.0f, 1.0f, 1.0f},    {0.5f, 0.5f, 0.5f},   {0.2f, 0.2f, 0.2f},
      {0.8f, 0.8f, 0.8f},   {1.0f, 0.0f, 0.0f},    {0.0f, 1.0f, 0.0f},   {0.0f, 0.0f, 1.0f},
      {1.0f, 1.0f, 0.0f},   {0.0f, 1.0f, 1.0f},    {1.0f, 0.0f, 1.0f},   {0.9f, 0.4f, 0.1f},
      {0.3f, 0.6f, 0.9f},   {0.55f, 0.25f, 0.75f}, {0.7f, 0.65f, 0.2f},  {0.15f, 0.35f, 0.25f},
      {0.95f, 0.9f, 0.85f}, {0.4f, 0.1f, 0.05f},   {0.6f, 0.75f, 0.45f}, {0.33f, 0.33f, 0.4f},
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
};

class CombinerModeTest : public ::testing::TestWithParam<bool> {
 protected:
  bool GammaIo() const { return GetParam(); }

  void SetUp() override {
    WriteSamplePanelOrFail(root_.root(), 0);
    NewPipeline();
  }
  void NewPipeline() {
    pipeline_ = library_.CreatePipeline(0, ModelDisplayInfo(PanelModel::Sample(), 0));
    ASSERT_NE(pipeline_, nullptr);
    // The factory gamma-2.2 CGC is a table of its own for the gamma domain,
    // installed as it is: the chain checked here is the one built from the
    // calibration CGC.
    pipeline_->GetCalData()->DelCgc(BM_NOMINAL, kP3Std, LUT3D_TARGET_P3_NATIVE_GAMMA22);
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

  // What the DQE stages make of a blended pixel, each stage applied only
  // while its record is enabled.
  Rgb Dqe(const Rgb& in) const {
    const auto& q = pipeline_->DqeStages();
    Rgb v = in;
    if (q.DegammaLut().enable) {
      typename std::remove_cvref_t<decltype(q.degamma)>::Tf::NormLut norm;
      EXPECT_EQ(q.degamma.Encoder().OutputToNormalizedLut(*q.DegammaLut().config, norm), 0);
      for (float& c : v) c = Eval(norm, c);
    }
    if (q.LinearMatrix().enable) {
      Matrix m;
      q.linear_matrix.OutputToHalMatrix(*q.LinearMatrix().config, m);
      v = Apply(m, v);
    }
    if (q.Cgc().enable) {
      Lut lut;
      EXPECT_EQ(q.cgc.OutputToNormalizedLut3d(*q.Cgc().config, lut), 0);
      v = Trilinear(lut, v);
    }
    if (q.RegammaLut().enable) v = Regamma(*q.RegammaLut().config, v);
    return v;
  }
  template <typename Config>
  Rgb Regamma(const Config& config, const Rgb& in) const {
    const auto& tf = pipeline_->DqeStages().regamma.Encoder();
    Rgb out{};
    const typename Config::ChannelType* channels[] = {&config.r, &config.g, &config.b};
    for (int c = 0; c < 3; ++c) {
      typename std::remove_cvref_t<decltype(tf)>::NormLut norm;
      EXPECT_EQ(tf.OutputToNormalizedLut(*channels[c], norm), 0);
      out[c] = Eval(norm, in[c]);
    }
    return out;
  }

  // The calibration chain of the store for the frame, in linear light.
  Rgb Reference(const Frame& f, const Rgb& in) const {
    auto store = pipeline_->GetCalData();
    const auto& q = pipeline_->DqeStages();
    const bool p3 = f.mode == ColorMode::DISPLAY_P3;
    Rgb v = in;
    // Decode the blending transfer (sRGB) with the calibrated degamma.
    auto degamma = store->GetDegamma(BM_NOMINAL, Dataspace::TRANSFER_SRGB).lock();
    const auto* degamma_cfg = degamma ? degamma.get() : q.degamma.GetDefaultConfig(colormath::SRGB);
    EXPECT_NE(degamma_cfg, nullptr);
    typename std::remove_cvref_t<decltype(q.degamma)>::Tf::NormLut dnorm;
    EXPECT_EQ(q.degamma.Encoder().OutputToNormalizedLut(*degamma_cfg, dnorm), 0);
    for (float& c : v) c = Eval(dnorm, c);
    if (!p3) {
      auto lm = store->GetLm(BM_NOMINAL, Dataspace::STANDARD_BT709, kP3Std).lock();
      const auto* lm_cfg = lm ? lm.get() : q.linear_matrix.GetDefaultConfig(1, 10);
      EXPECT_NE(lm_cfg, nullptr);
      Matrix m;
      q.linear_matrix.OutputToHalMatrix(*lm_cfg, m);
      v = Apply(m, v);
    }
    auto lut_of = [&](const auto& config) {
      Lut lut;
      EXPECT_EQ(q.cgc.OutputToNormalizedLut3d(*config, lut), 0);
      return lut;
    };
    if (f.intent == RenderIntent::ENHANCE) {
      auto adaptive = store->GetCgc(BM_NOMINAL, kP3Std, LUT3D_TARGET_P3_ADAPTIVE).lock();
      EXPECT_NE(adaptive, nullptr);
      v = Trilinear(lut_of(adaptive), v);
    }
    if (f.cv_intensity != 0) {
      auto cv = store->GetComfortViewCgcStageConfig(BM_NOMINAL, kP3Std, f.cv_intensity);
      EXPECT_NE(cv, nullptr);
      v = Trilinear(lut_of(cv), v);
    }
    if (f.scene_matrix) v = Apply(kSceneMatrix, v);
    auto cal = store->GetCgc(BM_NOMINAL, kP3Std, LUT3D_TARGET_P3_NATIVE).lock();
    EXPECT_NE(cal, nullptr);
    v = Trilinear(lut_of(cal), v);
    auto regamma = store->GetRegamma(BM_NOMINAL, REGAMMA_TARGET_NATIVE).lock();
    EXPECT_NE(regamma, nullptr);
    return Regamma(*regamma, v);
  }

  ScopedDeviceRoot root_;
  TavoLibrary library_{{}};
  std::shared_ptr<tavo::TavoPipeline> pipeline_;
};

TEST_P(CombinerModeTest, PanelCodesFollowTheCalibrationChain) {
  const Frame srgb;
  const Frame p3{ColorMode::DISPLAY_P3};
  const Frame enhance{ColorMode::SRGB, RenderIntent::ENHANCE};
  const Frame matrix{ColorMode::SRGB, RenderIntent::COLORIMETRIC, true};
  const Frame enhance_matrix{ColorMode::SRGB, RenderIntent::ENHANCE, true};
  const Frame cv{ColorMode::SRGB, RenderIntent::COLORIMETRIC, false, 10};
  const Frame cv_matrix{ColorMode::SRGB, RenderIntent::COLORIMETRIC, true, 6};
  const Frame cv_enhance{ColorMode::SRGB, RenderIntent::ENHANCE, false, 10};
  const Frame cv_enhance_matrix{ColorMode::SRGB, RenderIntent::ENHANCE, true, 4};
  const ModeCase cases[] = {
      {"srgb", {}, srgb},
      {"display-p3", {}, p3},
      {"enhance", {}, enhance},
      {"scene matrix", {}, matrix},
      {"enhance with scene matrix", {}, enhance_matrix},
      {"comfort view", {}, cv},
      {"comfort view with scene matrix", {}, cv_matrix},
      {"comfort view in enhance", {}, cv_enhance},
      {"comfort view in enhance with scene matrix", {}, cv_enhance_matrix},
      {"enhance to colorimetric with the same matrix", {enhance_matrix}, matrix},
      {"colorimetric to enhance with the same matrix", {matrix}, enhance_matrix},
      {"comfort view off again", {cv_matrix}, matrix},
      {"display-p3 after srgb", {srgb}, p3},
      {"display-p3 after srgb and a combiner reset", {srgb}, p3, true},
      {"comfort view after enhance and a combiner reset", {enhance_matrix}, cv_matrix, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    NewPipeline();
    for (const Frame& f : c.before) Run(f);
    if (c.reset) {
      std::lock_guard<std::mutex> lock(pipeline_->Mutex());
      pipeline_->ResetCgcAio();
    }
    Run(c.frame);
    float worst = 0.0f;
    for (const Rgb& px : Pixels()) {
      const Rgb got = Dqe(px);
      const Rgb want = Reference(c.frame, px);
      for (int ch = 0; ch < 3; ++ch) worst = std::max(worst, std::fabs(got[ch] - want[ch]));
    }
    // Both modes resample the chain on 17 nodes per axis (gamma-I/O at
    // gamma-encoded nodes): they stay within 2.5 % of the code range, while
    // a dropped scene matrix or comfort view moves codes by 8 % or more.
    EXPECT_LT(worst, 0.025f);
  }
}

INSTANTIATE_TEST_SUITE_P(Modes, CombinerModeTest, ::testing::Values(true, false),
                         [](const auto& info) { return info.param ? "GammaIo" : "LinearIo"; });

}  // namespace
}  // namespace lumetra::test
