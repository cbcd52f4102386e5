/*
 * Computes reference tables from an analytic panel description, assembles small inference models,
 * and writes both where a cross-calibration run looks for them. For each pool index a slightly
 * varied panel is made, and its measured colours and its table are appended as one record of raw
 * floats. The models are put together tensor by tensor and operator by operator in a FlatBuffer,
 * with at most one deliberate fault. No clock or random source is involved, so equal base panels
 * give equal pools.
 */
#include "support/xcal_fixture.h"

#include <flatbuffers/flatbuffers.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <filesystem>
#include <fstream>

#include "platform/tflite_model_generated.h"
#include "support/proto_test_util.h"
#include "support/temp_dir.h"

namespace lumetra::test {
namespace {

constexpr double kCodeMax = 16383.0;

// Deterministic values in [-1, 1) per (k, slot).
double Jitter(int k, int slot) {
  // Unsigned arithmetic wraps on overflow, so the mixing is well defined for large k. The final 1
  // keeps (0, 0) from staying zero through every step, which would always give -1.
  uint32_t x = static_cast<uint32_t>(k) * 2654435761u + static_cast<uint32_t>(slot) * 40503u + 1u;
  x ^= x >> 13;
  x *= 0x5bd1e995u;
  x ^= x >> 15;
  // The remainder is 0 to 19999, so the result runs from -1 to 0.9999; a remainder of 15000 gives
  // 0.5.
  return (x % 20000u) / 10000.0 - 1.0;
}

// Uses `slot` for x and `slot + 1` for y, so callers must advance by two slots per colour to keep
// the offsets independent.
Chromaticity Jittered(Chromaticity c, int k, int slot, double amount) {
  return {c.x + amount * Jitter(k, slot), c.y + amount * Jitter(k, slot + 1)};
}

}  // namespace

// Each varied quantity has its own jitter slot: 0 to 7 for the four colours, 8 to 10 for the
// gammas and 11 for the luminance. Reusing a slot would make two quantities move together.
PanelModel ReferencePanel(const PanelModel& base, int k) {
  PanelModel p = base;
  p.red = Jittered(base.red, k, 0, 0.004);
  p.green = Jittered(base.green, k, 2, 0.004);
  p.blue = Jittered(base.blue, k, 4, 0.003);
  p.white = Jittered(base.white, k, 6, 0.003);
  p.gamma_red = base.gamma_red + 0.03 * Jitter(k, 8);
  p.gamma_green = base.gamma_green + 0.03 * Jitter(k, 9);
  p.gamma_blue = base.gamma_blue + 0.03 * Jitter(k, 10);
  // One factor between 0.94 and just under 1.06 scales both modes, so the ratio of HBM to nominal
  // peak stays that of `base`.
  const float scale = static_cast<float>(1.0 + 0.06 * Jitter(k, 11));
  p.nominal.nits_max = base.nominal.nits_max * scale;
  p.hbm.nits_max = base.hbm.nits_max * scale;
  return p;
}

std::array<float, 12> RgbwRecord(const RgbwXyz& rgbw) {
  std::array<float, 12> out{};
  for (int axis = 0; axis < 3; ++axis) {
    for (int colour = 0; colour < 4; ++colour) {
      // Turns colour-by-axis into axis-by-colour: rgbw[2][1] goes to 1 * 4 + 2 = 6.
      out[axis * 4 + colour] = static_cast<float>(rgbw[colour][axis]);
    }
  }
  return out;
}

std::vector<float> ReferenceRegamma(const PanelModel& panel, bool hbm) {
  Chromaticity w = panel.white;
  // Only the white moves in HBM; primaries and gammas are shared by both modes.
  if (hbm) w = {w.x + panel.hbm_white_shift.x, w.y + panel.hbm_white_shift.y};
  // Linear drive of each channel that makes the target white, D65.
  const Mat3 to_rgb = Inverse(RgbToXyz(panel.red, panel.green, panel.blue, w));
  const double tx = 0.3127, ty = 0.3290;
  // Converts chromaticity to XYZ with Y = 1: X = 0.3127 / 0.3290, about 0.950, and Z = 0.3583 /
  // 0.3290, about 1.089.
  const Rgb target{tx / ty, 1.0, (1.0 - tx - ty) / ty};
  Rgb lin{};
  for (int c = 0; c < 3; ++c) {
    for (int j = 0; j < 3; ++j) lin[c] += to_rgb[c * 3 + j] * target[j];
  }
  // Dividing by the strongest channel gives it a gain of 1 and lowers the others, so balancing the
  // white never asks for more than full drive.
  const double peak = std::max({lin[0], lin[1], lin[2]});
  const double gammas[3] = {panel.gamma_red, panel.gamma_green, panel.gamma_blue};
  const std::vector<uint32_t> x = RegammaPositions();
  std::vector<float> out(3 * 257);
  for (int c = 0; c < 3; ++c) {
    // The gain is applied after the power function, so the linear ratio takes the same exponent:
    // (g·x)^(1/gamma) = g^(1/gamma)·x^(1/gamma). A ratio of 0.8 at gamma 2.2 becomes about 0.90.
    const double gain = std::pow(lin[c] / peak, 1.0 / gammas[c]);
    for (int i = 0; i < 257; ++i) {
      out[c * 257 + i] = static_cast<float>(
          std::round(gain * std::pow(x[i] / 16384.0, 1.0 / gammas[c]) * kCodeMax));
    }
  }
  return out;
}

std::vector<float> ReferenceCgc(const PanelModel& panel) {
  // Display P3 with the D65 white (linear) to the measured unit's native
  // linear RGB, each row scaled so that grey stays grey: the regamma's
  // gains balance the white.
  const Chromaticity d = panel.unit_deviation;
  // The same offset moves the primaries and the white, so the matrix describes the measured unit
  // and not the nominal panel.
  auto unit = [d](Chromaticity c) { return Chromaticity{c.x + d.x, c.y + d.y}; };
  Mat3 a = Multiply(
      Inverse(RgbToXyz(unit(panel.red), unit(panel.green), unit(panel.blue), unit(panel.white))),
      StandardRgbToXyz(::lumetra::proto::STANDARD_DCI_P3));
  for (int row = 0; row < 3; ++row) {
    // After the division each row sums to 1, so equal inputs come out unchanged. A row of 0.9,
    // 0.2, 0.1 becomes 0.75, 0.167, 0.083, and grey 0.5 stays 0.5.
    const double sum = a[row * 3] + a[row * 3 + 1] + a[row * 3 + 2];
    for (int col = 0; col < 3; ++col) a[row * 3 + col] /= sum;
  }
  std::vector<float> out(3 * 4913);
  for (int r = 0; r < 17; ++r) {
    for (int g = 0; g < 17; ++g) {
      for (int b = 0; b < 17; ++b) {
        const double v[3] = {r / 16.0, g / 16.0, b / 16.0};
        // Blue varies fastest and red slowest, with 289 = 17 * 17. Node (1, 2, 3) is 289 + 34 + 3
        // = 326 and the last is 4912.
        const int node = r * 289 + g * 17 + b;
        for (int c = 0; c < 3; ++c) {
          const double sum = a[c * 3] * v[0] + a[c * 3 + 1] * v[1] + a[c * 3 + 2] * v[2];
          // Colours outside the panel's gamut give sums below 0 or above 1, which have no code;
          // they are clipped per channel.
          out[c * 4913 + node] =
              static_cast<float>(std::round(std::clamp(sum, 0.0, 1.0) * kCodeMax));
        }
      }
    }
  }
  return out;
}

std::vector<float> BuildRegammaPool(const PanelModel& base, bool hbm) {
  std::vector<float> pool;
  pool.reserve(static_cast<size_t>(kXcalPoolSize) * kRegammaRecordFloats);
  for (int k = 0; k < kXcalPoolSize; ++k) {
    const PanelModel p = ReferencePanel(base, k);
    const MeasuredRgbw m = MeasureRgbw(p);
    // The colours come from the same mode as the table that follows, so a record describes one
    // state of the panel. It holds 12 + 3 * 257 = 783 floats, and record k starts at k * 783.
    const auto rgbw = RgbwRecord(hbm ? m.hbm : m.nbm);
    pool.insert(pool.end(), rgbw.begin(), rgbw.end());
    const auto lut = ReferenceRegamma(p, hbm);
    pool.insert(pool.end(), lut.begin(), lut.end());
  }
  return pool;
}

std::vector<float> BuildCgcPool(const PanelModel& base) {
  std::vector<float> pool;
  // A record is 12 + 3 * 4913 = 14751 floats and the pool about 29.5 MB, so reserving avoids
  // repeated copies while it grows.
  pool.reserve(static_cast<size_t>(kXcalPoolSize) * kCgcRecordFloats);
  for (int k = 0; k < kXcalPoolSize; ++k) {
    const PanelModel p = ReferencePanel(base, k);
    // The CGC table does not depend on the mode; its records carry the NBM colours.
    const auto rgbw = RgbwRecord(MeasureRgbw(p).nbm);
    pool.insert(pool.end(), rgbw.begin(), rgbw.end());
    const auto lut = ReferenceCgc(p);
    pool.insert(pool.end(), lut.begin(), lut.end());
  }
  return pool;
}

aical::proto::AiCalibrationParameters BuildAiCalParams(const PanelModel& model,
                                                       const std::string& version) {
  const MeasuredRgbw m = MeasureRgbw(model);
  aical::proto::AiCalibrationParameters p;
  auto* caps = p.mutable_xcal_inference_caps();
  caps->set_version(version);
  for (auto* c : {caps->mutable_cgc_inference_params(), caps->mutable_nbm_regamma_params(),
                  caps->mutable_hbm_regamma_params()}) {
    c->set_rgbw_min(0.0f);
    // w[1] is the Y of the white. The ceiling is 1.25 times the HBM value for all three networks,
    // the NBM ones included: a Y of 1000 gives 1250.
    c->set_rgbw_max(static_cast<float>(m.hbm.w[1]) * 1.25f);
    c->set_pool_min(0.0f);
    c->set_pool_max(static_cast<float>(kCodeMax));
  }
  caps->set_nbm_luminance_max(model.nominal.nits_max);
  // The readout points are luminances from the measurement, whereas the maxima beside them are
  // copied from the model's settings.
  caps->set_nbm_readout_point(static_cast<float>(m.nbm.w[1]));
  caps->set_hbm_luminance_max(model.hbm.nits_max);
  caps->set_hbm_readout_point(static_cast<float>(m.hbm.w[1]));
  caps->mutable_validation_params()->set_regamma_prediction_threshold(0.94f);
  caps->mutable_validation_params()->set_regamma_slope_interval(0.0625f);
  return p;
}

// Kept by hand: a new fault has to be added here to reach tests that loop over this list, and to
// the switch below to get a name.
std::vector<XcalModelFault> AllXcalModelFaults() {
  return {XcalModelFault::kBiasAbsent,       XcalModelFault::kOneDimensionInput,
          XcalModelFault::kOpcodeOutOfRange, XcalModelFault::kTensorOutOfRange,
          XcalModelFault::kHugePermutation,  XcalModelFault::kShortBuffer,
          XcalModelFault::kAddShapeMismatch, XcalModelFault::kHugeInput};
}

const char* XcalModelFaultName(XcalModelFault fault) {
  switch (fault) {
    case XcalModelFault::kNone:
      return "none";
    case XcalModelFault::kBiasAbsent:
      return "bias absent";
    case XcalModelFault::kOneDimensionInput:
      return "one-dimension input";
    case XcalModelFault::kOpcodeOutOfRange:
      return "opcode index out of range";
    case XcalModelFault::kTensorOutOfRange:
      return "tensor index out of range";
    case XcalModelFault::kHugePermutation:
      return "huge permutation";
    case XcalModelFault::kShortBuffer:
      return "short buffer";
    case XcalModelFault::kAddShapeMismatch:
      return "add shape mismatch";
    case XcalModelFault::kHugeInput:
      return "huge input";
  }
  // Reached only by a value that is no enumerator. Without a default case the compiler can warn
  // about an enumerator that lacks a name.
  return "?";
}

XcalModelSpec RegammaModelSpec() { return XcalModelSpec{}; }

// Differs from the regamma model in table length and tensor names only; weights and layers are the
// same.
XcalModelSpec CgcModelSpec() {
  XcalModelSpec s;
  s.table_floats = kCgcTableFloats;
  s.neighbour_name = "input_cgc_neighbors";
  s.output_name = "output_pred_cgc";
  return s;
}

std::string BuildXcalModel(const XcalModelSpec& spec) {
  namespace tfl = ::tflite;
  flatbuffers::FlatBufferBuilder fb;
  const int k = spec.table_floats;
  const int n = spec.neighbours;

  std::vector<flatbuffers::Offset<tfl::Buffer>> buffers;
  buffers.push_back(tfl::CreateBuffer(fb));  // 0: no data
  auto const_buffer = [&](const void* data, size_t bytes) {
    // Has to come directly before CreateVector, since it pads the buffer for the vector about to
    // be written; the tensor data then starts on a 16-byte boundary.
    fb.ForceVectorAlignment(bytes, 1, 16);
    auto v = fb.CreateVector(static_cast<const uint8_t*>(data), bytes);
    buffers.push_back(tfl::CreateBuffer(fb, v));
    // Tensors refer to a buffer by its position in this list, so entries must not be reordered
    // afterwards.
    return static_cast<uint32_t>(buffers.size() - 1);
  };

  std::vector<flatbuffers::Offset<tfl::Tensor>> tensors;
  // Buffer 0 is the default and marks a tensor without constant data, such as an input or an
  // intermediate result.
  auto tensor = [&](const std::string& name, std::vector<int32_t> shape, uint32_t buffer = 0,
                    tfl::TensorType type = tfl::TensorType_FLOAT32) {
    // Created before the tensor, because FlatBuffers cannot build one table while another is open.
    auto q = tfl::CreateQuantizationParameters(fb);
    tensors.push_back(tfl::CreateTensorDirect(fb, &shape, type, buffer, name.c_str(), q));
    return static_cast<int32_t>(tensors.size() - 1);
  };

  // Reads the first n of four weights, so `neighbours` must not exceed 4.
  const std::vector<float> mean_w(spec.weights.begin(), spec.weights.begin() + n);
  const std::vector<float> mean_b{spec.bias};
  const std::vector<float> rgbw_w(spec.rgbw_floats, spec.rgbw_weight);
  const std::vector<float> rgbw_b{0.0f};
  const std::vector<int32_t> perm{1, 0};

  std::vector<int32_t> rgbw_shape{1, spec.rgbw_floats};
  // The shape faults change only what the tensor declares; the layer's weights keep rgbw_floats
  // entries.
  if (spec.fault == XcalModelFault::kOneDimensionInput) rgbw_shape = {spec.rgbw_floats};
  if (spec.fault == XcalModelFault::kHugeInput) rgbw_shape = {1, 268435456};
  int32_t in_rgbw = -1, in_nb = -1;
  // Creation order sets the tensor indices, so this flag swaps the inputs' indices as well as
  // their order in the graph's input list.
  if (spec.neighbour_input_first) {
    in_nb = tensor(spec.neighbour_name, {1, n * k});
    in_rgbw = tensor("input_rgbw", rgbw_shape);
  } else {
    in_rgbw = tensor("input_rgbw", rgbw_shape);
    in_nb = tensor(spec.neighbour_name, {1, n * k});
  }
  const int32_t nb_rows = tensor("neighbor_rows", {n, k});
  // The buffer always holds two int32 values, 8 bytes. A declared length of 3 claims 12 bytes, and
  // 268435456 claims 1 GiB.
  int32_t perm_length = 2;
  if (spec.fault == XcalModelFault::kHugePermutation) perm_length = 268435456;
  if (spec.fault == XcalModelFault::kShortBuffer) perm_length = 3;
  const int32_t perm_t = tensor("neighbor_perm", {perm_length},
                                const_buffer(perm.data(), perm.size() * 4), tfl::TensorType_INT32);
  // Transposing makes each table position a row of n neighbour values, so one fully-connected
  // layer with 1 x n weights mixes every position in the same way.
  const int32_t nb_cols = tensor("neighbor_columns", {k, n});
  const int32_t w_t =
      tensor("neighbor_weights", {1, n}, const_buffer(mean_w.data(), mean_w.size() * 4));
  const int32_t b_t = tensor("neighbor_bias", {1}, const_buffer(mean_b.data(), 4));
  const int32_t mixed = tensor("neighbor_mix", {k, 1});
  const int32_t mixed_row = tensor("neighbor_mix_row", {1, k});
  const int32_t rw_t =
      tensor("rgbw_weights", {1, spec.rgbw_floats}, const_buffer(rgbw_w.data(), rgbw_w.size() * 4));
  const int32_t rb_t = tensor("rgbw_bias", {1}, const_buffer(rgbw_b.data(), 4));
  // A single value, which the final ADD broadcasts over the k table positions.
  const int32_t rgbw_term = tensor("rgbw_term", {1, 1});
  const int32_t out = tensor(spec.output_name, {1, k});

  std::vector<flatbuffers::Offset<tfl::OperatorCode>> codes{
      tfl::CreateOperatorCode(fb, tfl::BuiltinOperator_RESHAPE),
      tfl::CreateOperatorCode(fb, tfl::BuiltinOperator_TRANSPOSE),
      tfl::CreateOperatorCode(fb, tfl::BuiltinOperator_FULLY_CONNECTED),
      tfl::CreateOperatorCode(fb, tfl::BuiltinOperator_ADD)};
  // These values are indices into `codes` and must keep its order. The opcode fault uses 4, one
  // past the last.
  enum { kReshape, kTranspose, kFc, kAdd };

  std::vector<flatbuffers::Offset<tfl::Operator>> ops;
  auto op = [&](uint32_t code, std::vector<int32_t> ins, std::vector<int32_t> outs,
                tfl::BuiltinOptions type, flatbuffers::Offset<void> options) {
    ops.push_back(tfl::CreateOperatorDirect(fb, code, &ins, &outs, type, options));
  };
  auto reshape = [&](std::vector<int32_t> shape) {
    return tfl::CreateReshapeOptionsDirect(fb, &shape).Union();
  };
  auto fc = [&](tfl::ActivationFunctionType act) {
    return tfl::CreateFullyConnectedOptions(fb, act).Union();
  };
  op(spec.fault == XcalModelFault::kOpcodeOutOfRange ? 4 : kReshape, {in_nb}, {nb_rows},
     tfl::BuiltinOptions_ReshapeOptions, reshape({n, k}));
  op(kTranspose, {nb_rows, perm_t}, {nb_cols}, tfl::BuiltinOptions_TransposeOptions,
     tfl::CreateTransposeOptions(fb).Union());
  // TensorFlow Lite reads input index -1 as an optional input left out.
  const int32_t bias_in = spec.fault == XcalModelFault::kBiasAbsent ? -1 : b_t;
  op(kFc, {nb_cols, w_t, bias_in}, {mixed}, tfl::BuiltinOptions_FullyConnectedOptions,
     fc(tfl::ActivationFunctionType_RELU));
  op(kReshape, {mixed}, {mixed_row}, tfl::BuiltinOptions_ReshapeOptions, reshape({1, k}));
  op(kFc, {in_rgbw, spec.fault == XcalModelFault::kTensorOutOfRange ? 99 : rw_t, rb_t}, {rgbw_term},
     tfl::BuiltinOptions_FullyConnectedOptions, fc(tfl::ActivationFunctionType_RELU));
  // In the faulty case the operands are [1, k] and the RGBW input. With 771 against 60, neither
  // equal nor 1, they cannot be broadcast.
  op(kAdd, {mixed_row, spec.fault == XcalModelFault::kAddShapeMismatch ? in_rgbw : rgbw_term},
     {out}, tfl::BuiltinOptions_AddOptions,
     tfl::CreateAddOptions(fb, tfl::ActivationFunctionType_NONE).Union());

  std::vector<int32_t> inputs{spec.neighbour_input_first ? in_nb : in_rgbw,
                              spec.neighbour_input_first ? in_rgbw : in_nb};
  std::vector<int32_t> outputs{out};
  auto graph = tfl::CreateSubGraphDirect(fb, &tensors, &inputs, &outputs, &ops, "xcal");
  std::vector<flatbuffers::Offset<tfl::SubGraph>> graphs{graph};
  // The 3 is the TensorFlow Lite schema version.
  auto model =
      tfl::CreateModelDirect(fb, 3, &codes, &graphs, "cross-calibration test model", &buffers);
  tfl::FinishModelBuffer(fb, model);
  // Copies the bytes out, since the builder frees its buffer on return.
  return std::string(reinterpret_cast<const char*>(fb.GetBufferPointer()), fb.GetSize());
}

bool WriteFloats(const std::string& path, const std::vector<float>& values) {
  std::ofstream f(path, std::ios::binary | std::ios::trunc);
  f.write(reinterpret_cast<const char*>(values.data()),
          static_cast<std::streamsize>(values.size() * sizeof(float)));
  return static_cast<bool>(f);
}

bool WriteXcalData(const std::string& root, const PanelModel& model) {
  const std::string dir = "/vendor/etc/displayconfig/display_";
  auto host = [&](const std::string& device_path) {
    // Joined as strings, because the path operator / would discard `root` in front of an absolute
    // device path.
    const std::string path = root + device_path;
    const std::string parent = path.substr(0, path.rfind('/'));
    std::error_code ec;
    std::filesystem::create_directories(parent, ec);
    return path;
  };
  const std::string& name = model.name;
  std::string params;
  // Serialised before anything is written, so a failure here leaves `root` untouched.
  if (!BuildAiCalParams(model).SerializeToString(&params)) return false;
  WriteWholeFile(host(dir + "aical_" + name + ".pb"), params);
  // The chain stops at the first pool that fails to write, and later pools are then not built; the
  // model files below are written either way.
  bool ok =
      WriteFloats(host(dir + "nbm_regamma_pool_" + name + ".bin"),
                  BuildRegammaPool(model, false)) &&
      WriteFloats(host(dir + "hbm_regamma_pool_" + name + ".bin"), BuildRegammaPool(model, true)) &&
      WriteFloats(host(dir + "cgc_pool_" + name + ".bin"), BuildCgcPool(model));
  const std::string regamma = BuildXcalModel(RegammaModelSpec());
  WriteWholeFile(host(dir + "nbm_regamma_inference_" + name + ".tflite"), regamma);
  WriteWholeFile(host(dir + "hbm_regamma_inference_" + name + ".tflite"), regamma);
  WriteWholeFile(host(dir + "cgc_inference_" + name + ".tflite"), BuildXcalModel(CgcModelSpec()));
  // WriteWholeFile returns nothing, so the last model is read back and an empty result counts as
  // failure.
  return ok && ReadWholeFile(root + dir + "cgc_inference_" + name + ".tflite").size() > 0;
}

}  // namespace lumetra::test
