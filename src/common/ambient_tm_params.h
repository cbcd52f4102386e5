// Ambient tone-mapping tuning: per ambient light level a Bezier curve over
// PQ-code ratios, a luminance range and an HDR10+ gain factor. For the lux of
// a frame the curves of the two bracketing entries are blended and luminances
// are then remapped through the blend.
#pragma once

#include <map>
#include <vector>

#include "common/lumetra_lut1d_xy.h"

namespace lumetra::colormath {

class CorvoAmbientTmParams {
 public:
  // One tuning entry. input_points[i] and output_points[i] form the i-th
  // Bezier control point.
  struct AmbientTuningLut {
    float lux = 0;
    float nits_min = 0;
    float nits_max = 0;
    float gain_factor_10plus = 0;
    std::vector<float> input_points;
    std::vector<float> output_points;
    bool operator==(const AmbientTuningLut&) const = default;
  };

  static constexpr size_t kMaxControlPoints = 9;

  // Adds a tuning entry. Entries with more than kMaxControlPoints points, with
  // point lists of different lengths or with values that are not finite are
  // ignored; an entry for a lux already present keeps the stored one. Either
  // way the blend must be generated again.
  void AddTuningLut(float lux, float nits_min, float nits_max, float gain_factor_10plus,
                    std::vector<float>&& input_points, std::vector<float>&& output_points);

  // Builds the blend for `lux` and clamps target_nits into the blended
  // luminance range. 0, or -22 (no tuning, unusable brackets or a lux that is
  // not a number); on failure Lookup passes luminances through.
  int GenerateAmbientRangeCurves(float lux, float& target_nits);

  // The ambient-adjusted luminance of `nits` for the given target. The third
  // argument is not used.
  float Lookup(float nits, float target_nits, float) const;

  // Lookup split for many luminances with one target: the PQ code of the
  // clamped target, computed once, then the look-up of each luminance with
  // it. LookupWithTargetCode(n, LookupTargetCode(t)) equals Lookup(n, t, 0).
  float LookupTargetCode(float target_nits) const;
  float LookupWithTargetCode(float nits, float target_code) const;
  // nits[i] = LookupWithTargetCode(nits[i], target_code) for i in 0..n-1, bit
  // for bit, with the powers evaluated in batches.
  void LookupWithTargetCode(float* nits, size_t n, float target_code) const;

  // Drops the tuning and the bracketing curves. The blended curve and the
  // flags stay; Lookup passes luminances through until tuning is added and
  // generated again.
  void Reset();

  bool Empty() const { return tuning_luts_.empty(); }
  bool Valid() const { return valid_; }
  bool Changed() const { return changed_; }
  float Weight() const { return weight_; }
  float NitsMin() const { return nits_min_; }
  float NitsMax() const { return nits_max_; }
  float GainFactor() const { return gain_factor_; }
  float LowerLux() const { return lower_lux_; }
  float UpperLux() const { return upper_lux_; }
  const Lut1dXY& LowerCurve() const { return lower_curve_; }
  const Lut1dXY& UpperCurve() const { return upper_curve_; }
  const Lut1dXY& BlendedCurve() const { return blended_curve_; }
  const std::map<float, AmbientTuningLut>& TuningLuts() const { return tuning_luts_; }

 private:
  static void SampleBezier(const AmbientTuningLut& entry, Lut1dXY& curve);

  Lut1dXY lower_curve_;
  Lut1dXY upper_curve_;
  float lower_lux_ = 0;
  float upper_lux_ = 0;
  float weight_ = 0;
  float nits_min_ = 0;
  float nits_max_ = 0;
  float gain_factor_ = 0;
  Lut1dXY blended_curve_;
  bool valid_ = false;
  bool changed_ = false;
  std::map<float, AmbientTuningLut> tuning_luts_;
};

}  // namespace lumetra::colormath
