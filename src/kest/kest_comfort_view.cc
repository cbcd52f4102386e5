/*
 * Mixes two HSV colours by a level counted in tenths.
 */
#include "kest/kest_comfort_view.h"

#include <algorithm>
#include <cmath>

namespace lumetra::kest::comfortview {

using colormath::hsv::HsvColorNormalized;

std::optional<HsvColorNormalized> InterpolateComfortViewHsvValues(const HsvColorNormalized& first,
                                                                  const HsvColorNormalized& second,
                                                                  int16_t level) {
  // The raw difference can span the long way round: first 350 and second 10 give 340, corrected to
  // -20, so level 5 yields hue 0 and not 180.
  float hue_delta = first.Hue() - second.Hue();
  if (hue_delta > 180.0f) {
    hue_delta -= 360.0f;
  } else if (hue_delta < -180.0f) {
    hue_delta += 360.0f;
  }
  const float t = std::clamp(static_cast<float>(level) / 10.0f, 0.0f, 1.0f);
  float hue = std::fmod(second.Hue() + t * hue_delta, 360.0f);
  // fmod keeps the sign of its dividend, so -5 stays -5 and becomes 355 here.
  if (hue < 0.0f) hue += 360.0f;

  HsvColorNormalized result;
  result.setHue(hue);
  result.setSaturation(
      std::clamp(second.Saturation() + t * (first.Saturation() - second.Saturation()), 0.0f, 1.0f));
  result.setValue(std::clamp(second.Value() + t * (first.Value() - second.Value()), 0.0f, 1.0f));
  return result;
}

}  // namespace lumetra::kest::comfortview
