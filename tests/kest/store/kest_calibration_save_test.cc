// Saving the calibration store into calibration files and loading them back.
#include <android-base/properties.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "common/calibration_pb_storage.h"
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
using kest::SaveScope;

const CalFileDesc& kFactory = kSampleFactoryFile;
const CalFileDesc& kGolden = kSampleGoldenFile;
const CalFileDesc& kColorData = kSampleColorDataFile;
const CalFileDesc& kPanelConfig = kSamplePanelConfigFile;
// Where the saved files go, and the descriptors that load them again.
const std::string kSavedCal = "/saved/cal";
const std::string kSavedColor = "/saved/color";
// The prefix carries no file number. A test that saves to prefix + "0" loads it back by passing
// this descriptor with 0 as the last argument of LoadFromProto, so a save under the bare prefix
// would not be the file the loader looks for.
CalFileDesc SavedCalDesc(const std::string& prefix) {
  return {prefix, true, CalFileSourceType::Factory};
}
CalFileDesc SavedColorDesc(const std::string& prefix) {
  return {prefix, false, CalFileSourceType::ColorData};
}

// Compares two configurations by value, not by pointer. Two nulls fail instead of counting as
// equal, so a table missing from both stores is still reported. The ASSERTs return only from this
// helper: the caller's loop goes on to its next entry after a failure.
template <typename Config>
void ExpectSame(const std::shared_ptr<const Config>& a, const std::shared_ptr<const Config>& b,
                const std::string& what) {
  ASSERT_NE(a, nullptr) << what;
  ASSERT_NE(b, nullptr) << what;
  EXPECT_TRUE(*a == *b) << what;
}

bool Exists(const std::string& path) {
  struct stat st;
  return ::stat(path.c_str(), &st) == 0;
}

// The list calls return plain codes as doubles, while the getters take a Dataspace with the code
// at its bit position. Transfers start at bit 22 and standards at bit 16: Tf(20) is 20 << 22 =
// 83886080, and Std(10) is 10 << 16 = 655360, which is STANDARD_DCI_P3.
Dataspace Tf(double code) { return static_cast<Dataspace>(static_cast<uint32_t>(code) << 22); }
Dataspace Std(double code) { return static_cast<Dataspace>(static_cast<uint32_t>(code) << 16); }
// Modes are listed as their own enum value, so unlike Tf and Std there is no shift.
BrightnessMode Bm(double v) { return static_cast<BrightnessMode>(static_cast<uint32_t>(v)); }

// The tables the calibration flow writes, compared entry by entry.
void ExpectSameCalibrationTables(const Store& a, const Store& b) {
  // Takes the list method as a member pointer, so the same call can run on either store and with
  // each of the table kinds below.
  const auto listed = [](const Store& s, void (Store::*list)(std::vector<double>&) const) {
    std::vector<double> out;
    (s.*list)(out);
    return out;
  };
  // The key lists are compared first because the loops below walk only the keys of `a`. An entry
  // that exists only in `b` would go unnoticed there and is caught here. The braced list needs the
  // methods to share one signature.
  for (auto list :
       {&Store::ListEotfTf, &Store::ListOetfTf, &Store::ListGmStds, &Store::ListDegammaTf,
        &Store::ListLmStds, &Store::ListRegammaTf, &Store::ListDqeCtrl}) {
    EXPECT_EQ(listed(a, list), listed(b, list));
  }
  // The getter's result is locked into a shared pointer, so the configuration stays alive during
  // the comparison. A key that is listed but has no live table locks to null, which ExpectSame
  // reports.
  for (double tf : listed(a, &Store::ListEotfTf)) {
    ExpectSame(a.GetEotf(Tf(tf)).lock(), b.GetEotf(Tf(tf)).lock(), "eotf");
  }
  for (double tf : listed(a, &Store::ListOetfTf)) {
    ExpectSame(a.GetOetf(Tf(tf)).lock(), b.GetOetf(Tf(tf)).lock(), "oetf");
  }
  const std::vector<double> gms = listed(a, &Store::ListGmStds);
  // The list is flat, two values to a key: four values make two keys, read at i = 0 and i = 2.
  // Testing i + 1 < size() rather than i < size() - 1 keeps an empty list from wrapping the
  // unsigned size.
  for (size_t i = 0; i + 1 < gms.size(); i += 2) {
    ExpectSame(a.GetGm(Std(gms[i]), Std(gms[i + 1])).lock(),
               b.GetGm(Std(gms[i]), Std(gms[i + 1])).lock(), "gm");
  }
  const std::vector<double> degammas = listed(a, &Store::ListDegammaTf);
  // Here the pair is mode first, then transfer, so the two values go through different converters.
  for (size_t i = 0; i + 1 < degammas.size(); i += 2) {
    ExpectSame(a.GetDegamma(Bm(degammas[i]), Tf(degammas[i + 1])).lock(),
               b.GetDegamma(Bm(degammas[i]), Tf(degammas[i + 1])).lock(), "degamma");
  }
  const std::vector<double> lms = listed(a, &Store::ListLmStds);
  // Three values to a key: the mode and two standards. Six values give keys at i = 0 and i = 3.
  for (size_t i = 0; i + 2 < lms.size(); i += 3) {
    ExpectSame(a.GetLm(Bm(lms[i]), Std(lms[i + 1]), Std(lms[i + 2])).lock(),
               b.GetLm(Bm(lms[i]), Std(lms[i + 1]), Std(lms[i + 2])).lock(), "lm");
  }
  const std::vector<double> regammas = listed(a, &Store::ListRegammaTf);
  for (size_t i = 0; i + 1 < regammas.size(); i += 2) {
    const auto target = static_cast<RegammaTarget>(static_cast<uint32_t>(regammas[i + 1]));
    ExpectSame(a.GetRegamma(Bm(regammas[i]), target).lock(),
               b.GetRegamma(Bm(regammas[i]), target).lock(), "regamma");
  }
  for (double bm : listed(a, &Store::ListDqeCtrl)) {
    ExpectSame(a.GetDqeCtrl(Bm(bm)).lock(), b.GetDqeCtrl(Bm(bm)).lock(), "dqe ctrl");
  }
}

// The CGCs of both modes whose targets lie in [first, end).
void ExpectSameCgcs(const Store& a, const Store& b, int first, int end) {
  for (BrightnessMode bm : {BM_NOMINAL, BM_HBM}) {
    // The entries are copied out with their shared pointers, so the configurations stay alive and
    // can be compared after the locks are gone.
    std::vector<std::tuple<Dataspace, int, Store::Ptr<Store::CgcConfig>>> ea, eb;
    for (auto [store, out] : {std::pair{&a, &ea}, std::pair{&b, &eb}}) {
      // The lock lasts for one pass of the loop, so only one store's mutex is held at a time and
      // no lock order between the two stores matters.
      std::lock_guard<std::mutex> lock(store->Mutex());
      for (const auto& [ds, targets] : store->CgcTable(bm)) {
        for (const auto& [target, config] : targets) {
          const int t = static_cast<int>(target);
          // Empty slots are skipped, and the range excludes its end: with 0 and 100, target 99 is
          // compared and target 100 is not.
          if (config && t >= first && t < end) out->emplace_back(ds, t, config);
        }
      }
    }
    // Equal sizes are required before both vectors are indexed with the same i. A mismatch leaves
    // the whole function, so the mode after it is not compared.
    ASSERT_EQ(ea.size(), eb.size()) << "mode " << bm;
    // Without this, two stores that both lost their CGCs would pass. It also means the caller's
    // range must hold at least one CGC in each of the two modes.
    EXPECT_FALSE(ea.empty());
    // Entries are matched by position, which relies on both stores walking their tables in the
    // same order.
    for (size_t i = 0; i < ea.size(); ++i) {
      EXPECT_EQ(std::get<0>(ea[i]), std::get<0>(eb[i]));
      EXPECT_EQ(std::get<1>(ea[i]), std::get<1>(eb[i]));
      ExpectSame(std::get<2>(ea[i]), std::get<2>(eb[i]),
                 "cgc target " + std::to_string(std::get<1>(ea[i])));
    }
  }
}

// Reads the flat key list as records of varying length and uses each record's first two values to
// find the entries in both stores. Since the two key lists must be equal, one index serves both.
void ExpectSameRrRegammas(const Store& a, const Store& b, RrRegammaSourceType source) {
  std::vector<double> keys, other;
  a.ListRrRegammaKeyEx(keys, source);
  b.ListRrRegammaKeyEx(other, source);
  ASSERT_EQ(keys, other);
  EXPECT_FALSE(keys.empty());
  for (size_t i = 0; i + 1 < keys.size();) {
    const auto op = static_cast<uint32_t>(keys[i]);
    const auto hz = static_cast<uint32_t>(keys[i + 1]);
    // Both stores are locked together without a deadlock risk from lock order, and stay locked
    // while the list pointers are in use. `a` and `b` must be different stores, since one plain
    // mutex cannot be taken twice. The key lists were fetched before this lock.
    std::scoped_lock lock(a.Mutex(), b.Mutex());
    const Store::RrRegammaList* la = a.FindRrRegammas(op, hz, source, true);
    const Store::RrRegammaList* lb = b.FindRrRegammas(op, hz, source, true);
    ASSERT_NE(la, nullptr);
    ASSERT_NE(lb, nullptr);
    ASSERT_EQ(la->size(), lb->size());
    for (size_t k = 0; k < la->size(); ++k) {
      const auto& x = (*la)[k];
      const auto& y = (*lb)[k];
      EXPECT_EQ(x.range_id, y.range_id);
      EXPECT_EQ(x.dbv, y.dbv);
      EXPECT_EQ(x.temp_low, y.temp_low);
      EXPECT_EQ(x.temp_high, y.temp_high);
      ExpectSame(x.regamma, y.regamma, "rr regamma");
    }
    // A record is the two lookup values, one value per entry and one more value at the end. With
    // three entries the step is 2 + 3 + 1 = 6, so a record at 0 is followed by one at 6. A wrong
    // step would read table values as lookup keys.
    i += 2 + la->size() + 1;
  }
}

void ExpectSameLhbmRegammas(const Store& a, const Store& b) {
  std::vector<double> keys, other;
  a.ListLhbmRegammaRangeEx(keys);
  b.ListLhbmRegammaRangeEx(other);
  ASSERT_EQ(keys, other);
  EXPECT_FALSE(keys.empty());
  // Held for the whole loop, unlike the refresh-rate comparison, which locks again for each
  // record. Here too the two stores must be different objects.
  std::scoped_lock lock(a.Mutex(), b.Mutex());
  for (size_t i = 0; i + 1 < keys.size();) {
    const auto op = static_cast<uint32_t>(keys[i]);
    const auto hz = static_cast<uint32_t>(keys[i + 1]);
    const Store::LhbmRegammaList* la = a.FindLhbmRegammas(op, hz, true);
    const Store::LhbmRegammaList* lb = b.FindLhbmRegammas(op, hz, true);
    ASSERT_NE(la, nullptr);
    ASSERT_NE(lb, nullptr);
    ASSERT_EQ(la->size(), lb->size());
    for (size_t k = 0; k < la->size(); ++k) {
      EXPECT_EQ((*la)[k].dbv_low, (*lb)[k].dbv_low);
      EXPECT_EQ((*la)[k].dbv_high, (*lb)[k].dbv_high);
      ExpectSame((*la)[k].regamma, (*lb)[k].regamma, "lhbm regamma");
    }
    // Each entry takes two values in the list, matching its low and high DBV, so a record with two
    // entries is 2 + 2 * 2 + 1 = 7 values long.
    i += 2 + 2 * la->size() + 1;
  }
}

// Compares the panel data field by field under both mutexes. The checks that a field is set or not
// empty keep two blank stores from passing as equal.
void ExpectSamePanelData(const Store& sa, const Store& sb) {
  const DisplayData& a = sa.GetDisplayData();
  const DisplayData& b = sb.GetDisplayData();
  std::scoped_lock lock(a.mutex_, b.mutex_);
  EXPECT_EQ(a.pre_cal_gamuts_, b.pre_cal_gamuts_);
  EXPECT_EQ(a.post_cal_gamuts_, b.post_cal_gamuts_);
  EXPECT_FALSE(a.post_cal_gamuts_[0].IsUnset());
  EXPECT_EQ(a.lhbm_nits_, b.lhbm_nits_);
  EXPECT_EQ(a.refresh_rate_nits_, b.refresh_rate_nits_);
  EXPECT_EQ(a.rr_dbv_ranges_, b.rr_dbv_ranges_);
  EXPECT_FALSE(a.rr_dbv_ranges_.empty());
  // Both pointers are checked first because the configurations are then dereferenced to compare
  // their contents.
  ASSERT_NE(a.hdr_config_, nullptr);
  ASSERT_NE(b.hdr_config_, nullptr);
  EXPECT_EQ(*a.hdr_config_, *b.hdr_config_);
  EXPECT_EQ(a.brightness_table_.IsValid(), b.brightness_table_.IsValid());
  const auto& pa = a.brightness_table_.Profiles();
  const auto& pb = b.brightness_table_.Profiles();
  // Equal sizes, together with the presence check for each mode of `a` below, prove that both
  // sides hold the same modes. That check also has to come before at(), which throws on a missing
  // key.
  ASSERT_EQ(pa.size(), pb.size());
  for (const auto& [bm, profile] : pa) {
    ASSERT_EQ(pb.count(bm), 1u);
    EXPECT_EQ(profile.range, pb.at(bm).range) << bm;
    EXPECT_EQ(profile.curve, pb.at(bm).curve) << bm;
    EXPECT_FALSE(profile.curve.empty());
  }
  EXPECT_EQ(a.post_cal_peak_nits_[0], b.post_cal_peak_nits_[0]);
  EXPECT_EQ(a.post_cal_peak_nits_[1], b.post_cal_peak_nits_[1]);
}

// Gives each test a panel model, a pipeline made for it and a temporary device root. A test fills
// a store by loading the sample panel or adding tables by hand, saves it, and then reads the
// message back with Read or loads it into a second store from NewStore.
class SaveTest : public ::testing::Test {
 protected:
  SaveTest()
      : model_(PanelModel::Sample()),
        display_(SampleDisplayInfo(model_)),
        pipeline_(model_.name, model_.serial) {}

  // Stores made here are built on the same pipeline_, so a change to its panel name or versions is
  // not confined to one store.
  std::unique_ptr<Store> NewStore() { return std::make_unique<Store>(pipeline_, display_); }

  // The checked-in sample panel as a display loads it: factory and golden
  // calibration, then colour data and panel configuration.
  std::unique_ptr<Store> LoadSamplePanel() {
    // The device root points at the source tree only for these loads. It must go back to the
    // temporary root before a test saves, or the saved files would land among the checked-in data.
    platform::SetDeviceRoot(std::string(LUMETRA_SOURCE_DIR) + "/data/sample_panel");
    auto store = NewStore();
    EXPECT_EQ(store->LoadFromProto(kFactory, false, 0), 0);
    EXPECT_EQ(store->LoadFromProto(kGolden, false, 0), 0);
    EXPECT_EQ(store->LoadFromProto(kColorData, true, 0), 0);
    EXPECT_EQ(store->LoadFromProto(kPanelConfig, true, 0), 0);
    platform::SetDeviceRoot(root_.root());
    root_.Prepare("/saved/x");
    return store;
  }

  // The sample panel's panel configuration loaded over `store`, as a display
  // loads it after its calibration files.
  void LoadPanelConfig(Store& store) {
    // The load is checked with EXPECT, so the root is switched back even when it fails; an ASSERT
    // would leave the source tree as the device root for the rest of the test.
    platform::SetDeviceRoot(std::string(LUMETRA_SOURCE_DIR) + "/data/sample_panel");
    EXPECT_EQ(store.LoadFromProto(kPanelConfig, true, 0), 0);
    platform::SetDeviceRoot(root_.root());
  }

  // The message of a saved file.
  CalibrationMessage Read(const std::string& path, bool text) {
    // Returns a copy, because the storage that owns the message ends with this call. A failed read
    // is reported but does not stop the test, so later checks may then fail on an incomplete
    // message.
    StoreStorage storage;
    const std::string file = platform::DevicePath(path + (text ? ".txt" : ".pb"));
    EXPECT_EQ(text ? storage.LoadText(file) : storage.LoadBinary(file), 0);
    return storage.Message();
  }

  // A configuration from a stage's identity.
  std::shared_ptr<Store::CgcConfig> Cgc() {
    auto c = std::make_shared<Store::CgcConfig>();
    pipeline_.CgcStage().PopulateLinear(*c);
    return c;
  }
  // `bump` shifts one value of the identity so that configurations can be told apart later:
  // Regamma(1) and Regamma(2) differ, while Regamma() is the plain identity.
  std::shared_ptr<Store::RegammaConfig> Regamma(uint32_t bump = 0) {
    auto r = std::make_shared<Store::RegammaConfig>();
    pipeline_.RegammaStage().PopulateLinear(*r);
    r->r.posy[1] += bump;
    return r;
  }

  ScopedDeviceRoot root_;
  // The order of these members matters: display_ and pipeline_ are initialised from model_, so
  // model_ has to be declared before them.
  PanelModel model_;
  DisplayInfo display_;
  StorePipeline pipeline_;
};

// Round trips: the sample panel saved in each form and flow, then loaded into
// a fresh store, gives the same tables.
TEST_F(SaveTest, SamplePanelRoundTrips) {
  auto original = LoadSamplePanel();
  for (const bool text : {true, false}) {
    SCOPED_TRACE(text ? "text" : "binary");
    // Each form gets its own directory, such as /text/saved/cal, so a file left by the text pass
    // cannot satisfy the binary pass.
    const std::string cal = (text ? "/text" : "/binary") + kSavedCal;
    const std::string colour = (text ? "/text" : "/binary") + kSavedColor;
    // One call serves both saves, since the calibration and colour prefixes share a directory.
    root_.Prepare(cal);
    LogCapture log;
    ASSERT_EQ(original->SaveToProto(cal + "0", text, false), 0);
    ASSERT_EQ(original->SaveToProto(colour + "0", text, true), 0);
    EXPECT_TRUE(log.Contains(INFO, "save to " + cal + "0 successfully"));
    EXPECT_TRUE(log.Contains(INFO, "calib data to pb successfully"));
    EXPECT_EQ(log.Count(ERROR), 0u);
    // The streamed message is evaluated only when the check fails, so element 0 is read only when
    // there is at least one warning.
    EXPECT_EQ(log.Count(WARNING), 0u) << log.Messages(WARNING)[0];
    // Only the chosen form is there.
    const std::string other = text ? ".pb" : ".txt";
    EXPECT_TRUE(Exists(platform::DevicePath(cal + "0" + (text ? ".txt" : ".pb"))));
    EXPECT_FALSE(Exists(platform::DevicePath(cal + "0" + other)));

    auto calibration = NewStore();
    ASSERT_EQ(calibration->LoadFromProto(SavedCalDesc(cal), false, 0), 0);
    // Needed before the panel data is compared: the saved calibration holds no refresh-rate DBV
    // ranges, and ExpectSamePanelData requires them to be present.
    LoadPanelConfig(*calibration);
    ExpectSameCalibrationTables(*original, *calibration);
    ExpectSameCgcs(*original, *calibration, 0, 100);
    ExpectSameRrRegammas(*original, *calibration, RR_REGAMMA_SOURCE_CALIBRATION);
    ExpectSamePanelData(*original, *calibration);

    // The colour data combines with the calibration it is loaded over.
    auto color = NewStore();
    ASSERT_EQ(color->LoadFromProto(SavedCalDesc(cal), false, 0), 0);
    ASSERT_EQ(color->LoadFromProto(SavedColorDesc(colour), true, 0), 0);
    LoadPanelConfig(*color);
    // The range takes in the pre-combined targets from 200 up, which the colour file does not
    // hold. Comparing them checks that loading the colour data over the calibration builds them
    // again.
    ExpectSameCgcs(*original, *color, 100, 300);
    ExpectSameLhbmRegammas(*original, *color);
    ExpectSameRrRegammas(*original, *color, RR_REGAMMA_SOURCE_COLOR_DATA);
    for (BrightnessMode bm : {BM_NOMINAL, BM_HBM}) {
      for (int16_t level = 1; level <= 10; ++level) {
        const auto a =
            original->GetComfortViewCgcStageConfig(bm, Dataspace::STANDARD_DCI_P3, level);
        ExpectSame(a, color->GetComfortViewCgcStageConfig(bm, Dataspace::STANDARD_DCI_P3, level),
                   "comfort view level " + std::to_string(level));
      }
    }
    platform::SetDeviceRoot(root_.root());
  }
}

// A saved calibration leaves the refresh-rate DBV ranges to the panel
// configuration: loaded again under a changed panel configuration, the
// changed ranges pick the refresh-rate regammas, and none come twice.
TEST_F(SaveTest, SavedCalibrationLeavesTheRefreshRateRangesToThePanelConfiguration) {
  auto original = LoadSamplePanel();
  ASSERT_EQ(original->SaveToProto(kSavedCal + "0", true, false), 0);
  const CalibrationMessage saved = Read(kSavedCal + "0", true);
  ASSERT_TRUE(saved.has_display());
  EXPECT_EQ(saved.display().rr_dbv_ranges_size(), 0);

  // A panel configuration whose 120 Hz ranges change where DBV 1200 falls.
  std::vector<DisplayData::RrDbvRange> ranges;
  {
    std::lock_guard<std::mutex> lock(original->GetDisplayData().mutex_);
    ranges = original->GetDisplayData().rr_dbv_ranges_;
  }
  ASSERT_EQ(ranges.size(), 4u);
  platform::SetDeviceRoot(std::string(LUMETRA_SOURCE_DIR) + "/data/sample_panel");
  StoreStorage config;
  ASSERT_EQ(config.LoadText(platform::DevicePath(kPanelConfig.GetPath(0) + ".txt")), 0);
  platform::SetDeviceRoot(root_.root());
  // This refers to the message inside `config`, so the edits below are what SaveText writes.
  auto& file_ranges = *config.Message().mutable_display()->mutable_rr_dbv_ranges();
  for (auto& r : file_ranges) {
    if (r.rr() != 120) continue;
    // The two 120 Hz ranges are made to meet with no gap or overlap: the one that starts where
    // ranges[2] starts now ends at 1200, and the other begins at 1201.
    if (r.dbv_low() == ranges[2].dbv_low) {
      r.set_dbv_high(1200);
    } else {
      r.set_dbv_low(1201);
    }
  }
  // The edited copy goes under the temporary root at the same device path, so the unchanged
  // kPanelConfig descriptor finds it and the checked-in file is not touched.
  root_.Prepare(kPanelConfig.GetPath(0));
  ASSERT_EQ(config.SaveText(platform::DevicePath(kPanelConfig.GetPath(0) + ".txt")), 0);

  auto reloaded = NewStore();
  ASSERT_EQ(reloaded->LoadFromProto(SavedCalDesc(kSavedCal), false, 0), 0);
  ASSERT_EQ(reloaded->LoadFromProto(kPanelConfig, true, 0), 0);
  std::vector<DisplayData::RrDbvRange> now;
  {
    std::lock_guard<std::mutex> lock(reloaded->GetDisplayData().mutex_);
    now = reloaded->GetDisplayData().rr_dbv_ranges_;
  }
  ASSERT_EQ(now.size(), 4u);
  EXPECT_EQ(now[2].dbv_high, 1200u);
  // The 120 Hz entries are indexed by the changed ranges.
  std::vector<double> keys;
  reloaded->ListRrRegammaKeyEx(keys, RR_REGAMMA_SOURCE_CALIBRATION);
  std::lock_guard<std::mutex> lock(reloaded->Mutex());
  size_t checked = 0;
  for (size_t i = 0; i + 1 < keys.size();) {
    const auto op = static_cast<uint32_t>(keys[i]);
    const auto hz = static_cast<uint32_t>(keys[i + 1]);
    const Store::RrRegammaList* list =
        reloaded->FindRrRegammas(op, hz, RR_REGAMMA_SOURCE_CALIBRATION, true);
    ASSERT_NE(list, nullptr);
    for (const auto& e : *list) {
      if (hz != 120) continue;
      // DBV 1200 belongs to range 2 and 1201 to range 3. An index worked out from the old ranges
      // would show up here as a wrong id near the boundary.
      EXPECT_EQ(e.range_id, e.dbv <= 1200 ? 2 : 3) << e.dbv;
      ++checked;
    }
    i += 2 + list->size() + 1;
  }
  // The loop skips other refresh rates, so without this count the test could pass having checked
  // nothing.
  EXPECT_GT(checked, 0u);
}

// Tables under a standard or transfer the file cannot name are left out
// with a WARNING instead of landing on the UNSPECIFIED entry.
TEST_F(SaveTest, TablesTheFileCannotNameAreSkipped) {
  platform::SetDeviceRoot(root_.root());
  root_.Prepare("/saved/x");
  auto store = NewStore();
  auto gm = [](uint32_t coefficient) {
    auto config = std::make_shared<Store::GmConfig>();
    config->coeffs[0] = coefficient;
    return config;
  };
  auto real = gm(1);
  // Standard 0 is the UNSPECIFIED key. If the GM of standard 20 fell back to that key, its
  // coefficient 2 could replace this table's 1, and the comparison at the end of the test would
  // see it.
  store->AddGm(Std(0), Std(10), real);
  store->AddGm(Std(20), Std(10), gm(2));
  // Here only the second standard, 40, has no name; one such half of the key is enough to skip the
  // table.
  store->AddLm(BM_NOMINAL, Std(10), Std(40), std::make_shared<Store::LmConfig>());
  auto eotf = std::make_shared<Store::EotfConfig>();
  ASSERT_EQ(pipeline_.EotfStage().Encoder().PopulateLinear(*eotf), 0);
  store->AddEotf(Tf(20), eotf);
  store->AddCgc(BM_NOMINAL, Std(30), LUT3D_TARGET_P3_NATIVE, Cgc());
  LogCapture log;
  // Skipping a table is not a failure, so the save still returns 0.
  ASSERT_EQ(store->SaveToProto(kSavedCal + "0", false, false), 0);
  EXPECT_TRUE(log.Contains(WARNING, "skip gm of standard 20: no file key"));
  EXPECT_TRUE(log.Contains(WARNING, "skip lm of standard 40: no file key"));
  EXPECT_TRUE(log.Contains(WARNING, "skip eotf of transfer 20: no file key"));
  EXPECT_TRUE(log.Contains(WARNING, "skip cgc of standard 30: no file key"));
  const CalibrationMessage saved = Read(kSavedCal + "0", false);
  EXPECT_EQ(saved.dpp().gms_size(), 1);
  EXPECT_EQ(saved.dpp().eotfs_size(), 0);
  auto loaded = NewStore();
  ASSERT_EQ(loaded->LoadFromProto(SavedCalDesc(kSavedCal), false, 0), 0);
  // The type is spelled out because `real` points to a non-const configuration, from which the
  // template argument cannot be deduced.
  ExpectSame<Store::GmConfig>(loaded->GetGm(Std(0), Std(10)).lock(), real, "unspecified gm");
}

TEST_F(SaveTest, MetadataOfEverySavedFile) {
  platform::SetDeviceRoot(root_.root());
  root_.Prepare("/saved/x");
  pipeline_.SetVersions("scal 1", "xcal 2", "offsets 3", "plugin 4");
  auto store = NewStore();
  ASSERT_EQ(store->SaveToProto("/saved/meta", false, false), 0);
  const pb::Metadata meta = Read("/saved/meta", false).metadata();
  EXPECT_EQ(meta.soc(), pb::Metadata::SOC_MARL);
  EXPECT_EQ(meta.ver_major(), 1u);
  EXPECT_EQ(meta.ver_minor(), 1u);
  EXPECT_EQ(meta.ver_patch(), 0u);
  EXPECT_EQ(meta.panel(), model_.name);
  EXPECT_EQ(meta.panel_serial(), model_.serial);
  EXPECT_EQ(meta.scal_ver(), "scal 1");
  EXPECT_EQ(meta.xcal_ver(), "xcal 2");
  EXPECT_EQ(meta.ddic_offset_ver(), "offsets 3");
  EXPECT_EQ(meta.aical_plugin_ver(), "plugin 4");
  EXPECT_EQ(meta.desc(), "generated by lumetra library");
  EXPECT_EQ(meta.sw_build(), "unknown");
  // An empty store writes nothing else.
  const CalibrationMessage empty = Read("/saved/meta", false);
  EXPECT_FALSE(empty.has_display());
  EXPECT_FALSE(empty.has_dpp());
  EXPECT_TRUE(empty.dqes().empty());

  // Set only after the first save, which expects the build to read "unknown".
  ASSERT_TRUE(android::base::SetProperty("ro.build.fingerprint", "vendor/dev:14/A1"));
  // The store already exists, so the next save shows that the panel name is taken from the
  // pipeline at save time. An empty name gives a warning and a placeholder, not an error.
  pipeline_.SetPanel("", "");
  LogCapture log;
  ASSERT_EQ(store->SaveToProto("/saved/meta0", true, true), 0);
  EXPECT_TRUE(log.Contains(WARNING, "failed to get panel name when save color data"));
  const pb::Metadata unnamed = Read("/saved/meta0", true).metadata();
  EXPECT_EQ(unnamed.panel(), "UNKNOWN PANEL");
  EXPECT_EQ(unnamed.sw_build(), "vendor/dev:14/A1");
  // It passes the loader's header test.
  EXPECT_EQ(NewStore()->LoadFromProto({"/saved/meta", false, CalFileSourceType::Golden}, false, 0),
            0);
}

TEST_F(SaveTest, FailuresWriteNothing) {
  platform::SetDeviceRoot(root_.root());
  root_.Prepare("/saved/x");
  {
    SCOPED_TRACE("missing directory");
    auto store = NewStore();
    LogCapture log;
    EXPECT_EQ(store->SaveToProto("/missing/cal", false, false), -2);
    EXPECT_TRUE(log.Contains(ERROR, "failed to save to pb, err:-2"));
    EXPECT_FALSE(log.ContainsSubstr(INFO, "save to /missing/cal successfully"));
  }
  {
    SCOPED_TRACE("blending bits 0");
    auto store = NewStore();
    auto ctrl = std::make_shared<Store::DqeCtrlConfig>();
    ctrl->blending_bits = 0;
    store->AddDqeControl(BM_NOMINAL, ctrl);
    LogCapture log;
    // The same -22 passes up from the control table to its mode and then to the whole save, with
    // one log line at each level, and no file appears.
    EXPECT_EQ(store->SaveToProto("/saved/ctrl", false, false), -22);
    EXPECT_TRUE(log.ContainsSubstr(ERROR, "invalid blending bits 0"));
    EXPECT_TRUE(log.Contains(ERROR, "dqe contrl to pb failed error: -22"));
    EXPECT_TRUE(log.Contains(ERROR, "sdr dqe to proto failed for bm:0 error: -22"));
    EXPECT_TRUE(log.Contains(ERROR, "failed to convert to pb: /saved/ctrl error: -22"));
    EXPECT_FALSE(Exists(platform::DevicePath("/saved/ctrl.pb")));
  }
}

// Which targets each flow writes, and entries without a file key.
TEST_F(SaveTest, TargetsAndKeys) {
  platform::SetDeviceRoot(root_.root());
  root_.Prepare("/saved/x");
  auto store = NewStore();
  const Dataspace p3 = Dataspace::STANDARD_DCI_P3;
  // Targets 0 and 1 reach the calibration file. Target 50 falls in that flow's range but has no
  // key, so it is skipped with a warning. The larger ones belong outside that flow, and only one
  // of them appears in the colour file.
  for (uint32_t t : {0u, 1u, 50u, 100u, 200u, 300u}) {
    store->AddCgc(BM_NOMINAL, p3, static_cast<Lut3dTarget>(t), Cgc());
  }
  store->AddRegamma(BM_NOMINAL, static_cast<RegammaTarget>(50), Regamma());
  // Unlike target 50, which is dropped, 150 is written under REGAMMA_TARGET_MAX with a warning, so
  // the file ends up with one regamma for this mode.
  store->AddRegamma(BM_NOMINAL, static_cast<RegammaTarget>(150), Regamma(3));
  store->AddRegamma(BM_HBM, REGAMMA_TARGET_NATIVE, Regamma());
  // This entry and the next share 60, 60 and DBV 800 and differ in their temperatures. The bumps 1
  // and 2 show which of them reaches the file.
  ASSERT_EQ(store->AddRrRegamma(60, 60, 800, 10, 20, Regamma(1), RR_REGAMMA_SOURCE_CALIBRATION), 0);
  ASSERT_EQ(store->AddRrRegamma(60, 60, 800, 30, 40, Regamma(2), RR_REGAMMA_SOURCE_CALIBRATION), 0);
  auto degamma = std::make_shared<Store::DegammaConfig>();
  pipeline_.DegammaStage().Encoder().PopulateLinear(*degamma);
  store->AddDegamma(BM_HBM, Dataspace::TRANSFER_GAMMA2_2, degamma);

  LogCapture log;
  ASSERT_EQ(store->SaveToProto("/saved/cal", true, false), 0);
  EXPECT_TRUE(log.Contains(WARNING, "skip cgc of target 50 (mode 0): no file key"));
  EXPECT_TRUE(log.Contains(WARNING, "skip regamma of target 50 (mode 0): no file key"));
  EXPECT_TRUE(log.Contains(WARNING, "unrecognized regamma target150"));
  const CalibrationMessage cal = Read("/saved/cal", true);
  EXPECT_FALSE(cal.has_dpp());
  ASSERT_EQ(cal.dqes().count("BM_NOMINAL"), 1u);
  const auto& nominal = cal.dqes().at("BM_NOMINAL");
  std::vector<std::string> keys;
  for (const auto& [key, lut] : nominal.cgcs()) keys.push_back(key);
  // A protobuf map has no fixed iteration order, so the keys are sorted before the comparison.
  std::sort(keys.begin(), keys.end());
  EXPECT_EQ(keys, (std::vector<std::string>{"STANDARD_DCI_P3,LUT3D_TARGET_P3_NATIVE",
                                            "STANDARD_DCI_P3,LUT3D_TARGET_P3_NATIVE_GAMMA22"}));
  ASSERT_EQ(nominal.regammas().size(), 1u);
  EXPECT_EQ(nominal.regammas().count("REGAMMA_TARGET_MAX"), 1u);
  // An unnamed target written by mistake would sit under the empty key.
  EXPECT_EQ(nominal.regammas().count(""), 0u);
  EXPECT_EQ(nominal.cgcs().count(""), 0u);
  // The degamma of BM_HBM only.
  EXPECT_TRUE(nominal.degammas().empty());
  EXPECT_EQ(cal.dqes().at("BM_HBM").degammas().count("TRANSFER_GAMMA2_2"), 1u);
  // Two refresh-rate regammas that differ only in their temperature range
  // leave one entry: the one visited last.
  ASSERT_EQ(cal.comp_regamma_luts_size(), 1);
  Store::RegammaConfig written;
  const auto& rr = cal.comp_regamma_luts(0);
  // The header holds 0 for both temperatures although the stored entries had 10 to 20 and 30 to
  // 40, which is why the two cannot be told apart in the file.
  EXPECT_EQ(rr.header().context_rr().temp_low(), 0u);
  EXPECT_EQ(rr.header().context_rr().temp_high(), 0u);
  // The file's table is decoded through the stage's encoder first, so that it can be compared with
  // the configuration of the second entry.
  ASSERT_EQ(pipeline_.RegammaStage().Encoder().PopulateFromProto(written.r, rr.regamma_lut().r()),
            0);
  EXPECT_EQ(written.r, Regamma(2)->r);

  log.Clear();
  ASSERT_EQ(store->SaveToProto("/saved/color", true, true), 0);
  // Targets 50 and 150 are still in the store, but this flow passes over them without a warning.
  EXPECT_EQ(log.Count(WARNING), 0u) << log.Messages(WARNING)[0];
  const CalibrationMessage color = Read("/saved/color", true);
  keys.clear();
  for (const auto& [key, lut] : color.dqes().at("BM_NOMINAL").cgcs()) keys.push_back(key);
  std::sort(keys.begin(), keys.end());
  // Target 200 is a pre-combined CGC, made again on load.
  EXPECT_EQ(keys, (std::vector<std::string>{"STANDARD_DCI_P3,LUT3D_TARGET_P3_ADAPTIVE"}));
}

// Tables of the golden file stay out of a save of the factory's own tables;
// a table replaced after loading (by an on-device calibration) is written.
TEST_F(SaveTest, FactoryScopeLeavesGoldenTablesOut) {
  auto store = LoadSamplePanel();
  root_.Prepare("/saved/x");
  // Added after both files are loaded, so it counts as the store's own table and is the one
  // degamma expected in the factory-scope save.
  auto generated = std::make_shared<Store::DegammaConfig>();
  pipeline_.DegammaStage().Encoder().PopulateLinear(*generated);
  store->AddDegamma(BM_NOMINAL, Dataspace::TRANSFER_SRGB, generated);

  ASSERT_EQ(store->SaveToProto("/saved/all", false, false), 0);
  ASSERT_EQ(store->SaveToProto("/saved/factory", false, false, SaveScope::kFactoryTables), 0);
  const CalibrationMessage all = Read("/saved/all", false);
  const CalibrationMessage factory = Read("/saved/factory", false);
  EXPECT_FALSE(all.dpp().eotfs().empty());
  EXPECT_TRUE(all.dqes().at("BM_NOMINAL").has_dqe_ctrl());
  EXPECT_GT(all.dqes().at("BM_NOMINAL").degammas_size(), 1);
  EXPECT_FALSE(all.dqes().at("BM_NOMINAL").lms().empty());

  EXPECT_FALSE(factory.has_dpp());
  const auto& nominal = factory.dqes().at("BM_NOMINAL");
  EXPECT_FALSE(nominal.has_dqe_ctrl());
  EXPECT_TRUE(nominal.lms().empty());
  ASSERT_EQ(nominal.degammas_size(), 1);
  EXPECT_EQ(nominal.degammas().count("TRANSFER_SRGB"), 1u);
  // The factory's own tables are all there.
  EXPECT_EQ(factory.dqes().at("BM_NOMINAL").cgcs().size(),
            all.dqes().at("BM_NOMINAL").cgcs().size());
  EXPECT_EQ(factory.dqes().at("BM_HBM").regammas().size(),
            all.dqes().at("BM_HBM").regammas().size());
  EXPECT_EQ(factory.comp_regamma_luts_size(), all.comp_regamma_luts_size());
  // Keeps the comparison above from passing with no entries on either side.
  EXPECT_GT(factory.comp_regamma_luts_size(), 0);
  EXPECT_TRUE(factory.has_display());
}

// A golden file that brings the CGCs, regammas and refresh-rate regammas the
// factory file lacks: a save of the factory's own tables writes none of them.
TEST_F(SaveTest, FactoryScopeLeavesGoldenCgcsAndRegammasOut) {
  CalibrationMessage factory = BuildFactoryCalibration(model_);
  CalibrationMessage golden = BuildGoldenCalibration(model_);
  // Each mode is created in the golden message if it is not there. The inserts keep a table the
  // golden file already has under the same key. The copy must come before the factory message is
  // cleared.
  for (const auto& [mode, dqe] : factory.dqes()) {
    pb::tavo::Dqe& to = (*golden.mutable_dqes())[mode];
    to.mutable_cgcs()->insert(dqe.cgcs().begin(), dqe.cgcs().end());
    to.mutable_regammas()->insert(dqe.regammas().begin(), dqe.regammas().end());
  }
  factory.clear_dqes();
  *golden.mutable_comp_regamma_luts() = factory.comp_regamma_luts();
  factory.clear_comp_regamma_luts();
  ASSERT_TRUE(WriteBinaryFile(factory, root_.Prepare(kFactory.prefix + "0.pb")));
  ASSERT_TRUE(WriteBinaryFile(golden, root_.Prepare(kGolden.prefix + "0.pb")));
  auto store = NewStore();
  ASSERT_EQ(store->LoadFromProto(kFactory, false, 0), 0);
  ASSERT_EQ(store->LoadFromProto(kGolden, false, 0), 0);
  root_.Prepare("/saved/x");

  ASSERT_EQ(store->SaveToProto("/saved/all", false, false), 0);
  ASSERT_EQ(store->SaveToProto("/saved/factory", false, false, SaveScope::kFactoryTables), 0);
  const CalibrationMessage all = Read("/saved/all", false);
  const CalibrationMessage saved = Read("/saved/factory", false);
  for (const char* mode : {"BM_NOMINAL", "BM_HBM"}) {
    SCOPED_TRACE(mode);
    // The full save has to contain these tables; otherwise their absence from the factory-scope
    // save would prove nothing.
    EXPECT_FALSE(all.dqes().at(mode).cgcs().empty());
    EXPECT_FALSE(all.dqes().at(mode).regammas().empty());
    // A mode with nothing to write may be missing from the file, which is also a correct result,
    // so it is looked up with find instead of at.
    const auto it = saved.dqes().find(mode);
    if (it == saved.dqes().end()) continue;
    EXPECT_TRUE(it->second.cgcs().empty());
    EXPECT_TRUE(it->second.regammas().empty());
  }
  EXPECT_GT(all.comp_regamma_luts_size(), 0);
  EXPECT_EQ(saved.comp_regamma_luts_size(), 0);
  EXPECT_TRUE(saved.has_display());  // the factory file's panel data
}

}  // namespace
}  // namespace lumetra::test
