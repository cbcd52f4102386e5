/*
 * Tests conversions between luminance (nits), panel code (DBV) and brightness in a table of ranges
 * per brightness mode. Without a curve, a mode converts along the straight line between its range
 * ends; with one, it interpolates between neighbouring curve points. The two paths treat values
 * outside the range differently, so they are tested side by side. Results are optionals, and
 * captured logs show which path answered. Constructor, protobuf and copy tests cover how a table
 * gets its state.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "common/display_data.h"
#include "common/lumetra.pb.h"
#include "support/log_capture.h"

namespace lumetra {
namespace {

using android::base::ERROR;
using android::base::WARNING;
using test::LogCapture;
using BrightnessTable = DisplayData::BrightnessTable;
using Ranges = std::map<BrightnessMode, DisplayBrightnessRange>;

constexpr float kNan = std::numeric_limits<float>::quiet_NaN();
constexpr float kInf = std::numeric_limits<float>::infinity();

// nits 2 to 500, DBV 100 to 1000, brightness 0 to 0.5.
DisplayBrightnessRange NominalRange() { return {2.0f, 500.0f, 100, 1000, false, 0.0f, 0.5f}; }

// The end points match NominalRange, but the middle one is off its line: at DBV 400 the line gives
// 168 nits and the curve 100. A conversion that took the wrong path would therefore show.
proto::BrightnessProfile CurveProfile() {
  proto::BrightnessProfile p;
  // Percentages become brightness fractions, so 0 to 50 here is the range 0 to 0.5.
  p.set_percentage_min(0);
  p.set_percentage_max(50);
  // The explicit std::pair on the first element fixes the list's type; the other two braces
  // convert to it.
  for (auto [dbv, nits] : {std::pair{100u, 2.0f}, {400u, 100.0f}, {1000u, 500.0f}}) {
    auto* point = p.add_brightness_curve();
    point->set_dbv(dbv);
    point->set_nits(nits);
  }
  return p;
}

// The nominal range with the curve (100, 2), (400, 100), (1000, 500).
BrightnessTable CurveTable() {
  BrightnessTable table(Ranges{{BM_NOMINAL, NominalRange()}});
  // The constructor takes ranges alone, so the curve is added to the stored profile afterwards.
  table.Profiles()[BM_NOMINAL].PopulateFromProto(CurveProfile());
  return table;
}

// An empty dbv means that the conversion must return no value.
struct NitsToDbvCase {
  const char* name;
  bool curve;
  float nits;
  std::optional<uint32_t> dbv;
  const char* warning;  // expected WARNING, or null for none
};

// The line gives dbv = 100 + (nits - 2) * 900 / 498, rounded to the nearest integer. 251 nits
// gives 550, and 0 nits gives 96.39, so 96. At -100 nits the result is about -84, which no DBV can
// hold, so there is no value. The curve clamps to its end points with a warning instead, even for
// infinity; NaN gives no value on either path. Between points, 300 nits is halfway from 100 to
// 500, so DBV is halfway from 400 to 1000: 700.
TEST(BrightnessTableTest, NitsToDbv) {
  const NitsToDbvCase cases[] = {
      {"line middle", false, 251.0f, 550, nullptr},
      {"line rounds 100.9036 up", false, 2.5f, 101, nullptr},
      {"line extrapolates below", false, 0.0f, 96, nullptr},
      {"line negative result", false, -100.0f, std::nullopt, nullptr},
      {"line NaN", false, kNan, std::nullopt, nullptr},
      {"line infinite", false, kInf, std::nullopt, nullptr},
      {"line beyond 32 bits", false, 1e10f, std::nullopt, nullptr},
      {"curve between points", true, 300.0f, 700, nullptr},
      {"curve first point", true, 2.0f, 100, nullptr},
      {"curve last point", true, 500.0f, 1000, nullptr},
      {"curve below", true, 1.0f, 100, "NitsToDbv: out of range nits 1 found. Return dbv 100"},
      {"curve above", true, 600.0f, 1000,
       "NitsToDbv: out of range nits 600 found. Return dbv 1000"},
      {"curve infinite", true, kInf, 1000,
       "NitsToDbv: out of range nits inf found. Return dbv 1000"},
      {"curve NaN", true, kNan, std::nullopt, nullptr},
  };
  const BrightnessTable line(Ranges{{BM_NOMINAL, NominalRange()}});
  const BrightnessTable curve = CurveTable();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A new capture for each case keeps the warning count from including earlier cases.
    LogCapture logs;
    EXPECT_EQ((c.curve ? curve : line).NitsToDbv(BM_NOMINAL, c.nits), c.dbv);
    if (c.warning) {
      EXPECT_TRUE(logs.Contains(WARNING, c.warning));
    } else {
      EXPECT_EQ(logs.Count(WARNING), 0u);
    }
  }
}

struct DbvToNitsCase {
  const char* name;
  bool curve;
  uint32_t dbv;
  float nits;
  const char* warning;
};

// The inverse line is nits = 2 + (dbv - 100) * 498 / 900. DBV 50 gives 2 - 27.67 = -25.67, which
// is returned as it is, whereas the curve clamps to its first point and warns. On the curve DBV
// 250 is halfway between 100 and 400, hence 2 + 98 / 2 = 51.
TEST(BrightnessTableTest, DbvToNits) {
  const DbvToNitsCase cases[] = {
      {"line middle", false, 550, 251.0f, nullptr},
      {"line extrapolates below, negative kept", false, 50, -25.666666f, nullptr},
      {"curve between points", true, 250, 51.0f, nullptr},
      {"curve on a point", true, 400, 100.0f, nullptr},
      {"curve first point", true, 100, 2.0f, nullptr},
      {"curve above", true, 1200, 500.0f,
       "DbvToNits: out of range dbv 1200 found. Return nits 500"},
      {"curve below", true, 50, 2.0f, "DbvToNits: out of range dbv 50 found. Return nits 2"},
  };
  const BrightnessTable line(Ranges{{BM_NOMINAL, NominalRange()}});
  const BrightnessTable curve = CurveTable();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    LogCapture logs;
    const std::optional<float> nits = (c.curve ? curve : line).DbvToNits(BM_NOMINAL, c.dbv);
    ASSERT_TRUE(nits.has_value());
    EXPECT_NEAR(*nits, c.nits, 1e-4);
    if (c.warning) {
      EXPECT_TRUE(logs.Contains(WARNING, c.warning));
    } else {
      EXPECT_EQ(logs.Count(WARNING), 0u);
    }
  }
  // A mode without a profile has no conversion in either direction.
  EXPECT_FALSE(line.DbvToNits(BM_HBM, 500).has_value());
  EXPECT_FALSE(line.NitsToDbv(BM_HBM, 100.0f).has_value());
}

TEST(BrightnessTableTest, CurveSearchTracesThePointFound) {
  const BrightnessTable curve = CurveTable();
  LogCapture logs;
  EXPECT_EQ(curve.NitsToDbv(BM_NOMINAL, 300.0f), 700u);
  EXPECT_EQ(curve.DbvToNits(BM_NOMINAL, 250), 51.0f);
  // The traced index is the upper end of the segment that holds the value: 300 nits lies between
  // points 1 and 2, DBV 250 between points 0 and 1.
  EXPECT_EQ(logs.Messages(android::base::DEBUG),
            (std::vector<std::string>{"NitsToDbv: index=2 curve.nits=500 curve.dbv=1000",
                                      "DbvToNits: index=1 curve.nits=100 curve.dbv=400"}));
  // End points and out-of-range values are answered without a search trace.
  logs.Clear();
  curve.NitsToDbv(BM_NOMINAL, 2.0f);
  curve.DbvToNits(BM_NOMINAL, 1200);
  EXPECT_EQ(logs.Count(android::base::DEBUG), 0u);
}

TEST(BrightnessTableTest, BrightnessConversionsOnTheLine) {
  const BrightnessTable table(Ranges{{BM_NOMINAL, NominalRange()}});
  // Starting from BM_MAX shows that the call itself sets the mode.
  BrightnessMode bm = BM_MAX;
  // 0.25 is the middle of 0 to 0.5, so it maps to the middle of the other two ranges: 251 nits and
  // DBV 550.
  EXPECT_EQ(table.BrightnessToNits(0.25f, bm), 251.0f);
  EXPECT_EQ(bm, BM_NOMINAL);
  EXPECT_EQ(table.BrightnessToDbv(0.25f), 550u);
  EXPECT_EQ(table.NitsToBrightness(251.0f), 0.25f);
  EXPECT_EQ(table.DbvToBrightness(550), 0.25f);
  // Outside every range, and NaN, select no mode.
  for (float b : {0.6f, -0.1f, kNan}) {
    // The mode is preset to a real one so that its change to BM_MAX on failure can be seen.
    bm = BM_NOMINAL;
    EXPECT_FALSE(table.BrightnessToNits(b, bm).has_value());
    EXPECT_EQ(bm, BM_MAX);
    EXPECT_FALSE(table.BrightnessToDbv(b).has_value());
  }
  // Conversions to brightness do not extrapolate: 501 nits and DBV 99, each one step outside the
  // range, give no value, although NitsToDbv extends the same line.
  EXPECT_FALSE(table.NitsToBrightness(501.0f).has_value());
  EXPECT_FALSE(table.NitsToBrightness(kNan).has_value());
  EXPECT_FALSE(table.DbvToBrightness(99).has_value());
}

TEST(BrightnessTableTest, BrightnessOfOneValueRangeGivesNoNits) {
  // A range of one brightness value: the interpolation is undefined.
  const BrightnessTable table(
      Ranges{{BM_NOMINAL, DisplayBrightnessRange{2.0f, 500.0f, 100, 1000, false, 0.3f, 0.3f}}});
  LogCapture logs;
  BrightnessMode bm = BM_MAX;
  EXPECT_FALSE(table.BrightnessToNits(0.3f, bm).has_value());
  // The mode is still reported, because 0.3 lies in the range; it is the interpolation after the
  // mode selection that fails. Callers have to check the optional, not the mode.
  EXPECT_EQ(bm, BM_NOMINAL);
  EXPECT_FALSE(table.BrightnessToDbv(0.3f).has_value());
  EXPECT_GT(logs.Count(ERROR), 0u);

  // The same for a line over one DBV or one luminance.
  const BrightnessTable one_dbv(
      Ranges{{BM_NOMINAL, DisplayBrightnessRange{2.0f, 500.0f, 100, 100, false, 0.0f, 0.5f}}});
  // Here the DBV span is 0, so a DBV cannot be placed on the line. Below, the luminance span is 0,
  // and even 300 nits, the range's own value, has no DBV or brightness to choose.
  EXPECT_FALSE(one_dbv.DbvToNits(BM_NOMINAL, 150).has_value());
  const BrightnessTable one_nits(
      Ranges{{BM_NOMINAL, DisplayBrightnessRange{300.0f, 300.0f, 100, 1000, false, 0.0f, 0.5f}}});
  EXPECT_FALSE(one_nits.NitsToDbv(BM_NOMINAL, 200.0f).has_value());
  EXPECT_FALSE(one_nits.NitsToBrightness(300.0f).has_value());
}

TEST(BrightnessTableTest, ModeSelectionByBrightness) {
  // The flag set to true excludes the lower brightness bound. 0.5 therefore belongs to the nominal
  // range alone, and the HBM range starts just above it.
  DisplayBrightnessRange hbm{500.0f, 1000.0f, 1001, 2000, true, 0.5f, 1.0f};
  const BrightnessTable table(Ranges{{BM_NOMINAL, NominalRange()}, {BM_HBM, hbm}});
  BrightnessMode bm = BM_MAX;
  table.BrightnessToNits(0.5f, bm);
  EXPECT_EQ(bm, BM_NOMINAL);
  table.BrightnessToNits(0.75f, bm);
  EXPECT_EQ(bm, BM_HBM);
  EXPECT_EQ(table.BrightnessToNits(1.0f, bm), 1000.0f);
  EXPECT_EQ(bm, BM_HBM);

  DisplayBrightnessRange nominal = NominalRange();
  nominal.brightness_max = 0.4f;
  const BrightnessTable gap(Ranges{{BM_NOMINAL, nominal}, {BM_HBM, hbm}});
  // With the nominal range ending at 0.4, 0.45 falls in the gap between the ranges. 0.5 has no
  // mode either, because the HBM range excludes its minimum.
  for (float b : {0.45f, 0.5f}) {
    bm = BM_NOMINAL;
    EXPECT_FALSE(gap.BrightnessToNits(b, bm).has_value()) << b;
    EXPECT_EQ(bm, BM_MAX);
  }

  // The first DBV of the HBM range has the nominal maximum luminance, which
  // the nominal range takes: its brightness is the nominal maximum.
  EXPECT_EQ(table.DbvToBrightness(1001), 0.5f);
  EXPECT_EQ(table.DbvToBrightness(2000), 1.0f);
}

TEST(BrightnessTableTest, ConstructorChecksRanges) {
  // The nominal and hbm flags tell whether the table keeps that range, and valid is the expected
  // IsValid(). A null message means that nothing at all may be logged, and severity is then not
  // used.
  struct Case {
    const char* name;
    Ranges ranges;
    bool valid;
    bool nominal;
    bool hbm;
    android::base::LogSeverity severity;
    const char* message;
  };
  DisplayBrightnessRange bad_dbv = NominalRange();
  // The maximum of 50 lies below the minimum of 100 taken from the nominal range.
  bad_dbv.dbv_max = 50;
  DisplayBrightnessRange nan_nits = NominalRange();
  nan_nits.nits_min = kNan;
  DisplayBrightnessRange negative_brightness = NominalRange();
  negative_brightness.brightness_min = -0.1f;
  const DisplayBrightnessRange hbm{500.0f, 1000.0f, 1000, 2000, false, 0.5f, 1.0f};
  // The nominal range is required: without a good one no range is kept, not even a correct HBM
  // range. A bad HBM range makes the table invalid but leaves the nominal range in place. A
  // missing HBM range is fine, and a range given for BM_MAX is dropped without a message.
  const Case cases[] = {
      {"no nominal", Ranges{{BM_HBM, hbm}}, false, false, false, WARNING,
       "BrightnessTable: brightness range for BM_NOMINAL is not found!"},
      {"nominal with NaN", Ranges{{BM_NOMINAL, nan_nits}}, false, false, false, ERROR,
       "BrightnessTable: brightness range for BM_NOMINAL is invalid!"},
      {"nominal negative brightness", Ranges{{BM_NOMINAL, negative_brightness}}, false, false,
       false, ERROR, "BrightnessTable: brightness range for BM_NOMINAL is invalid!"},
      {"hbm inverted dbv", Ranges{{BM_NOMINAL, NominalRange()}, {BM_HBM, bad_dbv}}, false, true,
       false, ERROR, "BrightnessTable: brightness range for BM_HBM is invalid!"},
      {"nominal only", Ranges{{BM_NOMINAL, NominalRange()}, {BM_MAX, hbm}}, true, true, false,
       WARNING, nullptr},
      {"both", Ranges{{BM_NOMINAL, NominalRange()}, {BM_HBM, hbm}}, true, true, true, WARNING,
       nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    LogCapture logs;
    const BrightnessTable table(c.ranges);
    EXPECT_EQ(table.IsValid(), c.valid);
    EXPECT_EQ(table.GetBrightnessRange(BM_NOMINAL).has_value(), c.nominal);
    EXPECT_EQ(table.GetBrightnessRange(BM_HBM).has_value(), c.hbm);
    EXPECT_FALSE(table.GetBrightnessRange(BM_MAX).has_value());
    if (c.message) {
      // Comparing the whole list also rejects a second message of the same severity.
      EXPECT_EQ(logs.Messages(c.severity), std::vector<std::string>{c.message});
    } else {
      EXPECT_TRUE(logs.Lines().empty());
    }
    if (c.nominal) {
      EXPECT_EQ(table.GetBrightnessRange(BM_NOMINAL)->get(), c.ranges.at(BM_NOMINAL));
    } else {
      // Without a nominal range each conversion has to return no value, and the mode preset here
      // has to change to BM_MAX.
      BrightnessMode bm = BM_NOMINAL;
      EXPECT_FALSE(table.BrightnessToNits(0.25f, bm).has_value());
      EXPECT_EQ(bm, BM_MAX);
      EXPECT_FALSE(table.BrightnessToDbv(0.25f).has_value());
      EXPECT_FALSE(table.NitsToBrightness(100.0f).has_value());
      EXPECT_FALSE(table.DbvToBrightness(500).has_value());
      EXPECT_FALSE(table.NitsToDbv(BM_NOMINAL, 100.0f).has_value());
      EXPECT_FALSE(table.DbvToNits(BM_NOMINAL, 500).has_value());
    }
  }
}

TEST(BrightnessTableTest, ProfileFromProto) {
  DisplayData::BrightnessProfile profile{NominalRange(), {}};
  // Set beforehand so that the comparison with NominalRange() shows that filling from the message
  // clears it.
  profile.range.brightness_min_exclusive = true;
  profile.PopulateFromProto(CurveProfile());
  const std::vector<DisplayData::BrightnessCurvePoint> expected = {
      {100, 2.0f}, {400, 100.0f}, {1000, 500.0f}};
  EXPECT_EQ(profile.curve, expected);
  EXPECT_EQ(profile.range, NominalRange());  // exclusive flag cleared, [0, 0.5]

  // Filling again from the same message replaces the curve.
  profile.PopulateFromProto(CurveProfile());
  EXPECT_EQ(profile.curve, expected);

  // An empty curve empties the curve and keeps the nits and DBV bounds.
  proto::BrightnessProfile empty;
  // The percentages are applied even though the curve is empty: 10 and 30 become 0.1 and 0.3.
  empty.set_percentage_min(10);
  empty.set_percentage_max(30);
  LogCapture logs;
  profile.PopulateFromProto(empty);
  EXPECT_TRUE(logs.Contains(ERROR, "PopulateFromProto: brightness curve is empty!"));
  EXPECT_TRUE(profile.curve.empty());
  EXPECT_EQ(profile.range.nits_min, 2.0f);
  EXPECT_EQ(profile.range.dbv_max, 1000u);
  EXPECT_EQ(profile.range.brightness_min, 0.1f);
  EXPECT_EQ(profile.range.brightness_max, 0.3f);
}

TEST(BrightnessTableTest, CopyIsIndependent) {
  BrightnessTable table = CurveTable();
  std::unique_ptr<const IBrightnessTable> copy = std::make_unique<BrightnessTable>(table);
  // Erasing the profile and clearing the valid flag of the original must not reach the copy, which
  // still finds its curve and gives 51 nits for DBV 250.
  table.Profiles().erase(BM_NOMINAL);
  table.SetValid(false);
  EXPECT_FALSE(table.DbvToNits(BM_NOMINAL, 250).has_value());
  EXPECT_EQ(copy->DbvToNits(BM_NOMINAL, 250), 51.0f);
  EXPECT_TRUE(static_cast<const BrightnessTable&>(*copy).IsValid());
}

}  // namespace
}  // namespace lumetra
