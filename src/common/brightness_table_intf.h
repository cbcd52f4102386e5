// The brightness table the composer receives for a display: conversions
// between the brightness fraction (0 to 1), the luminance in nits and the
// panel's DBV register code, per brightness mode.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>

#include "common/lumetra_types.h"

namespace lumetra {

class IBrightnessTable {
 public:
  virtual ~IBrightnessTable() = default;

  // The range of the mode, or no value when the table has no such mode.
  virtual std::optional<std::reference_wrapper<const DisplayBrightnessRange>> GetBrightnessRange(
      BrightnessMode bm) const = 0;
  virtual std::optional<uint32_t> BrightnessToDbv(float brightness) const = 0;
  // `bm` receives the mode whose range holds the brightness, BM_MAX when
  // no range does.
  virtual std::optional<float> BrightnessToNits(float brightness, BrightnessMode& bm) const = 0;
  virtual std::optional<uint32_t> NitsToDbv(BrightnessMode bm, float nits) const = 0;
  virtual std::optional<float> DbvToNits(BrightnessMode bm, uint32_t dbv) const = 0;
  virtual std::optional<float> NitsToBrightness(float nits) const = 0;
  virtual std::optional<float> DbvToBrightness(uint32_t dbv) const = 0;
};

}  // namespace lumetra
