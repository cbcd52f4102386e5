/*
 * Pins the arithmetic of line interpolation, the encoding of real numbers into fixed-point
 * register fields, and the text layout of array dumps. Interpolation and encoding are specified in
 * single precision, so several inputs are chosen where a double computation would give another
 * result. The encoder refuses a value in three ways: silently when it is outside the format's
 * range, and with an error when it is not finite or its code does not fit the field. After a
 * refusal the caller's output must be unchanged, which the tests check by presetting it with a
 * marker.
 */
#include "common/utils.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <limits>
#include <string>
#include <vector>

#include "support/log_capture.h"

namespace lumetra::utils {
namespace {

using android::base::ERROR;
using lumetra::test::LogCapture;

// ---------------------------------------------------------------- LinearInterpolation

TEST(LinearInterpolationTest, InterpolatesAndExtrapolatesWithoutClamping) {
  struct Case {
    float x, x1, x2, y1, y2, expected;
  };
  // A point beyond either end continues the line: x = 20 on 0..10 gives 0 + (20 / 10) * 100 = 200.
  // When x, x1 and x2 coincide and the line is flat, y1 is returned with no division by zero and
  // no error.
  const std::vector<Case> cases = {
      {20, 0, 10, 0, 100, 200},                             // beyond x2
      {-5, 0, 10, 0, 100, -50},                             // before x1
      {5, 0, 10, 0, 100, 50},   {2.5f, 0, 10, 100, 0, 75},  // falling line
      {3, 3, 3, 5, 5, 5},                                   // x1 == x2 == x, flat
      {7, 10, 0, 1, 0, 0.7f},                               // x2 < x1
  };
  LogCapture log;
  for (const Case& c : cases) {
    EXPECT_FLOAT_EQ(LinearInterpolation(c.x, c.x1, c.x2, c.y1, c.y2), c.expected)
        << c.x << " on (" << c.x1 << ", " << c.y1 << ")-(" << c.x2 << ", " << c.y2 << ")";
  }
  EXPECT_EQ(log.Count(ERROR), 0u);
}

TEST(LinearInterpolationTest, EvaluatesInSinglePrecisionInTheGivenOrder) {
  const float x = 0.1f, x1 = 0.0f, x2 = 0.3f, y1 = 1.0f, y2 = 7.0f;
  const float expected = y1 + ((x - x1) / (x2 - x1)) * (y2 - y1);
  // EXPECT_EQ demands the identical float, where EXPECT_FLOAT_EQ would hide a last-digit
  // difference caused by reordering the operations or widening them to double.
  EXPECT_EQ(LinearInterpolation(x, x1, x2, y1, y2), expected);
}

TEST(LinearInterpolationTest, UndefinedLineGivesNanWithError) {
  struct Case {
    float x, x1, x2, y1, y2;
    const char* message;
  };
  // With x1 == x2 the position of x decides the message. On that x, differing y values make the
  // result undefined; off it, the extrapolation message is given whether the y values agree or
  // not.
  const std::vector<Case> cases = {
      {3, 3, 3, 5, 6, "undefined output when (x2 == x1) and (y2 != y1)"},
      {4, 3, 3, 5, 5, "attempt to do extrapolation when x1==x2"},
      {2, 3, 3, 5, 6, "attempt to do extrapolation when x1==x2"},
  };
  for (const Case& c : cases) {
    LogCapture log;
    EXPECT_TRUE(std::isnan(LinearInterpolation(c.x, c.x1, c.x2, c.y1, c.y2)));
    const auto lines = log.Lines();
    // ASSERT rather than EXPECT, because the next lines index the first entry.
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(lines[0].severity, ERROR);
    EXPECT_EQ(lines[0].message, c.message);
    EXPECT_EQ(lines[0].tag, "hwc-liblumetra");
  }
}

// ---------------------------------------------------------------- FloatToFixed

// Field formats of the matrix and DTM stages.
constexpr FloatToFixed<uint16_t> kU0_10{0, 10, false, 1024, 0.0f, 0.9990234375f};
// The fields are integer bits, fraction bits, signedness, the scale 2^fraction, and the lowest and
// highest accepted value. Here the top code 511 divided by 256 gives the upper limit 1.99609375.
constexpr FloatToFixed<uint16_t> kU1_8{1, 8, false, 256, 0.0f, 1.99609375f};
// The sign takes a bit of its own, so this field is 1 + 1 + 11 = 13 bits wide and its negative
// codes are offset by 2^13.
constexpr FloatToFixed<uint16_t> kS1_11{1, 11, true, 2048, -2.0f, 1.99951171875f};
constexpr FloatToFixed<uint32_t> kS2_16{2, 16, true, 65536, -4.0f, 3.9999847412109375f};
// The upper limit is 1 - 2^-24, the largest float below 1, and its code 16777215 fills the 24
// magnitude bits.
constexpr FloatToFixed<uint32_t> kS0_24{0, 24, true, 16777216, -1.0f, 0.9999999403953552f};
// The upper limit is one step beyond what the field can hold: 1024 * 65536 is 2^26, while the
// largest positive code is 2^26 - 1. The range check alone therefore does not protect the sign
// bit.
constexpr FloatToFixed<uint32_t> kS10_16{10, 16, true, 65536, -1024.0f, 1024.0f};

template <typename T>
struct EncodeCase {
  const char* name;
  FloatToFixed<T> format;
  double v;
  T code;
};

TEST(FloatToFixedTest, EncodesAndDecodes16BitFields) {
  // Rounding adds one half after scaling: 1.5 / 1024 scales to 1.5 and is stored as 2. The value
  // -1e-300 is too small for a float and becomes zero, so no sign bit is set.
  const std::vector<EncodeCase<uint16_t>> cases = {
      {"U0.10 half", kU0_10, 0.5, 512},
      {"U0.10 max", kU0_10, 0.9990234375, 1023},
      {"U0.10 zero", kU0_10, 0.0, 0},
      {"U0.10 negative zero", kU0_10, -0.0, 0},
      {"U0.10 rounds half up", kU0_10, 1.5 / 1024, 2},
      {"U1.8 max", kU1_8, 1.99609375, 511},
      {"S1.11 one", kS1_11, 1.0, 2048},
      {"S1.11 minus one", kS1_11, -1.0, 6144},  // 2^13 - 2048
      {"S1.11 most negative", kS1_11, -2.0, 4096},
      {"S1.11 max", kS1_11, 1.99951171875, 4095},
      {"S1.11 tiny negative", kS1_11, -1e-300, 0},
  };
  for (const auto& c : cases) {
    // A nonzero start value shows that the code was really written, which matters for the cases
    // expecting 0.
    uint16_t code = 0xBEEF;
    ASSERT_EQ(c.format.ToFixed(c.v, &code), 0) << c.name;
    EXPECT_EQ(code, c.code) << c.name;
  }
  // Codes of values on the field's grid decode back to the value.
  for (double v : {0.5, 0.9990234375, 1.99609375}) {
    uint16_t code = 0;
    // 1.99609375 exceeds the range of kU0_10, so values above 1 go through kU1_8.
    const auto& format = v > 1 ? kU1_8 : kU0_10;
    ASSERT_EQ(format.ToFixed(v, &code), 0);
    EXPECT_EQ(format.FromFixed(code), v);
  }
  // -0.00048828125 is -1/2048, the smallest negative step of this field. It must come back with
  // its sign, which checks the sign extension on decoding.
  for (double v : {1.0, -1.0, -2.0, 1.99951171875, -0.00048828125}) {
    uint16_t code = 0;
    ASSERT_EQ(kS1_11.ToFixed(v, &code), 0);
    EXPECT_EQ(kS1_11.FromFixed(code), v);
  }
}

TEST(FloatToFixedTest, EncodesAndDecodes32BitFields) {
  // Floats just below 1024 are 2^-14 apart, four steps of this field. The largest positive code
  // reached is therefore 67108864 - 4 = 67108860.
  const std::vector<EncodeCase<uint32_t>> cases = {
      {"S10.16 minus one", kS10_16, -1.0, 134152192},  // 2^27 - 65536
      {"S10.16 most negative", kS10_16, -1024.0, 67108864},
      // The largest positive value whose single-precision rounding stays
      // below 1024 (1024 - 2^-14).
      {"S10.16 largest positive", kS10_16, 1023.99993896484375, 67108860},
      {"S10.16 one", kS10_16, 1.0, 65536},
      {"S2.16 minus one", kS2_16, -1.0, 458752},  // 2^19 - 65536
      {"S2.16 most negative", kS2_16, -4.0, 262144},
      {"S2.16 one", kS2_16, 1.0, 65536},
      {"S0.24 max", kS0_24, 0.9999999403953552, 16777215},
      {"S0.24 minus half", kS0_24, -0.5, 25165824},
  };
  for (const auto& c : cases) {
    uint32_t code = 0xDEADBEEF;
    ASSERT_EQ(c.format.ToFixed(c.v, &code), 0) << c.name;
    EXPECT_EQ(code, c.code) << c.name;
    EXPECT_DOUBLE_EQ(c.format.FromFixed(code), c.v) << c.name;
  }
  EXPECT_EQ(kS2_16.FromFixed(262144), -4.0) << "most negative code decodes to the minimum";
  // Bits() includes the sign: 1 + 2 + 16 = 19 and 1 + 10 + 16 = 27, but 0 + 10 = 10 for the
  // unsigned field.
  EXPECT_EQ(kS2_16.Bits(), 19u);
  EXPECT_EQ(kS10_16.Bits(), 27u);
  EXPECT_EQ(kU0_10.Bits(), 10u);
}

TEST(FloatToFixedTest, MultipliesInSinglePrecision) {
  // 2^-11 - 1e-14 rounds to 2^-11 as a float, whose code is 0.5 + 0.5 = 1;
  // in double the code would be 0.
  uint16_t code = 0;
  ASSERT_EQ(kU0_10.ToFixed(0.00048828125 - 1e-14, &code), 0);
  EXPECT_EQ(code, 1);
}

TEST(FloatToFixedTest, RefusesValuesOutsideTheRangeSilently) {
  // 0.9991 is just above the limit 0.9990234375. The tiny -1e-30 is still a nonzero float, so it
  // counts as negative and is not rounded up to 0.
  const std::vector<double> outside = {1.0, 0.9991, -0.001, 2.0, -1e-30};
  for (double v : outside) {
    LogCapture log;
    uint16_t code = 77;
    EXPECT_EQ(kU0_10.ToFixed(v, &code), -22) << v;
    EXPECT_EQ(code, 77) << v;
    EXPECT_EQ(log.Count(ERROR), 0u) << v;
  }
  uint32_t code = 77;
  EXPECT_EQ(kS2_16.ToFixed(4.0, &code), -22);
  EXPECT_EQ(kS2_16.ToFixed(-4.0001, &code), -22);
  EXPECT_EQ(kS10_16.ToFixed(1024.5, &code), -22);
  EXPECT_EQ(code, 77u);
}

TEST(FloatToFixedTest, RefusesNonFiniteValuesWithError) {
  // Infinite limits let an infinity pass the range check, so this format shows that finiteness is
  // tested separately. With kS10_16 the same inputs must log too, which means that test comes
  // before the silent range refusal.
  const FloatToFixed<uint32_t> unbounded{10,
                                         16,
                                         true,
                                         65536,
                                         -std::numeric_limits<float>::infinity(),
                                         std::numeric_limits<float>::infinity()};
  for (double v :
       {std::numeric_limits<double>::quiet_NaN(), std::numeric_limits<double>::infinity(),
        -std::numeric_limits<double>::infinity()}) {
    for (const auto& format : {kS10_16, unbounded}) {
      LogCapture log;
      uint32_t code = 77;
      EXPECT_EQ(format.ToFixed(v, &code), -22) << v;
      EXPECT_EQ(code, 77u);
      EXPECT_TRUE(log.ContainsSubstr(ERROR, "is not finite")) << v;
    }
  }
}

TEST(FloatToFixedTest, RefusesCodesThatReachTheSignBit) {
  struct Case {
    const char* name;
    FloatToFixed<uint32_t> format;
    double v;
  };
  // For 0.9998 the scaled value is about 1023.8, which rounds to 1024 = 2^10: the sign bit of the
  // signed field and one bit too many for the unsigned one. -1.25 scales to -1280, below the
  // lowest code -1024. The last format needs 1 + 30 + 16 = 47 bits in a 32-bit word.
  const std::vector<Case> cases = {
      // +1024 is inside the DTM gain range but its code 2^26 is the sign bit.
      {"S10.16 +1024", kS10_16, 1024.0},
      // Rounding up reaches the sign bit although the value is below max.
      {"S0.10 rounds into the sign bit", {0, 10, true, 1024, -1.0f, 0.9999f}, 0.9998},
      // An unsigned field whose code would need one more bit.
      {"U0.10 rounds past the field", {0, 10, false, 1024, 0.0f, 0.9999f}, 0.9998},
      // A value below -2^(int+frac) bits.
      {"S0.10 below the most negative", {0, 10, true, 1024, -1.5f, 1.0f}, -1.25},
      // A negative value in an unsigned field.
      {"U0.10 negative", {0, 10, false, 1024, -1.0f, 1.0f}, -0.5},
      // A field wider than its register word.
      {"wider than the word", {30, 16, true, 65536, -1.0f, 1.0f}, 0.5},
  };
  for (const Case& c : cases) {
    LogCapture log;
    uint32_t code = 77;
    EXPECT_EQ(c.format.ToFixed(c.v, &code), -22) << c.name;
    EXPECT_EQ(code, 77u) << c.name;
    EXPECT_TRUE(log.ContainsSubstr(ERROR, "does not fit")) << c.name;
  }
  // Within range, but its single-precision value is 1024: refused as well.
  {
    LogCapture log;
    uint32_t unchanged = 77;
    // The value is 1024 - 2^-16. In double its code would be 67108863 and would fit, but the
    // nearest float is 1024.
    EXPECT_EQ(kS10_16.ToFixed(1023.9999847412109375, &unchanged), -22);
    EXPECT_EQ(unchanged, 77u);
    EXPECT_TRUE(log.Contains(
        ERROR, "ToFixed: value 1023.9999847412109 does not fit a 27-bit signed field"));
  }
  // The most negative value keeps its code.
  uint32_t code = 0;
  // This is the same bit pattern that +1024 would have produced, and it is reserved for -1024.
  EXPECT_EQ(kS10_16.ToFixed(-1024.0, &code), 0);
  EXPECT_EQ(code, 1u << 26);
}

TEST(FloatToFixedTest, DecodesUnsignedCodesPlainly) {
  EXPECT_EQ(kU1_8.FromFixed(511), 1.99609375);
  EXPECT_EQ(kU0_10.FromFixed(1023), 0.9990234375);
  // An unsigned field's top bit is a magnitude bit.
  EXPECT_EQ(kU1_8.FromFixed(256), 1.0);
}

// ---------------------------------------------------------------- StringAppendArrayF

TEST(StringAppendArrayFTest, FormatsEveryElementAfterThePrefix) {
  // The existing text must survive, since the function appends and does not replace.
  std::string out = "head\n";
  const std::array<uint32_t, 9> coeffs = {65536, 0, 0, 0, 65536, 0, 0, 0, 458752};
  StringAppendArrayF(out, "\t\t\tcoeffs:", " %u", coeffs);
  EXPECT_EQ(out, "head\n\t\t\tcoeffs: 65536 0 0 0 65536 0 0 0 458752\n");

  out.clear();
  // A plain C array works like std::array, and 65535 must print unsigned.
  const uint16_t offsets[3] = {1, 2, 65535};
  StringAppendArrayF(out, "\t\t\toffsets:", " %u", offsets);
  EXPECT_EQ(out, "\t\t\toffsets: 1 2 65535\n");

  out.clear();
  const std::array<float, 3> values = {0.5f, -1.25f, 2.0f};
  StringAppendArrayF(out, "\tr:", " %f", values);
  EXPECT_EQ(out, "\tr: 0.500000 -1.250000 2.000000\n");

  out.clear();
  // Without elements the prefix and the closing newline are still written.
  const std::array<uint32_t, 0> none = {};
  StringAppendArrayF(out, "empty:", " %u", none);
  EXPECT_EQ(out, "empty:\n");
}

}  // namespace
}  // namespace lumetra::utils
