/*
 * Checks the Power function, the transfer curves built on it and the CIEDE2000 colour difference
 * against reference values. Expected numbers come from the C library's pow and log, from published
 * tables and from exact constants. Comparisons are exact where a branch, a clamp or a rounding
 * step is being pinned, and use a tolerance where the short series limits accuracy. Several
 * transfer tests state their expected value through Power itself, so they check constants and
 * branches, while the comparisons with std::pow check the numbers. The tests share constant data
 * and no mutable state, so they can run in any order.
 */
#include "common/lumetra_colormath.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>
#include <vector>

namespace lumetra::colormath {
namespace {

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
constexpr double kInf = std::numeric_limits<double>::infinity();

// Reference curves from the published formulas, with the C library's pow.
constexpr double kM1 = 0.1593017578125, kM2 = 78.84375;
// kC1 equals kC3 - kC2 + 1 (18.6875 - 18.8515625 + 1 = 0.8359375). That makes the fraction in
// PqEncode 19.6875 / 19.6875 at full scale, so linear 1 encodes to signal 1.
constexpr double kC1 = 0.8359375, kC2 = 18.8515625, kC3 = 18.6875;
// The constants join the HLG square-root and logarithm branches at linear 1/12: sqrt(3/12) is 0.5,
// and a * ln(1 - b) + c is also 0.5 to the digits given.
constexpr double kHlgA = 0.17883277, kHlgB = 0.28466892, kHlgC = 0.55991073;

// Linear 1.0 stands for 10000 nits, so callers divide nits by 10000 first.
double PqEncode(double linear) {
  const double p = std::pow(linear, kM1);
  return std::pow((kC1 + kC2 * p) / (1 + kC3 * p), kM2);
}
// Algebraic inverse of PqEncode. Signals below the encoding of black make p - kC1 negative; fmax
// turns that into 0, because pow of a negative base with a fractional exponent is NaN.
double PqDecode(double signal) {
  const double p = std::pow(signal, 1 / kM2);
  return std::pow(std::fmax(p - kC1, 0) / (kC2 - kC3 * p), 1 / kM1);
}

// ---------------------------------------------------------------- Power

TEST(PowerTest, SpecialArguments) {
  // A zero base gives 0 whatever the exponent here, unlike std::pow, which returns infinity for
  // exponent -1 and 1 for exponent 0.
  EXPECT_EQ(Power(0, -1), 0);
  EXPECT_EQ(Power(0, 0), 0);
  EXPECT_EQ(Power(0, 2.5), 0);
  // Negative bases give NaN even for a whole exponent, where std::pow(-1, 2) would be 1.
  EXPECT_TRUE(std::isnan(Power(-1, 2)));
  EXPECT_TRUE(std::isnan(Power(-0.5, 0.5)));
  for (double x : {1e-9, 0.0005, 0.3, 1.0, 7.0, 1e6}) {
    EXPECT_EQ(Power(x, 0), 1) << x;
  }
  // NaN base: the fractional factor is 0, so only integral steps keep the NaN.
  EXPECT_EQ(Power(kNaN, 0.5), 0);
  // With exponent 0.5 there is no whole step, so the product is 1 * 0. With exponent 4 the NaN is
  // multiplied in first, and NaN * 0 stays NaN.
  EXPECT_TRUE(std::isnan(Power(kNaN, 4)));
  // Whole exponents are repeated multiplication.
  EXPECT_EQ(Power(3, 4), 81);
  // The reciprocal is taken last: 2 * 2 = 4, then 1 / 4, which is exact in binary.
  EXPECT_EQ(Power(2, -2), 0.25);
}

TEST(PowerTest, MatchesPowWithinSeriesAccuracy) {
  struct Case {
    double x, y;
  };
  // Bases under 0.001 are scaled up by tens and corrected afterwards; 0.001 itself is not. It is
  // here for another path: 0.99 * ln 0.001 is about -6.84, below the -4 where the direct series
  // stops, so the argument is halved twice to -1.71 and the result squared twice.
  const std::vector<Case> cases = {
      {0.0005, 0.5},  // scaled path
      {0.5, 2.4},    {0.5, 1 / 2.4}, {0.73, 0.45},  {0.2, 2.2222222222222223},
      {0.9, kM2},    {0.5, 1 / kM1}, {0.01, kM1},   {2.71828182845, 2.4},
      {1.5, 0.5},    {0.25, -0.5},   {0.001, 0.99}, {0.0011, 0.99},
      {0.0005, -4},  {0.0005, -10},  {0.0005, 30},  {1e-7, 0.3},
      {1e5, 0.5},    {1e10, 0.5},    {1e20, 0.5},   {123.0, 3.7},
  };
  for (const Case& c : cases) {
    const double expected = std::pow(c.x, c.y);
    // The ratio measures relative error, so a result near 1e-99, as for 0.0005 to the 30th, is
    // held to the same accuracy as one near 1.
    EXPECT_NEAR(Power(c.x, c.y) / expected, 1.0, 5e-5) << "Power(" << c.x << ", " << c.y << ")";
  }
  EXPECT_NEAR(Power(0.0005, 0.5), 0.0223607, 1e-7);
}

// Hexadecimal literals pin every bit. The value for Power(0.0005, 1.0) is about one part in 10^8
// below 0.0005, because the base is scaled to 0.005 and the last factor of ten is undone through
// the exponential series, not by a division by 10. Replacing it with 0.0005 would fail.
TEST(PowerTest, ExactResultsAtSeriesBoundaries) {
  // 0.6 * ln x is exactly -4, the lowest argument the exponential series takes
  // directly.
  EXPECT_EQ(Power(0.0012726337398344151, 2.6), 0x1.fd9cb7e28344fp-26);
  // A scaled base whose scaling leaves exactly one power of ten to undo.
  EXPECT_EQ(Power(0.0005, 1.0), 0x1.0624dd0093eadp-11);
  // ln 1 is exactly 0, so 1 stays 1.
  EXPECT_EQ(internal::Ln(1.0), 0.0);
  EXPECT_EQ(Power(1.0, 0.5), 1.0);
}

TEST(PowerTest, NeverNegativeForPositiveBase) {
  // Twenty terms of the exponential series alone would go negative here.
  for (double x = 0.001; x < 0.01; x += 0.0001) {
    // Exponents whose fraction is close to 1 give the most negative series arguments. The smallest
    // result, 0.001 to the 78.84375, is about 1e-236 and still well inside double range, so a zero
    // here would not be ordinary underflow.
    for (double y : {0.9, 0.95, 0.99, 1.99, 78.84375}) {
      EXPECT_GT(Power(x, y), 0) << x << " " << y;
    }
  }
}

// Counting an exponent down by one cannot finish for these values: infinity minus 1 is infinity,
// and 1e18 - 1 rounds back to 1e18.
TEST(PowerTest, TerminatesOnInfiniteNanAndHugeArguments) {
  struct Case {
    double x, y;
    double expected;  // NaN: expect NaN
  };
  const std::vector<Case> cases = {
      {0.5, kInf, 0},         {0.5, -kInf, kInf},   {2, kInf, kInf},
      {2, -kInf, 0},          {1, kInf, 1},         {0.0005, kInf, 0},
      {0.0005, -kInf, kInf},  {kInf, 0.5, kInf},    {kInf, -2, 0},
      {kInf, 0, 1},           {0.5, 1e300, 0},      {0.5, -1e300, kInf},
      {2, 1e300, kInf},       {2, -1e300, 0},       {1e-300, 1e300, 0},
      {1e-300, -1e300, kInf}, {0.5, 1e18, 0},       {1.0000001, 1e18, kInf},
      {0.5, kNaN, kNaN},      {0.0005, kNaN, kNaN}, {kInf, kNaN, kNaN},
      {-kInf, 2, kNaN},       {1e300, 1e300, kInf},
  };
  for (const Case& c : cases) {
    const double r = Power(c.x, c.y);
    // NaN compares unequal to itself, so the NaN rows need their own check.
    if (std::isnan(c.expected)) {
      EXPECT_TRUE(std::isnan(r)) << "Power(" << c.x << ", " << c.y << ") = " << r;
    } else {
      EXPECT_EQ(r, c.expected) << "Power(" << c.x << ", " << c.y << ")";
    }
  }
  EXPECT_NEAR(Power(1e300, 0.5) / 1e150, 1.0, 1e-3);
  // Exponents past the repeated-multiplication range are raised by squaring.
  EXPECT_NEAR(Power(1.001, 5000.5) / std::pow(1.001, 5000.5), 1.0, 1e-6);
  EXPECT_NEAR(Power(0.999, -3000.25) / std::pow(0.999, -3000.25), 1.0, 1e-6);
}

// ---------------------------------------------------------------- Eotf / Oetf

TEST(TransferTest, LinearIsIdentityWithoutClamping) {
  for (double v : {-2.0, -0.5, 0.0, 0.3, 1.0, 4.5}) {
    EXPECT_EQ(Eotf(v, LINEAR), v);
    EXPECT_EQ(Oetf(v, LINEAR), v);
  }
}

TEST(TransferTest, SdrCurvesClampOutsideUnitRange) {
  // ST2084 and HLG are left out because they do not clamp this way: the first gives NaN for
  // negatives, and the HLG encoder goes above 1. The expected 0 and 1 are exact, so the clamp
  // result must not pass through the series.
  for (Transfer t : {UNSPECIFIED, SRGB, SMPTE_170M, GAMMA2_2, GAMMA2_6, GAMMA2_8, ST2084_GAMMA22,
                     HLG_GAMMA22, SRGB_GAMMA22}) {
    EXPECT_EQ(Eotf(-0.1, t), 0) << t;
    EXPECT_EQ(Eotf(1.5, t), 1) << t;
    EXPECT_EQ(Oetf(-0.1, t), 0) << t;
    EXPECT_EQ(Oetf(1.5, t), 1) << t;
  }
}

TEST(TransferTest, SrgbAliasesBehaveExactlyAsSrgb) {
  // Code 1000 stands for values outside the known set, which must fall back to sRGB too. The sweep
  // runs slightly past both ends of [0, 1], so the clamps are compared as well.
  for (uint32_t code : {0u, 9u, 10u, 11u, 12u, 1000u}) {
    for (double v = -0.05; v <= 1.05; v += 0.0125) {
      EXPECT_EQ(Eotf(v, static_cast<Transfer>(code)), Eotf(v, SRGB)) << code << " " << v;
      EXPECT_EQ(Oetf(v, static_cast<Transfer>(code)), Oetf(v, SRGB)) << code << " " << v;
    }
  }
}

TEST(TransferTest, SrgbKneeIsAt0405) {
  EXPECT_EQ(Eotf(0.0404, SRGB), 0.0404 * 0.07739938080495357);
  // The argument is (v + 0.055) / 1.055 multiplied through by 200: 19.1 / 211 is about 0.0905 at
  // the knee. Keep this form, since the comparison is exact and another order of operations may
  // round differently.
  EXPECT_EQ(Eotf(0.0405, SRGB), Power((200 * 0.0405 + 11) / 211, 2.4));
  // The knee value itself belongs to the linear segment when encoding, whereas 0.0405 already
  // belongs to the power segment when decoding.
  EXPECT_EQ(Oetf(0.0031308, SRGB), 12.92 * 0.0031308);
  EXPECT_EQ(Oetf(0.0032, SRGB), 1.055 * Power(0.0032, 0.4166666666666667) - 0.055);
  // Both BT.709 knees are on the linear side as well, and they correspond: 0.081 / 4.5 is 0.018.
  EXPECT_EQ(Eotf(0.081, SMPTE_170M), 0.081 / 4.5);
  EXPECT_EQ(Oetf(0.018, SMPTE_170M), 4.5 * 0.018);
}

TEST(TransferTest, GammaCurvesUseSinglePrecisionGammas) {
  // The exponent is the float 2.2 widened to double. Writing plain 2.2 here would change the
  // expected value slightly.
  EXPECT_EQ(Eotf(0.5, GAMMA2_2),
            static_cast<double>(static_cast<float>(Power(0.5, 2.200000047683716))));
  EXPECT_EQ(Eotf(0.5, GAMMA2_6),
            static_cast<double>(static_cast<float>(Power(0.5, 2.5999999046325684))));
  EXPECT_EQ(Eotf(0.5, GAMMA2_8),
            static_cast<double>(static_cast<float>(Power(0.5, 2.799999952316284))));
  // The inverse exponents are single precision too: 1 / 2.2 is 0.4545454545, and this constant
  // departs from it at the eighth decimal.
  EXPECT_EQ(Oetf(0.5, GAMMA2_2), Power(0.5, 0.4545454446934474));
  EXPECT_EQ(Oetf(0.5, GAMMA2_6), Power(0.5, 0.3846153987229934));
  EXPECT_EQ(Oetf(0.5, GAMMA2_8), Power(0.5, 0.35714286322496386));
  // The EOTF result is a float value; the OETF result is not rounded.
  const double e = Eotf(0.37, GAMMA2_6);
  EXPECT_EQ(e, static_cast<double>(static_cast<float>(e)));
}

// Published values of the standard curves (formulas of IEC 61966-2-1,
// ITU-R BT.709, BT.2100 and SMPTE ST 2084), with tolerances for the series.
TEST(TransferTest, ReferenceValuesOfStandardCurves) {
  struct Case {
    const char* name;
    Transfer t;
    double linear, signal;
    double tolerance;
  };
  // Each row is used in both directions. The BT.709 row for 0.01 lies on the linear segment, 4.5 *
  // 0.01 = 0.045, so no series is involved and its tolerance can be 1e-12.
  const std::vector<Case> cases = {
      {"sRGB 0.5", SRGB, 0.214041140482232, 0.5, 1e-7},
      {"sRGB signal of 0.5", SRGB, 0.5, 0.735356983052449, 1e-7},
      {"gamma 2.2 0.5", GAMMA2_2, 0.217637640824031, 0.5, 1e-7},
      {"gamma 2.2 signal of 0.5", GAMMA2_2, 0.5, 0.729740053553070, 1e-7},
      {"BT.709 signal of 0.5", SMPTE_170M, 0.5, 1.099 * std::pow(0.5, 0.45) - 0.099, 1e-7},
      {"BT.709 signal of 0.01", SMPTE_170M, 0.01, 0.045, 1e-12},
      {"BT.709 0.5", SMPTE_170M, std::pow((0.5 + 0.099) / 1.099, 1 / 0.45), 0.5, 1e-7},
      {"HLG signal of 1/12", HLG, 1.0 / 12, 0.5, 1e-7},
      {"HLG signal of 0.5", HLG, 0.5, kHlgA * std::log(12 * 0.5 - kHlgB) + kHlgC, 1e-6},
      {"HLG signal of 1", HLG, 1.0, 1.0, 1e-6},
      {"HLG signal of 0.01", HLG, 0.01, std::sqrt(0.03), 1e-7},
  };
  for (const Case& c : cases) {
    EXPECT_NEAR(Oetf(c.linear, c.t), c.signal, c.tolerance) << c.name;
    EXPECT_NEAR(Eotf(c.signal, c.t), c.linear, 4 * c.tolerance) << c.name;
  }
}

TEST(TransferTest, St2084ReferenceNits) {
  struct Case {
    double nits;
    double signal;  // published PQ code value, 4 decimals
  };
  const std::vector<Case> cases = {{100, 0.5081}, {203, 0.5807}, {1000, 0.7518}, {10000, 1.0}};
  for (const Case& c : cases) {
    const double linear = c.nits / 10000;
    const double reference = PqEncode(linear);
    // The local formula is first checked against the published figure, within half a unit of its
    // fourth decimal, and then serves as the precise reference for the library.
    EXPECT_NEAR(reference, c.signal, 5e-5) << c.nits;
    EXPECT_NEAR(Oetf(linear, ST2084), reference, 2e-8) << c.nits;
    EXPECT_NEAR(Eotf(reference, ST2084) / linear, 1.0, 1e-5) << c.nits;
  }
  // The decoder over the whole signal range.
  for (double v = 0.05; v <= 1.0; v += 0.01) {
    // The tolerance follows the result because dark signals decode to tiny values: 0.05 gives
    // about 6e-6, where a fixed 1e-5 would accept almost anything.
    EXPECT_NEAR(Eotf(v, ST2084), PqDecode(v), 1e-5 * PqDecode(v) + 1e-12) << v;
  }
}

TEST(TransferTest, GammaCurvesStayAccurateForTinySignals) {
  for (double v : {0.001, 0.0012, 0.003, 0.0066, 0.0005, 0.00012}) {
    for (Transfer t : {GAMMA2_6, GAMMA2_8}) {
      // The float literals match the library's single-precision gammas. Results go down to about
      // 1e-11, hence the ratio below.
      const double expected = std::pow(v, static_cast<double>(t == GAMMA2_6 ? 2.6f : 2.8f));
      EXPECT_NEAR(Eotf(v, t) / expected, 1.0, 1e-5) << t << " " << v;
    }
  }
}

TEST(TransferTest, St2084AndHlgEdges) {
  EXPECT_EQ(Eotf(0.0, ST2084), 0);
  // Black does not encode to 0: with p = 0 the fraction is kC1, and its power kM2 is about 7.3e-7.
  EXPECT_NEAR(Oetf(0.0, ST2084), std::pow(kC1, kM2), 1e-12);
  EXPECT_GT(Oetf(0.0, ST2084), 7.3e-7);
  EXPECT_TRUE(std::isnan(Eotf(-0.1, ST2084)));
  EXPECT_TRUE(std::isnan(Oetf(-0.1, ST2084)));
  EXPECT_EQ(Eotf(kNaN, ST2084), 0);

  EXPECT_NEAR(Oetf(1.0, HLG), 0.99999998, 5e-9);
  // The HLG encoder has no upper clamp; 2.0 gives about 1.13. The decoder does stop at 1, as the
  // loop below checks up to signal 3.
  EXPECT_GT(Oetf(2.0, HLG), 1.0);
  EXPECT_EQ(Eotf(1.0, HLG), 1.0);
  for (double v = 0.5; v <= 3.0; v += 0.05) {
    EXPECT_LE(Eotf(v, HLG), 1.0) << v;
  }
  EXPECT_EQ(Eotf(0.0, HLG), 0);
  EXPECT_EQ(Eotf(-1.0, HLG), 0);
  EXPECT_EQ(Eotf(0.3, HLG), 0.3 * 0.3 / 3);
  EXPECT_EQ(Oetf(-1.0, HLG), 0);
}

TEST(TransferTest, TerminateOnInfiniteNanAndHugeInputs) {
  const std::vector<double> inputs = {kInf, -kInf, kNaN, 1e300, -1e300, 1e20, 5e-324};
  for (uint32_t code = 0; code <= 12; ++code) {
    for (double v : inputs) {
      // Reaching the end of the loop is the test; values are checked below.
      volatile double e = Eotf(v, static_cast<Transfer>(code));
      // Storing into a volatile keeps the compiler from dropping the call as unused.
      volatile double o = Oetf(v, static_cast<Transfer>(code));
      (void)e;
      (void)o;
    }
  }
  EXPECT_EQ(Eotf(kInf, HLG), 1.0);
  EXPECT_EQ(Eotf(1e300, HLG), 1.0);
  EXPECT_EQ(Oetf(kInf, HLG), kInf);
  // Next to 12e300 the offset kHlgB vanishes, so it is left out of the expected value, about
  // 124.5.
  EXPECT_NEAR(Oetf(1e300, HLG), kHlgA * std::log(12e300) + kHlgC, 1e-4);
  EXPECT_TRUE(std::isnan(Oetf(kNaN, HLG)));  // not the offset c
  EXPECT_TRUE(std::isnan(Eotf(kNaN, HLG)));
  EXPECT_EQ(Eotf(kInf, SRGB), 1.0);
  EXPECT_EQ(Oetf(kInf, GAMMA2_8), 1.0);
}

// ---------------------------------------------------------------- CIEDE2000

// The 34 test pairs of Sharma, Wu and Dalal (2005), "The CIEDE2000
// color-difference formula: implementation notes, supplementary test data,
// and mathematical observations", Table 1.
struct De2000Pair {
  CieLab first, second;
  double de;
};
// Keep the digits as printed. Some rows differ by 0.0001 in one coordinate yet straddle a jump in
// the mean hue: b of 0.0010 gives 7.1792 and 0.0011 gives 7.2195. Other rows include a neutral
// colour, whose hue is undefined.
const std::vector<De2000Pair>& SharmaPairs() {
  static const std::vector<De2000Pair> pairs = {
      {{50.0000f, 2.6772f, -79.7751f}, {50.0000f, 0.0000f, -82.7485f}, 2.0425},
      {{50.0000f, 3.1571f, -77.2803f}, {50.0000f, 0.0000f, -82.7485f}, 2.8615},
      {{50.0000f, 2.8361f, -74.0200f}, {50.0000f, 0.0000f, -82.7485f}, 3.4412},
      {{50.0000f, -1.3802f, -84.2814f}, {50.0000f, 0.0000f, -82.7485f}, 1.0000},
      {{50.0000f, -1.1848f, -84.8006f}, {50.0000f, 0.0000f, -82.7485f}, 1.0000},
      {{50.0000f, -0.9009f, -85.5211f}, {50.0000f, 0.0000f, -82.7485f}, 1.0000},
      {{50.0000f, 0.0000f, 0.0000f}, {50.0000f, -1.0000f, 2.0000f}, 2.3669},
      {{50.0000f, -1.0000f, 2.0000f}, {50.0000f, 0.0000f, 0.0000f}, 2.3669},
      {{50.0000f, 2.4900f, -0.0010f}, {50.0000f, -2.4900f, 0.0009f}, 7.1792},
      {{50.0000f, 2.4900f, -0.0010f}, {50.0000f, -2.4900f, 0.0010f}, 7.1792},
      {{50.0000f, 2.4900f, -0.0010f}, {50.0000f, -2.4900f, 0.0011f}, 7.2195},
      {{50.0000f, 2.4900f, -0.0010f}, {50.0000f, -2.4900f, 0.0012f}, 7.2195},
      {{50.0000f, -0.0010f, 2.4900f}, {50.0000f, 0.0009f, -2.4900f}, 4.8045},
      {{50.0000f, -0.0010f, 2.4900f}, {50.0000f, 0.0010f, -2.4900f}, 4.8045},
      {{50.0000f, -0.0010f, 2.4900f}, {50.0000f, 0.0011f, -2.4900f}, 4.7461},
      {{50.0000f, 2.5000f, 0.0000f}, {50.0000f, 0.0000f, -2.5000f}, 4.3065},
      {{50.0000f, 2.5000f, 0.0000f}, {73.0000f, 25.0000f, -18.0000f}, 27.1492},
      {{50.0000f, 2.5000f, 0.0000f}, {61.0000f, -5.0000f, 29.0000f}, 22.8977},
      {{50.0000f, 2.5000f, 0.0000f}, {56.0000f, -27.0000f, -3.0000f}, 31.9030},
      {{50.0000f, 2.5000f, 0.0000f}, {58.0000f, 24.0000f, 15.0000f}, 19.4535},
      {{50.0000f, 2.5000f, 0.0000f}, {50.0000f, 3.1736f, 0.5854f}, 1.0000},
      {{50.0000f, 2.5000f, 0.0000f}, {50.0000f, 3.2972f, 0.0000f}, 1.0000},
      {{50.0000f, 2.5000f, 0.0000f}, {50.0000f, 1.8634f, 0.5757f}, 1.0000},
      {{50.0000f, 2.5000f, 0.0000f}, {50.0000f, 3.2592f, 0.3350f}, 1.0000},
      {{60.2574f, -34.0099f, 36.2677f}, {60.4626f, -34.1751f, 39.4387f}, 1.2644},
      {{63.0109f, -31.0961f, -5.8663f}, {62.8187f, -29.7946f, -4.0864f}, 1.2630},
      {{61.2901f, 3.7196f, -5.3901f}, {61.4292f, 2.2480f, -4.9620f}, 1.8731},
      {{35.0831f, -44.1164f, 3.7933f}, {35.0232f, -40.0716f, 1.5901f}, 1.8645},
      {{22.7233f, 20.0904f, -46.6940f}, {23.0331f, 14.9730f, -42.5619f}, 2.0373},
      {{36.4612f, 47.8580f, 18.3852f}, {36.2715f, 50.5065f, 21.2231f}, 1.4146},
      {{90.8027f, -2.0831f, 1.4410f}, {91.1528f, -1.6435f, 0.0447f}, 1.4441},
      {{90.9257f, -0.5406f, -0.9208f}, {88.6381f, -0.8985f, -0.7239f}, 1.5381},
      {{6.7747f, -0.2908f, -2.4247f}, {5.8714f, -0.0985f, -2.2286f}, 0.6377},
      {{2.0776f, 0.0795f, -1.1350f}, {0.9033f, -0.0636f, -0.5514f}, 0.9082},
  };
  return pairs;
}

TEST(CieLabTest, De2000MatchesSharmaWuDalalPairs) {
  const auto& pairs = SharmaPairs();
  ASSERT_EQ(pairs.size(), 34u);
  for (size_t i = 0; i < pairs.size(); ++i) {
    const De2000Pair& p = pairs[i];
    // A distance cannot be -1, so an output that was not written fails the comparison.
    float forward = -1, backward = -1;
    ASSERT_EQ(p.first.De2000(p.second, forward), 0) << "pair " << i + 1;
    ASSERT_EQ(p.second.De2000(p.first, backward), 0) << "pair " << i + 1;
    EXPECT_NEAR(forward, p.de, 1e-4) << "pair " << i + 1;
    // The difference must not depend on which colour is the receiver.
    EXPECT_NEAR(backward, p.de, 1e-4) << "pair " << i + 1 << " reversed";
  }
}

TEST(CieLabTest, De2000OfAColourWithItselfIsZero) {
  for (const CieLab& c : {CieLab{50, 2.5f, 0}, CieLab{0, 0, 0}, CieLab{90.8f, -2.08f, 1.44f}}) {
    float out = -1;
    ASSERT_EQ(c.De2000(c, out), 0);
    EXPECT_EQ(out, 0.0f);
  }
}

TEST(CieLabTest, De2000RefusesInvalidColoursAndLeavesOutputAlone) {
  const float inf = std::numeric_limits<float>::infinity();
  const float nan = std::numeric_limits<float>::quiet_NaN();
  const CieLab good{50, 2.5f, 0};
  // Negative L is refused, but negative a and b are ordinary values; those two are bad here for
  // being infinite or NaN.
  const std::vector<CieLab> bad = {{-1, 0, 0},    {inf, 0, 0},  {nan, 0, 0}, {50, inf, 0},
                                   {50, 0, -inf}, {50, nan, 0}, {50, 0, nan}};
  for (const CieLab& c : bad) {
    float out = 42;
    // The bad colour is tried as receiver and as argument, since both sides must be validated
    // before the output is written. The 42 shows that it was not.
    EXPECT_EQ(c.De2000(good, out), -22) << c.L << " " << c.a << " " << c.b;
    EXPECT_EQ(out, 42);
    EXPECT_EQ(good.De2000(c, out), -22);
    EXPECT_EQ(out, 42);
  }
  float out = 42;
  // Negative zero compares equal to 0, so a test of L < 0 accepts it; a test of the sign bit would
  // not.
  EXPECT_EQ((CieLab{-0.0f, 0, 0}).De2000(good, out), 0) << "negative zero passes";
}

}  // namespace
}  // namespace lumetra::colormath
