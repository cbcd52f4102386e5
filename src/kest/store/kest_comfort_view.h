// Comfort-view levels between the identity and the strongest comfort-view
// LUT, interpolated colour by colour in HSV.
#pragma once

#include <cstdint>
#include <optional>

#include "common/lumetra_rgb_hsv.h"
#include "common/lumetra_types.h"
#include "platform/graphics_types.h"

namespace lumetra::kest::comfortview {

// The colour part of the way from `second` (level 0) to `first` (level 10):
// the hue along the shorter arc of the hue circle, saturation and value
// linearly, all in single precision; levels outside 0..10 are clamped.
// Always has a value.
std::optional<colormath::hsv::HsvColorNormalized> InterpolateComfortViewHsvValues(
    const colormath::hsv::HsvColorNormalized& first,
    const colormath::hsv::HsvColorNormalized& second, int16_t level);

}  // namespace lumetra::kest::comfortview

namespace lumetra::kest::comfortview {

// Key of one comfort-view CGC: brightness mode, dataspace (the standard
// field only, as the store keeps them) and comfort-view level 1..10.
struct ComfortViewConfigKey {
  BrightnessMode bm = BM_NOMINAL;
  Dataspace dataspace = Dataspace::UNKNOWN;
  int16_t intensity = 0;

  bool operator==(const ComfortViewConfigKey&) const = default;
};

// hash_combine over the three fields in order from the seed 0, each field
// widened to 64 bits with its sign, in wrapping unsigned 64-bit arithmetic.
uint64_t HashComfortViewConfigKey(const ComfortViewConfigKey& key);

struct ComfortViewConfigKeyHash {
  size_t operator()(const ComfortViewConfigKey& key) const {
    return static_cast<size_t>(HashComfortViewConfigKey(key));
  }
};

}  // namespace lumetra::kest::comfortview
