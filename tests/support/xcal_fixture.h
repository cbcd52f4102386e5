// Cross-calibration input files built from the analytic panel model
// (panel_fixture.h), for tests, benchmarks and the host tools: the two
// regamma pools and the CGC pool of 500 reference panels, the AI-calibration
// parameter file and the three inference models.
//
// Reference panel k varies the model's primaries, white, per-channel gamma
// and peak luminance deterministically. Its pool record holds its measured
// white and primaries (X row, Y row, Z row of W, R, G, B) and a table:
// regamma r, g, b at the 257 regamma positions, gain_c·(x/16384)^(1/gamma_c)
// as 14-bit codes (linear light in, drive out), the gains bringing the
// panel's white to D65; or the 17x17x17 CGC from Display P3 (linear, D65)
// to the panel's native linear RGB, grey kept grey, as 14-bit codes.
//
// The models are small TensorFlow Lite flatbuffers made of fully-connected
// layers with activations: neighbour input [1, 4·K] → reshape [4, K] →
// transpose [K, 4] → fully connected (weights w, bias b, ReLU) → reshape
// [1, K], plus a fully-connected term of the RGBW input [1, 60] (weights
// rgbw_weight, bias 0, ReLU) added to every element. Its output is thus
// relu(Σ w_i·n_i + b) + relu(rgbw_weight·Σ rgbw): with the default weights
// (0.25 each, no RGBW term) the mean of the four neighbours' normalised
// tables.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <vector>

#include "kest/incal/aical.pb.h"
#include "support/ddic_fixture.h"
#include "support/panel_fixture.h"

namespace lumetra::test {

inline constexpr int kXcalPoolSize = 500;
inline constexpr int kRegammaRecordFloats = 783;
inline constexpr int kCgcRecordFloats = 14751;
inline constexpr int kRegammaTableFloats = 771;
inline constexpr int kCgcTableFloats = 14739;

// The k-th reference panel of a pool around `base`.
PanelModel ReferencePanel(const PanelModel& base, int k);
// One pool record's 12 primaries values from a measured colour set.
std::array<float, 12> RgbwRecord(const RgbwXyz& rgbw);
// The reference regamma of a panel (mode hbm or not): 3 x 257 codes.
std::vector<float> ReferenceRegamma(const PanelModel& panel, bool hbm);
// The reference CGC of a panel: 3 planes x 4913 codes.
std::vector<float> ReferenceCgc(const PanelModel& panel);

// Whole pool files (500 records of little-endian floats).
std::vector<float> BuildRegammaPool(const PanelModel& base, bool hbm);
std::vector<float> BuildCgcPool(const PanelModel& base);

// The parameter file of `model`: version `version`, RGBW normalised by the
// NBM white luminance, tables by 16383, readout points and luminance maxima
// of the measured unit, default validation limits.
aical::proto::AiCalibrationParameters BuildAiCalParams(const PanelModel& model,
                                                       const std::string& version = "xcal-1.0");

enum class XcalModelFault {
  kNone,
  kBiasAbsent,         // the neighbour layer's bias written as input -1
  kOneDimensionInput,  // the RGBW input as a 1-D tensor [60]
  // One field changed in a model that loads, each of which once took the
  // inference runtime down:
  kOpcodeOutOfRange,  // operator 0's opcode_index 4 of 4 codes
  kTensorOutOfRange,  // operator 4's input 1 = tensor 99 of 13
  kHugePermutation,   // the permutation tensor of shape [268435456] over 8 bytes
  kShortBuffer,       // the permutation tensor of shape [3] over 8 bytes
  kAddShapeMismatch,  // the ADD's second operand the RGBW input [1, 60]
  kHugeInput,         // the RGBW input of shape [1, 268435456]
};
// Every fault above, kNone excluded.
std::vector<XcalModelFault> AllXcalModelFaults();
const char* XcalModelFaultName(XcalModelFault fault);

struct XcalModelSpec {
  int table_floats = kRegammaTableFloats;  // K
  int neighbours = 4;
  int rgbw_floats = 60;
  std::string neighbour_name = "input_regamma_neighbors";
  std::string output_name = "output_pred_regamma";
  std::array<float, 4> weights{0.25f, 0.25f, 0.25f, 0.25f};
  float bias = 0.0f;
  float rgbw_weight = 0.0f;
  bool neighbour_input_first = false;
  XcalModelFault fault = XcalModelFault::kNone;
};
XcalModelSpec RegammaModelSpec();
XcalModelSpec CgcModelSpec();
// The model file's bytes.
std::string BuildXcalModel(const XcalModelSpec& spec);

// Writes the seven cross-calibration files of `model` at their device paths
// below `root` ("/vendor/etc/displayconfig/display_..._<name>..."). False on
// a write failure.
bool WriteXcalData(const std::string& root, const PanelModel& model);
// Writes a pool file (floats as they lie in memory, little-endian here).
bool WriteFloats(const std::string& path, const std::vector<float>& values);

}  // namespace lumetra::test
