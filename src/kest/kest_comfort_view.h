// Comfort-view levels between the identity and the strongest comfort-view
// LUT, interpolated colour by colour in HSV.
#pragma once

#include <cstdint>
#include <optional>

#include "common/lumetra_rgb_hsv.h"

namespace lumetra::kest::comfortview {

// The colour part of the way from `second` (level 0) to `first` (level 10):
// the hue along the shorter arc of the hue circle, saturation and value
// linearly, all in single precision; levels outside 0..10 are clamped.
// Always has a value.
std::optional<colormath::hsv::HsvColorNormalized> InterpolateComfortViewHsvValues(
    const colormath::hsv::HsvColorNormalized& first,
    const colormath::hsv::HsvColorNormalized& second, int16_t level);

}  // namespace lumetra::kest::comfortview
