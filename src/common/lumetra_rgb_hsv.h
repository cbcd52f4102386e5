// Normalised RGB and HSV colours with validating setters, their
// conversions, and the conversion of a whole normalised RGB 3D LUT into HSV.
#pragma once

#include <array>
#include <cmath>
#include <cstddef>
#include <optional>

#include "common/lumetra_3dlut.h"

namespace lumetra::colormath::hsv {

// Hue in degrees [0, 360), saturation and value in [0, 1]. Every write goes
// through a setter that returns whether the input was accepted; a rejected
// input stores 0 in that field, so a held colour is always in range.
class HsvColorNormalized {
 public:
  // A finite hue is wrapped into [0, 360) (fmod, plus 360 when negative).
  bool setHue(float hue);
  // Accepted when finite and in [0, 1] (-0 included).
  bool setSaturation(float saturation);
  bool setValue(float value);

  float Hue() const { return hue_; }
  float Saturation() const { return saturation_; }
  float Value() const { return value_; }

  bool operator==(const HsvColorNormalized&) const = default;

 private:
  float hue_ = 0.0f;
  float saturation_ = 0.0f;
  float value_ = 0.0f;
};

// Red, green and blue in [0, 1].
class RgbColorNormalized {
 public:
  // Accepted when finite and in [0, 1] (-0 included).
  bool setRed(float red);
  bool setGreen(float green);
  bool setBlue(float blue);

  float Red() const { return red_; }
  float Green() const { return green_; }
  float Blue() const { return blue_; }

  bool operator==(const RgbColorNormalized&) const = default;

 private:
  float red_ = 0.0f;
  float green_ = 0.0f;
  float blue_ = 0.0f;
};

// std::fmod(x, m) for m > 0, without the library call in the cases the
// colour math meets: x itself when |x| < m, and x - m (exact, as x and m are
// within a factor of two) when m <= x < 2m. Anything else, NaN included,
// goes to the library. Always the same value as std::fmod.
template <typename T>
inline T FmodPositive(T x, T m) {
  if (x > -m && x < m) return x;
  if (x >= m && x < m + m) return x - m;
  return std::fmod(x, m);
}

// A 17x17x17 LUT in HSV, in the node order of Lut3d (node r*289 + g*17 + b).
// About 59 KB: keep it on the heap rather than on a thread's stack.
using FlattenedHsvLut = std::array<HsvColorNormalized, 4913>;

// Always has a value.
std::optional<HsvColorNormalized> GetNormHsvFromNormRgb(const RgbColorNormalized& rgb);
// Empty when hue/60 is not in [0, 6), which a hue stored through setHue
// never gives.
std::optional<RgbColorNormalized> GetNormRgbFromNormHsv(const HsvColorNormalized& hsv);

// Every node of `lut` as an HSV colour; a node value outside [0, 1] is taken
// as 0 in that channel. 0, or -22 when a node cannot be converted.
int GenerateFlattened3dlutHsvFromNormalizedRgbLut3d(FlattenedHsvLut& out,
                                                    const Lut3d<float, 17>& lut);
// The same for nodes begin..end-1 only (jobs that split the LUT); the
// nodes are converted in order and the first that cannot be gives -22.
int GenerateFlattenedHsvNodes(FlattenedHsvLut& out, const Lut3d<float, 17>& lut, size_t begin,
                              size_t end);

}  // namespace lumetra::colormath::hsv
