// The per-frame update on the sample panel: early returns, the native and
// forced-HDR roads, the per-layer DPP stages, the ambient ramp, the
// update-needed test, CGC and regamma selection, the present-time update
// with its LTM kernel images, the tone-curve operations, and the refusal of
// scene values that are not numbers.
#include <android-base/logging.h>
#include <android-base/stringprintf.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <functional>
#include <limits>
#include <string>
#include <vector>

#include "kest/incal/kest_rgbw_ddic_reader.h"
#include "support/ddic_fixture.h"
#include "support/ddic_simulator.h"
#include "support/log_capture.h"
#include "support/pipeline_fixture.h"
#include "support/temp_dir.h"
#include "tavo/tavo_pipeline.h"

namespace lumetra::test {
namespace {

// Calls every dirty record's callback, as a composer does after writing
// the hardware.
template <typename Record>
void Consume(const Record& r) {
  if (r.dirty && r.accessed_callback) r.accessed_callback();
}

class PipelineUpdateTest : public ::testing::Test {
 protected:
  void SetUp() override {
    WriteSamplePanelOrFail(root_.root(), 0);
    pipeline_ = library_.CreatePipeline(0, ModelDisplayInfo(PanelModel::Sample(), 0));
    ASSERT_NE(pipeline_, nullptr);
  }
  // Makes the darkest nominal level of the pipeline's panel 0.5 nits after
  // calibration; returns that level's DBV.
  uint32_t UseDarkPanel() {
    DisplayData& data = pipeline_->GetCalData()->GetDisplayData();
    uint32_t dbv = 0;
    {
      std::lock_guard<std::mutex> lock(data.mutex_);
      auto& profile = data.brightness_table_.Profiles().at(BM_NOMINAL);
      profile.range.nits_min = 0.5f;
      if (!profile.curve.empty()) profile.curve.front().nits = 0.5f;
      dbv = profile.range.dbv_min;
    }
    EXPECT_LE(*data.GetPostCalNits(BM_NOMINAL, dbv), 1.0f);
    return dbv;
  }
  void ConsumeAll() {
    for (size_t i = 0; i < pipeline_->DppCount(); ++i) {
      auto& d = pipeline_->DppChannel(i);
      Consume(d.EotfLut());
      Consume(d.Gm());
      Consume(d.Dtm());
      Consume(d.OetfLut());
    }
    const auto& q = pipeline_->DqeStages();
    Consume(q.DqeControl());
    Consume(q.GammaMatrix());
    Consume(q.DegammaLut());
    Consume(q.LinearMatrix());
    Consume(q.Cgc());
    Consume(q.RegammaLut());
    Consume(q.LtmHistogramConfig());
    Consume(q.LtmRenderingConfig());
  }
  // enable bits of the four DPP stages of channel i, "EGDO" with '-' for off.
  std::string DppState(size_t i) {
    auto& d = pipeline_->DppChannel(i);
    std::string s;
    s += d.EotfLut().enable ? 'E' : '-';
    s += d.Gm().enable ? 'G' : '-';
    s += d.Dtm().enable ? 'D' : '-';
    s += d.OetfLut().enable ? 'O' : '-';
    return s;
  }
  // enable bits of control, gamma matrix, degamma, LM, CGC, regamma.
  std::string DqeState() {
    const auto& q = pipeline_->DqeStages();
    std::string s;
    s += q.DqeControl().enable ? 'C' : '-';
    s += q.GammaMatrix().enable ? 'M' : '-';
    s += q.DegammaLut().enable ? 'D' : '-';
    s += q.LinearMatrix().enable ? 'L' : '-';
    s += q.Cgc().enable ? 'G' : '-';
    s += q.RegammaLut().enable ? 'R' : '-';
    return s;
  }

  ScopedDeviceRoot root_;
  TavoLibrary library_{{}};
  std::shared_ptr<tavo::TavoPipeline> pipeline_;
};

// Scenes as a table: the stages each road and layer kind leaves on.
struct SceneCase {
  const char* name;
  DisplayScene scene;
  std::vector<std::string> dpp;
  std::string dqe;
};

TEST_F(PipelineUpdateTest, StagesPerSceneKind) {
  auto dimmed = Layer(kSrgb);
  dimmed.dim_ratio = 0.5f;
  auto solid = Layer(kSrgb);
  solid.is_solid_color = true;
  solid.solid_color = {200, 100, 50, 255};
  auto hdr = Scene({Layer(kSrgb), Layer(kHdr10)});
  hdr.hdr_layer_state = static_cast<HdrLayerState>(1);
  auto hlg = Scene({Layer(kHlg)});
  hlg.hdr_layer_state = static_cast<HdrLayerState>(1);
  auto ghbm = Scene({Layer(kSrgb)}, ColorMode::NATIVE);
  ghbm.force_hdr = true;
  const std::vector<SceneCase> cases = {
      {"srgb pass-through", Scene({Layer(kSrgb)}), {"----"}, "C-D-GR"},
      {"p3 layer in srgb", Scene({Layer(kP3)}), {"EG-O"}, "C-D-GR"},
      {"srgb layer in display-p3",
       Scene({Layer(kSrgb)}, ColorMode::DISPLAY_P3),
       {"EG-O"},
       "C-D-GR"},
      {"dimmed", Scene({dimmed}), {"EG-O"}, "C-D-GR"},
      {"solid colour", Scene({solid}), {"----"}, "C-D-GR"},
      {"hdr10", hdr, {"----", "EGDO"}, "C-D-GR"},
      {"hlg", hlg, {"EGDO"}, "C-D-GR"},
      {"native", Scene({Layer(kP3)}, ColorMode::NATIVE), {"----"}, "------"},
      {"native ghbm", ghbm, {"----"}, "-----R"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // From a fresh pipeline each time.
    pipeline_ = library_.CreatePipeline(0, ModelDisplayInfo(PanelModel::Sample(), 0));
    DisplayScene first = Scene({Layer(kSrgb)});
    ASSERT_EQ(pipeline_->Update(first), 0);
    ASSERT_EQ(pipeline_->Update(c.scene), 0);
    for (size_t i = 0; i < c.dpp.size(); ++i) EXPECT_EQ(DppState(i), c.dpp[i]) << "layer " << i;
    EXPECT_EQ(DqeState(), c.dqe);
  }
}

TEST_F(PipelineUpdateTest, UnchangedSceneTouchesNothing) {
  DisplayScene scene = Scene({Layer(kP3), Layer(kSrgb)});
  ASSERT_EQ(pipeline_->Update(scene), 0);
  ConsumeAll();
  const auto* eotf = pipeline_->DppChannel(0).EotfLut().config;
  LogCapture log;
  ASSERT_EQ(pipeline_->Update(scene), 0);
  EXPECT_FALSE(log.ContainsSubstr(android::base::DEBUG, "Update display scene"));
  EXPECT_FALSE(pipeline_->DppChannel(0).EotfLut().dirty);
  EXPECT_FALSE(pipeline_->DqeStages().Cgc().dirty);
  EXPECT_FALSE(pipeline_->DqeStages().RegammaLut().dirty);
  EXPECT_EQ(pipeline_->DppChannel(0).EotfLut().config, eotf);
  // Lux alone does not count without an HDR layer.
  scene.lux = 5000;
  ASSERT_EQ(pipeline_->Update(scene), 0);
  EXPECT_FALSE(pipeline_->DqeStages().Cgc().dirty);
}

TEST_F(PipelineUpdateTest, DimmingScalesTheMatrixOrTheOetf) {
  auto layer = Layer(kP3);
  ASSERT_EQ(pipeline_->Update(Scene({layer})), 0);
  const auto full = *pipeline_->DppChannel(0).Gm().config;
  const auto oetf_full = *pipeline_->DppChannel(0).OetfLut().config;
  layer.dim_ratio = 0.5f;
  ASSERT_EQ(pipeline_->Update(Scene({layer})), 0);
  const auto& gm = *pipeline_->DppChannel(0).Gm().config;
  const auto& fmt = pipeline_->DppChannel(0).gm.CoeffFormat();
  // Colorimetric: the matrix carries the dimming, the OETF does not.
  EXPECT_NEAR(fmt.FromFixed(gm.coeffs[0]), 0.5 * fmt.FromFixed(full.coeffs[0]), 1e-3);
  EXPECT_EQ(pipeline_->DppChannel(0).OetfLut().config->posy, oetf_full.posy);
  // Enhance: the OETF outputs carry d^(1/2.2), the matrix is unscaled.
  DisplayScene enhance = Scene({layer});
  enhance.render_intent = RenderIntent::ENHANCE;
  ASSERT_EQ(pipeline_->Update(enhance), 0);
  const auto& oetf = *pipeline_->DppChannel(0).OetfLut().config;
  const float s = std::pow(0.5f, 0.4545454f);
  EXPECT_EQ(oetf.posy[64],
            static_cast<uint32_t>(static_cast<double>(s) * oetf_full.posy[64] + 0.5));
}

TEST_F(PipelineUpdateTest, SolidColourFollowsTheDimRatio) {
  auto layer = Layer(kSrgb);
  layer.is_solid_color = true;
  layer.solid_color = {200, 100, 0, 7};
  ASSERT_EQ(pipeline_->Update(Scene({layer})), 0);
  EXPECT_EQ(pipeline_->DppChannel(0).SolidColor(), 0x070064C8u);
  layer.dim_ratio = 0.5f;
  DisplayScene enhance = Scene({layer});
  enhance.render_intent = RenderIntent::ENHANCE;
  ASSERT_EQ(pipeline_->Update(enhance), 0);
  const double s = std::pow(0.5, 0.4545454);
  const uint32_t r = static_cast<uint32_t>(std::floor(200 * s + 0.5));
  const uint32_t g = static_cast<uint32_t>(std::floor(100 * s + 0.5));
  EXPECT_EQ(pipeline_->DppChannel(0).SolidColor(), 0x07000000u | (g << 8) | r);
  EXPECT_EQ(DppState(0), "----");
}

TEST_F(PipelineUpdateTest, HandedOutToneCurveIsNeverRewritten) {
  DisplayScene scene = Scene({Layer(kHdr10)});
  scene.hdr_layer_state = static_cast<HdrLayerState>(1);
  ASSERT_EQ(pipeline_->Update(scene), 0);
  int64_t gen1 = 0;
  auto first = pipeline_->DppChannel(0).GetHpLut(gen1);
  ASSERT_EQ(first->size(), 2049u);
  const std::vector<float> copy = *first;
  scene.dbv = 2500;  // a new peak: the curve is recomputed
  ASSERT_EQ(pipeline_->Update(scene), 0);
  int64_t gen2 = 0;
  auto second = pipeline_->DppChannel(0).GetHpLut(gen2);
  EXPECT_GT(gen2, gen1);
  EXPECT_NE(second.get(), first.get());
  EXPECT_EQ(*first, copy);
  EXPECT_NE(*second, copy);
}

TEST_F(PipelineUpdateTest, AmbientRampStepsAndAsksForFrames) {
  DisplayScene scene = Scene({Layer(kHdr10)});
  scene.hdr_layer_state = static_cast<HdrLayerState>(1);
  ASSERT_EQ(pipeline_->Update(scene), 0);
  scene.lux = 1000;
  std::vector<float> steps;
  for (int k = 0; k < 30 && (k == 0 || pipeline_->CheckUpdateNeeded(scene)); ++k) {
    ASSERT_EQ(pipeline_->Update(scene), 0);
    steps.push_back(pipeline_->TmCurveLux());
  }
  ASSERT_EQ(steps.size(), 20u);
  for (size_t k = 0; k < steps.size(); ++k) EXPECT_FLOAT_EQ(steps[k], 50.0f * (k + 1));
  EXPECT_FALSE(pipeline_->UpdatePending());
  // Down to 0: taken at once.
  scene.lux = 0;
  ASSERT_EQ(pipeline_->Update(scene), 0);
  EXPECT_EQ(pipeline_->TmCurveLux(), 0.0f);
}

TEST_F(PipelineUpdateTest, UpdateNeededByLuxBandAndLowLight) {
  DisplayScene scene = Scene({Layer(kHdr10)});
  scene.hdr_layer_state = static_cast<HdrLayerState>(1);
  scene.lux = 100;
  ASSERT_EQ(pipeline_->Update(scene), 0);  // ramp 0 -> 50
  ASSERT_EQ(pipeline_->Update(scene), 0);  // 50 -> 100
  ASSERT_FLOAT_EQ(pipeline_->TmCurveLux(), 100.0f);
  struct {
    float lux;
    bool needed;
  } const cases[] = {{149, false}, {151, true}, {100, false}};
  for (auto c : cases) {
    scene.lux = c.lux;
    EXPECT_EQ(pipeline_->CheckUpdateNeeded(scene), c.needed) << c.lux;
  }
  scene.lux = 100;
  scene.hdr_layer_state = HDR_LAYER_NONE;
  scene.lux = 9000;
  EXPECT_FALSE(pipeline_->CheckUpdateNeeded(scene));
  // A low-light state that never switched counts as held long enough, and
  // the timestamp's "never" value does not overflow the difference.
  scene.render_intent = RenderIntent::ENHANCE;
  scene.dbv = 4;  // the darkest level: below 1 nit after calibration
  const bool dark = pipeline_->GetCalData()->GetDisplayData().GetPostCalNits(BM_NOMINAL, 4) <= 1.0f;
  pipeline_->SetLowLightState(false, kest::kNeverSwitched);
  EXPECT_EQ(pipeline_->CheckUpdateNeeded(scene), dark);
  const int64_t now = std::chrono::duration_cast<std::chrono::nanoseconds>(
                          std::chrono::steady_clock::now().time_since_epoch())
                          .count();
  pipeline_->SetLowLightState(true, now - 2'000'000'000);
  scene.dbv = 3000;
  EXPECT_FALSE(pipeline_->CheckUpdateNeeded(scene));
  pipeline_->SetLowLightState(true, now - 5'000'000'000);
  EXPECT_TRUE(pipeline_->CheckUpdateNeeded(scene));
}

// The low-light state moves only where the CGC step can move it: it follows
// the nits in the enhance intents, is left at once in the others and never
// moves on the native road or under a user-override CGC. A frame is asked
// for only when it would switch.
TEST_F(PipelineUpdateTest, LowLightAsksForAFrameOnlyWhenItCanSwitch) {
  const int64_t long_ago = std::chrono::duration_cast<std::chrono::nanoseconds>(
                               std::chrono::steady_clock::now().time_since_epoch())
                               .count() -
                           10'000'000'000;
  struct Case {
    const char* name;
    ColorMode mode;
    RenderIntent intent;
    uint32_t dbv;  // 0: the darkest level
    bool active;
    bool user_override;
    bool needed;
  } const cases[] = {
      {"dark enhance, off", ColorMode::SRGB, RenderIntent::ENHANCE, 0, false, false, true},
      {"dark tone-map enhance, off", ColorMode::SRGB, RenderIntent::TONE_MAP_ENHANCE, 0, false,
       false, true},
      {"dark colorimetric, off", ColorMode::SRGB, RenderIntent::COLORIMETRIC, 0, false, false,
       false},
      {"bright colorimetric, on", ColorMode::SRGB, RenderIntent::COLORIMETRIC, 3000, true, false,
       true},
      {"dark native, off", ColorMode::NATIVE, RenderIntent::ENHANCE, 0, false, false, false},
      {"bright native, on", ColorMode::NATIVE, RenderIntent::COLORIMETRIC, 3000, true, false,
       false},
      {"dark enhance under a user override", ColorMode::SRGB, RenderIntent::ENHANCE, 0, false, true,
       false},
  };
  using Cgc = ILumetraMARL::IDqeData::ICgcData::CgcConfigType;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    SetUp();
    const uint32_t dark = UseDarkPanel();
    if (c.user_override) {
      pipeline_->GetCalData()->AddCgc(BM_NOMINAL, Dataspace::STANDARD_DCI_P3,
                                      LUT3D_TARGET_USER_OVERRIDE, std::make_shared<Cgc>());
    }
    DisplayScene scene = Scene({Layer(kSrgb)}, c.mode);
    scene.render_intent = c.intent;
    scene.dbv = c.dbv == 0 ? dark : c.dbv;
    ASSERT_EQ(pipeline_->Update(scene), 0);
    pipeline_->SetLowLightState(c.active, long_ago);
    EXPECT_EQ(pipeline_->CheckUpdateNeeded(scene), c.needed);
    // One frame settles what can be settled.
    pipeline_->RequestUpdate();
    ASSERT_EQ(pipeline_->Update(scene), 0);
    EXPECT_FALSE(pipeline_->CheckUpdateNeeded(scene));
  }
}

// Ten identical dark frames in a natural intent: the first one works, the
// others return at once and leave every record as it was.
TEST_F(PipelineUpdateTest, DarkColorimetricFramesAreNotRepeated) {
  DisplayScene scene = Scene({Layer(kP3)});
  scene.dbv = UseDarkPanel();
  ASSERT_EQ(pipeline_->Update(scene), 0);
  ConsumeAll();
  const auto& regamma = pipeline_->DqeStages().RegammaLut();
  const auto* config = regamma.config;
  LogCapture log;
  for (int frame = 0; frame < 9; ++frame) {
    EXPECT_FALSE(pipeline_->CheckUpdateNeeded(scene)) << frame;
    ASSERT_EQ(pipeline_->Update(scene), 0);
  }
  EXPECT_FALSE(log.ContainsSubstr(android::base::DEBUG, "Update display scene"));
  EXPECT_EQ(regamma.config, config);
  EXPECT_FALSE(regamma.dirty);
}

TEST_F(PipelineUpdateTest, NativeRoadTakesTheSceneMatrixInTheGammaMatrix) {
  ASSERT_EQ(pipeline_->Update(Scene({Layer(kP3)})), 0);
  DisplayScene native = Scene({Layer(kP3)}, ColorMode::NATIVE);
  native.matrix[0] = 0.5f;
  ASSERT_EQ(pipeline_->Update(native), 0);
  EXPECT_EQ(DqeState(), "CM----");
  EXPECT_EQ(DppState(0), "----");
  EXPECT_FALSE(pipeline_->LockedDataDirty());
  // A later native frame differing only in dbv is stored without stage work.
  ConsumeAll();
  native.dbv = 1500;
  ASSERT_EQ(pipeline_->Update(native), 0);
  EXPECT_FALSE(pipeline_->DqeStages().GammaMatrix().dirty);
  EXPECT_EQ(pipeline_->LastScene().dbv, 1500u);
}

TEST_F(PipelineUpdateTest, NativeRoadRunsOnTheLockedConfigurations) {
  ASSERT_EQ(pipeline_->Update(Scene({Layer(kP3)})), 0);
  const DisplayScene native = Scene({Layer(kP3)}, ColorMode::NATIVE);
  ASSERT_EQ(pipeline_->Update(native), 0);
  ASSERT_EQ(DppState(0), "----");
  ConsumeAll();

  // Locks set while native take effect on the next frame of the same scene.
  auto store = pipeline_->GetCalData();
  auto eotf = store->GetEotf(Dataspace::TRANSFER_GAMMA2_2).lock();
  auto cgc = store->GetCgc(BM_NOMINAL, Dataspace::STANDARD_DCI_P3, LUT3D_TARGET_P3_NATIVE).lock();
  ASSERT_NE(eotf, nullptr);
  ASSERT_NE(cgc, nullptr);
  pipeline_->SetLockedConfig(pipeline_->DppChannel(0).eotf, eotf);
  pipeline_->SetLockedConfig(pipeline_->DqeStages().cgc, cgc);
  LogCapture log;
  ASSERT_EQ(pipeline_->Update(native), 0);
  EXPECT_TRUE(log.Contains(android::base::DEBUG, "NATIVE mode"));
  EXPECT_EQ(DppState(0), "E---");
  EXPECT_EQ(DppState(1), "----");  // not locked: off
  EXPECT_EQ(DqeState(), "----G-");
  EXPECT_EQ(pipeline_->DppChannel(0).EotfLut().config, eotf.get());
  EXPECT_TRUE(pipeline_->DppChannel(0).EotfLut().dirty);
  EXPECT_EQ(pipeline_->DqeStages().Cgc().config, cgc.get());
  EXPECT_FALSE(pipeline_->LockedDataDirty());

  // Applied once: the next native frame does no stage work.
  ConsumeAll();
  ASSERT_EQ(pipeline_->Update(native), 0);
  EXPECT_FALSE(pipeline_->DqeStages().Cgc().dirty);

  // Leaving native and coming back drops the locks.
  ASSERT_EQ(pipeline_->Update(Scene({Layer(kP3)})), 0);
  ASSERT_EQ(pipeline_->Update(native), 0);
  EXPECT_EQ(DppState(0), "----");
  EXPECT_EQ(DqeState(), "------");
  EXPECT_EQ(pipeline_->DqeStages().cgc.LockedConfig(), nullptr);
}

TEST_F(PipelineUpdateTest, PerLayerDebugLines) {
  // A pipeline built while debug lines are logged is verbose.
  LogCapture debug_on;
  pipeline_ = library_.CreatePipeline(0, ModelDisplayInfo(PanelModel::Sample(), 0));
  ASSERT_TRUE(pipeline_->Verbose());
  ASSERT_EQ(pipeline_->Update(Scene({Layer(kSrgb)})), 0);
  LogCapture log;
  DisplayScene scene = Scene({Layer(kSrgb), Layer(kP3), Layer(kHdr10)});
  scene.hdr_layer_state = static_cast<HdrLayerState>(1);
  ASSERT_EQ(pipeline_->Update(scene), 0);
  using android::base::DEBUG;
  EXPECT_TRUE(log.Contains(DEBUG, "layer 0 data not changed"));
  EXPECT_TRUE(
      log.Contains(DEBUG, "Layer 1 ds: 0x88a0000, matrix :1 0 0 0 0 1 0 0 0 0 1 0 0 0 0 1 "));
  EXPECT_TRUE(log.ContainsSubstr(DEBUG, "enabled eotf 1, transfer "));
  EXPECT_TRUE(log.ContainsSubstr(DEBUG, "enabled gm 1, std "));
  EXPECT_TRUE(log.ContainsSubstr(DEBUG, "enabled oetf 1, transfer "));
  EXPECT_FALSE(log.ContainsSubstr(DEBUG, "enabled eotf 0"));
  EXPECT_TRUE(log.ContainsSubstr(DEBUG, "dpp 2 create tone mapping from "));
  EXPECT_TRUE(log.Contains(DEBUG, "enabled dtm 2"));
}

TEST_F(PipelineUpdateTest, UserOverrideCgcWinsAndLinearCgcWithoutAny) {
  ASSERT_EQ(pipeline_->Update(Scene({Layer(kSrgb)})), 0);
  auto store = pipeline_->GetCalData();
  auto user = std::make_shared<ILumetraMARL::IDqeData::ICgcData::CgcConfigType>();
  store->AddCgc(BM_NOMINAL, Dataspace::STANDARD_DCI_P3, LUT3D_TARGET_USER_OVERRIDE, user);
  LogCapture log;
  DisplayScene enhance = Scene({Layer(kSrgb)});
  enhance.render_intent = RenderIntent::ENHANCE;
  ASSERT_EQ(pipeline_->Update(enhance), 0);
  EXPECT_EQ(pipeline_->DqeStages().Cgc().config, user.get());
  EXPECT_TRUE(log.Contains(android::base::INFO, "use user override cgc, bypass all combinations"));
  // No CGC at all: a new linear CGC on every frame, always dirty.
  store->DelCgc();
  ASSERT_EQ(pipeline_->Update(Scene({Layer(kSrgb)})), 0);
  EXPECT_TRUE(pipeline_->DqeStages().Cgc().enable);
  ConsumeAll();
  store->SetModified();
  ASSERT_EQ(pipeline_->Update(Scene({Layer(kSrgb)})), 0);
  EXPECT_TRUE(pipeline_->DqeStages().Cgc().dirty);
}

// Channels grow with the scene and are never released: the composer keeps
// the records it was handed (a read after release is a use after free under
// AddressSanitizer).
TEST_F(PipelineUpdateTest, ChannelsGrowAndAreNeverReleased) {
  std::vector<LayerColorData> many(25, Layer(kP3));
  LogCapture log;
  ASSERT_EQ(pipeline_->Update(Scene(many)), 0);
  EXPECT_EQ(pipeline_->DppCount(), 25u);
  EXPECT_TRUE(log.Contains(android::base::INFO, "add dpp, current size: 20 layer size: 25"));
  const std::vector<const ILumetraTavo::IDpp*> handed = pipeline_->Dpp();
  ASSERT_EQ(handed.size(), 25u);
  const auto& record = handed[22]->EotfLut();
  ASSERT_TRUE(record.enable);
  ASSERT_EQ(pipeline_->Update(Scene({Layer(kSrgb)})), 0);
  EXPECT_EQ(pipeline_->DppCount(), 25u);
  EXPECT_EQ(pipeline_->Dpp(), handed);
  EXPECT_TRUE(record.enable);  // a layer not in the scene keeps its stages
  EXPECT_NE(record.config, nullptr);
}

TEST_F(PipelineUpdateTest, ValuesThatAreNotNumbersAreRefusedOnce) {
  auto layer = Layer(kP3);
  ASSERT_EQ(pipeline_->Update(Scene({layer})), 0);
  const auto* gm = pipeline_->DppChannel(0).Gm().config;
  LogCapture log;
  layer.dim_ratio = std::numeric_limits<float>::quiet_NaN();
  DisplayScene bad = Scene({layer});
  bad.refresh_rate = std::numeric_limits<float>::infinity();
  bad.matrix[5] = std::numeric_limits<float>::quiet_NaN();
  for (int k = 0; k < 3; ++k) {
    bad.dbv = 1000 + k;  // a changed scene each frame
    ASSERT_EQ(pipeline_->Update(bad), 0);
    ASSERT_EQ(pipeline_->UpdatePresent(bad), 0);
  }
  // The layer and the regamma keep their last good configurations.
  EXPECT_EQ(pipeline_->DppChannel(0).Gm().config, gm);
  EXPECT_TRUE(pipeline_->DppChannel(0).Gm().enable);
  EXPECT_TRUE(pipeline_->DqeStages().RegammaLut().enable);
  EXPECT_EQ(log.Count(android::base::ERROR), 3u) << ::testing::PrintToString(log.Messages());
}

TEST_F(PipelineUpdateTest, TmLutUpdateRules) {
  LogCapture log;
  EXPECT_EQ(pipeline_->UpdateTmLut(false, 1, {0}, {0}), -22);
  EXPECT_TRUE(log.Contains(android::base::ERROR, "insufficient tm lut nodes"));
  // Fewer y than x values: refused before any read.
  EXPECT_EQ(pipeline_->UpdateTmLut(false, 1, {0, 1, 2}, {0, 1}), -22);
  EXPECT_EQ(pipeline_->UpdateTmLut(true, 600, {0, 0.5, 1.0001}, {0, 0.4, 1}), -22);
  EXPECT_EQ(pipeline_->TmLut().Size(), 0u);
  ASSERT_EQ(pipeline_->UpdateTmLut(true, 600, {0, 0.5, 1}, {0, 0.4, 1}), 0);
  EXPECT_THAT(pipeline_->TmLut().Xs(), ::testing::ElementsAre(0, 5000, 10000));
  EXPECT_THAT(pipeline_->TmLut().Ys(), ::testing::ElementsAre(0, 240, 600));
  EXPECT_TRUE(pipeline_->GetCalData()->TakeModified());
  // A node that does not rise is refused and the LUT stays as it was.
  EXPECT_NE(pipeline_->UpdateTmLut(false, 1, {0, 100, 100}, {0, 1, 2}), 0);
  EXPECT_THAT(pipeline_->TmLut().Xs(), ::testing::ElementsAre(0, 5000, 10000));
  EXPECT_THAT(pipeline_->TmLut().Ys(), ::testing::ElementsAre(0, 240, 600));
  EXPECT_FALSE(pipeline_->GetCalData()->IsModified());
}

// A static HDR layer's cached tone curve belongs to the tone-mapping LUT and
// the ambient tuning it was computed with: once either changes, the next
// frame computes what a new pipeline computes with the new ones.
TEST_F(PipelineUpdateTest, ToneCurveCacheFollowsTheTmLutAndTheAmbientTuning) {
  using Step = std::function<void(tavo::TavoPipeline&)>;
  const Step curve = [](tavo::TavoPipeline& p) {
    ASSERT_EQ(p.UpdateTmLut(true, 600, {0, 0.3, 1}, {0, 0.6, 1}), 0);
  };
  const Step nothing = [](tavo::TavoPipeline&) {};
  struct Case {
    const char* name;
    Step before;  // on the first pipeline only
    Step change;
  } const cases[] = {
      {"tone-mapping LUT cleared", curve, [](tavo::TavoPipeline& p) { p.ResetTmLut(); }},
      {"tone-mapping LUT replaced", curve,
       [](tavo::TavoPipeline& p) {
         ASSERT_EQ(p.UpdateTmLut(true, 600, {0, 0.5, 1}, {0, 0.2, 1}), 0);
       }},
      {"ambient tuning cleared", nothing, [](tavo::TavoPipeline& p) { p.ResetAmbientParams(); }},
      {"ambient tone mapping off", nothing,
       [](tavo::TavoPipeline& p) {
         std::lock_guard<std::mutex> lock(p.Mutex());
         p.MutableSettings().ambient_tm = false;
       }},
  };
  DisplayScene scene = Scene({Layer(kHdr10)});
  scene.hdr_layer_state = static_cast<HdrLayerState>(1);
  scene.lux = 40;  // within one ramp step: every pipeline reaches it in one frame
  using Dtm = ILumetraMARL::IDppData::IDtmData::DtmConfigType;
  auto frame = [&](tavo::TavoPipeline& p) {
    p.RequestUpdate();
    EXPECT_EQ(p.Update(scene), 0);
    EXPECT_TRUE(p.DppChannel(0).Dtm().enable);
    return *p.DppChannel(0).Dtm().config;
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto changed = library_.CreatePipeline(0, ModelDisplayInfo(PanelModel::Sample(), 0));
    c.before(*changed);
    const Dtm first = frame(*changed);
    c.change(*changed);
    const Dtm after = frame(*changed);
    auto fresh = library_.CreatePipeline(0, ModelDisplayInfo(PanelModel::Sample(), 0));
    c.change(*fresh);
    const Dtm want = frame(*fresh);
    EXPECT_FALSE(first == want);  // the change matters to the curve
    EXPECT_TRUE(after == want);
  }
}

TEST_F(PipelineUpdateTest, ComputeTmLutForHdrLayersOnly) {
  std::vector<float> lut = {1, 2};
  EXPECT_EQ(
      pipeline_->ComputeTmLut(Layer(Dataspace::STANDARD_BT709 | Dataspace::TRANSFER_ST2084), lut),
      -22);
  EXPECT_EQ(lut.size(), 2u);
  ASSERT_EQ(pipeline_->ComputeTmLut(Layer(kHlg), lut), 0);
  EXPECT_EQ(lut.size(), 2049u);
}

template <typename T>
T Field(const void* image, size_t offset) {
  T v{};
  std::memcpy(&v, static_cast<const char*>(image) + offset, sizeof(T));
  return v;
}

TEST_F(PipelineUpdateTest, PresentWritesTheLtmKernelImages) {
  DisplayScene scene = Scene({Layer(kSrgb)});
  ASSERT_EQ(pipeline_->Update(scene), 0);
  struct Case {
    int w, h, l, t, r, b;
    uint16_t xs, ys;
  } const cases[] = {
      {1080, 2400, 0, 0, 1080, 2400, 230, 512},
      {2400, 1080, 0, 0, 2400, 1080, 512, 230},
      {1080, 2400, 100, 200, 980, 2200, 225, 512},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.l);
    scene.display_width = c.w;
    scene.display_height = c.h;
    scene.roi_left = c.l;
    scene.roi_top = c.t;
    scene.roi_right = c.r;
    scene.roi_bottom = c.b;
    scene.ltm_histogram_enable = true;
    scene.ltm_rendering_enable = true;
    ASSERT_EQ(pipeline_->UpdatePresent(scene), 0);
    const auto& hist = pipeline_->DqeStages().ltm.histogram.GetImage();
    const auto& rend = pipeline_->DqeStages().ltm.rendering.GetImage();
    EXPECT_EQ(Field<uint16_t>(&hist, 660), c.xs);
    EXPECT_EQ(Field<uint16_t>(&hist, 662), c.ys);
    EXPECT_EQ(Field<uint16_t>(&hist, 544), 12);
    EXPECT_EQ(Field<uint16_t>(&hist, 546), 12);
    EXPECT_EQ(Field<uint16_t>(&hist, 548), 8);
    EXPECT_EQ(Field<uint16_t>(&hist, 554), (16777216 / c.xs) / c.ys);
    EXPECT_EQ(Field<uint32_t>(&hist, 612), 64u);
    EXPECT_EQ(Field<uint32_t>(&hist, 624), 12u * 65536 / c.xs);
    EXPECT_EQ(Field<int32_t>(&hist, 632), (1 << 21) / (c.r - c.l));
    EXPECT_EQ(Field<int32_t>(&hist, 636), (1 << 21) / (c.b - c.t));
    EXPECT_EQ(Field<uint32_t>(&hist, 640), static_cast<uint32_t>(c.l));
    EXPECT_EQ(Field<uint32_t>(&hist, 644), static_cast<uint32_t>(c.w - c.r));
    EXPECT_EQ(Field<uint32_t>(&hist, 648), static_cast<uint32_t>(c.t));
    EXPECT_EQ(Field<uint32_t>(&hist, 652), static_cast<uint32_t>(c.h - c.b));
    EXPECT_EQ(Field<uint8_t>(&hist, 3), 1);
    const uint16_t stepx = static_cast<uint16_t>(12 * 65536 / (c.r - c.l));
    const uint16_t stepy = static_cast<uint16_t>(12 * 65536 / (c.b - c.t));
    EXPECT_EQ(Field<uint16_t>(&rend, 556), stepx);
    EXPECT_EQ(Field<uint16_t>(&rend, 558), stepy);
    EXPECT_EQ(Field<uint16_t>(&rend, 560), (stepx >> 1) & 0x7FFF);
    EXPECT_EQ(Field<uint16_t>(&rend, 562), (stepy >> 1) & 0x7FFF);
    EXPECT_EQ(Field<uint8_t>(&rend, 2), 1);
    EXPECT_TRUE(pipeline_->DqeStages().LtmHistogramConfig().enable);
  }
  // An invalid region disables LTM; its lines come once while it stays so.
  LogCapture log;
  scene.roi_left = scene.roi_right;
  for (int k = 0; k < 3; ++k) ASSERT_EQ(pipeline_->UpdatePresent(scene), 0);
  EXPECT_FALSE(pipeline_->DqeStages().LtmHistogramConfig().enable);
  EXPECT_EQ(log.Count(android::base::ERROR), 3u);
  EXPECT_TRUE(log.Contains(android::base::ERROR, "invalid ltm roi, ltm has been disabled!!!"));
}

// A change of the transition nits alone reprograms nothing but reaches the
// rendering configuration's transition pair, which the tone-curve
// derivation reads.
TEST_F(PipelineUpdateTest, TransitionNitsAloneReachTheDerivation) {
  DisplayScene scene = Scene({Layer(kSrgb)});
  EnableFullScreenLtm(scene);
  scene.transition_lux = 1000;
  scene.transition_nits = 100;
  ASSERT_EQ(pipeline_->Update(scene), 0);
  ASSERT_EQ(pipeline_->UpdatePresent(scene), 0);
  ConsumeAll();
  auto& rendering = pipeline_->DqeStages().ltm.rendering;
  const auto image = rendering.GetImage();
  for (float nits : {300.0f, 40.0f}) {
    scene.transition_nits = nits;
    ASSERT_EQ(pipeline_->UpdatePresent(scene), 0);
    EXPECT_EQ(rendering.LastBlock().transition_nits, nits);
    EXPECT_EQ(rendering.LastBlock().transition_lux, 1000.0f);
    EXPECT_FALSE(pipeline_->DqeStages().LtmRenderingConfig().dirty);
    EXPECT_EQ(std::memcmp(&rendering.GetImage(), &image, sizeof(image)), 0);
  }
}

TEST_F(PipelineUpdateTest, PresentReworksRegammaOnlyOnARateOrLhbmChange) {
  DisplayScene scene = Scene({Layer(kSrgb)});
  ASSERT_EQ(pipeline_->Update(scene), 0);
  ASSERT_EQ(pipeline_->UpdatePresent(scene), 0);
  ConsumeAll();
  EXPECT_FALSE(pipeline_->DqeStages().RegammaLut().dirty);
  scene.refresh_rate = 120;
  ASSERT_EQ(pipeline_->UpdatePresent(scene), 0);
  EXPECT_EQ(pipeline_->LastScene().refresh_rate, 120.0f);
  EXPECT_TRUE(pipeline_->DqeStages().RegammaLut().enable);
  ConsumeAll();
  ASSERT_EQ(pipeline_->UpdatePresent(scene), 0);
  EXPECT_FALSE(pipeline_->DqeStages().RegammaLut().dirty);
  // Native mode: nothing at present time.
  DisplayScene native = scene;
  native.color_mode = ColorMode::NATIVE;
  native.refresh_rate = 90;
  ASSERT_EQ(pipeline_->UpdatePresent(native), 0);
  EXPECT_EQ(pipeline_->LastScene().refresh_rate, 120.0f);
}

TEST_F(PipelineUpdateTest, LhbmLevelOnlyInNominalNonNativeFrames) {
  // The sample panel has LHBM luminance at 120 Hz: DBV 1000 is adjusted
  // there, and kept at 60 Hz, which has none.
  const auto& panel = pipeline_->GetCalData()->GetDisplayData();
  const uint32_t adjusted = panel.AdjustLhbmDbv(BM_NOMINAL, 120, 120, 1000);
  ASSERT_LT(adjusted, 1000u);
  struct Case {
    BrightnessMode bm;
    float refresh_rate;
    uint32_t dbv;
    uint32_t expected;
  };
  const Case cases[] = {
      {BM_NOMINAL, 120, 1000, adjusted},
      {BM_NOMINAL, 60, 1000, 1000},
      {BM_HBM, 120, 1000, 1000},
      {BM_HBM, 120, 3500, 3500},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::Message()
                 << "bm " << c.bm << " at " << c.refresh_rate << " Hz, dbv " << c.dbv);
    DisplayScene scene = Scene({Layer(kSrgb)});
    scene.lhbm_on = true;
    scene.bm = c.bm;
    scene.refresh_rate = c.refresh_rate;
    scene.dbv = c.dbv;
    ASSERT_EQ(pipeline_->Update(scene), 0);
    EXPECT_EQ(pipeline_->PanelObject().GetAdjustedBrightnessLevel(), c.expected);
  }
}

// A layer that needs nothing but its application gain LUT keeps the DTM
// built from it, in linear light, for as long as it carries the LUT: also
// in later frames that change something else.
TEST_F(PipelineUpdateTest, GainLutDtmStaysWhileTheLayerCarriesIt) {
  LayerColorData layer = Layer(kSrgb);
  layer.gain_lut.assign(2049, 0.75f);
  layer.gain_lut_dirty = true;
  DisplayScene scene = Scene({layer});
  ILumetraMARL::IDppData::IDtmData::DtmConfigType expected{};
  ASSERT_EQ(pipeline_->DppChannel(0).dtm.ComputeAppLut(layer.gain_lut, expected), 0);
  for (uint32_t dbv : {1000u, 1001u, 1200u}) {
    SCOPED_TRACE(dbv);
    scene.dbv = dbv;
    ASSERT_EQ(pipeline_->Update(scene), 0);
    ASSERT_EQ(pipeline_->UpdatePresent(scene), 0);
    EXPECT_FALSE(scene.layer_data[0].gain_lut_dirty);  // taken by Update
    EXPECT_EQ(DppState(0), "EGDO");
    const auto& dtm = pipeline_->DppChannel(0).Dtm();
    ASSERT_NE(dtm.config, nullptr);
    EXPECT_TRUE(*dtm.config == expected);
    ConsumeAll();
  }
}

// In the native mode the panel's level is the scene's DBV on every frame,
// also on the frames that need no stage work.
TEST_F(PipelineUpdateTest, NativeLevelFollowsTheDbv) {
  const struct {
    ColorMode mode;
    uint32_t dbv;
  } frames[] = {{ColorMode::NATIVE, 1000}, {ColorMode::NATIVE, 2000}, {ColorMode::SRGB, 2000},
                {ColorMode::NATIVE, 2000}, {ColorMode::NATIVE, 3000}, {ColorMode::NATIVE, 1500}};
  for (const auto& f : frames) {
    DisplayScene scene = Scene({Layer(kSrgb)}, f.mode);
    scene.dbv = f.dbv;
    ASSERT_EQ(pipeline_->Update(scene), 0);
    EXPECT_EQ(pipeline_->Panel()->GetAdjustedBrightnessLevel(), f.dbv)
        << "mode " << static_cast<int>(f.mode) << " dbv " << f.dbv;
  }
}

// An unsupported bit depth is logged when it starts, by whichever of Update
// and UpdatePresent sees it first, not on every frame.
TEST_F(PipelineUpdateTest, UnsupportedBitDepthIsLoggedWhenItStarts) {
  ASSERT_EQ(library_.AddDisplay(ModelDisplayInfo(PanelModel::Sample(), 0)), 0);
  DisplayScene scene = Scene({Layer(kSrgb)});
  LogCapture log;
  auto lines = [&] {
    size_t n = 0;
    for (const auto& m : log.Messages(android::base::ERROR)) {
      n += m == "hwc bpc 0 not supported by lumetra 1";
    }
    return n;
  };
  const auto eight_bits = static_cast<decltype(scene.dpu_bit_depth)>(0);
  scene.dpu_bit_depth = eight_bits;
  for (int frame = 0; frame < 3; ++frame) {
    scene.dbv = 1000 + frame;
    ASSERT_EQ(library_.Update(int64_t{0}, scene), 0);
    ASSERT_EQ(library_.UpdatePresent(int64_t{0}, scene), 0);
  }
  EXPECT_EQ(lines(), 1u);
  scene.dpu_bit_depth = DPU_BIT_DEPTH_10;
  ASSERT_EQ(library_.Update(int64_t{0}, scene), 0);
  scene.dpu_bit_depth = eight_bits;
  ASSERT_EQ(library_.Update(int64_t{0}, scene), 0);
  EXPECT_EQ(lines(), 2u);
}

// The dump never reads the panel: it shows the RGBW values the pipeline
// acquired last, and none before the first acquisition. Display 0 of the
// sample panel has no DDIC reads at all.
TEST_F(PipelineUpdateTest, DumpShowsTheRgbwLastAcquiredWithoutReadingThePanel) {
  {
    LogCapture log;
    std::string out;
    pipeline_->Dump(out, false);
    EXPECT_FALSE(log.ContainsSubstr(android::base::ERROR, "Could not open sysfs node"));
    EXPECT_EQ(out.find("aical rgbw source"), std::string::npos);
  }
  // A panel with DDIC reads, answered by the simulator, on a root of its own.
  ScopedDeviceRoot root;
  DdicSimulator sim;
  PanelModel model = PanelModel::Sample();
  model.name = "kalvor-sim";
  const MeasuredRgbw measured = MeasureRgbw(model);
  const RgbwTextLayout layout;
  sim.SetExtinfo(false, DdicSimulator::ExtinfoText(64, 0));
  sim.SetRgbwFromModel(false, model, layout);
  root.Prepare("/mnt/vendor/persist/display/ddic_data0.pb");
  const kest::DdicReaderInterface::PanelData panel(model.name, model.serial);
  ASSERT_TRUE(WriteTextFile(BuildXcalDesc(measured, layout),
                            root.Prepare(kest::KestRgbwDdicReader::DescriptorPath(panel, true))));
  auto pipeline = library_.CreatePipeline(0, ModelDisplayInfo(model, 0));
  ASSERT_NE(pipeline, nullptr);
  const size_t created = sim.Commands(false).size();
  std::string out;
  pipeline->Dump(out, false);
  EXPECT_EQ(sim.Commands(false).size(), created);
  EXPECT_EQ(out.find("aical rgbw source"), std::string::npos);

  // The service's read (operation 20001) is remembered for the dump ...
  std::vector<double> rgbw;
  ASSERT_EQ(pipeline->ReadPanelRgbw(rgbw), 0);
  ASSERT_EQ(rgbw.size(), 24u);
  // ... which shows it even once the panel no longer answers.
  sim.QueueFaults(false, std::vector<DdicFault>(8, DdicFault::kOpenFails));
  const size_t read = sim.Commands(false).size();
  out.clear();
  pipeline->Dump(out, false);
  EXPECT_EQ(sim.Commands(false).size(), read);
  const std::string nbm = android::base::StringPrintf(
      "aical rgbw source: DDIC\naical nbm rgbw: w=(%f, %f, %f), r=(%f, %f, %f)", rgbw[0], rgbw[4],
      rgbw[8], rgbw[1], rgbw[5], rgbw[9]);
  EXPECT_NE(out.find(nbm), std::string::npos) << out;
}

TEST_F(PipelineUpdateTest, DumpLayout) {
  std::string empty;
  pipeline_->Dump(empty, false);
  EXPECT_NE(empty.find("\tLayerColorData:\n\tdpps\n"), std::string::npos);
  EXPECT_NE(empty.find("\t\tTM lut, valid 0:\n"), std::string::npos);
  auto layer = Layer(kP3);
  layer.gain_lut = {1, 2, 3};
  ASSERT_EQ(pipeline_->Update(Scene({layer})), 0);
  std::string out;
  pipeline_->Dump(out, false);
  EXPECT_EQ(out.rfind("\tpid 0, locked_data_dirty_: 0, display name: sample-oled-a1, serial: ", 0),
            0u);
  EXPECT_NE(out.find("\tdisplay scene: dpu_bit_depth: 10bpc, color_mode: 7, "), std::string::npos);
  EXPECT_NE(out.find("\t\tgain_lut_dirty: 0, size 3\n"), std::string::npos);
  EXPECT_NE(out.find("\tdpp[0]:\n\t\tEOTF\n"), std::string::npos);
  EXPECT_NE(out.find("\t\tGM & updater\n\t\t\tenable: 1, dirty: 1\n"), std::string::npos);
  EXPECT_NE(out.find("\tcalibration data:\n\t\tver 1.1.0, dirty_: 0\n"), std::string::npos);
  ASSERT_EQ(pipeline_->UpdateTmLut(false, 1, {0, 100}, {0, 50}), 0);
  out.clear();
  pipeline_->Dump(out, false);
  EXPECT_NE(out.find("\t\tTM lut, valid 1:\n\t\t\tposx: 0.000000 100.000000\n"), std::string::npos);
}

TEST_F(PipelineUpdateTest, HdrInputsThatWouldReadPastOrTurnIntoNaN) {
  // HDR10+ metadata without anchors: the static tone mapping is used.
  auto layer = Layer(kHdr10);
  layer.dynamic_metadata.is_valid = true;
  DisplayScene scene = Scene({layer});
  scene.hdr_layer_state = static_cast<HdrLayerState>(1);
  ASSERT_EQ(pipeline_->Update(scene), 0);
  EXPECT_EQ(DppState(0), "EGDO");
  // A negative diagonal under the gamma-2.2 power keeps its sign instead
  // of becoming NaN, so the gamut matrix is still installed.
  pipeline_->MutableSettings().gamma22_dtm = true;
  layer.matrix[0] = -0.5f;
  scene = Scene({layer});
  scene.hdr_layer_state = static_cast<HdrLayerState>(1);
  ASSERT_EQ(pipeline_->Update(scene), 0);
  ASSERT_TRUE(pipeline_->DppChannel(0).Gm().enable);
  const auto& gm = *pipeline_->DppChannel(0).Gm().config;
  EXPECT_LT(pipeline_->DppChannel(0).gm.CoeffFormat().FromFixed(gm.coeffs[0]), 0.0);
}

}  // namespace
}  // namespace lumetra::test
