// The calibration service's access to the panel data.
#include <gtest/gtest.h>

#include <atomic>
#include <limits>
#include <string>
#include <thread>
#include <vector>

#include "common/display_data.h"
#include "common/lumetra.pb.h"
#include "support/log_capture.h"

namespace lumetra {
namespace {

using android::base::ERROR;
using test::LogCapture;
using Ranges = std::map<BrightnessMode, DisplayBrightnessRange>;
using GamutType = svc::DisplayGamut::GamutType;
using Values = std::vector<double>;

// On BM_NOMINAL nits equal DBV, so the expected luminances below can be read straight from the
// DBV.
Ranges TwoModes() {
  return {{BM_NOMINAL, {2.0f, 1000.0f, 2, 1000, false, 0.0f, 0.5f}},
          {BM_HBM, {1000.0f, 1500.0f, 1001, 1500, true, 0.5f, 1.0f}}};
}

// Twelve values 1 + offset, 2 + offset, ... in the service's gamut order.
Values Twelve(double offset) {
  Values v;
  for (int i = 1; i <= 12; ++i) v.push_back(i + offset);
  return v;
}

class DisplayDataServiceTest : public ::testing::Test {
 protected:
  // Sets a gamut from a request [mode, type, 12 values].
  int Set(BrightnessMode bm, GamutType type, const Values& twelve, uint32_t dbv = 0) {
    // The twelve values start at index 2, after mode and type. The local request stays alive until
    // PopulateFromService returns, so a view into it remains valid for the call.
    Values request = {static_cast<double>(bm), static_cast<double>(type)};
    request.insert(request.end(), twelve.begin(), twelve.end());
    svc::DisplayGamut gamut;
    gamut.values = svc::SubArray(request, 2, 12);
    gamut.dbv = dbv;
    return data_.PopulateFromService(bm, type, gamut);
  }

  Values Gamuts(BrightnessMode bm, GamutType type) {
    // The marker shows that OutputToService appends. If it cleared the reply first, dropping the
    // first element below would lose a real value and the comparison would fail.
    Values out = {-7.0};  // what the service wrote before
    EXPECT_EQ(data_.OutputToService(bm, type, out), 0);
    return Values(out.begin() + 1, out.end());
  }

  // Builds the 14 values of a pre-calibration record. A post-calibration record has a 15th, the
  // measuring DBV, which the tests push on themselves.
  static Values Record(double mode, double type, const Values& twelve) {
    Values r = {mode, type};
    r.insert(r.end(), twelve.begin(), twelve.end());
    return r;
  }

  DisplayData data_{TwoModes()};
};

TEST_F(DisplayDataServiceTest, GamutListingSelectsModesAndTypes) {
  EXPECT_EQ(Gamuts(BM_MAX, GamutType::kBoth), Values{});

  // 0x3ff comes back as 1023 at the end of the record. BM_MAX in a listing selects both modes,
  // while a single mode narrows it.
  ASSERT_EQ(Set(BM_NOMINAL, GamutType::kPostCalibration, Twelve(0.0), 0x3ff), 0);
  Values only = Record(0, 1, Twelve(0.0));
  only.push_back(1023);
  EXPECT_EQ(Gamuts(BM_MAX, GamutType::kBoth), only);

  ASSERT_EQ(Set(BM_NOMINAL, GamutType::kPreCalibration, Twelve(10.0)), 0);
  ASSERT_EQ(Set(BM_HBM, GamutType::kPreCalibration, Twelve(20.0)), 0);
  ASSERT_EQ(Set(BM_HBM, GamutType::kPostCalibration, Twelve(30.0), 1200), 0);

  // Expected order is by mode, and within a mode the pre-calibration gamut before the
  // post-calibration one.
  Values all = Record(0, 0, Twelve(10.0));
  all.insert(all.end(), only.begin(), only.end());
  Values hbm_pre = Record(1, 0, Twelve(20.0));
  Values hbm_post = Record(1, 1, Twelve(30.0));
  hbm_post.push_back(1200);
  all.insert(all.end(), hbm_pre.begin(), hbm_pre.end());
  all.insert(all.end(), hbm_post.begin(), hbm_post.end());
  EXPECT_EQ(Gamuts(BM_MAX, GamutType::kBoth), all);

  Values hbm = hbm_pre;
  hbm.insert(hbm.end(), hbm_post.begin(), hbm_post.end());
  EXPECT_EQ(Gamuts(BM_HBM, GamutType::kBoth), hbm);
  Values post = only;
  post.insert(post.end(), hbm_post.begin(), hbm_post.end());
  EXPECT_EQ(Gamuts(BM_MAX, GamutType::kPostCalibration), post);
  EXPECT_EQ(Gamuts(BM_NOMINAL, GamutType::kPreCalibration), Record(0, 0, Twelve(10.0)));
}

TEST_F(DisplayDataServiceTest, SetGamutStoresFloatsAndRecomputesPeak) {
  Values twelve = Twelve(0.0);
  // Index 10 is the second value of the white triple, which the peak is computed from.
  twelve[10] = 640.0;  // white Y
  ASSERT_EQ(Set(BM_NOMINAL, GamutType::kPostCalibration, twelve, 0), 0);
  const DisplayData::RgbwGamut& g = data_.post_cal_gamuts_[BM_NOMINAL];
  // A DBV of 0 in the request is stored as no DBV at all.
  EXPECT_FALSE(g.dbv.has_value());
  EXPECT_EQ(g.r, (DisplayData::CieXyz{1.0f, 2.0f, 3.0f}));
  EXPECT_EQ(g.w, (DisplayData::CieXyz{10.0f, 640.0f, 12.0f}));
  // Without a DBV the peak is the white Y.
  EXPECT_EQ(data_.post_cal_peak_nits_[BM_NOMINAL], 640.0f);

  // Measured at DBV 500 (500 nits uncalibrated): the line through (500, 550)
  // and (2, 2) at 1000 nits.
  twelve[10] = 550.0;
  // The slope is (550 - 2) / (500 - 2) = 1.1004 and the range spans 998 nits, so the peak is 2 +
  // 998 x 1.1004 = 1100.2.
  ASSERT_EQ(Set(BM_NOMINAL, GamutType::kPostCalibration, twelve, 500), 0);
  EXPECT_EQ(data_.post_cal_gamuts_[BM_NOMINAL].dbv, 500u);
  EXPECT_NEAR(data_.post_cal_peak_nits_[BM_NOMINAL], 1100.2008f, 1e-2);

  // Pre-calibration gamuts leave the peak alone, and the record of sources
  // is never touched here.
  twelve[10] = 100.0;
  // A white Y of 100 without a DBV would turn the peak into 100 if this type took part in the
  // computation.
  ASSERT_EQ(Set(BM_NOMINAL, GamutType::kPreCalibration, twelve, 0), 0);
  EXPECT_NEAR(data_.post_cal_peak_nits_[BM_NOMINAL], 1100.2008f, 1e-2);
  EXPECT_TRUE(data_.config_sources_.Sources(ConfigTypeID::PostCalGamut).empty());
}

TEST_F(DisplayDataServiceTest, SetGamutRejectsBothTypesAndOtherModes) {
  // These cover a type pair that cannot name one gamut to set, the mode value past the real modes,
  // and a type outside the enum.
  for (auto [bm, type] :
       {std::pair{BM_NOMINAL, GamutType::kBoth}, std::pair{BM_MAX, GamutType::kPreCalibration},
        std::pair{BM_HBM, static_cast<GamutType>(7)}}) {
    LogCapture logs;
    EXPECT_EQ(Set(bm, type, Twelve(0.0), 5), -22);
    EXPECT_EQ(logs.Messages(ERROR), std::vector<std::string>{"invalid gamut type or bm"});
  }
  // A view that does not hold twelve values is not read.
  const Values short_request = {0, 1, 1, 2, 3};
  // The request holds five values, so twelve from index 2 run past its end. The second attempt
  // stays within bounds but supplies three values instead of twelve.
  svc::DisplayGamut gamut;
  gamut.values = svc::SubArray(short_request, 2, 12);
  LogCapture logs;
  EXPECT_EQ(data_.PopulateFromService(BM_NOMINAL, GamutType::kPostCalibration, gamut), -22);
  EXPECT_TRUE(logs.Contains(ERROR, "invalid gamut values"));
  gamut.values = svc::SubArray(short_request, 2, 3);
  EXPECT_EQ(data_.PopulateFromService(BM_NOMINAL, GamutType::kPostCalibration, gamut), -22);
  // After the refusals nothing may have been stored for either mode.
  EXPECT_EQ(Gamuts(BM_MAX, GamutType::kBoth), Values{});
}

TEST_F(DisplayDataServiceTest, SetGamutRefusesValuesThatAreNoFiniteFloat) {
  ASSERT_EQ(Set(BM_NOMINAL, GamutType::kPostCalibration, Twelve(0.0), 500), 0);
  // This is a copy, so it keeps the old state even if a refused request wrote into the stored
  // gamut.
  const DisplayData::RgbwGamut before = data_.post_cal_gamuts_[BM_NOMINAL];
  const float peak = data_.post_cal_peak_nits_[BM_NOMINAL];
  struct Case {
    const char* name;
    size_t index;
    double value;
  };
  // The last value is finite as a double but exceeds the float limit of about 3.4e38, so
  // converting it could not give a finite float.
  const Case cases[] = {
      {"NaN white Y", 10, std::numeric_limits<double>::quiet_NaN()},
      {"infinite red X", 0, std::numeric_limits<double>::infinity()},
      {"beyond the float range", 11, -1e39},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The values differ from the stored 1 to 12 in each position, so even a partly applied request
    // would show up in the comparison below.
    Values twelve = Twelve(100.0);
    twelve[c.index] = c.value;
    for (GamutType type : {GamutType::kPreCalibration, GamutType::kPostCalibration}) {
      LogCapture logs;
      EXPECT_EQ(Set(BM_NOMINAL, type, twelve, 300), -22);
      EXPECT_EQ(logs.Messages(ERROR), std::vector<std::string>{"invalid gamut values"});
    }
    EXPECT_EQ(data_.post_cal_gamuts_[BM_NOMINAL], before);
    // The pre-calibration gamut was never set, so a refused request of that type must leave it
    // unset.
    EXPECT_TRUE(data_.pre_cal_gamuts_[BM_NOMINAL].IsUnset());
    EXPECT_EQ(data_.post_cal_peak_nits_[BM_NOMINAL], peak);
  }
}

TEST_F(DisplayDataServiceTest, DeleteGamuts) {
  ASSERT_EQ(Set(BM_HBM, GamutType::kPreCalibration, Twelve(0.0)), 0);
  ASSERT_EQ(Set(BM_HBM, GamutType::kPostCalibration, Twelve(1.0), 1100), 0);
  const float peak = data_.post_cal_peak_nits_[BM_HBM];

  // Type 2 deletes the post-calibration gamut only.
  EXPECT_EQ(data_.DelGamut(BM_HBM, GamutType::kBoth), 0);
  // The pre-calibration gamut is still held, yet a second kBoth call returns -ENOENT, because only
  // the post-calibration gamut counts for this type.
  EXPECT_EQ(data_.DelGamut(BM_HBM, GamutType::kBoth), -2);
  EXPECT_EQ(data_.DelGamut(BM_HBM, GamutType::kPostCalibration), -2);
  EXPECT_EQ(Gamuts(BM_MAX, GamutType::kBoth), Record(1, 0, Twelve(0.0)));
  // Deleting a gamut does not recompute the peak; the value from the last set stays in use.
  EXPECT_EQ(data_.post_cal_peak_nits_[BM_HBM], peak);
  EXPECT_EQ(data_.DelGamut(BM_NOMINAL, GamutType::kPreCalibration), -2);
  EXPECT_EQ(data_.DelGamut(BM_MAX, GamutType::kPreCalibration), -22);

  ASSERT_EQ(Set(BM_NOMINAL, GamutType::kPostCalibration, Twelve(0.0)), 0);
  // Without arguments both types are cleared for both modes, and no missing entry is reported.
  data_.DelGamut();
  EXPECT_EQ(Gamuts(BM_MAX, GamutType::kBoth), Values{});
  EXPECT_TRUE(data_.pre_cal_gamuts_[BM_HBM].IsUnset());
}

TEST_F(DisplayDataServiceTest, LhbmNits) {
  // The three luminances are nit, nit + 1 and nit + 2, so a swapped field changes the expected
  // lists.
  auto add = [&](uint32_t op, uint32_t rr, uint32_t dbv, uint32_t grey, float nit) {
    svc::ContextKey key{op, rr, true};
    svc::DbvNitsData d{dbv, grey, nit, nit + 1.0f, nit + 2.0f, true};
    EXPECT_EQ(data_.PopulateLhbmNitsFromService(key, d), 0);
  };
  add(0, 120, 300, 0, 10.0f);
  add(0, 120, 100, 0, 20.0f);
  add(60, 120, 500, 4, 30.0f);
  add(0, 120, 300, 0, 40.0f);  // overwrites

  Values out;
  EXPECT_EQ(data_.OutputLhbmNitsToService(out), 0);
  // Entries follow key order, (0, 120) before (60, 120), then DBV. The keys themselves are not
  // written, so the reader cannot tell where one list ends.
  EXPECT_EQ(out, (Values{100, 0, 20, 21, 22, 300, 0, 40, 41, 42, 500, 4, 30, 31, 32}));

  out.clear();
  data_.ListLhbmNitsKey(out);
  // Each key is its operation rate and refresh rate closed by -1.
  EXPECT_EQ(out, (Values{0, 120, -1, 60, 120, -1}));

  out.clear();
  EXPECT_EQ(data_.OutputLhbmNitsToServiceEx({0, 120, true}, out), 0);
  // The single-key form closes each entry with -1, unlike the full listing above.
  EXPECT_EQ(out, (Values{100, 0, 20, 21, 22, -1, 300, 0, 40, 41, 42, -1}));

  // No fallback to other rates, unlike the LHBM DBV correction.
  out.clear();
  EXPECT_EQ(data_.OutputLhbmNitsToServiceEx({60, 60, true}, out), -2);
  EXPECT_TRUE(out.empty());
  // Indexing the map creates an empty list. A key with an empty list answers 0 and writes nothing,
  // while a missing key answers -ENOENT.
  data_.lhbm_nits_[{0, 60}];
  EXPECT_EQ(data_.OutputLhbmNitsToServiceEx({0, 60, true}, out), 0);
  EXPECT_TRUE(out.empty());

  // Removing the last entry of a key removes the key.
  EXPECT_EQ(data_.DelLhbmNitsData({60, 120, true}, 500, 3), -2);
  EXPECT_EQ(data_.DelLhbmNitsData({60, 121, true}, 500, 4), -2);
  EXPECT_EQ(data_.DelLhbmNitsData({60, 120, true}, 500, 4), 0);
  out.clear();
  data_.ListLhbmNitsKey(out);
  // The key (0, 60) still shows although its list is empty, because a key goes away when a
  // deletion takes its last entry, not for being empty.
  EXPECT_EQ(out, (Values{0, 60, -1, 0, 120, -1}));
  EXPECT_EQ(data_.OutputLhbmNitsToServiceEx({60, 120, true}, out), -2);

  EXPECT_EQ(data_.DelLhbmNitsData({0, 60, true}), 0);
  EXPECT_EQ(data_.DelLhbmNitsData({0, 60, true}), -2);
  data_.DelLhbmNitsData();
  out.clear();
  data_.ListLhbmNitsKey(out);
  EXPECT_TRUE(out.empty());
}

// The service rewrites a post-calibration gamut and an LHBM entry on one
// thread while another lists both and corrects a DBV with that entry: every
// reply is one of the two written states, never a mix of them.
TEST_F(DisplayDataServiceTest, ConcurrentRewritesAreSeenWhole) {
  struct State {
    Values twelve;
    svc::DbvNitsData nits;
  };
  const svc::ContextKey key{0, 120, true};
  // DBV 400 (400 nits) is corrected to the DBV of 200 nits by the first entry
  // and of 800 nits by the second; an entry mixed from the two leaves 400.
  const State states[2] = {{Twelve(0.0), {400, 0, 100.0f, 150.0f, 200.0f, true}},
                           {Twelve(100.0), {400, 0, 200.0f, 250.0f, 100.0f, true}}};
  // The writer thread also counts failures here, and the total is checked once it has been joined.
  std::atomic<int> failed_writes{0};
  auto write = [&](const State& state) {
    if (Set(BM_NOMINAL, GamutType::kPostCalibration, state.twelve, 500) != 0 ||
        data_.PopulateLhbmNitsFromService(key, state.nits) != 0) {
      ++failed_writes;
    }
  };
  struct Reply {
    Values gamut;
    Values lhbm;
    uint32_t dbv = 0;
  };
  // Each call is a separate look-up, so one reply may pair a new gamut with an old LHBM list.
  // Wholeness is therefore judged per member.
  auto read = [&] {
    Reply reply;
    data_.OutputToService(BM_NOMINAL, GamutType::kPostCalibration, reply.gamut);
    data_.OutputLhbmNitsToService(reply.lhbm);
    reply.dbv = data_.AdjustLhbmDbv(BM_NOMINAL, 0, 120, 400);
    return reply;
  };
  Reply expected[2];
  // Both states are written and read on this thread first, giving the two replies allowed later.
  for (int i = 0; i < 2; ++i) {
    write(states[i]);
    expected[i] = read();
  }
  ASSERT_EQ(failed_writes.load(), 0);
  // The test can only detect mixing if the two states differ in each reply and neither corrected
  // DBV equals 400, the value a mixed entry gives.
  ASSERT_NE(expected[0].gamut, expected[1].gamut);
  ASSERT_NE(expected[0].lhbm, expected[1].lhbm);
  ASSERT_NE(expected[0].dbv, expected[1].dbv);
  ASSERT_NE(expected[0].dbv, 400u);
  ASSERT_NE(expected[1].dbv, 400u);

  // Each gamut write logs its peak computation at INFO.
  const android::base::ScopedLogSeverity quiet(android::base::WARNING);
  std::atomic<int> writes{0};
  std::atomic<bool> stop{false};
  // The data currently holds the second state, so starting with the first makes the very first
  // write a real change.
  std::thread writer([&] {
    for (int n = 0; !stop.load(); ++n) {
      write(states[n % 2]);
      ++writes;
    }
  });
  while (writes.load() == 0) std::this_thread::yield();
  int mixed_gamuts = 0;
  int mixed_lhbm = 0;
  int mixed_dbvs = 0;
  for (int r = 0; r < 5000; ++r) {
    const Reply reply = read();
    // Takes a pointer to a Reply member and accepts either complete state for it.
    auto is = [&](auto member) {
      return reply.*member == expected[0].*member || reply.*member == expected[1].*member;
    };
    if (!is(&Reply::gamut)) ++mixed_gamuts;
    if (!is(&Reply::lhbm)) ++mixed_lhbm;
    if (!is(&Reply::dbv)) ++mixed_dbvs;
  }
  // The flag has to be set before the join, as the writer's loop has no other end.
  stop = true;
  writer.join();
  EXPECT_EQ(failed_writes.load(), 0);
  EXPECT_EQ(mixed_gamuts, 0);
  EXPECT_EQ(mixed_lhbm, 0);
  EXPECT_EQ(mixed_dbvs, 0);
}

TEST_F(DisplayDataServiceTest, RefreshRateNits) {
  auto add = [&](uint32_t rr1, uint32_t rr2, uint32_t dbv, uint32_t grey, float nit) {
    svc::RefreshRateDbvNitsData d;
    d.refresh_rate1 = rr1;
    d.refresh_rate2 = rr2;
    d.data = {dbv, grey, nit, nit + 1.0f, nit + 2.0f, true};
    EXPECT_EQ(data_.PopulateRefreshRateNitsFromService(d), 0);
  };
  add(120, 60, 100, 0, 1.0f);
  add(60, 120, 400, 2, 2.0f);
  add(60, 120, 400, 1, 3.0f);
  add(60, 120, 400, 2, 4.0f);  // overwrites

  Values out;
  EXPECT_EQ(data_.OutputRefreshRateNitsToService(out), 0);
  // Seven values per record, sorted by first rate, second rate, DBV and grey level. The
  // overwritten entry appears once, with 4, 5, 6.
  EXPECT_EQ(out,
            (Values{60, 120, 400, 1, 3, 4, 5, 60, 120, 400, 2, 4, 5, 6, 120, 60, 100, 0, 1, 2, 3}));

  // All four key parts must match; grey level 3 does not exist at this DBV.
  EXPECT_EQ(data_.DelRefreshRateNitsData(60, 120, 400, 3), -2);
  EXPECT_EQ(data_.DelRefreshRateNitsData(120, 60, 100, 0), 0);
  EXPECT_EQ(data_.DelRefreshRateNitsData(120, 60, 100, 0), -2);
  EXPECT_EQ(data_.refresh_rate_nits_.size(), 2u);
  data_.DelRefreshRateNitsData();
  out.clear();
  data_.OutputRefreshRateNitsToService(out);
  EXPECT_TRUE(out.empty());
}

}  // namespace
}  // namespace lumetra
