/*
 * Converts colours between normalised RGB and HSV, one at a time or for a run of nodes of a
 * 17x17x17 LUT. The setters form the gate: input they refuse is logged and replaced by 0, so the
 * conversions can rely on in-range fields without testing them again. For a LUT, each node's three
 * floats pass through the RGB setters, then through the RGB to HSV conversion, and the result is
 * stored by the HSV setters of the output node. No state is shared between calls apart from the
 * caller's output array.
 */
#include "common/lumetra_rgb_hsv.h"

#include <android-base/logging.h>

#include <algorithm>
#include <cmath>

namespace lumetra::colormath::hsv {
namespace {

// Below this a float counts as zero: for the maximum (black), for the spread between channels
// (grey) and when finding which channel is the maximum.
constexpr float kEpsilon = 1e-9f;

bool InUnitRange(float x) { return std::isfinite(x) && x >= 0.0f && x <= 1.0f; }

}  // namespace

bool HsvColorNormalized::setHue(float hue) {
  if (!std::isfinite(hue)) {
    LOG(DEBUG) << "HsvColorNormalized"
               << ":"
               << "setHue"
               << ": Input hue value is NaN or infinite. Setting to 0.0f.";
    hue_ = 0.0f;
    return false;
  }
  // The remainder keeps the sign of its input, so negative hues need the extra turn: -30 stays -30
  // here and becomes 330, while 400 becomes 40.
  float wrapped = FmodPositive(hue, 360.0f);
  if (wrapped < 0.0f) wrapped += 360.0f;
  // Rounding can still land on the excluded end. A hue of -1e-6 plus 360 rounds to exactly 360 in
  // float, fails this test and is stored as 0 with a false return.
  if (wrapped >= 0.0f && wrapped < 360.0f) {
    hue_ = wrapped;
    return true;
  }
  LOG(DEBUG) << "HsvColorNormalized"
             << ":"
             << "setHue"
             << ": Wrapped hue (" << wrapped << ") is still out of valid range [" << 0.0f << ", "
             << 360.0f << "). Setting to 0.0f.";
  hue_ = 0.0f;
  return false;
}

bool HsvColorNormalized::setSaturation(float saturation) {
  if (InUnitRange(saturation)) {
    saturation_ = saturation;
    return true;
  }
  LOG(WARNING) << "HsvColorNormalized"
               << ":"
               << "setSaturation"
               << ": Input saturation value (" << saturation << ") is out of normalized range ["
               << 0.0f << ", " << 1.0f << "], NaN, or infinite. Setting to 0.0f.";
  saturation_ = 0.0f;
  return false;
}

bool HsvColorNormalized::setValue(float value) {
  if (InUnitRange(value)) {
    value_ = value;
    return true;
  }
  LOG(DEBUG) << "HsvColorNormalized"
             << ":"
             << "setValue"
             << ": Input value (" << value << ") is out of normalized range [" << 0.0f << ", "
             << 1.0f << "], NaN, or infinite. Setting to 0.0f.";
  value_ = 0.0f;
  return false;
}

namespace {

bool SetChannel(float& field, float x, const char* setter, const char* name) {
  if (InUnitRange(x)) {
    field = x;
    return true;
  }
  LOG(DEBUG) << "RgbColorNormalized"
             << ":" << setter << ": Input " << name << " value (" << x
             << ") is out of normalized range [" << 0.0f << ", " << 1.0f
             << "], NaN, or infinite. Setting to 0.0f.";
  field = 0.0f;
  return false;
}

}  // namespace

bool RgbColorNormalized::setRed(float red) { return SetChannel(red_, red, "setRed", "red"); }
bool RgbColorNormalized::setGreen(float green) {
  return SetChannel(green_, green, "setGreen", "green");
}
bool RgbColorNormalized::setBlue(float blue) { return SetChannel(blue_, blue, "setBlue", "blue"); }

std::optional<HsvColorNormalized> GetNormHsvFromNormRgb(const RgbColorNormalized& rgb) {
  HsvColorNormalized hsv;
  hsv.setHue(0.0f);
  const float r = rgb.Red();
  const float g = rgb.Green();
  const float b = rgb.Blue();
  const float max = std::max(r, std::max(g, b));
  const float min = std::min(r, std::min(g, b));
  // A black colour skips this block and keeps hue and saturation at 0, which also avoids dividing
  // by a zero maximum.
  if (std::fabs(max) >= kEpsilon) {
    const float delta = max - min;
    const float saturation = delta / max;
    float hue = 0.0f;
    // Greys have no spread to divide by, so their hue stays 0.
    if (std::fabs(delta) >= kEpsilon) {
      float sector;
      // The maximum is a copy of one channel, so one branch always fits; ties go to red, then
      // green. Example: (0.2, 0.4, 0.8) has delta 0.6 and saturation 0.75, takes the blue branch
      // with sector -0.333 + 4 = 3.667, and gets hue 220.
      if (std::fabs(max - r) < kEpsilon) {
        // With red largest the quotient lies in -1..1, and its negative half belongs to the last
        // sector: (1, 0, 0.5) gives -0.5, then 5.5, so hue 330.
        sector = FmodPositive((g - b) / delta, 6.0f);
        if (sector < 0.0f) sector += 6.0f;
      } else if (std::fabs(max - g) < kEpsilon) {
        sector = (b - r) / delta + 2.0f;
      } else {
        sector = (r - g) / delta + 4.0f;
      }
      // A tiny negative quotient plus 6 can round to 6, which makes 360 degrees; the wrap brings
      // that back to 0.
      hue = FmodPositive(sector * 60.0f, 360.0f);
      if (hue < 0.0f) hue += 360.0f;
    }
    hsv.setHue(hue);
    hsv.setSaturation(saturation);
  }
  hsv.setValue(max);
  return hsv;
}

std::optional<RgbColorNormalized> GetNormRgbFromNormHsv(const HsvColorNormalized& hsv) {
  const float sector = hsv.Hue() / 60.0f;
  const float chroma = hsv.Saturation() * hsv.Value();
  // The middle channel before the offset m is added; it rises and falls once per two sectors. Hue
  // 220, saturation 0.75 and value 0.8 give sector 3.667, chroma 0.6, x = (1 - 0.667) * 0.6 = 0.2
  // and m = 0.2, so the result is (0.2, 0.4, 0.8) again.
  const float x =
      static_cast<float>((1.0 - std::fabs(FmodPositive(static_cast<double>(sector), 2.0) - 1.0)) *
                         static_cast<double>(chroma));
  const float m = hsv.Value() - chroma;
  float r;
  float g;
  float b;
  if (sector >= 0.0f && sector < 1.0f) {
    r = chroma, g = x, b = 0.0f;
  } else if (sector >= 1.0f && sector < 2.0f) {
    r = x, g = chroma, b = 0.0f;
  } else if (sector >= 2.0f && sector < 3.0f) {
    r = 0.0f, g = chroma, b = x;
  } else if (sector >= 3.0f && sector < 4.0f) {
    r = 0.0f, g = x, b = chroma;
  } else if (sector >= 4.0f && sector < 5.0f) {
    r = x, g = 0.0f, b = chroma;
  } else if (sector >= 5.0f && sector < 6.0f) {
    r = chroma, g = 0.0f, b = x;
  } else {
    return std::nullopt;
  }
  RgbColorNormalized rgb;
  // Rounding can push a sum slightly above 1. Without the clamp the setter would refuse it and
  // store 0, turning a full channel dark.
  rgb.setRed(std::clamp(r + m, 0.0f, 1.0f));
  rgb.setGreen(std::clamp(g + m, 0.0f, 1.0f));
  rgb.setBlue(std::clamp(b + m, 0.0f, 1.0f));
  return rgb;
}

int GenerateFlattened3dlutHsvFromNormalizedRgbLut3d(FlattenedHsvLut& out,
                                                    const Lut3d<float, 17>& lut) {
  return GenerateFlattenedHsvNodes(out, lut, 0, out.size());
}

int GenerateFlattenedHsvNodes(FlattenedHsvLut& out, const Lut3d<float, 17>& lut, size_t begin,
                              size_t end) {
  const float* values = lut.Data();
  // An `end` beyond the array is cut to its size, and an empty range returns 0 without writing
  // anything.
  for (size_t n = begin; n < end && n < out.size(); ++n) {
    RgbColorNormalized rgb;
    // Nodes are stored as three consecutive floats, so node 1 reads values 3, 4 and 5. The
    // setters' results are ignored because a refused value has already become 0.
    rgb.setRed(values[3 * n]);
    rgb.setGreen(values[3 * n + 1]);
    rgb.setBlue(values[3 * n + 2]);
    const std::optional<HsvColorNormalized> hsv = GetNormHsvFromNormRgb(rgb);
    if (!hsv) return -22;
    out[n].setHue(hsv->Hue());
    out[n].setSaturation(hsv->Saturation());
    out[n].setValue(hsv->Value());
  }
  return 0;
}

}  // namespace lumetra::colormath::hsv
