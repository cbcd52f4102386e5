// DDIC colour data of the analytic panel model (panel_fixture.h), for the
// panel readout tests, the simulated panel and the test plugin: the unit's
// measured white and primaries, their 96-character RGBW text in each number
// form, and a matching RGBW descriptor.
#pragma once

#include <array>
#include <cstdint>
#include <string>

#include "kest/incal/ddic_data.pb.h"
#include "support/panel_fixture.h"

namespace lumetra::test {

using Xyz = std::array<double, 3>;

// CIE XYZ of white, red, green and blue.
struct RgbwXyz {
  Xyz w{}, r{}, g{}, b{};
  const Xyz& operator[](int i) const { return i == 0 ? w : i == 1 ? r : i == 2 ? g : b; }
  Xyz& operator[](int i) { return i == 0 ? w : i == 1 ? r : i == 2 ? g : b; }
};

struct MeasuredRgbw {
  RgbwXyz nbm;  // at the normal mode's peak luminance
  RgbwXyz hbm;  // at the high brightness mode's peak luminance
};

// The measured unit of the model (unit deviation applied, HBM white shifted).
MeasuredRgbw MeasureRgbw(const PanelModel& model);

// How a panel lays its colours out in the RGBW text.
enum class RgbwForm {
  kChromaticity,    // x·10000, y·10000, Y
  kUnsignedTenths,  // X·10, Y·10, Z·10 (Z below 0 as 0xF000 | |Z·10| for red and green)
  kSignedTenths,    // X·10, Y·10, Z·10 as signed 16-bit numbers
};

struct RgbwTextLayout {
  RgbwForm form = RgbwForm::kChromaticity;
  // Group of NBM W, R, G, B, then HBM W, R, G, B.
  std::array<uint32_t, 8> color_read_idx{0, 2, 4, 6, 1, 3, 5, 7};
  // Which of a group's values holds the first, second, third coordinate.
  std::array<uint32_t, 3> coord_order{0, 1, 2};
};

// The layout the test plugin decodes: signed tenths, NBM W, R, G, B in
// groups 0-3, HBM in groups 4-7, coordinates in order.
RgbwTextLayout PluginTextLayout();

// One group's three values in text order (4 hexadecimal digits each).
std::string EncodeGroup(RgbwForm form, const Xyz& xyz, const std::array<uint32_t, 3>& coord_order);
// The whole 96-character text.
std::string EncodeRgbwText(const RgbwTextLayout& layout, const MeasuredRgbw& measured);
// Decodes a text in PluginTextLayout(); false when it is not 96 hexadecimal
// characters.
bool DecodePluginText(const std::string& text, MeasuredRgbw& out);

// A text from raw group values: group g, value k (0..0xFFFF each).
using RawRgbwGroups = std::array<std::array<uint32_t, 3>, 8>;
std::string RawRgbwText(const RawRgbwGroups& raw);

// A descriptor with bounds of [-10, 10] (every value passes) whose groups
// follow the colour order of the text (NBM W, R, G, B in groups 0, 2, 4,
// 6; HBM in 1, 3, 5, 7), coordinates in order, version "wide-1".
ddic_data::proto::XcalDesc WideXcalDesc();

// A descriptor for `layout`: chromaticity bounds of +-`margin` around the
// measured colours, both coordinate-order lists set, `offsets` (may be
// empty) as the build-stage factors, version `version`.
ddic_data::proto::XcalDesc BuildXcalDesc(const MeasuredRgbw& measured, const RgbwTextLayout& layout,
                                         double margin = 0.03,
                                         const std::string& version = "desc-v1");

}  // namespace lumetra::test
