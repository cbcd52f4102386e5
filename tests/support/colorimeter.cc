/*
 * Computes reference colours and compares them with what a modelled panel emits for the register
 * tables of a display pipeline. ReadStageChain() decodes one layer's enabled stages into a
 * StageChain, which turns a layer code into the value handed to PanelEmission(). The Measure
 * functions send patches or grey levels along that path and gather the differences in ErrorStats.
 * Patch colours are XYZ relative to a white of Y 1, while the PQ and HLG functions work in nits.
 * Stages the chain cannot represent are only noted in its problems, so these need checking before
 * a measurement means anything.
 */
#include "support/colorimeter.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>

namespace lumetra::test {

// The standards' transfer functions are written here once more, so that the
// reference shares nothing with the fixture that built the sample's tables.
double SrgbToLinear(double v) {
  // The linear toe meets the power curve at 0.04045, where both give about 0.00313. A code of 0.5
  // becomes about 0.214.
  return v <= 0.04045 ? v / 12.92 : std::pow((v + 0.055) / 1.055, 2.4);
}
double LinearToSrgb(double v) {
  return v <= 0.0031308 ? 12.92 * v : 1.055 * std::pow(v, 1 / 2.4) - 0.055;
}

// The 3x3 matrix arithmetic of the reference, its own for the same reason.
Rgb Times(const Mat3& m, const Rgb& v) {
  return {m[0] * v[0] + m[1] * v[1] + m[2] * v[2], m[3] * v[0] + m[4] * v[1] + m[5] * v[2],
          m[6] * v[0] + m[7] * v[1] + m[8] * v[2]};
}

// The inverse of a 3x3 matrix by its adjugate.
Mat3 Invert(const Mat3& m) {
  const Mat3 adj{m[4] * m[8] - m[5] * m[7], m[2] * m[7] - m[1] * m[8], m[1] * m[5] - m[2] * m[4],
                 m[5] * m[6] - m[3] * m[8], m[0] * m[8] - m[2] * m[6], m[2] * m[3] - m[0] * m[5],
                 m[3] * m[7] - m[4] * m[6], m[1] * m[6] - m[0] * m[7], m[0] * m[4] - m[1] * m[3]};
  // Expands along the first row, reusing the adjugate's first column. The matrix must be regular,
  // since every element is divided by det.
  const double det = m[0] * adj[0] + m[1] * adj[3] + m[2] * adj[6];
  Mat3 out;
  for (int k = 0; k < 9; ++k) out[k] = adj[k] / det;
  return out;
}

namespace {

namespace pb = ::lumetra::proto;

constexpr double kPi = 3.14159265358979323846;

double Clamp(double v, double lo, double hi) { return v < lo ? lo : (v > hi ? hi : v); }

// Piecewise-linear interpolation over rising x, end values held outside.
double Interpolate(const double* x, const double* y, size_t n, double v) {
  // An empty table passes the value through unchanged.
  if (n == 0) return v;
  if (v <= x[0]) return y[0];
  if (v >= x[n - 1]) return y[n - 1];
  // The end checks above leave x[k-1] <= v < x[k], so both neighbours exist and the divisor is not
  // zero. With x {0, 1, 2}, y {0, 10, 40} and v 1.5, k is 2, t is 0.5 and the result 25.
  const size_t k = static_cast<size_t>(std::upper_bound(x, x + n, v) - x);
  const double t = (v - x[k - 1]) / (x[k] - x[k - 1]);
  return y[k - 1] + t * (y[k] - y[k - 1]);
}

// Two 16-bit nodes share a word, the even one in the low half: node 5 is the high half of
// words[2].
uint32_t Half(const std::array<uint32_t, CgcConfig::kWords>& words, size_t node) {
  return (words[node / 2] >> (node % 2 == 0 ? 0 : 16)) & 0xFFFFu;
}

// Gives null both for a stage that is off and for one that is on without a config, so callers need
// a single test.
template <typename Config>
const Config* Enabled(const ILumetraGeneric::DisplayStage<Config>& stage) {
  return stage.enable ? stage.config : nullptr;
}

// Register formats of the stages the composer reads.
constexpr uint32_t kEotfRange = 4096, kEotfYBits = 24;
// The range equals 2 to the power of the EOTF's 24 y bits, just as the regamma's 16384 is 2 to the
// power of the degamma's 14.
constexpr uint32_t kOetfRange = 16777216, kOetfYBits = 24;
constexpr uint32_t kDegammaRange = 1024, kDegammaYBits = 14;
constexpr uint32_t kRegammaRange = 16384, kRegammaYBits = 14;
// The largest 14-bit value, so that a stored 16383 decodes to exactly 1.
constexpr uint32_t kCgcMax = 16383;

// A stage that is off gives nullopt and no problem. One whose axis does not expand still gives a
// table, an empty one that acts as the identity, so the entry in problems is the only sign of it.
template <typename Config>
std::optional<Lut1d> ReadLut(const ILumetraGeneric::DisplayStage<Config>& stage, uint32_t range,
                             uint32_t y_bits, const char* name,
                             std::vector<std::string>& problems) {
  const Config* config = Enabled(stage);
  if (config == nullptr) return std::nullopt;
  Lut1d lut = DecodeSegLut(*config, range, y_bits);
  if (lut.x.empty()) problems.push_back(std::string(name) + " axis does not expand");
  return lut;
}

// ST 2084 constants.
constexpr double kM1 = 2610.0 / 16384, kM2 = 2523.0 / 4096 * 128;
constexpr double kC1 = 3424.0 / 4096, kC2 = 2413.0 / 4096 * 32, kC3 = 2392.0 / 4096 * 32;
// BT.2100 HLG inverse OETF: signal to normalised scene light.
double HlgToScene(double v) {
  constexpr double a = 0.17883277, b = 1 - 4 * a;
  // This c makes the two branches meet: at signal 0.5 the exponential is 4a, and 4a + b is 1, so
  // both sides give 1/12. Signal 1 gives scene light 1.
  const double c = 0.5 - a * std::log(4 * a);
  return v <= 0.5 ? v * v / 3 : (std::exp((v - c) / a) + b) / 12;
}

// Turns the white's chromaticity into XYZ at Y 1, the scale on which the patches are expressed.
Rgb D65() { return {kD65White.x / kD65White.y, 1, (1 - kD65White.x - kD65White.y) / kD65White.y}; }

// The sRGB curve is used whatever the space, so equal codes in BT.709 and P3 differ only through
// the primaries.
Rgb SrgbCodeToXyz(const RgbSpace& space, const Rgb& code) {
  return Times(SpaceToXyz(space),
               {SrgbToLinear(code[0]), SrgbToLinear(code[1]), SrgbToLinear(code[2])});
}

// CIE XYZ to BT.2020 linear RGB.
const Mat3& XyzToBt2020() {
  // Inverted once, on the first call, then shared by later DeltaEItp() calls.
  static const Mat3 m = Invert(SpaceToXyz(kBt2020Space));
  return m;
}

}  // namespace

// Uses only the length both axes have in common, so a shorter y is not read past its end.
double Lut1d::operator()(double v) const {
  return Interpolate(x.data(), y.data(), std::min(x.size(), y.size()), v);
}

Rgb Affine::operator()(const Rgb& v) const {
  Rgb out = Times(m, v);
  for (int c = 0; c < 3; ++c) out[c] += offset[c];
  return out;
}

double ToneGain::Gain(double level) const {
  return Interpolate(position.data(), gain.data(), position.size(), level);
}

// One gain, looked up at the weighted sum of the clamped channels, multiplies all three, which
// keeps their ratios. With weights 0.25, 0.5, 0.25 the input (1, 0.5, 0) is looked up at level
// 0.5.
Rgb ToneGain::operator()(const Rgb& v) const {
  Rgb in;
  for (int c = 0; c < 3; ++c) in[c] = Clamp(v[c], 0, 1);
  const double g = Gain(weight[0] * in[0] + weight[1] * in[1] + weight[2] * in[2]);
  return {in[0] * g, in[1] * g, in[2] * g};
}

// Trilinear interpolation in a grid of 17 nodes a side, 4913 in all. A cube of another size
// returns its input unchanged.
Rgb Cube::operator()(const Rgb& v) const {
  if (node.size() != 4913) return v;
  int i[3];
  double f[3];
  for (int c = 0; c < 3; ++c) {
    const double p = Clamp(v[c], 0, 1) * 16;
    // An input of 1 gives p 16. Holding the index at 15 and letting the fraction become 1 keeps
    // the upper neighbour at node 16, the last one.
    i[c] = std::min(static_cast<int>(p), 15);
    f[c] = p - i[c];
  }
  Rgb out{0, 0, 0};
  for (int corner = 0; corner < 8; ++corner) {
    // The three bits of corner pick the lower or upper node for red, green and blue. The eight
    // weights add up to 1, so a cube with equal nodes returns that value exactly up to rounding.
    const int dr = corner >> 2 & 1, dg = corner >> 1 & 1, db = corner & 1;
    const double w = (dr ? f[0] : 1 - f[0]) * (dg ? f[1] : 1 - f[1]) * (db ? f[2] : 1 - f[2]);
    // Red varies slowest, with a stride of 289 (17 * 17), then green with 17, then blue with 1.
    const Rgb& n = node[(i[0] + dr) * 289 + (i[1] + dg) * 17 + (i[2] + db)];
    for (int c = 0; c < 3; ++c) out[c] += w * n[c];
  }
  return out;
}

// Reads a two's complement field of one sign bit, int_bits and frac_bits, ignoring any higher
// bits. With 10 and 16 the field is 27 bits wide: 0x10000 gives 1, and 0x7FF0000 gives -1.
double SignedField(uint32_t code, int int_bits, int frac_bits) {
  const int width = int_bits + frac_bits + 1;
  const int64_t field = code & ((int64_t{1} << width) - 1);
  const int64_t value = (field >> (width - 1)) & 1 ? field - (int64_t{1} << width) : field;
  return std::ldexp(static_cast<double>(value), -frac_bits);
}

// Positions are fractions of 2^24, so 8388608 is level 0.5. Gains have 16 fraction bits, so 65536
// is a gain of 1, and a weight of 1024 counts as 1.
ToneGain DecodeDtm(const DtmConfig& config) {
  ToneGain t;
  for (size_t k = 0; k < 33; ++k) {
    t.position[k] = config.posx[k] / 16777216.0;
    t.gain[k] = SignedField(config.posy[k], 10, 16);
  }
  t.weight = {config.coeff_r / 1024.0, config.coeff_g / 1024.0, config.coeff_b / 1024.0};
  return t;
}

// Nodes keep their stored order, and Cube's lookup relies on it having red slowest and blue
// fastest.
Cube DecodeCgc(const CgcConfig& config) {
  Cube cube;
  cube.node.resize(4913);
  for (size_t n = 0; n < 4913; ++n) {
    cube.node[n] = {Half(config.r_values, n) / static_cast<double>(kCgcMax),
                    Half(config.g_values, n) / static_cast<double>(kCgcMax),
                    Half(config.b_values, n) / static_cast<double>(kCgcMax)};
  }
  return cube;
}

// Runs the stages in pipeline order, first the layer's DPP channel up to the OETF, then the DQE.
// Absent stages are skipped, so an empty chain returns the code unchanged. The order matters
// because each table or matrix expects the encoding its predecessor leaves.
Rgb StageChain::operator()(const Rgb& code) const {
  Rgb v = code;
  auto lut = [&v](const std::optional<Lut1d>& l) {
    if (l) {
      for (double& c : v) c = (*l)(c);
    }
  };
  lut(eotf);
  if (gm) v = (*gm)(v);
  if (dtm) v = (*dtm)(v);
  lut(oetf);
  lut(degamma);
  if (lm) v = (*lm)(v);
  if (cgc) v = (*cgc)(v);
  // Unlike the other tables, which treat the three channels alike, regamma has one table per
  // channel.
  if (regamma) {
    for (int c = 0; c < 3; ++c) v[c] = (*regamma)[c](v[c]);
  }
  return v;
}

// Lists the present stages in the order they run, separated by spaces, for example "eotf gm oetf".
// The string is empty when there are none.
std::string StageChain::Describe() const {
  std::string out;
  auto add = [&out](bool on, const char* name) {
    if (on) out += out.empty() ? name : std::string(" ") + name;
  };
  add(eotf.has_value(), "eotf");
  add(gm.has_value(), "gm");
  add(dtm.has_value(), "dtm");
  add(oetf.has_value(), "oetf");
  add(degamma.has_value(), "degamma");
  add(lm.has_value(), "lm");
  add(cgc.has_value(), "cgc");
  add(regamma.has_value(), "regamma");
  return out;
}

// Without the channel or the DQE the chain comes back empty, which would act as the identity, so
// only the problems entry tells this from a pipeline with every stage off.
StageChain ReadStageChain(const ILumetraTavo::IPipelineData& data, size_t layer) {
  StageChain chain;
  std::vector<std::string>& problems = chain.problems;
  const std::vector<const ILumetraTavo::IDpp*> dpp = data.Dpp();
  if (layer >= dpp.size() || dpp[layer] == nullptr || data.Dqe() == nullptr) {
    problems.push_back("no DPP channel or DQE");
    return chain;
  }
  const ILumetraTavo::IDpp& channel = *dpp[layer];
  const ILumetraTavo::IDqe& dqe = *data.Dqe();
  chain.eotf = ReadLut(channel.EotfLut(), kEotfRange, kEotfYBits, "eotf", problems);
  if (const auto* m = Enabled(channel.Gm())) chain.gm = DecodeMatrix(*m, 2, 16, 24);
  if (const auto* d = Enabled(channel.Dtm())) chain.dtm = DecodeDtm(*d);
  chain.oetf = ReadLut(channel.OetfLut(), kOetfRange, kOetfYBits, "oetf", problems);
  chain.degamma = ReadLut(dqe.DegammaLut(), kDegammaRange, kDegammaYBits, "degamma", problems);
  if (const auto* m = Enabled(dqe.LinearMatrix())) chain.lm = DecodeMatrix(*m, 1, 11, 14);
  if (const auto* c = Enabled(dqe.Cgc())) chain.cgc = DecodeCgc(*c);
  if (const auto* r = Enabled(dqe.RegammaLut())) {
    chain.regamma = std::array<Lut1d, 3>{DecodeSegLut(r->r, kRegammaRange, kRegammaYBits),
                                         DecodeSegLut(r->g, kRegammaRange, kRegammaYBits),
                                         DecodeSegLut(r->b, kRegammaRange, kRegammaYBits)};
    // Each channel's table is checked by itself, so the same message can appear up to three times.
    for (const Lut1d& l : *chain.regamma) {
      if (l.x.empty()) problems.push_back("regamma axis does not expand");
    }
  }
  // The gamma matrix's place among the DQE stages is not known here, and the
  // LTM changes pixels by their surroundings: the chain holds neither.
  if (Enabled(dqe.GammaMatrix()) != nullptr) problems.push_back("gamma matrix on");
  if (Enabled(dqe.LtmRenderingConfig()) != nullptr) problems.push_back("LTM rendering on");
  return chain;
}

Mat3 SpaceToXyz(const RgbSpace& space) {
  // The primaries' XYZ at Y 1 as columns, each scaled so that they add up
  // to the white.
  auto xyz = [](Chromaticity c) { return Rgb{c.x / c.y, 1, (1 - c.x - c.y) / c.y}; };
  const Rgb r = xyz(space.r), g = xyz(space.g), b = xyz(space.b);
  const Mat3 primaries{r[0], g[0], b[0], r[1], g[1], b[1], r[2], g[2], b[2]};
  // Solves for the amounts of the three primaries that add up to the white, which is D65 for
  // whatever space is passed in.
  const Rgb scale = Times(Invert(primaries), D65());
  Mat3 out = primaries;
  // k % 3 is the column, so each primary gets its own scale and linear RGB (1, 1, 1) maps to D65
  // at Y 1.
  for (int k = 0; k < 9; ++k) out[k] *= scale[k % 3];
  return out;
}

// Maps 0 to 10000 nits onto signals up to 1 and clamps outside that range. 100 nits gives about
// 0.508, while 0 nits gives a tiny value just above 0.
double PqEncode(double nits) {
  const double y = std::pow(Clamp(nits / 10000, 0, 1), kM1);
  return std::pow((kC1 + kC2 * y) / (1 + kC3 * y), kM2);
}

double PqDecode(double signal) {
  const double p = std::pow(Clamp(signal, 0, 1), 1 / kM2);
  // Signals below the code for 0 nits would make p - kC1 negative, and pow() of a negative base
  // with a fractional exponent is NaN, hence the floor at 0.
  return 10000 * std::pow(std::max(p - kC1, 0.0) / (kC2 - kC3 * p), 1 / kM1);
}

// Works in PQ signal, rescaled so that the source's black is 0 and its peak 1. Below the knee ks
// levels pass unchanged; above it they bend towards the target peak.
double Bt2390Eetf(double nits, double source_peak, double target_peak) {
  const double black = PqEncode(0), white = PqEncode(source_peak);
  const double e1 = (PqEncode(nits) - black) / (white - black);
  const double max_lum = (PqEncode(target_peak) - black) / (white - black);
  // For a 10000 nit source and a 1000 nit target max_lum is about 0.75, which puts the knee at
  // about 0.63.
  const double ks = 1.5 * max_lum - 0.5;
  double e2 = e1;
  if (e1 >= ks) {
    const double t = (e1 - ks) / (1 - ks), t2 = t * t, t3 = t2 * t;
    // A Hermite spline: at t 0 it gives ks with slope 1, joining the straight part smoothly, and
    // at t 1 it gives max_lum, so the source peak lands on the target peak.
    e2 = (2 * t3 - 3 * t2 + 1) * ks + (t3 - 2 * t2 + t) * (1 - ks) + (-2 * t3 + 3 * t2) * max_lum;
  }
  return PqDecode(e2 * (white - black) + black);
}

// For grey the HLG system gamma applies to the scene light directly. The gamma is 1.2 at a peak of
// 1000 nits and about 1.33 at 2000.
double HlgGreyNits(double signal, double peak) {
  const double gamma = 1.2 + 0.42 * std::log10(peak / 1000);
  return peak * std::pow(HlgToScene(Clamp(signal, 0, 1)), gamma);
}

Lab XyzToLab(const Rgb& xyz, const Rgb& white) {
  auto f = [](double t) {
    constexpr double d = 6.0 / 29;
    // The straight segment replaces the cube root below about 0.00886, where the root's slope
    // grows without bound near black. Both give 6/29 at the join.
    return t > d * d * d ? std::cbrt(t) : t / (3 * d * d) + 4.0 / 29;
  };
  const double fx = f(xyz[0] / white[0]), fy = f(xyz[1] / white[1]), fz = f(xyz[2] / white[2]);
  return {116 * fy - 16, 500 * (fx - fy), 200 * (fy - fz)};
}

// Differences in lightness, chroma and hue are each divided by a weight that depends on the pair's
// means, then combined with a cross term of chroma and hue.
double Ciede2000(const Lab& p, const Lab& q) {
  const double c1 = std::hypot(p.a, p.b), c2 = std::hypot(q.a, q.b);
  const double c_mean = (c1 + c2) / 2, c7 = std::pow(c_mean, 7);
  // Near grey g approaches 0.5 and stretches the a axis by up to half; at high chroma it goes to 0
  // and leaves a as it is.
  const double g = 0.5 * (1 - std::sqrt(c7 / (c7 + std::pow(25.0, 7))));
  const double a1 = (1 + g) * p.a, a2 = (1 + g) * q.a;
  const double cp1 = std::hypot(a1, p.b), cp2 = std::hypot(a2, q.b);
  auto hue = [](double b, double a) {
    if (a == 0 && b == 0) return 0.0;
    const double h = std::atan2(b, a) * 180 / kPi;
    return h < 0 ? h + 360 : h;
  };
  const double h1 = hue(p.b, a1), h2 = hue(q.b, a2);
  const double dl = q.l - p.l, dc = cp2 - cp1;
  double dh = 0;
  if (cp1 * cp2 != 0) {
    dh = h2 - h1;
    // Takes the short way round the hue circle: hues 350 and 10 differ by -340, which becomes 20.
    // When either colour is grey its hue has no meaning and dh stays 0.
    if (dh > 180) dh -= 360;
    if (dh < -180) dh += 360;
  }
  // Turns the angle into a length, scaled by the chromas' geometric mean, so that it compares with
  // dl and dc.
  const double dhh = 2 * std::sqrt(cp1 * cp2) * std::sin(dh / 2 * kPi / 180);
  const double l_mean = (p.l + q.l) / 2, cp_mean = (cp1 + cp2) / 2;
  // With a grey in the pair one hue is 0, so the sum is simply the other colour's hue.
  double h_mean = h1 + h2;
  if (cp1 * cp2 != 0) {
    if (std::abs(h1 - h2) <= 180) {
      h_mean = (h1 + h2) / 2;
    } else {
      // The mean must lie on the short arc across 0. Hues 350 and 4 sum to 354 and give 357; 350
      // and 10 sum to 360 and give 0.
      h_mean = h1 + h2 < 360 ? (h1 + h2 + 360) / 2 : (h1 + h2 - 360) / 2;
    }
  }
  const double rad = kPi / 180;
  const double t = 1 - 0.17 * std::cos((h_mean - 30) * rad) + 0.24 * std::cos(2 * h_mean * rad) +
                   0.32 * std::cos((3 * h_mean + 6) * rad) -
                   0.20 * std::cos((4 * h_mean - 63) * rad);
  const double d_theta = 30 * std::exp(-std::pow((h_mean - 275) / 25, 2));
  const double cp7 = std::pow(cp_mean, 7);
  const double rc = 2 * std::sqrt(cp7 / (cp7 + std::pow(25.0, 7)));
  // sl is smallest, 1, at a mean lightness of 50 and rises to about 1.75 at 100, so the same step
  // counts for less near white.
  const double sl = 1 + 0.015 * std::pow(l_mean - 50, 2) / std::sqrt(20 + std::pow(l_mean - 50, 2));
  const double sc = 1 + 0.045 * cp_mean, sh = 1 + 0.015 * cp_mean * t;
  // d_theta peaks at hue 275 and rc grows with chroma, so this rotation matters mainly for
  // saturated blues.
  const double rt = -std::sin(2 * d_theta * rad) * rc;
  return std::sqrt(std::pow(dl / sl, 2) + std::pow(dc / sc, 2) + std::pow(dhh / sh, 2) +
                   rt * (dc / sc) * (dhh / sh));
}

// Both colours must be absolute XYZ in nits, since PqEncode() takes nits.
double DeltaEItp(const Rgb& a, const Rgb& b) {
  auto itp = [](const Rgb& xyz) {
    const Rgb rgb = Times(XyzToBt2020(), xyz);
    // Each row's weights add up to 4096, so a grey gives equal l, m and s. The two
    // colour-difference rows below add up to 0, which leaves a grey with intensity only.
    const double l = (1688 * rgb[0] + 2146 * rgb[1] + 262 * rgb[2]) / 4096;
    const double m = (683 * rgb[0] + 2951 * rgb[1] + 462 * rgb[2]) / 4096;
    const double s = (99 * rgb[0] + 309 * rgb[1] + 3688 * rgb[2]) / 4096;
    const double lp = PqEncode(l), mp = PqEncode(m), sp = PqEncode(s);
    return Rgb{0.5 * lp + 0.5 * mp, (6610 * lp - 13613 * mp + 7003 * sp) / 4096 * 0.5,
               (17933 * lp - 17390 * mp - 543 * sp) / 4096};
  };
  const Rgb p = itp(a), q = itp(b);
  return 720 *
         std::sqrt(std::pow(p[0] - q[0], 2) + std::pow(p[1] - q[1], 2) + std::pow(p[2] - q[2], 2));
}

std::vector<Patch> ColorCheckerAndSkinPatches() {
  static const struct {
    const char* name;
    int r, g, b;
  } kPatches[] = {
      {"dark skin", 115, 82, 68},   {"light skin", 194, 150, 130},  {"blue sky", 98, 122, 157},
      {"foliage", 87, 108, 67},     {"blue flower", 133, 128, 177}, {"bluish green", 103, 189, 170},
      {"orange", 214, 126, 44},     {"purplish blue", 80, 91, 166}, {"moderate red", 193, 90, 99},
      {"purple", 94, 60, 108},      {"yellow green", 157, 188, 64}, {"orange yellow", 224, 163, 46},
      {"blue", 56, 61, 150},        {"green", 70, 148, 73},         {"red", 175, 54, 60},
      {"yellow", 231, 199, 31},     {"magenta", 187, 86, 149},      {"cyan", 8, 133, 161},
      {"white 9.5", 243, 243, 242}, {"neutral 8", 200, 200, 200},   {"neutral 6.5", 160, 160, 160},
      {"neutral 5", 122, 122, 121}, {"neutral 3.5", 85, 85, 85},    {"black 2", 52, 52, 52},
      {"skin pale", 255, 224, 196}, {"skin light", 234, 192, 160},  {"skin medium", 198, 134, 96},
      {"skin tan", 161, 102, 70},   {"skin dark", 94, 58, 40},      {"skin deep", 60, 36, 26},
  };
  std::vector<Patch> out;
  for (const auto& p : kPatches) {
    // The 8-bit codes are read as sRGB and stored as XYZ, so a patch can later be encoded for any
    // layer space.
    out.push_back({p.name, SrgbCodeToXyz(kBt709Space, {p.r / 255.0, p.g / 255.0, p.b / 255.0})});
  }
  return out;
}

std::vector<Patch> SaturatedP3Patches() {
  static const struct {
    const char* name;
    Rgb code;
  } kPatches[] = {
      {"p3 red 90%", {0.95, 0.30, 0.30}},  {"p3 green 90%", {0.30, 0.95, 0.30}},
      {"p3 blue 90%", {0.30, 0.30, 0.95}}, {"p3 orange", {1.0, 0.55, 0.0}},
      {"p3 lime", {0.55, 1.0, 0.0}},       {"p3 teal", {0.0, 0.75, 0.65}},
      {"p3 violet", {0.55, 0.0, 1.0}},     {"p3 pink", {1.0, 0.0, 0.55}},
      {"p3 deep green", {0.0, 0.6, 0.2}},  {"p3 deep red", {0.7, 0.05, 0.05}},
  };
  std::vector<Patch> out;
  // Some of these lie outside BT.709; MeasureSdr() leaves out a patch that the layer cannot
  // encode.
  for (const auto& p : kPatches) out.push_back({p.name, SrgbCodeToXyz(kP3Space, p.code)});
  return out;
}

std::vector<Patch> GreysPrimariesSecondaries(const RgbSpace& space) {
  std::vector<Patch> out;
  for (int level : {4, 8, 16, 32, 51, 77, 102, 128, 153, 179, 204, 230, 255}) {
    const double c = level / 255.0;
    out.push_back({"grey " + std::to_string(level), SrgbCodeToXyz(space, {c, c, c})});
  }
  static const struct {
    const char* name;
    Rgb code;
  } kCorners[] = {{"red", {1, 0, 0}},  {"green", {0, 1, 0}},   {"blue", {0, 0, 1}},
                  {"cyan", {0, 1, 1}}, {"magenta", {1, 0, 1}}, {"yellow", {1, 1, 0}}};
  for (const auto& corner : kCorners) {
    // The level scales the code, not the light: a 50% patch has about 21% of the full linear
    // value.
    for (double level : {1.0, 0.5}) {
      const Rgb code{corner.code[0] * level, corner.code[1] * level, corner.code[2] * level};
      out.push_back(
          {std::string(corner.name) + (level == 1 ? " 100%" : " 50%"), SrgbCodeToXyz(space, code)});
    }
  }
  return out;
}

// Returns linear RGB, not codes. The small margin keeps rounding from rejecting colours on the
// boundary, such as a pure primary, and the clamp then removes the excess.
std::optional<Rgb> InsideSpace(const RgbSpace& space, const Rgb& xyz) {
  const Rgb lin = Times(Invert(SpaceToXyz(space)), xyz);
  for (double c : lin) {
    if (c < -1e-6 || c > 1 + 1e-6) return std::nullopt;
  }
  return Rgb{Clamp(lin[0], 0, 1), Clamp(lin[1], 0, 1), Clamp(lin[2], 0, 1)};
}

// Finds the drive mix for D65 and scales it until the strongest channel is full; the result is
// that white's Y. A mix of (0.9, 0.8, 1.2) becomes (0.75, 0.67, 1) and returns 1 / 1.2, about
// 0.83.
double CalibratedWhiteFraction(const PanelModel& model, pb::BrightnessMode mode) {
  const Mat3 to_xyz = PanelNativeToXyz(model, mode);
  Rgb white = Times(Invert(to_xyz), D65());
  const double top = std::max({white[0], white[1], white[2]});
  for (double& c : white) c /= top;
  return Times(to_xyz, white)[1];
}

bool InsidePanel(const PanelModel& model, pb::BrightnessMode mode, const Rgb& xyz) {
  const Rgb native = Times(Invert(PanelNativeToXyz(model, mode)), xyz);
  // The colour is given relative to the calibrated white at Y 1, so it is scaled down to that
  // white's real level before the channels are held against full drive.
  const double scale = CalibratedWhiteFraction(model, mode);
  for (double c : native) {
    if (c * scale < -1e-6 || c * scale > 1 + 1e-6) return false;
  }
  return true;
}

void ErrorStats::Add(double value, const std::string& name) {
  // An equal value changes nothing, so the first patch to reach the worst error keeps its name.
  if (!(value <= worst)) {
    worst = value;
    patch = name;
  }
  sum += value;
  ++count;
}

// Unset, empty and "0" mean off. Any other text, even "no", turns the printing on.
bool ColourReport() {
  const char* env = std::getenv("LUMETRA_COLOUR_REPORT");
  return env != nullptr && *env != '\0' && std::string(env) != "0";
}

void PrintStats(const std::string& name, const char* what, const ErrorStats& stats) {
  if (!ColourReport()) return;
  std::printf("%-26s %-7s worst %7.3f (%s) mean %7.3f over %d\n", name.c_str(), what, stats.worst,
              stats.patch.c_str(), stats.Mean(), stats.count);
}

// Each patch goes two ways: its XYZ through the look gives the reference, and its layer code
// through the chain and the panel gives the emission. The report only prints; the returned figures
// do not depend on it.
SdrMeasurement MeasureSdr(const StageChain& chain, const PanelModel& model, const PanelDrive& drive,
                          const RgbSpace& layer, const RgbSpace& blending,
                          Chromaticity white_target, const std::string& report_name,
                          const SdrLook& look) {
  auto emit = [&](const Rgb& code) { return PanelEmission(model, drive, chain(code)); };
  const Mat3 p3 = SpaceToXyz(kP3Space), to_p3 = Invert(p3);
  const Mat3 from_blending = SpaceToXyz(blending), to_blending = Invert(from_blending);
  auto looked = [&](Rgb xyz) {
    if (look.gamma22) {
      Rgb lin = Times(to_blending, xyz);
      // Encodes with the sRGB curve and decodes with a 2.2 power, in the blending space, which
      // mainly alters the dark tones.
      for (double& c : lin) c = std::pow(LinearToSrgb(Clamp(c, 0, 1)), 2.2);
      xyz = Times(from_blending, lin);
    }
    Rgb lin = Times(to_p3, xyz);
    for (int c = 0; c < 3; ++c) lin[c] *= look.p3_gains[c];
    return Times(p3, lin);
  };
  const Rgb chart_white = looked(D65());
  const Rgb white = emit({1, 1, 1});
  SdrMeasurement out;
  // The target takes the emitted white's own Y, so out.white measures a shift in chromaticity and
  // not in brightness.
  const Rgb target{white_target.x / white_target.y * white[1], white[1],
                   (1 - white_target.x - white_target.y) / white_target.y * white[1]};
  out.white = Ciede2000(XyzToLab(target, target), XyzToLab(white, target));
  std::vector<Patch> patches = GreysPrimariesSecondaries(layer);
  for (const auto& list : {ColorCheckerAndSkinPatches(), SaturatedP3Patches()}) {
    patches.insert(patches.end(), list.begin(), list.end());
  }
  for (const Patch& p : patches) {
    const std::optional<Rgb> lin = InsideSpace(layer, p.xyz);
    const Rgb reference = looked(p.xyz);
    // Colours that the layer, the blending space or the panel cannot hold are left out, so
    // clipping does not count as error. The reference is tested after the look, because the gains
    // can move it out of the panel's range.
    if (!lin || !InsideSpace(blending, p.xyz) || !InsidePanel(model, drive.mode, reference)) {
      continue;
    }
    const Rgb code{LinearToSrgb((*lin)[0]), LinearToSrgb((*lin)[1]), LinearToSrgb((*lin)[2])};
    const Rgb emitted = emit(code);
    // Both against their own white: the chart's (D65 with the look), the
    // display's emitted white.
    const double de = Ciede2000(XyzToLab(reference, chart_white), XyzToLab(emitted, white));
    out.colours.Add(de, p.name);
    // The length limit lets "grey 77" through but not "grey 102", so only the dark greys are
    // printed in detail.
    if (ColourReport() && p.name.rfind("grey ", 0) == 0 && p.name.size() <= 7) {
      const double sum = emitted[0] + emitted[1] + emitted[2];
      std::printf("%-26s %-8s Y %.5f of white (reference %.5f), x %.4f y %.4f, de2000 %.3f\n",
                  report_name.c_str(), p.name.c_str(), emitted[1] / white[1],
                  reference[1] / chart_white[1], emitted[0] / sum, emitted[1] / sum, de);
    }
  }
  PrintStats(report_name, "de2000", out.colours);
  if (ColourReport()) {
    const double sum = white[0] + white[1] + white[2];
    std::printf("%-26s white   x %.4f y %.4f, de2000 %.3f from its target\n", report_name.c_str(),
                white[0] / sum, white[1] / sum, out.white);
  }
  return out;
}

// Compares luminance only, as a relative error: 0.05 means 5 percent off the BT.2390 curve from
// 10000 nits down to peak.
ErrorStats MeasureHdr10Greys(const StageChain& chain, const PanelModel& model,
                             const PanelDrive& drive, double peak) {
  ErrorStats out;
  for (double nits : {5.0, 10.0, 20.0, 50.0, 100.0, 150.0, 203.0, 250.0, 300.0}) {
    const double code = PqEncode(nits);
    const double emitted = PanelEmission(model, drive, chain({code, code, code}))[1];
    out.Add(std::abs(emitted / Bt2390Eetf(nits, 10000, peak) - 1),
            std::to_string(static_cast<int>(nits)) + " nits");
  }
  return out;
}

ErrorStats MeasureHlgGreys(const StageChain& chain, const PanelModel& model,
                           const PanelDrive& drive, double peak) {
  ErrorStats out;
  // Counting in whole tenths reaches signal 1.0 exactly, without rounding errors adding up.
  for (int tenth = 2; tenth <= 10; ++tenth) {
    const double signal = tenth / 10.0;
    const double emitted = PanelEmission(model, drive, chain({signal, signal, signal}))[1];
    out.Add(std::abs(emitted / HlgGreyNits(signal, peak) - 1), "signal 0." + std::to_string(tenth));
  }
  return out;
}

}  // namespace lumetra::test
