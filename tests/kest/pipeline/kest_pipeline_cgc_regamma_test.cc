// CGC precedence with the stage install rule, the adaptive-saturation
// low-light state over frames, and the regamma chain chosen for each mode,
// LHBM state, rate pair, temperature and grey-tracking table.
#include <android-base/logging.h>
#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "support/log_capture.h"
#include "support/pipeline_fixture.h"
#include "support/temp_dir.h"
#include "tavo/tavo_pipeline.h"

namespace lumetra::test {
namespace {

constexpr Dataspace kP3Std = Dataspace::STANDARD_DCI_P3;
constexpr int64_t kSecond = 1'000'000'000;

// One sRGB layer in sRGB mode.
DisplayScene SrgbScene(RenderIntent intent = RenderIntent::COLORIMETRIC) {
  DisplayScene scene = Scene({Layer(kSrgb)});
  scene.render_intent = intent;
  return scene;
}

int64_t NowNs() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(
             std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

class CgcRegammaTest : public ::testing::Test {
 protected:
  void SetUp() override {
    WriteSamplePanelOrFail(root_.root(), 0);
    pipeline_ = library_.CreatePipeline(0, ModelDisplayInfo(PanelModel::Sample(), 0));
    ASSERT_NE(pipeline_, nullptr);
    store_ = pipeline_->GetCalData();
    ASSERT_NE(store_, nullptr);
  }
  // Runs a frame even when the scene did not change, then calls the CGC and
  // regamma records' callbacks as a composer does after writing them.
  void Frame(const DisplayScene& scene) {
    pipeline_->RequestUpdate();
    ASSERT_EQ(pipeline_->Update(scene), 0);
  }
  void Consume() {
    const auto& q = pipeline_->DqeStages();
    if (q.Cgc().dirty && q.Cgc().accessed_callback) q.Cgc().accessed_callback();
    if (q.RegammaLut().dirty && q.RegammaLut().accessed_callback) {
      q.RegammaLut().accessed_callback();
    }
  }

  ScopedDeviceRoot root_;
  TavoLibrary library_{{}};
  std::shared_ptr<tavo::TavoPipeline> pipeline_;
  decltype(std::declval<tavo::TavoPipeline&>().GetCalData()) store_;
};

// Which CGC each store content and intent leaves installed, and whether an
// unchanged second frame leaves the record clean (the install rule); the
// linear fallback is new, so dirty, on every frame.
TEST_F(CgcRegammaTest, CgcPrecedence) {
  using CgcConfig = ILumetraMARL::IDqeData::ICgcData::CgcConfigType;
  enum Pick { kUser, kCombined, kLinear };
  struct Case {
    const char* name;
    BrightnessMode bm;
    RenderIntent intent;
    std::vector<std::pair<BrightnessMode, int>> deleted;  // (bm, target); -1: all
    bool user;
    Pick pick;
    const char* warning;
  };
  const Case cases[] = {
      {"user override", BM_NOMINAL, RenderIntent::ENHANCE, {}, true, kUser, nullptr},
      {"user override in hbm", BM_HBM, RenderIntent::COLORIMETRIC, {}, true, kUser, nullptr},
      {"natural", BM_NOMINAL, RenderIntent::COLORIMETRIC, {}, false, kCombined, nullptr},
      {"enhance", BM_NOMINAL, RenderIntent::ENHANCE, {}, false, kCombined, nullptr},
      {"boost", BM_NOMINAL, static_cast<RenderIntent>(256), {}, false, kCombined, nullptr},
      {"enhance without its cgc",
       BM_NOMINAL,
       RenderIntent::ENHANCE,
       {{BM_NOMINAL, 200}},
       false,
       kCombined,
       "No cgc for 200 trying factory data"},
      {"hbm without hbm cgc",
       BM_HBM,
       RenderIntent::COLORIMETRIC,
       {{BM_HBM, 0}},
       false,
       kCombined,
       "No cgc for bm: "},
      {"no cgc at all",
       BM_NOMINAL,
       RenderIntent::ENHANCE,
       {{BM_NOMINAL, -1}},
       false,
       kLinear,
       nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    SetUp();  // a fresh pipeline and store for each case
    for (auto [bm, target] : c.deleted) {
      if (target < 0) {
        store_->DelCgc();
      } else {
        ASSERT_EQ(store_->DelCgc(bm, kP3Std, static_cast<Lut3dTarget>(target)), 0);
      }
    }
    auto user = std::make_shared<CgcConfig>();
    if (c.user) store_->AddCgc(c.bm, kP3Std, LUT3D_TARGET_USER_OVERRIDE, user);
    DisplayScene scene = SrgbScene(c.intent);
    scene.bm = c.bm;
    if (c.bm == BM_HBM) scene.dbv = 3500;
    LogCapture log;
    Frame(scene);
    const auto& record = pipeline_->DqeStages().Cgc();
    ASSERT_TRUE(record.enable);
    ASSERT_NE(record.config, nullptr);
    EXPECT_EQ(record.config == user.get(), c.pick == kUser);
    EXPECT_EQ(log.Contains(android::base::INFO, "use user override cgc, bypass all combinations"),
              c.pick == kUser);
    if (c.warning) {
      EXPECT_TRUE(log.ContainsSubstr(android::base::WARNING, c.warning));
    }
    if (c.pick == kCombined) {
      EXPECT_TRUE(log.Contains(android::base::DEBUG, "enabled cgc"));
    }
    const auto* first = record.config;
    Consume();
    Frame(scene);
    EXPECT_TRUE(record.enable);
    EXPECT_EQ(record.dirty, c.pick == kLinear);
    if (c.pick != kLinear) {
      EXPECT_EQ(record.config, first);
    }
  }
}

// An HBM frame on a store that holds only nominal tables: each DQE stage
// takes the nominal table of its kind, never its built-in default.
TEST_F(CgcRegammaTest, HbmFrameOnNominalTablesOnly) {
  auto& q = pipeline_->DqeStages();
  const auto& settings = pipeline_->Settings();
  const DisplayScene scene = [] {
    DisplayScene s = SrgbScene();
    s.bm = BM_HBM;
    s.dbv = 3500;
    return s;
  }();
  // The transfer and standard the frame looks its degamma and LM up for.
  Frame(scene);
  const Dataspace tf = settings.blending_tf_adj;
  const Dataspace from = settings.blending_ds;
  ASSERT_FALSE(settings.gamma22_3dlut && tf == Dataspace::TRANSFER_GAMMA2_2);
  ASSERT_NE(from, kP3Std);

  store_->DelDqeControl();
  store_->DelDegamma();
  store_->DelLm();
  store_->DelCgc();
  store_->DelRegamma();
  auto dqe_ctrl = decltype(q.dqe_ctrl)::AllocConfig();
  auto degamma = decltype(q.degamma)::AllocConfig();
  ASSERT_EQ(q.degamma.Encoder().PopulateLinear(*degamma), 0);
  auto lm = decltype(q.linear_matrix)::AllocConfig();
  const auto* lm_default =
      q.linear_matrix.GetDefaultConfig(DataspaceBits(from) >> 16, DataspaceBits(kP3Std) >> 16);
  ASSERT_NE(lm_default, nullptr);
  *lm = *lm_default;
  auto cgc = decltype(q.cgc)::AllocConfig();
  ASSERT_EQ(q.cgc.PopulateLinear(*cgc), 0);
  auto regamma = decltype(q.regamma)::AllocConfig();
  ASSERT_EQ(q.regamma.PopulateLinear(*regamma), 0);
  store_->AddDqeControl(BM_NOMINAL, dqe_ctrl);
  store_->AddDegamma(BM_NOMINAL, tf, degamma);
  store_->AddLm(BM_NOMINAL, from, kP3Std, lm);
  store_->AddCgc(BM_NOMINAL, kP3Std, LUT3D_TARGET_P3_NATIVE, cgc);
  store_->AddRegamma(BM_NOMINAL, REGAMMA_TARGET_NATIVE, regamma);

  LogCapture log;
  Frame(scene);
  const auto& aio = pipeline_->CgcAio();
  struct Row {
    const char* stage;
    const void* used;
    const void* nominal;
  };
  const Row rows[] = {
      {"dqe control", q.DqeControl().config, dqe_ctrl.get()},
      {"degamma",
       settings.gamma22_3dlut ? static_cast<const void*>(aio.DegammaDefault().get())
                              : q.DegammaLut().config,
       degamma.get()},
      {"linear matrix", aio.LmDefault().get(), lm.get()},
      {"post-lm cgc", aio.PostLmCgc().get(), cgc.get()},
      {"regamma", pipeline_->CgcAio().Regamma().calibration.get(), regamma.get()},
  };
  for (const Row& row : rows) EXPECT_EQ(row.used, row.nominal) << row.stage;
  EXPECT_TRUE(log.Contains(android::base::WARNING, "No regamma for bm: 1 trying nominal data"));
}

// The low-light state over frames at a level above 1 nit: it is left once
// it has been held for 4 s in an enhance intent, at once in another intent
// or with adaptive saturation off, and never entered.
TEST_F(CgcRegammaTest, LowLightStateOverFrames) {
  struct Step {
    bool active;
    int64_t held_ns;  // since the last switch; kNeverSwitched for never
    RenderIntent intent;
    bool adaptive_sat;
    bool expected;
  };
  constexpr RenderIntent kEnhance = RenderIntent::ENHANCE;
  const Step steps[] = {
      {true, 3 * kSecond + kSecond / 2, kEnhance, true, true},
      {true, 4 * kSecond + kSecond / 2, kEnhance, true, false},
      {true, kest::kNeverSwitched, kEnhance, true, false},
      {true, 0, RenderIntent::COLORIMETRIC, true, false},
      {true, 0, kEnhance, false, false},
      {false, 5 * kSecond, kEnhance, true, false},
      {false, kest::kNeverSwitched, kEnhance, true, false},
  };
  DisplayScene scene = SrgbScene(kEnhance);
  scene.dbv = 3000;
  for (const auto& s : steps) {
    SCOPED_TRACE(::testing::Message()
                 << "active " << s.active << " held " << s.held_ns << " intent "
                 << static_cast<int>(s.intent) << " asat " << s.adaptive_sat);
    pipeline_->MutableSettings().adaptive_sat = s.adaptive_sat;
    pipeline_->SetLowLightState(
        s.active, s.held_ns == kest::kNeverSwitched ? s.held_ns : NowNs() - s.held_ns);
    scene.render_intent = s.intent;
    Frame(scene);
    EXPECT_EQ(pipeline_->LowLightActive(), s.expected);
  }
}

// The comfort-view look-up: a level the store has no entry for gives the
// two warnings once each; an entry without a configuration only "No cgc data
// for cv"; a level with a CGC feeds the combiner.
TEST_F(CgcRegammaTest, ComfortViewWarnings) {
  ASSERT_EQ(store_->AddComfortViewCgcStageConfig(BM_NOMINAL, kP3Std, 12, nullptr), nullptr);
  struct Case {
    int16_t intensity;
    std::vector<std::string> warnings;
    bool input;
  } const cases[] = {
      {11,
       {"Comfort View CGC config not found for brightness mode:0 , Dataspace: 655360, Target "
        "Intensity: 11",
        "No cgc data for cv"},
       false},
      {12, {"No cgc data for cv"}, false},
      {5, {}, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.intensity);
    DisplayScene scene = SrgbScene();
    scene.cv_mode.enabled = true;
    scene.cv_mode.target_intensity = c.intensity;
    LogCapture log;
    Frame(scene);
    std::vector<std::string> cv_warnings;
    for (const auto& m : log.Messages(android::base::WARNING)) {
      if (m.find("cv") != std::string::npos || m.find("Comfort") != std::string::npos) {
        cv_warnings.push_back(m);
      }
    }
    EXPECT_EQ(cv_warnings, c.warnings);
    EXPECT_EQ(pipeline_->CgcAio().ComfortViewCgc() != nullptr, c.input);
  }
}

// The regamma inputs picked for each LHBM state, level and grey-tracking
// table, and the installed output: a single table is installed as it is,
// a chain as a new configuration.
TEST_F(CgcRegammaTest, RegammaChains) {
  using Config = ILumetraTavo::IDqeData::IRegammaLutData::RegammaConfigType;
  auto cal = store_->GetRegamma(BM_NOMINAL, REGAMMA_TARGET_NATIVE).lock();
  ASSERT_NE(cal, nullptr);
  auto lhbm = std::make_shared<Config>(*cal);
  ASSERT_EQ(store_->AddLhbmRegamma(0, 0, 500, 1500, lhbm), 0);
  struct Case {
    const char* name;
    bool lhbm_on;
    uint32_t dbv;
    bool grey;
    bool expect_lhbm;
    const char* line;
  };
  const Case cases[] = {
      {"calibration only", false, 1000, false, false, nullptr},
      {"lhbm in range", true, 1000, false, true, "GetLhbmRegamma: found match  1000 in 500,1500"},
      {"lhbm out of range", true, 2000, false, false,
       "GetLhbmRegamma: no match found for dbv 2000"},
      {"grey tracking", false, 1000, true, false, nullptr},
      {"grey tracking and lhbm", true, 1000, true, true, nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::shared_ptr<Config> grey;
    if (c.grey) {
      grey = std::make_shared<Config>(*cal);
      store_->AddRegamma(BM_NOMINAL, REGAMMA_TARGET_GREY_TRACKING, grey);
    } else {
      store_->DelRegamma(BM_NOMINAL, REGAMMA_TARGET_GREY_TRACKING);
    }
    DisplayScene scene = SrgbScene();
    scene.lhbm_on = c.lhbm_on;
    scene.dbv = c.dbv;
    // One frame: a level change picks its range in the frame that brings it.
    LogCapture log;
    Frame(scene);
    const auto& in = pipeline_->CgcAio().Regamma();
    EXPECT_EQ(in.calibration, cal);
    EXPECT_EQ(in.grey_tracking, grey);
    EXPECT_EQ(in.lhbm != nullptr, c.expect_lhbm);
    if (c.line) {
      EXPECT_TRUE(log.ContainsSubstr(android::base::DEBUG, c.line) ||
                  log.ContainsSubstr(android::base::INFO, c.line) ||
                  log.ContainsSubstr(android::base::WARNING, c.line));
    }
    const auto& record = pipeline_->DqeStages().RegammaLut();
    ASSERT_TRUE(record.enable);
    ASSERT_NE(record.config, nullptr);
    EXPECT_NE(record.config, cal.get());  // gamma domain: never the calibration table itself
    EXPECT_EQ(record.config == grey.get(), c.grey && !c.expect_lhbm);
    EXPECT_NE(record.config, lhbm.get());
  }
}

// The refresh-rate regamma per rate pair and panel temperature: none at
// 60 Hz; at 120 Hz the colour-data table of the temperature's range, else
// the one without a temperature; chained after the calibration table into a
// new configuration.
TEST_F(CgcRegammaTest, RefreshRateRegammaPerTemperature) {
  constexpr uint32_t kNoTemp = 0xFFFFFFFFu;
  auto rr_input = [&](float rate, uint32_t temperature) {
    DisplayScene scene = SrgbScene();
    scene.refresh_rate = rate;
    scene.dbv = 800;
    scene.temperature = temperature;
    Frame(scene);
    return pipeline_->CgcAio().Regamma().refresh_rate;
  };
  EXPECT_EQ(rr_input(60, kNoTemp), nullptr);
  EXPECT_EQ(rr_input(60, 20), nullptr);
  const auto plain = rr_input(120, kNoTemp);
  ASSERT_NE(plain, nullptr);
  const auto& record = pipeline_->DqeStages().RegammaLut();
  EXPECT_TRUE(record.enable);
  EXPECT_NE(record.config, plain.get());
  const auto cool = rr_input(120, 20);
  const auto warm = rr_input(120, 50);
  ASSERT_NE(cool, nullptr);
  ASSERT_NE(warm, nullptr);
  EXPECT_NE(cool, plain);
  EXPECT_NE(warm, plain);
  EXPECT_NE(cool, warm);
  EXPECT_EQ(rr_input(120, 70), plain);  // outside every range
  EXPECT_EQ(rr_input(120, kNoTemp), plain);
}

}  // namespace
}  // namespace lumetra::test
