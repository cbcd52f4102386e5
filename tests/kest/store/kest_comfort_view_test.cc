/*
 * Checks InterpolateComfortViewHsvValues against a table of colour pairs, levels and expected
 * blends. A row goes from second at level 0 to first at level 10, and levels outside that range
 * are held at the nearer end. Saturation and value blend linearly, while hue follows the shorter
 * arc of the colour circle and wraps, so a blend that lands on 360 is expected as 0.
 */
#include "kest/store/kest_comfort_view.h"

#include <gtest/gtest.h>

namespace lumetra::kest::comfortview {
namespace {

using colormath::hsv::HsvColorNormalized;

// The && stops at the first setter that refuses its value and leaves the later ones unset. The
// failure is non-fatal, so the row is still built and the test is marked failed.
HsvColorNormalized Hsv(float h, float s, float v) {
  HsvColorNormalized hsv;
  EXPECT_TRUE(hsv.setHue(h) && hsv.setSaturation(s) && hsv.setValue(v));
  return hsv;
}

TEST(ComfortViewTest, InterpolationByLevel) {
  struct Case {
    const char* name;
    HsvColorNormalized first, second;
    int16_t level;
    HsvColorNormalized expected;
  } cases[] = {
      {"level 0 gives second", Hsv(30, 0.8f, 0.6f), Hsv(90, 0.2f, 0.4f), 0, Hsv(90, 0.2f, 0.4f)},
      {"level 10 gives first", Hsv(30, 0.8f, 0.6f), Hsv(90, 0.2f, 0.4f), 10, Hsv(30, 0.8f, 0.6f)},
      {"level 20 gives first", Hsv(30, 0.8f, 0.6f), Hsv(90, 0.2f, 0.4f), 20, Hsv(30, 0.8f, 0.6f)},
      {"level -3 gives second", Hsv(30, 0.8f, 0.6f), Hsv(90, 0.2f, 0.4f), -3, Hsv(90, 0.2f, 0.4f)},
      {"half way", Hsv(40, 1, 1), Hsv(20, 0, 0), 5, Hsv(30, 0.5f, 0.5f)},
      {"across 360 to 0", Hsv(350, 1, 1), Hsv(10, 1, 1), 5, Hsv(0, 1, 1)},
      {"across 0 the other way", Hsv(10, 1, 1), Hsv(350, 1, 1), 5, Hsv(0, 1, 1)},
      {"shorter arc below 0", Hsv(340, 1, 1), Hsv(20, 1, 1), 5, Hsv(0, 1, 1)},
      // A difference of exactly +180 keeps its sign.
      {"opposite hues", Hsv(270, 1, 1), Hsv(90, 1, 1), 5, Hsv(180, 1, 1)},
      {"+180 moves up", Hsv(270, 1, 1), Hsv(90, 1, 1), 2, Hsv(126, 1, 1)},
      {"-180 moves down", Hsv(90, 1, 1), Hsv(270, 1, 1), 2, Hsv(234, 1, 1)},
      // Off the half-way point the direction of the shorter arc shows.
      {"down across 0, short of it", Hsv(350, 1, 1), Hsv(10, 1, 1), 2, Hsv(6, 1, 1)},
      {"up across 360, short of it", Hsv(10, 1, 1), Hsv(350, 1, 1), 2, Hsv(354, 1, 1)},
      {"below 0 wraps to 348", Hsv(340, 1, 1), Hsv(20, 1, 1), 8, Hsv(348, 1, 1)},
  };
  // Worked hue for "below 0 wraps to 348": 340 - 20 = 320 is more than half a turn, so the arc is
  // -40; 20 - 40 * 8 / 10 = -12, which wraps to 348.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::optional<HsvColorNormalized> result =
        InterpolateComfortViewHsvValues(c.first, c.second, c.level);
    ASSERT_TRUE(result.has_value());
    EXPECT_FLOAT_EQ(result->Hue(), c.expected.Hue());
    EXPECT_FLOAT_EQ(result->Saturation(), c.expected.Saturation());
    EXPECT_FLOAT_EQ(result->Value(), c.expected.Value());
  }
}

}  // namespace
}  // namespace lumetra::kest::comfortview
