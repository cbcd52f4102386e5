// Encoder of the DQE colour-gamut-correction stage (CGC): a 17x17x17 3D LUT
// of register codes, converted to and from the identity, the calibration
// file's GmLut3dRgb, the calibration service's value vectors and the
// normalised float LUT in which the colour math is done.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "common/generic_display_stage.h"
#include "common/lumetra_3dlut.h"
#include "common/lumetra_generic_intf.h"
#include "common/service_data.h"
#include "stages/marl/lumetra_marl_intf.h"

namespace lumetra::proto {
class GmLut3dRgb;
}  // namespace lumetra::proto

namespace lumetra::marl {

using CgcConfigType = ILumetraMARL::IDqeData::ICgcData::CgcConfigType;
using CgcStage = ILumetraGeneric::DisplayStage<CgcConfigType>;

// Node n of a channel is the 16-bit half n of the channel's word array (see
// CgcConfigType); nodes are visited in the order n = 0..4912 (r, then g, then
// b from 0 to 16). A register code is written only when it is at most the
// stage's largest value; a larger code leaves the half as it was.
class MarlCgc : public GenericDisplayStage<CgcStage> {
 public:
  using ConfigType = CgcConfigType;
  using Lut = colormath::Lut3d<float, 17>;
  // Returns the code of node n.
  using ValueFunction = std::function<uint16_t(uint16_t node)>;
  // Receives the code of each node in turn.
  using Sink = std::function<void(uint16_t code)>;

  static constexpr size_t kNodes = ConfigType::kNodes;
  // The pipeline's DQE CGC.
  static constexpr uint16_t kPipelineBitDepth = 14;
  static constexpr uint16_t kPipelineMaxValue = 16383;

  MarlCgc(uint16_t bit_depth, uint16_t max_value) : bit_depth_(bit_depth), max_value_(max_value) {}

  const uint16_t& MaxValue() const { return max_value_; }
  uint16_t BitDepth() const { return bit_depth_; }

  // The identity: node (r, g, b) gets round(r/16 * M), round(g/16 * M),
  // round(b/16 * M), M the largest value, in double precision with halves
  // away from zero. Always 0.
  int PopulateLinear(ConfigType& config) const;

  // From a calibration-file LUT: 4913 values per channel, each Vector's desc
  // UNSIGNED with int_bit = the bit depth and frac_bit 0, max at most the
  // largest value and every value in [0, M]. 0, or -22 with the
  // configuration untouched.
  int PopulateFromProto(ConfigType& config, const proto::GmLut3dRgb& lut) const;
  // Into an empty calibration-file LUT; 0, or -22 when a Vector already holds
  // values (the Vectors handled before it keep their descriptor and bounds).
  int OutputToProto(const ConfigType& config, proto::GmLut3dRgb& lut) const;

  // From service views of 4913 values each in [0, M], truncated toward zero.
  // 0, -22 for a wrong size, or the range check's status (-34).
  int PopulateFromService(ConfigType& config, const svc::RgbLut& lut) const;
  // Appends the 4913 red, then green, then blue codes. Always 0.
  int OutputToService(const ConfigType& config, std::vector<double>& out) const;

  // Channel c of node n gets roundf(v * M) of the LUT's value v = 3n + c, in
  // single precision with halves away from zero. Computed on the 3D LUT
  // worker pool when it is free. 0, or -22 (an ERROR line naming the first
  // one) when a value rounds outside [0, M] or is not a number; every value
  // is checked first, so the configuration is then untouched.
  int PopulateFromNormalizedLut3d(ConfigType& config, const Lut& lut) const;
  // Every code divided by M (single precision) into the LUT's values, on the
  // 3D LUT worker pool when it is free; the interval is left unchanged.
  // Always 0.
  int OutputToNormalizedLut3d(const ConfigType& config, Lut& lut) const;

  // Calls each channel's function for every node (red, green, blue per node)
  // and writes the codes. With `multithreaded` the nodes are packed plane by
  // plane on the 3D LUT worker pool (serially on this thread when it is
  // busy), so the functions must be safe to call from several threads; two
  // planes that share a 32-bit word are merged without losing either half.
  void PackDataToRegister(ConfigType& config, const ValueFunction& red, const ValueFunction& green,
                          const ValueFunction& blue, bool multithreaded) const;
  // Calls the red, green and blue sinks with each node's codes, node by node.
  void UnpackDataFromRegister(const ConfigType& config, const Sink& red, const Sink& green,
                              const Sink& blue) const;

  // The stage's flags and configuration pointers, and with `verbose` the
  // configuration the record points to.
  void Dump(std::string& out, bool verbose) const;
  // The three word arrays in hexadecimal.
  static void DumpConfig(std::string& out, const ConfigType& config);

 private:
  uint16_t bit_depth_;
  uint16_t max_value_;
};

}  // namespace lumetra::marl
