/*
 * Builds complete calibration files from one analytic panel model of primaries, channel gammas and
 * brightness curves. Small makers turn curves and matrices into fixed-point vectors; the Build
 * functions combine them into factory, golden, colour-data and panel-configuration messages, and
 * BuildCompleteCalibration() merges these into one. PanelGamma() and PanelEmission() describe the
 * same panel in the forward direction with the same offsets, so the light a table produces can be
 * computed and compared. ApplyFault() damages one part of a good message, and WriteSamplePanel()
 * writes the files under a root directory.
 */
#include "support/panel_fixture.h"

#include <google/protobuf/io/coded_stream.h>
#include <google/protobuf/io/zero_copy_stream_impl_lite.h>
#include <google/protobuf/text_format.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <filesystem>
#include <fstream>
#include <limits>
#include <system_error>
#include <utility>

#include "support/seg_flex_axes.h"

namespace lumetra::test {
namespace {

namespace pb = ::lumetra::proto;
namespace pbt = ::lumetra::proto::tavo;

constexpr Chromaticity kD65{0.3127, 0.3290};
// Set on the input axis of every transfer table. The kVectorNotMonotonic and kVectorStepNotPow2
// faults break the two properties it declares.
constexpr uint32_t kPositionsAttr = pb::Vector::VEC_MONO_INC | pb::Vector::VEC_ADJ_POW2;
constexpr const char* kNativeCgcKey = "STANDARD_DCI_P3,LUT3D_TARGET_P3_NATIVE";
constexpr const char* kGamma22CgcKey = "STANDARD_DCI_P3,LUT3D_TARGET_P3_NATIVE_GAMMA22";

// Quantises 0..1 to 0..max. The negated comparison sends NaN to 0 together with zero and negative
// values, and anything from 1 up saturates. With max 4095, 0.5 gives 2047.5, which rounds to 2048.
int64_t Code(double v, int64_t max) {
  if (!(v > 0)) return 0;
  if (v >= 1) return max;
  return std::llround(v * static_cast<double>(max));
}

Chromaticity Shifted(Chromaticity c, Chromaticity d) { return {c.x + d.x, c.y + d.y}; }

struct Primaries {
  Chromaticity r, g, b, w;
};

// The unit deviation moves all four points, the HBM shift only the white. The sample's measured
// HBM white is x = 0.3080 + 0.0012 - 0.0015 = 0.3077 and y = 0.3235 - 0.0008 - 0.0010 = 0.3217.
// With `unit` false the result is the nominal panel that the golden file describes.
Primaries PanelPrimaries(const PanelModel& m, pb::BrightnessMode mode, bool unit) {
  Primaries p{m.red, m.green, m.blue, m.white};
  if (unit) {
    p.r = Shifted(p.r, m.unit_deviation);
    p.g = Shifted(p.g, m.unit_deviation);
    p.b = Shifted(p.b, m.unit_deviation);
    p.w = Shifted(p.w, m.unit_deviation);
  }
  if (mode == pb::BM_HBM) p.w = Shifted(p.w, m.hbm_white_shift);
  return p;
}

Primaries StandardPrimaries(pb::Standard standard) {
  switch (standard) {
    case pb::STANDARD_BT601_625:
    case pb::STANDARD_BT601_625_UNADJUSTED:
      return {{0.64, 0.33}, {0.29, 0.60}, {0.15, 0.06}, kD65};
    case pb::STANDARD_BT601_525:
    case pb::STANDARD_BT601_525_UNADJUSTED:
      return {{0.630, 0.340}, {0.310, 0.595}, {0.155, 0.070}, kD65};
    case pb::STANDARD_BT2020:
    case pb::STANDARD_BT2020_CONSTANT_LUMINANCE:
      return {{0.708, 0.292}, {0.170, 0.797}, {0.131, 0.046}, kD65};
    case pb::STANDARD_BT470M:
      return {{0.67, 0.33}, {0.21, 0.71}, {0.14, 0.08}, kD65};
    case pb::STANDARD_FILM:
      return {{0.681, 0.319}, {0.243, 0.692}, {0.145, 0.049}, kD65};
    case pb::STANDARD_DCI_P3:
    case pb::VENDOR_STANDARD_BT90:
      return {{0.680, 0.320}, {0.265, 0.690}, {0.150, 0.060}, kD65};
    case pb::STANDARD_ADOBE_RGB:
      return {{0.64, 0.33}, {0.21, 0.71}, {0.15, 0.06}, kD65};
    default:
      return {{0.64, 0.33}, {0.30, 0.60}, {0.15, 0.06}, kD65};
  }
}

// Matrices here are row-major: the element at (row, column) is m[3 * row + column].
Rgb Apply(const Mat3& m, const Rgb& v) {
  return {m[0] * v[0] + m[1] * v[1] + m[2] * v[2], m[3] * v[0] + m[4] * v[1] + m[5] * v[2],
          m[6] * v[0] + m[7] * v[1] + m[8] * v[2]};
}

pb::CieXyz Xyz(double x, double y, double z) {
  pb::CieXyz c;
  c.set_x(static_cast<float>(x));
  c.set_y(static_cast<float>(y));
  c.set_z(static_cast<float>(z));
  return c;
}

double Clamp01(double v) { return v < 0 ? 0 : (v > 1 ? 1 : v); }

// The DBV at which the nominal gamuts are measured.
uint32_t NominalMeasureDbv(const PanelModel& m) {
  // For the sample, 0.9 * 3195 = 2875.5 rounds to 2876, so the DBV is 4 + 2876 = 2880.
  return m.nominal.dbv_min +
         static_cast<uint32_t>(std::lround(0.9 * (m.nominal.dbv_max - m.nominal.dbv_min)));
}

// Target standard (linear) -> panel native (linear); the target's D65 white
// lands on the panel's largest white that has no channel above 1.
Mat3 NativeCgcMatrix(const PanelModel& m, pb::BrightnessMode mode, pb::Standard standard,
                     bool unit) {
  const Primaries p = PanelPrimaries(m, mode, unit);
  // Goes from the standard's RGB to XYZ and from there to the panel's RGB. When the panel's white
  // is not D65, the mapped white has unequal channels, and some of them can exceed 1.
  Mat3 t = Multiply(Inverse(RgbToXyz(p.r, p.g, p.b, p.w)), StandardRgbToXyz(standard));
  const Rgb white = Apply(t, {1, 1, 1});
  // Dividing by the largest channel keeps the white's chromaticity and brings that channel to 1. A
  // mapped white of (0.96, 1.00, 1.05) would become about (0.914, 0.952, 1). Without this step the
  // brightest target colours would be clipped and white would take on a tint.
  const double scale = 1.0 / std::max({white[0], white[1], white[2]});
  for (double& c : t) c *= scale;
  return t;
}

// The luminance of the native CGC's white relative to the native white.
double CalibratedWhiteLuminance(const PanelModel& m, pb::BrightnessMode mode, bool unit) {
  // RgbToXyz() gives the native white a Y of 1, so the Y computed here is already the ratio.
  // BuildGamut() multiplies the measured luminance by it.
  const Primaries p = PanelPrimaries(m, mode, unit);
  const Rgb white = Apply(NativeCgcMatrix(m, mode, pb::STANDARD_DCI_P3, unit), {1, 1, 1});
  return Apply(RgbToXyz(p.r, p.g, p.b, p.w), white)[1];
}

// Exponent offsets of the panel's physics (PanelGamma), which the
// compensation regammas of the files undo. The DBV bands of the
// refresh-rate and LHBM tables split at kUpperDbvBand.
constexpr uint32_t kUpperDbvBand = 1600;
// Used by both PanelGamma() and the HBM regamma in FillNativeDqe(); they have to agree for the
// table to undo the panel's response.
constexpr double kHbmGammaOffset = -0.03;

// The panel is calibrated at its lowest refresh rate (the smooth
// calibration's base rate); faster rates run it flatter.
bool AboveBaseRate(const PanelModel& m, uint32_t rate) {
  // Relies on refresh_rates being in ascending order: front() is the base rate here, and back() is
  // the top rate in the functions below. With 60 and 120, only 120 is above the base.
  return !m.refresh_rates.empty() && rate > m.refresh_rates.front();
}

// The sample at 120 gets -0.03 at DBV 800 and -0.02 at DBV 2400, and at 60 it gets 0 everywhere.
// BuildFactoryCalibration() evaluates it at exactly these two DBVs, one in each band.
double RefreshRateGammaOffset(const PanelModel& m, uint32_t rate, uint32_t dbv) {
  if (!AboveBaseRate(m, rate)) return 0.0;
  return dbv < kUpperDbvBand ? -0.03 : -0.02;
}

// Panel temperature ranges (degrees) of the colour data's compensation, at
// the top refresh rate in the lower DBV band.
constexpr std::pair<uint32_t, uint32_t> kCoolPanel{1, 35};
constexpr std::pair<uint32_t, uint32_t> kWarmPanel{36, 60};

// Acts only at the top rate and below the upper DBV band. Both ranges include their ends: 35
// counts as cool and 36 as warm, while 0 and anything above 60 give no offset.
double TemperatureGammaOffset(const PanelModel& m, uint32_t rate, uint32_t dbv,
                              uint32_t temperature) {
  if (m.refresh_rates.empty() || rate != m.refresh_rates.back() || dbv >= kUpperDbvBand) {
    return 0.0;
  }
  if (temperature >= kCoolPanel.first && temperature <= kCoolPanel.second) return 0.01;
  if (temperature >= kWarmPanel.first && temperature <= kWarmPanel.second) return -0.01;
  return 0.0;
}

// The offset is constant within a DBV band, which is why BuildColorData() can evaluate it at the
// low end of a range and use the table for the whole range.
double LhbmGammaOffset(const PanelModel& m, uint32_t rate, uint32_t dbv) {
  if (m.refresh_rates.empty() || rate != m.refresh_rates.back()) return 0.0;
  return dbv < kUpperDbvBand ? -0.05 : -0.02;
}

// Colour-data CGCs take and give linear light, like the native CGC: the
// combiner applies them after its gamma-2.2 decoding.
using NodeMap = std::function<Rgb(const Rgb&)>;

// The clamp has to come before the power, because a negative base with a fractional exponent gives
// NaN. A lift below 1 raises the middle and keeps 0 and 1 in place: with 0.92, 0.25 becomes about
// 0.28.
NodeMap LinearGain(Rgb gain, double lift = 1.0) {
  return [gain, lift](const Rgb& v) {
    Rgb out;
    for (int c = 0; c < 3; ++c) out[c] = std::pow(Clamp01(v[c] * gain[c]), lift);
    return out;
  };
}

// Moves each channel away from the luma by the factor. The weights add up to 1, so greys do not
// change. With 1.15, (0.5, 0.25, 0.25) has a luma of 0.307 and becomes about (0.529, 0.241,
// 0.241).
NodeMap Saturation(double factor) {
  return [factor](const Rgb& v) {
    const double luma = 0.2290 * v[0] + 0.6917 * v[1] + 0.0793 * v[2];
    return Rgb{Clamp01(luma + factor * (v[0] - luma)), Clamp01(luma + factor * (v[1] - luma)),
               Clamp01(luma + factor * (v[2] - luma))};
  };
}

// Sets the same value for the operation and the refresh rate. For LHBM and refresh-rate entries
// the caller has to add the matching context; without it the entry looks like the result of
// kCompLhbmNoContext or kCompRrNoContext.
pbt::CompensationRegammaSoC CompensationEntry(pb::CompensationType type, uint32_t rate,
                                              const pb::FlexTransferLutRgb& lut) {
  pbt::CompensationRegammaSoC entry;
  entry.mutable_header()->set_type(type);
  entry.mutable_header()->set_operation_rate(rate);
  entry.mutable_header()->set_refresh_rate(rate);
  *entry.mutable_regamma_lut() = lut;
  return entry;
}

// Adds the tables that the factory and golden files both hold under the same keys. `unit` changes
// only the CGCs: the unit deviation moves chromaticities and leaves the channel gammas alone, so
// the regamma is the same in both files.
void FillNativeDqe(const PanelModel& m, pb::BrightnessMode mode, bool unit, pbt::Dqe* dqe) {
  (*dqe->mutable_cgcs())[kNativeCgcKey] = BuildNativeCgc(m, mode, pb::STANDARD_DCI_P3, false, unit);
  (*dqe->mutable_cgcs())[kGamma22CgcKey] = BuildNativeCgc(m, mode, pb::STANDARD_DCI_P3, true, unit);
  // HBM runs the panel a little flatter.
  (*dqe->mutable_regammas())["REGAMMA_TARGET_NATIVE"] =
      BuildNativeRegamma(m, mode == pb::BM_HBM ? kHbmGammaOffset : 0.0);
}

bool WriteString(const std::string& data, const std::string& path) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  if (!out) return false;
  out.write(data.data(), static_cast<std::streamsize>(data.size()));
  // Closing before the check brings out errors that appear only when buffered data is flushed, for
  // example on a full disk.
  out.close();
  return static_cast<bool>(out);
}

// Looks up with find(), because operator[] would insert an empty table and hide that the key is
// missing.
pb::Vector* Find(google::protobuf::Map<std::string, pb::TransferLut1dXy>* map, const char* key,
                 bool input) {
  auto it = map->find(key);
  if (it == map->end()) return nullptr;
  return input ? it->second.mutable_input() : it->second.mutable_output();
}

// Takes the first entry of the type in file order; later ones are left alone. An entry without a
// header is passed over, since its type would read as the default.
pbt::CompensationRegammaSoC* FindCompensation(CalibrationMessage& m, pb::CompensationType type) {
  for (auto& entry : *m.mutable_comp_regamma_luts()) {
    if (entry.has_header() && entry.header().type() == type) return &entry;
  }
  return nullptr;
}

// The checks use the const accessors first, as mutable_display() would create a display in a
// message that has none.
pb::BrightnessProfile* Profile(CalibrationMessage& m, int panel, const char* mode) {
  if (!m.has_display() || m.display().panels_size() <= panel) return nullptr;
  auto* table = m.mutable_display()->mutable_panels(panel)->mutable_brightness_table();
  auto it = table->find(mode);
  return it != table->end() ? &it->second : nullptr;
}

}  // namespace

// A power curve between the two end points, held constant outside them by the clamp. For the
// sample's normal mode at DBV 2880, t = 2876 / 3195 = 0.900, t to the power 1.9 is about 0.819,
// and 2 + 798 * 0.819 gives about 655 nits. An empty DBV range returns nits_min and so avoids a
// division by zero.
float BrightnessCurveModel::NitsAt(uint32_t dbv) const {
  if (dbv_max <= dbv_min) return nits_min;
  double t = (static_cast<double>(dbv) - dbv_min) / (static_cast<double>(dbv_max) - dbv_min);
  t = Clamp01(t);
  return static_cast<float>(nits_min +
                            (static_cast<double>(nits_max) - nits_min) * std::pow(t, exponent));
}

std::vector<std::pair<uint32_t, float>> BrightnessCurveModel::Curve() const {
  std::vector<std::pair<uint32_t, float>> out;
  // At least two points, so that both ends of the range are present and the division by n - 1 is
  // defined.
  const int n = std::max(points, 2);
  for (int i = 0; i < n; ++i) {
    // Even steps, rounded to whole DBVs. The sample's normal mode has 33 points and a step of 3195
    // / 32 = 99.84, so the second point is at 4 + 100 = 104.
    uint32_t dbv =
        dbv_min +
        static_cast<uint32_t>(std::lround(static_cast<double>(i) * (dbv_max - dbv_min) / (n - 1)));
    float nits = NitsAt(dbv);
    if (!out.empty()) {
      // More points than DBVs make neighbours round to the same value. Repeats are dropped, so the
      // curve can be shorter than `points`.
      if (dbv <= out.back().first) continue;
      // Two DBVs close together can give equal floats. Taking the next float up keeps the nits
      // strictly rising, the property that kPanelNitsNotIncreasing breaks.
      if (!(nits > out.back().second)) {
        nits = std::nextafter(out.back().second, std::numeric_limits<float>::infinity());
      }
    }
    out.emplace_back(dbv, nits);
  }
  return out;
}

PanelModel PanelModel::Sample() {
  PanelModel m;
  m.name = "sample-oled-a1";
  m.serial = "SA1A0C4F7B2E91D60035";
  m.red = {0.6835, 0.3155};
  m.green = {0.2470, 0.7115};
  m.blue = {0.1390, 0.0510};
  m.white = {0.3080, 0.3235};
  m.unit_deviation = {0.0012, -0.0008};
  m.hbm_white_shift = {-0.0015, -0.0010};
  // Three different exponents make a mix-up of the channels visible in the results.
  m.gamma_red = 2.24;
  m.gamma_green = 2.20;
  m.gamma_blue = 2.16;
  // HBM continues the normal mode without a gap: DBV 3200 follows 3199, 800.5 nits follow 800, and
  // the percentages meet at 80. The rates below are ascending, as AboveBaseRate() needs.
  m.nominal = {4, 3199, 2.0f, 800.0f, 1.9, 0, 80, 33};
  m.hbm = {3200, 4095, 800.5f, 1600.0f, 1.0, 80, 100, 9};
  m.refresh_rates = {60, 120};
  m.other_revisions = {"EVT1.0", "EVT1.1"};
  // The HDR peak follows the panel's white over its whole brightness range.
  m.hlg_nits_min = m.nominal.nits_min;
  m.hlg_nits_max = m.hbm.nits_max;
  m.st2084_nits_min = m.nominal.nits_min;
  m.st2084_nits_max = m.hbm.nits_max;
  return m;
}

double PanelGamma(const PanelModel& model, int channel, const PanelDrive& drive) {
  const double gammas[3] = {model.gamma_red, model.gamma_green, model.gamma_blue};
  double gamma = gammas[std::clamp(channel, 0, 2)];
  if (drive.mode == pb::BM_HBM) gamma += kHbmGammaOffset;
  gamma += RefreshRateGammaOffset(model, drive.refresh_rate, drive.dbv);
  gamma += TemperatureGammaOffset(model, drive.refresh_rate, drive.dbv, drive.temperature);
  if (drive.lhbm) gamma += LhbmGammaOffset(model, drive.refresh_rate, drive.dbv);
  return gamma;
}

// Uses the primaries of the measured unit, not the nominal ones, because it describes what this
// panel really emits. Golden tables run through it therefore show the unit's deviation.
Mat3 PanelNativeToXyz(const PanelModel& model, pb::BrightnessMode mode) {
  const Primaries p = PanelPrimaries(model, mode, true);
  return RgbToXyz(p.r, p.g, p.b, p.w);
}

// Turns drive values into light with each channel's gamma, mixes the light to XYZ with white at Y
// = 1, and scales by the luminance of the DBV. Full white thus has a Y equal to NitsAt(drive.dbv)
// in the curve of the drive's mode.
Rgb PanelEmission(const PanelModel& model, const PanelDrive& drive, const Rgb& values) {
  const Mat3 to_xyz = PanelNativeToXyz(model, drive.mode);
  const BrightnessCurveModel& curve = drive.mode == pb::BM_HBM ? model.hbm : model.nominal;
  const double nits = curve.NitsAt(drive.dbv);
  Rgb light;
  for (int c = 0; c < 3; ++c) light[c] = std::pow(Clamp01(values[c]), PanelGamma(model, c, drive));
  Rgb xyz = Apply(to_xyz, light);
  for (double& v : xyz) v *= nits;
  return xyz;
}

// The single source of the gains for both adaptive CGCs in BuildColorData(), so a test can compute
// the light it expects. Blue is cut most and red not at all, which makes white warmer.
Rgb AdaptiveCgcGains() { return {1.0, 0.975, 0.93}; }

std::vector<uint32_t> EotfPositions() { return AxisPositions(kEotfRuns); }
std::vector<uint32_t> DegammaPositions() { return AxisPositions(kDegammaRuns); }
std::vector<uint32_t> OetfPositions() { return AxisPositions(kOetfRuns); }
std::vector<uint32_t> RegammaPositions() { return AxisPositions(kRegammaRuns); }

// Stores the codes as given and does not clamp them to min and max; callers have to pass values
// that fit the descriptor. With 16 fraction bits, the code 65536 stands for 1.0.
pb::Vector MakeVector(bool is_signed, uint32_t int_bits, uint32_t frac_bits,
                      const std::vector<int64_t>& values, int64_t min, int64_t max, uint32_t attr) {
  pb::Vector v;
  v.mutable_desc()->set_sign_bit(is_signed ? pb::DataDescriptor::SIGNED
                                           : pb::DataDescriptor::UNSIGNED);
  v.mutable_desc()->set_int_bit(int_bits);
  v.mutable_desc()->set_frac_bit(frac_bits);
  v.set_min(min);
  v.set_max(max);
  v.set_attr(attr);
  v.mutable_d()->Reserve(static_cast<int>(values.size()));
  for (int64_t x : values) v.add_d(x);
  return v;
}

pb::TransferLut1dXy MakeTransferLut(const LutFormat& format, const std::vector<uint32_t>& positions,
                                    const std::function<double(double)>& curve) {
  const int64_t y_max = (int64_t{1} << format.y_bits) - 1;
  std::vector<int64_t> xs(positions.begin(), positions.end());
  std::vector<int64_t> ys;
  ys.reserve(positions.size());
  // Positions are divided by x_range, so the curve sees 0..1, and Code() saturates its result at
  // y_max.
  for (uint32_t x : positions)
    ys.push_back(Code(curve(static_cast<double>(x) / format.x_range), y_max));
  // The input descriptor is one bit wider than x_bits because its maximum is x_range itself. A
  // range of 4096, for example, needs 13 bits, although 0..4095 fits in 12.
  pb::TransferLut1dXy lut;
  *lut.mutable_input() =
      MakeVector(false, format.x_bits + 1, 0, xs, 0, format.x_range, kPositionsAttr);
  *lut.mutable_output() = MakeVector(false, format.y_bits, 0, ys, 0, y_max);
  return lut;
}

pb::FlexTransferLutRgb MakeRegamma(const std::function<double(double)>& r,
                                   const std::function<double(double)>& g,
                                   const std::function<double(double)>& b) {
  // The three channels share one axis and differ only in their curves.
  const std::vector<uint32_t> positions = RegammaPositions();
  pb::FlexTransferLutRgb lut;
  *lut.mutable_r() = MakeTransferLut(kRegammaFormat, positions, r);
  *lut.mutable_g() = MakeTransferLut(kRegammaFormat, positions, g);
  *lut.mutable_b() = MakeTransferLut(kRegammaFormat, positions, b);
  return lut;
}

pb::Transform MakeMatrix(const Mat3& m, uint32_t coeff_int_bits, uint32_t coeff_frac_bits,
                         uint32_t offset_frac_bits) {
  std::vector<int64_t> coeff;
  // Scales by 2 to the power coeff_frac_bits and rounds: with 16 bits, 0.8225 becomes 53903, and
  // with 11 bits, -0.5 becomes -1024. Nothing is clamped, so coeff_int_bits has to leave room for
  // the largest coefficient.
  for (double c : m)
    coeff.push_back(std::llround(c * std::ldexp(1.0, static_cast<int>(coeff_frac_bits))));
  pb::Transform t;
  t.set_dim(3);
  *t.mutable_coeff() = MakeVector(true, coeff_int_bits, coeff_frac_bits, coeff);
  *t.mutable_offset() = MakeVector(true, 0, offset_frac_bits, {0, 0, 0});
  return t;
}

pb::GmLut3dRgb MakeCgc(const std::function<Rgb(const Rgb&)>& node) {
  const int64_t max = (int64_t{1} << kCgcBits) - 1;
  std::vector<int64_t> r, g, b;
  r.reserve(kCgcNodes);
  g.reserve(kCgcNodes);
  b.reserve(kCgcNodes);
  // Red is the outermost and blue the innermost axis, so node (r, g, b) is at r * 289 + g * 17 +
  // b; node (1, 2, 3) is element 326. Swapping the loops would exchange the channels for any
  // reader that relies on this order.
  for (int ri = 0; ri < 17; ++ri) {
    for (int gi = 0; gi < 17; ++gi) {
      for (int bi = 0; bi < 17; ++bi) {
        // Nodes are 1/16 apart and include both 0 and 1. The function may return values outside
        // 0..1, as Code() saturates them.
        const Rgb out = node({ri / 16.0, gi / 16.0, bi / 16.0});
        r.push_back(Code(out[0], max));
        g.push_back(Code(out[1], max));
        b.push_back(Code(out[2], max));
      }
    }
  }
  pb::GmLut3dRgb lut;
  *lut.mutable_r() = MakeVector(false, kCgcBits, 0, r, 0, max);
  *lut.mutable_g() = MakeVector(false, kCgcBits, 0, g, 0, max);
  *lut.mutable_b() = MakeVector(false, kCgcBits, 0, b, 0, max);
  return lut;
}

// The product a * b applies b first and a second, so the arguments cannot be exchanged.
Mat3 Multiply(const Mat3& a, const Mat3& b) {
  Mat3 out{};
  for (int i = 0; i < 3; ++i) {
    for (int j = 0; j < 3; ++j) {
      double s = 0;
      for (int k = 0; k < 3; ++k) s += a[i * 3 + k] * b[k * 3 + j];
      out[i * 3 + j] = s;
    }
  }
  return out;
}

// Adjugate divided by determinant; A, B and C are the cofactors of the first row and also yield
// the determinant. The matrix must not be singular, or the result holds infinities or NaN. For
// primaries that means they must not lie on one line.
Mat3 Inverse(const Mat3& m) {
  const double a = m[0], b = m[1], c = m[2], d = m[3], e = m[4], f = m[5], g = m[6], h = m[7],
               i = m[8];
  const double A = e * i - f * h, B = -(d * i - f * g), C = d * h - e * g;
  const double det = a * A + b * B + c * C;
  return {A / det, -(b * i - c * h) / det, (b * f - c * e) / det,
          B / det, (a * i - c * g) / det,  -(a * f - c * d) / det,
          C / det, -(a * h - b * g) / det, (a * e - b * d) / det};
}

Mat3 RgbToXyz(Chromaticity r, Chromaticity g, Chromaticity b, Chromaticity w) {
  // XYZ of a chromaticity at Y = 1, so y must not be 0. D65 gives X = 0.3127 / 0.3290 = 0.9505 and
  // Z = 0.3583 / 0.3290 = 1.0891.
  auto column = [](Chromaticity c) { return Rgb{c.x / c.y, 1.0, (1 - c.x - c.y) / c.y}; };
  const Rgb cr = column(r), cg = column(g), cb = column(b), cw = column(w);
  const Mat3 m{cr[0], cg[0], cb[0], cr[1], cg[1], cb[1], cr[2], cg[2], cb[2]};
  // Solves for the amount of each primary that together make the white at Y = 1. Scaling the
  // columns by these amounts makes RGB (1, 1, 1) land on the white, and the middle row then adds
  // up to 1. Other functions here use that to turn relative light into nits.
  const Rgb s = Apply(Inverse(m), cw);
  Mat3 out = m;
  for (int row = 0; row < 3; ++row) {
    for (int col = 0; col < 3; ++col) out[row * 3 + col] *= s[col];
  }
  return out;
}

Mat3 StandardRgbToXyz(pb::Standard standard) {
  const Primaries p = StandardPrimaries(standard);
  return RgbToXyz(p.r, p.g, p.b, p.w);
}

pb::Metadata BuildMetadata(const PanelModel& model, bool with_serial, std::string_view desc) {
  pb::Metadata m;
  m.set_soc(pb::Metadata::SOC_MARL);
  m.set_ver_major(1);
  m.set_ver_minor(1);
  m.set_ver_patch(0);
  m.set_panel(model.name);
  // Only BuildFactoryCalibration() asks for the serial, as its data is measured on one unit while
  // the other files describe the panel type.
  if (with_serial) m.set_panel_serial(model.serial);
  m.set_desc(std::string(desc));
  m.set_sw_build("panel_fixture");
  return m;
}

pb::RgbwGamut BuildGamut(const PanelModel& model, pb::BrightnessMode mode, bool calibrated,
                         bool unit) {
  const Primaries p = PanelPrimaries(model, mode, unit);
  uint32_t dbv;
  double luminance;
  // HBM is measured at its peak, DBV 4095 and 1600 nits in the sample; the normal mode at 90 % of
  // its DBV range, DBV 2880 and about 655 nits.
  if (mode == pb::BM_HBM) {
    dbv = model.hbm.dbv_max;
    luminance = model.hbm.nits_max;
  } else {
    dbv = NominalMeasureDbv(model);
    luminance = model.nominal.NitsAt(dbv);
  }
  // Calibration to D65 keeps the luminance the native CGC's white delivers.
  if (calibrated) luminance *= CalibratedWhiteLuminance(model, mode, unit);
  // Each column holds the XYZ of one primary, so red takes elements 0, 3 and 6. White is the sum
  // of the columns, which makes R + G + B equal W apart from float rounding and gives W a Y of
  // `luminance`.
  const Mat3 m = RgbToXyz(p.r, p.g, p.b, calibrated ? kD65 : p.w);
  pb::RgbwGamut g;
  *g.mutable_r() = Xyz(m[0] * luminance, m[3] * luminance, m[6] * luminance);
  *g.mutable_g() = Xyz(m[1] * luminance, m[4] * luminance, m[7] * luminance);
  *g.mutable_b() = Xyz(m[2] * luminance, m[5] * luminance, m[8] * luminance);
  *g.mutable_w() = Xyz((m[0] + m[1] + m[2]) * luminance, (m[3] + m[4] + m[5]) * luminance,
                       (m[6] + m[7] + m[8]) * luminance);
  g.set_dbv(dbv);
  return g;
}

pb::Panel BuildPanelEntry(const PanelModel& model, const std::vector<std::string>& revisions,
                          float nits_scale) {
  pb::Panel panel;
  for (const std::string& r : revisions) panel.add_rev_list(r);
  // nits_scale changes only the luminance, while DBVs and percentages stay. With 0.975, the
  // sample's 1600-nit peak becomes 1560 nits at the same DBV.
  auto fill = [nits_scale](const BrightnessCurveModel& curve, pb::BrightnessProfile* profile) {
    profile->set_percentage_min(curve.percentage_min);
    profile->set_percentage_max(curve.percentage_max);
    for (const auto& [dbv, nits] : curve.Curve()) {
      pb::BrightnessCurvePoint* point = profile->add_brightness_curve();
      point->set_dbv(dbv);
      point->set_nits(nits * nits_scale);
    }
  };
  fill(model.nominal, &(*panel.mutable_brightness_table())["BM_NOMINAL"]);
  fill(model.hbm, &(*panel.mutable_brightness_table())["BM_HBM"]);
  return panel;
}

pb::HdrConfig BuildHdrConfig(const PanelModel& model) {
  pb::HdrConfig hdr;
  pb::HdrNitsCap* caps = hdr.mutable_hdr_nits_cap();
  caps->set_min_hlg_nits_cap(model.hlg_nits_min);
  caps->set_max_hlg_nits_cap(model.hlg_nits_max);
  caps->set_min_st2084_nits_cap(model.st2084_nits_min);
  caps->set_max_st2084_nits_cap(model.st2084_nits_max);
  // HDR10 OOTF, nits to nits over the panel's range: identity up to the
  // normal mode's peak (half the HBM peak), then a soft roll-off of the
  // highlights that only HBM reaches (slope 1 at the knee, 1464 nits out at
  // the 1600-nit peak).
  const double peak = model.hbm.nits_max;
  for (int i = 0; i <= 16; ++i) {
    const double in = i / 16.0;
    // The slope just above the knee is 0.5 * 1.6 / 0.8 = 1, which joins the identity part without
    // a kink. At in = 1, tanh(0.8) = 0.664 gives 0.5 + 0.415 = 0.915 of the peak.
    const double out = in <= 0.5 ? in : 0.5 + 0.5 * std::tanh((in - 0.5) * 1.6) / 0.8;
    pb::LutEntry* e = hdr.add_hdr10_ootf();
    e->set_in(static_cast<float>(in * peak));
    e->set_out(static_cast<float>(out * peak));
  }
  // Ambient tuning: every range reaches the HBM peak, and in the dark and
  // indoors down to the normal mode's darkest white, so that the target
  // (the panel's white) is never clamped at the DBVs used at that lux.
  const float low = model.nominal.nits_min, high = model.hbm.nits_max;
  const struct {
    float lux, nits_min, nits_max, gain;
  } ambient[] = {{0, low, high, 1.0f},
                 {400, low, high, 1.05f},
                 {3000, 10, high, 1.15f},
                 {20000, 50, high, 1.3f}};
  // Counts the lux ranges and sets the exponent 1 / (1 + 0.1 * k). The first range is the
  // identity; in the fourth the exponent is 1 / 1.3, so an input of 0.5 gives about 0.587.
  // Brighter surroundings thus lift the middle tones, while 0 and 1 stay.
  int k = 0;
  for (const auto& a : ambient) {
    pb::AmbientConfig* c = hdr.add_ambient_tuning_lut();
    c->set_lux(a.lux);
    c->mutable_nits_cap()->set_nits_min(a.nits_min);
    c->mutable_nits_cap()->set_nits_max(a.nits_max);
    c->set_gain_factor_10plus(a.gain);
    for (int i = 0; i <= 8; ++i) {
      const double in = i / 8.0;
      pb::LutEntry* e = c->add_tuning_lut_entry();
      e->set_in(static_cast<float>(in));
      e->set_out(static_cast<float>(std::pow(in, 1.0 / (1.0 + 0.1 * k))));
    }
    ++k;
  }
  return hdr;
}

pbt::DqeCtrl BuildDqeCtrl() {
  pbt::DqeCtrl ctrl;
  // Both dithers get the same settings and differ only in the table words.
  auto dither = [](pbt::DitherConfig* d, std::initializer_list<uint32_t> table) {
    d->set_enabled(true);
    d->set_bypass_mode(pbt::DITHER_OFF_TRUNCATE);
    d->set_index_type(pbt::DITHER_INDEX_HW);
    d->set_frame_mode(4);
    d->set_sw_index(0);
    for (uint32_t word : table) d->add_table(word);
  };
  dither(ctrl.mutable_regamma_dither(),
         {0x98BDE510, 0x3AC9D826, 0x70E458D1, 0x63CA74F2, 0x417B5EF0, 0xAF9BC263});
  dither(ctrl.mutable_panel_dither(),
         {0x444008CC, 0xC4008888, 0x8C0C888C, 0x8C08880C, 0xC00848C8, 0x4044048C});
  ctrl.set_blending_bits(pbt::BLENDING_12BITS);
  return ctrl;
}

pb::GmLut3dRgb BuildNativeCgc(const PanelModel& model, pb::BrightnessMode mode,
                              pb::Standard standard, bool gamma22, bool unit) {
  const Mat3 t = NativeCgcMatrix(model, mode, standard, unit);
  // The native CGC maps linear light to linear light (the combiner decodes
  // and encodes gamma 2.2 around it); the gamma-2.2 one takes and gives
  // gamma-2.2 signals itself.
  return MakeCgc([t, gamma22](const Rgb& v) {
    Rgb lin = v;
    if (gamma22) {
      for (double& c : lin) c = std::pow(c, 2.2);
    }
    // The matrix can give negative channels for colours outside the panel's gamut, and a negative
    // base would turn the power below into NaN, so the clamp has to come first.
    Rgb out = Apply(t, lin);
    for (double& c : out) c = gamma22 ? std::pow(Clamp01(c), 1 / 2.2) : Clamp01(c);
    return out;
  });
}

pb::FlexTransferLutRgb BuildNativeRegamma(const PanelModel& model, double gamma_offset) {
  // Linear light in, drive out: the inverse of the panel's response.
  auto channel = [gamma_offset](double gamma) {
    // For red in HBM this is 1 / (2.24 - 0.03) = 0.4525. PanelGamma() then raises the result to
    // 2.21, which gives the linear input back.
    const double exponent = 1.0 / (gamma + gamma_offset);
    return [exponent](double x) { return std::pow(x, exponent); };
  };
  return MakeRegamma(channel(model.gamma_red), channel(model.gamma_green),
                     channel(model.gamma_blue));
}

pb::FlexTransferLutRgb BuildCompensationRegamma(const PanelModel& model, double gamma_offset) {
  // Drive in, drive out: what the panel needs when it runs at its gamma plus
  // `gamma_offset` to emit what it emits at its gamma.
  auto channel = [gamma_offset](double gamma) {
    // The panel raises the output to gamma + gamma_offset, and the two exponents multiply to
    // gamma, so it emits as it would without the offset. Green with -0.03 gets 2.20 / 2.17 =
    // 1.0138; an offset of 0 gives an identity table.
    const double exponent = gamma / (gamma + gamma_offset);
    return [exponent](double x) { return std::pow(x, exponent); };
  };
  return MakeRegamma(channel(model.gamma_red), channel(model.gamma_green),
                     channel(model.gamma_blue));
}

// Holds what was measured on this unit, so the gamuts and CGCs are built with the unit deviation.
// It has both the native and the calibrated gamuts, whereas the golden file has only calibrated
// ones.
CalibrationMessage BuildFactoryCalibration(const PanelModel& model) {
  CalibrationMessage m;
  *m.mutable_metadata() = BuildMetadata(model, true, "factory calibration");
  pb::Display* display = m.mutable_display();
  for (pb::BrightnessMode mode : {pb::BM_NOMINAL, pb::BM_HBM}) {
    // The enumerator's name is the map key, such as "BM_HBM". BuildCompleteCalibration() and
    // ApplyFault() find the entries by the same spelling.
    const std::string& key = pb::BrightnessMode_Name(mode);
    (*display->mutable_pre_cal_gamuts())[key] = BuildGamut(model, mode, false, true);
    (*display->mutable_post_cal_gamuts())[key] = BuildGamut(model, mode, true, true);
    FillNativeDqe(model, mode, true, &(*m.mutable_dqes())[key]);
  }
  // LHBM luminance per rate and DBV, and luminance per refresh-rate pair.
  const uint32_t dbvs[] = {200, 800, 1600, 2400, model.nominal.dbv_max};
  for (uint32_t rate : model.refresh_rates) {
    // One entry for each pair of rate and DBV, ten for the sample. Only the two rate fields differ
    // between rates.
    for (uint32_t dbv : dbvs) {
      pb::DbvBrightness* e = display->add_lhbm_nits();
      const float nits = model.nominal.NitsAt(dbv);
      e->set_dbv(dbv);
      e->set_grey_level(255);
      e->set_cond1_nit(nits);
      e->set_cond2_nit(1000.0f + 0.01f * static_cast<float>(dbv));
      e->set_adj_nit(nits * 1.03f);
      e->set_operation_rate(rate);
      e->set_refresh_rate(rate);
    }
  }
  // Written as i + 1 < size() because size() - 1 would wrap around for an empty list. Rates 60 and
  // 120 make one pair.
  for (size_t i = 0; i + 1 < model.refresh_rates.size(); ++i) {
    for (uint32_t dbv : dbvs) {
      pb::RrDbvBrightness* e = display->add_refresh_rate_nits();
      e->set_refresh_rate1(model.refresh_rates[i]);
      e->set_refresh_rate2(model.refresh_rates[i + 1]);
      const float nits = model.nominal.NitsAt(dbv);
      e->mutable_brightness()->set_dbv(dbv);
      e->mutable_brightness()->set_grey_level(255);
      e->mutable_brightness()->set_cond1_nit(nits);
      e->mutable_brightness()->set_cond2_nit(nits * 0.985f);
      e->mutable_brightness()->set_adj_nit(nits);
    }
  }
  // Refresh-rate compensation of the drive: faster rates run the panel
  // flatter (PanelGamma), one table per DBV band.
  for (uint32_t rate : model.refresh_rates) {
    // The base rate gets its tables as well; its offset is 0, so they are identities, and every
    // rate has one table in each DBV band.
    for (uint32_t dbv : {800u, 2400u}) {
      pbt::CompensationRegammaSoC entry = CompensationEntry(
          pb::REGAMMA_REFRESH_RATE, rate,
          BuildCompensationRegamma(model, RefreshRateGammaOffset(model, rate, dbv)));
      // Only the DBV is set. The refresh-rate entries of BuildColorData() add a temperature range,
      // which tells the two kinds apart.
      pb::RrCompensationContext* context = entry.mutable_header()->mutable_context_rr();
      context->set_dbv(dbv);
      *m.add_comp_regamma_luts() = std::move(entry);
    }
  }
  return m;
}

// Describes the panel type: gamuts and native tables are built without the unit deviation. It is
// also the only one of the four files that holds the DPP tables, the degammas, the DQE matrices
// and the DQE control settings.
CalibrationMessage BuildGoldenCalibration(const PanelModel& model) {
  CalibrationMessage m;
  *m.mutable_metadata() = BuildMetadata(model, false, "golden calibration");
  pb::Display* display = m.mutable_display();
  for (pb::BrightnessMode mode : {pb::BM_NOMINAL, pb::BM_HBM}) {
    (*display->mutable_post_cal_gamuts())[pb::BrightnessMode_Name(mode)] =
        BuildGamut(model, mode, true, false);
  }
  // DPP: decoding curves, gamut matrices into DCI-P3, encoding curves.
  pb::marl::Dpp* dpp = m.mutable_dpp();
  const std::vector<uint32_t> eotf_x = EotfPositions();
  // Each curve maps a signal of 0..1 to relative light. For SMPTE 170M the linear part ends at the
  // signal 0.081, which is 4.5 times the light value 0.018.
  const std::vector<std::pair<const char*, std::function<double(double)>>> eotfs = {
      {"TRANSFER_LINEAR", [](double v) { return v; }},
      {"TRANSFER_SRGB", SrgbEotf},
      {"TRANSFER_SMPTE_170M",
       [](double v) { return v < 0.081 ? v / 4.5 : std::pow((v + 0.099) / 1.099, 1 / 0.45); }},
      {"TRANSFER_GAMMA2_2", [](double v) { return std::pow(v, 2.2); }},
      {"TRANSFER_ST2084", St2084Eotf},
      {"TRANSFER_HLG", HlgInverseOetf}};
  for (const auto& [key, curve] : eotfs) {
    (*dpp->mutable_eotfs())[key] = MakeTransferLut(kEotfFormat, eotf_x, curve);
  }
  // The last step of every matrix below. Since source and target share the D65 white, each matrix
  // keeps white, and the one from DCI-P3 to itself is the identity apart from rounding.
  const Mat3 to_p3 = Inverse(StandardRgbToXyz(pb::STANDARD_DCI_P3));
  for (pb::Standard source : {pb::STANDARD_BT709, pb::STANDARD_BT601_625, pb::STANDARD_BT601_525,
                              pb::STANDARD_BT2020, pb::STANDARD_DCI_P3}) {
    // Source first, then target, as in "STANDARD_BT709,STANDARD_DCI_P3", the entry that the kGm
    // faults look up.
    const std::string key = pb::Standard_Name(source) + ",STANDARD_DCI_P3";
    (*dpp->mutable_gms())[key] = MakeMatrix(Multiply(to_p3, StandardRgbToXyz(source)), 2, 16, 24);
  }
  const std::vector<uint32_t> oetf_x = OetfPositions();
  const std::vector<std::pair<const char*, std::function<double(double)>>> oetfs = {
      {"TRANSFER_LINEAR", [](double v) { return v; }},
      {"TRANSFER_SRGB", SrgbOetf},
      {"TRANSFER_GAMMA2_2", [](double v) { return std::pow(v, 1 / 2.2); }}};
  for (const auto& [key, curve] : oetfs) {
    (*dpp->mutable_oetfs())[key] = MakeTransferLut(kOetfFormat, oetf_x, curve);
  }
  // DQE of both modes.
  const std::vector<uint32_t> degamma_x = DegammaPositions();
  // Control settings, degammas and matrices are the same in both modes; the modes differ only
  // through FillNativeDqe().
  for (pb::BrightnessMode mode : {pb::BM_NOMINAL, pb::BM_HBM}) {
    pbt::Dqe* dqe = &(*m.mutable_dqes())[pb::BrightnessMode_Name(mode)];
    *dqe->mutable_dqe_ctrl() = BuildDqeCtrl();
    (*dqe->mutable_degammas())["TRANSFER_SRGB"] =
        MakeTransferLut(kDegammaFormat, degamma_x, SrgbEotf);
    (*dqe->mutable_degammas())["TRANSFER_GAMMA2_2"] =
        MakeTransferLut(kDegammaFormat, degamma_x, [](double v) { return std::pow(v, 2.2); });
    for (pb::Standard source : {pb::STANDARD_BT709, pb::STANDARD_BT2020}) {
      // Same matrix as in the DPP but with 11 fraction bits in place of 16, so 0.5 is stored as
      // 1024 here and as 32768 there.
      const std::string key = pb::Standard_Name(source) + ",STANDARD_DCI_P3";
      (*dqe->mutable_lms())[key] = MakeMatrix(Multiply(to_p3, StandardRgbToXyz(source)), 1, 11, 14);
    }
    FillNativeDqe(model, mode, false, dqe);
  }
  return m;
}

CalibrationMessage BuildColorData(const PanelModel& model) {
  CalibrationMessage m;
  *m.mutable_metadata() = BuildMetadata(model, false, "colour data");
  for (pb::BrightnessMode mode : {pb::BM_NOMINAL, pb::BM_HBM}) {
    const bool hbm = mode == pb::BM_HBM;
    // Only CGCs are filled in, under keys other than the two of FillNativeDqe(), so merging this
    // file adds to the native tables and replaces none of them.
    auto* cgcs = (*m.mutable_dqes())[pb::BrightnessMode_Name(mode)].mutable_cgcs();
    (*cgcs)["STANDARD_DCI_P3,LUT3D_TARGET_P3_ADAPTIVE"] = MakeCgc(LinearGain(AdaptiveCgcGains()));
    (*cgcs)["STANDARD_DCI_P3,LUT3D_TARGET_P3_BOOST"] = MakeCgc(Saturation(hbm ? 1.08 : 1.15));
    (*cgcs)["STANDARD_DCI_P3,LUT3D_TARGET_P3_EXPERIMENT"] = MakeCgc(LinearGain({1.0, 0.78, 0.52}));
    (*cgcs)["STANDARD_DCI_P3,LUT3D_TARGET_P3_ADAPTIVE_LOWLIGHT"] =
        MakeCgc(LinearGain(AdaptiveCgcGains(), 0.92));
  }
  // LHBM compensation per DBV range, refresh-rate compensation per panel
  // temperature range.
  const uint32_t top_rate = model.refresh_rates.empty() ? 60 : model.refresh_rates.back();
  // The two ranges include their ends and meet at the band edge without gap or overlap: 4..1599
  // and 1600..3199 in the sample.
  const std::pair<uint32_t, uint32_t> lhbm_ranges[] = {{model.nominal.dbv_min, kUpperDbvBand - 1},
                                                       {kUpperDbvBand, model.nominal.dbv_max}};
  for (const auto& [low, high] : lhbm_ranges) {
    pbt::CompensationRegammaSoC entry =
        CompensationEntry(pb::REGAMMA_LHBM, top_rate,
                          BuildCompensationRegamma(model, LhbmGammaOffset(model, top_rate, low)));
    entry.mutable_header()->mutable_context_lhbm()->set_dbv_low(low);
    entry.mutable_header()->mutable_context_lhbm()->set_dbv_high(high);
    *m.add_comp_regamma_luts() = std::move(entry);
  }
  // With a known temperature these replace the factory file's table of the
  // rate, so they hold its compensation too.
  for (const auto& [low, high] : {kCoolPanel, kWarmPanel}) {
    // DBV 800 stands for the lower band, and `low` selects the temperature offset. For the sample
    // the cool table undoes -0.03 + 0.01 = -0.02 and the warm one -0.03 - 0.01 = -0.04.
    const double offset = RefreshRateGammaOffset(model, top_rate, 800) +
                          TemperatureGammaOffset(model, top_rate, 800, low);
    pbt::CompensationRegammaSoC entry = CompensationEntry(pb::REGAMMA_REFRESH_RATE, top_rate,
                                                          BuildCompensationRegamma(model, offset));
    pb::RrCompensationContext* context = entry.mutable_header()->mutable_context_rr();
    context->set_dbv(800);
    context->set_temp_low(low);
    context->set_temp_high(high);
    *m.add_comp_regamma_luts() = std::move(entry);
  }
  return m;
}

CalibrationMessage BuildPanelConfig(const PanelModel& model) {
  CalibrationMessage m;
  *m.mutable_metadata() = BuildMetadata(model, false, "panel configuration");
  pb::Display* display = m.mutable_display();
  *display->add_panels() = BuildPanelEntry(model, {"default"});
  // With no other revisions the file has a single panel, and the faults that need a second one,
  // kPanelNoRevList and kTwoDefaultPanels, return false.
  if (!model.other_revisions.empty()) {
    *display->add_panels() = BuildPanelEntry(model, model.other_revisions, 0.975f);
  }
  for (uint32_t rate : model.refresh_rates) {
    // Splits at the same DBV as the gamma offsets, but the upper range runs on to the HBM maximum
    // (4095 in the sample) instead of ending with the normal mode.
    for (const auto& [low, high] :
         {std::pair<uint32_t, uint32_t>{model.nominal.dbv_min, kUpperDbvBand - 1},
          std::pair<uint32_t, uint32_t>{kUpperDbvBand, model.hbm.dbv_max}}) {
      pb::RrDbvRange* range = display->add_rr_dbv_ranges();
      range->set_rr(rate);
      range->set_dbv_low(low);
      range->set_dbv_high(high);
    }
  }
  *display->mutable_hdr_config() = BuildHdrConfig(model);
  return m;
}

// Starts from the golden file and lays the other three over it. The metadata becomes the factory
// file's, so the result carries the unit's serial. The DQEs keep the golden file's tables and gain
// the CGCs of the colour data.
CalibrationMessage BuildCompleteCalibration(const PanelModel& model) {
  CalibrationMessage m = BuildGoldenCalibration(model);
  const CalibrationMessage factory = BuildFactoryCalibration(model);
  const CalibrationMessage color = BuildColorData(model);
  const CalibrationMessage panel = BuildPanelConfig(model);
  *m.mutable_metadata() = factory.metadata();
  // Merging appends repeated fields and replaces map entries with the same key, so the measured
  // gamuts of the factory file take the place of the golden ones.
  m.mutable_display()->MergeFrom(factory.display());
  m.mutable_display()->MergeFrom(panel.display());
  // Copied table by table, because merging the dqes map as a whole would replace each mode's entry
  // and lose the golden degammas, matrices and regammas.
  for (const auto& [key, dqe] : color.dqes()) {
    for (const auto& [cgc_key, lut] : dqe.cgcs())
      (*(*m.mutable_dqes())[key].mutable_cgcs())[cgc_key] = lut;
  }
  // The order counts: the factory entries come first, so index 0, which several faults use, is a
  // refresh-rate entry as long as the model has rates.
  m.mutable_comp_regamma_luts()->MergeFrom(factory.comp_regamma_luts());
  m.mutable_comp_regamma_luts()->MergeFrom(color.comp_regamma_luts());
  *m.add_comp_regamma_luts() = CompensationEntry(pb::REGAMMA_BASE, 0, BuildNativeRegamma(model));
  (*m.mutable_lhbm_regammas())["4,1599"] = BuildCompensationRegamma(model, -0.05);
  (*m.mutable_rr_regammas())["60,800"] = BuildCompensationRegamma(model, 0.03);
  return m;
}

// Returns false when the message lacks the part that the fault needs, so the caller can tell a
// fault that was not applied. A complete calibration of the sample model has the parts for every
// fault. Most targets are looked up here in advance; each case then checks its own for null.
bool ApplyFault(CalibrationMessage& m, CalFault fault) {
  auto* eotfs = m.mutable_dpp()->mutable_eotfs();
  pb::Vector* eotf_in = Find(eotfs, "TRANSFER_SRGB", true);
  pb::Vector* eotf_out = Find(eotfs, "TRANSFER_SRGB", false);
  auto gm_it = m.mutable_dpp()->mutable_gms()->find("STANDARD_BT709,STANDARD_DCI_P3");
  pb::Transform* gm = gm_it != m.mutable_dpp()->mutable_gms()->end() ? &gm_it->second : nullptr;
  pbt::Dqe* nominal = nullptr;
  pbt::Dqe* hbm = nullptr;
  if (auto it = m.mutable_dqes()->find("BM_NOMINAL"); it != m.mutable_dqes()->end())
    nominal = &it->second;
  if (auto it = m.mutable_dqes()->find("BM_HBM"); it != m.mutable_dqes()->end()) hbm = &it->second;
  auto cgc = [](pbt::Dqe* dqe) -> pb::GmLut3dRgb* {
    if (dqe == nullptr) return nullptr;
    auto it = dqe->mutable_cgcs()->find(kNativeCgcKey);
    return it != dqe->mutable_cgcs()->end() ? &it->second : nullptr;
  };
  pb::Display* display = m.has_display() ? m.mutable_display() : nullptr;
  auto gamut = [display](bool post, const char* key) -> pb::RgbwGamut* {
    if (display == nullptr) return nullptr;
    auto* map = post ? display->mutable_post_cal_gamuts() : display->mutable_pre_cal_gamuts();
    auto it = map->find(key);
    return it != map->end() ? &it->second : nullptr;
  };
  // Panel 0 is the entry with the "default" revision, because BuildPanelConfig() adds it first.
  pb::BrightnessProfile* nominal_profile = Profile(m, 0, "BM_NOMINAL");
  pb::BrightnessProfile* hbm_profile = Profile(m, 0, "BM_HBM");

  switch (fault) {
    case CalFault::kMetadataMissing:
      m.clear_metadata();
      return true;
    case CalFault::kMetadataNoSoc:
      m.mutable_metadata()->set_soc(pb::Metadata::SOC_UNKNOWN);
      return true;
    case CalFault::kMetadataNoPanel:
      m.mutable_metadata()->clear_panel();
      return true;
    case CalFault::kMetadataNoVersion:
      m.mutable_metadata()->set_ver_major(0);
      return true;
    case CalFault::kVectorNoDescriptor:
      if (eotf_in == nullptr) return false;
      eotf_in->clear_desc();
      return true;
    case CalFault::kVectorEmpty:
      // Input and output come from the same map entry, so one null check covers both. Both are
      // emptied, so their sizes still agree and emptiness is what remains to be found.
      if (eotf_in == nullptr) return false;
      eotf_in->clear_d();
      eotf_out->clear_d();
      return true;
    case CalFault::kVectorBoundsBeyondDescriptor:
      if (eotf_out == nullptr) return false;
      // One more than y_bits bits can hold; with 12 bits this would be 4096 against a largest code
      // of 4095. The values themselves are left as they are.
      eotf_out->set_max(int64_t{1} << kEotfFormat.y_bits);
      return true;
    case CalFault::kVectorValueAboveMax:
      if (eotf_out == nullptr) return false;
      eotf_out->set_d(64, eotf_out->max() + 1);
      return true;
    case CalFault::kVectorNotMonotonic:
      if (eotf_in == nullptr) return false;
      eotf_in->set_d(10, eotf_in->d(9) - 32);
      return true;
    case CalFault::kVectorStepNotPow2:
      if (eotf_in == nullptr) return false;
      // With a first position of 0 this makes a step of 3, which is not a power of two.
      eotf_in->set_d(1, 3);
      return true;
    case CalFault::kLutMissingOutput:
      if (eotf_in == nullptr) return false;
      (*eotfs)["TRANSFER_SRGB"].clear_output();
      return true;
    case CalFault::kLutSizeMismatch:
      if (eotf_out == nullptr) return false;
      // The input keeps its length, so the two vectors differ by one value.
      eotf_out->mutable_d()->RemoveLast();
      return true;
    case CalFault::kGmMissingOffset:
      if (gm == nullptr) return false;
      gm->clear_offset();
      return true;
    case CalFault::kGmWrongCoeffCount:
      if (gm == nullptr) return false;
      gm->mutable_coeff()->mutable_d()->RemoveLast();
      return true;
    case CalFault::kGmWrongOffsetCount:
      if (gm == nullptr) return false;
      gm->mutable_offset()->mutable_d()->RemoveLast();
      return true;
    case CalFault::kOetfBadInput: {
      pb::Vector* in = Find(m.mutable_dpp()->mutable_oetfs(), "TRANSFER_SRGB", true);
      if (in == nullptr) return false;
      in->set_d(in->d_size() - 1, in->max() + 1);
      return true;
    }
    case CalFault::kDegammaBadOutput: {
      pb::Vector* out =
          nominal != nullptr ? Find(nominal->mutable_degammas(), "TRANSFER_SRGB", false) : nullptr;
      if (out == nullptr) return false;
      out->set_d(5, out->max() + 1);
      return true;
    }
    case CalFault::kLmWrongCoeffCount: {
      if (nominal == nullptr) return false;
      auto it = nominal->mutable_lms()->find("STANDARD_BT709,STANDARD_DCI_P3");
      if (it == nominal->mutable_lms()->end()) return false;
      it->second.mutable_coeff()->mutable_d()->RemoveLast();
      return true;
    }
    case CalFault::kCgcMissingChannel:
      if (cgc(nominal) == nullptr) return false;
      cgc(nominal)->clear_b();
      return true;
    case CalFault::kCgcChannelSizeMismatch:
      if (cgc(nominal) == nullptr) return false;
      cgc(nominal)->mutable_g()->mutable_d()->RemoveLast();
      return true;
    case CalFault::kCgcNotCube:
      if (cgc(nominal) == nullptr) return false;
      // All three channels lose a node, so their sizes still agree, but at 4912, which is not a
      // cube number. Shortening a single channel is the separate kCgcChannelSizeMismatch.
      cgc(nominal)->mutable_r()->mutable_d()->RemoveLast();
      cgc(nominal)->mutable_g()->mutable_d()->RemoveLast();
      cgc(nominal)->mutable_b()->mutable_d()->RemoveLast();
      return true;
    case CalFault::kCgcValueOutOfRange:
      if (cgc(hbm) == nullptr) return false;
      // One above the largest code. It is placed in the HBM table, so a check that looks only at
      // the normal mode misses it.
      cgc(hbm)->mutable_r()->set_d(100, (1 << kCgcBits));
      return true;
    case CalFault::kRegammaMissingChannel: {
      if (nominal == nullptr) return false;
      auto it = nominal->mutable_regammas()->find("REGAMMA_TARGET_NATIVE");
      if (it == nominal->mutable_regammas()->end()) return false;
      it->second.clear_b();
      return true;
    }
    case CalFault::kGamutBadKey:
      // The good entry stays. A copy is added under a key that is not the name of a brightness
      // mode.
      if (gamut(false, "BM_NOMINAL") == nullptr) return false;
      (*display->mutable_pre_cal_gamuts())["NOMINAL"] = *gamut(false, "BM_NOMINAL");
      return true;
    case CalFault::kGamutMissingComponent:
      if (gamut(true, "BM_HBM") == nullptr) return false;
      gamut(true, "BM_HBM")->clear_w();
      return true;
    case CalFault::kGamutNegative:
      if (gamut(false, "BM_NOMINAL") == nullptr) return false;
      gamut(false, "BM_NOMINAL")->mutable_r()->set_x(-0.01f);
      return true;
    case CalFault::kPreCalTooBright:
      if (gamut(false, "BM_NOMINAL") == nullptr || gamut(true, "BM_NOMINAL") == nullptr) {
        return false;
      }
      // The added 1 keeps the value above twice the calibrated white even when that white's Y is
      // 0.
      gamut(false, "BM_NOMINAL")->mutable_w()->set_y(2 * gamut(true, "BM_NOMINAL")->w().y() + 1.0f);
      return true;
    case CalFault::kPanelNoRevList:
      if (display == nullptr || display->panels_size() < 2) return false;
      display->mutable_panels(1)->clear_rev_list();
      return true;
    case CalFault::kPanelNoNominal:
      if (nominal_profile == nullptr) return false;
      // nominal_profile points into the erased entry and must not be used after this line.
      display->mutable_panels(0)->mutable_brightness_table()->erase("BM_NOMINAL");
      return true;
    case CalFault::kPanelBadModeKey:
      if (nominal_profile == nullptr) return false;
      (*display->mutable_panels(0)->mutable_brightness_table())["BM_LOW"] = *nominal_profile;
      return true;
    case CalFault::kPanelPercentageInverted:
      if (nominal_profile == nullptr) return false;
      // In the sample the minimum becomes 90 against a maximum of 80.
      nominal_profile->set_percentage_min(nominal_profile->percentage_max() + 10);
      return true;
    case CalFault::kPanelEmptyCurve:
      if (nominal_profile == nullptr) return false;
      nominal_profile->clear_brightness_curve();
      return true;
    case CalFault::kPanelNegativeNits:
      if (nominal_profile == nullptr) return false;
      nominal_profile->mutable_brightness_curve(0)->set_nits(-1.0f);
      return true;
    case CalFault::kPanelNanNits:
      if (nominal_profile == nullptr || nominal_profile->brightness_curve_size() < 4) return false;
      // Every ordered comparison with NaN is false, so a check written as "not above the previous
      // point" does not catch it; it needs a test of its own.
      nominal_profile->mutable_brightness_curve(3)->set_nits(
          std::numeric_limits<float>::quiet_NaN());
      return true;
    case CalFault::kPanelNitsNotIncreasing:
      if (nominal_profile == nullptr || nominal_profile->brightness_curve_size() < 3) return false;
      // Equal to the previous point, not below it, so this tests that the curve has to rise
      // strictly. kPanelDbvNotIncreasing does the same for the DBVs.
      nominal_profile->mutable_brightness_curve(2)->set_nits(
          nominal_profile->brightness_curve(1).nits());
      return true;
    case CalFault::kPanelDbvNotIncreasing:
      if (nominal_profile == nullptr || nominal_profile->brightness_curve_size() < 3) return false;
      nominal_profile->mutable_brightness_curve(2)->set_dbv(
          nominal_profile->brightness_curve(1).dbv());
      return true;
    case CalFault::kPanelPercentageGap:
      if (nominal_profile == nullptr || hbm_profile == nullptr) return false;
      // Leaves a hole of one percent: the sample's normal mode ends at 80 and HBM would start at
      // 81.
      hbm_profile->set_percentage_min(nominal_profile->percentage_max() + 1);
      return true;
    case CalFault::kNoDefaultPanel:
      if (display == nullptr || display->panels_size() == 0) return false;
      // The revision is renamed and not removed, so the list stays filled and the missing default
      // is the only defect.
      for (std::string& rev : *display->mutable_panels(0)->mutable_rev_list()) {
        if (rev == "default") rev = "PVT";
      }
      return true;
    case CalFault::kTwoDefaultPanels:
      if (display == nullptr || display->panels_size() < 2) return false;
      display->mutable_panels(1)->add_rev_list("default");
      return true;
    case CalFault::kLhbmRegammaMissingChannel: {
      auto it = m.mutable_lhbm_regammas()->find("4,1599");
      if (it == m.mutable_lhbm_regammas()->end()) return false;
      it->second.clear_g();
      return true;
    }
    case CalFault::kCompNoHeader:
      if (m.comp_regamma_luts_size() == 0) return false;
      m.mutable_comp_regamma_luts(0)->clear_header();
      return true;
    case CalFault::kCompLhbmNoContext: {
      pbt::CompensationRegammaSoC* e = FindCompensation(m, pb::REGAMMA_LHBM);
      if (e == nullptr) return false;
      e->mutable_header()->clear_context_lhbm();
      return true;
    }
    case CalFault::kCompRrNoContext: {
      pbt::CompensationRegammaSoC* e = FindCompensation(m, pb::REGAMMA_REFRESH_RATE);
      if (e == nullptr) return false;
      e->mutable_header()->clear_context_rr();
      return true;
    }
    case CalFault::kCompRrSameTemperature: {
      pbt::CompensationRegammaSoC* e = FindCompensation(m, pb::REGAMMA_REFRESH_RATE);
      if (e == nullptr) return false;
      // Equal ends leave a range of zero width. The first refresh-rate entry of a complete
      // calibration comes from the factory file and had no temperatures before.
      e->mutable_header()->mutable_context_rr()->set_temp_low(30);
      e->mutable_header()->mutable_context_rr()->set_temp_high(30);
      return true;
    }
    case CalFault::kCompUnknownType:
      if (m.comp_regamma_luts_size() == 0) return false;
      m.mutable_comp_regamma_luts(0)->mutable_header()->set_type(pb::REGAMMA_UNKNOWN);
      return true;
    case CalFault::kCompNoLut:
      if (m.comp_regamma_luts_size() == 0) return false;
      m.mutable_comp_regamma_luts(0)->clear_regamma_lut();
      return true;
    case CalFault::kCompBadLut: {
      if (m.comp_regamma_luts_size() == 0) return false;
      pb::Vector* in =
          m.mutable_comp_regamma_luts(0)->mutable_regamma_lut()->mutable_r()->mutable_input();
      // Index 5 is written below, which needs at least six values. It is set one below its
      // predecessor, so the axis falls at that point.
      if (in->d_size() < 6) return false;
      in->set_d(5, in->d(4) - 1);
      return true;
    }
  }
  // Reached only for a value that matches no case, since every case above returns.
  return false;
}

// The macro builds each case and its text from one word, so the name is the enumerator without its
// leading k. A new fault needs a line here as well as a case in ApplyFault(), or it is reported as
// "Unknown".
std::string CalFaultName(CalFault fault) {
  switch (fault) {
#define LUMETRA_FAULT_NAME(name) \
  case CalFault::k##name:        \
    return #name;
    LUMETRA_FAULT_NAME(MetadataMissing)
    LUMETRA_FAULT_NAME(MetadataNoSoc)
    LUMETRA_FAULT_NAME(MetadataNoPanel)
    LUMETRA_FAULT_NAME(MetadataNoVersion)
    LUMETRA_FAULT_NAME(VectorNoDescriptor)
    LUMETRA_FAULT_NAME(VectorEmpty)
    LUMETRA_FAULT_NAME(VectorBoundsBeyondDescriptor)
    LUMETRA_FAULT_NAME(VectorValueAboveMax)
    LUMETRA_FAULT_NAME(VectorNotMonotonic)
    LUMETRA_FAULT_NAME(VectorStepNotPow2)
    LUMETRA_FAULT_NAME(LutMissingOutput)
    LUMETRA_FAULT_NAME(LutSizeMismatch)
    LUMETRA_FAULT_NAME(GmMissingOffset)
    LUMETRA_FAULT_NAME(GmWrongCoeffCount)
    LUMETRA_FAULT_NAME(GmWrongOffsetCount)
    LUMETRA_FAULT_NAME(OetfBadInput)
    LUMETRA_FAULT_NAME(DegammaBadOutput)
    LUMETRA_FAULT_NAME(LmWrongCoeffCount)
    LUMETRA_FAULT_NAME(CgcMissingChannel)
    LUMETRA_FAULT_NAME(CgcChannelSizeMismatch)
    LUMETRA_FAULT_NAME(CgcNotCube)
    LUMETRA_FAULT_NAME(CgcValueOutOfRange)
    LUMETRA_FAULT_NAME(RegammaMissingChannel)
    LUMETRA_FAULT_NAME(GamutBadKey)
    LUMETRA_FAULT_NAME(GamutMissingComponent)
    LUMETRA_FAULT_NAME(GamutNegative)
    LUMETRA_FAULT_NAME(PreCalTooBright)
    LUMETRA_FAULT_NAME(PanelNoRevList)
    LUMETRA_FAULT_NAME(PanelNoNominal)
    LUMETRA_FAULT_NAME(PanelBadModeKey)
    LUMETRA_FAULT_NAME(PanelPercentageInverted)
    LUMETRA_FAULT_NAME(PanelEmptyCurve)
    LUMETRA_FAULT_NAME(PanelNegativeNits)
    LUMETRA_FAULT_NAME(PanelNanNits)
    LUMETRA_FAULT_NAME(PanelNitsNotIncreasing)
    LUMETRA_FAULT_NAME(PanelDbvNotIncreasing)
    LUMETRA_FAULT_NAME(PanelPercentageGap)
    LUMETRA_FAULT_NAME(NoDefaultPanel)
    LUMETRA_FAULT_NAME(TwoDefaultPanels)
    LUMETRA_FAULT_NAME(LhbmRegammaMissingChannel)
    LUMETRA_FAULT_NAME(CompNoHeader)
    LUMETRA_FAULT_NAME(CompLhbmNoContext)
    LUMETRA_FAULT_NAME(CompRrNoContext)
    LUMETRA_FAULT_NAME(CompRrSameTemperature)
    LUMETRA_FAULT_NAME(CompUnknownType)
    LUMETRA_FAULT_NAME(CompNoLut)
    LUMETRA_FAULT_NAME(CompBadLut)
#undef LUMETRA_FAULT_NAME
  }
  return "Unknown";
}

// Walks the numeric values from the first to the last enumerator. The enum must therefore stay
// contiguous, with kMetadataMissing first and kCompBadLut last; a fault added after that one would
// be left out.
std::vector<CalFault> AllCalFaults() {
  std::vector<CalFault> out;
  for (int f = static_cast<int>(CalFault::kMetadataMissing);
       f <= static_cast<int>(CalFault::kCompBadLut); ++f) {
    out.push_back(static_cast<CalFault>(f));
  }
  return out;
}

bool WriteTextFile(const google::protobuf::Message& message, const std::string& path) {
  std::string data;
  if (!google::protobuf::TextFormat::PrintToString(message, &data)) return false;
  return WriteString(data, path);
}

bool WriteBinaryFile(const google::protobuf::Message& message, const std::string& path) {
  std::string data;
  {
    // The inner block destroys both streams before `data` is used. The coded stream hands back its
    // unused buffer space only when destroyed, so until then the string can be longer than the
    // message.
    google::protobuf::io::StringOutputStream stream(&data);
    google::protobuf::io::CodedOutputStream coded(&stream);
    // Map fields have no fixed order by default. Sorting them makes two files written from equal
    // messages identical byte for byte.
    coded.SetSerializationDeterministic(true);
    if (!message.SerializeToCodedStream(&coded)) return false;
  }
  return WriteString(data, path);
}

// Returns three binary files and one text file; the flag in each entry picks the writer in
// WriteSamplePanel(). The factory file is the only one whose path does not contain the panel name.
std::vector<SamplePanelFile> BuildSamplePanel(const PanelModel& model, int display_index) {
  const std::string index = std::to_string(display_index);
  std::vector<SamplePanelFile> files;
  files.push_back({"/mnt/vendor/persist/display/factory_cal" + index + ".pb", false,
                   BuildFactoryCalibration(model)});
  files.push_back({"/vendor/etc/display_golden_" + model.name + "_cal" + index + ".pb", false,
                   BuildGoldenCalibration(model)});
  files.push_back({"/vendor/etc/lumetradata_" + model.name + "_cal" + index + ".pb", false,
                   BuildColorData(model)});
  files.push_back({"/vendor/etc/panel_config_" + model.name + "_cal" + index + ".txt", true,
                   BuildPanelConfig(model)});
  return files;
}

namespace {

namespace ltm = ::lumetra::tavo::ltm::proto;

// One row of the table in BuildLtmTuning(): the thresholds and three curves for one ambient lux
// value.
struct SrCurveRow {
  float lux;
  std::array<uint32_t, 4> thresholds;
  // Control points (x then y) of the low-light, normal and high-light curves.
  std::array<float, 8> lowlight, normal, highlight;
};

// All four x values come before the four y values. The normal curve at lux 0 has 0.1 at index 1
// and 0.3 at index 5, so its second point is (0.1, 0.3).
void AddPoints(ltm::BzCurveParams* curve, const std::array<float, 8>& points) {
  for (size_t i = 0; i < 4; ++i) {
    ltm::Point* pt = curve->add_pt();
    pt->set_x(points[i]);
    pt->set_y(points[4 + i]);
  }
}

void AddIntensity(ltm::Intensities* list, float lux, float nits, float intensity) {
  ltm::Intensity* d = list->add_d();
  d->set_lux(lux);
  d->set_nits(nits);
  d->set_intensity(intensity);
}

}  // namespace

// Fills three tuning sets: "default" with both curves on, "hdr" with only the local curve, and
// "AOD" with both off. The intensity points take their luminances from the model, so they move
// with its brightness curves.
LtmTuningMessage BuildLtmTuning(const PanelModel& model) {
  LtmTuningMessage m;
  m.set_desc("LTM tuning of the " + model.name + " panel model");
  m.set_panel_name(model.name);
  // These are 2, 800 and 1600 nits for the sample.
  const float dim = model.nominal.nits_min;
  const float normal = model.nominal.nits_max;
  const float peak = model.hbm.nits_max;

  ltm::TuningData& def = (*m.mutable_tuning_data())["default"];
  def.set_enable_local_curve(ltm::ON);
  def.set_enable_sr_curve(ltm::ON);
  // Brighter surroundings lift the shadows further.
  const SrCurveRow rows[] = {
      {0.0f,
       {128, 576, 1600, 2560},
       {0.0f, 0.1f, 0.7f, 1.0f, 0.0f, 0.5f, 0.85f, 1.0f},
       {0.0f, 0.1f, 0.6f, 1.0f, 0.0f, 0.3f, 0.6f, 1.0f},
       {0.0f, 0.3f, 0.7f, 1.0f, 0.0f, 0.3f, 0.72f, 1.0f}},
      {300.0f,
       {128, 576, 1600, 2560},
       {0.0f, 0.1f, 0.7f, 1.0f, 0.0f, 0.9f, 0.96f, 1.0f},
       {0.0f, 0.1f, 0.6f, 1.0f, 0.0f, 0.6f, 0.6f, 1.0f},
       {0.0f, 0.3f, 0.7f, 1.0f, 0.0f, 0.35f, 0.75f, 1.0f}},
      {10000.0f,
       {256, 768, 1800, 2800},
       {0.0f, 0.1f, 0.7f, 1.0f, 0.0f, 0.95f, 0.98f, 1.0f},
       {0.0f, 0.1f, 0.6f, 1.0f, 0.0f, 0.7f, 0.8f, 1.0f},
       {0.0f, 0.3f, 0.7f, 1.0f, 0.0f, 0.45f, 0.85f, 1.0f}},
  };
  ltm::GlobalTmTuningData* global = def.mutable_global();
  for (const SrCurveRow& row : rows) {
    ltm::SrCurveParamsPerLux* sr = global->add_sr_curve_params();
    sr->set_lux(row.lux);
    for (uint32_t t : row.thresholds) sr->mutable_sr_apl_thresholds()->add_d(t);
    AddPoints(sr->mutable_sr_lowlight(), row.lowlight);
    AddPoints(sr->mutable_sr_normal(), row.normal);
    AddPoints(sr->mutable_sr_highlight(), row.highlight);
  }
  // A dim panel keeps the SR curves weak so that dark noise is not lifted.
  ltm::Intensities* sr_intensities = global->mutable_intensities();
  for (float lux : {0.0f, 300.0f}) {
    AddIntensity(sr_intensities, lux, dim, 0.3f);
    AddIntensity(sr_intensities, lux, normal, 0.8f);
    AddIntensity(sr_intensities, lux, peak, 1.0f);
  }
  // There is no point for the peak at this lux, as 1.0 is already reached at the normal mode's
  // maximum. The points are therefore not a full grid, and a reader must not expect the same
  // luminances at every lux.
  AddIntensity(sr_intensities, 10000.0f, dim, 0.6f);
  AddIntensity(sr_intensities, 10000.0f, normal, 1.0f);

  ltm::LocalTmTuningData* local = def.mutable_local();
  local->set_enable_hist_offset(ltm::ON);
  local->set_hist_offset_valid(true);
  local->set_hist_offset(20);
  local->set_enable_hist_redistribution(ltm::ON);
  local->set_hist_redistribution_raio_valid(true);
  local->set_hist_redistribution_ratio(25);
  local->set_enable_affine_grid_spatial_smooth(ltm::ON);
  ltm::Intensities* local_intensities = local->mutable_intensities();
  // At 0 lux the local list also ends at the normal mode's maximum; only the 1000 lux group has a
  // point for the peak.
  AddIntensity(local_intensities, 0.0f, dim, 0.4f);
  AddIntensity(local_intensities, 0.0f, normal, 0.7f);
  AddIntensity(local_intensities, 1000.0f, dim, 0.6f);
  AddIntensity(local_intensities, 1000.0f, normal, 0.9f);
  AddIntensity(local_intensities, 1000.0f, peak, 1.0f);

  ltm::TuningData& hdr = (*m.mutable_tuning_data())["hdr"];
  hdr.set_enable_local_curve(ltm::ON);
  hdr.set_enable_sr_curve(ltm::OFF);
  ltm::LocalTmTuningData* hdr_local = hdr.mutable_local();
  hdr_local->set_enable_hist_offset(ltm::NA);
  hdr_local->set_enable_hist_redistribution(ltm::NA);
  hdr_local->set_enable_affine_grid_spatial_smooth(ltm::NA);
  // Here the strength falls with luminance, 0.5 at the normal maximum and 0.3 at the HBM peak,
  // whereas in the default set it rises.
  AddIntensity(hdr_local->mutable_intensities(), 0.0f, normal, 0.5f);
  AddIntensity(hdr_local->mutable_intensities(), 0.0f, peak, 0.3f);

  // With both curves off, the set carries no global or local data.
  ltm::TuningData& aod = (*m.mutable_tuning_data())["AOD"];
  aod.set_enable_local_curve(ltm::OFF);
  aod.set_enable_sr_curve(ltm::OFF);
  return m;
}

// The name and the id are joined without a separator, so the sample with id 0 has a path ending in
// "ltm_td_sample-oled-a10.txt".
std::string LtmTuningDevicePath(const PanelModel& model, int64_t display_id) {
  return "/vendor/etc/displayconfig/ltm_td_" + model.name + std::to_string(display_id) + ".txt";
}

// Returns 0, or a negative error code from the first step that fails; files written before that
// stay in place.
int WriteSamplePanel(const std::string& root, const PanelModel& model, int display_index) {
  const auto write = [&](const std::string& device_path, bool text,
                         const google::protobuf::Message& message) {
    // The strings are joined before the path is made. Device paths start with a slash, and the
    // path operator / would drop the root in front of an absolute path.
    const std::filesystem::path path = std::filesystem::path(root + device_path);
    std::error_code ec;
    std::filesystem::create_directories(path.parent_path(), ec);
    if (ec) return -ec.value();
    const bool ok =
        text ? WriteTextFile(message, path.string()) : WriteBinaryFile(message, path.string());
    // -5 is -EIO on Linux, in line with the negated error codes returned above.
    return ok ? 0 : -5;
  };
  for (const SamplePanelFile& file : BuildSamplePanel(model, display_index)) {
    const int status = write(file.device_path, file.text, file.message);
    if (status != 0) return status;
  }
  // The display index also serves as the display id in the tuning file's name.
  return write(LtmTuningDevicePath(model, display_index), true, BuildLtmTuning(model));
}

}  // namespace lumetra::test
