#include "common/lumetra_colormath.h"

#if defined(__SSE2__)
#include <emmintrin.h>
#include <immintrin.h>
#endif

#include <bit>
#include <cmath>
#include <cstdint>
#include <limits>

namespace lumetra::colormath {

namespace {

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
constexpr double kInf = std::numeric_limits<double>::infinity();

// Terms smaller than this end the series.
constexpr double kSeriesEpsilon = 1e-8;

// The exponential series takes at most this many terms (n = 0..19; 20! is the
// largest factorial an unsigned 64-bit integer holds).
constexpr int kExpTerms = 20;

// Arguments the exponential series evaluates term by term. Inside, twenty
// terms give the exponential to within 2.1e-5 (at -4) and 2.5e-4 (at 8)
// relative. Outside, twenty terms are plainly wrong (below -6.2 even
// negative), so the argument is halved until it lies within
// +-kExpReducedLimit and the result squared back. Of the transfer functions
// on [0, 1] only the gamma 2.6 and 2.8 EOTFs reach below -4, for some inputs
// under 0.0013 and 0.0067, whose outputs (below 1e-6) move by less than 3e-10.
constexpr double kExpSeriesMin = -4.0;
constexpr double kExpSeriesMax = 8.0;
constexpr double kExpReducedLimit = 2.0;

// Integer parts of exponents up to this many are raised by repeated
// multiplication; larger ones (and infinite ones) by repeated squaring, so a
// huge exponent cannot keep the loop running.
constexpr double kRepeatedMultiplyLimit = 1024.0;

// sum_{n>=1} (-1)^(n+1) u^n / n, ending before the first term of magnitude
// 1e-8 or less; the first term is always added.
double LogSeriesSum(double u) {
  double sum = 0;
  double power = 1;
  for (int n = 1;; ++n) {
    power = power * u;
    const double term = (power * ((n % 2 == 1) ? 1.0 : -1.0)) / n;
    if (n > 1 && !(std::fabs(term) > kSeriesEpsilon)) {
      break;
    }
    sum += term;
  }
  return sum;
}

// The range reduction of the series logarithm of x (finite, > 0): x scaled
// by powers of e into [0.1, 1], k the exponent taken out. Returns x - 1.
double LnReduce(double x, int& k) {
  k = 0;
  while (x < 0.1) {
    x = x * internal::kE;
    k = k - 1;
  }
  while (x > 1) {
    x = x / internal::kE;
    k = k + 1;
  }
  return x - 1;
}

// ln 10 as 3 + ln(10 / e^3), with the library's e.
double Ln10() {
  static const double ln10 = 3.0 + LogSeriesSum(-0.5021293163163905);
  return ln10;
}

double ExpSeries(double z) {
  double sum = 0;
  double power = 1;
  uint64_t factorial = 1;
  for (int n = 0; n < kExpTerms; ++n) {
    if (n > 0) {
      power = power * z;
      factorial = factorial * static_cast<uint64_t>(n);
    }
    const double term = power / static_cast<double>(factorial);
    if (std::fabs(term) <= kSeriesEpsilon) {
      break;
    }
    sum += term;
  }
  return sum;
}

// The series exponential.
double Exp(double z) {
  if (std::isnan(z)) {
    return kNaN;
  }
  if (std::isinf(z)) {
    return z > 0 ? kInf : 0.0;
  }
  if (z >= kExpSeriesMin && z <= kExpSeriesMax) {
    return ExpSeries(z);
  }
  int halvings = 0;
  while (!(std::fabs(z) <= kExpReducedLimit)) {
    z = z / 2;
    ++halvings;
  }
  double r = ExpSeries(z);
  for (int i = 0; i < halvings; ++i) {
    r = r * r;
  }
  return r;
}

// x^n for a large integer n, by repeated squaring.
double PowerBySquaring(double x, uint64_t n) {
  double r = 1;
  double base = x;
  while (n != 0) {
    if ((n & 1u) != 0) {
      r = r * base;
    }
    n >>= 1;
    if (n != 0) {
      base = base * base;
    }
  }
  return r;
}

// Exp(1 * Ln10()), the divisor that ends the undoing of a whole scaling.
double TenBySeries() {
  static const double ten = Exp(Ln10());
  return ten;
}

bool IsFixedPointOfScaling(double r) { return r == 0 || std::isinf(r) || std::isnan(r); }

}  // namespace

namespace internal {

double Ln(double x) {
  if (std::isnan(x) || x < 0) {
    return kNaN;
  }
  if (x == 0) {
    return -kInf;
  }
  if (std::isinf(x)) {
    return kInf;
  }
  int k;
  const double u = LnReduce(x, k);
  double sum = 0;
  if (std::fabs(u) > kSeriesEpsilon) {
    sum = LogSeriesSum(u);
  }
  return k + sum;
}

double Binomial(unsigned n, unsigned k) {
  unsigned long long c = 1;
  for (unsigned i = 1; i <= k; ++i) c = c * (n - k + i) / i;
  return static_cast<double>(c);
}

}  // namespace internal

// x^y as: bases below 0.001 scaled up by powers of ten (k of them); the
// integral part of |y| by repeated multiplication; the fractional part a as
// exp(a * ln x) with the series above (a NaN base gives the factor 0);
// the reciprocal for y < 0; then the scaling undone by dividing by ten while
// y*k exceeds 1 and by exp(w * ln 10) for the rest w.
namespace {

// Power in three steps: PowerBegin (special bases, range scaling, integer
// part of the exponent), the fractional factor, PowerFinish (reciprocal and
// undoing the scaling). Power and PowerBatch share the first and last.
struct PowerSteps {
  double x;  // the base after range scaling
  double r;  // x^floor(|y|)
  double a;  // the fractional part of |y|
  int k;     // number of range scalings
};

// False with `result` set when the power is known before the factor.
bool PowerBegin(double x, double y, PowerSteps& s, double& result) {
  if (x == 0) {
    result = 0;
    return false;
  }
  if (x < 0) {
    result = kNaN;
    return false;
  }
  if (std::isinf(x)) {
    // The steps below never finish for an infinite base; give the limit.
    result = std::isnan(y) ? kNaN : (y > 0 ? kInf : (y < 0 ? 0 : 1));
    return false;
  }

  // Range scaling of small bases.
  int k = 0;
  while (x < 0.001) {
    x = 10 * x;
    k = k + 1;
  }

  // Integer part of the exponent.
  double a = std::fabs(y);
  double r = 1;
  if (a < kRepeatedMultiplyLimit || std::isnan(a)) {
    while (a - 1 >= 0) {
      a = a - 1;
      r = r * x;
    }
  } else {
    // 2^63 stands for every larger (or infinite) exponent: the power has
    // reached 0, 1 or infinity long before.
    const double whole = std::floor(a);
    uint64_t n;
    if (whole >= 9223372036854775808.0) {
      n = uint64_t{1} << 63;
      a = std::isinf(a) ? 0.0 : a - whole;
    } else {
      n = static_cast<uint64_t>(whole);
      a = a - whole;
    }
    r = PowerBySquaring(x, n);
  }
  s = {x, r, a, k};
  return true;
}

// Whether the fractional factor Exp(a * Ln(x)) is needed. For a whole
// exponent (a == 0) it is Exp(+-0 * Ln(x)) == 1 exactly (x is finite here)
// and is skipped; a NaN base takes the factor 0 instead.
bool NeedsFactor(PowerSteps& s) {
  if (s.x > 0) return s.a != 0;
  if (std::isnan(s.x)) s.r = s.r * 0;
  return false;
}

double PowerFinish(const PowerSteps& s, double y) {
  double r = s.r;
  if (y < 0) {
    r = 1 / r;
  }

  // Undo the range scaling: divide by 10^(y*k).
  if (s.k > 0) {
    double w = y * s.k;
    while (w > 1) {
      if (IsFixedPointOfScaling(r)) return r;
      r = r / 10;
      w = w - 1;
    }
    if (IsFixedPointOfScaling(r)) return r;
    // A whole y * k always ends the loop at w == 1: ten as the series gives it.
    r = r / (w == 1 ? TenBySeries() : Exp(w * Ln10()));
  }
  return r;
}

}  // namespace

double Power(double x, double y) {
  PowerSteps s;
  double result;
  if (!PowerBegin(x, y, s, result)) return result;
  if (NeedsFactor(s)) s.r = s.r * Exp(s.a * internal::Ln(s.x));
  return PowerFinish(s, y);
}

#if defined(__SSE2__)

namespace {

constexpr size_t kLanes = 4;

// Four doubles as two SSE2 registers. Every operation is the lane-wise IEEE
// double operation, exactly what the scalar code does (no fused
// multiply-adds). A mask holds all ones in a lane for true.
struct D4 {
  __m128d lo;
  __m128d hi;
};

inline D4 Splat4(double v) { return {_mm_set1_pd(v), _mm_set1_pd(v)}; }
inline D4 Load4(const double* p) { return {_mm_loadu_pd(p), _mm_loadu_pd(p + 2)}; }
inline void Store4(double* p, D4 v) {
  _mm_storeu_pd(p, v.lo);
  _mm_storeu_pd(p + 2, v.hi);
}
inline D4 operator*(D4 a, D4 b) { return {_mm_mul_pd(a.lo, b.lo), _mm_mul_pd(a.hi, b.hi)}; }
inline D4 operator/(D4 a, D4 b) { return {_mm_div_pd(a.lo, b.lo), _mm_div_pd(a.hi, b.hi)}; }
inline D4 operator+(D4 a, D4 b) { return {_mm_add_pd(a.lo, b.lo), _mm_add_pd(a.hi, b.hi)}; }
inline D4 operator&(D4 a, D4 b) { return {_mm_and_pd(a.lo, b.lo), _mm_and_pd(a.hi, b.hi)}; }
// a & ~b
inline D4 AndNot(D4 a, D4 b) { return {_mm_andnot_pd(b.lo, a.lo), _mm_andnot_pd(b.hi, a.hi)}; }
// |v| as fabs gives it: the sign bit cleared (NaN stays NaN).
inline D4 Abs(D4 v) { return AndNot(v, Splat4(-0.0)); }
inline D4 Greater(D4 a, D4 b) { return {_mm_cmpgt_pd(a.lo, b.lo), _mm_cmpgt_pd(a.hi, b.hi)}; }
inline D4 LessEqual(D4 a, D4 b) { return {_mm_cmple_pd(a.lo, b.lo), _mm_cmple_pd(a.hi, b.hi)}; }
inline bool Any(D4 mask) { return (_mm_movemask_pd(mask.lo) | _mm_movemask_pd(mask.hi)) != 0; }

// LogSeriesSum on the lanes of `active` (others give 0): each lane adds the
// same terms in the same order and stops where the scalar series stops.
D4 LogSeriesSum4(D4 u, D4 active) {
  const D4 epsilon = Splat4(kSeriesEpsilon);
  D4 sum = Splat4(0.0);
  D4 power = Splat4(1.0);
  for (int n = 1; Any(active); ++n) {
    power = power * u;
    const D4 term = (power * Splat4((n % 2 == 1) ? 1.0 : -1.0)) / Splat4(static_cast<double>(n));
    if (n > 1) active = active & Greater(Abs(term), epsilon);
    // Adding +0 in the finished lanes leaves them as they are: the sum
    // starts at +0 and so is never -0.
    sum = sum + (term & active);
  }
  return sum;
}

// ExpSeries on the lanes of `active` (others give 0), likewise.
D4 ExpSeries4(D4 z, D4 active) {
  const D4 epsilon = Splat4(kSeriesEpsilon);
  D4 sum = Splat4(0.0);
  D4 power = Splat4(1.0);
  uint64_t factorial = 1;
  for (int n = 0; n < kExpTerms && Any(active); ++n) {
    if (n > 0) {
      power = power * z;
      factorial = factorial * static_cast<uint64_t>(n);
    }
    const D4 term = power / Splat4(static_cast<double>(factorial));
    active = AndNot(active, LessEqual(Abs(term), epsilon));
    sum = sum + (term & active);
  }
  return sum;
}

#if defined(__x86_64__) && defined(__GNUC__)
// The same two series on one AVX register per four lanes, for processors
// that have AVX2 (chosen at run time; FMA is not enabled, so nothing is
// contracted).
__attribute__((target("avx2"))) void LogSeriesSum4Avx2(const double* u, const double* active,
                                                       double* out) {
  const __m256d epsilon = _mm256_set1_pd(kSeriesEpsilon);
  const __m256d sign_bit = _mm256_set1_pd(-0.0);
  const __m256d lanes_u = _mm256_loadu_pd(u);
  __m256d mask = _mm256_loadu_pd(active);
  __m256d sum = _mm256_setzero_pd();
  __m256d power = _mm256_set1_pd(1.0);
  for (int n = 1; _mm256_movemask_pd(mask) != 0; ++n) {
    power = _mm256_mul_pd(power, lanes_u);
    const __m256d term =
        _mm256_div_pd(_mm256_mul_pd(power, _mm256_set1_pd((n % 2 == 1) ? 1.0 : -1.0)),
                      _mm256_set1_pd(static_cast<double>(n)));
    if (n > 1) {
      mask =
          _mm256_and_pd(mask, _mm256_cmp_pd(_mm256_andnot_pd(sign_bit, term), epsilon, _CMP_GT_OQ));
    }
    sum = _mm256_add_pd(sum, _mm256_and_pd(term, mask));
  }
  _mm256_storeu_pd(out, sum);
}

__attribute__((target("avx2"))) void ExpSeries4Avx2(const double* z, const double* active,
                                                    double* out) {
  const __m256d epsilon = _mm256_set1_pd(kSeriesEpsilon);
  const __m256d sign_bit = _mm256_set1_pd(-0.0);
  const __m256d lanes_z = _mm256_loadu_pd(z);
  __m256d mask = _mm256_loadu_pd(active);
  __m256d sum = _mm256_setzero_pd();
  __m256d power = _mm256_set1_pd(1.0);
  uint64_t factorial = 1;
  for (int n = 0; n < kExpTerms && _mm256_movemask_pd(mask) != 0; ++n) {
    if (n > 0) {
      power = _mm256_mul_pd(power, lanes_z);
      factorial = factorial * static_cast<uint64_t>(n);
    }
    const __m256d term = _mm256_div_pd(power, _mm256_set1_pd(static_cast<double>(factorial)));
    mask = _mm256_andnot_pd(_mm256_cmp_pd(_mm256_andnot_pd(sign_bit, term), epsilon, _CMP_LE_OQ),
                            mask);
    sum = _mm256_add_pd(sum, _mm256_and_pd(term, mask));
  }
  _mm256_storeu_pd(out, sum);
}

bool HasAvx2() {
  static const bool has = __builtin_cpu_supports("avx2");
  return has;
}
#else
bool HasAvx2() { return false; }
void LogSeriesSum4Avx2(const double*, const double*, double*) {}
void ExpSeries4Avx2(const double*, const double*, double*) {}
#endif

void LogSeriesSum4(const double* u, const double* active, double* out, bool avx2) {
  if (avx2) return LogSeriesSum4Avx2(u, active, out);
  Store4(out, LogSeriesSum4(Load4(u), Load4(active)));
}

void ExpSeries4(const double* z, const double* active, double* out, bool avx2) {
  if (avx2) return ExpSeries4Avx2(z, active, out);
  Store4(out, ExpSeries4(Load4(z), Load4(active)));
}

}  // namespace

namespace internal {

void PowerBatch(const double* x, double y, double* out, size_t n, bool allow_avx2) {
  const bool avx2 = allow_avx2 && HasAvx2();
  const double kTrue = std::bit_cast<double>(~uint64_t{0});
  for (size_t base = 0; base < n; base += kLanes) {
    const size_t lanes = n - base < kLanes ? n - base : kLanes;
    PowerSteps steps[kLanes];
    bool factor[kLanes] = {};
    bool any_factor = false;
    int ln_k[kLanes] = {};
    alignas(16) double u[kLanes] = {};
    alignas(16) double series[kLanes] = {};
    for (size_t l = 0; l < lanes; ++l) {
      double result;
      if (!PowerBegin(x[base + l], y, steps[l], result)) {
        out[base + l] = result;
      } else if (!NeedsFactor(steps[l])) {
        out[base + l] = PowerFinish(steps[l], y);
      } else {
        // The range reduction of the series logarithm; x is finite and > 0.
        factor[l] = any_factor = true;
        u[l] = LnReduce(steps[l].x, ln_k[l]);
        if (std::fabs(u[l]) > kSeriesEpsilon) series[l] = kTrue;
      }
    }
    if (!any_factor) continue;
    alignas(16) double sums[kLanes];
    LogSeriesSum4(u, series, sums, avx2);
    alignas(16) double z[kLanes] = {};
    alignas(16) double in_range[kLanes] = {};
    bool by_series[kLanes] = {};
    for (size_t l = 0; l < lanes; ++l) {
      if (!factor[l]) continue;
      z[l] = steps[l].a * (ln_k[l] + sums[l]);
      by_series[l] = z[l] >= kExpSeriesMin && z[l] <= kExpSeriesMax;
      if (by_series[l]) in_range[l] = kTrue;
    }
    alignas(16) double exps[kLanes];
    ExpSeries4(z, in_range, exps, avx2);
    for (size_t l = 0; l < lanes; ++l) {
      if (!factor[l]) continue;
      steps[l].r = steps[l].r * (by_series[l] ? exps[l] : Exp(z[l]));
      out[base + l] = PowerFinish(steps[l], y);
    }
  }
}

}  // namespace internal

#else

namespace internal {
void PowerBatch(const double* x, double y, double* out, size_t n, bool) {
  for (size_t i = 0; i < n; ++i) out[i] = Power(x[i], y);
}
}  // namespace internal

#endif

void PowerBatch(const double* x, double y, double* out, size_t n) {
  internal::PowerBatch(x, y, out, n, true);
}

template double Eotf<double>(double v, Transfer t);

double Oetf(double v, Transfer t) {
  using namespace internal;
  switch (t) {
    case LINEAR:
      return v;
    case SMPTE_170M:
      if (v < 0) return 0;
      if (v <= 0.018) return 4.5 * v;
      if (v > 1) return 1;
      return 1.099 * Power(v, 0.45) - 0.099;
    case GAMMA2_2:
    case GAMMA2_6:
    case GAMMA2_8:
      if (v < 0) return 0;
      if (v > 1) return 1;
      return Power(v, 1.0 / GammaOf(t));
    case ST2084: {
      const double p = Power(v, kSt2084M1);
      return Power((kSt2084C2 * p + kSt2084C1) / (kSt2084C3 * p + 1), kSt2084M2);
    }
    case HLG:
      if (v <= 0) return 0;
      if (v <= 0.08333333333333333) return Power(3 * v, 0.5);
      return kHlgA * Ln(12 * v - kHlgB) + kHlgC;
    default:
      // Unspecified, sRGB, the gamma-2.2-domain codes and unknown codes.
      if (v < 0) return 0;
      if (v <= 0.0031308) return 12.92 * v;
      if (v > 1) return 1;
      return 1.055 * Power(v, 0.4166666666666667) - 0.055;
  }
}

int CieLab::De2000(const CieLab& other, float& out) const {
  auto valid = [](const CieLab& c) {
    return std::isfinite(c.L) && c.L >= 0 && std::isfinite(c.a) && std::isfinite(c.b);
  };
  if (!valid(*this) || !valid(other)) {
    return -22;
  }
  constexpr double kPi = 3.14159265358979323846;
  constexpr double kTwoPi = 2 * kPi;
  constexpr double kPow25To7 = 6103515625.0;
  auto deg = [](double d) { return d * kPi / 180.0; };

  const double L1 = L, a1 = a, b1 = b;
  const double L2 = other.L, a2 = other.a, b2 = other.b;

  // Mean chroma of the inputs, in single precision.
  const float c1 = std::sqrt(a * a + b * b);
  const float c2 = std::sqrt(other.a * other.a + other.b * other.b);
  const float c_bar = (c1 + c2) * 0.5f;

  const double c_bar7 = std::pow(static_cast<double>(c_bar), 7.0);
  const double g = 0.5 * (1 - std::sqrt(c_bar7 / (c_bar7 + kPow25To7)));
  const double a1p = (1 + g) * a1;
  const double a2p = (1 + g) * a2;
  const double c1p = std::sqrt(a1p * a1p + b1 * b1);
  const double c2p = std::sqrt(a2p * a2p + b2 * b2);
  auto hue = [&](double bb, double ap) {
    if (bb == 0 && ap == 0) return 0.0;
    double h = std::atan2(bb, ap);
    if (h < 0) h += kTwoPi;
    return h;
  };
  const double h1p = hue(b1, a1p);
  const double h2p = hue(b2, a2p);

  const double dLp = L2 - L1;
  const double dCp = c2p - c1p;
  const bool achromatic = c1p * c2p == 0;
  double dhp = 0;
  if (!achromatic) {
    dhp = h2p - h1p;
    if (dhp > kPi) {
      dhp -= kTwoPi;
    } else if (dhp < -kPi) {
      dhp += kTwoPi;
    }
  }
  const float sin_half_dhp = std::sin(dhp / 2);
  const double dHp = 2 * std::sqrt(c1p * c2p) * sin_half_dhp;

  const double Lp_bar = (L1 + L2) / 2;
  const double Cp_bar = (c1p + c2p) / 2;
  double hp_bar;
  if (achromatic) {
    hp_bar = h1p + h2p;
  } else if (std::fabs(h1p - h2p) <= kPi) {
    hp_bar = (h1p + h2p) / 2;
  } else if (h1p + h2p < kTwoPi) {
    hp_bar = (h1p + h2p + kTwoPi) / 2;
  } else {
    hp_bar = (h1p + h2p - kTwoPi) / 2;
  }
  const float hp_bar_t = static_cast<float>(hp_bar);
  const double ht = hp_bar_t;
  const double t = 1 - 0.17 * std::cos(ht - deg(30)) + 0.24 * std::cos(2 * ht) +
                   0.32 * std::cos(3 * ht + deg(6)) - 0.20 * std::cos(4 * ht - deg(63));
  const double d_theta = deg(30) * std::exp(-std::pow((hp_bar - deg(275)) / deg(25), 2.0));
  const double cp_bar7 = std::pow(Cp_bar, 7.0);
  const double r_c = 2 * std::sqrt(cp_bar7 / (cp_bar7 + kPow25To7));
  const double l50 = (Lp_bar - 50) * (Lp_bar - 50);
  const double s_l = 1 + 0.015 * l50 / std::sqrt(20 + l50);
  const double s_c = 1 + 0.045 * Cp_bar;
  const double s_h = 1 + 0.015 * Cp_bar * t;
  const double r_t = -std::sin(2 * d_theta) * r_c;

  const double tl = dLp / s_l;
  const double tc = dCp / s_c;
  const double th = dHp / s_h;
  out = static_cast<float>(std::sqrt(tl * tl + tc * tc + th * th + r_t * tc * th));
  return 0;
}

}  // namespace lumetra::colormath
