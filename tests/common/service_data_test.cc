/*
 * Feeds doubles, in the form a service delivers them, to conversion helpers and array views, and
 * pins the value, validity flag and log line that come back. Plain numbers truncate and saturate,
 * request structures report incomplete or NaN input through a flag, and code conversions fall back
 * to a fixed value. A fallback can equal a legitimate result, so the tests also look at the log to
 * tell the two apart. A LogCapture is opened ahead of the calls it observes, and loops that check
 * logs open a fresh one per case so that counts do not carry over.
 */
#include "common/service_data.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include "support/log_capture.h"

namespace lumetra::svc {
namespace {

using android::base::ERROR;
using android::base::WARNING;
using test::LogCapture;

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
constexpr double kInf = std::numeric_limits<double>::infinity();

TEST(ServiceDataTest, Uint32FromServiceTruncatesSaturatesAndRefusesNaN) {
  struct Case {
    double in;
    std::optional<uint32_t> out;
  };
  const Case cases[] = {
      {0.0, 0u},
      {-0.0, 0u},
      {4.9, 4u},
      {-3.5, 0u},
      {-kInf, 0u},
      {4294967295.0, 4294967295u},
      {4294967295.9, 4294967295u},
      {1e20, 4294967295u},
      {kInf, 4294967295u},
      {kNaN, std::nullopt},
  };
  for (const Case& c : cases) {
    // Comparing whole optionals checks presence and value together, so a NaN turned into 0 would
    // fail here.
    EXPECT_EQ(Uint32FromService(c.in), c.out) << c.in;
  }
}

TEST(ServiceDataTest, SubArrayValidity) {
  // Offset 130 plus size 129 ends exactly at 259, so the first vector is just long enough and the
  // second is one element short.
  const std::vector<double> v259(259, 1.0);
  const std::vector<double> v258(258, 1.0);
  const std::vector<double> v5(5, 1.0);
  {
    LogCapture logs;
    EXPECT_TRUE(SubArray(v259, 130, 129).Valid());
    EXPECT_TRUE(SubArray(v5, 4, 0).Valid());  // empty, but inside the vector
    EXPECT_EQ(logs.Count(ERROR), 0u);
  }
  {
    LogCapture logs;
    EXPECT_FALSE(SubArray(v258, 130, 129).Valid());
    EXPECT_TRUE(
        logs.Contains(ERROR, "invalid subarray starting: 130, size: 129 Original array size: 258"));
  }
  {
    LogCapture logs;
    // The offset must name an existing element even when the view is empty: 4 of 5 passes above, 5
    // of 5 does not.
    EXPECT_FALSE(SubArray(v5, 5, 0).Valid());
    EXPECT_TRUE(
        logs.Contains(ERROR, "invalid subarray starting: 5, size: 0 Original array size: 5"));
  }
  // A size that would wrap offset + size around is not inside the vector.
  EXPECT_FALSE(SubArray(v5, 1, std::numeric_limits<size_t>::max()).Valid());
  EXPECT_FALSE(SubArray().Valid());
}

TEST(ServiceDataTest, RgbTransferLutStopsAtFirstInvalidView) {
  const std::vector<double> v(10, 0.0);
  RgbTransferLut lut;
  lut.r = {{v, 0, 2}, {v, 2, 2}};
  // g.x would end at 24 in a vector of 10. g.y starts past the end as well, so a check that went
  // on after the first failure would log twice.
  lut.g = {{v, 4, 20}, {v, 30, 2}};  // g.x invalid, g.y would be too
  lut.b = {{v, 8, 1}, {v, 9, 1}};
  LogCapture logs;
  EXPECT_FALSE(lut.Valid());
  EXPECT_EQ(logs.Count(ERROR), 1u);
  EXPECT_TRUE(logs.ContainsSubstr(ERROR, "invalid subarray starting: 4, size: 20"));
}

// The status tells two failures apart: -34 for an element outside the limits, -22 for a view that
// does not fit its vector. Both limits are inclusive, as 16383 passes and 16383.5 does not.
TEST(ServiceDataTest, VerifyLutRange) {
  const std::vector<double> values = {0.0, -0.0, 16383.0, 16383.5, kNaN, -1.0};
  struct Case {
    uint32_t offset;
    size_t size;
    int status;
    std::string log;
  };
  // The view at offset 6 of a 6-element vector passes because it is empty, although SubArray
  // validity refuses an offset equal to the length. The empty case therefore has to be settled
  // before the validity check.
  const Case cases[] = {
      {0, 3, 0, ""},
      {0, 4, -34, "16383.5 not in [0,16383]"},
      {4, 1, -34, "nan not in [0,16383]"},  // a NaN is never inside
      {5, 1, -34, "-1 not in [0,16383]"},
      {6, 0, 0, ""},  // empty views pass
      {4, 9, -22, "invalid subarray starting: 4, size: 9 Original array size: 6"},
  };
  for (const Case& c : cases) {
    LogCapture logs;
    EXPECT_EQ(Lut(values, c.offset, c.size).VerifyLutRange(0, 16383), c.status) << c.offset;
    if (c.log.empty()) {
      EXPECT_EQ(logs.Count(ERROR), 0u);
    } else {
      EXPECT_TRUE(logs.Contains(ERROR, c.log)) << c.log;
    }
  }
}

// A range is two consecutive numbers starting at offset, both whole, within 32 bits and in
// ascending order; equal ends are allowed. Only ends altered by conversion to an integer, such as
// 100.5 or 5e9, produce the warning. Reversed, negative, NaN or missing ends are refused without
// one.
TEST(ServiceDataTest, LhbmRegammaDbvRange) {
  struct Case {
    std::vector<double> request;
    size_t offset;
    bool valid;
    uint32_t low, high;
    bool warns;
  };
  // In {7, 0, 4095} offset 1 skips the 7, giving 0 to 4095. Offset 1 in {100, 200} leaves a single
  // number, and offset 7 lies past the end; both must be refused without reading beyond the
  // vector.
  const Case cases[] = {
      {{100, 100}, 0, true, 100, 100, false}, {{7, 0, 4095}, 1, true, 0, 4095, false},
      {{100.5, 200}, 0, false, 0, 0, true},   {{100, 200.25}, 0, false, 0, 0, true},
      {{200, 100}, 0, false, 0, 0, false},    {{-1, 5}, 0, false, 0, 0, false},
      {{kNaN, 5}, 0, false, 0, 0, false},     {{5, kNaN}, 0, false, 0, 0, false},
      {{5, kInf}, 0, false, 0, 0, true},  // saturates, so it is not whole
      {{5, 5e9}, 0, false, 0, 0, true},   // beyond 32 bits
      {{100}, 0, false, 0, 0, false},         {{100, 200}, 1, false, 0, 0, false},
      {{100, 200}, 7, false, 0, 0, false},
  };
  for (const Case& c : cases) {
    LogCapture logs;
    LhbmRegammaDbvRange range(c.request, c.offset);
    EXPECT_EQ(range.valid, c.valid) << c.request[0];
    // For refused ranges the zeros in the table are only fillers, so low and high are not
    // compared.
    if (c.valid) {
      EXPECT_EQ(range.low, c.low);
      EXPECT_EQ(range.high, c.high);
    }
    EXPECT_EQ(logs.Count(WARNING), c.warns ? 1u : 0u) << c.request[0];
  }
  LogCapture logs;
  LhbmRegammaDbvRange({100.5, 200}, 0);
  EXPECT_TRUE(logs.Contains(WARNING, "invalid decimal range: 100.5,200"));
}

TEST(ServiceDataTest, LhbmRegammaKeyEx) {
  // Two rates come first and the range follows at index 2. With the rates alone, rates_present is
  // set but the key as a whole stays invalid.
  LhbmRegammaKeyEx partial({60, 120});
  EXPECT_TRUE(partial.rates_present);
  EXPECT_FALSE(partial.range.valid);
  EXPECT_FALSE(partial.valid);

  LhbmRegammaKeyEx full({60, 120, 0, 4095});
  EXPECT_TRUE(full.valid);
  EXPECT_EQ(full.operation_rate, 60u);
  EXPECT_EQ(full.refresh_rate, 120u);
  EXPECT_EQ(full.range.low, 0u);
  EXPECT_EQ(full.range.high, 4095u);

  LhbmRegammaKeyEx none({60});
  EXPECT_FALSE(none.rates_present);
  EXPECT_FALSE(none.valid);

  // The length is sufficient here, so it is the NaN that clears rates_present.
  LhbmRegammaKeyEx nan_rate({kNaN, 120, 0, 4095});
  EXPECT_FALSE(nan_rate.rates_present);
  EXPECT_FALSE(nan_rate.valid);

  // Rates are more lenient than range ends: 1e12 saturates and 90.7 becomes 90, and the key is
  // still valid.
  LhbmRegammaKeyEx saturated({1e12, 90.7, 0, 10});
  EXPECT_TRUE(saturated.valid);
  EXPECT_EQ(saturated.operation_rate, 4294967295u);
  EXPECT_EQ(saturated.refresh_rate, 90u);
}

TEST(ServiceDataTest, RefreshRateDbvNitsData) {
  // The seven entries are read by position. The three nit values are exact in binary, so comparing
  // them as floats with EXPECT_EQ needs no tolerance.
  RefreshRateDbvNitsData data({60, 120.9, 2047, 255, 100.5, 200.25, 150.125});
  EXPECT_TRUE(data.data.valid);
  EXPECT_EQ(data.refresh_rate1, 60u);
  EXPECT_EQ(data.refresh_rate2, 120u);
  EXPECT_EQ(data.data.dbv, 2047u);
  EXPECT_EQ(data.data.grey_level, 255u);
  EXPECT_EQ(data.data.cond1_nit, 100.5f);
  EXPECT_EQ(data.data.cond2_nit, 200.25f);
  EXPECT_EQ(data.data.adj_nit, 150.125f);

  // One entry short, then a NaN in the third place: either one makes the data invalid. A negative
  // rate does not, it becomes 0.
  EXPECT_FALSE(RefreshRateDbvNitsData({60, 120, 2047, 255, 1, 2}).data.valid);
  EXPECT_FALSE(RefreshRateDbvNitsData({60, 120, kNaN, 255, 1, 2, 3}).data.valid);
  RefreshRateDbvNitsData negative({-60, 120, 2047, 255, 1, 2, 3});
  EXPECT_TRUE(negative.data.valid);
  EXPECT_EQ(negative.refresh_rate1, 0u);
}

// The two conversions accept different widths: transfer codes up to 31 are placed from bit 22,
// standard codes up to 63 from bit 16. Truncation comes first, so 31.99 is still accepted as 31. A
// refused code yields 0 bits, the same as code 0, and only the error log separates them.
TEST(ServiceDataTest, DataspaceCodeConversions) {
  struct Case {
    double in;
    uint32_t tf_bits;  // HwcTfFromServiceTf
    bool tf_logs;
    uint32_t std_bits;  // HwcStdFromServiceStd
    bool std_logs;
  };
  const Case cases[] = {
      {0, 0, false, 0, false},
      {4, 4u << 22, false, 4u << 16, false},
      {4.9, 4u << 22, false, 4u << 16, false},
      {10, 10u << 22, false, 10u << 16, false},
      {31, 31u << 22, false, 31u << 16, false},
      {31.99, 31u << 22, false, 31u << 16, false},
      {32, 0, true, 32u << 16, false},
      {63, 0, true, 63u << 16, false},
      {64, 0, true, 0, true},
      {-5, 0, false, 0, false},  // negative codes become 0
      {1e10, 0, true, 0, true},  // saturates beyond every accepted code
      {kInf, 0, true, 0, true},
      {kNaN, 0, true, 0, true},
  };
  for (const Case& c : cases) {
    {
      LogCapture logs;
      EXPECT_EQ(DataspaceBits(HwcTfFromServiceTf(c.in)), c.tf_bits) << c.in;
      EXPECT_EQ(logs.Count(ERROR), c.tf_logs ? 1u : 0u) << c.in;
    }
    {
      LogCapture logs;
      EXPECT_EQ(DataspaceBits(HwcStdFromServiceStd(c.in)), c.std_bits) << c.in;
      EXPECT_EQ(logs.Count(ERROR), c.std_logs ? 1u : 0u) << c.in;
    }
  }
  LogCapture logs;
  HwcTfFromServiceTf(32);
  // The message shows the number as received, 64.5, and not the truncated 64 that was tested
  // against the limit.
  HwcStdFromServiceStd(64.5);
  HwcTfFromServiceTf(kNaN);
  EXPECT_TRUE(logs.Contains(ERROR, "Unknown transfer from service command 32"));
  EXPECT_TRUE(logs.Contains(ERROR, "Unknown standard from service command 64.5"));
  EXPECT_TRUE(logs.Contains(ERROR, "Unknown transfer from service command nan"));
}

// The three conversions have their own limits and fallbacks: above 11 the first gives 0, above 255
// the second gives 256, and above 101 the third gives 102. NaN takes the same fallbacks, while -7
// becomes 0 in each column.
TEST(ServiceDataTest, TargetAndTransferCodeConversions) {
  struct Case {
    double in;
    uint32_t dc_tf;
    uint32_t lut3d;
    uint32_t regamma;
  };
  const Case cases[] = {
      {0, 0, 0, 0},         {1.7, 1, 1, 1},     {11, 11, 11, 11},   {12, 0, 12, 12},
      {50, 0, 50, 50},      {101, 0, 101, 101}, {102, 0, 102, 102}, {255, 0, 255, 102},
      {255.9, 0, 255, 102}, {256, 0, 256, 102}, {-7, 0, 0, 0},      {1e30, 0, 256, 102},
      {kNaN, 0, 256, 102},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(DcTfFromServiceTf(c.in), c.dc_tf) << c.in;
    EXPECT_EQ(Lut3dTargetFromServiceTarget(c.in), c.lut3d) << c.in;
    EXPECT_EQ(RegammaTargetFromServiceTarget(c.in), c.regamma) << c.in;
  }
  LogCapture logs;
  DcTfFromServiceTf(12);
  // 256 and 102 are the fallback values themselves. Passing them in returns the same number but
  // still logs an error, which the table above cannot show.
  Lut3dTargetFromServiceTarget(256);
  RegammaTargetFromServiceTarget(102);
  EXPECT_TRUE(logs.Contains(ERROR, "Unknown transfer from service command 12"));
  EXPECT_TRUE(logs.Contains(ERROR, "Unknown lut3d target from service command 256"));
  EXPECT_TRUE(logs.Contains(ERROR, "Unknown regamma target from service command 102"));
  EXPECT_EQ(logs.Count(ERROR), 3u);
}

// The number is truncated before it is matched, so 1.7 selects BM_HBM and -0.5 selects BM_NOMINAL
// without a warning. From 2 upwards, and for NaN, BM_NOMINAL is a fallback and the warning marks
// it as such.
TEST(ServiceDataTest, BrightnessModeFromService) {
  struct Case {
    double in;
    BrightnessMode bm;
    bool warns;
  };
  const Case cases[] = {
      {0, BM_NOMINAL, false},    {1, BM_HBM, false},    {1.7, BM_HBM, false},
      {-0.5, BM_NOMINAL, false}, {2, BM_NOMINAL, true}, {1e20, BM_NOMINAL, true},
      {kNaN, BM_NOMINAL, true},
  };
  for (const Case& c : cases) {
    LogCapture logs;
    EXPECT_EQ(BrightnessModeFromService(c.in), c.bm) << c.in;
    EXPECT_EQ(logs.Contains(WARNING, "unknown brightness mode, using NOMINAL"), c.warns) << c.in;
  }
}

// Unlike the brightness mode, the number is matched without truncation: 0.5 is unknown rather than
// 0. Negative zero compares equal to zero and is accepted.
TEST(ServiceDataTest, GamutTypeFromService) {
  struct Case {
    double in;
    DisplayGamut::GamutType type;
    bool warns;
  };
  const Case cases[] = {
      {0, DisplayGamut::kPreCalibration, false},
      {-0.0, DisplayGamut::kPreCalibration, false},
      {1, DisplayGamut::kPostCalibration, false},
      {0.5, DisplayGamut::kBoth, true},
      {2, DisplayGamut::kBoth, true},
      {kNaN, DisplayGamut::kBoth, true},
  };
  for (const Case& c : cases) {
    LogCapture logs;
    EXPECT_EQ(GamutTypeFromService(c.in), c.type) << c.in;
    EXPECT_EQ(logs.Count(WARNING), c.warns ? 1u : 0u) << c.in;
  }
  LogCapture logs;
  GamutTypeFromService(0.5);
  EXPECT_TRUE(logs.Contains(WARNING, "unknown gamut type 0.5"));
}

}  // namespace
}  // namespace lumetra::svc
