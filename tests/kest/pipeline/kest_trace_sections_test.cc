// Every atrace section the library names, each opened by the library's own
// calls on the sample panel: the frame and present-time updates with SDR,
// HDR10, HDR10+ and gain-LUT layers in both combiner modes, and the LTM
// control algorithm in both of its variants. The sections of on-device
// calibration generation are checked by the generation tests.
#include <gtest/gtest.h>

#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "support/ltm_frames.h"
#include "support/pipeline_fixture.h"
#include "support/temp_dir.h"
#include "support/trace_capture.h"
#include "tavo/tavo_pipeline.h"

namespace lumetra::test {
namespace {

TEST(TraceSectionsTest, FramesPresentsAndLtmOpenEveryNamedSection) {
  ScopedDeviceRoot root;
  WriteSamplePanelOrFail(root.root(), 0);
  TavoLibrary library{{}};
  ASSERT_EQ(library.AddDisplay(ModelDisplayInfo(PanelModel::Sample(), 0)), 0);
  auto pipeline = library.GetPipelineImpl(0);
  ASSERT_NE(pipeline, nullptr);
  TraceCapture trace;

  LayerColorData hdr10plus = Layer(kHdr10);
  auto& d = hdr10plus.dynamic_metadata;
  d.is_valid = true;
  d.display_maximum_luminance = 1000;
  d.maxrgb_percentages = {50, 99};
  d.maxrgb_percentiles = {200, 800};
  d.tm_knee_x = 1000;
  d.tm_knee_y = 1000;
  d.bezier_curve_anchors = {100, 200, 300, 400, 500, 600, 700, 800, 900};
  LayerColorData gain = Layer(kSrgb);
  gain.gain_lut.assign(2049, 0.8f);
  gain.gain_lut_dirty = true;
  DisplayScene scene = Scene({Layer(kSrgb), Layer(kHdr10), hdr10plus, gain});
  scene.hdr_layer_state = static_cast<HdrLayerState>(1);
  scene.lux = 40;
  EnableFullScreenLtm(scene);
  scene.ltm_sr_in_gtm = true;  // the SR curve through the tone adjustment
  ASSERT_EQ(library.Update(int64_t{0}, scene), 0);
  scene.layer_data[3].gain_lut_dirty = true;
  ASSERT_EQ(library.UpdatePresent(int64_t{0}, scene), 0);

  // Linear-I/O with a scene matrix in an enhance intent generates the CGC.
  {
    std::lock_guard<std::mutex> lock(pipeline->Mutex());
    pipeline->SetGamma22_3dLut(false);
  }
  scene.render_intent = RenderIntent::ENHANCE;
  scene.matrix = {1.1f,   -0.05f, -0.05f, 0, -0.05f, 1.1f, -0.05f, 0,
                  -0.05f, -0.05f, 1.1f,   0, 0,      0,    0,      1};
  ASSERT_EQ(library.Update(int64_t{0}, scene), 0);

  // The LTM control algorithm, table-driven and general.
  std::vector<uint16_t> counts = BandLtmHistogram(8, 40, 40);
  drm_vs_ltm_histogram_data hist{};
  hist.apl = 600;
  hist.hist = counts.data();
  drm_vs_ltm_af_filter_v2 filter{};
  drm_vs_ltm_tone_adj tone{};
  auto& rendering = pipeline->DqeStages().ltm.rendering;
  for (bool opt : {true, false}) {
    rendering.ControlParams().enable_opt = opt;
    ASSERT_EQ(pipeline->Dqe()->ComputeLtmTmData(hist, 0.5f, filter, tone), 0);
  }

  const std::set<std::string> named = {
      "Update",
      "UpdatePresent",
      "UpdateGammaCgcAio",
      "UpdateLinearCgcAio",
      "UpdateDegammaAio",
      "UpdateRegammaAio",
      "GenerateAmbientRangeCurves",
      "ComputeConfig",
      "ComputeHdr10PlusConfig",
      "ComputeAppLut",
      "RunDispLtmControlAlgorithm",
      "UpdateDispLtmParameters",
      "CalculateSRCurve",
      "CombineCurve",
      "UpdateLtmToneAdj",
      "HistogramOffset",
      "HistogramRedistribution",
      "CalculateCDF",
      "GenerateLocalCurve",
      "GenerateLocalCurveOpt",
      "BuildAffineTable",
      "BuildAffineTableOpt",
      "AffineGridSpatialSmooth",
  };
  const std::set<std::string> opened = trace.Names();
  for (const std::string& name : named) EXPECT_EQ(opened.count(name), 1u) << name;
  // The SR curves are built from Bezier curves when the rendering
  // configuration is made.
  trace.Clear();
  tavo::TavoLtmRenderingConfig fresh;
  EXPECT_GT(trace.Count("GenerateBezierCurve"), 0u);
}

}  // namespace
}  // namespace lumetra::test
