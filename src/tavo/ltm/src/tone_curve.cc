// Tone curves of the LTM control algorithm: constructors (linear, cubic
// Bezier from SR control points, piecewise-linear through points), blending,
// the global SR curve chosen by average picture level, its combination with
// the local curves and the tone adjustment.
#undef LOG_TAG  // the algorithm logs without a tag
#include <android-base/logging.h>

#include <cmath>

#include "platform/trace.h"
#include "tavo/ltm/src/algorithm.h"
#include "tavo/ltm/src/algorithm_internal.h"

namespace hardware::vantix::isp::blocks::disp_ltm::disp_ltm_control_v1 {
namespace {

using internal::GridSize;
using internal::TruncToInt32;
using internal::TruncToUint32;

constexpr int kLastPoint = static_cast<int>(ToneMappingCurve::kSize) - 1;  // 63

// The input of curve point i as a fraction: i / 63.
float PointInput(size_t i) { return static_cast<float>(i) / 63.0f; }

ToneMappingCurve LinearCurve() {
  ToneMappingCurve curve;
  curve.SetAsLinearCurve();
  return curve;
}

}  // namespace

// Zeroed entries matter: InterpolateCurve returns a curve in this state when it refuses a point
// list.
ToneMappingCurve::ToneMappingCurve() : entries{} {}

void ToneMappingCurve::SetAsLinearCurve() {
  // The step of 65 makes the last entry 65 * 63 = 4095, the top of the 12-bit scale.
  for (size_t i = 0; i < kSize; ++i) entries[i] = static_cast<int32_t>(65 * i);
}

ToneMappingCurve ToneMappingCurve::CreateFromSR(const std::array<float, 4>& x,
                                                const std::array<float, 4>& y, float intensity) {
  CubicBezierSpec spec;
  spec.x = x;
  // Intensity moves each control point vertically between the diagonal and its given height: 1
  // keeps y and 0 gives y = x. For x = 0.25, y = 0.75 and an intensity of 0.5, the point becomes
  // 0.75 - 0.5 * 0.5 = 0.5.
  for (size_t i = 0; i < 4; ++i) spec.y[i] = y[i] + (x[i] - y[i]) * (1.0f - intensity);
  return GenerateBezierCurve(spec);
}

ToneMappingCurve ToneMappingCurve::CreateFromNormalizedLut(const PointList& points) {
  return InterpolateCurve(points);
}

float CalculateCubicBezier(float t, float p0, float p1, float p2, float p3) {
  const float u = 1.0f - t;
  return p0 * u * u * u + 3.0f * p1 * t * u * u + 3.0f * p2 * t * t * u + p3 * t * t * t;
}

// The samples are evenly spaced in t, not in x, so they cannot serve as curve entries directly.
// InterpolateCurve resamples them at the inputs i / 63.
ToneMappingCurve GenerateBezierCurve(const CubicBezierSpec& spec) {
  ::lumetra::platform::TraceSection trace("GenerateBezierCurve");
  SampledCurve samples;
  for (size_t k = 0; k < SampledCurve::kSize; ++k) {
    const float t = static_cast<float>(k) / 19.0f;
    samples.x[k] = CalculateCubicBezier(t, spec.x[0], spec.x[1], spec.x[2], spec.x[3]);
    samples.y[k] = CalculateCubicBezier(t, spec.y[0], spec.y[1], spec.y[2], spec.y[3]);
  }
  return InterpolateCurve(samples);
}

float LinearIntp(float x, float x0, float x1, float y0, float y1) {
  if (x < x0) return y0;
  // The test for equal ends comes before the division, so two samples at the same x give y1
  // instead of dividing by zero.
  if (x > x1 || x1 - x0 == 0.0f) return y1;
  return y0 + (x - x0) * (y1 - y0) / (x1 - x0);
}

ToneMappingCurve InterpolateCurve(const SampledCurve& samples) {
  const auto& xs = samples.x;
  const auto& ys = samples.y;
  constexpr size_t kLast = SampledCurve::kSize - 1;
  ToneMappingCurve curve;
  for (size_t i = 0; i < ToneMappingCurve::kSize; ++i) {
    const float x = PointInput(i);
    size_t k = 0;
    bool found = false;
    for (size_t j = 0; j < kLast; ++j) {
      // Both ends are included, so an x that falls on a shared sample takes the earlier segment,
      // whose end has the same y.
      if (xs[j] <= x && x <= xs[j + 1]) {
        k = j;
        found = true;
        break;
      }
    }
    float value;
    if (!found && x == xs[kLast]) {
      value = ys[kLast];
    } else {
      value = LinearIntp(x, xs[k], xs[k + 1], ys[k], ys[k + 1]);
    }
    // The product is truncated, not rounded, and not limited to 0..4095: 1.0 gives 4095, while a
    // value above 1.0 gives a larger entry.
    curve[i] = TruncToInt32(value * 4095.0f);
  }
  return curve;
}

ToneMappingCurve InterpolateCurve(const PointList& points) {
  ToneMappingCurve curve;
  // The end points must sit exactly at 0 and 1, so that every input i / 63 lies between two
  // points. A refused list yields the all-zero curve and a log entry, not a linear curve.
  if (points.size() < 2 || points.front().first != 0.0f || points.back().first != 1.0f) {
    LOG(ERROR) << "InterpolateCurve"
               << ": invalid ref lut";
    return curve;
  }
  const size_t last = points.size() - 1;
  // The inputs rise with i, so j is kept between curve points and the list is walked once. This
  // relies on the x values of the points being in ascending order. j stops one short of the last
  // point, which keeps points[j + 1] valid.
  size_t j = 0;
  for (size_t i = 0; i < ToneMappingCurve::kSize; ++i) {
    const float x = PointInput(i);
    while (j + 1 != last && x > points[j + 1].first) ++j;
    const float value =
        LinearIntp(x, points[j].first, points[j + 1].first, points[j].second, points[j + 1].second);
    curve[i] = TruncToInt32(value * 4095.0f);
  }
  return curve;
}

ToneMappingCurve CurveBlending(const ToneMappingCurve& a, const ToneMappingCurve& b, int weight,
                               unsigned shift) {
  if (weight < 1) return a;
  // 2^shift exceeds every int weight from a shift of 31 on.
  if (shift < 31 && weight >= (1 << shift)) return b;
  // A share of weight / 2^shift below 2^-32 rounds to a.
  if (shift >= 63) return a;
  ToneMappingCurve out;
  for (size_t i = 0; i < ToneMappingCurve::kSize; ++i) {
    // The difference is widened before the product: below 2^32 times a weight below 2^31 fits 64
    // bits.
    const int64_t p = (static_cast<int64_t>(b[i]) - a[i]) * weight;
    // The last bit shifted out is added back, which rounds half up. With a = 100, b = 200, weight
    // 6 and shift 4, p is 600: 600 >> 4 is 37, the rounding bit is 1, and the result is 138. A
    // shift of 0 has already returned above, so shift - 1 cannot wrap.
    out[i] = static_cast<int32_t>(a[i] + (p >> shift) + ((p >> (shift - 1)) & 1));
  }
  return out;
}

int Lut1D(int x, int x0, int x1, int y1) {
  if (x < x0) return 0;
  // Equal bounds end here or on the line before, so the divisor below is never zero. Inside the
  // range the result is truncated: x = 130 between 100 and 200 with y1 = 16 gives 4.
  if (x >= x1) return y1;
  // Here x0 <= x < x1, so the quotient lies between 0 and y1.
  return static_cast<int>(static_cast<int64_t>(y1) * (static_cast<int64_t>(x) - x0) /
                          (static_cast<int64_t>(x1) - x0));
}

ToneMappingCurve CalculateSRCurve(int apl, const DispLtmControlAlgoParameters& params) {
  ::lumetra::platform::TraceSection trace("CalculateSRCurve");
  if (!params.enable_sr_curve) return LinearCurve();
  // As an unsigned value a negative apl becomes at least 2^31, so it is above any threshold
  // smaller than that.
  const uint32_t level = static_cast<uint32_t>(apl);
  const auto& t = params.sr_apl_threshold;
  if (level < t[0]) return params.sr_lowlight_curve;
  if (level < t[1]) {
    // The weight runs from 0 at t[0] towards 16 at t[1], and the shift of 4 makes 16 the full
    // share. The curve therefore joins its neighbours at both ends of the band. With thresholds
    // 100 and 200, an apl of 150 gives weight 8, an even mix.
    return CurveBlending(params.sr_lowlight_curve, params.sr_normal_curve,
                         Lut1D(apl, static_cast<int>(t[0]), static_cast<int>(t[1]), 16), 4);
  }
  if (level < t[2]) return params.sr_normal_curve;
  if (level < t[3]) {
    return CurveBlending(params.sr_normal_curve, params.sr_highlight_curve,
                         Lut1D(apl, static_cast<int>(t[2]), static_cast<int>(t[3]), 16), 4);
  }
  return params.sr_highlight_curve;
}

void ConcateCurve(const ToneMappingCurve& local, const ToneMappingCurve& global,
                  ToneMappingCurve& out) {
  for (size_t i = 0; i < ToneMappingCurve::kSize; ++i) {
    // A local output on the 0..4095 scale is divided by 64 with rounding to pick one of the 64
    // global points: 100 gives 2. An output of 4095 rounds to 64, one past the end, hence the
    // clamp.
    const int32_t m = (local[i] >> 6) + ((local[i] >> 5) & 1);
    out[i] = global[std::clamp(m, 0, kLastPoint)];
  }
}

void CombineCurve(const std::vector<ToneMappingCurve>& local, ToneMappingCurve global,
                  const DispLtmControlAlgoParameters& params, const DispLtmAlgoParameters& hw,
                  std::vector<ToneMappingCurve>& combined) {
  ::lumetra::platform::TraceSection trace("CombineCurve");
  // Limiting the count to the shortest of the three keeps every index valid; combined is never
  // resized, and entries past the count keep their old values.
  const size_t cells = std::min<size_t>({GridSize(hw).Cells(), local.size(), combined.size()});
  // With enable_sr_in_gtm set, the SR curve goes into the table of UpdateLtmToneAdj instead.
  // Leaving it out here keeps it from being applied twice.
  const bool sr = params.enable_sr_curve && !params.enable_sr_in_gtm;
  for (size_t i = 0; i < cells; ++i) {
    if (sr && !params.enable_local_curve) {
      combined[i] = global;
    } else if (sr) {
      ConcateCurve(local[i], global, combined[i]);
    } else {
      combined[i] = local[i];
    }
  }
}

// The caller's lut must have room for kToneAdjSize entries. Without SR in this stage it gets a
// straight ramp of 32 per entry, with 4096 set explicitly at the end.
void AfComputer::UpdateLtmToneAdj(const DispLtmControlAlgoParameters& params,
                                  const ToneMappingCurve& global, uint32_t* lut) {
  if (lut == nullptr) return;
  if (!params.enable_sr_in_gtm || !params.enable_sr_curve) {
    for (uint32_t i = 0; i + 1 < kToneAdjSize; ++i) lut[i] = 32 * i;
    lut[kToneAdjSize - 1] = 4096;
    return;
  }
  ::lumetra::platform::TraceSection trace("UpdateLtmToneAdj");
  const auto non_negative = [](int32_t v) { return v < 0 ? 0u : static_cast<uint32_t>(v); };
  lut[0] = non_negative(global[0]);
  lut[kToneAdjSize - 1] = non_negative(global[kLastPoint]);
  for (uint32_t i = 1; i + 1 < kToneAdjSize; ++i) {
    // The factor is 1/128, so x = i * 63 / 128 spreads 128 steps over the 63 curve segments. Entry
    // 64 gives x = 31.5 and lands halfway between points 31 and 32.
    const float x = static_cast<float>(i * 63) * 0.0078125f;
    const int k = static_cast<int>(x);
    const float step = static_cast<float>(static_cast<int64_t>(global[k + 1]) - global[k]);
    // TruncToUint32 turns a negative result into 0, in line with non_negative for the two end
    // entries.
    lut[i] = TruncToUint32((x - static_cast<float>(k)) * step + static_cast<float>(global[k]));
  }
}

}  // namespace hardware::vantix::isp::blocks::disp_ltm::disp_ltm_control_v1
