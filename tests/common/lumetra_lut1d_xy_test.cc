/*
 * Builds piecewise-linear curves node by node through AddNode and checks what Evaluate returns for
 * them, with and without a search hint. Refused nodes must leave a curve as it was, and a copy
 * must not share nodes with its source. The hinted lookup is held bit for bit to a plain search
 * written out in the test.
 */
#include "common/lumetra_lut1d_xy.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>
#include <random>
#include <vector>

namespace lumetra::colormath {
namespace {

TEST(Lut1dXYTest, AddNodeKeepsSlopesAndRefusesNonIncreasingX) {
  Lut1dXY curve;
  EXPECT_EQ(curve.AddNode(1, 0), 0);
  EXPECT_EQ(curve.AddNode(3, 4), 0);
  EXPECT_EQ(curve.AddNode(4, 1), 0);
  // Each slope belongs to the segment between two neighbouring nodes, so n nodes give n - 1
  // slopes: (4 - 0) / (3 - 1) = 2 and (1 - 4) / (4 - 3) = -3.
  EXPECT_EQ(curve.Slopes(), (std::vector<double>{2, -3}));

  const Lut1dXY before = curve;
  EXPECT_EQ(curve.AddNode(4, 1), -22);  // equal x
  EXPECT_EQ(curve.AddNode(2, 5), -22);  // smaller x
  EXPECT_EQ(curve, before);

  Lut1dXY single;
  ASSERT_EQ(single.AddNode(1, 0), 0);
  EXPECT_EQ(single.AddNode(1, 1), -22);
  EXPECT_EQ(single.Size(), 1u);
  EXPECT_TRUE(single.Slopes().empty());
}

TEST(Lut1dXYTest, AddNodeRefusesValuesThatAreNotFinite) {
  constexpr double kInf = std::numeric_limits<double>::infinity();
  constexpr double kNan = std::numeric_limits<double>::quiet_NaN();
  Lut1dXY curve;
  EXPECT_EQ(curve.AddNode(kNan, 0), -22);
  EXPECT_EQ(curve.AddNode(0, kNan), -22);
  EXPECT_EQ(curve.AddNode(kInf, 1), -22);
  EXPECT_EQ(curve.AddNode(1, -kInf), -22);
  EXPECT_TRUE(curve.Empty());
}

TEST(Lut1dXYTest, EvaluateFollowsTheNodes) {
  Lut1dXY curve;
  ASSERT_EQ(curve.AddNode(2, 1), 0);
  ASSERT_EQ(curve.AddNode(4, 5), 0);
  ASSERT_EQ(curve.AddNode(8, 6), 0);
  // Worked values: 0.5 lies on the line from the origin, 1 * 0.5 / 2 = 0.25; 6 lies past node (4,
  // 5) on slope 0.25, 5 + 2 * 0.25 = 5.5.
  struct Case {
    double v;
    double want;
  } cases[] = {
      {-1, 0},  {0, 0},               // at or below 0
      {1, 0.5}, {0.5, 0.25},          // segment from the origin to the first node
      {2, 1},   {4, 5},      {8, 6},  // on nodes
      {3, 3},   {6, 5.5},             // between nodes
      {8.5, 6}, {1e9, 6},             // beyond the last node
  };
  for (const auto& c : cases) EXPECT_DOUBLE_EQ(curve.Evaluate(c.v), c.want) << c.v;
  EXPECT_TRUE(std::isnan(curve.Evaluate(std::numeric_limits<double>::quiet_NaN())));
  EXPECT_EQ(Lut1dXY().Evaluate(1), 0);
}

TEST(Lut1dXYTest, EvaluateWithAHintFindsTheSameNode) {
  // The rule written out with a search from the first node, against the
  // hinted evaluation over increasing, decreasing and random sequences,
  // node positions, values beyond both ends, 0, negatives and NaN.
  Lut1dXY curve;
  std::vector<double> xs;
  for (int i = 0; i < 41; ++i) {
    // The i % 3 term makes the spacing uneven (steps of 0.034, 0.034, 0.022) while x still
    // increases, as AddNode requires.
    xs.push_back(0.05 + i * 0.03 + (i % 3) * 0.004);
    ASSERT_EQ(curve.AddNode(xs.back(), std::sqrt(xs.back()) * 0.9 + i * 1e-3), 0);
  }
  // NaN fails v <= 0, and lower_bound then stops at index 0 because no node compares less than
  // NaN, so the last line returns NaN.
  const auto rule = [&](double v) {
    if (v <= 0) return 0.0;
    const size_t i = static_cast<size_t>(std::lower_bound(xs.begin(), xs.end(), v) - xs.begin());
    if (i == xs.size()) return curve.Ys().back();
    if (xs[i] == v) return curve.Ys()[i];
    if (i > 0) return curve.Ys()[i - 1] + (v - xs[i - 1]) * curve.Slopes()[i - 1];
    return curve.Ys()[0] * v / xs[0];
  };
  std::vector<double> vs = {0.0, -0.0, -1.0, std::numeric_limits<double>::quiet_NaN(), 0.01, 5.0};
  for (int i = 0; i <= 4000; ++i) vs.push_back(i * 0.0004);
  vs.insert(vs.end(), xs.begin(), xs.end());
  for (int i = 4000; i >= 0; i -= 7) vs.push_back(i * 0.0004);
  std::mt19937 rng(5);
  std::uniform_real_distribution<double> any(-0.1, 1.6);
  for (int i = 0; i < 2000; ++i) vs.push_back(any(rng));
  // The variable is never reset, so jumps between the sequences are looked up with whatever hint
  // it holds then.
  size_t hint = 0;
  for (double v : vs) {
    const double want = rule(v);
    const double got = curve.Evaluate(v, hint);
    // Comparing bytes lets NaN match NaN and tells -0.0 from 0.0, which EXPECT_EQ would not do.
    EXPECT_TRUE(std::memcmp(&got, &want, sizeof(got)) == 0) << v << ": " << got << " vs " << want;
    const double plain = curve.Evaluate(v);
    EXPECT_TRUE(std::memcmp(&plain, &want, sizeof(plain)) == 0) << v;
  }
}

TEST(Lut1dXYTest, CopyDuplicatesTheNodes) {
  Lut1dXY curve;
  ASSERT_EQ(curve.AddNode(1, 2), 0);
  Lut1dXY copy = curve;
  ASSERT_EQ(copy.AddNode(2, 3), 0);
  EXPECT_EQ(curve.Size(), 1u);
  EXPECT_EQ(copy.Size(), 2u);
  curve.Clear();
  EXPECT_TRUE(curve.Empty());
  EXPECT_TRUE(curve.Slopes().empty());
}

}  // namespace
}  // namespace lumetra::colormath
