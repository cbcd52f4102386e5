#include "common/lumetra_flex_lut.h"

#include <android-base/logging.h>

#include <algorithm>
#include <bit>
#include <cfloat>
#include <cmath>
#include <limits>
#include <type_traits>

#include "common/utils.h"

namespace lumetra::colormath {
namespace {

constexpr double kInvGamma22 = 0.45454545454545453;
constexpr double kFitTolerance = 1e-6;

// Linear light (in units of 10000 nits) of the ST 2084 codes e[0..n-1], in
// place, the powers in batches.
void PqInvBatch(double* e, size_t n) {
  std::vector<double> p(n);
  PowerBatch(e, internal::kSt2084InvM2, p.data(), n);
  for (size_t i = 0; i < n; ++i) {
    double m = p[i] - internal::kSt2084C1;
    if (m <= 0) m = 0;
    e[i] = m / (internal::kSt2084C2 - internal::kSt2084C3 * p[i]);
  }
  PowerBatch(e, internal::kSt2084InvM1, e, n);
}

// ST 2084 codes of the sample grid of a 2^24-code input, as the HDR10
// sampling computes them, for linear and for gamma-2.2-domain input. They
// depend on nothing else, so they are computed once, when the library is
// loaded.
constexpr uint64_t kGridMaxIn = uint64_t{1} << 24;
constexpr size_t kGridSamples = (kGridMaxIn >> 13) + 1;

std::vector<double> BuildGridPq(bool gamma22) {
  std::vector<double> codes(kGridSamples);
  for (size_t i = 0; i < codes.size(); ++i) {
    const double x = static_cast<double>(i * 8192) / static_cast<double>(kGridMaxIn);
    const double in = gamma22 ? std::pow(x, 2.2) : x;
    codes[i] = in * 10000 / 10000;
  }
  OetfBatch(codes.data(), ST2084, codes.data(), codes.size());
  return codes;
}

const std::vector<double> kGridPqLinear = BuildGridPq(false);
const std::vector<double> kGridPqGamma22 = BuildGridPq(true);

const std::vector<double>& GridPq(bool gamma22) { return gamma22 ? kGridPqGamma22 : kGridPqLinear; }

// The knot fit's weight of sample i, e^(1 - 16 x) at its normalised input x.
double FitWeight(size_t i, uint32_t step, uint64_t max_in) {
  return std::exp(1.0 + (-16.0 * static_cast<double>(i) * static_cast<double>(step)) /
                            static_cast<double>(max_in));
}

// The weights of the 2^24-code curves of both sample spacings, computed when
// the library loads.
std::vector<double> BuildFitWeights(uint32_t step) {
  std::vector<double> weights((kGridMaxIn / step) + 1);
  for (size_t i = 0; i < weights.size(); ++i) weights[i] = FitWeight(i, step, kGridMaxIn);
  return weights;
}

const std::vector<double> kFitWeights8192 = BuildFitWeights(8192);
const std::vector<double> kFitWeights32768 = BuildFitWeights(32768);

const std::vector<double>& FitWeights(uint32_t step) {
  return step == 8192 ? kFitWeights8192 : kFitWeights32768;
}

// The ST 2084 code of 0 nits, and the stand-in for a knee denominator of 0.
double PqOfBlack() {
  static const double e0 = Power(internal::kSt2084C1, internal::kSt2084M2);
  return e0;
}
double KneeDenominatorAtOne() {
  static const double den = Power(10, -8);
  return den;
}

}  // namespace

// ---------------------------------------------------------------------------
// PosXYGenerator

template <size_t N, typename T, uint32_t Step>
PosXYGenerator<N, T, Step>::PosXYGenerator(uint64_t max_in)
    : samples_((max_in >> std::countr_zero(Step)) + 1, T{0}), max_in_(max_in) {}

template <size_t N, typename T, uint32_t Step>
PosXYGenerator<N, T, Step>::PosXYGenerator(uint64_t max_in, std::vector<T> samples)
    : samples_(std::move(samples)), max_in_(max_in) {}

template <size_t N, typename T, uint32_t Step>
void PosXYGenerator<N, T, Step>::FillWeights() {
  if constexpr (std::is_same_v<T, double>) {
    const std::vector<double>& table = FitWeights(Step);
    if (max_in_ == kGridMaxIn && samples_.size() == table.size()) {
      weights_ = table;
      return;
    }
  }
  weights_.resize(samples_.size());
  for (size_t i = 0; i < weights_.size(); ++i) {
    weights_[i] = static_cast<T>(FitWeight(i, Step, max_in_));
  }
}

template <size_t N, typename T, uint32_t Step>
T PosXYGenerator<N, T, Step>::GetInterpError(uint32_t a, uint32_t b) {
  const uint32_t n = (b - a) / Step;
  const uint32_t ia = a / Step;
  if (b < a || static_cast<uint64_t>(ia) + n >= samples_.size()) {
    LOG(ERROR) << "GetInterpError: interval " << a << " to " << b << " outside the curve";
    return std::numeric_limits<T>::quiet_NaN();
  }
  return InterpError(a, b);
}

template <size_t N, typename T, uint32_t Step>
inline T PosXYGenerator<N, T, Step>::InterpError(uint32_t a, uint32_t b) {
  const uint32_t n = (b - a) / Step;
  if (n == 0) return 0;
  const uint32_t ia = a / Step;
  // Intervals of a power-of-two number of samples between sample codes (all
  // a fit builds) are remembered; any other is measured each time.
  if (a % Step != 0 || (b - a) % Step != 0 || (n & (n - 1)) != 0) return MeasureInterpError(ia, n);
  if (memo_known_.empty()) {
    memo_widths_ = static_cast<uint32_t>(std::bit_width(samples_.size() - 1));
    memo_known_.assign(samples_.size() * memo_widths_, 0);
    // Read only where memo_known_ is set, so left uninitialised.
    memo_.reset(new T[memo_known_.size()]);
  }
  const size_t slot =
      static_cast<size_t>(ia) * memo_widths_ + static_cast<size_t>(std::countr_zero(n));
  if (memo_known_[slot] == 0) {
    memo_[slot] = MeasureInterpError(ia, n);
    memo_known_[slot] = 1;
  }
  return memo_[slot];
}

template <size_t N, typename T, uint32_t Step>
T PosXYGenerator<N, T, Step>::MeasureInterpError(uint32_t ia, uint32_t n) {
  if (weights_.size() != samples_.size()) FillWeights();
  T err = 0;
  const T ya = samples_[ia];
  const T yb = samples_[ia + n];
  const T step = static_cast<T>(Step);
  if ((n & (n - 1)) == 0) {
    // Dividing by 2^m and multiplying by 2^-m round the same real number.
    const T inv_n = T{1} / static_cast<T>(n);
    for (uint32_t j = 0; j <= n; ++j) {
      const T line = ya + (yb - ya) * static_cast<T>(j) * inv_n;
      err += weights_[ia + j] * step * std::fabs(line - samples_[ia + j]);
    }
  } else {
    for (uint32_t j = 0; j <= n; ++j) {
      const T line = ya + (yb - ya) * static_cast<T>(j) / static_cast<T>(n);
      err += weights_[ia + j] * step * std::fabs(line - samples_[ia + j]);
    }
  }
  return err;
}

template <size_t N, typename T, uint32_t Step>
void PosXYGenerator<N, T, Step>::GeneratePosXY() {
  constexpr size_t kIntervals = N - 1;
  const uint64_t needed = (max_in_ / Step) + 1;
  if (samples_.size() < needed) {
    LOG(ERROR) << "GeneratePosXY: curve size " << samples_.size() << " is less than " << needed;
    return;
  }
  memo_known_.assign(memo_known_.size(), 0);
  FillWeights();

  const uint64_t width0 = max_in_ / kIntervals;
  for (size_t k = 0; k < N; ++k) posx_[k] = static_cast<uint32_t>(k * width0);
  posx_[N - 1] = static_cast<uint32_t>(max_in_);

  for (size_t iteration = 0; iteration < kIntervals; ++iteration) {
    // The interval whose halving lowers the error most.
    T best_gain = 0;
    size_t split = 0;
    uint32_t mid = posx_[0] + (posx_[1] - posx_[0]) / 2;
    for (size_t k = 0; k < kIntervals; ++k) {
      const uint32_t width = posx_[k + 1] - posx_[k];
      if (width <= Step) continue;
      const uint32_t m = posx_[k] + width / 2;
      const T gain = InterpError(posx_[k], posx_[k + 1]) - InterpError(posx_[k], m) -
                     InterpError(m, posx_[k + 1]);
      if (gain > best_gain) {
        best_gain = gain;
        split = k;
        mid = m;
      }
    }

    // The knot between two equal intervals whose removal costs least.
    T best_cost = std::numeric_limits<T>::max();
    size_t merge = 0;
    for (size_t j = 1; j < kIntervals; ++j) {
      if (j == split || j == split + 1) continue;
      if (posx_[j] - posx_[j - 1] != posx_[j + 1] - posx_[j]) continue;
      const T cost = InterpError(posx_[j - 1], posx_[j + 1]) - InterpError(posx_[j - 1], posx_[j]) -
                     InterpError(posx_[j], posx_[j + 1]);
      if (cost < best_cost) {
        best_cost = cost;
        merge = j;
      }
    }

    if (best_gain - best_cost <= kFitTolerance) break;

    if (merge < split) {
      for (size_t i = merge; i < split; ++i) posx_[i] = posx_[i + 1];
      posx_[split] = mid;
    } else {
      for (size_t i = merge; i > split + 1; --i) posx_[i] = posx_[i - 1];
      posx_[split + 1] = mid;
    }
  }

  for (size_t k = 0; k < N; ++k) gains_[k] = samples_[posx_[k] / Step];
  memo_.reset();
  memo_known_.clear();
  weights_.clear();
}

template <size_t N, typename T, uint32_t Step>
int PosXYGenerator<N, T, Step>::GetHpLut(std::vector<float>& lut) const {
  const size_t n = lut.size();
  const size_t m = samples_.size();
  if (((n - 1) & (n - 2)) != 0) {
    LOG(ERROR) << "GetHpLut"
               << ": input lut size not 2^k + 1";
    return -22;
  }
  if (m == 0) {
    LOG(ERROR) << "GetHpLut"
               << ": curve is empty";
    return -22;
  }
  if (n < m) {
    const size_t stride = n == 1 ? 0 : (m - 1) / (n - 1);
    if (m - 1 != stride * (n - 1)) {
      LOG(ERROR) << "GetHpLut"
                 << ": curve size " << m << " is not multiple of lut size " << n;
      return -22;
    }
    for (size_t i = 0; i < n; ++i) lut[i] = static_cast<float>(samples_[i * stride]);
  } else if (n == m) {
    for (size_t i = 0; i < n; ++i) lut[i] = static_cast<float>(samples_[i]);
  } else {
    const size_t stride = m == 1 ? 0 : (n - 1) / (m - 1);
    if (n - 1 != stride * (m - 1)) {
      LOG(ERROR) << "GetHpLut"
                 << ": lut size " << n << " is not multiple of curve size " << m;
      return -22;
    }
    lut[0] = static_cast<float>(samples_[0]);
    for (size_t j = 1; j < m; ++j) {
      const float step =
          static_cast<float>((samples_[j] - samples_[j - 1]) / static_cast<double>(stride));
      const size_t base = (j - 1) * stride;
      for (size_t k = 1; k < stride; ++k) lut[base + k] = lut[base + k - 1] + step;
      lut[j * stride] = static_cast<float>(samples_[j]);
    }
  }
  return 0;
}

// ---------------------------------------------------------------------------
// TmPosXYGenerator

template <size_t N, typename T>
TmPosXYGenerator<N, T>::TmPosXYGenerator(Transfer tf, Tonemap, unsigned max_in, float src_nits,
                                         float tgt_nits, const Lut1dXY& tm_curve,
                                         const Lut1dXY& post_curve, float lux,
                                         CorvoAmbientTmParams* ambient, bool skip_fit, bool)
    : PosXYGenerator<N, T, 8192>(max_in) {
  auto& samples = this->samples_;
  if (ambient != nullptr && ambient->GenerateAmbientRangeCurves(lux, tgt_nits) != 0)
    LOG(WARNING) << "couldn't generate ambient tuning curve";
  const float target = tgt_nits;

  // BT.2390 EETF constants; the target black level is the source's (0 nits).
  const double e0 = PqOfBlack();
  // The ST 2084 codes of the source and target peaks, in one batch.
  double peaks[2] = {src_nits <= 0 ? 1.0 : static_cast<double>(src_nits) / 10000.0,
                     static_cast<double>(target) / 10000.0};
  OetfBatch(peaks, ST2084, peaks, 2);
  const double pq_src = peaks[0];
  const double range = pq_src - e0;
  const double max_lum = (peaks[1] - e0) / range;
  const double ks = utils::ClampKeepNan(1.5 * max_lum - 0.5, 0.0, 1.0);
  const double min_lum = 0;
  const double ks_den = ks == 1 ? KneeDenominatorAtOne() : 1 - ks;

  const uint32_t code = static_cast<uint32_t>(tf);
  const bool gamma22 = code == 9 || code == 10;
  const bool hlg = code == 8 || code == 10;
  const bool pq = code == 7 || code == 9;
  const bool use_tm_curve = tm_curve.Size() >= 2;
  const bool use_post_curve = post_curve.Size() >= 2;
  const bool use_ambient = ambient != nullptr && !ambient->Empty() && ambient->Valid();
  const std::vector<double>* grid_pq =
      pq && !use_tm_curve && max_in == kGridMaxIn ? &GridPq(gamma22) : nullptr;
  const float ambient_target_code = use_ambient ? ambient->LookupTargetCode(target) : 0.0f;
  const float hlg_gamma = static_cast<float>(
      0.42 * std::log10(static_cast<double>(target) / 1000.0) + static_cast<double>(1.2f));
  if (!hlg && !pq && samples.size() >= 2)
    LOG(WARNING) << "unsupported transfer for tone mapping " << code;

  const auto input = [max_in, gamma22](size_t i) {
    const double x = static_cast<double>(i * 8192) / static_cast<double>(max_in);
    return gamma22 ? std::pow(x, 2.2) : x;
  };
  // The BT.2390 curve's output in nits per sample, computed in a pass of its
  // own so that its powers run in batches.
  std::vector<double> eetf;
  if (pq && !use_tm_curve && samples.size() >= 2) {
    eetf.resize(samples.size());
    // The ST 2084 codes of the inputs: the shared grid, or encoded here in
    // one batch.
    std::vector<double> own_pq;
    if (grid_pq == nullptr) {
      own_pq.resize(samples.size());
      for (size_t i = 1; i < own_pq.size(); ++i) own_pq[i] = input(i) * 10000 / 10000;
      OetfBatch(own_pq.data() + 1, ST2084, own_pq.data() + 1, own_pq.size() - 1);
      grid_pq = &own_pq;
    }
    // E1 per sample and, at or above the knee, t; then t^2, t^3 and
    // (1 - E2)^4, each power over all samples at once (1 stands in for t
    // below the knee).
    const size_t n = samples.size();
    std::vector<double> t(n, 1.0);
    std::vector<double> t2(n);
    std::vector<double> t3(n);
    for (size_t i = 1; i < n; ++i) {
      const double pq_in = (*grid_pq)[i];
      // Inputs above the source peak are the peak: the EETF is only
      // defined on [0, 1], and beyond it E2 overshoots the target or turns
      // to NaN (black).
      const double e1 = std::min((pq_in - e0) / range, 1.0);
      eetf[i] = e1;
      if (e1 >= ks) t[i] = (e1 - ks) / ks_den;
    }
    PowerBatch(t.data() + 1, 2, t2.data() + 1, n - 1);
    PowerBatch(t.data() + 1, 3, t3.data() + 1, n - 1);
    for (size_t i = 1; i < n; ++i) {
      const double e1 = eetf[i];
      if (e1 >= ks) {
        eetf[i] =
            ((ks * ((2 * t3[i] - 3 * t2[i]) + 1)) + ((1 - ks) * ((t3[i] - 2 * t2[i]) + t[i]))) +
            max_lum * (3 * t2[i] - 2 * t3[i]);
      }
      t[i] = 1 - eetf[i];
    }
    PowerBatch(t.data() + 1, 4, t.data() + 1, n - 1);
    for (size_t i = 1; i < n; ++i) {
      const double e3 = eetf[i] + min_lum * t[i];
      eetf[i] = utils::ClampKeepNan(e0 + range * e3, 0.0, 1.0);
    }
    PqInvBatch(eetf.data() + 1, eetf.size() - 1);
    // Then the luminance in nits, through the post curve and the ambient
    // look-up (also in batches).
    std::vector<float> ambient_nits(use_ambient ? eetf.size() : 0);
    size_t post_hint = 0;
    for (size_t i = 1; i < eetf.size(); ++i) {
      double nits = utils::ClampKeepNan(eetf[i] * 10000, 0.0, 10000.0);
      if (use_post_curve) nits = post_curve.Evaluate(static_cast<float>(nits), post_hint);
      eetf[i] = nits;
      if (use_ambient) ambient_nits[i] = static_cast<float>(nits);
    }
    if (use_ambient) {
      ambient->LookupWithTargetCode(ambient_nits.data() + 1, ambient_nits.size() - 1,
                                    ambient_target_code);
      for (size_t i = 1; i < eetf.size(); ++i) eetf[i] = ambient_nits[i];
    }
  }

  // The BT.2390 curve has its outputs already; the others work from the
  // input. An output equal to the previous one has the same gamma-2.2
  // encoding.
  const bool needs_input = hlg || !pq || use_tm_curve;
  bool have_last = false;
  float last_out = 0;
  float last_encoded = 0;
  size_t tm_hint = 0;
  for (size_t i = 1; i < samples.size(); ++i) {
    const double x = static_cast<double>(i * 8192) / static_cast<double>(max_in);
    const double in = needs_input ? input(i) : 0.0;
    float out;
    if (hlg) {
      out = std::pow(static_cast<float>(in), hlg_gamma);
    } else if (pq) {
      const double nits = use_tm_curve ? tm_curve.Evaluate(in * 10000, tm_hint) : eetf[i];
      out = static_cast<float>(nits) / target;
    } else {
      out = static_cast<float>(in);
    }
    if (gamma22) {
      if (!have_last || std::bit_cast<uint32_t>(out) != std::bit_cast<uint32_t>(last_out)) {
        have_last = true;
        last_out = out;
        last_encoded = static_cast<float>(std::pow(static_cast<double>(out), kInvGamma22));
      }
      out = last_encoded;
    }
    samples[i] = static_cast<double>(out) / x;
  }
  if (samples.size() >= 2) samples[0] = samples[1];
  if (!skip_fit) this->GeneratePosXY();
}

// ---------------------------------------------------------------------------
// Hdr10PlusTmPosXYGenerator

template <size_t N, typename T>
Hdr10PlusTmPosXYGenerator<N, T>::Hdr10PlusTmPosXYGenerator(
    Transfer tf, unsigned max_in, uint16_t knee_x, uint16_t, std::vector<uint16_t> anchors,
    unsigned targeted_nits, unsigned content_peak, float target_nits, float lux,
    CorvoAmbientTmParams* ambient, bool skip_fit, bool)
    : PosXYGenerator<N, T, 32768>(max_in) {
  auto& samples = this->samples_;
  float lp = target_nits;
  const float lt = static_cast<float>(targeted_nits);
  const float lc = static_cast<float>(content_peak) / 10.0f;
  if (!(lp > 0)) {
    LOG(WARNING) << "hdr10+ display max nits is 0, using 1000";
    lp = 1000;
  }

  std::vector<float> a;
  for (uint16_t v : anchors) {
    if (v == 0) break;
    a.push_back(static_cast<float>(v) / 1023.0f);
  }

  // Knee point and anchors blended toward the straight line when the content
  // is brighter than the panel.
  float kx_adapted = 0;
  float ky_adapted = 0;
  std::vector<float> adapted;
  if (lc > lp) {
    const float kx = static_cast<float>(knee_x) / 4095.0f;
    float w;
    float c;
    if (lp > lt) {
      w = (lc - lp) / (lc - lt);
      c = 0.5f;
    } else {
      c = 0;
      w = lp > 100 ? (lp - 100) / (lt - 100) : 0.0f;
    }
    w = std::clamp(w, 0.0f, 1.0f);
    kx_adapted = std::clamp(w * kx + (1 - w) * c, 1e-4f, 1.0f);
    ky_adapted = std::min(kx_adapted * lc / lp, 1.0f);
    const float order = static_cast<float>(a.size() + 1);
    const float p1 = ky_adapted < 1
                         ? ky_adapted * (1 - kx_adapted) / (kx_adapted * order * (1 - ky_adapted))
                         : 1.0f;
    if (!a.empty()) a[0] = std::clamp(p1, 0.0f, 1.0f);
    // In double but for w * a_j; 1 - w is formed in double as well.
    const double one_minus_w = 1.0 - static_cast<double>(w);
    for (size_t j = 0; j < a.size(); ++j) {
      adapted.push_back(static_cast<float>(one_minus_w * static_cast<double>(j + 1) /
                                               static_cast<double>(a.size() + 1) +
                                           static_cast<double>(w * a[j])));
    }
  }

  if (ambient != nullptr && ambient->GenerateAmbientRangeCurves(lux, lp) != 0)
    LOG(WARNING) << "couldn't generate ambient tuning curve";
  const bool use_ambient = ambient != nullptr && !ambient->Empty() && ambient->Valid();
  const float ambient_target_code = use_ambient ? ambient->LookupTargetCode(lp) : 0.0f;

  const double s = lc > lp ? static_cast<double>(10000.0f / lc) : 1.0;
  const double linear_scale = static_cast<double>(10000.0f / lp);
  const double knee_slope = static_cast<double>(ky_adapted / kx_adapted);
  const unsigned order = static_cast<unsigned>(adapted.size() + 1);
  std::vector<double> binomials(order + 1);
  for (unsigned k = 0; k <= order; ++k) binomials[k] = internal::Binomial(order, k);
  const float ambient_boost = std::fabs(lc) < FLT_EPSILON ? 1.2f : std::clamp(lp / lc, 1.0f, 1.2f);
  const bool gamma22 = static_cast<uint32_t>(tf) == 9;

  // The curve per sample, then the ambient look-up of all samples in one
  // batch, then the output.
  std::vector<double> curve(samples.size());
  for (size_t i = 1; i < samples.size(); ++i) {
    const double x = static_cast<double>(i * 32768) / static_cast<double>(max_in);
    const double in = gamma22 ? std::pow(x, 2.2) : x;
    double r;
    if (lc <= lp) {
      r = in * linear_scale;
    } else {
      const double e = in * s;
      if (e >= 1) {
        r = 1;
      } else if (e <= kx_adapted) {
        r = e * knee_slope;
      } else {
        const double t = (e - kx_adapted) / (1.0 - kx_adapted);
        double b = 0;
        for (unsigned k = 1; k < order; ++k) {
          b += binomials[k] * std::pow(t, k) * std::pow(1 - t, order - k) * adapted[k - 1];
        }
        b += std::pow(t, order);
        r = ky_adapted + (1.0 - ky_adapted) * b;
      }
    }
    curve[i] = r;
  }
  if (use_ambient && samples.size() >= 2) {
    std::vector<float> nits(samples.size());
    for (size_t i = 1; i < samples.size(); ++i) nits[i] = static_cast<float>(curve[i]) * lp;
    ambient->LookupWithTargetCode(nits.data() + 1, nits.size() - 1, ambient_target_code);
    const float g = ambient->GainFactor();
    for (size_t i = 1; i < samples.size(); ++i) {
      float n = nits[i] * (ambient_boost * g + (1 - g));
      // Into [0, Lp]; written out so that a tuning whose luminance range lies
      // below 0 (and so Lp) cannot break the order of the bounds.
      n = n < 0 ? 0.0f : std::min(n, lp);
      curve[i] = n / lp;
    }
  }
  for (size_t i = 1; i < samples.size(); ++i) {
    const double x = static_cast<double>(i * 32768) / static_cast<double>(max_in);
    const double r = curve[i];
    double out = gamma22 ? std::pow(r, kInvGamma22) : r;
    out = std::min(out, 1.0);
    samples[i] = out / x;
  }
  if (samples.size() >= 2) samples[0] = samples[1];
  if (!skip_fit) this->GeneratePosXY();
}

template class PosXYGenerator<33, double, 8192>;
template class PosXYGenerator<33, double, 32768>;
template class TmPosXYGenerator<33, double>;
template class Hdr10PlusTmPosXYGenerator<33, double>;

}  // namespace lumetra::colormath
