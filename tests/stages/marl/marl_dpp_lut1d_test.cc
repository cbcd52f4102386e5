/*
 * Checks a 33-entry 1D lookup table of x positions: how it fills itself linearly, how it loads
 * from and writes back to a flat list of doubles, and which lists it refuses. Most tests start
 * from LinearList, a valid evenly spaced list, and alter one part of it so that a single rule
 * decides the outcome. The last-is-delta mode, where the final entry holds a distance instead of a
 * position, is covered alongside the plain mode.
 */
#include "stages/marl/marl_dpp_lut1d.h"

#include <gtest/gtest.h>

#include <limits>
#include <vector>

#include "support/log_capture.h"

namespace lumetra::marl {
namespace {

using android::base::ERROR;
using test::LogCapture;
using Lut1D = MarlDppLut1D<uint32_t, 33>;

constexpr uint32_t k2p24 = 1u << 24;
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

std::vector<double> LinearList(bool last_is_delta) {
  std::vector<double> v;
  for (int i = 0; i < 32; ++i) v.push_back(i * 524288.0);
  // The step is 2^24 / 32 = 524288, so entry 31 is 16252928. In delta mode the last entry holds
  // the remaining distance, 16777216 - 16252928 = 524288.
  v.push_back(last_is_delta ? 524288.0 : 16777216.0);
  return v;
}

TEST(MarlDppLut1DTest, LinearLists) {
  const Lut1D plain(24, k2p24, false);
  EXPECT_EQ(plain.MaxValue(), k2p24);
  Lut1D::Table table{};
  EXPECT_EQ(plain.PopulateLinear(table), 0);
  for (size_t i = 0; i < 32; ++i) EXPECT_EQ(table[i], i * 524288u) << i;
  EXPECT_EQ(table[31], 16252928u);
  EXPECT_EQ(table[32], k2p24);

  const Lut1D delta(24, k2p24, true);
  EXPECT_EQ(delta.MaxValue(), k2p24 - 1);
  EXPECT_EQ(delta.PopulateLinear(table), 0);
  EXPECT_EQ(table[31], 16252928u);
  EXPECT_EQ(table[32], 524288u);
}

TEST(MarlDppLut1DTest, ServiceRoundTrip) {
  for (bool last_is_delta : {false, true}) {
    const Lut1D lut(24, k2p24, last_is_delta);
    const std::vector<double> request = LinearList(last_is_delta);
    Lut1D::Table table{};
    ASSERT_EQ(lut.PopulateFromService(table, svc::Lut(request, 0, 33), true), 0);
    // The leading -1 shows that output is appended: the vector ends with 1 + 33 = 34 values and
    // the request starts at index 1.
    std::vector<double> out = {-1.0};
    EXPECT_EQ(lut.OutputToService(table, out), 0);
    ASSERT_EQ(out.size(), 34u);
    EXPECT_EQ(std::vector<double>(out.begin() + 1, out.end()), request);
  }
}

TEST(MarlDppLut1DTest, ServiceRefusals) {
  const Lut1D lut(24, k2p24, false);
  struct Case {
    const char* name;
    std::vector<double> values;
    int status;
    const char* log;  // null: no ERROR line
  };
  auto with = [](size_t i, double v) {
    std::vector<double> list = LinearList(false);
    list[i] = v;
    return list;
  };
  std::vector<double> short_list = LinearList(false);
  short_list.erase(short_list.begin() + 5);  // 32 values, still rising to 2^24
  std::vector<double> too_big = LinearList(false);
  too_big.push_back(16777217.0);  // rises past the maximum
  // Statuses and messages pin the order of the checks. "32 values" ends at 2^24, so it passes the
  // last-item check and fails later on its count, while "past maximum" has 34 values but is
  // reported for its last item. "ends low" still rises above 16252928, so only its end is at
  // fault.
  const std::vector<Case> cases = {
      {"falling", with(5, 100.0), -22,
       "dpp lut does not have SVC_VEC_MONO_INC | SVC_VEC_LAST_IS_DELTA error: -22"},
      {"NaN inside", with(5, kNaN), -22,
       "dpp lut does not have SVC_VEC_MONO_INC | SVC_VEC_LAST_IS_DELTA error: -22"},
      {"ends low", with(32, 16500000.0), -22, "dpp lut last item is not 16777216"},
      {"ends at NaN", with(32, kNaN), -22,
       "dpp lut does not have SVC_VEC_MONO_INC | SVC_VEC_LAST_IS_DELTA error: -22"},
      {"negative start", with(0, -1.0), -34, "-1 not in [0,1.67772e+07]"},
      {"32 values", short_list, -22, nullptr},
      {"past maximum", too_big, -22, "dpp lut last item is not 16777216"},
  };
  for (const Case& c : cases) {
    Lut1D::Table table{};
    LogCapture logs;
    EXPECT_EQ(lut.PopulateFromService(table, svc::Lut(c.values, 0, c.values.size()), true),
              c.status)
        << c.name;
    if (c.log == nullptr) {
      EXPECT_EQ(logs.Count(ERROR), 0u) << c.name;
    } else {
      EXPECT_TRUE(logs.Contains(ERROR, c.log)) << c.name;
    }
  }
}

TEST(MarlDppLut1DTest, LastPositionCheck) {
  // A last position beyond 32 bits or infinite cannot be the x range.
  const Lut1D lut(24, k2p24, false);
  // Converting either value to uint32_t would be undefined behaviour, so the last position has to
  // be judged while it is still a double.
  for (double last : {1e12, std::numeric_limits<double>::infinity()}) {
    std::vector<double> list = LinearList(false);
    list[32] = last;
    Lut1D::Table table{};
    LogCapture logs;
    EXPECT_EQ(lut.PopulateFromService(table, svc::Lut(list, 0, 33), true), -22) << last;
    EXPECT_TRUE(logs.Contains(ERROR, "dpp lut last item is not 16777216")) << last;
  }

  // Without the check a list ending below the range passes.
  std::vector<double> low = LinearList(false);
  // 16300000 is above entry 31 at 16252928, so the list still rises and only the disabled check
  // could object.
  low[32] = 16300000.0;
  Lut1D::Table table{};
  EXPECT_EQ(lut.PopulateFromService(table, svc::Lut(low, 0, 33), false), 0);
  EXPECT_EQ(table[32], 16300000u);

  // With last-is-delta the real last position is the sum of the last two.
  const Lut1D delta(24, k2p24, true);
  std::vector<double> list = LinearList(true);
  // 16252928 + 524287 = 16777215, one short of the range.
  list[32] = 524287.0;
  LogCapture logs;
  EXPECT_EQ(delta.PopulateFromService(table, svc::Lut(list, 0, 33), true), -22);
  EXPECT_TRUE(logs.Contains(ERROR, "dpp lut last item is not 16777216"));
}

TEST(MarlDppLut1DTest, ViewOutsideItsRequestIsRefused) {
  const Lut1D lut(24, k2p24, false);
  const std::vector<double> request = LinearList(false);
  Lut1D::Table table{};
  LogCapture logs;
  // Starting at 10, 33 values would reach index 42, but the request ends at 32.
  EXPECT_EQ(lut.PopulateFromService(table, svc::Lut(request, 10, 33), true), -22);
  EXPECT_TRUE(logs.ContainsSubstr(ERROR, "invalid subarray starting: 10, size: 33"));
  // An empty view reads nothing and fails the count.
  EXPECT_EQ(lut.PopulateFromService(table, svc::Lut(request, 0, 0), true), -22);
}

}  // namespace
}  // namespace lumetra::marl
