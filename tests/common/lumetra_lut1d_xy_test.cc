#include "common/lumetra_lut1d_xy.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

namespace lumetra::colormath {
namespace {

TEST(Lut1dXYTest, AddNodeKeepsSlopesAndRefusesNonIncreasingX) {
  Lut1dXY curve;
  EXPECT_EQ(curve.AddNode(1, 0), 0);
  EXPECT_EQ(curve.AddNode(3, 4), 0);
  EXPECT_EQ(curve.AddNode(4, 1), 0);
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
