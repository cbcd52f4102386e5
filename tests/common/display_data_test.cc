/*
 * Checks how panel data from several calibration files is merged, turned into luminance and DBV
 * answers, and written back. The helpers build proto::Display messages, which the tests pass to
 * PopulateFromProto together with a file source; the results are then read from the held tables,
 * the look-ups, OutputToProto or Dump. Load order matters: post-calibration gamuts follow source
 * precedence, luminance entries merge by key, and refresh-rate ranges append. A panel load also
 * replaces the brightness table that later luminance and LHBM look-ups use. Where messages are
 * checked, a LogCapture is created before the step that logs them.
 */
#include "common/display_data.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <mutex>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "common/lumetra.pb.h"
#include "support/log_capture.h"
#include "support/panel_fixture.h"

namespace lumetra {
namespace {

using android::base::ERROR;
using android::base::INFO;
using android::base::WARNING;
using test::LogCapture;
using Ranges = std::map<BrightnessMode, DisplayBrightnessRange>;

// Nominal: 2 to 1000 nits over DBV 2 to 1000 (nits equal DBV), brightness
// [0, 0.5]; HBM: 1000 to 1500 nits over DBV 1001 to 1500, (0.5, 1].
Ranges TwoModes() {
  return {{BM_NOMINAL, {2.0f, 1000.0f, 2, 1000, false, 0.0f, 0.5f}},
          {BM_HBM, {1000.0f, 1500.0f, 1001, 1500, true, 0.5f, 1.0f}}};
}

// White Y is a separate argument because the calibrated peak is derived from it. The default base
// of 0.25 keeps the other values exact in float, so comparisons and printed digits need no
// tolerance.
proto::RgbwGamut Gamut(float white_y, uint32_t dbv = 0, float base = 0.25f) {
  proto::RgbwGamut g;
  auto set = [](proto::CieXyz* c, float x, float y, float z) {
    c->set_x(x);
    c->set_y(y);
    c->set_z(z);
  };
  set(g.mutable_r(), base, base + 0.5f, base + 1.0f);
  set(g.mutable_g(), base + 2.0f, base + 3.0f, base + 4.0f);
  set(g.mutable_b(), base + 5.0f, base + 6.0f, base + 7.0f);
  set(g.mutable_w(), base + 8.0f, white_y, base + 9.0f);
  g.set_dbv(dbv);
  return g;
}

DisplayData::RgbwGamut Expected(const proto::RgbwGamut& g) {
  DisplayData::RgbwGamut out;
  out.r = {g.r().x(), g.r().y(), g.r().z()};
  out.g = {g.g().x(), g.g().y(), g.g().z()};
  out.b = {g.b().x(), g.b().y(), g.b().z()};
  out.w = {g.w().x(), g.w().y(), g.w().z()};
  // A DBV of 0 in the message means that none was recorded, which the held gamut expresses as an
  // empty optional.
  if (g.dbv() != 0) out.dbv = g.dbv();
  return out;
}

// The limits are percentages; the loaded range holds them as fractions, so 50 becomes 0.5.
void AddCurve(proto::BrightnessProfile& profile, uint32_t pct_min, uint32_t pct_max,
              std::initializer_list<std::pair<uint32_t, float>> points) {
  profile.set_percentage_min(pct_min);
  profile.set_percentage_max(pct_max);
  for (auto [dbv, nits] : points) {
    auto* p = profile.add_brightness_curve();
    p->set_dbv(dbv);
    p->set_nits(nits);
  }
}

proto::Panel* AddPanel(proto::Display& display, std::initializer_list<const char*> revs,
                       bool with_hbm) {
  proto::Panel* panel = display.add_panels();
  for (const char* rev : revs) panel->add_rev_list(rev);
  // Nits equal DBV at these three points and so along the lines between them, which lets tests
  // give expected nits as DBVs.
  AddCurve((*panel->mutable_brightness_table())["BM_NOMINAL"], 0, 50,
           {{2, 2.0f}, {500, 500.0f}, {1000, 1000.0f}});
  // Indexing the protobuf map would create the entry, so BM_HBM is touched only when wanted. Tests
  // for a removed HBM profile need the key to be absent.
  if (with_hbm) {
    AddCurve((*panel->mutable_brightness_table())["BM_HBM"], 50, 100,
             {{1001, 1000.0f}, {2000, 1800.0f}});
  }
  return panel;
}

// The first two rates select the list, DBV and grey level the entry in it. The correction scales
// by cond1 / adj; cond2 is merely carried along.
proto::DbvBrightness* AddLhbm(proto::Display& display, uint32_t op, uint32_t rr, uint32_t dbv,
                              uint32_t grey, float cond1, float cond2, float adj) {
  auto* e = display.add_lhbm_nits();
  e->set_operation_rate(op);
  e->set_refresh_rate(rr);
  e->set_dbv(dbv);
  e->set_grey_level(grey);
  e->set_cond1_nit(cond1);
  e->set_cond2_nit(cond2);
  e->set_adj_nit(adj);
  return e;
}

void AddRrNits(proto::Display& display, uint32_t rr1, uint32_t rr2, uint32_t dbv, uint32_t grey,
               float cond1) {
  auto* e = display.add_refresh_rate_nits();
  e->set_refresh_rate1(rr1);
  e->set_refresh_rate2(rr2);
  auto* b = e->mutable_brightness();
  b->set_dbv(dbv);
  b->set_grey_level(grey);
  b->set_cond1_nit(cond1);
  b->set_cond2_nit(cond1 + 1.0f);
  // One argument gives three distinct luminances, for example 10, 11 and 12, so mixed-up fields
  // are noticed.
  b->set_adj_nit(cond1 + 2.0f);
  // Not used for refresh-rate entries.
  b->set_operation_rate(7);
  // The inner rates 7 and 8 are deliberate noise: they must not reach the held entry or come back
  // when it is written out.
  b->set_refresh_rate(8);
}

std::set<CalFileSourceType> PostCalSources(const DisplayData& data) {
  return data.config_sources_.Sources(ConfigTypeID::PostCalGamut);
}

TEST(DisplayDataTest, PreCalibrationGamutsOnlyLeavePostCalibrationUntouched) {
  DisplayData data(TwoModes());
  proto::Display display;
  (*display.mutable_pre_cal_gamuts())["BM_NOMINAL"] = Gamut(500.0f);
  (*display.mutable_pre_cal_gamuts())["BM_HBM"] = Gamut(800.0f, 1200);
  // The file comes from the factory but holds no post-calibration gamut, so no source may be
  // recorded for PostCalGamut.
  data.PopulateFromProto(display, CalFileSourceType::Factory);
  EXPECT_EQ(data.pre_cal_gamuts_[BM_NOMINAL], Expected(Gamut(500.0f)));
  EXPECT_FALSE(data.pre_cal_gamuts_[BM_NOMINAL].dbv.has_value());
  EXPECT_EQ(data.pre_cal_gamuts_[BM_HBM], Expected(Gamut(800.0f, 1200)));
  EXPECT_TRUE(data.post_cal_gamuts_[BM_NOMINAL].IsUnset());
  EXPECT_TRUE(data.post_cal_gamuts_[BM_HBM].IsUnset());
  EXPECT_TRUE(PostCalSources(data).empty());
}

TEST(DisplayDataTest, FactoryPostCalibrationGamutsTakePrecedence) {
  DisplayData data(TwoModes());
  proto::Display factory;
  (*factory.mutable_post_cal_gamuts())["BM_NOMINAL"] = Gamut(550.0f);
  // From here on the factory is on record as the source of the post-calibration gamuts.
  data.PopulateFromProto(factory, CalFileSourceType::Factory);

  proto::Display golden;
  (*golden.mutable_post_cal_gamuts())["BM_NOMINAL"] = Gamut(600.0f, 0, 1.0f);
  (*golden.mutable_post_cal_gamuts())["BM_HBM"] = Gamut(900.0f, 0, 1.0f);
  (*golden.mutable_pre_cal_gamuts())["BM_NOMINAL"] = Gamut(700.0f);
  // The golden gamuts use another base, so a partial overwrite would show in the colour values as
  // well as in white Y.
  data.PopulateFromProto(golden, CalFileSourceType::Golden);
  EXPECT_EQ(data.post_cal_gamuts_[BM_NOMINAL], Expected(Gamut(550.0f)));
  // Precedence holds for the whole set, not per mode: the factory file had no BM_HBM gamut, yet
  // the golden one is still refused.
  EXPECT_TRUE(data.post_cal_gamuts_[BM_HBM].IsUnset());
  // Pre-calibration gamuts are always replaced.
  EXPECT_EQ(data.pre_cal_gamuts_[BM_NOMINAL], Expected(Gamut(700.0f)));
  // The refused golden file must not be listed as a source either.
  EXPECT_EQ(PostCalSources(data), std::set{CalFileSourceType::Factory});

  // A later factory file still replaces them.
  proto::Display factory2;
  (*factory2.mutable_post_cal_gamuts())["BM_HBM"] = Gamut(950.0f);
  // This file holds BM_HBM alone and fills the mode that the golden file could not.
  data.PopulateFromProto(factory2, CalFileSourceType::Factory);
  EXPECT_EQ(data.post_cal_gamuts_[BM_HBM], Expected(Gamut(950.0f)));
  EXPECT_EQ(PostCalSources(data), std::set{CalFileSourceType::Factory});
}

TEST(DisplayDataTest, NonFactoryPostCalibrationGamutsAreRecorded) {
  DisplayData data(TwoModes());
  proto::Display golden;
  (*golden.mutable_post_cal_gamuts())["BM_HBM"] = Gamut(900.0f);
  data.PopulateFromProto(golden, CalFileSourceType::Golden);
  proto::Display color;
  (*color.mutable_post_cal_gamuts())["BM_HBM"] = Gamut(901.0f);
  data.PopulateFromProto(color, CalFileSourceType::ColorData);
  // With no factory gamuts held, the later file wins.
  EXPECT_EQ(data.post_cal_gamuts_[BM_HBM], Expected(Gamut(901.0f)));
  // The golden source stays on record although its only gamut has been replaced; the record tells
  // which files took part, not which one holds now.
  EXPECT_EQ(PostCalSources(data),
            (std::set{CalFileSourceType::Golden, CalFileSourceType::ColorData}));
}

TEST(DisplayDataTest, GamutsWriteBackOnlyWhenSet) {
  DisplayData data(TwoModes());
  proto::Display empty;
  // Unset gamuts are skipped altogether, so the message stays at zero bytes instead of gaining
  // entries full of zeros.
  EXPECT_EQ(data.OutputToProto(empty), 0);
  EXPECT_EQ(empty.ByteSizeLong(), 0u);

  proto::Display display;
  (*display.mutable_pre_cal_gamuts())["BM_NOMINAL"] = Gamut(500.0f, 0);
  (*display.mutable_post_cal_gamuts())["BM_HBM"] = Gamut(800.0f, 0x3ff);
  data.PopulateFromProto(display, CalFileSourceType::Factory);
  proto::Display out;
  EXPECT_EQ(data.OutputToProto(out), 0);
  // Each map gets one entry, though both modes exist in the data: the unset ones must not appear.
  ASSERT_EQ(out.pre_cal_gamuts().size(), 1u);
  ASSERT_EQ(out.post_cal_gamuts().size(), 1u);
  EXPECT_EQ(out.pre_cal_gamuts().at("BM_NOMINAL").SerializeAsString(),
            Gamut(500.0f, 0).SerializeAsString());
  EXPECT_EQ(out.post_cal_gamuts().at("BM_HBM").SerializeAsString(),
            Gamut(800.0f, 0x3ff).SerializeAsString());
  EXPECT_TRUE(out.rr_dbv_ranges().empty());
  EXPECT_TRUE(out.panels().empty());
  EXPECT_FALSE(out.has_hdr_config());

  // Twelve zero values with a DBV are a measurement: written and dumped.
  DisplayData::RgbwGamut zeros;
  zeros.dbv = 5;
  // The DBV is part of the test for being unset; zero values alone would make this gamut count as
  // never measured.
  EXPECT_FALSE(zeros.IsUnset());
  DisplayData::OutputGamutToProto(zeros, (*out.mutable_pre_cal_gamuts())["BM_HBM"]);
  EXPECT_EQ(out.pre_cal_gamuts().at("BM_HBM").dbv(), 5u);
  EXPECT_TRUE(out.pre_cal_gamuts().at("BM_HBM").has_w());
  std::string dump;
  DisplayData::DumpGamut(dump, 1, "pre_cal", DisplayData::RgbwGamut{});
  // A gamut with no values and no DBV adds no line to the dump.
  EXPECT_EQ(dump, "");
  DisplayData::DumpGamut(dump, 1, "pre_cal", zeros);
  EXPECT_EQ(dump,
            "\t\t\t bm: 1, pre_cal, r(0.000000, 0.000000, 0.000000) g(0.000000, 0.000000, "
            "0.000000) b(0.000000, 0.000000, 0.000000) w(0.000000, 0.000000, 0.000000) dbv: 5\n");
}

TEST(DisplayDataTest, NitsRecordsMergeSortedAcrossFiles) {
  DisplayData data(TwoModes());
  proto::Display first;
  // Entries are added out of order on purpose: DBV 300 before 100, and grey level 2 before 1.
  AddLhbm(first, 0, 120, 300, 2, 1.0f, 1.0f, 1.0f);
  AddLhbm(first, 0, 120, 100, 5, 2.0f, 2.0f, 2.0f);
  AddLhbm(first, 0, 120, 300, 1, 3.0f, 3.0f, 3.0f);
  AddLhbm(first, 0, 60, 50, 0, 4.0f, 4.0f, 4.0f);
  AddRrNits(first, 120, 60, 400, 0, 10.0f);
  AddRrNits(first, 60, 120, 400, 0, 20.0f);
  AddRrNits(first, 60, 120, 300, 9, 30.0f);
  data.PopulateFromProto(first, CalFileSourceType::Factory);
  proto::Display second;
  // The same rates, DBV and grey level as an entry from the first file, so its luminances are
  // replaced and the list does not grow.
  AddLhbm(second, 0, 120, 300, 2, 9.0f, 8.0f, 7.0f);
  AddRrNits(second, 60, 120, 400, 0, 40.0f);
  data.PopulateFromProto(second, CalFileSourceType::ColorData);

  using Dbv = DisplayData::DbvNitsData;
  // Order is by DBV, then grey level. The last entry carries 9, 8, 7 from the second file.
  const std::vector<Dbv> rr120 = {
      {100, 5, 2.0f, 2.0f, 2.0f}, {300, 1, 3.0f, 3.0f, 3.0f}, {300, 2, 9.0f, 8.0f, 7.0f}};
  EXPECT_EQ(data.lhbm_nits_.size(), 2u);
  EXPECT_EQ((data.lhbm_nits_[{0, 120}]), rr120);
  using Rr = DisplayData::RefreshRateNitsData;
  // Sorted by both rates before DBV, so (60, 120) precedes (120, 60) although it was added later.
  const std::vector<Rr> rr = {{60, 120, 300, 9, 30.0f, 31.0f, 32.0f},
                              {60, 120, 400, 0, 40.0f, 41.0f, 42.0f},
                              {120, 60, 400, 0, 10.0f, 11.0f, 12.0f}};
  EXPECT_EQ(data.refresh_rate_nits_, rr);

  // Written back in key order, rates filled in, refresh-rate entries without
  // their inner rates.
  proto::Display out;
  data.OutputToProto(out);
  // One entry for (0, 60) and three for (0, 120). The smaller key is written first, so index 0 is
  // DBV 50 and index 3 is the replaced entry.
  ASSERT_EQ(out.lhbm_nits_size(), 4);
  EXPECT_EQ(out.lhbm_nits(0).refresh_rate(), 60u);
  EXPECT_EQ(out.lhbm_nits(0).dbv(), 50u);
  EXPECT_EQ(out.lhbm_nits(3).refresh_rate(), 120u);
  EXPECT_EQ(out.lhbm_nits(3).grey_level(), 2u);
  EXPECT_EQ(out.lhbm_nits(3).cond2_nit(), 8.0f);
  ASSERT_EQ(out.refresh_rate_nits_size(), 3);
  EXPECT_EQ(out.refresh_rate_nits(1).brightness().adj_nit(), 42.0f);
  // The helper set the inner rates to 7 and 8, so zeros here show that they were dropped on
  // loading.
  EXPECT_EQ(out.refresh_rate_nits(1).brightness().operation_rate(), 0u);
  EXPECT_EQ(out.refresh_rate_nits(1).brightness().refresh_rate(), 0u);
  EXPECT_EQ(out.refresh_rate_nits(2).refresh_rate1(), 120u);
}

// A load gives the tables that adding its entries one by one in file order
// gives: sorted, one entry per key, the last of a file's equal keys winning
// and replacing the luminances of an entry already held.
TEST(DisplayDataTest, LoadedNitsEqualEntryByEntryInsertion) {
  // A fixed seed keeps runs repeatable. Argument evaluation order may vary, but both tables are
  // filled from the same messages, so the comparison does not depend on it.
  std::mt19937 rng(7);
  auto pick = [&rng](uint32_t n) { return static_cast<uint32_t>(rng() % n); };
  std::vector<proto::Display> files(3);
  for (proto::Display& file : files) {
    // The four LHBM keys, 40 DBVs and 3 grey levels allow 480 combinations, fewer than the 1200
    // entries in three files, so duplicates are certain. The loop index used as normal luminance
    // shows which duplicate won.
    for (int i = 0; i < 400; ++i) {
      AddLhbm(file, pick(2) * 60, 60 + pick(2) * 60, pick(40), pick(3), static_cast<float>(i),
              static_cast<float>(pick(100)), 1.0f);
      AddRrNits(file, 60 + pick(2) * 60, 60 + pick(2) * 60, pick(40), pick(3),
                static_cast<float>(i));
    }
  }
  DisplayData loaded(TwoModes());
  DisplayData reference(TwoModes());
  for (const proto::Display& file : files) {
    loaded.PopulateFromProto(file, CalFileSourceType::ColorData);
    // The insert calls below are made with this mutex held and so do not take it themselves;
    // locking a std::mutex twice on one thread is undefined.
    std::lock_guard<std::mutex> lock(reference.mutex_);
    for (const auto& e : file.lhbm_nits()) {
      // One sorted insertion per entry gives the reference result that the bulk load has to match.
      reference.AddLhbmNitsData(
          e.operation_rate(), e.refresh_rate(),
          {e.dbv(), e.grey_level(), e.cond1_nit(), e.cond2_nit(), e.adj_nit()});
    }
    for (const auto& e : file.refresh_rate_nits()) {
      const auto& b = e.brightness();
      reference.AddRefreshRateNitsData({e.refresh_rate1(), e.refresh_rate2(), b.dbv(),
                                        b.grey_level(), b.cond1_nit(), b.cond2_nit(), b.adj_nit()});
    }
  }
  EXPECT_EQ(loaded.lhbm_nits_, reference.lhbm_nits_);
  EXPECT_EQ(loaded.refresh_rate_nits_, reference.refresh_rate_nits_);
  // Two operation rates times two refresh rates, which confirms that the random input reached each
  // key.
  EXPECT_EQ(loaded.lhbm_nits_.size(), 4u);
}

// Entries in falling DBV order, the worst order for sorted insertion one by
// one (quadratic); a load sorts them once.
TEST(DisplayDataTest, ManyNitsEntriesInFallingOrderLoadSorted) {
  // Inserting each entry at the front would move about 200000 x 200000 / 2 = 2 x 10^10 entries per
  // table, so a return to that method makes this test very slow.
  constexpr uint32_t kCount = 200000;
  proto::Display display;
  for (uint32_t i = 0; i < kCount; ++i) {
    // The DBV runs from 200000 down to 1 without repeats, so after sorting index i must hold DBV i
    // + 1.
    AddLhbm(display, 0, 120, kCount - i, 0, 1.0f, 2.0f, 3.0f);
    AddRrNits(display, 120, 60, kCount - i, 0, 1.0f);
  }
  DisplayData data(TwoModes());
  data.PopulateFromProto(display, CalFileSourceType::ColorData);
  const auto& list = data.lhbm_nits_[{0, 120}];
  ASSERT_EQ(list.size(), kCount);
  ASSERT_EQ(data.refresh_rate_nits_.size(), kCount);
  for (uint32_t i = 0; i < kCount; ++i) {
    // ASSERT stops at the first wrong entry instead of reporting up to 200000 of them.
    ASSERT_EQ(list[i].dbv, i + 1);
    ASSERT_EQ(data.refresh_rate_nits_[i].dbv, i + 1);
  }
}

TEST(DisplayDataTest, RefreshRateDbvRangesAppendAndDiscardInverted) {
  DisplayData data(TwoModes());
  proto::Display first;
  // Low above high is dropped with a warning, while equal limits are a valid range of one DBV.
  for (auto [rr, low, high] : {std::tuple{60u, 100u, 50u}, {60u, 50u, 50u}, {120u, 0u, 800u}}) {
    auto* r = first.add_rr_dbv_ranges();
    r->set_rr(rr);
    r->set_dbv_low(low);
    r->set_dbv_high(high);
  }
  LogCapture logs;
  data.PopulateFromProto(first, CalFileSourceType::Factory);
  EXPECT_EQ(logs.Messages(WARNING), std::vector<std::string>{"discard rr dbv range 60[100, 50]"});
  proto::Display second;
  auto* r = second.add_rr_dbv_ranges();
  r->set_rr(60);
  r->set_dbv_low(0);
  r->set_dbv_high(1000);
  data.PopulateFromProto(second, CalFileSourceType::Golden);
  // Ranges keep file order and are not merged by rate, so 60 Hz appears twice, once from each
  // file.
  const std::vector<DisplayData::RrDbvRange> expected = {
      {60, 50, 50}, {120, 0, 800}, {60, 0, 1000}};
  EXPECT_EQ(data.rr_dbv_ranges_, expected);
}

TEST(DisplayDataTest, PanelConfigurationRefillsTheBrightnessTable) {
  DisplayData data(TwoModes());
  proto::Display display;
  AddPanel(display, {"rev-a"}, false);  // not the default entry
  // The default panel is found by searching each panel's revision list; here it is neither the
  // first panel nor the first name in its list.
  AddPanel(display, {"rev-b", "default"}, true);
  data.PopulateFromProto(display, CalFileSourceType::PanelConfig);
  // A reference to the held table, so the checks after each later load see the current state.
  const auto& table = data.brightness_table_;
  EXPECT_TRUE(table.IsValid());
  ASSERT_EQ(table.Profiles().size(), 2u);
  const DisplayBrightnessRange nominal{2.0f, 1000.0f, 2, 1000, false, 0.0f, 0.5f};
  // The limits come from the curve's end points and replace the constructor's: HBM now ends at
  // 1800 nits and DBV 2000 instead of 1500 and 1500. The lower brightness limit stays exclusive.
  const DisplayBrightnessRange hbm{1000.0f, 1800.0f, 1001, 2000, true, 0.5f, 1.0f};
  EXPECT_EQ(table.GetBrightnessRange(BM_NOMINAL)->get(), nominal);
  EXPECT_EQ(table.GetBrightnessRange(BM_HBM)->get(), hbm);
  EXPECT_EQ(table.Profiles().at(BM_HBM).curve.size(), 2u);
  // The starting value is not a real mode, so the check below proves that the look-up wrote one.
  // Brightness 0.5 borders on both ranges and goes to nominal because HBM excludes its minimum.
  BrightnessMode bm = BM_MAX;
  table.BrightnessToNits(0.5f, bm);
  EXPECT_EQ(bm, BM_NOMINAL);

  // A panel without BM_HBM removes the HBM profile.
  proto::Display nominal_only;
  AddPanel(nominal_only, {"default"}, false);
  data.PopulateFromProto(nominal_only, CalFileSourceType::PanelConfig);
  EXPECT_FALSE(table.GetBrightnessRange(BM_HBM).has_value());
  EXPECT_EQ(table.GetBrightnessRange(BM_NOMINAL)->get(), nominal);

  // Without a default panel the table stays as it is.
  proto::Display no_default;
  // This panel does have an HBM curve, so if it were used the range removed above would come back.
  AddPanel(no_default, {"rev-c"}, true);
  LogCapture logs;
  data.PopulateFromProto(no_default, CalFileSourceType::PanelConfig);
  EXPECT_TRUE(logs.Contains(
      INFO, "PopulateFromProto: no matching panel found for default, using default panel config"));
  EXPECT_TRUE(logs.Contains(ERROR, "no panel config available!"));
  EXPECT_FALSE(table.GetBrightnessRange(BM_HBM).has_value());
}

TEST(DisplayDataTest, PanelConfigurationMakesAnEmptyTableValid) {
  DisplayData data(Ranges{});
  // With no ranges from the composer the table is invalid until a panel configuration arrives.
  EXPECT_FALSE(data.brightness_table_.IsValid());
  proto::Display display;
  AddPanel(display, {"default"}, false);
  data.PopulateFromProto(display, CalFileSourceType::PanelConfig);
  EXPECT_TRUE(data.brightness_table_.IsValid());
  // No curve point lies at 250; the value comes from the line between (2, 2) and (500, 500).
  EXPECT_EQ(data.brightness_table_.DbvToNits(BM_NOMINAL, 250), 250.0f);

  // A default panel without its nominal profile (which the file check
  // refuses) changes nothing.
  DisplayData empty(Ranges{});
  proto::Display broken;
  (*broken.add_panels()->mutable_brightness_table())["BM_HBM"];
  broken.mutable_panels(0)->add_rev_list("default");
  LogCapture logs;
  empty.PopulateFromProto(broken, CalFileSourceType::PanelConfig);
  EXPECT_FALSE(empty.brightness_table_.IsValid());
  // The HBM profile must not be stored either: the panel is rejected as a whole, with a single
  // error.
  EXPECT_TRUE(empty.brightness_table_.Profiles().empty());
  EXPECT_EQ(logs.Count(ERROR), 1u);
}

TEST(DisplayDataTest, HdrConfigurationIsReplacedOnlyWhenPresent) {
  DisplayData data(TwoModes());
  // Null means that no file has brought an HDR block yet, which differs from an empty
  // configuration.
  EXPECT_EQ(data.hdr_config_, nullptr);
  proto::Display display;
  auto* hdr = display.mutable_hdr_config();
  // Only two of the four caps are set; the other two are expected as 0.
  hdr->mutable_hdr_nits_cap()->set_min_hlg_nits_cap(1.0f);
  hdr->mutable_hdr_nits_cap()->set_max_st2084_nits_cap(4.0f);
  auto* ootf = hdr->add_hdr10_ootf();
  ootf->set_in(0.5f);
  ootf->set_out(0.25f);
  auto* ambient = hdr->add_ambient_tuning_lut();
  ambient->set_lux(100.0f);
  ambient->set_gain_factor_10plus(1.5f);
  ambient->mutable_nits_cap()->set_nits_min(10.0f);
  ambient->mutable_nits_cap()->set_nits_max(600.0f);
  // The in and out values of the entries are held as two parallel vectors, so {0, 0.5} and {0, 1}
  // must keep the same order and length.
  for (float v : {0.0f, 0.5f}) {
    auto* e = ambient->add_tuning_lut_entry();
    e->set_in(v);
    e->set_out(v * 2.0f);
  }
  // Without a nits cap both limits read as 0, and the entry is still kept.
  hdr->add_ambient_tuning_lut()->set_lux(5.0f);  // no nits cap
  data.PopulateFromProto(display, CalFileSourceType::PanelConfig);

  DisplayData::HdrConfig expected;
  expected.hdr_nits_cap = DisplayData::HdrNitsCap{1.0f, 0.0f, 0.0f, 4.0f};
  expected.hdr10_ootf = {{0.5f, 0.25f}};
  expected.ambient_tuning_lut = {{100.0f, 10.0f, 600.0f, 1.5f, {0.0f, 0.5f}, {0.0f, 1.0f}},
                                 {5.0f, 0.0f, 0.0f, 0.0f, {}, {}}};
  ASSERT_NE(data.hdr_config_, nullptr);
  EXPECT_EQ(*data.hdr_config_, expected);

  // A message without the block leaves the earlier configuration alone, whatever its source.
  data.PopulateFromProto(proto::Display{}, CalFileSourceType::ColorData);
  ASSERT_NE(data.hdr_config_, nullptr);
  EXPECT_EQ(*data.hdr_config_, expected);

  // An empty block replaces it with an empty configuration.
  proto::Display empty_block;
  // Calling the mutable accessor marks the block as present though nothing in it is set, and
  // presence is what triggers the replacement.
  empty_block.mutable_hdr_config();
  data.PopulateFromProto(empty_block, CalFileSourceType::ColorData);
  EXPECT_EQ(*data.hdr_config_, DisplayData::HdrConfig{});
}

// A panel curve through (2, 2), (500, 500), (1000, 1000) and a
// post-calibration white of 550 nits measured at DBV 500.
TEST(DisplayDataTest, PostCalibrationLuminance) {
  DisplayData data(TwoModes());
  proto::Display display;
  AddPanel(display, {"default"}, false);
  (*display.mutable_post_cal_gamuts())["BM_NOMINAL"] = Gamut(550.0f, 500);
  LogCapture logs;
  data.PopulateFromProto(display, CalFileSourceType::Factory);
  // The measurement at DBV 500 is extended along the line from the range minimum (2, 2) to the
  // panel's maximum of 1000 nits.
  EXPECT_FLOAT_EQ(data.post_cal_peak_nits_[BM_NOMINAL], 1100.2008f);
  EXPECT_TRUE(logs.Contains(INFO,
                            "CalculatePostCalPeakNits min_dbv 2 measure_dbv 500 measure_nits 550 "
                            "max_dbv 1000 result 1100.2"));
  // No HBM gamut: its white Y, 0.
  EXPECT_EQ(data.post_cal_peak_nits_[BM_HBM], 0.0f);

  logs.Clear();
  // The reverse of the peak computation: 2 + (500 - 2) x (1100.2 - 2) / (1000 - 2) = 550, the
  // measured white.
  EXPECT_NEAR(*data.GetPostCalNits(BM_NOMINAL, 500), 550.0f, 1e-3);
  // DBV 500 is the curve's second point, so the table look-up reports index 1 and uncalibrated 500
  // before the scaling is logged.
  EXPECT_EQ(logs.Messages(android::base::DEBUG),
            (std::vector<std::string>{
                "DbvToNits: index=1 curve.nits=500 curve.dbv=500",
                "GetPostCalNits nits_min 2 peak_nits 1100.2 uncal_nits 500 cal_nits 550"}));
  EXPECT_FLOAT_EQ(*data.GetPostCalNits(BM_NOMINAL, 1000), 1100.2008f);
  EXPECT_NEAR(*data.GetPostCalNits(BM_NOMINAL, 2), 2.0f, 1e-3);
  // DBVs are clamped into the mode's range.
  EXPECT_FLOAT_EQ(*data.GetPostCalNits(BM_NOMINAL, 5000), 1100.2008f);
  EXPECT_NEAR(*data.GetPostCalNits(BM_NOMINAL, 0), 2.0f, 1e-3);

  logs.Clear();
  // The constructor supplied an HBM range, but the panel load without BM_HBM removed it, so there
  // is nothing to scale within.
  EXPECT_FALSE(data.GetPostCalNits(BM_HBM, 1200).has_value());
  EXPECT_TRUE(logs.Contains(ERROR, "GetPostCalNits: brightness ranges not available for bm =1"));
}

TEST(DisplayDataTest, PostCalibrationLuminanceWithoutCalibrationIsUncalibrated) {
  DisplayData data(TwoModes());
  // With no gamut there is no calibrated peak to scale by, and the panel's own luminance is
  // returned.
  for (uint32_t dbv : {2u, 300u, 777u, 1000u}) {
    EXPECT_NEAR(*data.GetPostCalNits(BM_NOMINAL, dbv), static_cast<float>(dbv), 1e-3) << dbv;
  }
  // 500 nits are spread over 499 DBV steps, so DBV 1250 gives 1000 + 249 x 500 / 499 = 1249.499.
  EXPECT_NEAR(*data.GetPostCalNits(BM_HBM, 1250), 1249.499f, 1e-2);

  // A range of one luminance: the peak itself.
  DisplayData flat(Ranges{{BM_NOMINAL, {400.0f, 400.0f, 10, 20, false, 0.0f, 1.0f}}});
  // Scaling between equal limits would divide 0 by 0.
  EXPECT_EQ(flat.GetPostCalNits(BM_NOMINAL, 15), 400.0f);

  // A DBV without luminance.
  DisplayData dark(Ranges{{BM_NOMINAL, {0.0f, 100.0f, 10, 20, false, 0.0f, 1.0f}}});
  LogCapture logs;
  // DBV 3 is first clamped to the range minimum of 10, which maps to 0 nits. The message below
  // therefore names 10, and no value is returned.
  EXPECT_FALSE(dark.GetPostCalNits(BM_NOMINAL, 3).has_value());
  EXPECT_TRUE(logs.Contains(ERROR, "GetPostCalNits: failed to convert dbv 10 to nits!"));
}

TEST(DisplayDataTest, PeakLuminanceFallsBackToTheMeasurement) {
  // In these cases no usable line can be drawn, or the measurement already lies at the peak, so
  // white Y is the result each time.
  struct Case {
    const char* name;
    uint32_t dbv;
    float expected;
  };
  // Nits equal DBV on the nominal range (2 to 1000).
  const Case cases[] = {
      {"no dbv: measured at the maximum", 0, 550.0f},
      {"measured at the maximum dbv", 1000, 550.0f},
      // The line through (2, 550) and (2, 2) is undefined; the measurement
      // stays instead of a NaN.
      {"measured at the minimum luminance", 2, 550.0f},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    DisplayData data(TwoModes());
    proto::Display display;
    (*display.mutable_post_cal_gamuts())["BM_NOMINAL"] = Gamut(550.0f, c.dbv);
    data.PopulateFromProto(display, CalFileSourceType::Factory);
    EXPECT_EQ(data.post_cal_peak_nits_[BM_NOMINAL], c.expected);
    // A NaN or infinite peak would spread to the luminance at other DBVs, so a DBV in mid-range is
    // checked too.
    EXPECT_TRUE(std::isfinite(*data.GetPostCalNits(BM_NOMINAL, 500)));
  }

  // A white measurement that is not a number (the file check lets NaN
  // through) leaves no usable peak: the luminance stays uncalibrated.
  for (uint32_t dbv : {0u, 500u}) {
    SCOPED_TRACE(dbv);
    DisplayData data(TwoModes());
    proto::Display display;
    (*display.mutable_post_cal_gamuts())["BM_NOMINAL"] =
        Gamut(std::numeric_limits<float>::quiet_NaN(), dbv);
    data.PopulateFromProto(display, CalFileSourceType::Factory);
    for (uint32_t frame_dbv : {2u, 500u, 1000u}) {
      const std::optional<float> nits = data.GetPostCalNits(BM_NOMINAL, frame_dbv);
      ASSERT_TRUE(nits.has_value());
      EXPECT_NEAR(*nits, static_cast<float>(frame_dbv), 1e-3);
    }
  }

  // No luminance at the measuring DBV (the line reaches 0 nits at DBV 16,
  // below the range's 16 nits): the measurement, not the line through 0.
  {
    // Nits are DBV - 16 here. Using the point (0 nits, 500) anyway would give a slope of (500 -
    // 16) / (0 - 16) = -30.25 and a peak of 16 - 30.25 x 1024 = -30960.
    DisplayData data(Ranges{{BM_NOMINAL, {16.0f, 1040.0f, 32, 1056, false, 0.0f, 0.5f}}});
    ASSERT_EQ(data.brightness_table_.DbvToNits(BM_NOMINAL, 16), 0.0f);
    proto::Display display;
    (*display.mutable_post_cal_gamuts())["BM_NOMINAL"] = Gamut(500.0f, 16);
    data.PopulateFromProto(display, CalFileSourceType::Factory);
    EXPECT_EQ(data.post_cal_peak_nits_[BM_NOMINAL], 500.0f);
  }

  // The gamut names a mode that the table has no range for, so the DBV of 1200 cannot be converted
  // and the measured 900 is kept, with an error.
  DisplayData nominal_only(Ranges{{BM_NOMINAL, TwoModes().at(BM_NOMINAL)}});
  proto::Display display;
  (*display.mutable_post_cal_gamuts())["BM_HBM"] = Gamut(900.0f, 1200);
  LogCapture logs;
  nominal_only.PopulateFromProto(display, CalFileSourceType::Factory);
  EXPECT_EQ(nominal_only.post_cal_peak_nits_[BM_HBM], 900.0f);
  EXPECT_TRUE(
      logs.Contains(ERROR, "CalculatePostCalPeakNits: brightness ranges not available for bm =1"));
  // BM_MAX is the count of modes and has no gamut slot, so it gives 0 and a different error.
  EXPECT_EQ(nominal_only.CalculatePostCalPeakNits(BM_MAX), 0.0f);
  EXPECT_TRUE(logs.Contains(ERROR, "CalculatePostCalPeakNits: unsupported bm 2"));
}

TEST(DisplayDataTest, AdjustLhbmDbv) {
  DisplayData data(TwoModes());
  proto::Display display;
  // The (0, 0) key is the last resort when neither the exact rates nor the refresh rate alone has
  // a list.
  AddLhbm(display, 0, 0, 300, 0, 400.0f, 0.0f, 500.0f);
  // Under (0, 60): 100 scales by 1/2, 200 by 1/5.
  AddLhbm(display, 0, 60, 100, 0, 1.0f, 0.0f, 2.0f);
  AddLhbm(display, 0, 60, 200, 0, 1.0f, 0.0f, 5.0f);
  // Under (120, 60): an entry that cannot be used.
  AddLhbm(display, 120, 60, 100, 0, 0.0f, 0.0f, 2.0f);
  AddLhbm(display, 90, 90, 100, 0, 1.0f, 0.0f, std::numeric_limits<float>::quiet_NaN());
  // 100 x 1 / 1e-40 is 1e42, which exceeds the float range and becomes infinity; the DBV must then
  // stay as it was.
  AddLhbm(display, 90, 91, 100, 0, 1.0f, 0.0f, 1e-40f);
  // Under (0, 45): two grey levels at DBV 200 (scaling by 1/5 and 1/4).
  AddLhbm(display, 0, 45, 100, 0, 1.0f, 0.0f, 2.0f);
  // Grey level 1 is added before 0, so the grey level choices below rest on the sorted list, not
  // on file order.
  AddLhbm(display, 0, 45, 200, 1, 1.0f, 0.0f, 4.0f);
  AddLhbm(display, 0, 45, 200, 0, 1.0f, 0.0f, 5.0f);
  data.PopulateFromProto(display, CalFileSourceType::Factory);

  struct Case {
    const char* name;
    uint32_t op;
    uint32_t rr;
    uint32_t dbv;
    uint32_t expected;
  };
  // The rates are tried exactly, then as (0, rr), then as (0, 0). Within the list the nearest DBV
  // decides: 140 is nearer 100 and halves to 70, 160 is nearer 200 and gives 160 / 5 = 32, and the
  // tie at 150 uses 200, giving 30.
  const Case cases[] = {
      // 300 nits x 400 / 500 = 240 nits.
      {"worked example, fallback to (0, 0)", 60, 30, 300, 240},
      {"fallback to (0, rr)", 90, 60, 120, 60},
      {"tie goes to the higher entry", 0, 60, 150, 30},
      {"nearer the lower entry", 0, 60, 140, 70},
      {"nearer the higher entry", 0, 60, 160, 32},
      {"below the first entry", 0, 60, 50, 25},
      {"above the last entry keeps the last", 0, 60, 900, 180},
      {"zero normal nits", 120, 60, 100, 100},
      {"NaN adjusted nits", 90, 90, 100, 100},
      {"infinite target", 90, 91, 100, 100},
      {"from below: the smallest grey level", 0, 45, 190, 38},
      {"on the DBV: the smallest grey level", 0, 45, 200, 40},
      {"from above: the largest grey level", 0, 45, 260, 65},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Nominal nits equal DBV, so the scaled luminance converts back to the same number and the
    // expected values need no curve arithmetic.
    EXPECT_EQ(data.AdjustLhbmDbv(BM_NOMINAL, c.op, c.rr, c.dbv), c.expected);
  }
  // The mode's own curve is used.
  const auto& table = data.brightness_table_;
  // The expected value is built from the table itself: about 1299.6 nits x 0.8 is 1039.7 nits,
  // still inside the HBM range. Taking the nominal curve would give another DBV.
  EXPECT_EQ(data.AdjustLhbmDbv(BM_HBM, 0, 0, 1300),
            *table.NitsToDbv(BM_HBM, 400.0f * *table.DbvToNits(BM_HBM, 1300) / 500.0f));

  DisplayData none(TwoModes());
  LogCapture logs;
  // No list exists for any fallback key, so the DBV is returned unchanged and the warning names
  // the rates that were asked for.
  EXPECT_EQ(none.AdjustLhbmDbv(BM_NOMINAL, 120, 60, 333), 333u);
  EXPECT_EQ(logs.Messages(WARNING),
            std::vector<std::string>{"FindLhbmDbvNits: no match found for (op_hz,hz)=(120,60)"});
  // No luminance for the mode.
  EXPECT_EQ(data.AdjustLhbmDbv(BM_MAX, 0, 0, 300), 300u);
}

TEST(DisplayDataTest, Dump) {
  DisplayData data(TwoModes());
  proto::Display display;
  AddPanel(display, {"default"}, false);
  (*display.mutable_post_cal_gamuts())["BM_NOMINAL"] = Gamut(550.0f);
  AddLhbm(display, 0, 120, 300, 2, 1.5f, 2.5f, 3.5f);
  AddRrNits(display, 60, 120, 400, 7, 10.0f);
  auto* r = display.add_rr_dbv_ranges();
  r->set_rr(60);
  r->set_dbv_low(10);
  r->set_dbv_high(20);
  data.PopulateFromProto(display, CalFileSourceType::Factory);

  // Shared by the short and the verbose form. A gamut without a DBV prints "max" and its peak
  // equals white Y, 550. BM_HBM has a peak line but no gamut line, and no table entry because the
  // panel lacks it.
  const std::string head =
      "\t\t\tDisplay Gamut:\n"
      "\t\t\tSource(post_cal): Factory\n"
      "\t\t\t bm: 0, post_cal, r(0.250000, 0.750000, 1.250000) g(2.250000, 3.250000, 4.250000) "
      "b(5.250000, 6.250000, 7.250000) w(8.250000, 550.000000, 9.250000) dbv: max\n"
      "\t\t\t bm: 0, post_cal_peak_nits_: 550.000000\n"
      "\t\t\t bm: 1, post_cal_peak_nits_: 0.000000\n"
      "\t\t\tLhbm data:\n"
      "\t\t\toperation_rate 0, refresh_rate 120:\n"
      "\t\t\t dbv 300, grey level 2, normal nit 1.500000, lhbm nit 2.500000, adj nit 3.500000\n"
      "\t\t\tRefreshRate data:\n"
      "\t\t\trefresh_rate (60, 120), dbv 400, grey level 7, normal nit 10.000000, lhbm nit "
      "11.000000, adj nit 12.000000\n"
      "\t\t\tRefreshRate dbv range:\n"
      "\t\t\t rr 60, dbv[10, 20]\n"
      "\t\t\tBrightness table:\n"
      "\t\t\tBM_NOMINAL:\n"
      "\t\t\t\tnits_min: 2.000000\n"
      "\t\t\t\tnits_max: 1000.000000\n"
      "\t\t\t\tdbv_min: 2\n"
      "\t\t\t\tdbv_max: 1000\n"
      "\t\t\t\tbrightness_min: 0.000000\n"
      "\t\t\t\tbrightness_max: 0.500000\n"
      "\t\t\t\tcurve size: 3\n";
  std::string out;
  // The short form prints only the first and last curve points.
  data.Dump(out, false);
  EXPECT_EQ(out, head +
                     "\t\t\t\tcurve[0].dbv: 2\n"
                     "\t\t\t\tcurve[0].nits: 2.000000\n"
                     "\t\t\t\tcurve[size-1].dbv: 1000\n"
                     "\t\t\t\tcurve[size-1].nits: 1000.000000\n");
  std::string verbose;
  // The verbose form replaces the end points with the whole curve on one line.
  data.Dump(verbose, true);
  EXPECT_EQ(
      verbose,
      head + "\t\t\t\tcurve data(dbv,nits): (2,2.000000)(500,500.000000)(1000,1000.000000)\n");

  // Nothing loaded: no source, no gamut lines, the composer's ranges.
  DisplayData fresh(Ranges{{BM_HBM, TwoModes().at(BM_HBM)}});
  std::string blank;
  // Peak lines are printed for both modes even when nothing was loaded, while the HBM range given
  // to the constructor leaves nothing under the table heading.
  fresh.Dump(blank, false);
  EXPECT_EQ(blank,
            "\t\t\tDisplay Gamut:\n"
            "\t\t\tSource(post_cal): SysDefault\n"
            "\t\t\t bm: 0, post_cal_peak_nits_: 0.000000\n"
            "\t\t\t bm: 1, post_cal_peak_nits_: 0.000000\n"
            "\t\t\tLhbm data:\n"
            "\t\t\tRefreshRate data:\n"
            "\t\t\tRefreshRate dbv range:\n"
            "\t\t\tBrightness table:\n");
}

// The sample panel's files in the pipeline's order: factory, golden, panel
// configuration.
TEST(DisplayDataTest, SamplePanelLoads) {
  const test::PanelModel model = test::PanelModel::Sample();
  // Turns a curve model into the range the composer would pass, with percentages divided by 100.
  // The exclusive flag is set for HBM so that the shared border belongs to nominal.
  const auto composer_range = [](const test::BrightnessCurveModel& m, bool exclusive) {
    return DisplayBrightnessRange{m.nits_min,
                                  m.nits_max,
                                  m.dbv_min,
                                  m.dbv_max,
                                  exclusive,
                                  static_cast<float>(m.percentage_min) / 100.0f,
                                  static_cast<float>(m.percentage_max) / 100.0f};
  };
  DisplayData data(Ranges{{BM_NOMINAL, composer_range(model.nominal, false)},
                          {BM_HBM, composer_range(model.hbm, true)}});
  const auto factory = test::BuildFactoryCalibration(model);
  const auto golden = test::BuildGoldenCalibration(model);
  LogCapture logs;
  data.PopulateFromProto(factory.display(), CalFileSourceType::Factory);
  data.PopulateFromProto(golden.display(), CalFileSourceType::Golden);
  data.PopulateFromProto(test::BuildPanelConfig(model).display(), CalFileSourceType::PanelConfig);
  // A consistent set of files has to load without a single complaint, which also guards the
  // fixture itself.
  EXPECT_EQ(logs.Count(ERROR), 0u);
  EXPECT_EQ(logs.Count(WARNING), 0u);

  // The factory's calibrated gamuts stay; they are written back unchanged.
  EXPECT_EQ(PostCalSources(data), std::set{CalFileSourceType::Factory});
  proto::Display out;
  data.OutputToProto(out);
  for (const char* key : {"BM_NOMINAL", "BM_HBM"}) {
    // Comparing serialized bytes covers all colour values and the DBV at once, including whether a
    // field is present.
    EXPECT_EQ(out.post_cal_gamuts().at(key).SerializeAsString(),
              factory.display().post_cal_gamuts().at(key).SerializeAsString());
    EXPECT_EQ(out.pre_cal_gamuts().at(key).SerializeAsString(),
              factory.display().pre_cal_gamuts().at(key).SerializeAsString());
  }
  // Equal counts show that loading dropped no factory entry and that the later files added none.
  EXPECT_EQ(out.lhbm_nits_size(), factory.display().lhbm_nits_size());
  EXPECT_EQ(out.refresh_rate_nits_size(), factory.display().refresh_rate_nits_size());

  // The default panel's curves drive the table.
  const auto& table = data.brightness_table_;
  EXPECT_TRUE(table.IsValid());
  for (auto [bm, curve_model] : {std::pair{BM_NOMINAL, model.nominal}, {BM_HBM, model.hbm}}) {
    const auto curve = curve_model.Curve();
    ASSERT_EQ(table.Profiles().at(bm).curve.size(), curve.size());
    // At the curve's own points both directions must be exact, as no interpolation is involved.
    for (auto [dbv, nits] : curve) {
      EXPECT_EQ(table.DbvToNits(bm, dbv), nits) << dbv;
      EXPECT_EQ(table.NitsToDbv(bm, nits), dbv) << nits;
    }
    // Steps of 37 mostly fall between curve points, where converting to nits and back may round to
    // a neighbouring DBV.
    for (uint32_t dbv = curve_model.dbv_min; dbv <= curve_model.dbv_max; dbv += 37) {
      const uint32_t back = *table.NitsToDbv(bm, *table.DbvToNits(bm, dbv));
      // The casts matter: both values are unsigned, and subtracting a larger from a smaller one
      // would wrap around instead of giving -1.
      EXPECT_LE(std::abs(static_cast<int>(back) - static_cast<int>(dbv)), 1) << dbv;
    }
  }
  EXPECT_TRUE(table.GetBrightnessRange(BM_HBM)->get().brightness_min_exclusive);
  BrightnessMode bm = BM_MAX;
  EXPECT_EQ(table.BrightnessToNits(0.8f, bm), 800.0f);
  EXPECT_EQ(bm, BM_NOMINAL);

  for (int mode : {0, 1}) {
    // Both modes have factory gamuts, so a peak of 0 would mean that the calibration was not
    // applied.
    EXPECT_TRUE(std::isfinite(data.post_cal_peak_nits_[mode]));
    EXPECT_GT(data.post_cal_peak_nits_[mode], 0.0f);
  }
  EXPECT_EQ(data.rr_dbv_ranges_.size(), 4u);
  ASSERT_NE(data.hdr_config_, nullptr);
  ASSERT_TRUE(data.hdr_config_->hdr_nits_cap.has_value());
  EXPECT_EQ(data.hdr_config_->hdr_nits_cap->max_st2084_nits_cap, 1600.0f);

  // LHBM: the adjusted luminance is 3 % above the normal one, so the
  // corrected DBV lies a little below the frame's.
  const uint32_t adjusted = data.AdjustLhbmDbv(BM_NOMINAL, 120, 120, 800);
  EXPECT_LT(adjusted, 800u);
  EXPECT_GT(adjusted, 760u);
}

}  // namespace
}  // namespace lumetra
