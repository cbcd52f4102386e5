/*
 * Checks the conversions between normalized RGB and HSV colours, the setters that guard their
 * components, the flattening of a 17-node-per-axis RGB table into HSV, and the remainder function
 * behind the conversions. Setters report a refused value through their result, store 0 in its
 * place and log a message whose text and level are pinned here. The table test relies on that same
 * replacement for a node that is out of range.
 */
#include "common/lumetra_rgb_hsv.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <limits>
#include <memory>
#include <string>
#include <vector>

#include "support/log_capture.h"

namespace lumetra::colormath::hsv {
namespace {

using android::base::DEBUG;
using android::base::WARNING;

constexpr float kNan = std::numeric_limits<float>::quiet_NaN();
constexpr float kInf = std::numeric_limits<float>::infinity();

// The setters are chained with &&, so a refused component leaves the later ones unset. The check
// is an EXPECT because ASSERT macros cannot be used in a function that returns a value.
RgbColorNormalized Rgb(float r, float g, float b) {
  RgbColorNormalized rgb;
  EXPECT_TRUE(rgb.setRed(r) && rgb.setGreen(g) && rgb.setBlue(b));
  return rgb;
}

HsvColorNormalized Hsv(float h, float s, float v) {
  HsvColorNormalized hsv;
  EXPECT_TRUE(hsv.setHue(h) && hsv.setSaturation(s) && hsv.setValue(v));
  return hsv;
}

// Hue is in degrees, and grey or black gets hue 0 and saturation 0. For (1, 0.5, 0) red is the
// maximum and the spread is 1, so the hue is 60 * (0.5 - 0) / 1 = 30. For (0.5, 0.25, 0.25) the
// saturation is 0.25 / 0.5 = 0.5.
TEST(RgbHsvTest, RgbToHsvExamples) {
  struct Case {
    float r, g, b, hue, saturation, value;
  } cases[] = {
      {1, 0, 0, 0, 1, 1},     {0, 1, 0, 120, 1, 1},
      {0, 0, 1, 240, 1, 1},   {1, 0, 1, 300, 1, 1},
      {1, 1, 0, 60, 1, 1},    {0, 1, 1, 180, 1, 1},
      {0, 0, 0, 0, 0, 0},     {0.5f, 0.5f, 0.5f, 0, 0, 0.5f},
      {1, 0.5f, 0, 30, 1, 1}, {0.5f, 0.25f, 0.25f, 0, 0.5f, 0.5f},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.r << "," << c.g << "," << c.b);
    const std::optional<HsvColorNormalized> hsv = GetNormHsvFromNormRgb(Rgb(c.r, c.g, c.b));
    ASSERT_TRUE(hsv.has_value());
    EXPECT_FLOAT_EQ(hsv->Hue(), c.hue);
    EXPECT_FLOAT_EQ(hsv->Saturation(), c.saturation);
    EXPECT_FLOAT_EQ(hsv->Value(), c.value);
  }
}

TEST(RgbHsvTest, HsvToRgb) {
  const std::optional<RgbColorNormalized> red = GetNormRgbFromNormHsv(Hsv(0, 1, 1));
  ASSERT_TRUE(red.has_value());
  EXPECT_EQ(*red, Rgb(1, 0, 0));
  // With saturation 0 the hue has no effect, so 200 still gives equal components.
  const std::optional<RgbColorNormalized> grey = GetNormRgbFromNormHsv(Hsv(200, 0, 0.25f));
  ASSERT_TRUE(grey.has_value());
  EXPECT_EQ(*grey, Rgb(0.25f, 0.25f, 0.25f));
  // A hue of 360 cannot be stored: it wraps to 0.
  HsvColorNormalized full;
  EXPECT_TRUE(full.setHue(360.0f));
  EXPECT_EQ(full.Hue(), 0.0f);
}

TEST(RgbHsvTest, RoundTripOverGrid) {
  for (int r = 0; r <= 32; ++r) {
    for (int g = 0; g <= 32; ++g) {
      for (int b = 0; b <= 32; ++b) {
        // Multiples of 1/32 are exact in float, so any difference comes from the two conversions
        // and not from the inputs. The 33 steps per axis include the greys, whose hue is lost
        // without harm to the way back.
        const RgbColorNormalized rgb = Rgb(r / 32.0f, g / 32.0f, b / 32.0f);
        const std::optional<HsvColorNormalized> hsv = GetNormHsvFromNormRgb(rgb);
        ASSERT_TRUE(hsv.has_value());
        const std::optional<RgbColorNormalized> back = GetNormRgbFromNormHsv(*hsv);
        ASSERT_TRUE(back.has_value());
        ASSERT_NEAR(back->Red(), rgb.Red(), 1e-6f) << r << "," << g << "," << b;
        ASSERT_NEAR(back->Green(), rgb.Green(), 1e-6f) << r << "," << g << "," << b;
        ASSERT_NEAR(back->Blue(), rgb.Blue(), 1e-6f) << r << "," << g << "," << b;
      }
    }
  }
}

TEST(RgbHsvTest, HueSetter) {
  struct Case {
    float in;
    bool accepted;
    float stored;
  } cases[] = {{-30, true, 330}, {720, true, 0},   {359.5f, true, 359.5f}, {-360, true, 0},
               {kNan, false, 0}, {kInf, false, 0}, {-kInf, false, 0}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.in);
    HsvColorNormalized hsv;
    // Starting from 100 shows that a refused hue is overwritten with 0 and not merely left
    // unchanged. Accepted values are wrapped into [0, 360): -30 becomes 330 and 720 becomes 0.
    hsv.setHue(100);
    test::LogCapture logs;
    EXPECT_EQ(hsv.setHue(c.in), c.accepted);
    EXPECT_EQ(hsv.Hue(), c.stored);
    if (!c.accepted) {
      EXPECT_TRUE(logs.Contains(DEBUG,
                                "HsvColorNormalized:setHue: Input hue value is NaN or infinite. "
                                "Setting to 0.0f."));
    }
  }
  // A tiny negative hue wraps to 360 in single precision, which is refused.
  HsvColorNormalized hsv;
  test::LogCapture logs;
  // Floats just below 360 are about 3e-5 apart, so 360 - 1e-6 rounds back to 360, the excluded end
  // of the range. Wrapping alone therefore does not guarantee a valid hue, and the setter has to
  // check again.
  EXPECT_FALSE(hsv.setHue(-1e-6f));
  EXPECT_TRUE(logs.Contains(DEBUG,
                            "HsvColorNormalized:setHue: Wrapped hue (360) is still out of valid "
                            "range [0, 360). Setting to 0.0f."));
}

TEST(RgbHsvTest, RangeSetters) {
  {
    HsvColorNormalized hsv;
    test::LogCapture logs;
    EXPECT_TRUE(hsv.setSaturation(1.0f));
    EXPECT_TRUE(hsv.setSaturation(-0.0f));
    // The literal is the next float above 1, so the upper bound is exact. The message still prints
    // it as 1, because default stream formatting keeps six significant digits.
    EXPECT_FALSE(hsv.setSaturation(1.0000001f));
    EXPECT_EQ(hsv.Saturation(), 0.0f);
    // Saturation is reported at WARNING, while the other setters tested here report at DEBUG; code
    // that filters logs by level sees the difference.
    EXPECT_TRUE(logs.Contains(WARNING,
                              "HsvColorNormalized:setSaturation: Input saturation value (1) is out "
                              "of normalized range [0, 1], NaN, or infinite. Setting to 0.0f."));
    EXPECT_TRUE(hsv.setValue(0.75f));
    EXPECT_FALSE(hsv.setValue(kNan));
    EXPECT_EQ(hsv.Value(), 0.0f);
    EXPECT_TRUE(logs.Contains(DEBUG,
                              "HsvColorNormalized:setValue: Input value (nan) is out of normalized "
                              "range [0, 1], NaN, or infinite. Setting to 0.0f."));
  }
  RgbColorNormalized rgb;
  test::LogCapture logs;
  EXPECT_TRUE(rgb.setRed(0.5f));
  EXPECT_FALSE(rgb.setRed(-0.5f));
  EXPECT_FALSE(rgb.setGreen(1.5f));
  EXPECT_FALSE(rgb.setBlue(kInf));
  // Red was 0.5 before -0.5 was refused, so equality with a default colour shows that the old
  // value does not survive.
  EXPECT_EQ(rgb, RgbColorNormalized());
  EXPECT_TRUE(logs.Contains(DEBUG,
                            "RgbColorNormalized:setRed: Input red value (-0.5) is out of "
                            "normalized range [0, 1], NaN, or infinite. Setting to 0.0f."));
  EXPECT_TRUE(logs.Contains(DEBUG,
                            "RgbColorNormalized:setGreen: Input green value (1.5) is out of "
                            "normalized range [0, 1], NaN, or infinite. Setting to 0.0f."));
  EXPECT_TRUE(logs.Contains(DEBUG,
                            "RgbColorNormalized:setBlue: Input blue value (inf) is out of "
                            "normalized range [0, 1], NaN, or infinite. Setting to 0.0f."));
}

TEST(RgbHsvTest, FlattenedLut) {
  Lut3d<float, 17> lut([](float x) { return x; });
  // Nodes are ordered with red slowest and blue fastest, index = r * 289 + g * 17 + b, and each
  // node has three floats in the source table. The flattened table has one colour per node and
  // takes the same index without the factor 3.
  float* node = lut.Data() + 3 * (16 * 289 + 0 * 17 + 8);  // (1, 0, 0.5)
  node[0] = 1.2f;                                          // taken as 0: (0, 0, 0.5)
  auto out = std::make_unique<FlattenedHsvLut>();
  // An out-of-range component does not fail the call. Only the changed node is affected: (0, 0,
  // 0.5) gives hue 240, while its neighbour at 16 * 289 stays pure red.
  ASSERT_EQ(GenerateFlattened3dlutHsvFromNormalizedRgbLut3d(*out, lut), 0);
  EXPECT_EQ((*out)[16 * 289 + 8], Hsv(240, 1, 0.5f));
  EXPECT_EQ((*out)[16 * 289], Hsv(0, 1, 1));
  EXPECT_EQ((*out)[0], HsvColorNormalized());
  EXPECT_EQ((*out)[8 * 289 + 8 * 17 + 8], Hsv(0, 0, 0.5f));
}

// The remainder the conversions use gives std::fmod's bits: for the moduli
// they use, over a sweep of each side of 0, m and 2m, a grid of the whole
// range and the special values.
TEST(RgbHsvTest, FmodPositiveIsFmod) {
  // A comparison with == would reject NaN results and would miss a wrong sign on zero.
  const auto same_bits = [](auto a, auto b) { return std::memcmp(&a, &b, sizeof(a)) == 0; };
  const auto check = [&](auto m) {
    using T = decltype(m);
    std::vector<T> xs = {T(0),
                         -T(0),
                         std::numeric_limits<T>::quiet_NaN(),
                         std::numeric_limits<T>::infinity(),
                         -std::numeric_limits<T>::infinity(),
                         std::numeric_limits<T>::denorm_min(),
                         std::numeric_limits<T>::max(),
                         -std::numeric_limits<T>::max()};
    // Steps of one representable value on both sides of each multiple of m hit the places where
    // the quotient changes, which is where a shortcut for fmod is most likely to be off by one m.
    // Around 0 the steps run through denormal numbers.
    for (T edge : {T(0), m, m + m, -m, -(m + m), T(3) * m}) {
      T up = edge;
      T down = edge;
      for (int i = 0; i < 2000; ++i) {
        xs.push_back(up);
        xs.push_back(down);
        up = std::nextafter(up, std::numeric_limits<T>::infinity());
        down = std::nextafter(down, -std::numeric_limits<T>::infinity());
      }
    }
    // The grid covers -4m to 4m in steps of m / 100000.
    for (int i = -400000; i <= 400000; ++i) xs.push_back(static_cast<T>(i) * m / T(100000));
    for (T x : xs) {
      ASSERT_TRUE(same_bits(FmodPositive(x, m), std::fmod(x, m))) << x << " mod " << m;
    }
  };
  check(360.0f);
  check(6.0f);
  check(2.0);
}

}  // namespace
}  // namespace lumetra::colormath::hsv
