// Power's shortcuts (whole exponents skip the series; PowerBatch evaluates
// eight inputs at a time, in each of its forms) against the series power
// taken literally, bit for bit, over millions of inputs and the edge values.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>
#include <random>
#include <string>
#include <vector>

#include "common/lumetra_colormath.h"

namespace lumetra::colormath {
namespace {

constexpr double kE = 2.71828182845;
constexpr double kInf = std::numeric_limits<double>::infinity();
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

// The series steps written out without any shortcut.
double LogSum(double u, bool first_always) {
  double sum = 0;
  double power = 1;
  for (int n = 1;; ++n) {
    power = power * u;
    const double term = (power * ((n % 2 == 1) ? 1.0 : -1.0)) / n;
    if ((n > 1 || !first_always) && !(std::fabs(term) > 1e-8)) break;
    sum += term;
  }
  return sum;
}

double LiteralLn(double x) {
  int k = 0;
  while (x < 0.1) {
    x = x * kE;
    k = k - 1;
  }
  while (x > 1) {
    x = x / kE;
    k = k + 1;
  }
  const double u = x - 1;
  return k + (std::fabs(u) > 1e-8 ? LogSum(u, true) : 0.0);
}

double LiteralExpSeries(double z) {
  double sum = 0;
  double power = 1;
  uint64_t factorial = 1;
  for (int n = 0; n < 20; ++n) {
    if (n > 0) {
      power = power * z;
      factorial = factorial * static_cast<uint64_t>(n);
    }
    const double term = power / static_cast<double>(factorial);
    if (std::fabs(term) <= 1e-8) break;
    sum += term;
  }
  return sum;
}

// The library's exponential: the series inside [-4, 8], else by halving the
// argument and squaring back.
double LiteralExp(double z) {
  if (std::isnan(z)) return kNaN;
  if (std::isinf(z)) return z > 0 ? kInf : 0.0;
  if (z >= -4.0 && z <= 8.0) return LiteralExpSeries(z);
  int halvings = 0;
  while (!(std::fabs(z) <= 2.0)) {
    z = z / 2;
    ++halvings;
  }
  double r = LiteralExpSeries(z);
  for (int i = 0; i < halvings; ++i) r = r * r;
  return r;
}

bool Stuck(double r) { return r == 0 || std::isinf(r) || std::isnan(r); }

// Finite bases and |y| < 1024 only (the range repeated multiplication covers).
double LiteralPower(double x, double y) {
  if (x == 0) return 0;
  if (x < 0) return kNaN;
  int k = 0;
  while (x < 0.001) {
    x = 10 * x;
    k = k + 1;
  }
  double a = std::fabs(y);
  double r = 1;
  while (a - 1 >= 0) {
    a = a - 1;
    r = r * x;
  }
  if (x > 0) {
    r = r * LiteralExp(a * LiteralLn(x));
  } else if (std::isnan(x)) {
    r = r * 0;
  }
  if (y < 0) r = 1 / r;
  if (k > 0) {
    double w = y * k;
    while (w > 1) {
      if (Stuck(r)) return r;
      r = r / 10;
      w = w - 1;
    }
    if (Stuck(r)) return r;
    r = r / LiteralExp(w * (3.0 + LogSum(-0.5021293163163905, true)));
  }
  return r;
}

uint64_t Bits(double v) {
  uint64_t b;
  std::memcpy(&b, &v, sizeof(b));
  return b;
}

// NaNs compare equal to each other whatever their payload; everything else
// bit for bit (so 0 and -0 differ).
bool Same(double a, double b) { return (std::isnan(a) && std::isnan(b)) || Bits(a) == Bits(b); }

// Every form of PowerBatch this build and processor can run.
const std::vector<internal::PowerKernel>& Kernels() {
  static const std::vector<internal::PowerKernel> kernels = [] {
    std::vector<internal::PowerKernel> available;
    for (auto k : {internal::PowerKernel::kScalar, internal::PowerKernel::kSse2,
                   internal::PowerKernel::kAvx2, internal::PowerKernel::kAvx512}) {
      if (internal::PowerKernelAvailable(k)) available.push_back(k);
    }
    return available;
  }();
  return kernels;
}

// Checks Power and every form of PowerBatch on `xs` against the literal
// series (when `literal`) and against each other; counts mismatches instead
// of failing once per input.
void ExpectSame(const std::vector<double>& xs, double y, bool literal) {
  std::vector<std::vector<double>> batches;
  std::vector<double> batch(xs.size());
  PowerBatch(xs.data(), y, batch.data(), xs.size());
  batches.push_back(batch);
  // In place, as the curve samplers call it.
  std::vector<double> in_place = xs;
  PowerBatch(in_place.data(), y, in_place.data(), in_place.size());
  batches.push_back(in_place);
  for (internal::PowerKernel k : Kernels()) {
    internal::PowerBatch(xs.data(), y, batch.data(), xs.size(), k);
    batches.push_back(batch);
  }
  size_t failures = 0;
  for (size_t i = 0; i < xs.size(); ++i) {
    const double scalar = Power(xs[i], y);
    bool ok = !literal || Same(scalar, LiteralPower(xs[i], y));
    size_t form = 0;
    for (; ok && form < batches.size(); ++form) ok = Same(batches[form][i], scalar);
    if (!ok && ++failures <= 5) {
      ADD_FAILURE() << "x=" << xs[i] << " y=" << y << " Power=" << scalar << " form " << form - 1
                    << " gives " << batches[form - 1][i]
                    << " literal=" << (literal ? LiteralPower(xs[i], y) : 0.0);
    }
  }
  EXPECT_EQ(failures, 0u) << "y=" << y;
}

TEST(PowerFastPathTest, KernelsOfThisBuild) {
  // The scalar form always; the vector forms wherever the build has them.
  ASSERT_FALSE(Kernels().empty());
  EXPECT_EQ(Kernels().front(), internal::PowerKernel::kScalar);
#if defined(__SSE2__)
  EXPECT_NE(internal::BestPowerKernel(), internal::PowerKernel::kScalar);
#else
  EXPECT_EQ(Kernels().size(), 1u);
  EXPECT_EQ(internal::BestPowerKernel(), internal::PowerKernel::kScalar);
#endif
  std::string names;
  for (auto k : Kernels()) names += " " + std::to_string(static_cast<int>(k));
  RecordProperty("kernels", names);
}

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
constexpr size_t kScale = 8;  // instrumented builds sample fewer inputs
#else
constexpr size_t kScale = 1;
#endif

const std::vector<double>& EdgeBases() {
  static const std::vector<double> edges = {0.0,
                                            -0.0,
                                            -1.0,
                                            -1e-300,
                                            std::numeric_limits<double>::denorm_min(),
                                            1e-310,
                                            1e-300,
                                            1e-20,
                                            9.999999999999999e-4,
                                            0.001,
                                            0.0010000000000000002,
                                            0.0999999999999,
                                            0.1,
                                            0.10000000000000002,
                                            0.5,
                                            0.9999999,
                                            0.99999999,
                                            0.999999999,
                                            1.0,
                                            1.0000000000000002,
                                            1.00000001,
                                            kE,
                                            10.0,
                                            1e10,
                                            1e300,
                                            std::numeric_limits<double>::max(),
                                            kNaN};
  return edges;
}

const std::vector<double>& Exponents() {
  static const std::vector<double> ys = {
      // whole exponents: the series are skipped
      0.0, -0.0, 1.0, 2.0, 3.0, 4.0, 5.0, 8.0, 17.0, 100.0, 1023.0, -1.0, -2.0, -3.0, -7.0,
      // the transfer functions' and the tone curves' exponents
      2.4, 1 / 2.4, 0.4166666666666667, 2.2222222222222223, 0.45, 0.5, 2.200000047683716,
      2.5999999046325684, 2.799999952316284, 0.4545454446934474, 0.3846153987229934,
      0.35714286322496386, 0.1593017578125, 78.84375, 0.012683313515655966, 6.277394636015326, -8.0,
      -8.0 + 0.25, -0.5, 1e-9, 1023.5};
  return ys;
}

TEST(PowerFastPathTest, MatchesLiteralSeriesOnSortedSweeps) {
  // Sorted inputs in [0, 1], like the curve samplers', for every exponent:
  // about 2.3 million inputs.
  const size_t count = 65536 / kScale;
  std::vector<double> xs(count);
  for (size_t i = 0; i < count; ++i) xs[i] = static_cast<double>(i) / (count - 1);
  for (double y : Exponents()) ExpectSame(xs, y, true);
}

TEST(PowerFastPathTest, MatchesLiteralSeriesOnRandomInputs) {
  // Bases spread over 30 decades and random exponents, whole ones included.
  std::mt19937_64 rng(21);
  std::uniform_real_distribution<double> decade(-16.0, 14.0);
  std::uniform_real_distribution<double> exponent(-12.0, 12.0);
  const size_t count = 1024 / kScale;
  for (int round = 0; round < 400; ++round) {
    std::vector<double> xs(count);
    for (double& x : xs) x = std::pow(10.0, decade(rng));
    double y = exponent(rng);
    if (round % 4 == 0) y = std::round(y);
    ExpectSame(xs, y, true);
  }
}

TEST(PowerFastPathTest, EdgeValues) {
  // Edge bases with every exponent, in every lane position of a batch.
  std::vector<double> xs;
  for (int shift = 0; shift < 8; ++shift) {
    for (int pad = 0; pad < shift; ++pad) xs.push_back(0.3);
    xs.insert(xs.end(), EdgeBases().begin(), EdgeBases().end());
  }
  for (double y : Exponents()) ExpectSame(xs, y, true);
  // Outside the literal steps' reach: an infinite base and huge or
  // non-finite exponents, Power against PowerBatch.
  xs.push_back(kInf);
  for (double y : {1024.0, 1e20, -1e20, kInf, -kInf, kNaN, 1e300}) ExpectSame(xs, y, false);
  // Batches of every length up to two blocks, so partial blocks are covered.
  for (size_t n = 0; n <= 17; ++n) {
    std::vector<double> part(EdgeBases().begin(), EdgeBases().begin() + n);
    ExpectSame(part, 2.4, true);
  }
}

TEST(PowerFastPathTest, RunsOfEqualInputs) {
  // Runs of equal bases (a curve clipped at its peak) are raised once per
  // run: runs of every length up to 9, across the batch's chunks of 256, of
  // edge values too, and signed zeros that compare equal but differ in bits.
  std::vector<double> xs;
  for (int i = 0; i < 1200; ++i) {
    const double v = (i % 7 == 0) ? EdgeBases()[i % EdgeBases().size()] : 0.001 * (i % 997 + 1);
    xs.insert(xs.end(), static_cast<size_t>(i % 9 + 1), v);
  }
  for (int i = 0; i < 300; ++i) xs.push_back(i % 2 ? 0.0 : -0.0);
  xs.insert(xs.end(), 300, 0.75);
  for (double y : Exponents()) ExpectSame(xs, y, true);
}

// OetfBatch against Oetf one value at a time, for every transfer code
// (including unknown ones), out of place and in place; counts mismatches.
void ExpectOetfBatchSame(const std::vector<double>& vs) {
  for (uint32_t code : {0u, 1u, 2u, 3u, 4u, 5u, 6u, 7u, 8u, 9u, 10u, 11u, 12u, 200u}) {
    const auto t = static_cast<Transfer>(code);
    std::vector<double> batch(vs.size());
    OetfBatch(vs.data(), t, batch.data(), vs.size());
    std::vector<double> in_place = vs;
    OetfBatch(in_place.data(), t, in_place.data(), in_place.size());
    size_t mismatches = 0;
    for (size_t i = 0; i < vs.size(); ++i) {
      const double scalar = Oetf(vs[i], t);
      if (!Same(batch[i], scalar) || !Same(in_place[i], scalar)) {
        if (++mismatches <= 5)
          ADD_FAILURE() << "code " << code << " v " << vs[i] << " scalar " << scalar << " batch "
                        << batch[i] << " in place " << in_place[i];
      }
    }
    EXPECT_EQ(mismatches, 0u) << "code " << code << ", " << vs.size() << " inputs";
  }
}

TEST(OetfBatchTest, MatchesScalarOetfBitForBit) {
  // A dense sweep of [0, 1] (several batch chunks).
  std::vector<double> sweep(65537);
  for (size_t i = 0; i < sweep.size(); ++i) sweep[i] = static_cast<double>(i) / 65536;
  ExpectOetfBatchSame(sweep);
  // The tone-curve generators' sample inputs: every 8192nd code of inputs of
  // 2^16 to 2^26 codes, linear and decoded from the gamma-2.2 domain.
  for (int bits = 16; bits <= 26; ++bits) {
    const double max_in = static_cast<double>(uint64_t{1} << bits);
    std::vector<double> linear;
    std::vector<double> gamma22;
    for (uint64_t code = 0; code <= (uint64_t{1} << bits); code += 8192) {
      const double x = static_cast<double>(code) / max_in;
      linear.push_back(x * 10000 / 10000);
      gamma22.push_back(std::pow(x, 2.2) * 10000 / 10000);
    }
    ExpectOetfBatchSame(linear);
    ExpectOetfBatchSame(gamma22);
  }
  // Edge values: the knees and the clamps one ulp either side, signed zeros,
  // negatives, denormals, out of range, infinities and NaN, in every lane
  // position, then batches of every length up to two blocks.
  std::vector<double> edges = {0.0,   -0.0, -1e-300, -0.5, -kInf, 5e-324, 1e-310,
                               1e-12, 1.5,  1e300,   kInf, kNaN,  0.5,    12.0};
  for (double knee : {0.018, 0.0031308, 1.0, 0.08333333333333333}) {
    edges.push_back(knee);
    edges.push_back(std::nextafter(knee, 0.0));
    edges.push_back(std::nextafter(knee, 2.0));
  }
  std::vector<double> shifted;
  for (int shift = 0; shift < 8; ++shift) {
    for (int pad = 0; pad < shift; ++pad) shifted.push_back(0.3);
    shifted.insert(shifted.end(), edges.begin(), edges.end());
  }
  ExpectOetfBatchSame(shifted);
  for (size_t n = 0; n <= 17; ++n) ExpectOetfBatchSame({edges.begin(), edges.begin() + n});
}

}  // namespace
}  // namespace lumetra::colormath
