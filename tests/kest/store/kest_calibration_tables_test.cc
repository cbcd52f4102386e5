// The simple tables of the calibration store: key round trips, mode checks,
// the modified flag, listings and DelAll.
#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "kest/store/kest_calibration_data.h"
#include "support/log_capture.h"
#include "support/panel_fixture.h"
#include "support/store_pipeline.h"

namespace lumetra::test {
namespace {

using android::base::ERROR;

// Checks the calibration store through its public calls, with most tables driven by one shared
// procedure. AllTables wraps each simple table's own signatures in the uniform callbacks of
// TableOps, and the round-trip test runs the same add, replace, list and delete sequence over them
// with a fresh store per table. The remaining tests use the fixture's store for what does not fit
// that shape: the single DTM slot, refused modes, ownership, the protobuf CGC overload and DelAll.
// The modified flag is shared state throughout, so a test takes it to reset it before the step
// whose effect it wants to see.
constexpr Dataspace Ds(uint32_t bits) { return static_cast<Dataspace>(bits); }
// Transfer codes start at bit 22 and standard codes at bit 16, so the two can be OR-ed into one
// dataspace. Std(10), for example, is 10 << 16 = 655360.
constexpr Dataspace Tf(uint32_t t) { return Ds(t << 22); }
constexpr Dataspace Std(uint32_t s) { return Ds(s << 16); }

// GoogleTest builds a new fixture for each test, so no configuration or flag carries over.
// pipeline_ must stay declared before store_, which is constructed from it and destroyed first.
class StoreTest : public ::testing::Test {
 protected:
  StorePipeline pipeline_;
  Store store_{pipeline_, DisplayInfo{}};
};

// One simple table seen through its key: add, get, delete, list.
struct TableOps {
  std::string name;
  // Stores a fresh configuration under key k (0 or 1) and returns whether
  // the replaced configuration was the one given as `previous`.
  std::function<std::shared_ptr<const void>(Store&, int k)> add;
  // Locks the weak reference the store hands out and erases its type, so tables with different
  // configuration types share one signature. Null means nothing is stored under the key. A
  // non-null result keeps the configuration alive for as long as the caller holds it.
  std::function<std::shared_ptr<const void>(const Store&, int k)> get;
  // Gives 0 when an entry was removed and -2 when the key held none.
  std::function<int(Store&, int k)> del;
  std::function<void(Store&)> del_all;
  // Appends the keys as flat doubles without clearing the vector; a key of three parts takes three
  // consecutive elements.
  std::function<void(const Store&, std::vector<double>&)> list;
  // What the listing shows for key k.
  std::vector<std::vector<double>> listed;
  // True for the CGC table alone; in the other tables here, a deletion leaves the modified flag as
  // it was.
  bool deletion_sets_modified = false;
};

// Configurations made here are told apart by address, not by content, so the tests compare
// pointers to see which one is stored.
template <typename T>
std::shared_ptr<T> Make() {
  return std::make_shared<T>();
}

// The callbacks outlive this function, so they capture the key arrays by copy; capturing them by
// reference would leave them dangling once the vector is returned.
std::vector<TableOps> AllTables() {
  using S = Store;
  // Key 0 and key 1 of every table; key 1 carries range and other bits the
  // table must ignore.
  const Dataspace tf[] = {Tf(2), Tf(7) | Std(1) | Ds(1u << 27)};
  // The second entry's transfer bits must not reach the key: its listing shows 10, the standard
  // alone.
  const Dataspace st[] = {Std(1), Std(10) | Tf(3)};
  const BrightnessMode bm[] = {BM_NOMINAL, BM_HBM};
  std::vector<TableOps> t;
  // The look-up ORs in Std(5), giving a standard different from the one used to add. It finds the
  // entry only if the key is reduced to its transfer code.
  t.push_back({"eotf",
               [=](S& s, int k) { return s.AddEotf(tf[k], Make<S::EotfConfig>()); },
               [=](const S& s, int k) { return s.GetEotf(tf[k] | Std(5)).lock(); },
               [=](S& s, int k) { return s.DelEotf(tf[k]); },
               [](S& s) { s.DelEotf(); },
               [](const S& s, std::vector<double>& o) { s.ListEotfTf(o); },
               {{2}, {7}}});
  t.push_back({"oetf",
               [=](S& s, int k) { return s.AddOetf(tf[k], Make<S::OetfConfig>()); },
               [=](const S& s, int k) { return s.GetOetf(tf[k]).lock(); },
               [=](S& s, int k) { return s.DelOetf(tf[k]); },
               [](S& s) { s.DelOetf(); },
               [](const S& s, std::vector<double>& o) { s.ListOetfTf(o); },
               {{2}, {7}}});
  // Key 1 is key 0 with source and destination swapped, so a table that ignored the direction
  // would return key 0's configuration when key 1 is first added.
  t.push_back({"gm",
               [=](S& s, int k) { return s.AddGm(st[k], st[1 - k], Make<S::GmConfig>()); },
               [=](const S& s, int k) { return s.GetGm(st[k], st[1 - k]).lock(); },
               [=](S& s, int k) { return s.DelGm(st[k], st[1 - k]); },
               [](S& s) { s.DelGm(); },
               [](const S& s, std::vector<double>& o) { s.ListGmStds(o); },
               {{1, 10}, {10, 1}}});
  t.push_back({"degamma",
               [=](S& s, int k) { return s.AddDegamma(bm[k], tf[k], Make<S::DegammaConfig>()); },
               [=](const S& s, int k) { return s.GetDegamma(bm[k], tf[k]).lock(); },
               [=](S& s, int k) { return s.DelDegamma(bm[k], tf[k]); },
               [](S& s) { s.DelDegamma(); },
               [](const S& s, std::vector<double>& o) { s.ListDegammaTf(o); },
               {{0, 2}, {1, 7}}});
  t.push_back({"lm",
               [=](S& s, int k) { return s.AddLm(bm[k], st[k], st[1 - k], Make<S::LmConfig>()); },
               [=](const S& s, int k) { return s.GetLm(bm[k], st[k], st[1 - k]).lock(); },
               [=](S& s, int k) { return s.DelLm(bm[k], st[k], st[1 - k]); },
               [](S& s) { s.DelLm(); },
               [](const S& s, std::vector<double>& o) { s.ListLmStds(o); },
               {{0, 1, 10}, {1, 10, 1}}});
  // The two targets are listed as 0 and 256, which puts the second well away from the first in the
  // numeric range.
  const Lut3dTarget targets[] = {LUT3D_TARGET_P3_NATIVE, LUT3D_TARGET_UNKNOWN};
  t.push_back(
      {"cgc",
       [=](S& s, int k) { return s.AddCgc(bm[k], st[k], targets[k], Make<S::CgcConfig>()); },
       [=](const S& s, int k) { return s.GetCgc(bm[k], st[k], targets[k]).lock(); },
       [=](S& s, int k) { return s.DelCgc(bm[k], st[k], targets[k]); },
       [](S& s) { s.DelCgc(); },
       // The service walks the CGC table itself.
       [](const S& s, std::vector<double>& o) {
         // Held across the walk of both modes. std::mutex is not recursive, so nothing in this
         // body may lock it again.
         std::lock_guard<std::mutex> lock(s.Mutex());
         for (BrightnessMode m : {BM_NOMINAL, BM_HBM}) {
           for (const auto& [ds, tg] : s.CgcTable(m)) {
             for (const auto& [target, config] : tg) {
               // A null pointer counts as an absent entry, so the checks after a deletion hold
               // whether it erases the key or only clears its pointer.
               if (!config) continue;
               // Shifting does not mask the higher bits, so this also proves the stored key is
               // clean: had Tf(3) stayed in it, key 1 would list as 10 + 192 = 202 instead of 10.
               o.insert(o.end(), {double(m), double(DataspaceBits(ds) >> 16), double(target)});
             }
           }
         }
       },
       {{0, 1, 0}, {1, 10, 256}},
       true});
  const RegammaTarget rt[] = {REGAMMA_TARGET_NATIVE, REGAMMA_TARGET_LHBM};
  t.push_back({"regamma",
               [=](S& s, int k) { return s.AddRegamma(bm[k], rt[k], Make<S::RegammaConfig>()); },
               [=](const S& s, int k) { return s.GetRegamma(bm[k], rt[k]).lock(); },
               [=](S& s, int k) { return s.DelRegamma(bm[k], rt[k]); },
               [](S& s) { s.DelRegamma(); },
               [](const S& s, std::vector<double>& o) { s.ListRegammaTf(o); },
               {{0, 0}, {1, 101}}});
  // The brightness mode is the whole key here, so each mode has one slot.
  t.push_back({"dqe ctrl",
               [=](S& s, int k) { return s.AddDqeControl(bm[k], Make<S::DqeCtrlConfig>()); },
               [=](const S& s, int k) { return s.GetDqeCtrl(bm[k]).lock(); },
               [=](S& s, int k) { return s.DelDqeControl(bm[k]); },
               [](S& s) { s.DelDqeControl(); },
               [](const S& s, std::vector<double>& o) { s.ListDqeCtrl(o); },
               {{0}, {1}}});
  return t;
}

TEST_F(StoreTest, KeyRoundTripsOfEverySimpleTable) {
  for (const TableOps& t : AllTables()) {
    SCOPED_TRACE(t.name);
    Store store(pipeline_, DisplayInfo{});
    EXPECT_EQ(t.del(store, 0), -2);
    EXPECT_EQ(t.get(store, 0), nullptr);

    EXPECT_EQ(t.add(store, 0), nullptr);
    EXPECT_TRUE(store.TakeModified());
    // Holding this reference keeps the first configuration allocated after its replacement, so the
    // new one cannot reuse its address and the pointer comparisons below stay meaningful.
    const auto first = t.get(store, 0);
    ASSERT_NE(first, nullptr);
    EXPECT_EQ(t.add(store, 0), first);  // the replaced one comes back
    EXPECT_NE(t.get(store, 0), first);
    // Null shows that key 1 did not land on key 0's entry.
    EXPECT_EQ(t.add(store, 1), nullptr);
    // Clears what the additions set, so the check after the deletion sees the deletion alone.
    store.TakeModified();

    // A listing appends behind what the vector holds.
    std::vector<double> listed = {-7};
    // The -7 already in the vector must survive in front: for the eotf table the result is {-7, 2,
    // 7}.
    t.list(store, listed);
    std::vector<double> expected = {-7};
    for (const auto& key : t.listed) expected.insert(expected.end(), key.begin(), key.end());
    EXPECT_EQ(listed, expected);

    EXPECT_EQ(t.del(store, 0), 0);
    EXPECT_EQ(store.TakeModified(), t.deletion_sets_modified);
    EXPECT_EQ(t.del(store, 0), -2);
    // The previous take cleared the flag, so this shows that deleting a missing key does not set
    // it, even in the CGC table.
    EXPECT_FALSE(store.TakeModified());
    EXPECT_EQ(t.get(store, 0), nullptr);
    EXPECT_NE(t.get(store, 1), nullptr);
    listed.clear();
    t.list(store, listed);
    EXPECT_EQ(listed, t.listed[1]);

    // Key 1 is the only entry left at this point, and the argument-free overload has to remove it.
    t.del_all(store);
    EXPECT_EQ(t.get(store, 1), nullptr);
    listed.clear();
    t.list(store, listed);
    EXPECT_TRUE(listed.empty());
  }
}

TEST_F(StoreTest, DtmHasOneSlot) {
  EXPECT_EQ(store_.GetDtm().lock(), nullptr);
  auto dtm = std::make_shared<Store::DtmConfig>();
  EXPECT_EQ(store_.SetDtm(dtm), nullptr);
  EXPECT_TRUE(store_.TakeModified());
  EXPECT_EQ(store_.GetDtm().lock(), dtm);
  EXPECT_EQ(store_.SetDtm(std::make_shared<Store::DtmConfig>()), dtm);
  store_.TakeModified();
  // Like most tables, the slot can be emptied without marking the store modified.
  store_.DelDtm();
  EXPECT_FALSE(store_.IsModified());
  EXPECT_EQ(store_.GetDtm().lock(), nullptr);
}

TEST_F(StoreTest, EveryPerModeOperationRefusesModesOutsideItsTable) {
  for (BrightnessMode bm : {BM_MAX, static_cast<BrightnessMode>(7)}) {
    LogCapture log;
    const std::string line = "invalid brighness mode: " + std::to_string(static_cast<uint32_t>(bm));
    // An add into an empty slot and a look-up of a missing key give these same null results, so
    // the return values alone do not prove a refusal. The log lines and empty listings checked
    // afterwards do.
    std::vector<std::function<bool()>> refused = {
        [&] { return !store_.AddDegamma(bm, Tf(2), Make<Store::DegammaConfig>()); },
        [&] { return store_.GetDegamma(bm, Tf(2)).expired(); },
        [&] { return store_.DelDegamma(bm, Tf(2)) == -22; },
        [&] { return !store_.AddLm(bm, Std(1), Std(10), Make<Store::LmConfig>()); },
        [&] { return store_.GetLm(bm, Std(1), Std(10)).expired(); },
        [&] { return store_.DelLm(bm, Std(1), Std(10)) == -22; },
        [&] {
          return !store_.AddCgc(bm, Std(10), LUT3D_TARGET_P3_NATIVE, Make<Store::CgcConfig>());
        },
        [&] { return store_.GetCgc(bm, Std(10), LUT3D_TARGET_P3_NATIVE).expired(); },
        [&] { return store_.DelCgc(bm, Std(10), LUT3D_TARGET_P3_NATIVE) == -22; },
        [&] { return !store_.AddRegamma(bm, REGAMMA_TARGET_NATIVE, Make<Store::RegammaConfig>()); },
        [&] { return store_.GetRegamma(bm, REGAMMA_TARGET_NATIVE).expired(); },
        [&] { return store_.DelRegamma(bm, REGAMMA_TARGET_NATIVE) == -22; },
        [&] { return !store_.AddDqeControl(bm, Make<Store::DqeCtrlConfig>()); },
        [&] { return store_.GetDqeCtrl(bm).expired(); },
        [&] { return store_.DelDqeControl(bm) == -22; },
    };
    // The index names the failing operation: they run in groups of add, get and delete, so 7 is
    // GetCgc.
    for (size_t i = 0; i < refused.size(); ++i) EXPECT_TRUE(refused[i]()) << i;
    EXPECT_TRUE(store_.CgcTable(bm).empty());
    // Exactly one line per operation, 15 in all. CgcTable was called before this check, so it must
    // return an empty table without logging.
    EXPECT_EQ(log.Messages(ERROR), std::vector<std::string>(refused.size(), line));
    EXPECT_FALSE(store_.IsModified());
  }
  // Nothing landed in the tables of the valid modes either.
  std::vector<double> listed;
  // Listings append, so one vector collects all four tables and a single emptiness check covers
  // them.
  store_.ListDegammaTf(listed);
  store_.ListLmStds(listed);
  store_.ListRegammaTf(listed);
  store_.ListDqeCtrl(listed);
  EXPECT_TRUE(listed.empty());
}

TEST_F(StoreTest, ModifiedFlagIsTakenAtomically) {
  EXPECT_FALSE(store_.TakeModified());
  store_.AddLm(BM_NOMINAL, Std(1), Std(10), Make<Store::LmConfig>());
  EXPECT_TRUE(store_.TakeModified());
  EXPECT_FALSE(store_.TakeModified());
  EXPECT_EQ(store_.DelLm(BM_NOMINAL, Std(1), Std(10)), 0);
  EXPECT_FALSE(store_.IsModified());
  store_.SetModified();
  EXPECT_TRUE(store_.TakeModified());
  // Look-ups, listings and regamma-table changes leave it alone.
  std::vector<double> out;
  store_.GetEotf(Tf(2));
  store_.ListEotfTf(out);
  // These two tables differ from the one behind AddRegamma, whose additions do set the flag.
  store_.AddLhbmRegamma(0, 0, 1, 2, Make<Store::RegammaConfig>());
  store_.AddRrRegamma(0, 0, 1, 0, 0, Make<Store::RegammaConfig>(), RR_REGAMMA_SOURCE_CALIBRATION);
  EXPECT_FALSE(store_.IsModified());
}

TEST_F(StoreTest, AReplacedConfigurationLivesWhileSomeoneHoldsIt) {
  store_.AddEotf(Tf(2), Make<Store::EotfConfig>());
  std::weak_ptr<const Store::EotfConfig> old_ref = store_.GetEotf(Tf(2));
  {
    auto held = old_ref.lock();
    // The store drops its reference here, and the replaced pointer this call returns is discarded
    // at the end of the statement. That leaves `held` as the sole owner, so the configuration dies
    // with the scope.
    store_.AddEotf(Tf(2), Make<Store::EotfConfig>());
    EXPECT_FALSE(old_ref.expired());
    EXPECT_NE(store_.GetEotf(Tf(2)).lock(), held);
  }
  EXPECT_TRUE(old_ref.expired());
}

TEST_F(StoreTest, FileFormCgc) {
  LogCapture log;
  proto::GmLut3dRgb bad = MakeCgc([](const Rgb& c) { return c; });
  // One channel without its data is enough to refuse the whole LUT with -22, leaving neither an
  // entry nor a set flag.
  bad.mutable_b()->clear_d();
  const int status =
      store_.AddCgc(proto::BM_NOMINAL, proto::STANDARD_DCI_P3, proto::LUT3D_TARGET_P3_NATIVE, bad);
  EXPECT_EQ(status, -22);
  EXPECT_TRUE(log.Contains(ERROR, "cgc pb load failed error: -22"));
  EXPECT_FALSE(store_.IsModified());
  EXPECT_TRUE(store_.GetCgc(BM_NOMINAL, Std(10), LUT3D_TARGET_P3_NATIVE).expired());

  const proto::GmLut3dRgb good = MakeCgc([](const Rgb& c) { return c; });
  EXPECT_EQ(store_.AddCgc(proto::BM_HBM, proto::STANDARD_DCI_P3, proto::LUT3D_TARGET_MAX, good), 0);
  EXPECT_TRUE(store_.IsModified());
  // The file form's LUT3D_TARGET_MAX is found under LUT3D_TARGET_UNKNOWN, and its standard under
  // Std(10), so the overload translates the protobuf enums to the store's own keys.
  const auto stored = store_.GetCgc(BM_HBM, Std(10), LUT3D_TARGET_UNKNOWN).lock();
  ASSERT_NE(stored, nullptr);
  Store::CgcConfig identity;
  // The stored tables are compared by value with the stage's own linear LUT, which identity nodes
  // must reproduce exactly.
  pipeline_.CgcStage().PopulateLinear(identity);
  EXPECT_EQ(*stored, identity);
}

TEST_F(StoreTest, DelAllEmptiesTheTablesButKeepsComfortViewAndRanges) {
  store_.AddEotf(Tf(2), Make<Store::EotfConfig>());
  store_.AddOetf(Tf(2), Make<Store::OetfConfig>());
  store_.AddGm(Std(1), Std(10), Make<Store::GmConfig>());
  store_.AddDegamma(BM_HBM, Tf(2), Make<Store::DegammaConfig>());
  store_.AddLm(BM_NOMINAL, Std(1), Std(10), Make<Store::LmConfig>());
  store_.AddCgc(BM_NOMINAL, Std(10), LUT3D_TARGET_P3_NATIVE, Make<Store::CgcConfig>());
  store_.AddRegamma(BM_HBM, REGAMMA_TARGET_NATIVE, Make<Store::RegammaConfig>());
  store_.AddDqeControl(BM_HBM, Make<Store::DqeCtrlConfig>());
  store_.SetDtm(Make<Store::DtmConfig>());
  store_.AddLhbmRegamma(0, 0, 1, 2, Make<Store::RegammaConfig>());
  store_.AddRrRegamma(0, 60, 1, 0, 0, Make<Store::RegammaConfig>(), RR_REGAMMA_SOURCE_CALIBRATION);
  // Same key as the line above but another source; each source has its own listing, and both must
  // come back empty.
  store_.AddRrRegamma(0, 60, 1, 0, 0, Make<Store::RegammaConfig>(), RR_REGAMMA_SOURCE_COLOR_DATA);
  store_.AddComfortViewCgcStageConfig(BM_NOMINAL, Std(10), 3, Make<Store::CgcConfig>());
  DisplayData& panel = store_.GetDisplayData();
  {
    // The scope releases the panel lock before DelAll, which changes these same fields.
    std::lock_guard<std::mutex> lock(panel.mutex_);
    panel.post_cal_gamuts_[0].w = {1, 2, 3};
    panel.AddLhbmNitsData(0, 60, {100, 255, 1, 2, 3});
    panel.refresh_rate_nits_.push_back({60, 120, 100, 255, 1, 2, 3});
    panel.rr_dbv_ranges_.push_back({60, 0, 10});
  }
  // Without this the additions above would already have set the flag, and the check after DelAll
  // would prove nothing.
  store_.TakeModified();

  store_.DelAll();
  EXPECT_TRUE(store_.IsModified());
  std::vector<double> listed;
  store_.ListEotfTf(listed);
  store_.ListOetfTf(listed);
  store_.ListGmStds(listed);
  store_.ListDegammaTf(listed);
  store_.ListLmStds(listed);
  store_.ListRegammaTf(listed);
  store_.ListDqeCtrl(listed);
  store_.ListLhbmRegammaRange(listed);
  store_.ListRrRegammaKey(listed, RR_REGAMMA_SOURCE_CALIBRATION);
  store_.ListRrRegammaKey(listed, RR_REGAMMA_SOURCE_COLOR_DATA);
  EXPECT_TRUE(listed.empty());
  // CGC and DTM are not among the listings collected above, so they are probed directly.
  EXPECT_TRUE(store_.GetCgc(BM_NOMINAL, Std(10), LUT3D_TARGET_P3_NATIVE).expired());
  EXPECT_TRUE(store_.GetDtm().expired());
  EXPECT_NE(store_.GetComfortViewCgcStageConfig(BM_NOMINAL, Std(10), 3), nullptr);
  std::lock_guard<std::mutex> lock(panel.mutex_);
  EXPECT_TRUE(panel.post_cal_gamuts_[0].IsUnset());
  EXPECT_TRUE(panel.lhbm_nits_.empty());
  EXPECT_TRUE(panel.refresh_rate_nits_.empty());
  // The range entry survives DelAll, while the gamut and both nits tables beside it are reset.
  EXPECT_EQ(panel.rr_dbv_ranges_.size(), 1u);
}

TEST_F(StoreTest, ListingOrderFollowsModeThenKeys) {
  // Added out of order on purpose: the expected pairs are (0, 2), (1, 2), (1, 4), sorted by mode
  // and then by transfer code, not by insertion.
  store_.AddDegamma(BM_HBM, Tf(4), Make<Store::DegammaConfig>());
  store_.AddDegamma(BM_NOMINAL, Tf(2), Make<Store::DegammaConfig>());
  store_.AddDegamma(BM_HBM, Tf(2), Make<Store::DegammaConfig>());
  std::vector<double> listed;
  store_.ListDegammaTf(listed);
  EXPECT_EQ(listed, (std::vector<double>{0, 2, 1, 2, 1, 4}));
}

}  // namespace
}  // namespace lumetra::test
