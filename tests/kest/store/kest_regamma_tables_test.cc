// The LHBM and refresh-rate regamma tables of the calibration store.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "kest/store/kest_calibration_data.h"
#include "support/log_capture.h"
#include "support/store_pipeline.h"

namespace lumetra::test {
namespace {

using android::base::DEBUG;
using android::base::ERROR;
using android::base::INFO;
using android::base::WARNING;
using Regamma = Store::RegammaConfig;

// A pick made with this value carries no temperature, and the tests expect it to match entries
// stored with the range [0, 0].
constexpr uint32_t kNoTemp = Store::kNoTemperature;
constexpr auto kCal = RR_REGAMMA_SOURCE_CALIBRATION;
constexpr auto kColor = RR_REGAMMA_SOURCE_COLOR_DATA;

// A regamma told apart by its tag.
std::shared_ptr<const Regamma> Tagged(uint32_t tag) {
  // The tag sits in the first posy value. Tests number their tags from 1, because TagOf returns 0
  // when there is no regamma.
  auto r = std::make_shared<Regamma>();
  r->r.posy[0] = tag;
  return r;
}

// The lookups hand out weak references. The temporaries passed to the Add calls are gone by the
// end of their statement, so a tag that can still be read shows that the store itself keeps the
// regamma alive.
uint32_t TagOf(const std::weak_ptr<const Regamma>& ref) {
  auto r = ref.lock();
  return r ? r->r.posy[0] : 0;
}

class RegammaTablesTest : public ::testing::Test {
 protected:
  // Appends to the panel's ranges under the panel's own mutex. Entries already in the store keep
  // the range index they got when they were added, so call this before AddRrRegamma, or call
  // UpdateRrRegammaRange afterwards.
  void AddRanges(const std::vector<DisplayData::RrDbvRange>& ranges) {
    DisplayData& panel = store_.GetDisplayData();
    std::lock_guard<std::mutex> lock(panel.mutex_);
    for (const auto& r : ranges) panel.rr_dbv_ranges_.push_back(r);
  }

  // Declared before store_, which is built on it: members are constructed in this order and
  // destroyed in reverse.
  StorePipeline pipeline_;
  Store store_{pipeline_, DisplayInfo{}};
};

TEST_F(RegammaTablesTest, LhbmAddRules) {
  LogCapture log;
  EXPECT_EQ(store_.AddLhbmRegamma(0, 0, 100, 200, Tagged(1)), 0);
  // 150 lies inside the stored [100, 200], and in the next call the upper bound 150 does. Both
  // partial overlaps are refused and each logs one error.
  EXPECT_EQ(store_.AddLhbmRegamma(0, 0, 150, 300, Tagged(2)), -22);
  EXPECT_EQ(store_.AddLhbmRegamma(0, 0, 50, 150, Tagged(2)), -22);
  EXPECT_EQ(log.Messages(ERROR), std::vector<std::string>(2, "lhbm regamma range overlapped"));
  EXPECT_EQ(store_.AddLhbmRegamma(0, 0, 100, 200, Tagged(3)), 0);  // replaces
  // Bounds are inclusive, so a range starting at 201 is a neighbour of [100, 200] and not an
  // overlap.
  EXPECT_EQ(store_.AddLhbmRegamma(0, 0, 201, 300, Tagged(4)), 0);
  log.Clear();
  // Reversed bounds return the same -22 as an overlap but log no error, which is why the log is
  // cleared first.
  EXPECT_EQ(store_.AddLhbmRegamma(0, 0, 300, 200, Tagged(5)), -22);
  EXPECT_TRUE(log.Messages(ERROR).empty());
  // Nothing to store is refused, so every entry holds a regamma.
  EXPECT_EQ(store_.AddLhbmRegamma(0, 0, 400, 500, nullptr), -22);
  EXPECT_EQ(store_.AddRrRegamma(0, 0, 400, 0, 0, nullptr, kCal), -22);
  // Other rates are another list.
  EXPECT_EQ(store_.AddLhbmRegamma(0, 120, 150, 300, Tagged(6)), 0);

  EXPECT_EQ(TagOf(store_.GetLhbmRegamma(0, 0, 100, 200)), 3u);
  std::vector<double> listed;
  store_.ListLhbmRegammaRange(listed);
  // The plain listing is bare low and high pairs, with the (0, 0) list before the (0, 120) one.
  // The Ex listing below puts the operation rate and refresh rate before each list and closes it
  // with -1.
  EXPECT_EQ(listed, (std::vector<double>{100, 200, 201, 300, 150, 300}));
  listed.clear();
  store_.ListLhbmRegammaRangeEx(listed);
  EXPECT_EQ(listed, (std::vector<double>{0, 0, 100, 200, 201, 300, -1, 0, 120, 150, 300, -1}));
}

// The lookup tries the exact rate pair, then (0, hz), then (0, 0), and takes the first list that
// exists. Asking for (60, 90) with (0, 120) and (0, 0) stored skips the first, whose refresh rate
// differs, and returns tag 2.
TEST_F(RegammaTablesTest, LhbmPickFallsBackOverTheRatePair) {
  struct Case {
    std::vector<std::pair<uint32_t, uint32_t>> stored;  // rate pairs, range [100, 200]
    uint32_t op, hz, dbv;
    uint32_t expected;  // tag: index in `stored` + 1, 0 none
  };
  const std::vector<Case> cases = {
      {{{60, 120}, {0, 120}, {0, 0}}, 60, 120, 150, 1},
      {{{0, 120}, {0, 0}}, 60, 120, 150, 1},
      {{{0, 0}}, 60, 120, 150, 1},
      {{{0, 120}}, 60, 90, 150, 0},
      {{{0, 120}, {0, 0}}, 60, 90, 150, 2},
      {{{60, 120}}, 60, 120, 250, 0},  // no range holds the DBV
      {{{60, 120}}, 90, 120, 150, 0},
  };
  for (size_t i = 0; i < cases.size(); ++i) {
    const Case& c = cases[i];
    // A fresh store for each case, so that a list left by an earlier one cannot serve as a
    // fallback.
    Store store(pipeline_, DisplayInfo{});
    for (size_t k = 0; k < c.stored.size(); ++k) {
      ASSERT_EQ(
          store.AddLhbmRegamma(c.stored[k].first, c.stored[k].second, 100, 200, Tagged(k + 1)), 0);
    }
    LogCapture log;
    EXPECT_EQ(TagOf(store.GetLhbmRegamma(c.op, c.hz, c.dbv)), c.expected) << i;
    if (c.expected != 0) {
      EXPECT_TRUE(log.Contains(INFO, "GetLhbmRegamma: found match  150 in 100,200")) << i;
    }
  }
  // The two ways to miss log differently: no list for the rate pair is a DEBUG line from
  // FindLhbmRegammas, while a list without a range for the DBV is a WARNING from GetLhbmRegamma.
  LogCapture log;
  Store store(pipeline_, DisplayInfo{});
  store.AddLhbmRegamma(0, 120, 100, 200, Tagged(1));
  EXPECT_TRUE(store.GetLhbmRegamma(60, 90, 150).expired());
  EXPECT_TRUE(log.Contains(DEBUG, "FindLhbmRegammas: no match found for (op_hz,hz)=(60,90)"));
  EXPECT_TRUE(store.GetLhbmRegamma(60, 120, 250).expired());
  EXPECT_TRUE(log.Contains(WARNING, "GetLhbmRegamma: no match found for dbv 250"));
}

TEST_F(RegammaTablesTest, RefreshRateTemperatureRules) {
  LogCapture log;
  EXPECT_EQ(store_.AddRrRegamma(0, 120, 100, 0, 0, Tagged(1), kCal), 0);
  EXPECT_EQ(store_.AddRrRegamma(0, 120, 100, 0, 0, Tagged(2), kCal), 0);  // replaces
  EXPECT_EQ(store_.AddRrRegamma(0, 120, 100, 20, 40, Tagged(3), kCal), 0);
  // [30, 50] shares 30 to 40 with the stored [20, 40]. The entry with [0, 0] stands beside it
  // without counting as an overlap, as the add before this one shows.
  EXPECT_EQ(store_.AddRrRegamma(0, 120, 100, 30, 50, Tagged(4), kCal), -22);
  EXPECT_EQ(store_.AddRrRegamma(0, 120, 100, 20, 40, Tagged(5), kCal), 0);  // replaces
  EXPECT_EQ(store_.AddRrRegamma(0, 120, 100, 0, 40, Tagged(6), kCal), -22);
  // Neither 10 nor 60 lies inside [20, 40], so a check of the new bounds alone would let this
  // range through.
  EXPECT_EQ(store_.AddRrRegamma(0, 120, 100, 10, 60, Tagged(7), kCal), -22);  // encloses
  EXPECT_EQ(log.Messages(ERROR), std::vector<std::string>(3, "rr regamma range overlapped"));
  // Another DBV never conflicts; the colour-data table is separate.
  EXPECT_EQ(store_.AddRrRegamma(0, 120, 101, 30, 50, Tagged(8), kCal), 0);
  EXPECT_EQ(store_.AddRrRegamma(0, 120, 100, 30, 50, Tagged(9), kColor), 0);
  // This lookup takes no temperature. Two entries share DBV 100 here, and it returns the one in
  // the place added first, which now holds the replacement with tag 2.
  EXPECT_EQ(TagOf(store_.GetRrRegamma(0, 120, 100, kCal)), 2u);
  EXPECT_EQ(TagOf(store_.GetRrRegamma(0, 120, 100, kColor)), 9u);
}

TEST_F(RegammaTablesTest, RefreshRateEntriesStaySortedByDbv) {
  // Added out of order on purpose; the listing has to come back as 100, 200, 300.
  for (uint32_t dbv : {300u, 100u, 200u}) store_.AddRrRegamma(0, 120, dbv, 0, 0, Tagged(dbv), kCal);
  store_.AddRrRegamma(0, 120, 100, 20, 40, Tagged(101), kCal);
  std::vector<double> listed;
  store_.ListRrRegammaKey(listed, kCal);
  // One refresh rate and DBV pair per entry, so DBV 100 appears twice: once for [0, 0] and once
  // for [20, 40].
  EXPECT_EQ(listed, (std::vector<double>{120, 100, 120, 100, 120, 200, 120, 300}));
  EXPECT_EQ(store_.DelRrRegamma(0, 120, 100, kCal), 0);  // the first added
  EXPECT_EQ(TagOf(store_.GetRrRegamma(0, 120, 100, kCal)), 101u);
  // -2 means nothing was found to delete: here an unknown rate pair, then an unknown DBV, then a
  // table that holds no entries.
  EXPECT_EQ(store_.DelRrRegamma(0, 60, 100, kCal), -2);
  EXPECT_EQ(store_.DelRrRegamma(0, 120, 999, kCal), -2);
  EXPECT_EQ(store_.DelRrRegamma(0, 120, 100, kColor), -2);
}

TEST_F(RegammaTablesTest, RangeIndexComparesRefreshRateAndDbv) {
  // An entry's index is the position of the first range that has its refresh rate and holds its
  // DBV. At 60 Hz, DBV 50 gives 0 and DBV 150 gives 2. At 120 Hz, DBV 150 gives 1, while DBV 50 is
  // in no range of that rate and gives -2.
  AddRanges({{60, 0, 99}, {120, 100, 199}, {60, 100, 199}});
  store_.AddRrRegamma(0, 120, 150, 0, 0, Tagged(1), kCal);
  store_.AddRrRegamma(0, 60, 150, 0, 0, Tagged(2), kCal);
  store_.AddRrRegamma(0, 60, 50, 0, 0, Tagged(3), kCal);
  store_.AddRrRegamma(0, 120, 50, 0, 0, Tagged(4), kCal);
  store_.AddRrRegamma(0, 0, 150, 0, 0, Tagged(5), kCal);  // any rate: DBV only
  std::string dump;
  store_.DumpRrRegamma(dump, false, kCal);
  EXPECT_NE(dump.find("<operation rate: 0, refresh rate: 120>\n\t\t\tdbv: 50, range: -2,"),
            std::string::npos)
      << dump;
  EXPECT_NE(dump.find("dbv: 150, range: 1,"), std::string::npos);
  EXPECT_NE(dump.find("<operation rate: 0, refresh rate: 60>\n\t\t\tdbv: 50, range: 0,"),
            std::string::npos);
  EXPECT_NE(dump.find("dbv: 150, range: 2,"), std::string::npos);
  EXPECT_NE(dump.find("<operation rate: 0, refresh rate: 0>\n\t\t\tdbv: 150, range: 1,"),
            std::string::npos);
  // The run-time pick finds each entry through its own rate's range.
  EXPECT_EQ(TagOf(store_.GetRrRegammaForRange(0, 120, 180, kNoTemp, kCal)), 1u);
  EXPECT_EQ(TagOf(store_.GetRrRegammaForRange(0, 60, 180, kNoTemp, kCal)), 2u);
  EXPECT_EQ(TagOf(store_.GetRrRegammaForRange(0, 60, 10, kNoTemp, kCal)), 3u);
  // Nothing is stored for 90 Hz, so the pick falls back to the (0, 0) list. By DBV alone, 110
  // falls in range 1, the same index as that list's entry at 150.
  EXPECT_EQ(TagOf(store_.GetRrRegammaForRange(0, 90, 110, kNoTemp, kCal)), 5u);
}

// The pick settles the rate pair first, then compares range indexes, then temperatures. In the
// case asking for DBV 190, the entries at 120 and 180 both have index 0, so the first in DBV order
// wins although 180 is nearer.
TEST_F(RegammaTablesTest, RefreshRatePickFallsBackOverRatesThenRangeThenTemperature) {
  AddRanges({{120, 100, 199}, {60, 100, 199}, {0, 0, 99}});
  struct Stored {
    uint32_t op, hz, dbv, t_low, t_high;
  };
  struct Case {
    std::vector<Stored> stored;  // tags are index + 1
    uint32_t op, hz, dbv, temperature;
    uint32_t expected;
  };
  const std::vector<Case> cases = {
      // rate pair: exact, then (0, hz), then (0, 0)
      {{{60, 120, 150, 0, 0}, {0, 120, 150, 0, 0}}, 60, 120, 150, kNoTemp, 1},
      {{{0, 120, 150, 0, 0}, {0, 0, 150, 0, 0}}, 60, 120, 150, kNoTemp, 1},
      {{{0, 0, 150, 0, 0}}, 60, 90, 150, kNoTemp, 1},
      // the range decides, not the entry's own DBV
      {{{0, 120, 120, 0, 0}, {0, 120, 180, 0, 0}}, 0, 120, 190, kNoTemp, 1},
      {{{0, 120, 150, 0, 0}}, 0, 120, 250, kNoTemp, 0},
      // temperature
      {{{0, 120, 150, 0, 0}, {0, 120, 150, 20, 40}}, 0, 120, 150, 30, 2},
      {{{0, 120, 150, 20, 40}}, 0, 120, 150, 20, 1},  // both bounds belong to the range
      {{{0, 120, 150, 20, 40}}, 0, 120, 150, 40, 1},
      {{{0, 120, 150, 0, 0}, {0, 120, 150, 20, 40}}, 0, 120, 150, kNoTemp, 1},
      {{{0, 120, 150, 0, 0}}, 0, 120, 150, 30, 0},
      {{{0, 120, 150, 20, 40}}, 0, 120, 150, 41, 0},
  };
  for (size_t i = 0; i < cases.size(); ++i) {
    const Case& c = cases[i];
    Store store(pipeline_, DisplayInfo{});
    {
      std::lock_guard<std::mutex> lock(store.GetDisplayData().mutex_);
      // The ranges are copied in before the entries are added, because each entry's range index is
      // worked out on adding.
      store.GetDisplayData().rr_dbv_ranges_ = store_.GetDisplayData().rr_dbv_ranges_;
    }
    for (size_t k = 0; k < c.stored.size(); ++k) {
      const Stored& s = c.stored[k];
      ASSERT_EQ(store.AddRrRegamma(s.op, s.hz, s.dbv, s.t_low, s.t_high, Tagged(k + 1), kCal), 0);
    }
    EXPECT_EQ(TagOf(store.GetRrRegammaForRange(c.op, c.hz, c.dbv, c.temperature, kCal)), c.expected)
        << i;
  }
  // An entry with the range [0, 40] never matches.
  Store store(pipeline_, DisplayInfo{});
  store.GetDisplayData().rr_dbv_ranges_ = {{120, 100, 199}};
  store.AddRrRegamma(0, 120, 150, 0, 40, Tagged(1), kCal);
  LogCapture log;
  EXPECT_TRUE(store.GetRrRegammaForRange(0, 120, 150, 30, kCal).expired());
  EXPECT_TRUE(store.GetRrRegammaForRange(0, 120, 150, kNoTemp, kCal).expired());
  // Both misses warn, and range_id 0 in the message shows that the DBV did fall in a range; it was
  // the temperature that failed. DBV 250 below is in no range and gives no warning.
  EXPECT_EQ(
      log.Messages(WARNING),
      std::vector<std::string>(
          2, "GetRrRegammaForRange: no match found (op_hz, hz, dbv, range_id)=(0,120,150,0)"));
  log.Clear();
  EXPECT_TRUE(store.GetRrRegammaForRange(0, 120, 250, 30, kCal).expired());
  EXPECT_TRUE(log.Messages(WARNING).empty());
}

TEST_F(RegammaTablesTest, EmptiedRatePairs) {
  store_.AddLhbmRegamma(0, 120, 100, 200, Tagged(1));
  store_.AddLhbmRegamma(60, 120, 100, 200, Tagged(2));
  // Deleting needs both bounds to match exactly, so 201 in place of 200 finds nothing.
  EXPECT_EQ(store_.DelLhbmRegamma(60, 120, 100, 201), -2);
  EXPECT_EQ(store_.DelLhbmRegamma(60, 90, 100, 200), -2);
  EXPECT_EQ(store_.DelLhbmRegamma(60, 120, 100, 200), 0);
  std::vector<double> listed;
  store_.ListLhbmRegammaRangeEx(listed);
  // The emptied (60, 120) pair is left out of the listing, although the lookup below shows it is
  // still there.
  EXPECT_EQ(listed, (std::vector<double>{0, 120, 100, 200, -1}));
  // The emptied pair is still found first, so no fallback applies.
  EXPECT_TRUE(store_.GetLhbmRegamma(60, 120, 150).expired());
  // The overload without arguments clears the whole table.
  store_.DelLhbmRegamma();
  listed.clear();
  store_.ListLhbmRegammaRange(listed);
  EXPECT_TRUE(listed.empty());

  store_.AddRrRegamma(0, 120, 100, 0, 0, Tagged(1), kColor);
  store_.AddRrRegamma(60, 90, 100, 0, 0, Tagged(2), kColor);
  store_.DelRrRegamma(60, 90, 100, kColor);
  listed.clear();
  store_.ListRrRegammaKeyEx(listed, kColor);
  // The Ex listing gives the two rates, the DBV of each entry and a closing -1. The emptied (60,
  // 90) pair is left out here too.
  EXPECT_EQ(listed, (std::vector<double>{0, 120, 100, -1}));
  store_.DelRrRegamma(kColor);
  listed.clear();
  store_.ListRrRegammaKey(listed, kColor);
  EXPECT_TRUE(listed.empty());
}

TEST_F(RegammaTablesTest, Dump) {
  std::string out;
  store_.DumpRrRegamma(out, false, kColor);
  EXPECT_EQ(out, "\t\tDefault Refresh Rate REGAMMA\n");
  auto regamma = Tagged(7);
  // No panel ranges are set in this test, so the dump shows range -2.
  store_.AddRrRegamma(60, 120, 800, 1, 35, regamma, kCal);
  out.clear();
  store_.DumpRrRegamma(out, false, kCal);
  char address[64];
  // The dump prints the regamma's address, so this also checks that the store keeps the very
  // object it was given and not a copy.
  std::snprintf(address, sizeof(address), "%p", static_cast<const void*>(regamma.get()));
  EXPECT_EQ(out, std::string("\t\tRefresh Rate REGAMMA\n\t\t\tSource: SysDefault\n"
                             "\t\t<operation rate: 60, refresh rate: 120>\n"
                             "\t\t\tdbv: 800, range: -2, temp_low: 1 temp_high: 35, @") +
                     address + "\n");
  std::string verbose;
  store_.DumpRrRegamma(verbose, true, kCal);
  std::string config;
  tavo::TavoRegammaLut::DumpConfig(config, *regamma);
  // The verbose dump is the plain one with the regamma's own configuration appended after its
  // entry.
  EXPECT_EQ(verbose, out + config);
}

TEST_F(RegammaTablesTest, UpdateRrRegammaRangeRecomputesIndexes) {
  store_.AddRrRegamma(0, 60, 80, 0, 0, Tagged(1), kColor);
  store_.AddRrRegamma(0, 90, 150, 0, 0, Tagged(2), kColor);
  AddRanges({{60, 0, 100}, {90, 50, 200}});
  // Both entries were added before any range existed, so their indexes match none until
  // UpdateRrRegammaRange recomputes them. DBV 80 at 60 Hz then gets index 0 and DBV 150 at 90 Hz
  // gets 1.
  EXPECT_TRUE(store_.GetRrRegammaForRange(0, 60, 80, kNoTemp, kColor).expired());
  store_.UpdateRrRegammaRange(kColor);
  EXPECT_EQ(TagOf(store_.GetRrRegammaForRange(0, 60, 80, kNoTemp, kColor)), 1u);
  EXPECT_EQ(TagOf(store_.GetRrRegammaForRange(0, 90, 150, kNoTemp, kColor)), 2u);
}

}  // namespace
}  // namespace lumetra::test
