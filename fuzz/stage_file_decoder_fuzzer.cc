// The stage decoders on calibration-file tables: the first byte picks the
// decoder, the rest is the table in binary form. A table a decoder takes
// must convert back to every form the library writes.
#include <map>
#include <memory>
#include <vector>

#include "common/display_data.h"
#include "common/lumetra.pb.h"
#include "fuzz_support.h"
#include "pipeline_stages.h"
#include "stages/tavo/lumetra_tavo.pb.h"

namespace {

using namespace lumetra;

// Bytes that don't parse and curves the stage rejects end the run quietly. Once PopulateFromProto
// has returned 0, a nonzero result from an Output call fails the run. Only return codes are
// checked, not that the values written equal the ones read.
template <size_t N>
void TransferLut(const tavo::TavoSegFlexTf<tavo::FlexSegLutConfig<N>>& tf, const uint8_t* data,
                 size_t size) {
  using Tf = tavo::TavoSegFlexTf<tavo::FlexSegLutConfig<N>>;
  proto::TransferLut1dXy lut;
  if (!lut.ParseFromArray(data, static_cast<int>(size))) return;
  auto config = std::make_unique<tavo::FlexSegLutConfig<N>>();
  if (tf.PopulateFromProto(*config, lut) != 0) return;
  proto::TransferLut1dXy back;
  fuzz::Require(tf.OutputToProto(*config, back) == 0);
  std::vector<double> values;
  fuzz::Require(tf.OutputToService(*config, values) == 0);
  auto norm = std::make_unique<typename Tf::NormLut>();
  fuzz::Require(tf.OutputToNormalizedLut(*config, *norm) == 0);
}

void Regamma(const uint8_t* data, size_t size) {
  const tavo::TavoRegammaLut& stage = fuzz::Stages().regamma;
  proto::FlexTransferLutRgb lut;
  if (!lut.ParseFromArray(data, static_cast<int>(size))) return;
  auto config = std::make_unique<tavo::TavoRegammaLut::ConfigType>();
  const auto& tf = stage.Encoder();
  // One encoder loads the channels in turn, and || stops at the first one rejected. The return
  // keeps a partly filled config from the Output calls.
  if (tf.PopulateFromProto(config->r, lut.r()) != 0 ||
      tf.PopulateFromProto(config->g, lut.g()) != 0 ||
      tf.PopulateFromProto(config->b, lut.b()) != 0) {
    return;
  }
  proto::FlexTransferLutRgb back;
  fuzz::Require(stage.OutputToProto(*config, back) == 0);
  std::vector<double> values;
  fuzz::Require(stage.OutputToService(*config, values) == 0);
}

// Takes the same path as TransferLut for the 3D table. Config and normalized table are on the
// heap, so their size is no load on the stack.
void Cgc(const uint8_t* data, size_t size) {
  const marl::MarlCgc& stage = fuzz::Stages().cgc;
  proto::GmLut3dRgb lut;
  if (!lut.ParseFromArray(data, static_cast<int>(size))) return;
  auto config = std::make_unique<marl::MarlCgc::ConfigType>();
  if (stage.PopulateFromProto(*config, lut) != 0) return;
  proto::GmLut3dRgb back;
  fuzz::Require(stage.OutputToProto(*config, back) == 0);
  std::vector<double> values;
  fuzz::Require(stage.OutputToService(*config, values) == 0);
  auto norm = std::make_unique<marl::MarlCgc::Lut>();
  fuzz::Require(stage.OutputToNormalizedLut3d(*config, *norm) == 0);
}

// Serves the gm and lm stages, taking the config type from the stage. The proto form must succeed,
// while the service form is run without a check of its own.
template <typename Stage>
void Matrix(const Stage& stage, const uint8_t* data, size_t size) {
  proto::Transform t;
  if (!t.ParseFromArray(data, static_cast<int>(size))) return;
  typename Stage::ConfigType config{};
  if (stage.PopulateFromProto(config, t) != 0) return;
  proto::Transform back;
  fuzz::Require(stage.OutputToProto(config, back) == 0);
  std::vector<double> values;
  stage.OutputToService(config, values);
}

// An accepted message need not convert back here: with blending_bits at 0, OutputToProto may fail
// and the run still goes on to OutputToService.
void DqeCtrl(const uint8_t* data, size_t size) {
  const tavo::TavoDqeCtrl& stage = fuzz::Stages().dqe_ctrl;
  proto::tavo::DqeCtrl msg;
  if (!msg.ParseFromArray(data, static_cast<int>(size))) return;
  tavo::TavoDqeCtrl::ConfigType config{};
  if (stage.PopulateFromProto(config, msg) != 0) return;
  proto::tavo::DqeCtrl back;
  // Blending bits 0 load but are no depth a file or the service may set.
  fuzz::Require(stage.OutputToProto(config, back) == 0 || config.blending_bits == 0);
  std::vector<double> values;
  stage.OutputToService(config, values);
}

// The result of PopulateFromProto is not looked at, so the calls after it run on whatever state
// the message left in the display. Their results are dropped too; they only have to return.
void Display(const uint8_t* data, size_t size) {
  proto::Display msg;
  if (!msg.ParseFromArray(data, static_cast<int>(size))) return;
  DisplayData display({});
  display.PopulateFromProto(msg, CalFileSourceType::Factory);
  proto::Display back;
  display.OutputToProto(back);
  for (auto bm : {BrightnessMode::BM_NOMINAL, BrightnessMode::BM_HBM}) {
    display.GetPostCalNits(bm, 100);
    display.AdjustLhbmDbv(bm, 60, 60, 100);
  }
  std::string dump;
  display.Dump(dump, true);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace lumetra;
  const fuzz::PipelineStages& stages = fuzz::Stages();
  // Must come before data[0] and before size - 1, which would wrap to the largest size_t. A
  // one-byte input passes and gives the decoder zero bytes to parse.
  if (size == 0) return 0;
  const uint8_t* rest = data + 1;
  const size_t n = size - 1;
  // Remainders 0 to 7 have their own case and 8 goes to Display: a first byte of 17 gives 17 % 9 =
  // 8.
  switch (data[0] % 9) {
    case 0:
      TransferLut(stages.eotf, rest, n);
      break;
    case 1:
      TransferLut(stages.degamma, rest, n);
      break;
    case 2:
      TransferLut(stages.oetf, rest, n);
      break;
    case 3:
      Regamma(rest, n);
      break;
    case 4:
      Cgc(rest, n);
      break;
    case 5:
      Matrix(stages.gm, rest, n);
      break;
    case 6:
      Matrix(stages.lm, rest, n);
      break;
    case 7:
      DqeCtrl(rest, n);
      break;
    default:
      Display(rest, n);
      break;
  }
  return 0;
}
