/*
 * Mixes two HSV colours by an integer level and reduces a three-field key to a 64-bit hash. Both
 * functions depend on their arguments alone and share no state.
 */
#include "kest/store/kest_comfort_view.h"

#include <algorithm>
#include <cmath>

namespace lumetra::kest::comfortview {

using colormath::hsv::HsvColorNormalized;

std::optional<HsvColorNormalized> InterpolateComfortViewHsvValues(const HsvColorNormalized& first,
                                                                  const HsvColorNormalized& second,
                                                                  int16_t level) {
  // With hues 350 and 10 the raw difference of 340 becomes -20, so level 5 gives 10 - 10 = 0.
  // Without the wrap it would give 180, the far side of the circle.
  float hue_delta = first.Hue() - second.Hue();
  if (hue_delta > 180.0f) {
    hue_delta -= 360.0f;
  } else if (hue_delta < -180.0f) {
    hue_delta += 360.0f;
  }
  const float t = std::clamp(static_cast<float>(level) / 10.0f, 0.0f, 1.0f);
  float hue = colormath::hsv::FmodPositive(second.Hue() + t * hue_delta, 360.0f);
  if (hue < 0.0f) hue += 360.0f;

  HsvColorNormalized result;
  result.setHue(hue);
  result.setSaturation(
      std::clamp(second.Saturation() + t * (first.Saturation() - second.Saturation()), 0.0f, 1.0f));
  result.setValue(std::clamp(second.Value() + t * (first.Value() - second.Value()), 0.0f, 1.0f));
  return result;
}

}  // namespace lumetra::kest::comfortview

namespace lumetra::kest::comfortview {

uint64_t HashComfortViewConfigKey(const ComfortViewConfigKey& key) {
  const int64_t fields[] = {static_cast<int64_t>(static_cast<int32_t>(key.bm)),
                            static_cast<int64_t>(static_cast<int32_t>(key.dataspace)),
                            static_cast<int64_t>(key.intensity)};
  uint64_t seed = 0;
  for (int64_t field : fields) {
    // The shifted seed makes the result depend on field order. For the first field the seed is 0,
    // so this step yields that field plus the constant.
    seed ^= static_cast<uint64_t>(field) + 0x9e3779b9u + (seed << 6) + (seed >> 2);
  }
  return seed;
}

}  // namespace lumetra::kest::comfortview
