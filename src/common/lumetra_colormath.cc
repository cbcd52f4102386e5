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

// PowerBatch. Every input of a batch has the same exponent, so the loop that
// splits it into its integer part and its fraction runs once per batch; the
// range scaling and its undoing (with lane masks), the integer power and both
// series then run on eight inputs at a time. Each lane does exactly the
// scalar steps, in the same order, on IEEE doubles. A lane the scalar code
// treats specially (a base that is 0, negative, infinite or not a number, an
// exponential argument outside the series' range) takes the scalar code for
// that step, and a run of equal inputs is raised once.
namespace {

// The exponent of a batch, split as PowerBegin splits it.
struct SharedExponent {
  double y;
  unsigned whole;   // floor(|y|): the number of multiplications
  double fraction;  // what the repeated subtraction of 1 leaves of |y|
};

// False when the exponent is for the scalar code alone: not a number, or so
// large that its integer part is raised by squaring.
bool SplitExponent(double y, SharedExponent& e) {
  double a = std::fabs(y);
  if (!(a < kRepeatedMultiplyLimit)) return false;
  unsigned whole = 0;
  while (a - 1 >= 0) {
    a = a - 1;
    ++whole;
  }
  e = {y, whole, a};
  return true;
}

void PowerBatchScalar(const double* x, double y, double* out, size_t n) {
  for (size_t i = 0; i < n; ++i) out[i] = Power(x[i], y);
}

}  // namespace

#if defined(__SSE2__)

// The eight-lane code passes generic vectors only between functions that are
// always inlined, so GCC's note on their calling convention does not apply.
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wpsabi"
#endif

namespace {

constexpr size_t kLanes = 8;

// The compiler's generic vectors of two, four and eight doubles: one SSE2,
// AVX2 or AVX-512 register. The eight-lane code below is written once over
// such a type D and compiled once per instruction set (PowerLanes*).
typedef double D2 __attribute__((vector_size(16)));
typedef double D4 __attribute__((vector_size(32)));
typedef double D8 __attribute__((vector_size(64)));

#define LUMETRA_LANES [[gnu::always_inline]] inline
// Runs over the registers of an eight-lane value, unrolled.
#define LUMETRA_EACH_PART(j) _Pragma("GCC unroll 8") for (int j = 0; j < F8<D>::kParts; ++j)

// Eight doubles in 8 / (doubles per D) registers, and eight lane masks (all
// ones for true). Every operation is the lane-wise IEEE operation; nothing is
// contracted (-ffp-contract=off).
template <class D>
struct F8 {
  static constexpr int kParts = static_cast<int>(kLanes * sizeof(double) / sizeof(D));
  D p[kParts];
};
template <class D>
struct M8 {
  using I = decltype(D{} < D{});
  I p[F8<D>::kParts];
};

// D at any double's address, as the compiler's unaligned vector loads and
// stores read and write it.
template <class D>
struct Unaligned {
  typedef D T __attribute__((aligned(8), may_alias));
};
template <class D>
LUMETRA_LANES F8<D> Load(const double* p) {
  constexpr size_t kWidth = sizeof(D) / sizeof(double);
  F8<D> r;
  LUMETRA_EACH_PART(j) r.p[j] = *reinterpret_cast<const typename Unaligned<D>::T*>(p + j * kWidth);
  return r;
}
template <class D>
LUMETRA_LANES void Store(double* p, const F8<D>& v) {
  constexpr size_t kWidth = sizeof(D) / sizeof(double);
  LUMETRA_EACH_PART(j) {
    auto* at = reinterpret_cast<typename Unaligned<D>::T*>(p + j * kWidth);
    *at = v.p[j];
  }
}

// v in every lane. (Through memory: a vector built from a variable in a
// function of the baseline target would be assembled lane by lane.)
template <class D>
LUMETRA_LANES F8<D> Splat(double v) {
  double lanes[kLanes];
  _Pragma("GCC unroll 8") for (size_t l = 0; l < kLanes; ++l) lanes[l] = v;
  return Load<D>(lanes);
}

#define LUMETRA_LANE_OP(op)                                         \
  template <class D>                                                \
  LUMETRA_LANES F8<D> operator op(const F8<D>& a, const F8<D>& b) { \
    F8<D> r;                                                        \
    LUMETRA_EACH_PART(j) r.p[j] = a.p[j] op b.p[j];                 \
    return r;                                                       \
  }
LUMETRA_LANE_OP(+)
LUMETRA_LANE_OP(-)
LUMETRA_LANE_OP(*)
LUMETRA_LANE_OP(/)
#undef LUMETRA_LANE_OP

#define LUMETRA_LANE_CMP(op)                                        \
  template <class D>                                                \
  LUMETRA_LANES M8<D> operator op(const F8<D>& a, const F8<D>& b) { \
    M8<D> r;                                                        \
    LUMETRA_EACH_PART(j) r.p[j] = a.p[j] op b.p[j];                 \
    return r;                                                       \
  }
LUMETRA_LANE_CMP(<)
LUMETRA_LANE_CMP(>)
LUMETRA_LANE_CMP(<=)
LUMETRA_LANE_CMP(>=)
#undef LUMETRA_LANE_CMP

template <class D>
LUMETRA_LANES M8<D> operator&(const M8<D>& a, const M8<D>& b) {
  M8<D> r;
  LUMETRA_EACH_PART(j) r.p[j] = a.p[j] & b.p[j];
  return r;
}
template <class D>
LUMETRA_LANES M8<D> operator|(const M8<D>& a, const M8<D>& b) {
  M8<D> r;
  LUMETRA_EACH_PART(j) r.p[j] = a.p[j] | b.p[j];
  return r;
}
template <class D>
LUMETRA_LANES M8<D> Not(const M8<D>& a) {
  M8<D> r;
  LUMETRA_EACH_PART(j) r.p[j] = ~a.p[j];
  return r;
}
// a & ~b
template <class D>
LUMETRA_LANES M8<D> AndNot(const M8<D>& a, const M8<D>& b) {
  M8<D> r;
  LUMETRA_EACH_PART(j) r.p[j] = a.p[j] & ~b.p[j];
  return r;
}
// v in the lanes of m, +0 elsewhere.
template <class D>
LUMETRA_LANES F8<D> Keep(const F8<D>& v, const M8<D>& m) {
  using I = typename M8<D>::I;
  F8<D> r;
  LUMETRA_EACH_PART(j) r.p[j] = (D)((I)v.p[j] & m.p[j]);
  return r;
}
// a in the lanes of m, b elsewhere.
template <class D>
LUMETRA_LANES F8<D> Select(const M8<D>& m, const F8<D>& a, const F8<D>& b) {
  using I = typename M8<D>::I;
  F8<D> r;
  LUMETRA_EACH_PART(j) { r.p[j] = (D)(((I)a.p[j] & m.p[j]) | ((I)b.p[j] & ~m.p[j])); }
  return r;
}
// |v| as fabs gives it: the sign bit cleared.
template <class D>
LUMETRA_LANES F8<D> Abs(const F8<D>& v) {
  using I = typename M8<D>::I;
  F8<D> r;
  LUMETRA_EACH_PART(j) { r.p[j] = (D)((I)v.p[j] & (I{} + std::numeric_limits<int64_t>::max())); }
  return r;
}

// Whether any lane of one register is set, by folding it in halves.
template <class I>
LUMETRA_LANES bool AnyLane(const I& v) {
  if constexpr (sizeof(I) == 64) {
    return AnyLane(__builtin_shufflevector(v, v, 0, 1, 2, 3) |
                   __builtin_shufflevector(v, v, 4, 5, 6, 7));
  } else if constexpr (sizeof(I) == 32) {
    return AnyLane(__builtin_shufflevector(v, v, 0, 1) | __builtin_shufflevector(v, v, 2, 3));
  } else {
    return (v[0] | v[1]) != 0;
  }
}
template <class D>
LUMETRA_LANES bool Any(const M8<D>& m) {
  auto acc = m.p[0];
  _Pragma("GCC unroll 8") for (int j = 1; j < F8<D>::kParts; ++j) acc = acc | m.p[j];
  return AnyLane(acc);
}

// -v: the sign bit flipped, as the unary minus of a double.
template <class D>
LUMETRA_LANES F8<D> Neg(const F8<D>& v) {
  using I = typename M8<D>::I;
  F8<D> r;
  LUMETRA_EACH_PART(j) { r.p[j] = (D)((I)v.p[j] ^ (I{} + std::numeric_limits<int64_t>::min())); }
  return r;
}

// LogSeriesSum on the lanes of `lanes` (+0 in the others): each lane adds
// the same terms in the same order and stops where the scalar series stops.
// The numerator u^n * (+-1) is carried as one product, starting from -1 and
// multiplied by -u, which differs from u^n only in the sign bit (as does
// u^n * (+-1)); n is carried as a sum of ones. A finished lane adds +0,
// which leaves it as it is (its sum starts at +0 and so is never -0), so
// whether any lane still runs is asked every fourth term only.
template <class D>
LUMETRA_LANES F8<D> LogSeriesSum8(const F8<D>& u, const M8<D>& lanes) {
  M8<D> active = lanes;
  F8<D> sum = Splat<D>(0.0);
  if (!Any(active)) return sum;
  const F8<D> one = Splat<D>(1.0);
  const F8<D> epsilon = Splat<D>(kSeriesEpsilon);
  const F8<D> minus_u = Neg(u);
  F8<D> numerator = Splat<D>(-1.0);
  F8<D> n = Splat<D>(0.0);
  for (int i = 1;; ++i) {
    numerator = numerator * minus_u;
    n = n + one;
    const F8<D> term = numerator / n;
    if (i > 1) active = active & (Abs(term) > epsilon);
    sum = sum + Keep(term, active);
    if (i % 4 == 0 && !Any(active)) break;
  }
  return sum;
}

// ExpSeries on the lanes of `lanes` (+0 in the others), likewise. n! is
// carried as a product of doubles: exact up to 19!, which is as far as the
// series goes.
template <class D>
LUMETRA_LANES F8<D> ExpSeries8(const F8<D>& z, const M8<D>& lanes) {
  M8<D> active = lanes;
  F8<D> sum = Splat<D>(0.0);
  if (!Any(active)) return sum;
  const F8<D> one = Splat<D>(1.0);
  const F8<D> epsilon = Splat<D>(kSeriesEpsilon);
  F8<D> power = one;
  F8<D> factorial = one;
  F8<D> n = Splat<D>(0.0);
  for (int i = 0; i < kExpTerms; ++i) {
    if (i > 0) {
      power = power * z;
      n = n + one;
      factorial = factorial * n;
    }
    const F8<D> term = power / factorial;
    active = AndNot(active, Abs(term) <= epsilon);
    sum = sum + Keep(term, active);
    if (i % 4 == 3 && !Any(active)) break;
  }
  return sum;
}

// Exp(z) in the lanes of `lanes` (+0 in the others): the series where z
// lies in its range, the scalar code elsewhere.
template <class D>
LUMETRA_LANES F8<D> Exp8(const F8<D>& z, const M8<D>& lanes) {
  const M8<D> by_series = lanes & (z >= Splat<D>(kExpSeriesMin)) & (z <= Splat<D>(kExpSeriesMax));
  F8<D> e = ExpSeries8(z, by_series);
  const M8<D> by_scalar = AndNot(lanes, by_series);
  if (Any(by_scalar)) {
    alignas(64) double zs[kLanes];
    alignas(64) double es[kLanes];
    alignas(64) double scalar[kLanes];
    Store(zs, z);
    Store(es, e);
    Store(scalar, Keep(Splat<D>(1.0), by_scalar));
    for (size_t l = 0; l < kLanes; ++l) {
      if (scalar[l] != 0) es[l] = Exp(zs[l]);
    }
    e = Load<D>(es);
  }
  return e;
}

// IsFixedPointOfScaling on the lanes: 0, infinite or not a number.
template <class D>
LUMETRA_LANES M8<D> FixedPointOfScaling8(const F8<D>& r) {
  const F8<D> a = Abs(r);
  return Not((a > Splat<D>(0.0)) & (a < Splat<D>(kInf)));
}

// PowerFinish on the lanes: the reciprocal for y < 0, then the scaling of
// k powers of ten undone where k > 0.
template <class D>
LUMETRA_LANES F8<D> PowerFinish8(const F8<D>& power, const F8<D>& k, double y) {
  using V = F8<D>;
  using M = M8<D>;
  V r = y < 0 ? Splat<D>(1.0) / power : power;
  // The lanes whose scaling is still to undo.
  M open = k > Splat<D>(0.0);
  if (!Any(open)) return r;
  const V one = Splat<D>(1.0);
  V w = Splat<D>(y) * k;
  for (;;) {
    const M loop = open & (w > one);
    if (!Any(loop)) break;
    const M fixed = loop & FixedPointOfScaling8(r);
    open = AndNot(open, fixed);
    const M step = AndNot(loop, fixed);
    r = Select(step, r / Splat<D>(10.0), r);
    w = Select(step, w - one, w);
  }
  open = AndNot(open, FixedPointOfScaling8(r));
  if (!Any(open)) return r;
  // Exp(1 * ln 10) where w is 1 is the TenBySeries divisor.
  const V ten_to_w = Exp8(w * Splat<D>(Ln10()), open);
  return Select(open, r / ten_to_w, r);
}

// The range scaling of PowerBegin: bases below 0.001 multiplied by ten,
// counted in k.
template <class D>
LUMETRA_LANES void ScaleRange8(F8<D>& base, F8<D>& k) {
  k = Splat<D>(0.0);
  for (M8<D> m = base < Splat<D>(0.001); Any(m); m = base < Splat<D>(0.001)) {
    base = Select(m, Splat<D>(10.0) * base, base);
    k = k + Keep(Splat<D>(1.0), m);
  }
}

// exp(fraction * ln(base)) on the lanes of `lanes`, with the series
// logarithm's range reduction into [0.1, 1] by lane masks.
template <class D>
LUMETRA_LANES F8<D> FractionalFactor8(const F8<D>& base, double fraction, const M8<D>& lanes) {
  using V = F8<D>;
  using M = M8<D>;
  V v = base;
  V ln_k = Splat<D>(0.0);
  for (M m = v < Splat<D>(0.1); Any(m); m = v < Splat<D>(0.1)) {
    v = Select(m, v * Splat<D>(internal::kE), v);
    ln_k = ln_k - Keep(Splat<D>(1.0), m);
  }
  for (M m = v > Splat<D>(1.0); Any(m); m = v > Splat<D>(1.0)) {
    v = Select(m, v / Splat<D>(internal::kE), v);
    ln_k = ln_k + Keep(Splat<D>(1.0), m);
  }
  const V u = v - Splat<D>(1.0);
  const V ln = ln_k + LogSeriesSum8(u, Abs(u) > Splat<D>(kSeriesEpsilon));
  return Exp8(Splat<D>(fraction) * ln, lanes);
}

// Power(x[i], e.y) for i in 0..n-1, in chunks of groups of eight lanes. The
// integer parts of a chunk's groups are raised together, so that four
// products (registers) are in flight at a time.
template <class D>
LUMETRA_LANES void PowerLanes(const double* x, const SharedExponent& e, double* out, size_t n) {
  using V = F8<D>;
  using M = M8<D>;
  constexpr size_t kGroups = F8<D>::kParts >= 4 ? 1 : 4 / F8<D>::kParts;
  constexpr size_t kChunk = kGroups * kLanes;
  for (size_t start = 0; start < n; start += kChunk) {
    const size_t lanes = n - start < kChunk ? n - start : kChunk;
    const size_t groups = (lanes + kLanes - 1) / kLanes;
    alignas(64) double in[kChunk];
    for (size_t l = 0; l < kChunk; ++l) in[l] = l < lanes ? x[start + l] : 1.0;

    V base[kGroups];
    V k[kGroups];
    V r[kGroups];
    M regular[kGroups];
    bool all_regular = true;
    _Pragma("GCC unroll 4") for (size_t g = 0; g < kGroups; ++g) {
      base[g] = Load<D>(in + g * kLanes);
      // Finite positive bases; the others are worked out by the scalar code
      // (and meanwhile computed as 1).
      regular[g] = (base[g] > Splat<D>(0.0)) & (base[g] < Splat<D>(kInf));
      all_regular = all_regular && !Any(Not(regular[g]));
      base[g] = Select(regular[g], base[g], Splat<D>(1.0));
      ScaleRange8(base[g], k[g]);
      r[g] = Splat<D>(1.0);
    }
    // The integer part of the exponent: the same multiplications in every
    // lane.
    for (unsigned i = 0; i < e.whole; ++i) {
      _Pragma("GCC unroll 4") for (size_t g = 0; g < kGroups; ++g) r[g] = r[g] * base[g];
    }
    alignas(64) double result[kChunk];
    for (size_t g = 0; g < groups; ++g) {
      // For a whole exponent the fractional factor is exactly 1 and skipped.
      if (e.fraction != 0) r[g] = r[g] * FractionalFactor8(base[g], e.fraction, regular[g]);
      Store(result + g * kLanes, PowerFinish8(r[g], k[g], e.y));
    }
    if (!all_regular) {
      for (size_t l = 0; l < lanes; ++l) {
        if (!(in[l] > 0 && in[l] < kInf)) result[l] = Power(in[l], e.y);
      }
    }
    for (size_t l = 0; l < lanes; ++l) out[start + l] = result[l];
  }
}

#undef LUMETRA_EACH_PART
#undef LUMETRA_LANES

void PowerLanesSse2(const double* x, const SharedExponent& e, double* out, size_t n) {
  PowerLanes<D2>(x, e, out, n);
}

#if defined(__x86_64__) && defined(__GNUC__)
// Chosen at run time on processors that have them (-ffp-contract=off keeps
// every multiplication and addition apart here too).
__attribute__((target("avx2"))) void PowerLanesAvx2(const double* x, const SharedExponent& e,
                                                    double* out, size_t n) {
  PowerLanes<D4>(x, e, out, n);
}
__attribute__((target("avx512f"))) void PowerLanesAvx512(const double* x, const SharedExponent& e,
                                                         double* out, size_t n) {
  PowerLanes<D8>(x, e, out, n);
}
#endif

}  // namespace

#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic pop
#endif

#endif  // __SSE2__

namespace internal {

bool PowerKernelAvailable(PowerKernel kernel) {
  switch (kernel) {
    case PowerKernel::kScalar:
      return true;
#if defined(__SSE2__)
    case PowerKernel::kSse2:
      return true;
#if defined(__x86_64__) && defined(__GNUC__)
    case PowerKernel::kAvx2: {
      static const bool has = [] {
        __builtin_cpu_init();  // may run before the library's constructors
        return __builtin_cpu_supports("avx2") != 0;
      }();
      return has;
    }
    case PowerKernel::kAvx512: {
      static const bool has = [] {
        __builtin_cpu_init();
        return __builtin_cpu_supports("avx512f") != 0;
      }();
      return has;
    }
#endif
#endif
    default:
      return false;
  }
}

PowerKernel BestPowerKernel() {
  static const PowerKernel best = [] {
    if (PowerKernelAvailable(PowerKernel::kAvx512)) return PowerKernel::kAvx512;
    if (PowerKernelAvailable(PowerKernel::kAvx2)) return PowerKernel::kAvx2;
    if (PowerKernelAvailable(PowerKernel::kSse2)) return PowerKernel::kSse2;
    return PowerKernel::kScalar;
  }();
  return best;
}

void PowerBatch(const double* x, double y, double* out, size_t n, PowerKernel kernel) {
  SharedExponent e;
  if (!PowerKernelAvailable(kernel) || !SplitExponent(y, e)) kernel = PowerKernel::kScalar;
  void (*lanes)(const double*, const SharedExponent&, double*, size_t) = nullptr;
  switch (kernel) {
#if defined(__SSE2__)
    case PowerKernel::kSse2:
      lanes = PowerLanesSse2;
      break;
#if defined(__x86_64__) && defined(__GNUC__)
    case PowerKernel::kAvx2:
      lanes = PowerLanesAvx2;
      break;
    case PowerKernel::kAvx512:
      lanes = PowerLanesAvx512;
      break;
#endif
#endif
    default:
      return PowerBatchScalar(x, y, out, n);
  }
  // Runs of equal inputs (a curve clipped at its peak, a flat segment) are
  // raised once where that pays: for exponents with a fraction (whole ones
  // cost a few multiplications) and inputs of which an eighth or more repeat
  // their predecessor. The lanes then get the distinct values of a chunk, in
  // order.
  if (e.fraction == 0) return lanes(x, e, out, n);
  size_t repeats = 0;
  for (size_t i = 1; i < n; ++i) {
    repeats += std::bit_cast<uint64_t>(x[i]) == std::bit_cast<uint64_t>(x[i - 1]) ? 1 : 0;
  }
  if (repeats * 8 < n) return lanes(x, e, out, n);
  constexpr size_t kChunk = 256;
  double distinct[kChunk];
  uint16_t slot[kChunk];
  for (size_t start = 0; start < n; start += kChunk) {
    const size_t count = n - start < kChunk ? n - start : kChunk;
    const double* in = x + start;
    distinct[0] = in[0];
    slot[0] = 0;
    size_t m = 0;
    for (size_t i = 1; i < count; ++i) {
      m += std::bit_cast<uint64_t>(in[i]) != std::bit_cast<uint64_t>(in[i - 1]) ? 1 : 0;
      distinct[m] = in[i];
      slot[i] = static_cast<uint16_t>(m);
    }
    lanes(distinct, e, distinct, m + 1);
    for (size_t i = 0; i < count; ++i) out[start + i] = distinct[slot[i]];
  }
}

}  // namespace internal

void PowerBatch(const double* x, double y, double* out, size_t n) {
  internal::PowerBatch(x, y, out, n, internal::BestPowerKernel());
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

namespace {

// Values handled per pass of OetfBatch (stack buffers).
constexpr size_t kOetfChunk = 256;

// For v[0..n-1] (n <= kOetfChunk): `branch(v, base, result)` either stores the
// final value in result and returns false, or stores the base of the power
// and returns true; those bases are raised to y in one batch and
// `finish(power)` gives their values. Reads v[i] before writing out[i].
template <typename Branch, typename Finish>
void PowerBranchBatch(const double* v, double* out, size_t n, double y, Branch branch,
                      Finish finish) {
  double bases[kOetfChunk];
  size_t index[kOetfChunk];
  size_t count = 0;
  for (size_t i = 0; i < n; ++i) {
    double value;
    if (branch(v[i], value)) {
      bases[count] = value;
      index[count++] = i;
    } else {
      out[i] = value;
    }
  }
  PowerBatch(bases, y, bases, count);
  for (size_t j = 0; j < count; ++j) out[index[j]] = finish(bases[j]);
}

// Linear segment below `knee` (slope `slope`), clamped to [0, 1], and
// scale * v^y - offset on the power branch: the sRGB and BT.709 encodings.
void EncodeWithKnee(const double* v, double* out, size_t n, double knee, double slope, double y,
                    double scale, double offset) {
  PowerBranchBatch(
      v, out, n, y,
      [knee, slope](double x, double& value) {
        if (x < 0) {
          value = 0;
        } else if (x <= knee) {
          value = slope * x;
        } else if (x > 1) {
          value = 1;
        } else {
          value = x;
          return true;
        }
        return false;
      },
      [scale, offset](double p) { return scale * p - offset; });
}

void OetfChunk(const double* v, Transfer t, double* out, size_t n) {
  using namespace internal;
  switch (t) {
    case LINEAR:
      for (size_t i = 0; i < n; ++i) out[i] = v[i];
      return;
    case SMPTE_170M:
      EncodeWithKnee(v, out, n, 0.018, 4.5, 0.45, 1.099, 0.099);
      return;
    case GAMMA2_2:
    case GAMMA2_6:
    case GAMMA2_8:
      PowerBranchBatch(
          v, out, n, 1.0 / GammaOf(t),
          [](double x, double& value) {
            value = x < 0 ? 0 : (x > 1 ? 1 : x);
            return !(x < 0) && !(x > 1);
          },
          [](double p) { return p; });
      return;
    case ST2084:
      PowerBatch(v, kSt2084M1, out, n);
      for (size_t i = 0; i < n; ++i)
        out[i] = (kSt2084C2 * out[i] + kSt2084C1) / (kSt2084C3 * out[i] + 1);
      PowerBatch(out, kSt2084M2, out, n);
      return;
    case HLG:
      for (size_t i = 0; i < n; ++i) out[i] = Oetf(v[i], t);
      return;
    default:
      EncodeWithKnee(v, out, n, 0.0031308, 12.92, 0.4166666666666667, 1.055, 0.055);
      return;
  }
}

}  // namespace

void OetfBatch(const double* v, Transfer t, double* out, size_t n) {
  for (size_t base = 0; base < n; base += kOetfChunk) {
    const size_t count = n - base < kOetfChunk ? n - base : kOetfChunk;
    OetfChunk(v + base, t, out + base, count);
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
