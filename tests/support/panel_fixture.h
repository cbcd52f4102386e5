// Calibration files built from an analytic panel model, for tests, tools and
// benchmarks. Not part of liblumetra.so.
//
// The model describes a panel by its native primaries and white point, its
// per-channel native gamma, a DBV-to-nits curve per brightness mode and its
// refresh rates. From it the builders make calibration messages with the
// generated message classes only (never with the library's own saver): a
// factory calibration (per-unit measurement), a golden calibration (the
// panel model's typical unit), colour data (adaptive, boost, comfort-view
// and low-light CGCs, compensation regammas) and a panel configuration
// (brightness tables per panel revision, refresh-rate DBV ranges, HDR
// configuration). Every table is written in the register formats of the
// tavo stages, so each file passes the library's checks and loads.
//
// ApplyFault() breaks a message in one of the ways the whole-file check
// must catch; WriteTextFile() and WriteBinaryFile() store a message the way
// a calibration tool would.
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common/lumetra.pb.h"
#include "stages/tavo/lumetra_tavo.pb.h"
#include "support/reference_curves.h"
#include "tavo/ltm/tavo_ltm_tuning_data.pb.h"

namespace lumetra::test {

using CalibrationMessage = ::lumetra::proto::tavo::TavoLumetraCalibration;
using Mat3 = std::array<double, 9>;  // row-major
using Rgb = std::array<double, 3>;

struct Chromaticity {
  double x = 0;
  double y = 0;
};

// The luminance of one brightness mode: nits rise from nits_min at dbv_min
// to nits_max at dbv_max as t^exponent, t = (dbv - dbv_min) / (dbv_max -
// dbv_min). percentage_min/max is the part of the brightness range (in
// percent) the mode covers.
struct BrightnessCurveModel {
  uint32_t dbv_min = 0;
  uint32_t dbv_max = 0;
  float nits_min = 0;
  float nits_max = 0;
  double exponent = 1;
  uint32_t percentage_min = 0;
  uint32_t percentage_max = 0;
  int points = 2;  // curve points written into a panel configuration

  float NitsAt(uint32_t dbv) const;
  // The curve's points, DBV and nits strictly increasing.
  std::vector<std::pair<uint32_t, float>> Curve() const;
};

struct PanelModel {
  std::string name;
  std::string serial;
  // Native primaries and white of the panel model's typical unit.
  Chromaticity red, green, blue, white;
  // What the measured unit (factory file) deviates from the typical one,
  // added to every chromaticity.
  Chromaticity unit_deviation;
  // White point shift in high brightness mode.
  Chromaticity hbm_white_shift;
  // Native transfer exponent of each channel.
  double gamma_red = 2.2, gamma_green = 2.2, gamma_blue = 2.2;
  BrightnessCurveModel nominal, hbm;
  // Refresh rates (Hz); the operation rate of each equals its refresh rate.
  std::vector<uint32_t> refresh_rates;
  // rev_list of the non-default panel entry of the panel configuration.
  std::vector<std::string> other_revisions;
  // HDR nits caps.
  float hlg_nits_min = 0, hlg_nits_max = 0, st2084_nits_min = 0, st2084_nits_max = 0;

  // A 6.7" OLED panel with P3-wide primaries, 60/120 Hz.
  static PanelModel Sample();
};

// Register formats of the tavo 1D LUT stages.
struct LutFormat {
  uint32_t x_range;
  uint32_t x_bits;
  uint32_t y_bits;
};
inline constexpr LutFormat kEotfFormat{4096, 12, 24};
inline constexpr LutFormat kDegammaFormat{1024, 10, 14};
inline constexpr LutFormat kOetfFormat{16777216, 24, 24};
inline constexpr LutFormat kRegammaFormat{16384, 14, 14};
inline constexpr uint32_t kCgcBits = 14;
inline constexpr int kCgcNodes = 4913;

// The segmented input axes of the stages.
std::vector<uint32_t> EotfPositions();     // 129 points, step 32
std::vector<uint32_t> DegammaPositions();  // 129 points, six segments
std::vector<uint32_t> OetfPositions();     // 65 points, ten segments
std::vector<uint32_t> RegammaPositions();  // 257 points, ten segments

// Table builders.
::lumetra::proto::Vector MakeVector(bool is_signed, uint32_t int_bits, uint32_t frac_bits,
                                    const std::vector<int64_t>& values, int64_t min = 0,
                                    int64_t max = 0, uint32_t attr = 0);
// Positions as an unsigned (x bits + 1) vector with VEC_MONO_INC |
// VEC_ADJ_POW2; outputs curve(position / x range) as y-bit codes.
::lumetra::proto::TransferLut1dXy MakeTransferLut(const LutFormat& format,
                                                  const std::vector<uint32_t>& positions,
                                                  const std::function<double(double)>& curve);
::lumetra::proto::FlexTransferLutRgb MakeRegamma(const std::function<double(double)>& r,
                                                 const std::function<double(double)>& g,
                                                 const std::function<double(double)>& b);
// A matrix in a signed fixed-point format with zero offsets.
::lumetra::proto::Transform MakeMatrix(const Mat3& m, uint32_t coeff_int_bits,
                                       uint32_t coeff_frac_bits, uint32_t offset_frac_bits);
// A 17x17x17 CGC: node (r, g, b) / 16 mapped by `node` to outputs in 0..1.
::lumetra::proto::GmLut3dRgb MakeCgc(const std::function<Rgb(const Rgb&)>& node);

// The state the panel is driven in: brightness mode and DBV, refresh rate
// (Hz), panel temperature (kNoPanelTemperature when not known) and LHBM.
inline constexpr uint32_t kNoPanelTemperature = 0xFFFFFFFFu;
struct PanelDrive {
  ::lumetra::proto::BrightnessMode mode = ::lumetra::proto::BM_NOMINAL;
  uint32_t dbv = 0;
  uint32_t refresh_rate = 120;
  uint32_t temperature = kNoPanelTemperature;
  bool lhbm = false;
};

// The physics of the measured unit (the factory file's unit). Channel c of
// the panel emits drive^PanelGamma(c) of its native primary, the three
// together the unit's native white (the HBM white in HBM) at the luminance
// of the mode's brightness curve at the DBV. The exponent is the model's
// gamma of the channel plus offsets: HBM runs the panel flatter; above the
// lowest refresh rate (the rate it is calibrated at) it runs flatter, more
// so in the lower DBV band; at the top rate and in the lower DBV band a
// cool panel runs steeper and a warm one flatter, and LHBM flatter.
double PanelGamma(const PanelModel& model, int channel, const PanelDrive& drive);
// The unit's native linear RGB (white 1, 1, 1) to CIE XYZ with white Y 1.
Mat3 PanelNativeToXyz(const PanelModel& model, ::lumetra::proto::BrightnessMode mode);
// CIE XYZ in nits emitted for drive values in 0..1 (clamped) per channel.
Rgb PanelEmission(const PanelModel& model, const PanelDrive& drive, const Rgb& values);

// Colour math of the model.
Mat3 RgbToXyz(Chromaticity r, Chromaticity g, Chromaticity b, Chromaticity w);
Mat3 StandardRgbToXyz(::lumetra::proto::Standard standard);  // D65 white
Mat3 Multiply(const Mat3& a, const Mat3& b);
Mat3 Inverse(const Mat3& m);
// The transfer curves (SrgbEotf, SrgbOetf, St2084Eotf, HlgInverseOetf) are
// those of "support/reference_curves.h".

// Building blocks of the files.
::lumetra::proto::Metadata BuildMetadata(const PanelModel& model, bool with_serial,
                                         std::string_view desc);
::lumetra::proto::RgbwGamut BuildGamut(const PanelModel& model,
                                       ::lumetra::proto::BrightnessMode mode, bool calibrated,
                                       bool unit);
::lumetra::proto::Panel BuildPanelEntry(const PanelModel& model,
                                        const std::vector<std::string>& revisions,
                                        float nits_scale = 1.0f);
::lumetra::proto::HdrConfig BuildHdrConfig(const PanelModel& model);
::lumetra::proto::tavo::DqeCtrl BuildDqeCtrl();
// Native CGC of a standard for one mode, linear light in and out (with
// `gamma22`, gamma-2.2 signals in and out); `unit` uses the measured unit.
::lumetra::proto::GmLut3dRgb BuildNativeCgc(const PanelModel& model,
                                            ::lumetra::proto::BrightnessMode mode,
                                            ::lumetra::proto::Standard standard, bool gamma22,
                                            bool unit);
// Native regamma: linear light in, drive out, for the panel's gamma plus
// `gamma_offset`.
::lumetra::proto::FlexTransferLutRgb BuildNativeRegamma(const PanelModel& model,
                                                        double gamma_offset = 0.0);
// The gains on linear Display P3 light of the colour data's adaptive CGC
// (the enhanced render intent's warmer white).
Rgb AdaptiveCgcGains();
// Compensation regamma (refresh rate, LHBM): drive in, drive out, for a
// panel that runs at its gamma plus `gamma_offset`.
::lumetra::proto::FlexTransferLutRgb BuildCompensationRegamma(const PanelModel& model,
                                                              double gamma_offset);

// Whole files. The factory file carries the unit's serial; the others only
// the panel name.
CalibrationMessage BuildFactoryCalibration(const PanelModel& model);
CalibrationMessage BuildGoldenCalibration(const PanelModel& model);
CalibrationMessage BuildColorData(const PanelModel& model);
CalibrationMessage BuildPanelConfig(const PanelModel& model);
// Every kind of table the format knows (including the older regamma maps
// and a base compensation regamma), valid as a whole; the subject of
// ApplyFault().
CalibrationMessage BuildCompleteCalibration(const PanelModel& model);

// Faults the whole-file check must catch. Each names the rule it breaks.
enum class CalFault {
  kMetadataMissing,               // no metadata
  kMetadataNoSoc,                 // soc 0
  kMetadataNoPanel,               // empty panel
  kMetadataNoVersion,             // ver_major 0
  kVectorNoDescriptor,            // TRANSFER_SRGB EOTF input without desc
  kVectorEmpty,                   // TRANSFER_SRGB EOTF output without values
  kVectorBoundsBeyondDescriptor,  // EOTF output max above its 24-bit range
  kVectorValueAboveMax,           // EOTF output value above its max
  kVectorNotMonotonic,            // EOTF input falls
  kVectorStepNotPow2,             // EOTF input step of 3
  kLutMissingOutput,              // EOTF without output
  kLutSizeMismatch,               // EOTF input and output counts differ
  kGmMissingOffset,               // BT709 -> DCI_P3 gamut matrix without offset
  kGmWrongCoeffCount,             // 8 coefficients
  kGmWrongOffsetCount,            // 2 offsets
  kOetfBadInput,                  // OETF input value above its max
  kDegammaBadOutput,              // BM_NOMINAL degamma output above its max
  kLmWrongCoeffCount,             // BM_NOMINAL linear matrix with 8 coefficients
  kCgcMissingChannel,             // BM_NOMINAL native CGC without b
  kCgcChannelSizeMismatch,        // g one value short
  kCgcNotCube,                    // 4912 values per channel
  kCgcValueOutOfRange,            // BM_HBM native CGC red value 16384
  kRegammaMissingChannel,         // BM_NOMINAL native regamma without b
  kGamutBadKey,                   // pre-calibration gamut keyed "NOMINAL"
  kGamutMissingComponent,         // post-calibration BM_HBM gamut without w
  kGamutNegative,                 // pre-calibration BM_NOMINAL red with x < 0
  kPreCalTooBright,               // pre-calibration white above twice the calibrated
  kPanelNoRevList,                // second panel entry with an empty rev_list
  kPanelNoNominal,                // panel without a BM_NOMINAL profile
  kPanelBadModeKey,               // profile keyed "BM_LOW"
  kPanelPercentageInverted,       // percentage_min above percentage_max
  kPanelEmptyCurve,               // profile without curve points
  kPanelNegativeNits,             // first curve point with negative nits
  kPanelNanNits,                  // a curve point with NaN nits
  kPanelNitsNotIncreasing,        // two points with equal nits
  kPanelDbvNotIncreasing,         // two points with equal DBV
  kPanelPercentageGap,            // BM_NOMINAL ends at 80 %, BM_HBM starts at 81 %
  kNoDefaultPanel,                // no panel entry lists "default"
  kTwoDefaultPanels,              // two panel entries list "default"
  kLhbmRegammaMissingChannel,     // older LHBM regamma map entry without g
  kCompNoHeader,                  // compensation regamma without header
  kCompLhbmNoContext,             // LHBM compensation regamma without context
  kCompRrNoContext,               // refresh-rate compensation regamma without context
  kCompRrSameTemperature,         // temperature range 30 to 30
  kCompUnknownType,               // header type REGAMMA_UNKNOWN
  kCompNoLut,                     // compensation regamma without table
  kCompBadLut,                    // compensation regamma whose r input is not monotonic
};

// Applies `fault` to a message built by BuildCompleteCalibration(). Returns
// false when the message lacks the part the fault needs.
bool ApplyFault(CalibrationMessage& message, CalFault fault);
// The fault's enumerator name without the leading "k".
std::string CalFaultName(CalFault fault);
// Every fault, in declaration order.
std::vector<CalFault> AllCalFaults();

// Writers (protobuf runtime only, maps in key order): true on success.
bool WriteTextFile(const google::protobuf::Message& message, const std::string& path);
bool WriteBinaryFile(const google::protobuf::Message& message, const std::string& path);

// One file of a display's sample set: its device path (for example
// "/vendor/etc/panel_config_<panel>_cal0.txt"), its form and its message.
struct SamplePanelFile {
  std::string device_path;
  bool text = false;
  CalibrationMessage message;
};

// The files of one display as the pipeline looks for them: factory
// calibration (binary, as the device writes it back), panel golden
// calibration, panel colour data (binary) and panel configuration (text).
std::vector<SamplePanelFile> BuildSamplePanel(const PanelModel& model, int display_index);
using LtmTuningMessage = ::lumetra::tavo::ltm::proto::CorvoLtmTuningData;

// The LTM tuning of the panel model: "default" with SR curves at 0, 300 and
// 10000 lux whose SR intensities grow with the display nits, and local
// intensities by lux and nits over the model's nits range; "hdr" with
// weaker local curves only; "AOD" with both curves off.
LtmTuningMessage BuildLtmTuning(const PanelModel& model);
// "/vendor/etc/displayconfig/ltm_td_" + panel name + display id + ".txt".
std::string LtmTuningDevicePath(const PanelModel& model, int64_t display_id);

// Writes BuildSamplePanel() and, as text, BuildLtmTuning() (display id =
// display index) below the directory `root` (device paths become root +
// path), creating directories. Returns 0 or a negative errno.
int WriteSamplePanel(const std::string& root, const PanelModel& model, int display_index);

}  // namespace lumetra::test
