// Loading calibration and colour-data files into the calibration store.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "common/lumetra_3dlut_threadpool.h"
#include "kest/store/kest_calibration_data.h"
#include "platform/device_path.h"
#include "support/log_capture.h"
#include "support/panel_fixture.h"
#include "support/store_pipeline.h"
#include "support/temp_dir.h"

namespace lumetra::test {
namespace {

using android::base::ERROR;
using android::base::INFO;
using android::base::WARNING;
namespace pb = ::lumetra::proto;
namespace pbt = ::lumetra::proto::tavo;

// The tests load the factory and golden files with the colour-data flag false, and the colour-data
// and panel-configuration files with it true.
const CalFileDesc& kFactory = kSampleFactoryFile;
const CalFileDesc& kGolden = kSampleGoldenFile;
const CalFileDesc& kColorData = kSampleColorDataFile;
const CalFileDesc& kPanelConfig = kSamplePanelConfigFile;

// Gives each test a temporary device root for the files it writes, plus a panel model, display and
// pipeline from which stores are made. Tests that read the checked-in sample panel move the device
// root there and put it back afterwards.
class LoadingTest : public ::testing::Test {
 protected:
  LoadingTest()
      : model_(PanelModel::Sample()),
        display_(SampleDisplayInfo(model_)),
        pipeline_(model_.name, model_.serial) {}

  // Each store starts empty but shares the fixture's pipeline and display, so a test can load the
  // same files into several stores and compare them.
  std::unique_ptr<Store> NewStore() { return std::make_unique<Store>(pipeline_, display_); }

  // Writes `message` as the descriptor's file of display 0.
  void Write(const CalFileDesc& desc, const CalibrationMessage& message, bool text = false) {
    // The 0 is the display number the tests pass to LoadFromProto. The extension has to agree with
    // the format written, because the loader looks for .txt and .pb files under the same prefix.
    const std::string path = root_.Prepare(desc.prefix + "0" + (text ? ".txt" : ".pb"));
    ASSERT_TRUE(text ? WriteTextFile(message, path) : WriteBinaryFile(message, path));
  }

  // What the store should hold for each table of a file, checked against
  // the stage conversions of the file's tables.
  void ExpectEveryEntryStored(const Store& store, const CalibrationMessage& m, bool color_data) {
    // Each section below works alike: parse the file's key, convert its table with the pipeline
    // stage, look the entry up under the in-memory key and compare by value. A failed ASSERT
    // leaves only this helper, so the calling test carries on.
    const StorePipeline& p = pipeline_;
    for (const auto& [key, lut] : m.dpp().eotfs()) {
      pb::Transfer tf;
      ASSERT_TRUE(pb::Transfer_Parse(key, &tf));
      Store::EotfConfig expected;
      // The conversion status is asserted first. Otherwise a table the stage refuses would leave
      // `expected` only partly filled, and the comparison would mean little.
      ASSERT_EQ(p.EotfStage().Encoder().PopulateFromProto(expected, lut), 0);
      // The getters return weak handles. lock() yields null when there is no entry, which is why
      // the null check comes before the dereference.
      auto stored = store.GetEotf(Store::HwcTfFromProtoTf(tf)).lock();
      ASSERT_NE(stored, nullptr) << key;
      EXPECT_EQ(*stored, expected) << key;
    }
    for (const auto& [key, transform] : m.dpp().gms()) {
      StoreStorage s;
      pb::Standard from = pb::STANDARD_UNSPECIFIED, to = pb::STANDARD_UNSPECIFIED;
      // These keys hold two names joined by a comma, as in
      // "STANDARD_DCI_P3,LUT3D_TARGET_P3_NATIVE". The parser fills both outputs, and their types
      // decide which enumeration each half is read as.
      ASSERT_EQ(s.StandardPairParse(key, from, to), 0);
      Store::GmConfig expected;
      ASSERT_EQ(p.GmStage().PopulateFromProto(expected, transform), 0);
      auto stored =
          store.GetGm(Store::HwcStdFromProtoStd(from), Store::HwcStdFromProtoStd(to)).lock();
      ASSERT_NE(stored, nullptr) << key;
      EXPECT_EQ(*stored, expected) << key;
    }
    for (const auto& [key, lut] : m.dpp().oetfs()) {
      pb::Transfer tf;
      ASSERT_TRUE(pb::Transfer_Parse(key, &tf));
      Store::OetfConfig expected;
      ASSERT_EQ(p.OetfStage().Encoder().PopulateFromProto(expected, lut), 0);
      auto stored = store.GetOetf(Store::HwcTfFromProtoTf(tf)).lock();
      ASSERT_NE(stored, nullptr) << key;
      EXPECT_EQ(*stored, expected) << key;
    }
    // Encodes the three channels one by one, as a regamma holds a separate curve for each. It uses
    // EXPECT because ASSERT cannot be used in a function that returns a value.
    const auto regamma_of = [&p](const pb::FlexTransferLutRgb& lut) {
      Store::RegammaConfig r;
      EXPECT_EQ(p.RegammaStage().Encoder().PopulateFromProto(r.r, lut.r()), 0);
      EXPECT_EQ(p.RegammaStage().Encoder().PopulateFromProto(r.g, lut.g()), 0);
      EXPECT_EQ(p.RegammaStage().Encoder().PopulateFromProto(r.b, lut.b()), 0);
      return r;
    };
    for (const auto& [mode_key, dqe] : m.dqes()) {
      pb::BrightnessMode file_bm;
      ASSERT_TRUE(pb::BrightnessMode_Parse(mode_key, &file_bm));
      // The cast relies on the file's brightness modes and the in-memory ones having the same
      // numbers.
      const auto bm = static_cast<BrightnessMode>(file_bm);
      StoreStorage s;
      for (const auto& [key, lut] : dqe.cgcs()) {
        pb::Standard standard = pb::STANDARD_UNSPECIFIED;
        pb::Lut3dTarget target = pb::LUT3D_TARGET_P3_NATIVE;
        ASSERT_EQ(s.StandardPairParse(key, standard, target), 0);
        const Dataspace ds = Store::HwcStdFromProtoStd(standard);
        Store::CgcConfig expected;
        ASSERT_EQ(p.CgcStage().PopulateFromProto(expected, lut), 0);
        // In colour data this target is the comfort-view table, not an ordinary CGC. The file's
        // table has to be stored unchanged as level 10. Levels 1 to 9 are generated and have no
        // counterpart in the file, so only their presence is checked. The `continue` then skips
        // the ordinary CGC look-up.
        if (color_data && target == pb::LUT3D_TARGET_P3_EXPERIMENT) {
          auto strongest = store.GetComfortViewCgcStageConfig(bm, ds, 10);
          ASSERT_NE(strongest, nullptr) << key;
          EXPECT_EQ(*strongest, expected);
          for (int16_t level = 1; level < 10; ++level) {
            EXPECT_NE(store.GetComfortViewCgcStageConfig(bm, ds, level), nullptr) << level;
          }
          continue;
        }
        // Targets below 100 are native and belong to calibration files; those from 100 up belong
        // to colour data. The entry is skipped when the two flags are equal: target 100 in a
        // calibration file gives native false and color_data false, so it is skipped, while in
        // colour data it is checked.
        const bool native = target < 100;
        if (native == color_data) continue;  // not read by this flow
        auto stored = store.GetCgc(bm, ds, Store::Lut3dTargetFromProtoTarget(target)).lock();
        ASSERT_NE(stored, nullptr) << key;
        EXPECT_EQ(*stored, expected) << key;
        // A combined CGC is stored 100 above its colour-data target, so 100 leads to 200. It
        // exists only if a calibration CGC was loaded before, so callers checking colour-data CGCs
        // must load a calibration file first.
        if (color_data) {
          // A calibration CGC of the mode was there, so the combination is.
          EXPECT_FALSE(store.GetCgc(bm, ds, static_cast<Lut3dTarget>(target + 100)).expired())
              << key;
        }
      }
      // The remaining tables of a brightness mode are checked for calibration files only.
      if (color_data) continue;
      // The DQE control is optional in a file. When it is absent nothing is asserted, since
      // another file may have supplied one.
      if (dqe.has_dqe_ctrl()) {
        Store::DqeCtrlConfig expected;
        ASSERT_EQ(p.DqeCtrlStage().PopulateFromProto(expected, dqe.dqe_ctrl()), 0);
        auto stored = store.GetDqeCtrl(bm).lock();
        ASSERT_NE(stored, nullptr);
        EXPECT_EQ(*stored, expected);
      }
      for (const auto& [key, lut] : dqe.degammas()) {
        pb::Transfer tf;
        ASSERT_TRUE(pb::Transfer_Parse(key, &tf));
        Store::DegammaConfig expected;
        ASSERT_EQ(p.DegammaStage().Encoder().PopulateFromProto(expected, lut), 0);
        auto stored = store.GetDegamma(bm, Store::HwcTfFromProtoTf(tf)).lock();
        ASSERT_NE(stored, nullptr) << key;
        EXPECT_EQ(*stored, expected) << key;
      }
      for (const auto& [key, transform] : dqe.lms()) {
        pb::Standard from = pb::STANDARD_UNSPECIFIED, to = pb::STANDARD_UNSPECIFIED;
        ASSERT_EQ(s.StandardPairParse(key, from, to), 0);
        Store::LmConfig expected;
        ASSERT_EQ(p.LmStage().PopulateFromProto(expected, transform), 0);
        auto stored =
            store.GetLm(bm, Store::HwcStdFromProtoStd(from), Store::HwcStdFromProtoStd(to)).lock();
        ASSERT_NE(stored, nullptr) << key;
        EXPECT_EQ(*stored, expected) << key;
      }
      // Keys have to be regamma target names here. A version-1.0.0 file, which names its regamma
      // by transfer, would stop at the ASSERT, so this helper does not suit such files.
      for (const auto& [key, lut] : dqe.regammas()) {
        pb::RegammaTarget target;
        ASSERT_TRUE(pb::RegammaTarget_Parse(key, &target));
        auto stored = store.GetRegamma(bm, static_cast<RegammaTarget>(target)).lock();
        ASSERT_NE(stored, nullptr) << key;
        EXPECT_EQ(*stored, regamma_of(lut)) << key;
      }
    }
    // Refresh-rate regammas are looked up by source, so calibration and colour-data entries for
    // the same rates are told apart.
    const auto source = color_data ? RR_REGAMMA_SOURCE_COLOR_DATA : RR_REGAMMA_SOURCE_CALIBRATION;
    for (const pbt::CompensationRegammaSoC& e : m.comp_regamma_luts()) {
      const pb::CompensationRegammaHeader& h = e.header();
      if (h.type() == pb::REGAMMA_LHBM) {
        // Entries for LHBM are expected from colour data only. They are found by both rates
        // together with the two ends of their DBV range.
        if (!color_data) continue;
        auto stored = store
                          .GetLhbmRegamma(h.operation_rate(), h.refresh_rate(),
                                          h.context_lhbm().dbv_low(), h.context_lhbm().dbv_high())
                          .lock();
        ASSERT_NE(stored, nullptr);
        EXPECT_EQ(*stored, regamma_of(e.regamma_lut()));
      } else if (h.type() == pb::REGAMMA_REFRESH_RATE) {
        const pb::RrCompensationContext& c = h.context_rr();
        // The look-up below returns a plain pointer to a list instead of a weak handle, so the
        // store's mutex is held until the list has been walked.
        std::lock_guard<std::mutex> lock(store.Mutex());
        const Store::RrRegammaList* list =
            store.FindRrRegammas(h.operation_rate(), h.refresh_rate(), source, true);
        ASSERT_NE(list, nullptr);
        // A calibration load discards the temperature range and stores 0 and 0, so those are the
        // values to search for whatever the file says.
        const uint32_t low = color_data ? c.temp_low() : 0;
        const uint32_t high = color_data ? c.temp_high() : 0;
        bool found = false;
        for (const auto& entry : *list) {
          // A list holds entries for several DBVs and temperature ranges. All three numbers must
          // match, or the curve of another range would be compared.
          if (entry.dbv != c.dbv() || entry.temp_low != low || entry.temp_high != high) continue;
          found = true;
          EXPECT_EQ(*entry.regamma, regamma_of(e.regamma_lut()));
        }
        EXPECT_TRUE(found) << h.refresh_rate() << " " << c.dbv() << " [" << low << "," << high
                           << "]";
      }
    }
  }

  // The declaration order matters: model_ has to come before display_ and pipeline_, because their
  // initialisers read it and members are built in the order they are declared.
  ScopedDeviceRoot root_;
  PanelModel model_;
  DisplayInfo display_;
  StorePipeline pipeline_;
};

// Every entry of every file of the checked-in sample panel is stored by a
// load of that file, and a load of the whole set logs no error.
TEST_F(LoadingTest, EveryEntryOfTheSamplePanelIsStored) {
  platform::SetDeviceRoot(std::string(LUMETRA_SOURCE_DIR) + "/data/sample_panel");
  // The store loads the checked-in files, but the expectations come from messages built here, so
  // the two must agree. Index 0 is the factory file, 1 the golden file, 2 the colour data and 3
  // the panel configuration.
  const std::vector<SamplePanelFile> files = BuildSamplePanel(model_, 0);
  ASSERT_EQ(files.size(), 4u);
  // Each file alone; colour data needs the calibration CGCs it combines
  // with, and its temperature-ranged regammas the panel's DBV ranges.
  for (const auto& [file, desc, color] :
       {std::tuple{0, kFactory, false}, std::tuple{1, kGolden, false},
        std::tuple{3, kPanelConfig, true}}) {
    // Names the file in any failure below, since the same helper runs for all three.
    SCOPED_TRACE(files[file].device_path);
    auto store = NewStore();
    LogCapture log;
    ASSERT_EQ(store->LoadFromProto(desc, color, 0), 0);
    EXPECT_EQ(log.Count(ERROR), 0u);
    ExpectEveryEntryStored(*store, files[file].message, color);
  }

  auto store = NewStore();
  LogCapture log;
  std::string serial;
  // The factory file goes first because the colour data is combined with its native CGCs. The
  // panel configuration follows with the DBV ranges that the temperature look-ups further down
  // depend on.
  ASSERT_EQ(store->LoadFromProto(kFactory, false, 0, &serial), 0);
  EXPECT_EQ(serial, model_.serial);
  ASSERT_EQ(store->LoadFromProto(kColorData, true, 0), 0);
  ASSERT_EQ(store->LoadFromProto(kPanelConfig, true, 0), 0);
  // The message expression is evaluated only when the comparison fails, so indexing element 0
  // never touches an empty list.
  EXPECT_EQ(log.Count(ERROR), 0u) << log.Messages(ERROR)[0];
  ExpectEveryEntryStored(*store, files[0].message, false);
  ExpectEveryEntryStored(*store, files[2].message, true);
  ExpectEveryEntryStored(*store, files[3].message, true);

  // Both temperature ranges of the colour data's refresh-rate regammas
  // serve their temperatures once the panel's DBV ranges are known.
  const uint32_t rate = model_.refresh_rates.back();
  // Both calls use the same rates and DBV 800 and differ only in temperature, 20 against 50. The
  // curves must differ too, which shows that temperature selects the entry.
  auto cool = store->GetRrRegammaForRange(rate, rate, 800, 20, RR_REGAMMA_SOURCE_COLOR_DATA).lock();
  auto warm = store->GetRrRegammaForRange(rate, rate, 800, 50, RR_REGAMMA_SOURCE_COLOR_DATA).lock();
  ASSERT_NE(cool, nullptr);
  ASSERT_NE(warm, nullptr);
  EXPECT_NE(*cool, *warm);
  // The factory's calibration-file regammas are found without temperature.
  EXPECT_NE(
      store
          ->GetRrRegammaForRange(60, 60, 2400, Store::kNoTemperature, RR_REGAMMA_SOURCE_CALIBRATION)
          .lock(),
      nullptr);
  // The panel data took the factory's gamuts and the panel's tables.
  {
    DisplayData& panel = store->GetDisplayData();
    // The panel data is guarded by its own mutex, not the store's. The enclosing braces release it
    // before the store is used again.
    std::lock_guard<std::mutex> lock(panel.mutex_);
    EXPECT_FALSE(panel.post_cal_gamuts_[BM_NOMINAL].IsUnset());
    EXPECT_FALSE(panel.pre_cal_gamuts_[BM_HBM].IsUnset());
    EXPECT_EQ(panel.rr_dbv_ranges_.size(), 4u);
    EXPECT_NE(panel.hdr_config_, nullptr);
    EXPECT_FALSE(panel.lhbm_nits_.empty());
  }
  std::string dump;
  store->ConfigSources().DumpSource(dump, "", ConfigTypeID::Cgc);
  // Both contributing files are listed, and the golden file is absent because this store never
  // loaded it.
  EXPECT_EQ(dump, " Factory ColorData\n");
  // The factory's refresh-rate regammas, indexed by the panel configuration's
  // ranges of their own refresh rates (60 Hz: 0 and 1, 120 Hz: 2 and 3).
  dump.clear();
  store->DumpRrRegamma(dump, false, RR_REGAMMA_SOURCE_CALIBRATION);
  std::string expected = "\t\tRefresh Rate REGAMMA\n\t\t\tSource: Factory\n";
  for (const auto& [rate, ranges] :
       {std::pair{60, std::pair{0, 1}}, std::pair{120, std::pair{2, 3}}}) {
    expected += "\t\t<operation rate: " + std::to_string(rate) +
                ", refresh rate: " + std::to_string(rate) + ">\n";
    for (const auto& [dbv, range] :
         {std::pair{800, ranges.first}, std::pair{2400, ranges.second}}) {
      // For 60 Hz, DBV 800 falls in range 0 and 2400 in range 1; for 120 Hz they fall in 2 and 3.
      // Temperatures are 0 because these regammas came from a calibration file.
      expected += "\t\t\tdbv: " + std::to_string(dbv) + ", range: " + std::to_string(range) +
                  ", temp_low: 0 temp_high: 0, @\n";
    }
  }
  std::string masked = dump;
  // Erases what stands between each '@' and the end of its line, as addresses change from run to
  // run. With '@' at 10 and the newline at 16, it removes 16 - 10 - 1 = 5 characters from position
  // 11. The search resumes after the '@', so the loop moves on.
  for (size_t at = masked.find('@'); at != std::string::npos; at = masked.find('@', at + 1)) {
    masked.erase(at + 1, masked.find('\n', at) - at - 1);  // the addresses
  }
  EXPECT_EQ(masked, expected);
  // Points the device root back at the fixture's temporary directory, so the sample directory does
  // not stay selected.
  platform::SetDeviceRoot(root_.root());
}

// The colour-data flow's generated tables (comfort-view levels 1..9, the
// combined CGCs) are made on the 3D-LUT pool; with the pool held by another
// job they are made on the loading thread, with the same bits.
TEST_F(LoadingTest, GeneratedCgcsAreTheSameOnThePoolAndOnTheLoadingThread) {
  platform::SetDeviceRoot(std::string(LUMETRA_SOURCE_DIR) + "/data/sample_panel");
  const auto load = [&](bool hold) {
    auto store = NewStore();
    // TryAcquire runs only when `hold` is set, because && stops at a false left side. The check
    // that `held` equals `hold` also fails if the pool was already taken, in which case the two
    // loads would not exercise different paths.
    const bool held =
        hold && colormath::Lut3dThreadPool::TryAcquire(colormath::Lut3dThreadPool::Pool());
    EXPECT_EQ(held, hold);
    EXPECT_EQ(store->LoadFromProto(kFactory, false, 0), 0);
    EXPECT_EQ(store->LoadFromProto(kColorData, true, 0), 0);
    // Gives the pool back. Without this it would stay occupied for any later load in the same
    // process.
    if (held) colormath::Lut3dThreadPool::Join(colormath::Lut3dThreadPool::Pool());
    return store;
  };
  const auto on_pool = load(false);
  const auto on_thread = load(true);
  // Tables missing from both stores are skipped below, so two stores that generated nothing would
  // compare as equal. These counters rule that out at the end.
  size_t levels = 0;
  size_t combined = 0;
  for (BrightnessMode bm : {BM_NOMINAL, BM_HBM}) {
    for (int16_t level = 1; level <= 10; ++level) {
      auto a = on_pool->GetComfortViewCgcStageConfig(bm, Dataspace::STANDARD_DCI_P3, level);
      auto b = on_thread->GetComfortViewCgcStageConfig(bm, Dataspace::STANDARD_DCI_P3, level);
      // Presence has to match before contents are compared. It stops the test here because the
      // dereference below needs both pointers.
      ASSERT_EQ(a == nullptr, b == nullptr) << level;
      if (a == nullptr) continue;
      EXPECT_EQ(*a, *b) << level;
      ++levels;
    }
    // Combined CGCs sit 100 above their colour-data targets, which start at 100, so this range
    // covers the results for targets 100 to 199.
    for (uint32_t target = 200; target < 300; ++target) {
      auto a =
          on_pool->GetCgc(bm, Dataspace::STANDARD_DCI_P3, static_cast<Lut3dTarget>(target)).lock();
      auto b = on_thread->GetCgc(bm, Dataspace::STANDARD_DCI_P3, static_cast<Lut3dTarget>(target))
                   .lock();
      ASSERT_EQ(a == nullptr, b == nullptr) << target;
      if (a == nullptr) continue;
      EXPECT_EQ(*a, *b) << target;
      ++combined;
    }
  }
  // Ten is one complete set of comfort-view levels for a single brightness mode.
  EXPECT_GE(levels, 10u);
  EXPECT_GE(combined, 2u);
  platform::SetDeviceRoot(root_.root());
}

TEST_F(LoadingTest, ARefusedFactoryFileChangesNothingAndGoldenStillSuppliesEverything) {
  CalibrationMessage factory = BuildFactoryCalibration(model_);
  // Everything before the HBM regamma converts; the HBM regamma holds 129
  // points per channel, which the whole-file check accepts and the regamma
  // stage refuses.
  std::vector<uint32_t> positions;
  // Steps of 128 from 0 to 16384 inclusive give 16384 / 128 + 1 = 129 positions.
  for (uint32_t x = 0; x <= 16384; x += 128) positions.push_back(x);
  pb::FlexTransferLutRgb short_lut;
  for (auto* channel : {short_lut.mutable_r(), short_lut.mutable_g(), short_lut.mutable_b()}) {
    *channel = MakeTransferLut(kRegammaFormat, positions, [](double v) { return v; });
  }
  (*(*factory.mutable_dqes())["BM_HBM"].mutable_regammas())["REGAMMA_TARGET_NATIVE"] = short_lut;
  *(*factory.mutable_dqes())["BM_NOMINAL"].mutable_dqe_ctrl() = BuildDqeCtrl();
  // Besides the bad HBM regamma, the file now carries a usable DQE control for BM_NOMINAL. Its
  // absence after the load shows that tables already converted are dropped with the rest.
  Write(kFactory, factory);
  const CalibrationMessage golden = BuildGoldenCalibration(model_);
  Write(kGolden, golden);

  auto store = NewStore();
  LogCapture log;
  std::string serial = "untouched";
  EXPECT_EQ(store->LoadFromProto(kFactory, false, 0, &serial), -22);
  EXPECT_TRUE(log.Contains(ERROR, "load sdr dqe data failed for bm: 1 error: -22"));
  EXPECT_TRUE(log.Contains(ERROR, "failed to convert calibration data error: -22"));
  // Output strings are written only by a successful load, so the caller's earlier value survives.
  EXPECT_EQ(serial, "untouched");
  // The modified flag must stay clear, or the pipeline would recompute for a load that changed
  // nothing.
  EXPECT_FALSE(store->IsModified());
  EXPECT_TRUE(
      store->GetCgc(BM_NOMINAL, Dataspace::STANDARD_DCI_P3, LUT3D_TARGET_P3_NATIVE).expired());
  EXPECT_TRUE(store->GetRegamma(BM_NOMINAL, REGAMMA_TARGET_NATIVE).expired());
  EXPECT_TRUE(store->GetDqeCtrl(BM_NOMINAL).expired());
  std::vector<double> listed;
  store->ListRrRegammaKey(listed, RR_REGAMMA_SOURCE_CALIBRATION);
  EXPECT_TRUE(listed.empty());
  for (ConfigTypeID kind :
       {ConfigTypeID::Cgc, ConfigTypeID::Regamma, ConfigTypeID::DqeCtrl, ConfigTypeID::RrRegamma}) {
    // The recorded sources matter as much as the tables. If the refused file were listed as the
    // source of a kind, the golden load below would leave that kind to the factory and it would
    // stay empty.
    EXPECT_TRUE(store->ConfigSources().Sources(kind).empty());
  }
  {
    // This lock is scoped so that it is released before the golden load, which writes the same
    // panel data.
    DisplayData& panel = store->GetDisplayData();
    std::lock_guard<std::mutex> lock(panel.mutex_);
    EXPECT_TRUE(panel.post_cal_gamuts_[BM_NOMINAL].IsUnset());
    EXPECT_TRUE(panel.pre_cal_gamuts_[BM_NOMINAL].IsUnset());
    EXPECT_TRUE(panel.lhbm_nits_.empty());
    EXPECT_TRUE(panel.config_sources_.Sources(ConfigTypeID::PostCalGamut).empty());
  }

  // The golden file now supplies what the factory file would have.
  ASSERT_EQ(store->LoadFromProto(kGolden, false, 0), 0);
  ExpectEveryEntryStored(*store, golden, false);
  DisplayData& panel = store->GetDisplayData();
  std::lock_guard<std::mutex> lock(panel.mutex_);
  EXPECT_FALSE(panel.post_cal_gamuts_[BM_NOMINAL].IsUnset());
}

TEST_F(LoadingTest, ARefusedColorDataFileChangesNothing) {
  platform::SetDeviceRoot(std::string(LUMETRA_SOURCE_DIR) + "/data/sample_panel");
  auto store = NewStore();
  // The factory file is loaded from the sample panel first, so the store has contents that the
  // refused file must leave alone. The device root then moves to the temporary directory holding
  // the damaged file.
  ASSERT_EQ(store->LoadFromProto(kFactory, false, 0), 0);
  platform::SetDeviceRoot(root_.root());
  CalibrationMessage color = BuildColorData(model_);
  // Adds the panel configuration's display section to the same file. One refusal then has to keep
  // back the DBV ranges and HDR configuration as well as the CGCs.
  color.mutable_display()->MergeFrom(BuildPanelConfig(model_).display());
  // The HBM boost CGC is the last one read; its descriptor is not the
  // stage's, which the whole-file check does not look at.
  auto& hbm = *(*color.mutable_dqes())["BM_HBM"].mutable_cgcs();
  hbm["STANDARD_DCI_P3,LUT3D_TARGET_P3_EXPERIMENT"].mutable_r()->mutable_desc()->set_int_bit(15);
  Write(kColorData, color);
  // Clears the flag set by the factory load. Otherwise the IsModified check below could not tell
  // that load from the refused one.
  store->TakeModified();

  LogCapture log;
  EXPECT_NE(store->LoadFromProto(kColorData, true, 0), 0);
  // Only the start of the message is matched, because the error number follows it and this test
  // does not fix that number.
  EXPECT_TRUE(log.ContainsSubstr(ERROR, "cv cgc max pb load failed error: "));
  EXPECT_FALSE(store->IsModified());
  std::vector<double> listed;
  store->ListLhbmRegammaRange(listed);
  store->ListRrRegammaKey(listed, RR_REGAMMA_SOURCE_COLOR_DATA);
  EXPECT_TRUE(listed.empty());
  // The damaged table belongs to BM_HBM, yet the BM_NOMINAL tables must be missing too, since the
  // file is taken as a whole or not at all.
  EXPECT_EQ(store->GetComfortViewCgcStageConfig(BM_NOMINAL, Dataspace::STANDARD_DCI_P3, 10),
            nullptr);
  EXPECT_TRUE(
      store->GetCgc(BM_NOMINAL, Dataspace::STANDARD_DCI_P3, LUT3D_TARGET_P3_ADAPTIVE).expired());
  // Asks about colour data alone instead of expecting an empty set, because the factory file is
  // already a source of CGCs here.
  EXPECT_TRUE(
      store->ConfigSources().Sources(ConfigTypeID::Cgc).count(CalFileSourceType::ColorData) == 0);
  DisplayData& panel = store->GetDisplayData();
  std::lock_guard<std::mutex> lock(panel.mutex_);
  EXPECT_TRUE(panel.rr_dbv_ranges_.empty());
  EXPECT_EQ(panel.hdr_config_, nullptr);
}

// A DQE control that fails to convert is treated differently from a bad regamma or CGC: the error
// is logged and the rest of the file is still loaded. Its kind gets no source, so a later golden
// file can fill it.
TEST_F(LoadingTest, AFailedDqeControlLeavesItsKindOpen) {
  CalibrationMessage factory = BuildFactoryCalibration(model_);
  pbt::DqeCtrl bad = BuildDqeCtrl();
  bad.mutable_regamma_dither()->set_frame_mode(3);
  *(*factory.mutable_dqes())["BM_NOMINAL"].mutable_dqe_ctrl() = bad;
  Write(kFactory, factory);
  const CalibrationMessage golden = BuildGoldenCalibration(model_);
  Write(kGolden, golden);

  auto store = NewStore();
  LogCapture log;
  // The load still succeeds although the stage refused frame mode 3.
  ASSERT_EQ(store->LoadFromProto(kFactory, false, 0), 0);
  EXPECT_TRUE(log.ContainsSubstr(ERROR, "dqe ctrl load failed error: -22"));
  EXPECT_TRUE(store->GetDqeCtrl(BM_NOMINAL).expired());
  EXPECT_TRUE(store->ConfigSources().Sources(ConfigTypeID::DqeCtrl).empty());
  ASSERT_EQ(store->LoadFromProto(kGolden, false, 0), 0);
  // Both modes now come from the golden file, including the one whose factory control was refused.
  EXPECT_FALSE(store->GetDqeCtrl(BM_NOMINAL).expired());
  EXPECT_FALSE(store->GetDqeCtrl(BM_HBM).expired());
}

// Once the factory file has supplied a kind, the golden file leaves it alone, and it fills only
// kinds the factory file lacked. The golden file's OETFs are copied into the factory message so
// that one kind is present in both, while the EOTFs come from the golden file alone.
TEST_F(LoadingTest, FactoryPrecedencePerKindAndNativeCgc) {
  CalibrationMessage factory = BuildFactoryCalibration(model_);
  const CalibrationMessage golden = BuildGoldenCalibration(model_);
  *factory.mutable_dpp()->mutable_oetfs() = golden.dpp().oetfs();
  Write(kFactory, factory);
  Write(kGolden, golden);
  auto store = NewStore();
  ASSERT_EQ(store->LoadFromProto(kFactory, false, 0), 0);
  // The comparisons below are between pointers, so they test that the very same object is still
  // stored, not merely an equal one. Holding these shared pointers keeps the old objects alive, so
  // a new table cannot turn up at the same address.
  const auto factory_cgc =
      store->GetCgc(BM_NOMINAL, Dataspace::STANDARD_DCI_P3, LUT3D_TARGET_P3_NATIVE).lock();
  const auto factory_oetf = store->GetOetf(Dataspace::TRANSFER_SRGB).lock();
  const auto factory_regamma = store->GetRegamma(BM_HBM, REGAMMA_TARGET_NATIVE).lock();
  ASSERT_NE(factory_cgc, nullptr);
  ASSERT_NE(factory_oetf, nullptr);
  ASSERT_EQ(store->LoadFromProto(kGolden, false, 0), 0);
  EXPECT_EQ(store->GetCgc(BM_NOMINAL, Dataspace::STANDARD_DCI_P3, LUT3D_TARGET_P3_NATIVE).lock(),
            factory_cgc);
  EXPECT_EQ(store->GetOetf(Dataspace::TRANSFER_SRGB).lock(), factory_oetf);
  EXPECT_EQ(store->GetRegamma(BM_HBM, REGAMMA_TARGET_NATIVE).lock(), factory_regamma);
  EXPECT_FALSE(store->GetEotf(Dataspace::TRANSFER_SRGB).expired());  // the golden file's
  EXPECT_EQ(store->ConfigSources().Sources(ConfigTypeID::Eotf),
            std::set<CalFileSourceType>{CalFileSourceType::Golden});
  EXPECT_EQ(store->ConfigSources().Sources(ConfigTypeID::Oetf),
            std::set<CalFileSourceType>{CalFileSourceType::Factory});
  // A second factory file replaces the native CGC.
  ASSERT_EQ(store->LoadFromProto(kFactory, false, 0), 0);
  // The reloaded table has the same contents but is a new object, which is how the replacement is
  // noticed.
  EXPECT_NE(store->GetCgc(BM_NOMINAL, Dataspace::STANDARD_DCI_P3, LUT3D_TARGET_P3_NATIVE).lock(),
            factory_cgc);
}

TEST_F(LoadingTest, CalibrationFileRefreshRateRegammasKeepNoTemperature) {
  CalibrationMessage factory = BuildFactoryCalibration(model_);
  factory.clear_comp_regamma_luts();
  // Two entries with the same rates and DBV that differ only in temperature range. Calibration
  // files keep no range, so both end up under one key. The opposite offsets make it possible to
  // tell which curve survived.
  for (const auto& [low, high, offset] :
       {std::tuple{20u, 40u, 0.01}, std::tuple{41u, 60u, -0.01}}) {
    pbt::CompensationRegammaSoC* e = factory.add_comp_regamma_luts();
    e->mutable_header()->set_type(pb::REGAMMA_REFRESH_RATE);
    e->mutable_header()->set_operation_rate(120);
    e->mutable_header()->set_refresh_rate(120);
    e->mutable_header()->mutable_context_rr()->set_dbv(800);
    e->mutable_header()->mutable_context_rr()->set_temp_low(low);
    e->mutable_header()->mutable_context_rr()->set_temp_high(high);
    *e->mutable_regamma_lut() = BuildNativeRegamma(model_, offset);
  }
  Write(kFactory, factory);
  auto store = NewStore();
  LogCapture log;
  ASSERT_EQ(store->LoadFromProto(kFactory, false, 0), 0);
  // The warning names both ranges, the dropped one first, because afterwards the store holds no
  // trace of the collision.
  EXPECT_EQ(log.Messages(WARNING),
            std::vector<std::string>{
                "rr regamma (op_hz,hz,dbv)=(120,120,800) of temperature range [20,40] replaced by "
                "the one of temperature range [41,60]: calibration files keep no temperature "
                "range"});
  std::vector<double> listed;
  store->ListRrRegammaKeyEx(listed, RR_REGAMMA_SOURCE_CALIBRATION);
  // One record of four numbers is left; two stored entries would have produced eight.
  EXPECT_EQ(listed, (std::vector<double>{120, 120, 800, -1}));
  Store::RegammaConfig second;
  // Rebuilds the curve of the second entry from its offset of -0.01, since the entry read last is
  // the one that stays.
  const pb::FlexTransferLutRgb lut = BuildNativeRegamma(model_, -0.01);
  pipeline_.RegammaStage().Encoder().PopulateFromProto(second.r, lut.r());
  pipeline_.RegammaStage().Encoder().PopulateFromProto(second.g, lut.g());
  pipeline_.RegammaStage().Encoder().PopulateFromProto(second.b, lut.b());
  EXPECT_EQ(*store->GetRrRegamma(120, 120, 800, RR_REGAMMA_SOURCE_CALIBRATION).lock(), second);
}

// Versions 1.0 and 1.1 pass with any patch number tried here, while 1.2 and 2.0 are refused. For a
// factory file, a different panel name is only a warning as long as the device has a serial. A
// different serial refuses the file, except on one panel where the file holds the first 16
// characters of the device's. The last row shows that neither name nor serial is compared for a
// file that is not a factory one.
TEST_F(LoadingTest, MetadataChecks) {
  struct Case {
    int soc;
    uint32_t major, minor, patch;
    std::string panel, serial;  // of the file
    std::string device_name, device_serial;
    bool factory;
    int status;
    // The exact log lines expected. An empty list requires silence, so an accepted file that warns
    // must say so here.
    std::vector<std::string> warnings_and_errors;
  };
  const std::string name = "sample-oled-a1";
  const std::string serial = "SA1A0C4F7B2E91D60035";
  const std::vector<Case> cases = {
      {2, 1, 1, 0, name, serial, name, serial, false, -22, {"unsupported soc2"}},
      {1, 1, 0, 0, name, serial, name, serial, true, 0, {}},
      {1, 1, 0, 7, name, serial, name, serial, true, 0, {}},
      {1, 1, 1, 9, name, serial, name, serial, true, 0, {}},
      {1, 1, 2, 0, name, serial, name, serial, true, -22, {"version not match 1.1.0"}},
      {1, 2, 0, 0, name, serial, name, serial, false, -22, {"version not match 1.1.0"}},
      {1,
       1,
       1,
       0,
       "other",
       serial,
       name,
       serial,
       true,
       0,
       {"device panel name [" + name + "] mismatches"}},
      {1,
       1,
       1,
       0,
       "other",
       serial,
       name,
       "",
       true,
       -22,
       {"device panel name [" + name + "] mismatches"}},
      {1,
       1,
       1,
       0,
       name,
       "X",
       name,
       serial,
       true,
       -22,
       {"device panel serial [" + serial + "] and cal panel serial [X] mismatches"}},
      {1,
       1,
       1,
       0,
       "kalvor-qm5r",
       serial.substr(0, 16),
       "kalvor-qm5r",
       serial,
       true,
       0,
       {"device panel serial [" + serial + "] and cal panel serial [" + serial.substr(0, 16) +
        "] mismatches"}},
      {1,
       1,
       1,
       0,
       name,
       serial.substr(0, 16),
       name,
       serial,
       true,
       -22,
       {"device panel serial [" + serial + "] and cal panel serial [" + serial.substr(0, 16) +
        "] mismatches"}},
      {1, 1, 1, 0, "foreign", "Y", name, serial, false, 0, {}},
  };
  for (size_t i = 0; i < cases.size(); ++i) {
    const Case& c = cases[i];
    // The device's name and serial come from the pipeline, so they are set before the store for
    // this case is made from it.
    pipeline_.SetPanel(c.device_name, c.device_serial);
    Store store(pipeline_, display_);
    pb::Metadata meta;
    meta.set_soc(static_cast<pb::Metadata::Soc>(c.soc));
    meta.set_ver_major(c.major);
    meta.set_ver_minor(c.minor);
    meta.set_ver_patch(c.patch);
    meta.set_panel(c.panel);
    meta.set_panel_serial(c.serial);
    LogCapture log;
    EXPECT_EQ(store.CheckMetaFromProto(meta, c.factory), c.status) << i;
    std::vector<std::string> lines = log.Messages(WARNING);
    // Warnings are gathered first and errors after them, whatever order they were logged in. A row
    // that expects both has to list them that way.
    for (const std::string& e : log.Messages(ERROR)) lines.push_back(e);
    EXPECT_EQ(lines, c.warnings_and_errors) << i;
  }
}

TEST_F(LoadingTest, FileChoiceAndOutStrings) {
  auto store = NewStore();
  {
    LogCapture log;
    // With neither file present the load fails, and the error names the .pb path even though the
    // text form is looked for first.
    EXPECT_EQ(store->LoadFromProto(kGolden, false, 0), -2);
    EXPECT_TRUE(log.Contains(ERROR, "failed to load " + kGolden.prefix + "0.pb"));
  }
  CalibrationMessage golden = BuildGoldenCalibration(model_);
  golden.mutable_metadata()->set_xcal_ver("x1");
  golden.mutable_metadata()->set_aical_plugin_ver("p2");
  Write(kGolden, golden);
  // The strings start out filled so that being overwritten with an empty value can be seen.
  std::string serial = "s", xcal = "x", scal = "c";
  // Output strings are optional, and null pointers are accepted for the ones the caller does not
  // want.
  ASSERT_EQ(store->LoadFromProto(kGolden, false, 0, &serial, &xcal, &scal, nullptr, nullptr), 0);
  // The golden metadata carries no serial, so a successful load replaces the old text with an
  // empty string.
  EXPECT_EQ(serial, "");
  EXPECT_EQ(xcal, "x1");
  EXPECT_EQ(scal, "");
  // A text file is preferred, and one that does not parse is not passed over.
  const std::string text = root_.Prepare(kGolden.prefix + "0.txt");
  ASSERT_TRUE(WriteTextFile(golden, text));
  LogCapture log;
  ASSERT_EQ(store->LoadFromProto(kGolden, false, 0), 0);
  EXPECT_TRUE(log.Contains(INFO, "loading " + kGolden.prefix + "0.txt"));
  // Overwrites the text file while the valid .pb file stays beside it. The -61 below therefore
  // shows that the loader does not fall back to the binary form.
  FILE* f = std::fopen(text.c_str(), "w");
  std::fputs("not a calibration {", f);
  std::fclose(f);
  EXPECT_EQ(store->LoadFromProto(kGolden, false, 0), -61);
}

TEST_F(LoadingTest, ColorDataTargets) {
  CalibrationMessage color = BuildColorData(model_);
  // The two additions cover different outcomes. A native target in colour data is skipped with a
  // warning. An unrecognised target also warns, but its table is stored under
  // LUT3D_TARGET_UNKNOWN.
  auto& nominal = *(*color.mutable_dqes())["BM_NOMINAL"].mutable_cgcs();
  nominal["STANDARD_DCI_P3,LUT3D_TARGET_P3_NATIVE"] =
      nominal["STANDARD_DCI_P3,LUT3D_TARGET_P3_BOOST"];
  nominal["STANDARD_BT709,LUT3D_TARGET_MAX"] = nominal["STANDARD_DCI_P3,LUT3D_TARGET_P3_BOOST"];
  Write(kColorData, color);
  auto store = NewStore();
  LogCapture log;
  ASSERT_EQ(store->LoadFromProto(kColorData, true, 0), 0);
  EXPECT_TRUE(log.Contains(WARNING, "Ignore native 3dlut in adaptive file"));
  EXPECT_TRUE(log.Contains(WARNING, "unrecognized lut3d target104"));
  // The exact count shows that the file's other entries loaded without a warning.
  EXPECT_EQ(log.Count(WARNING), 2u);
  EXPECT_TRUE(
      store->GetCgc(BM_NOMINAL, Dataspace::STANDARD_DCI_P3, LUT3D_TARGET_P3_NATIVE).expired());
  EXPECT_FALSE(
      store->GetCgc(BM_NOMINAL, Dataspace::STANDARD_BT709, LUT3D_TARGET_UNKNOWN).expired());
  // Without calibration CGCs nothing is combined.
  EXPECT_TRUE(store->GetCgc(BM_NOMINAL, Dataspace::STANDARD_DCI_P3, static_cast<Lut3dTarget>(200))
                  .expired());
  EXPECT_EQ(store->ConfigSources().Sources(ConfigTypeID::Cgc),
            std::set<CalFileSourceType>{CalFileSourceType::ColorData});
}

TEST_F(LoadingTest, CalibrationDqeKeys) {
  CalibrationMessage golden = BuildGoldenCalibration(model_);
  pbt::Dqe& dqe = (*golden.mutable_dqes())["BM_NOMINAL"];
  // Taken by value because the curve is used again below, both for new entries in this same map
  // and in the second message.
  const pb::FlexTransferLutRgb regamma = dqe.regammas().at("REGAMMA_TARGET_NATIVE");
  (*dqe.mutable_regammas())["REGAMMA_TARGET_MAX"] = regamma;
  (*dqe.mutable_regammas())["TRANSFER_GAMMA2_2"] = regamma;
  (*dqe.mutable_cgcs())["STANDARD_DCI_P3,LUT3D_TARGET_P3_ADAPTIVE"] =
      dqe.cgcs().at("STANDARD_DCI_P3,LUT3D_TARGET_P3_NATIVE");
  Write(kGolden, golden);
  auto store = NewStore();
  LogCapture log;
  ASSERT_EQ(store->LoadFromProto(kGolden, false, 0), 0);
  EXPECT_TRUE(log.Contains(WARNING, "ignore non native 3d lut 100"));
  // This entry is only warned about: the check below finds it stored under its target. The one
  // named by a transfer is dropped.
  EXPECT_TRUE(log.Contains(WARNING, "unrecognized proto regamma target102"));
  EXPECT_TRUE(log.Contains(WARNING, "skip invalid regamma TRANSFER_GAMMA2_2"));
  EXPECT_FALSE(store->GetRegamma(BM_NOMINAL, REGAMMA_TARGET_MAX).expired());
  EXPECT_TRUE(
      store->GetCgc(BM_NOMINAL, Dataspace::STANDARD_DCI_P3, LUT3D_TARGET_P3_ADAPTIVE).expired());

  // A version-1.0.0 file names its native regamma by the transfer.
  CalibrationMessage old = BuildGoldenCalibration(model_);
  // The version decides how regamma keys are read. At 1.0.0 a transfer name is expected, so the
  // key accepted above is now the invalid one.
  old.mutable_metadata()->set_ver_minor(0);
  old.mutable_metadata()->set_ver_patch(0);
  pbt::Dqe& old_dqe = (*old.mutable_dqes())["BM_HBM"];
  old_dqe.clear_regammas();
  // CGCs are removed from both modes, leaving the regamma keys as the subject of this second load.
  old_dqe.clear_cgcs();
  (*old_dqe.mutable_regammas())["TRANSFER_GAMMA2_2"] = regamma;
  (*old_dqe.mutable_regammas())["TRANSFER_SRGB"] = regamma;
  (*old_dqe.mutable_regammas())["REGAMMA_TARGET_NATIVE"] = regamma;
  (*old.mutable_dqes())["BM_NOMINAL"].clear_cgcs();
  Write(kGolden, old);
  // A new store keeps the first load's regammas out of the listing below.
  store = NewStore();
  // Contains would also match lines left over from the first load, so the log is emptied before
  // the second.
  log.Clear();
  ASSERT_EQ(store->LoadFromProto(kGolden, false, 0), 0);
  EXPECT_TRUE(log.Contains(WARNING, "skip unsupported regamma TRANSFER_SRGB"));
  EXPECT_TRUE(log.Contains(WARNING, "skip invalid regamma REGAMMA_TARGET_NATIVE"));
  std::vector<double> listed;
  store->ListRegammaTf(listed);
  // The BM_NOMINAL regamma keeps the newer key and is skipped too.
  EXPECT_EQ(listed, (std::vector<double>{1, 0}));
}

}  // namespace
}  // namespace lumetra::test
