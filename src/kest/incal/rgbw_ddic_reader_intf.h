// Measured white and primaries of a panel, for normal and high brightness,
// from its DDIC colour data: the entry of the cross-calibration and the
// manual overwrite commands of the calibration service.
#pragma once

#include <cmath>
#include <vector>

#include "common/lumetra_vec3f.h"
#include "kest/incal/ddic_reader_intf.h"

namespace lumetra::kest {

class RgbwDdicReaderInterface {
 public:
  using PanelData = DdicReaderInterface::PanelData;

  // CIE XYZ of white, red, green and blue.
  struct RgbwLut {
    colormath::Vec3f w{};
    colormath::Vec3f r{};
    colormath::Vec3f g{};
    colormath::Vec3f b{};
    bool operator==(const RgbwLut&) const = default;
    // True when no value is NaN or infinite.
    bool AllFinite() const {
      for (const colormath::Vec3f* v : {&w, &r, &g, &b}) {
        for (float f : *v) {
          if (!std::isfinite(f)) return false;
        }
      }
      return true;
    }
  };

  // The panel's normal- (nbm) and high-brightness (hbm) values from the
  // manual overwrite, the persisted RGBW text or the panel, with the
  // panel-specific corrections (KestRgbwDdicReader::Read). 0 or a negative
  // status; see KestRgbwDdicReader::GetRgbwData.
  static int Read(const PanelData& panel, RgbwLut& nbm, RgbwLut& hbm);

  // Whether the panel's DDIC data file holds a manual overwrite.
  static bool HasAiCalRgbwOverwrite(const PanelData& panel);

  // Runs the overwrite command in in[0] (0 read, 1 store, 2 delete); see
  // KestRgbwDdicReader::ProcessAiCalRgbwOverwrite.
  static int ProcessAiCalRgbwOverwrite(const PanelData& panel, const std::vector<double>& in,
                                       std::vector<double>& out);
};

}  // namespace lumetra::kest
