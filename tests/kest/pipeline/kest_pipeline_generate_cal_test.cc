// On-device calibration generation on the simulated panel: cross-calibration
// from generated pools and models, smooth calibration from the panel's gamma
// tables, the skip rules over recorded serial and versions, and the factory
// file written back while a display is created.
#include <android-base/properties.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <filesystem>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "kest/incal/ddic_reader.h"
#include "kest/incal/kest_rgbw_ddic_reader.h"
#include "kest/service/kest_service.h"
#include "kest/store/kest_pb_storage.h"
#include "support/ddic_fixture.h"
#include "support/ddic_simulator.h"
#include "support/log_capture.h"
#include "support/pipeline_fixture.h"
#include "support/proto_test_util.h"
#include "support/service_fixture.h"
#include "support/smooth_cal_fixture.h"
#include "support/temp_dir.h"
#include "support/trace_capture.h"
#include "support/xcal_fixture.h"

namespace lumetra::test {
namespace {

using android::base::ERROR;
using android::base::INFO;
using kest::CalGenResult;
using kest::DdicReaderInterface;
using kest::KestRgbwDdicReader;

constexpr CalGenResult OK = CalGenResult::SUCCESSFUL;
constexpr CalGenResult FAIL = CalGenResult::FAILED;
constexpr CalGenResult SKIP = CalGenResult::SKIPPED;
constexpr const char* kFactory = "/mnt/vendor/persist/display/factory_cal0.pb";
using FileStorage = proto::kest::tavo::TavoPbStorage<proto::tavo::TavoLumetraCalibration>;

class GenerateCalTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    // Read once per process, at the first calibration load.
    ASSERT_TRUE(android::base::SetProperty("debug.hwc.cal2.5", "true"));
  }

  void SetUp() override {
    model_ = PanelModel::Sample();
    model_.name = "kalvor-gen";
    const MeasuredRgbw measured = MeasureRgbw(model_);
    const RgbwTextLayout layout;
    sim_.SetExtinfo(false, DdicSimulator::ExtinfoText(68, 17));
    sim_.SetRgbwFromModel(false, model_, layout);
    sim_.SetGammaFromModel(false, GammaFamily::kSdc, SampleSmoothCalDescriptor(), model_,
                           {{120, {{500, 0.01}}}});
    root_.Prepare(kest::DdicReader::GetDdicDataPbFile(false));
    const DdicReaderInterface::PanelData panel(model_.name, model_.serial);
    ASSERT_TRUE(WriteTextFile(BuildXcalDesc(measured, layout),
                              root_.Prepare(KestRgbwDdicReader::DescriptorPath(panel, true))));
    ASSERT_TRUE(WriteXcalData(root_.root(), model_));
    ASSERT_EQ(WriteSampleSmoothCalLut(root_.root(), model_), 0);
  }

  std::shared_ptr<tavo::TavoPipeline> Create(TavoLibrary& library) {
    return library.CreatePipeline(0, ModelDisplayInfo(model_, 0));
  }
  std::string Host(const char* device_path) const { return root_.root() + device_path; }

  PanelModel model_;
  ScopedDeviceRoot root_;
  DdicSimulator sim_;
};

// Every generated kind recorded as coming from the factory file.
template <typename Store>
void ExpectGenerated(const Store& store) {
  for (ConfigTypeID type : {ConfigTypeID::Cgc, ConfigTypeID::Regamma, ConfigTypeID::RrRegamma}) {
    EXPECT_EQ(store.ConfigSources().Sources(type).count(CalFileSourceType::Factory), 1u)
        << ConfigSourceManager::toString(type);
  }
  EXPECT_EQ(store.GetDisplayData()
                .config_sources_.Sources(ConfigTypeID::PostCalGamut)
                .count(CalFileSourceType::Factory),
            1u);
  for (BrightnessMode bm : {BM_NOMINAL, BM_HBM}) {
    EXPECT_NE(store.GetCgc(bm, Dataspace::STANDARD_DCI_P3, LUT3D_TARGET_P3_NATIVE).lock(), nullptr);
    EXPECT_NE(store.GetRegamma(bm, REGAMMA_TARGET_NATIVE).lock(), nullptr);
  }
  std::vector<double> keys;
  store.ListRrRegammaKey(keys, RR_REGAMMA_SOURCE_CALIBRATION);
  EXPECT_FALSE(keys.empty());
}

// A saved calibration that is still current is kept when the prediction it
// would skip could no longer run (a pool file gone).
TEST_F(GenerateCalTest, ASkippedStepDoesNotNeedThePoolsOrModels) {
  {
    TavoLibrary library({});
    ASSERT_NE(Create(library), nullptr);
  }
  ASSERT_TRUE(std::filesystem::exists(Host(kFactory)));
  ASSERT_TRUE(std::filesystem::remove(Host(kest::XCalInfo::GetCgcPoolFile(model_.name.c_str()))));
  TavoLibrary library({});
  LogCapture log;
  auto pipeline = Create(library);
  EXPECT_TRUE(log.Contains(INFO, "xcal returned status = SKIPPED"));
  EXPECT_TRUE(log.Contains(INFO, "smoothcal returned status = SKIPPED"));
  EXPECT_FALSE(log.ContainsSubstr(ERROR, "Error opening cgc pool file"));
  EXPECT_TRUE(pipeline->GetCalibrationInfo().factory_cal);
  ExpectGenerated(*pipeline->GetCalData());
  // A run that is not skipped still needs it.
  const auto [xcal, scal] =
      pipeline->GenerateCal(pipeline->NewCalData(), "", "", "", "", "", false);
  EXPECT_EQ(xcal, FAIL);
  EXPECT_EQ(scal, OK);
}

TEST_F(GenerateCalTest, CreationGeneratesWritesBackAndTheNextBootSkips) {
  {
    TavoLibrary library({});
    LogCapture log;
    auto pipeline = Create(library);
    ASSERT_NE(pipeline, nullptr);
    EXPECT_TRUE(log.Contains(INFO, "GenerateCal called"));
    EXPECT_TRUE(log.Contains(INFO, "xcal returned status = SUCCESSFUL"));
    EXPECT_TRUE(log.Contains(INFO, "smoothcal returned status = SUCCESSFUL"));
    ExpectGenerated(*pipeline->GetCalData());
    const auto versions = pipeline->CalGenVersions();
    EXPECT_EQ(versions[0], SampleSmoothCalLutOptions().version);
    EXPECT_EQ(versions[1], "xcal-1.0");
    EXPECT_TRUE(pipeline->GetCalibrationInfo().factory_cal);
    // The saved file records the panel's serial: calibrated for it already.
    EXPECT_EQ(pipeline->GetCalibratedSerialNumber(), model_.serial);
  }
  ASSERT_TRUE(std::filesystem::exists(Host(kFactory)));
  const auto written = std::filesystem::last_write_time(Host(kFactory));

  // The saved file records the serial and versions: both steps skip, the
  // loaded tables stay and nothing is rewritten.
  TavoLibrary library({});
  LogCapture log;
  auto pipeline = Create(library);
  EXPECT_TRUE(log.Contains(INFO, "GenerateXCal: Calibration is done before. Skip running."));
  EXPECT_TRUE(log.Contains(INFO, "GenerateSmoothCal: Calibration is done before. Skip running."));
  EXPECT_TRUE(log.Contains(INFO, "xcal returned status = SKIPPED"));
  EXPECT_TRUE(log.Contains(INFO, "smoothcal returned status = SKIPPED"));
  EXPECT_TRUE(pipeline->GetCalibrationInfo().factory_cal);
  ExpectGenerated(*pipeline->GetCalData());
  EXPECT_EQ(std::filesystem::last_write_time(Host(kFactory)), written);
  // Decided before any pool or model is read.
  EXPECT_FALSE(log.Contains(INFO, "Loaded cgc pool data successfully"));

  // A full rerun reads the panel's DDIC data from its persisted file.
  const size_t commands = sim_.Commands(false).size();
  const auto [xcal, scal] =
      pipeline->GenerateCal(pipeline->NewCalData(), "", "", "", "", "", false);
  EXPECT_EQ(xcal, OK);
  EXPECT_EQ(scal, OK);
  EXPECT_EQ(sim_.Commands(false).size(), commands);
}

// A generation runs in its trace sections, and the colours it read are the
// ones the pipeline's dump shows afterwards without reading the panel.
TEST_F(GenerateCalTest, GenerationSectionsAndTheColoursItRead) {
  TavoLibrary library({});
  TraceCapture trace;
  auto pipeline = Create(library);
  ASSERT_NE(pipeline, nullptr);
  for (const char* name :
       {"GenerateXCal", "GenerateSmoothCal", "RunRegammaInference", "RunCgcInference"}) {
    EXPECT_GT(trace.Count(name), 0u) << name;
  }
  const auto rgbw = pipeline->LastPanelRgbw();
  ASSERT_TRUE(rgbw.has_value());
  EXPECT_FALSE(rgbw->manual_overwrite);
  const MeasuredRgbw measured = MeasureRgbw(model_);
  EXPECT_NEAR(rgbw->nbm.w[1], measured.nbm.w[1], 0.01 * measured.nbm.w[1]);
  sim_.QueueFaults(false, std::vector<DdicFault>(8, DdicFault::kOpenFails));
  const size_t commands = sim_.Commands(false).size();
  std::string dump;
  pipeline->Dump(dump, false);
  EXPECT_EQ(sim_.Commands(false).size(), commands);
  EXPECT_NE(dump.find("aical rgbw source: DDIC\naical nbm rgbw: w=("), std::string::npos);
}

TEST_F(GenerateCalTest, SkipRules) {
  TavoLibrary library({});
  auto pipeline = Create(library);
  const auto v = pipeline->CalGenVersions();  // scal, xcal, offset, plugin
  const std::string serial = model_.serial;
  struct Case {
    const char* what;
    std::string serial, xcal, scal, offset, plugin;
    bool overwrite;
    CalGenResult want_xcal, want_scal;
  } cases[] = {
      {"same panel and versions", serial, v[1], v[0], v[2], v[3], false, SKIP, SKIP},
      {"the service's empty versions", serial, "", "", "", "", false, OK, OK},
      {"another panel", serial + "x", v[1], v[0], v[2], v[3], false, OK, OK},
      {"new cross-calibration version", serial, "xcal-0.9", v[0], v[2], v[3], false, OK, SKIP},
      {"new smooth-calibration version", serial, v[1], "0.9", v[2], v[3], false, SKIP, OK},
      {"new DDIC offset version", serial, v[1], v[0], v[2] + "x", v[3], false, OK, SKIP},
      {"new plugin version", serial, v[1], v[0], v[2], v[3] + "x", false, OK, SKIP},
      {"overwrite: version alone", serial, v[1], v[0], v[2] + "x", v[3] + "x", true, SKIP, SKIP},
      {"overwrite, new version", serial, "xcal-0.9", v[0], v[2], v[3], true, OK, SKIP},
  };
  const DdicReaderInterface::PanelData panel(model_.name, model_.serial);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    if (c.overwrite) {
      const MeasuredRgbw m = MeasureRgbw(model_);
      std::vector<double> values;
      for (const RgbwXyz* mode : {&m.nbm, &m.hbm}) {
        for (int k = 0; k < 4; ++k) {
          for (int axis = 0; axis < 3; ++axis) values.push_back((*mode)[k][axis]);
        }
      }
      ASSERT_EQ(KestRgbwDdicReader::InjectAiCalRgbwOverwrite(panel, values), 0);
    }
    ASSERT_EQ(KestRgbwDdicReader::HasAiCalRgbwOverwrite(panel), c.overwrite);
    auto store = pipeline->NewCalData();
    const auto [xcal, scal] =
        pipeline->GenerateCal(store, c.serial, c.xcal, c.scal, c.offset, c.plugin, false);
    EXPECT_EQ(xcal, c.want_xcal);
    EXPECT_EQ(scal, c.want_scal);
    // A skipped step leaves the store as it was (empty here).
    EXPECT_EQ(store->GetRegamma(BM_NOMINAL, REGAMMA_TARGET_NATIVE).lock() != nullptr, xcal == OK);
    std::vector<double> keys;
    store->ListRrRegammaKey(keys, RR_REGAMMA_SOURCE_CALIBRATION);
    EXPECT_EQ(!keys.empty(), scal == OK);
    if (c.overwrite) {
      std::vector<double> reply;
      ASSERT_EQ(pipeline->ProcessAiCalRgbwOverwrite({2}, reply), 0);
    }
  }
}

TEST_F(GenerateCalTest, AFailedStepIsNeverReportedAsSuccess) {
  // Without the cross-calibration models only the smooth calibration runs
  // to its end: its tables are written back, but the factory load reports
  // the failed step.
  std::filesystem::remove(Host(kest::XCalInfo::GetCgcModelFile(model_.name.c_str())));
  TavoLibrary library({});
  LogCapture log;
  auto pipeline = Create(library);
  EXPECT_TRUE(log.Contains(INFO, "xcal returned status = FAILED"));
  EXPECT_TRUE(log.Contains(INFO, "smoothcal returned status = SUCCESSFUL"));
  EXPECT_TRUE(std::filesystem::exists(Host(kFactory)));
  EXPECT_FALSE(pipeline->GetCalibrationInfo().factory_cal);
  // The pipeline's cross-calibration version stays unset.
  EXPECT_EQ(pipeline->CalGenVersions()[1], "");

  // Smooth calibration without its LUT file: FAILED, and the earlier
  // calibration-origin tables of the store stay as they were.
  auto store = pipeline->NewCalData();
  std::filesystem::remove(Host(SmoothCalLutDevicePath(model_.name).c_str()));
  const auto [xcal, scal] = pipeline->GenerateCal(store, "", "", "", "", "", false);
  EXPECT_EQ(xcal, FAIL);
  EXPECT_EQ(scal, FAIL);
  EXPECT_TRUE(log.Contains(ERROR, "GenerateSmoothCal: Init failed!"));
}

// With a generated factory file, a spoiled generation input (cut to half its
// size; the pool, whose missing records read as zeros, replaced by a
// directory) makes its step fail: the file that loaded stays the display's
// calibration, with its serial and versions, is not rewritten, and the
// failure is logged. The model and the pool are read only by a step that is
// not skipped: for them the saved plugin version no longer matches.
TEST_F(GenerateCalTest, ASpoiledInputKeepsTheLoadedFactoryFile) {
  {
    TavoLibrary library({});
    ASSERT_TRUE(Create(library)->GetCalibrationInfo().factory_cal);
  }
  const std::string saved = ReadWholeFile(Host(kFactory));
  ASSERT_FALSE(saved.empty());
  const DdicReaderInterface::PanelData panel(model_.name, model_.serial);
  const char* name = model_.name.c_str();
  struct Case {
    const char* input;
    std::string device_path;
    bool cut;    // else a directory
    bool stale;  // run with another plugin version than the saved one
  };
  const Case cases[] = {
      {"DDIC data file", kest::DdicReader::GetDdicDataPbFile(false), true, false},
      {"RGBW descriptor", KestRgbwDdicReader::DescriptorPath(panel, true), true, false},
      {"smooth-calibration LUT", SmoothCalLutDevicePath(model_.name), true, false},
      {"AI-calibration parameters", kest::XCalInfo::GetAiCalParamFile(name), true, false},
      {"CGC model", kest::XCalInfo::GetCgcModelFile(name), true, true},
      {"CGC pool", kest::XCalInfo::GetCgcPoolFile(name), false, true},
  };
  std::array<std::string, 4> versions;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.input);
    const std::string host = Host(c.device_path.c_str());
    const std::string original = ReadWholeFile(host);
    ASSERT_FALSE(original.empty());
    if (c.cut) {
      WriteWholeFile(host, original.substr(0, original.size() / 2));
    } else {
      ASSERT_TRUE(std::filesystem::remove(host));
      ASSERT_TRUE(std::filesystem::create_directory(host));
    }
    // The panel's own RGBW text does not decode either, so that the cut
    // DDIC data file cannot be read around.
    sim_.SetRgbwText(false, std::string(96, 'G'));
    DdicReaderInterface::SetAicalPluginVersion(c.stale ? "plugin-2" : "");
    TavoLibrary library({});
    LogCapture log;
    auto pipeline = Create(library);
    DdicReaderInterface::SetAicalPluginVersion("");
    EXPECT_TRUE(log.Contains(INFO, "xcal returned status = FAILED") ||
                log.Contains(INFO, "smoothcal returned status = FAILED"));
    if (c.stale) {
      EXPECT_TRUE(log.Contains(INFO, "xcal returned status = FAILED"));
    }
    EXPECT_TRUE(log.Contains(android::base::WARNING,
                             "LoadCal: calibration generation failed, keeping the loaded "
                             "calibration /mnt/vendor/persist/display/factory_cal0"));
    EXPECT_TRUE(pipeline->GetCalibrationInfo().factory_cal);
    EXPECT_EQ(pipeline->GetCalibratedSerialNumber(), model_.serial);
    ExpectGenerated(*pipeline->GetCalData());
    if (versions[1].empty()) versions = pipeline->CalGenVersions();
    EXPECT_EQ(pipeline->CalGenVersions(), versions);
    EXPECT_FALSE(versions[1].empty());
    EXPECT_EQ(ReadWholeFile(Host(kFactory)), saved);
    std::filesystem::remove(host);
    WriteWholeFile(host, original);
    sim_.SetRgbwFromModel(false, model_, RgbwTextLayout());
  }
}

TEST_F(GenerateCalTest, ValidateRegammaRefusesAnAllZeroChannel) {
  TavoLibrary library({});
  auto pipeline = Create(library);
  const auto& stage = pipeline->RegammaStage();
  auto config = stage.Defaults()->configs[REGAMMA_TARGET_GREY_TRACKING];
  EXPECT_EQ(pipeline->ValidateRegamma(config), 0);
  std::vector<double> svc;
  ASSERT_EQ(stage.OutputToService(config, svc), 0);
  for (size_t i = 0; i < 257; ++i) svc[3 * 257 + i] = 0;  // green values
  ASSERT_EQ(
      stage.PopulateFromService(config, {{svc::Lut(svc, 0, 257), svc::Lut(svc, 257, 257)},
                                         {svc::Lut(svc, 514, 257), svc::Lut(svc, 771, 257)},
                                         {svc::Lut(svc, 1028, 257), svc::Lut(svc, 1285, 257)}}),
      0);
  LogCapture log;
  EXPECT_EQ(pipeline->ValidateRegamma(config), -22);
  EXPECT_TRUE(log.Contains(ERROR, "Regamma LUT channel invalid: all zeros"));
}

// Cross-calibration results given directly: a CGC table of one constant
// code, the built-in grey-tracking regamma (green values zeroed on request)
// for the native table.
class FakeXcal : public IXcalService {
 public:
  explicit FakeXcal(const tavo::TavoPipeline& pipeline) : pipeline_(pipeline) {}
  int FetchCgcServiceLut(std::vector<double>& out, bool, Dataspace) override {
    if (!has_cgc) return -2;
    out.assign(3 * 4913, 1000);
    return 0;
  }
  int FetchRegammaServiceLut(std::vector<double>& native, std::vector<double>&,
                             const std::vector<unsigned>&, unsigned, bool nbm) override {
    const auto& stage = pipeline_.RegammaStage();
    native.clear();
    stage.OutputToService(stage.Defaults()->configs[REGAMMA_TARGET_GREY_TRACKING], native);
    if (!nbm && zero_hbm_green) std::fill(native.begin() + 771, native.begin() + 1028, 0.0);
    return 0;
  }
  bool has_cgc = true;
  bool zero_hbm_green = false;

 private:
  const tavo::TavoPipeline& pipeline_;
};

TEST_F(GenerateCalTest, ApplyingResultsIsAllOrNothing) {
  TavoLibrary library({});
  auto pipeline = Create(library);
  auto store = pipeline->NewCalData();
  auto old = std::make_shared<marl::CgcConfigType>();
  store->AddCgc(BM_NOMINAL, Dataspace::STANDARD_DCI_P3, LUT3D_TARGET_P3_NATIVE, old);
  auto old_regamma =
      std::make_shared<tavo::TavoPipeline::CalDataPtr::element_type::RegammaConfig>();
  store->AddRegamma(BM_HBM, REGAMMA_TARGET_NATIVE, old_regamma);
  FakeXcal xcal(*pipeline);

  // No CGC for the dataspace: nothing to apply, the loaded table stays.
  xcal.has_cgc = false;
  LogCapture log;
  EXPECT_EQ(
      pipeline->ApplyXCalCgc(*store, xcal, CalFileSourceType::Factory, Dataspace::STANDARD_DCI_P3),
      0);
  EXPECT_TRUE(log.Contains(INFO,
                           "No service LUT available for ds 0xa0000, preserving loaded "
                           "calibration file data."));
  EXPECT_EQ(store->GetCgc(BM_NOMINAL, Dataspace::STANDARD_DCI_P3, LUT3D_TARGET_P3_NATIVE).lock(),
            old);
  EXPECT_EQ(store->ConfigSources().Sources(ConfigTypeID::Cgc).count(CalFileSourceType::Factory),
            0u);
  xcal.has_cgc = true;
  EXPECT_EQ(
      pipeline->ApplyXCalCgc(*store, xcal, CalFileSourceType::Factory, Dataspace::STANDARD_DCI_P3),
      0);
  auto cgc = store->GetCgc(BM_HBM, Dataspace::STANDARD_DCI_P3, LUT3D_TARGET_P3_NATIVE).lock();
  ASSERT_NE(cgc, nullptr);
  EXPECT_NE(store->GetCgc(BM_NOMINAL, Dataspace::STANDARD_DCI_P3, LUT3D_TARGET_P3_NATIVE).lock(),
            old);
  EXPECT_EQ(store->ConfigSources().Sources(ConfigTypeID::Cgc).count(CalFileSourceType::Factory),
            1u);

  // The high mode's native table has a zero channel: neither mode changes.
  xcal.zero_hbm_green = true;
  EXPECT_LT(pipeline->ApplyXCalRegamma(*store, xcal, CalFileSourceType::Factory), 0);
  EXPECT_TRUE(log.Contains(ERROR, "Regamma LUT channel invalid: all zeros"));
  EXPECT_TRUE(
      log.Contains(ERROR, "ApplyXCalRegamma failed, preserving loaded calibration file data."));
  EXPECT_EQ(store->GetRegamma(BM_HBM, REGAMMA_TARGET_NATIVE).lock(), old_regamma);
  EXPECT_EQ(store->GetRegamma(BM_NOMINAL, REGAMMA_TARGET_NATIVE).lock(), nullptr);
  xcal.zero_hbm_green = false;
  EXPECT_EQ(pipeline->ApplyXCalRegamma(*store, xcal, CalFileSourceType::Factory), 0);
  EXPECT_NE(store->GetRegamma(BM_HBM, REGAMMA_TARGET_NATIVE).lock(), old_regamma);
  EXPECT_NE(store->GetRegamma(BM_NOMINAL, REGAMMA_TARGET_NATIVE).lock(), nullptr);
  EXPECT_EQ(store->ConfigSources().Sources(ConfigTypeID::Regamma).count(CalFileSourceType::Factory),
            1u);
}

// A golden store for this panel: a linear DCI-P3 CGC, a BT90 CGC at half
// the codes and the built-in grey-tracking regamma as native table.
template <typename Pipeline>
auto GoldenStore(Pipeline& pipeline) {
  auto store = pipeline.NewCalData();
  const auto& cgc_stage = pipeline.CgcStage();
  for (BrightnessMode bm : {BM_NOMINAL, BM_HBM}) {
    auto p3 = std::make_shared<marl::CgcConfigType>();
    EXPECT_EQ(cgc_stage.PopulateLinear(*p3), 0);
    std::vector<double> svc;
    EXPECT_EQ(cgc_stage.OutputToService(*p3, svc), 0);
    for (double& v : svc) v = std::floor(v / 2);
    auto bt90 = std::make_shared<marl::CgcConfigType>();
    EXPECT_EQ(
        cgc_stage.PopulateFromService(
            *bt90, {svc::Lut(svc, 0, 4913), svc::Lut(svc, 4913, 4913), svc::Lut(svc, 9826, 4913)}),
        0);
    store->AddCgc(bm, Dataspace::STANDARD_DCI_P3, LUT3D_TARGET_P3_NATIVE, p3);
    store->AddCgc(bm, Dataspace::VENDOR_STANDARD_BT90, LUT3D_TARGET_P3_NATIVE, bt90);
    const auto& regamma = pipeline.RegammaStage();
    store->AddRegamma(bm, REGAMMA_TARGET_NATIVE,
                      std::make_shared<typename decltype(store)::element_type::RegammaConfig>(
                          regamma.Defaults()->configs[REGAMMA_TARGET_GREY_TRACKING]));
  }
  return store;
}

template <typename Pipeline, typename Store>
std::vector<double> CgcService(Pipeline& pipeline, const Store& store, BrightnessMode bm,
                               Dataspace ds) {
  std::vector<double> svc;
  auto cgc = store.GetCgc(bm, ds, LUT3D_TARGET_P3_NATIVE).lock();
  if (cgc != nullptr) pipeline.CgcStage().OutputToService(*cgc, svc);
  return svc;
}

TEST_F(GenerateCalTest, GoldenTablesAreAnchoredToThePanel) {
  TavoLibrary library({});
  auto pipeline = Create(library);
  auto store = GoldenStore(*pipeline);
  auto loaded = GoldenStore(*pipeline);
  LogCapture log;
  pipeline->AnchorGolden(store);
  EXPECT_TRUE(log.Contains(INFO, "applied anchoring for golden color data"));
  EXPECT_FALSE(log.Contains(INFO, "No dataspaces anchored"));
  for (ConfigTypeID type : {ConfigTypeID::Cgc, ConfigTypeID::Regamma}) {
    EXPECT_EQ(store->ConfigSources().Sources(type).count(CalFileSourceType::Golden), 1u);
  }
  for (BrightnessMode bm : {BM_NOMINAL, BM_HBM}) {
    const auto p3 = CgcService(*pipeline, *store, bm, Dataspace::STANDARD_DCI_P3);
    const auto bt90 = CgcService(*pipeline, *store, bm, Dataspace::VENDOR_STANDARD_BT90);
    ASSERT_EQ(p3.size(), 3u * 4913);
    ASSERT_EQ(bt90.size(), 3u * 4913);
    // Each standard is replaced by its own anchored table.
    EXPECT_NE(p3, CgcService(*pipeline, *loaded, bm, Dataspace::STANDARD_DCI_P3));
    EXPECT_NE(bt90, CgcService(*pipeline, *loaded, bm, Dataspace::VENDOR_STANDARD_BT90));
    EXPECT_NE(p3, bt90);
    const size_t grey = 16 * 289 + 16 * 17 + 16;
    EXPECT_EQ(p3[grey], pipeline->CgcStage().MaxValue());
    std::vector<double> regamma;
    auto anchored = store->GetRegamma(bm, REGAMMA_TARGET_NATIVE).lock();
    ASSERT_NE(anchored, nullptr);
    ASSERT_EQ(pipeline->RegammaStage().OutputToService(*anchored, regamma), 0);
    std::vector<double> before;
    ASSERT_EQ(pipeline->RegammaStage().OutputToService(
                  *loaded->GetRegamma(bm, REGAMMA_TARGET_NATIVE).lock(), before),
              0);
    EXPECT_NE(regamma, before);
  }

  // Tables from a factory file are kept; both from one: nothing is done.
  auto factory_cgc = GoldenStore(*pipeline);
  factory_cgc->AddConfigSource(ConfigTypeID::Cgc, CalFileSourceType::Factory);
  pipeline->AnchorGolden(factory_cgc);
  EXPECT_EQ(CgcService(*pipeline, *factory_cgc, BM_NOMINAL, Dataspace::STANDARD_DCI_P3),
            CgcService(*pipeline, *loaded, BM_NOMINAL, Dataspace::STANDARD_DCI_P3));
  EXPECT_EQ(
      factory_cgc->ConfigSources().Sources(ConfigTypeID::Regamma).count(CalFileSourceType::Golden),
      1u);
  factory_cgc->AddConfigSource(ConfigTypeID::Regamma, CalFileSourceType::Factory);
  pipeline->AnchorGolden(factory_cgc);
  EXPECT_TRUE(log.Contains(INFO, "Skip color anchoring for factory color data"));

  // No golden CGC of either standard; no regamma.
  auto bare = pipeline->NewCalData();
  pipeline->AnchorGolden(bare);
  EXPECT_TRUE(log.Contains(ERROR, "Failed to get golden regamma data for anchoring"));
  bare = GoldenStore(*pipeline);
  for (BrightnessMode bm : {BM_NOMINAL, BM_HBM}) {
    for (Dataspace ds : {Dataspace::STANDARD_DCI_P3, Dataspace::VENDOR_STANDARD_BT90}) {
      bare->DelCgc(bm, ds, LUT3D_TARGET_P3_NATIVE);
    }
  }
  pipeline->AnchorGolden(bare);
  EXPECT_TRUE(
      log.Contains(INFO, "No dataspaces anchored, preserving loaded calibration file data."));
}

TEST_F(GenerateCalTest, GenerationAnchorsTheGoldenBt90Tables) {
  TavoLibrary library({});
  auto pipeline = Create(library);
  auto store = GoldenStore(*pipeline);
  auto loaded = GoldenStore(*pipeline);
  const auto [xcal, scal] = pipeline->GenerateCal(store, "", "", "", "", "", false);
  EXPECT_EQ(xcal, OK);
  for (BrightnessMode bm : {BM_NOMINAL, BM_HBM}) {
    const auto bt90 = CgcService(*pipeline, *store, bm, Dataspace::VENDOR_STANDARD_BT90);
    ASSERT_EQ(bt90.size(), 3u * 4913);
    EXPECT_NE(bt90, CgcService(*pipeline, *loaded, bm, Dataspace::VENDOR_STANDARD_BT90));
    EXPECT_NE(bt90, CgcService(*pipeline, *store, bm, Dataspace::STANDARD_DCI_P3));
  }
}

// A cross-calibration leaves no DQE control of a loaded file: the stage's
// defaults apply to the generated tables.
TEST_F(GenerateCalTest, CrossCalibrationDropsTheStoredDqeControls) {
  TavoLibrary library({});
  auto pipeline = Create(library);
  auto store = pipeline->NewCalData();
  using DqeCtrlStage = std::remove_cvref_t<decltype(pipeline->DqeCtrlStage())>;
  for (BrightnessMode bm : {BM_NOMINAL, BM_HBM}) {
    store->AddDqeControl(bm, DqeCtrlStage::AllocConfig());
  }
  const auto [xcal, scal] = pipeline->GenerateCal(store, "", "", "", "", "", false);
  ASSERT_EQ(xcal, OK);
  std::vector<double> modes;
  store->ListDqeCtrl(modes);
  EXPECT_TRUE(modes.empty());
}

// An adaptive CGC of each colour-data target (100, 101, 103) of DCI-P3,
// combined with the calibration CGCs as a colour-data load leaves them.
template <typename Pipeline, typename Store>
void AddColorData(Pipeline& pipeline, Store& store) {
  for (uint32_t target : {100u, 101u, 103u}) {
    std::vector<double> svc;
    auto linear = std::make_shared<marl::CgcConfigType>();
    ASSERT_EQ(pipeline.CgcStage().PopulateLinear(*linear), 0);
    ASSERT_EQ(pipeline.CgcStage().OutputToService(*linear, svc), 0);
    for (size_t i = 0; i < 4913; ++i) svc[i] = std::floor(svc[i] * (0.8 + target / 1000.0));
    auto adaptive = std::make_shared<marl::CgcConfigType>();
    ASSERT_EQ(pipeline.CgcStage().PopulateFromService(
                  *adaptive,
                  {svc::Lut(svc, 0, 4913), svc::Lut(svc, 4913, 4913), svc::Lut(svc, 9826, 4913)}),
              0);
    store.AddCgc(BM_NOMINAL, Dataspace::STANDARD_DCI_P3, static_cast<Lut3dTarget>(target),
                 adaptive);
  }
  store.UpdateCombinedCgcs();
}

// A calibration CGC replaced by the cross-calibration's takes the colour
// data's pre-combined CGCs along: they are made again from the new one, so
// ENHANCE, BOOST and low-light frames keep their look.
TEST_F(GenerateCalTest, ReplacedCalibrationCgcsKeepTheColorDataCombinations) {
  TavoLibrary library({});
  auto pipeline = Create(library);
  auto store = GoldenStore(*pipeline);
  AddColorData(*pipeline, *store);
  FakeXcal xcal(*pipeline);
  ASSERT_EQ(
      pipeline->ApplyXCalCgc(*store, xcal, CalFileSourceType::Factory, Dataspace::STANDARD_DCI_P3),
      0);
  // What a colour-data load over the new calibration CGCs would make.
  auto expected = pipeline->NewCalData();
  for (BrightnessMode bm : {BM_NOMINAL, BM_HBM}) {
    expected->AddCgc(bm, Dataspace::STANDARD_DCI_P3, LUT3D_TARGET_P3_NATIVE,
                     store->GetCgc(bm, Dataspace::STANDARD_DCI_P3, LUT3D_TARGET_P3_NATIVE).lock());
  }
  AddColorData(*pipeline, *expected);
  for (BrightnessMode bm : {BM_NOMINAL, BM_HBM}) {
    for (uint32_t target : {200u, 201u, 203u}) {
      SCOPED_TRACE(::testing::Message() << "mode " << bm << " target " << target);
      const auto key = static_cast<Lut3dTarget>(target);
      auto combined = store->GetCgc(bm, Dataspace::STANDARD_DCI_P3, key).lock();
      auto want = expected->GetCgc(bm, Dataspace::STANDARD_DCI_P3, key).lock();
      ASSERT_NE(combined, nullptr);
      ASSERT_NE(want, nullptr);
      EXPECT_TRUE(*combined == *want);
    }
  }
}

// A frame that looks at the store while a replacement runs finds the old
// tables or the new ones, never none.
TEST_F(GenerateCalTest, ReplacementsLeaveNoMomentWithoutATable) {
  TavoLibrary library({});
  auto pipeline = Create(library);
  auto store = GoldenStore(*pipeline);
  AddColorData(*pipeline, *store);
  FakeXcal xcal(*pipeline);
  // Every table ever installed is kept alive here, so that a reference the
  // frames took just before a replacement still locks.
  std::vector<std::shared_ptr<const void>> kept;
  const auto keep = [&] {
    kept.push_back(store->GetRegamma(BM_NOMINAL, REGAMMA_TARGET_NATIVE).lock());
    kept.push_back(
        store->GetCgc(BM_HBM, Dataspace::STANDARD_DCI_P3, LUT3D_TARGET_P3_NATIVE).lock());
    kept.push_back(
        store->GetCgc(BM_NOMINAL, Dataspace::STANDARD_DCI_P3, static_cast<Lut3dTarget>(200))
            .lock());
  };
  keep();
  std::atomic<bool> done{false};
  std::atomic<int> missing{0};
  std::thread frames([&] {
    while (!done) {
      if (!store->GetRegamma(BM_NOMINAL, REGAMMA_TARGET_NATIVE).lock()) ++missing;
      if (!store->GetCgc(BM_HBM, Dataspace::STANDARD_DCI_P3, LUT3D_TARGET_P3_NATIVE).lock()) {
        ++missing;
      }
      if (!store->GetCgc(BM_NOMINAL, Dataspace::STANDARD_DCI_P3, static_cast<Lut3dTarget>(200))
               .lock()) {
        ++missing;
      }
    }
  });
  for (int i = 0; i < 200; ++i) {
    ASSERT_EQ(pipeline->ApplyXCalRegamma(*store, xcal, CalFileSourceType::Factory), 0);
    ASSERT_EQ(pipeline->ApplyXCalCgc(*store, xcal, CalFileSourceType::Factory,
                                     Dataspace::STANDARD_DCI_P3),
              0);
    keep();
  }
  done = true;
  frames.join();
  EXPECT_EQ(missing, 0);
}

// A smooth calibration that refuses a band keeps that band's table, reports
// FAILED and records no version, so that the next generation runs it again.
TEST_F(GenerateCalTest, RefusedSmoothCalibrationBandKeepsItsTable) {
  TavoLibrary library({});
  auto pipeline = Create(library);
  auto store = pipeline->GetCalData();
  const auto old_500 = store->GetRrRegamma(0, 120, 500, RR_REGAMMA_SOURCE_CALIBRATION).lock();
  const auto old_365 = store->GetRrRegamma(0, 120, 365, RR_REGAMMA_SOURCE_CALIBRATION).lock();
  ASSERT_NE(old_500, nullptr);
  ASSERT_NE(old_365, nullptr);
  const std::string version = pipeline->CalGenVersions()[0];
  // A new LUT file whose prediction ranges of band 500 are not numbers.
  std::string lut = std::regex_replace(BuildSampleSmoothCalLut(),
                                       std::regex(R"((\n500 \d+\n)-1000 -4\.5 )"), "$1-1000 nan ");
  ASSERT_NE(lut, BuildSampleSmoothCalLut());
  lut = std::regex_replace(lut, std::regex("version : [^\n]*"), "version : lut 2.0");
  WriteWholeFile(Host(SmoothCalLutDevicePath(model_.name).c_str()), lut);

  LogCapture log;
  const auto [xcal, scal] = pipeline->GenerateCal(nullptr, "", "", "", "", "", false);
  EXPECT_EQ(xcal, OK);
  EXPECT_EQ(scal, FAIL);
  EXPECT_TRUE(log.Contains(ERROR, "GenerateSmoothCal: dbv bands refused, their tables kept: 500"));
  EXPECT_EQ(store->GetRrRegamma(0, 120, 500, RR_REGAMMA_SOURCE_CALIBRATION).lock(), old_500);
  const auto new_365 = store->GetRrRegamma(0, 120, 365, RR_REGAMMA_SOURCE_CALIBRATION).lock();
  ASSERT_NE(new_365, nullptr);
  EXPECT_NE(new_365, old_365);
  EXPECT_EQ(pipeline->CalGenVersions()[0], version);
}

// Every write-back of a generated calibration goes where the loader reads
// and holds only factory tables: at creation and for service operation
// 20000. The plugin version a skipped cross-calibration keeps is the one the
// file recorded.
TEST_F(GenerateCalTest, WriteBacksGoWhereTheLoaderReads) {
  DdicReaderInterface::SetAicalPluginVersion("plugin-7");
  // A golden file of the panel model with a DPP table: a golden table, not a
  // factory one.
  const std::string golden = "/vendor/etc/display_golden_" + model_.name + "_cal";
  {
    TavoLibrary library({});
    auto pipeline = Create(library);
    auto store = pipeline->NewCalData();
    auto eotf = std::make_shared<tavo::TavoPipeline::CalDataPtr::element_type::EotfConfig>();
    ASSERT_EQ(pipeline->EotfStage().Encoder().PopulateLinear(*eotf), 0);
    store->AddEotf(Dataspace::TRANSFER_GAMMA2_2, eotf);
    root_.Prepare(golden + "0.txt");
    ASSERT_EQ(store->SaveToProto(golden + "0", true, false), 0);
  }
  // The factory file in text form, with an older smooth-calibration version:
  // the next creation runs the smooth calibration and skips the
  // cross-calibration.
  const std::string text = Host("/mnt/vendor/persist/display/factory_cal0.txt");
  {
    FileStorage storage;
    ASSERT_EQ(storage.LoadBinary(Host(kFactory)), 0);
    EXPECT_EQ(storage.Message().metadata().aical_plugin_ver(), "plugin-7");
    storage.Message().mutable_metadata()->set_scal_ver("older");
    ASSERT_EQ(storage.SaveText(text), 0);
    ASSERT_TRUE(std::filesystem::remove(Host(kFactory)));
  }
  auto saved = [&](const std::string& file) {
    FileStorage storage;
    EXPECT_EQ(storage.LoadText(file), 0);
    return storage.Message();
  };
  {
    LogCapture log;
    TavoLibrary library({ModelDisplayInfo(model_, 0)});
    auto pipeline = library.GetPipelineImpl(0);
    ASSERT_NE(pipeline, nullptr);
    EXPECT_TRUE(log.Contains(INFO, "xcal returned status = SKIPPED"));
    EXPECT_TRUE(log.Contains(INFO, "smoothcal returned status = SUCCESSFUL"));
    EXPECT_TRUE(pipeline->GetCalibrationInfo().golden_cal);
    EXPECT_FALSE(std::filesystem::exists(Host(kFactory)));
    const auto message = saved(text);
    EXPECT_EQ(message.metadata().aical_plugin_ver(), "plugin-7");
    EXPECT_NE(message.metadata().scal_ver(), "older");
    EXPECT_FALSE(message.has_dpp());

    // Operation 20000 the same way.
    android::sp<TavoService> service = new TavoService(&library);
    std::vector<double> reply;
    const auto before = std::filesystem::last_write_time(text);
    EXPECT_EQ(service->LumetraTransaction(20000, {}, &reply), 0);
    EXPECT_FALSE(std::filesystem::exists(Host(kFactory)));
    EXPECT_NE(std::filesystem::last_write_time(text), before);
    EXPECT_FALSE(saved(text).has_dpp());
  }
  DdicReaderInterface::SetAicalPluginVersion("");
}

}  // namespace
}  // namespace lumetra::test
