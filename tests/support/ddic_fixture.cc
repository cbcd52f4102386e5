/*
 * Builds calibration text and its matching descriptor from a panel model. MeasureRgbw computes XYZ
 * for white and the primaries in two brightness modes, EncodeRgbwText writes them as 96 hex
 * digits, and DecodePluginText reads such text back. BuildXcalDesc takes the same measurements and
 * layout, so its read order and bounds agree with the text only when both calls get the same
 * arguments. No state is kept between calls.
 */
#include "support/ddic_fixture.h"

#include <cmath>
#include <cstdio>

#include "kest/incal/ddic_reader.h"

namespace lumetra::test {
namespace {

Chromaticity Shift(Chromaticity c, Chromaticity d) { return {c.x + d.x, c.y + d.y}; }

// The columns of the row-major matrix are the primaries' XYZ, scaled to `nits`. White is their
// sum, so before rounding the four colours are exactly additive.
RgbwXyz Measure(Chromaticity r, Chromaticity g, Chromaticity b, Chromaticity w, double nits) {
  const Mat3 m = RgbToXyz(r, g, b, w);
  RgbwXyz out;
  for (int row = 0; row < 3; ++row) {
    out.r[row] = m[row * 3 + 0] * nits;
    out.g[row] = m[row * 3 + 1] * nits;
    out.b[row] = m[row * 3 + 2] * nits;
    out.w[row] = (m[row * 3 + 0] + m[row * 3 + 1] + m[row * 3 + 2]) * nits;
  }
  return out;
}

std::string Hex4(uint32_t v) {
  char buf[8];
  std::snprintf(buf, sizeof(buf), "%04X", v & 0xFFFF);
  return buf;
}

// Masking keeps the low 16 bits, so negatives come out in two's complement: -1.5 becomes -15, then
// FFF1. Values outside -3276.8 to 3276.7 do not survive a signed read.
uint32_t Tenths(double v) { return static_cast<uint32_t>(std::lround(v * 10)) & 0xFFFF; }

}  // namespace

// The unit's deviation moves all four chromaticities alike; the high-brightness white then gets
// its own shift on top, while the primaries' chromaticities stay the same in both modes.
MeasuredRgbw MeasureRgbw(const PanelModel& model) {
  const Chromaticity d = model.unit_deviation;
  const Chromaticity r = Shift(model.red, d), g = Shift(model.green, d), b = Shift(model.blue, d);
  const Chromaticity w = Shift(model.white, d);
  MeasuredRgbw out;
  out.nbm = Measure(r, g, b, w, model.nominal.nits_max);
  out.hbm = Measure(r, g, b, Shift(w, model.hbm_white_shift), model.hbm.nits_max);
  return out;
}

RgbwTextLayout PluginTextLayout() {
  RgbwTextLayout layout;
  layout.form = RgbwForm::kSignedTenths;
  layout.color_read_idx = {0, 1, 2, 3, 4, 5, 6, 7};
  layout.coord_order = {0, 1, 2};
  return layout;
}

// Gives 12 digits, four per coordinate. The chromaticity form divides by X + Y + Z, so it needs a
// non-zero sum; x = 0.3127 is written as 3127, or 0C37.
std::string EncodeGroup(RgbwForm form, const Xyz& xyz, const std::array<uint32_t, 3>& coord_order) {
  uint32_t coords[3] = {0, 0, 0};
  const double sum = xyz[0] + xyz[1] + xyz[2];
  switch (form) {
    case RgbwForm::kChromaticity:
      coords[0] = static_cast<uint32_t>(std::lround(xyz[0] / sum * 10000));
      coords[1] = static_cast<uint32_t>(std::lround(xyz[1] / sum * 10000));
      coords[2] = static_cast<uint32_t>(std::lround(xyz[1]));
      break;
    case RgbwForm::kUnsignedTenths:
      coords[0] = Tenths(xyz[0]);
      coords[1] = Tenths(xyz[1]);
      // A negative Z is sign and magnitude here, not two's complement: F in the top digit, tenths
      // in the lower 12 bits. -1.5 gives F00F, and magnitudes above 409.5 wrap.
      coords[2] = xyz[2] < 0 ? (0xF000 | (static_cast<uint32_t>(std::lround(-xyz[2] * 10)) & 0xFFF))
                             : Tenths(xyz[2]);
      break;
    case RgbwForm::kSignedTenths:
      for (int i = 0; i < 3; ++i) coords[i] = Tenths(xyz[i]);
      break;
  }
  // Value position coord_order[k] holds coordinate k.
  uint32_t values[3] = {0, 0, 0};
  // `coord_order` must be a permutation of 0 to 2: a repeated position overwrites one coordinate
  // and leaves another position zero.
  for (int k = 0; k < 3; ++k) values[coord_order[k]] = coords[k];
  return Hex4(values[0]) + Hex4(values[1]) + Hex4(values[2]);
}

// Colours 0 to 3 are the normal mode and 4 to 7 the high one; `color_read_idx[k]` is the group
// that colour k lands in.
std::string EncodeRgbwText(const RgbwTextLayout& layout, const MeasuredRgbw& measured) {
  std::string groups[8];
  for (int k = 0; k < 8; ++k) {
    const Xyz& xyz = k < 4 ? measured.nbm[k] : measured.hbm[k - 4];
    groups[layout.color_read_idx[k]] = EncodeGroup(layout.form, xyz, layout.coord_order);
  }
  std::string text;
  // A group no index names still takes its 12 digits, which keeps later groups at their offsets.
  for (const std::string& g : groups) text += g.empty() ? std::string(12, '0') : g;
  return text;
}

// Reads only the layout of PluginTextLayout: signed tenths, groups and coordinates in order. On a
// bad digit `out` may already be partly overwritten.
bool DecodePluginText(const std::string& text, MeasuredRgbw& out) {
  if (text.size() != 96) return false;
  for (int k = 0; k < 8; ++k) {
    Xyz& xyz = k < 4 ? out.nbm[k] : out.hbm[k - 4];
    for (int i = 0; i < 3; ++i) {
      uint32_t v = 0;
      for (int c = 0; c < 4; ++c) {
        const int digit = kest::DdicReader::HexDigit(text[12 * k + 4 * i + c]);
        if (digit < 0) return false;
        v = v * 16 + static_cast<uint32_t>(digit);
      }
      // The 16-bit cast restores the sign: FFF1 is -15, hence -1.5.
      xyz[i] = static_cast<int16_t>(v) / 10.0;
    }
  }
  return true;
}

std::string RawRgbwText(const RawRgbwGroups& raw) {
  std::string s;
  for (const auto& g : raw) {
    for (uint32_t v : g) s += Hex4(v);
  }
  return s;
}

ddic_data::proto::XcalDesc WideXcalDesc() {
  ddic_data::proto::XcalDesc d;
  // Normal-mode colours take the even groups and high-brightness ones the odd.
  for (uint32_t i : {0, 2, 4, 6, 1, 3, 5, 7}) d.add_color_read_idx(i);
  for (uint32_t i : {0, 1, 2}) {
    d.add_coord_order(i);
    d.add_coord_order_xyz(i);
  }
  for (int c = 0; c < 4; ++c) {
    // Chromaticities of real colours lie within 0 to 1, so these bounds exclude none.
    for (float v : {-10.0f, 10.0f, -10.0f, 10.0f}) d.add_optical_req(v);
  }
  d.set_version("wide-1");
  return d;
}

ddic_data::proto::XcalDesc BuildXcalDesc(const MeasuredRgbw& measured, const RgbwTextLayout& layout,
                                         double margin, const std::string& version) {
  ddic_data::proto::XcalDesc desc;
  for (uint32_t idx : layout.color_read_idx) desc.add_color_read_idx(idx);
  for (uint32_t c : layout.coord_order) {
    desc.add_coord_order(c);
    desc.add_coord_order_xyz(c);
  }
  // Bounds of R, G, B, W around the normal-brightness chromaticities,
  // widened to cover the high-brightness ones as well.
  const int colour_of_bounds[4] = {1, 2, 3, 0};
  // Each colour adds four values: low x, high x, low y, high y. With x at 0.680 and 0.684 in the
  // two modes and a margin of 0.01, the x bounds are 0.670 and 0.694. They come from unrounded
  // measurements, so the margin must also absorb the text's rounding.
  for (int colour : colour_of_bounds) {
    double lo[2] = {1e9, 1e9}, hi[2] = {-1e9, -1e9};
    for (const RgbwXyz* mode : {&measured.nbm, &measured.hbm}) {
      const Xyz& v = (*mode)[colour];
      const double sum = v[0] + v[1] + v[2];
      for (int i = 0; i < 2; ++i) {
        lo[i] = std::min(lo[i], v[i] / sum);
        hi[i] = std::max(hi[i], v[i] / sum);
      }
    }
    for (int i = 0; i < 2; ++i) {
      desc.add_optical_req(static_cast<float>(lo[i] - margin));
      desc.add_optical_req(static_cast<float>(hi[i] + margin));
    }
  }
  desc.set_version(version);
  return desc;
}

}  // namespace lumetra::test
