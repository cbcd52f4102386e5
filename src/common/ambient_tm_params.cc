/*
 * Maps luminances through a tone curve chosen by ambient light, working on ST 2084 (PQ) codes.
 * Tuning entries are kept by lux; a generation step picks the entries around a given lux, samples
 * their Bezier control points and prepares a blended curve together with a range for the target
 * luminance. The look-ups read that prepared state and leave luminances unchanged while it is not
 * valid. Adding an entry makes it invalid, so a generation must succeed between adding and looking
 * up. Both curve axes are fractions of the target's PQ code.
 */
#include "common/ambient_tm_params.h"

#include <android-base/logging.h>

#include <algorithm>
#include <cfloat>
#include <cmath>
#include <iterator>

#include "common/lumetra_colormath.h"
#include "common/utils.h"
#include "platform/trace.h"

namespace lumetra::colormath {
namespace {

constexpr float kBezierStep = 0.025f;

bool AllFinite(const std::vector<float>& values) {
  for (float v : values)
    if (!std::isfinite(v)) return false;
  return true;
}

// ST 2084 encoding of v (in units of 10000 nits) with single-precision steps.
float PqEncode(float v) {
  // The float casts between the steps are part of the result, and the batch look-up repeats them
  // in the same places. At v = 1 (10000 nits) p is 1 and numerator and denominator are both
  // 19.6875, which gives code 1.
  const float p = static_cast<float>(Power(v, internal::kSt2084M1));
  const float num =
      static_cast<float>(internal::kSt2084C2) * p + static_cast<float>(internal::kSt2084C1);
  const double den = internal::kSt2084C3 * static_cast<double>(p) + 1.0;
  const float ratio = static_cast<float>(static_cast<double>(num) / den);
  return static_cast<float>(Power(ratio, internal::kSt2084M2));
}

// The Bezier sampling's t values, 0 and then steps of 0.025 added in single
// precision while t is at most 1 (41 of them, the last 0.99999958).
std::vector<float> BezierSteps() {
  std::vector<float> steps;
  float t = 0;
  do {
    steps.push_back(t);
    t = t + kBezierStep;
  } while (!(t > 1.0f));
  return steps;
}

// The weight of control point i of m + 1 at t, in single precision.
float BezierWeight(unsigned m, unsigned i, float t) {
  // pow gives 1 for a zero exponent even when the base is 0. At t = 0 control point 0 therefore
  // has weight 1 and the others 0, so sampling starts exactly on the first point.
  const double one_minus_t = static_cast<double>(1.0f - t);
  return static_cast<float>(
      std::pow(one_minus_t, static_cast<double>(m - i)) *
      (std::pow(static_cast<double>(t), static_cast<double>(i)) * internal::Binomial(m, i)));
}

// The weights of every step for every number of control points an entry can
// have, computed when the library loads: weights[m][step * (m + 1) + i].
std::vector<std::vector<float>> BuildBezierWeights() {
  const std::vector<float> steps = BezierSteps();
  std::vector<std::vector<float>> weights(CorvoAmbientTmParams::kMaxControlPoints);
  for (unsigned m = 0; m < weights.size(); ++m) {
    for (float t : steps) {
      // Each step adds m + 1 weights in a row: for m = 2, the weight of point 1 at step 3 is at 3
      // * 3 + 1 = 10. SampleBezier relies on this order.
      for (unsigned i = 0; i <= m; ++i) weights[m].push_back(BezierWeight(m, i, t));
    }
  }
  return weights;
}

// These are filled by dynamic initialization, so a static initializer in another source file must
// not count on them.
const std::vector<float> kBezierSteps = BezierSteps();
const std::vector<std::vector<float>> kBezierWeights = BuildBezierWeights();

}  // namespace

// Entries with too many points, unequal point counts or a value that is not finite are dropped
// silently and leave the state as it was. The first entry for a lux value wins; a later one is
// ignored, yet still makes the generated state invalid.
void CorvoAmbientTmParams::AddTuningLut(float lux, float nits_min, float nits_max,
                                        float gain_factor_10plus, std::vector<float>&& input_points,
                                        std::vector<float>&& output_points) {
  if (input_points.size() > kMaxControlPoints || input_points.size() != output_points.size())
    return;
  // A NaN lux would also break the ordering the map needs for its keys.
  if (!std::isfinite(lux) || !std::isfinite(nits_min) || !std::isfinite(nits_max) ||
      !std::isfinite(gain_factor_10plus) || !AllFinite(input_points) || !AllFinite(output_points))
    return;
  if (tuning_luts_.find(lux) == tuning_luts_.end()) {
    AmbientTuningLut entry;
    entry.lux = lux;
    entry.nits_min = nits_min;
    entry.nits_max = nits_max;
    entry.gain_factor_10plus = gain_factor_10plus;
    entry.input_points = std::move(input_points);
    entry.output_points = std::move(output_points);
    tuning_luts_.emplace(lux, std::move(entry));
  }
  valid_ = false;
  changed_ = true;
}

// Adds one node per step, each a weighted sum of the control points. With inputs 0 and 1 and
// outputs 0 and 0.8, step 20 (t about 0.5) gives about (0.5, 0.4). Without control points every
// sample is (0, 0).
void CorvoAmbientTmParams::SampleBezier(const AmbientTuningLut& entry, Lut1dXY& curve) {
  const size_t n = entry.input_points.size();
  const unsigned m = n > 0 ? static_cast<unsigned>(n - 1) : 0;
  const std::vector<float>* table =
      n > 0 && m < kBezierWeights.size() ? &kBezierWeights[m] : nullptr;
  for (size_t step = 0; step < kBezierSteps.size(); ++step) {
    float x = 0;
    float y = 0;
    for (unsigned i = 0; i < n; ++i) {
      const float c =
          table != nullptr ? (*table)[step * (m + 1) + i] : BezierWeight(m, i, kBezierSteps[step]);
      x += c * entry.input_points[i];
      y += c * entry.output_points[i];
    }
    curve.AddNode(x, y);  // non-increasing samples are dropped
  }
}

// Clears valid_ first, so after a -22 return the look-ups pass luminances through. target_nits is
// read and written back, moved into the range of the chosen entries.
int CorvoAmbientTmParams::GenerateAmbientRangeCurves(float lux, float& target_nits) {
  platform::TraceSection trace("GenerateAmbientRangeCurves");
  valid_ = false;
  if (tuning_luts_.empty()) return -22;
  if (std::isnan(lux)) {
    LOG(ERROR) << "ambient lux is not a number error: " << -22;
    return -22;
  }

  auto lower = tuning_luts_.begin();
  auto upper = lower;
  const auto last = std::prev(tuning_luts_.end());
  if (lux <= tuning_luts_.begin()->first) {
    // Both brackets are the first entry.
  } else if (lux > last->first) {
    lower = upper = last;
  } else {
    // lux lies above the first key and not above the last, so lower_bound finds an entry and that
    // entry has a predecessor.
    upper = tuning_luts_.lower_bound(lux);
    lower = std::prev(upper);
    // With entries at 10, 100 and 1000 lux, 500 is bracketed by 100 and 1000. An exact 100 uses
    // the 100 entry for both, and so does 50, because the first entry is not kept as a lower
    // bracket here.
    if (lower == tuning_luts_.begin() || upper->first == lux) lower = upper;
  }
  const AmbientTuningLut& lo = lower->second;
  const AmbientTuningLut& hi = upper->second;
  if (lo.lux < 0 || hi.lux < 0 || lo.lux > hi.lux) return -22;

  // Beyond the first or last entry, infinite lux included, this gives that entry's own lux.
  const float lux_c = std::clamp(lux, lo.lux, hi.lux);

  // A sampled curve is reused while its lux stays the same. That holds because AddTuningLut never
  // replaces an entry and Reset empties the curves.
  if (!(lower_lux_ == lo.lux && lower_curve_.Size() > 1)) {
    lower_curve_.Clear();
    changed_ = true;
    lower_lux_ = lo.lux;
    SampleBezier(lo, lower_curve_);
  }
  if (!(upper_lux_ == hi.lux && upper_curve_.Size() > 1)) {
    upper_curve_.Clear();
    changed_ = true;
    upper_lux_ = hi.lux;
    SampleBezier(hi, upper_curve_);
  }

  // With equal brackets the divisions below would be by zero, so the entry's values are taken
  // directly.
  if (std::fabs(lo.lux - hi.lux) < FLT_EPSILON) {
    weight_ = 1;
    nits_min_ = lo.nits_min;
    nits_max_ = lo.nits_max;
    gain_factor_ = lo.gain_factor_10plus;
  } else {
    // The curve weight is linear in log lux, the nits range and gain in lux itself. Between 100
    // and 1000 lux, 500 gives a weight of about 0.70 but f = 400 / 900, about 0.44.
    const float log_lo = std::log10(lo.lux);
    float weight = (std::log10(lux_c) - log_lo) / (std::log10(hi.lux) - log_lo);
    // A bracket at 0 lux has no logarithm: the blend is the upper entry
    // everywhere above it.
    if (std::isnan(weight)) weight = lux_c > lo.lux ? 1.0f : 0.0f;
    weight_ = std::clamp(weight, 0.0f, 1.0f);
    const float f = (lux_c - lo.lux) / (hi.lux - lo.lux);
    nits_min_ = lo.nits_min + f * (hi.nits_min - lo.nits_min);
    nits_max_ = lo.nits_max + f * (hi.nits_max - lo.nits_max);
    gain_factor_ = lo.gain_factor_10plus + f * (hi.gain_factor_10plus - lo.gain_factor_10plus);
  }

  target_nits = utils::ClampKeepNan(target_nits, nits_min_, nits_max_);

  if (changed_) {
    blended_curve_.Clear();
    const double w = weight_;
    const double w_lo = static_cast<double>(1.0f - weight_);
    // Node i of the upper curve goes with node i of the lower one; a shorter
    // upper curve ends the blend.
    const size_t n = std::min(lower_curve_.Size(), upper_curve_.Size());
    for (size_t i = 0; i < n; ++i) {
      const float x = static_cast<float>(lower_curve_.Xs()[i] * w_lo + upper_curve_.Xs()[i] * w);
      const float y = static_cast<float>(lower_curve_.Ys()[i] * w_lo + upper_curve_.Ys()[i] * w);
      blended_curve_.AddNode(x, y);
    }
    changed_ = false;
  }

  valid_ = true;
  return 0;
}

float CorvoAmbientTmParams::Lookup(float nits, float target_nits, float) const {
  if (tuning_luts_.empty() || !valid_) return nits;
  return LookupWithTargetCode(nits, LookupTargetCode(target_nits));
}

// Separate from the look-up so that one code can serve many luminances. A target of 1000 nits, if
// within the range, gives a code of about 0.75.
float CorvoAmbientTmParams::LookupTargetCode(float target_nits) const {
  const float t = utils::ClampKeepNan(target_nits, nits_min_, nits_max_);
  return PqEncode(t / 10000.0f);
}

float CorvoAmbientTmParams::LookupWithTargetCode(float nits, float target_code) const {
  if (tuning_luts_.empty() || !valid_) return nits;
  // A luminance that is not finite has no PQ code; it passes through.
  if (!std::isfinite(nits)) return nits;
  const float p_in = PqEncode(nits / 10000.0f);
  const float p_t = target_code;
  // The curve is read relative to the target: a luminance equal to the target gives r = 1, so its
  // new code is the target's code times the curve's value at 1.
  const float r = p_in / p_t;
  const float y = r <= 0 ? 0.0f : static_cast<float>(blended_curve_.Evaluate(r));
  const float code = p_t * y;
  // An infinite code (a curve extrapolated far beyond its nodes) has no
  // luminance; a NaN one decodes to 0 nits through Power.
  if (std::isinf(code)) return nits;
  const float e = static_cast<float>(Power(code, internal::kSt2084InvM2));
  const float n = e - static_cast<float>(internal::kSt2084C1);
  // Inverts PqEncode. Where e does not exceed C1 the result is 0 nits, which keeps a negative base
  // out of the last power. Code 1 gives d = 1, so 10000 nits.
  const float d = n <= 0 ? 0.0f
                         : n / (static_cast<float>(internal::kSt2084C2) -
                                static_cast<float>(internal::kSt2084C3) * e);
  return static_cast<float>(Power(d, internal::kSt2084InvM1)) * 10000.0f;
}

// Overwrites nits in place. Its steps and float roundings mirror those of the single look-up, so a
// change to one must be made in the other for the results to agree.
void CorvoAmbientTmParams::LookupWithTargetCode(float* nits, size_t n, float target_code) const {
  if (tuning_luts_.empty() || !valid_) return;
  // The steps of the single look-up, each power over all luminances at once.
  // Luminances that pass through unchanged are marked and left alone.
  std::vector<double> a(n);
  std::vector<bool> pass(n);
  for (size_t i = 0; i < n; ++i) a[i] = nits[i] / 10000.0f;
  PowerBatch(a.data(), internal::kSt2084M1, a.data(), n);
  for (size_t i = 0; i < n; ++i) {
    const float p = static_cast<float>(a[i]);
    const float num =
        static_cast<float>(internal::kSt2084C2) * p + static_cast<float>(internal::kSt2084C1);
    const double den = internal::kSt2084C3 * static_cast<double>(p) + 1.0;
    a[i] = static_cast<float>(static_cast<double>(num) / den);
  }
  PowerBatch(a.data(), internal::kSt2084M2, a.data(), n);
  const float p_t = target_code;
  size_t hint = 0;
  for (size_t i = 0; i < n; ++i) {
    const float p_in = static_cast<float>(a[i]);
    const float r = p_in / p_t;
    const float y = r <= 0 ? 0.0f : static_cast<float>(blended_curve_.Evaluate(r, hint));
    const float code = p_t * y;
    pass[i] = !std::isfinite(nits[i]) || std::isinf(code);
    // Marked entries become 0 so that no infinite or NaN code enters the remaining powers; the
    // last loop skips them and their input stays.
    a[i] = pass[i] ? 0.0 : code;
  }
  PowerBatch(a.data(), internal::kSt2084InvM2, a.data(), n);
  for (size_t i = 0; i < n; ++i) {
    const float e = static_cast<float>(a[i]);
    const float m = e - static_cast<float>(internal::kSt2084C1);
    a[i] = m <= 0 ? 0.0f
                  : m / (static_cast<float>(internal::kSt2084C2) -
                         static_cast<float>(internal::kSt2084C3) * e);
  }
  PowerBatch(a.data(), internal::kSt2084InvM1, a.data(), n);
  for (size_t i = 0; i < n; ++i) {
    if (!pass[i]) nits[i] = static_cast<float>(a[i]) * 10000.0f;
  }
}

// valid_ is not cleared, but the look-ups also test for an empty map and pass luminances through.
// The next accepted entry clears it, and the empty curves force new sampling even at the same lux.
void CorvoAmbientTmParams::Reset() {
  lower_curve_.Clear();
  upper_curve_.Clear();
  tuning_luts_.clear();
}

}  // namespace lumetra::colormath
