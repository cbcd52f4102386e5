// A colorimeter for the pipeline, written apart from the library: decoders
// that turn the register images the composer reads into the functions the
// hardware applies, the chain of one layer's stages from its code to the
// panel's drive values, and the reference colour science of the standards
// the emitted light is compared with. Nothing here calls the library's own
// decoders or colour math, so that a fault in them is caught.
//
// Where the register formats leave a hardware detail open, the decoders
// choose the plain reading and say so: 1D LUTs interpolate linearly between
// their expanded positions and hold their end values outside them, the CGC
// interpolates trilinearly between its 17 nodes per axis, every LUT stage
// clamps its input to its domain, the DTM's level is the coefficient-weighted
// sum of the input's channels, and dither adds no mean error.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "stages/marl/lumetra_marl_intf.h"
#include "stages/tavo/lumetra_tavo_intf.h"
#include "support/panel_fixture.h"

namespace lumetra::test {

// A 1D LUT with inputs and outputs normalised to 0..1.
struct Lut1d {
  std::vector<double> x;
  std::vector<double> y;
  double operator()(double v) const;
};

// A 3x3 matrix (row-major, row = output channel) with offsets.
struct Affine {
  Mat3 m{};
  Rgb offset{};
  Rgb operator()(const Rgb& v) const;
};

// The DTM: a gain on the input, a piecewise-linear function of its level
// over 33 knots (positions normalised to 0..1).
struct ToneGain {
  std::array<double, 33> position{};
  std::array<double, 33> gain{};
  Rgb weight{};
  double Gain(double level) const;
  Rgb operator()(const Rgb& v) const;
};

// The CGC: 17x17x17 nodes, node (r, g, b) at r * 289 + g * 17 + b.
struct Cube {
  std::vector<Rgb> node;
  Rgb operator()(const Rgb& v) const;
};

// A segmented flexible LUT: its axis expanded from segment ends and steps
// (the last segment ends at x_range), its outputs y_bits wide. An axis that
// does not expand to N positions gives an empty LUT.
template <typename Config>
Lut1d DecodeSegLut(const Config& config, uint32_t x_range, uint32_t y_bits) {
  Lut1d lut;
  std::vector<uint32_t> x{0};
  uint64_t start = 0;
  for (size_t k = 0; k < config.posx.seg_count && k < config.posx.seg_steps.size(); ++k) {
    const uint64_t end = k + 1 < config.posx.seg_count ? config.posx.seg_points[k] : x_range;
    const uint64_t step = config.posx.seg_steps[k];
    if (step == 0 || end <= start) return {};
    for (uint64_t p = start + step; p <= end; p += step) x.push_back(static_cast<uint32_t>(p));
    start = end;
  }
  if (x.size() != Config::kEntries) return {};
  const double y_max = static_cast<double>((uint64_t{1} << y_bits) - 1);
  for (size_t i = 0; i < x.size(); ++i) {
    lut.x.push_back(x[i] / static_cast<double>(x_range));
    lut.y.push_back(config.posy[i] / y_max);
  }
  return lut;
}

// The two's-complement value of a signed fixed-point field of int_bits +
// frac_bits + 1 bits, as a real.
double SignedField(uint32_t code, int int_bits, int frac_bits);

template <typename T>
Affine DecodeMatrix(const ILumetraMARL::MatrixConfigType<T, 3>& config, int coeff_int,
                    int coeff_frac, int offset_frac) {
  Affine a;
  for (size_t k = 0; k < 9; ++k) a.m[k] = SignedField(config.coeffs[k], coeff_int, coeff_frac);
  for (size_t k = 0; k < 3; ++k) a.offset[k] = SignedField(config.offsets[k], 0, offset_frac);
  return a;
}

using DtmConfig = ILumetraMARL::IDppData::IDtmData::DtmConfigType;
using CgcConfig = ILumetraMARL::IDqeData::ICgcData::CgcConfigType;
ToneGain DecodeDtm(const DtmConfig& config);
Cube DecodeCgc(const CgcConfig& config);

// The enabled stages of one layer's DPP channel and of the DQE, applied in
// the hardware's order: EOTF, GM, DTM, OETF, then degamma, LM, CGC and
// regamma. A stage that is off passes its input through.
struct StageChain {
  std::optional<Lut1d> eotf;
  std::optional<Affine> gm;
  std::optional<ToneGain> dtm;
  std::optional<Lut1d> oetf;
  std::optional<Lut1d> degamma;
  std::optional<Affine> lm;
  std::optional<Cube> cgc;
  std::optional<std::array<Lut1d, 3>> regamma;
  // Stages on that the chain cannot place (the gamma matrix, LTM), or
  // register images that do not decode; empty when the chain is complete.
  std::vector<std::string> problems;

  // The panel's drive values for the layer's code.
  Rgb operator()(const Rgb& code) const;
  // The enabled stages, for messages.
  std::string Describe() const;
};

// Reads the stage records of layer `layer` and of the DQE.
StageChain ReadStageChain(const ILumetraTavo::IPipelineData& data, size_t layer);

// Reference colour science, from the standards.
inline constexpr Chromaticity kD65White{0.3127, 0.3290};
struct RgbSpace {
  Chromaticity r, g, b;
};
inline constexpr RgbSpace kBt709Space{{0.640, 0.330}, {0.300, 0.600}, {0.150, 0.060}};
inline constexpr RgbSpace kP3Space{{0.680, 0.320}, {0.265, 0.690}, {0.150, 0.060}};
inline constexpr RgbSpace kBt2020Space{{0.708, 0.292}, {0.170, 0.797}, {0.131, 0.046}};
// Linear RGB of `space` (D65 white) to CIE XYZ, white Y = 1.
Mat3 SpaceToXyz(const RgbSpace& space);
// A 3x3 matrix applied to a colour, and its inverse.
Rgb Times(const Mat3& m, const Rgb& v);
Mat3 Invert(const Mat3& m);

// IEC 61966-2-1 sRGB (Display P3 uses it too): signal to linear light and
// back.
double SrgbToLinear(double v);
double LinearToSrgb(double v);

// ST 2084: nits to signal and back.
double PqEncode(double nits);
double PqDecode(double signal);
// BT.2390 EETF from a source of `source_peak` nits (black 0) to a display of
// `target_peak` nits (black 0): nits in, nits out.
double Bt2390Eetf(double nits, double source_peak, double target_peak);
// BT.2100 HLG: the display light (nits) of a grey signal on a display of
// `peak` nits with black 0, system gamma 1.2 + 0.42 log10(peak / 1000).
double HlgGreyNits(double signal, double peak);

struct Lab {
  double l, a, b;
};
// CIELAB of `xyz` against the white `white` (CIE XYZ).
Lab XyzToLab(const Rgb& xyz, const Rgb& white);
// CIEDE2000 (kL = kC = kH = 1).
double Ciede2000(const Lab& a, const Lab& b);
// BT.2124 colour difference of two absolute (nits) CIE XYZ colours.
double DeltaEItp(const Rgb& a, const Rgb& b);

// Test charts: colours as CIE XYZ relative to the content's white (Y 1).
struct Patch {
  std::string name;
  Rgb xyz;
};
// The 24 ColorChecker patches (sRGB) and skin tones.
std::vector<Patch> ColorCheckerAndSkinPatches();
// Saturated Display P3 colours.
std::vector<Patch> SaturatedP3Patches();
// Greys from near black to white, primaries and secondaries at 100 % and
// 50 % of `space` (sRGB-encoded codes).
std::vector<Patch> GreysPrimariesSecondaries(const RgbSpace& space);
// Linear RGB of `space` for `xyz` when it lies inside the space's gamut.
std::optional<Rgb> InsideSpace(const RgbSpace& space, const Rgb& xyz);

// The unit's calibrated white in `mode`: D65 at the largest level no native
// channel exceeds, as a fraction of the native white's luminance.
double CalibratedWhiteFraction(const PanelModel& model, ::lumetra::proto::BrightnessMode mode);
// Whether the unit can show `xyz` relative to its calibrated white.
bool InsidePanel(const PanelModel& model, ::lumetra::proto::BrightnessMode mode, const Rgb& xyz);

// The largest error over a chart, where it was, and the mean.
struct ErrorStats {
  double worst = 0;
  std::string patch;
  double sum = 0;
  int count = 0;
  void Add(double value, const std::string& name);
  double Mean() const { return count == 0 ? 0 : sum / count; }
};

// What an SDR layer of `layer` space shows on a display blending in
// `blending` space: CIEDE2000 of every chart colour inside both spaces and
// the panel's gamut, relative to the display's white (the chart against
// its white, the emitted colour against the light emitted for the layer's
// white), and the distance of that white from `white_target` at its
// luminance. `look` is what a render intent means the display to do to the
// chart (nothing for the colorimetric intent).
struct SdrLook {
  // The blending space's sRGB signal taken as a gamma-2.2 signal.
  bool gamma22 = false;
  // Gains on linear Display P3 light.
  Rgb p3_gains{1, 1, 1};
};
struct SdrMeasurement {
  ErrorStats colours;
  double white = 0;
};
SdrMeasurement MeasureSdr(const StageChain& chain, const PanelModel& model, const PanelDrive& drive,
                          const RgbSpace& layer, const RgbSpace& blending,
                          Chromaticity white_target, const std::string& report_name,
                          const SdrLook& look = {});

// Greys of an HDR layer against the standard's light on a display whose
// white is `peak` nits: the relative error of the emitted luminance. HDR10
// (ST 2084 through the BT.2390 EETF from 10000 nits) from 5 to 300 nits,
// HLG (BT.2100 with its OOTF) at signals 0.2 to 1.0.
ErrorStats MeasureHdr10Greys(const StageChain& chain, const PanelModel& model,
                             const PanelDrive& drive, double peak);
ErrorStats MeasureHlgGreys(const StageChain& chain, const PanelModel& model,
                           const PanelDrive& drive, double peak);

// Whether LUMETRA_COLOUR_REPORT asks the colour tests to print their
// figures.
bool ColourReport();
void PrintStats(const std::string& name, const char* what, const ErrorStats& stats);

}  // namespace lumetra::test
