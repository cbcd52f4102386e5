// The stage decoders and panel-data setters on calibration-service values:
// the first byte picks the decoder, then one byte per view of the request
// may make that view shorter or longer than the decoder expects, and the
// rest are the request values (see ValueReader). A table a decoder takes
// must convert back to the service form.
#include <memory>
#include <vector>

#include "common/display_data.h"
#include "common/service_data.h"
#include "fuzz_support.h"
#include "pipeline_stages.h"
#include "stages/marl/marl_dpp_dtm.h"
#include "stages/marl/marl_dpp_lut1d.h"

namespace {

using namespace lumetra;

// Lays views of the request one after the other.
class Request {
 public:
  // Takes the resize bytes first and the values after them, since both come from the same reader.
  // If `views` is larger than the number of View calls, the spare bytes go unused; if smaller, the
  // last views keep their expected size.
  explicit Request(fuzz::ValueReader& reader, size_t views) {
    for (size_t i = 0; i < views; ++i) adjust_.push_back(reader.Byte());
    values_ = reader.Rest();
  }
  // The next view of `expected` values, possibly resized by its byte.
  svc::SubArray View(size_t expected) {
    size_t count = expected;
    const uint8_t a = next_ < adjust_.size() ? adjust_[next_++] : 0;
    // Bytes below 0xf0 keep the expected size; the others shift it by -8 to +7, but not below 0.
    // For 257 values, 0xf3 gives 257 + 3 - 8 = 252 and 0xff gives 264; for 3 values, 0xf2 gives 0
    // because 5 is less than 8.
    if (a >= 0xf0) count = expected + (a & 0x0f) >= 8 ? expected + (a & 0x0f) - 8 : 0;
    svc::SubArray view(values_, offset_, count);
    // Moves on by the resized count, even past the last value; Scalar gives 0 from there on.
    offset_ += static_cast<uint32_t>(count);
    return view;
  }
  // The next value that follows the views.
  double Scalar() { return offset_ < values_.size() ? values_[offset_++] : 0.0; }
  // The whole list from its start, whatever View and Scalar have already taken.
  const std::vector<double>& values() const { return values_; }

 private:
  std::vector<uint8_t> adjust_;
  size_t next_ = 0;
  std::vector<double> values_;
  // Shared by View and Scalar, so the order of their calls decides which values each one gets.
  uint32_t offset_ = 0;
};

template <size_t N>
void TransferLut(const tavo::TavoSegFlexTf<tavo::FlexSegLutConfig<N>>& tf, Request& r) {
  // Elements in braces are evaluated left to right, so the first view always takes the earlier
  // values. As arguments in parentheses their order would be open.
  svc::TransferLut lut{r.View(N), r.View(N)};
  auto config = std::make_unique<tavo::FlexSegLutConfig<N>>();
  if (tf.PopulateFromService(*config, lut) != 0) return;
  std::vector<double> out;
  fuzz::Require(tf.OutputToService(*config, out) == 0);
}

// Six views, two per channel in the order r, g, b. Without resizing, g starts at value 514 and the
// request uses 1542 values.
void Regamma(Request& r) {
  const tavo::TavoRegammaLut& stage = fuzz::Stages().regamma;
  svc::RgbTransferLut lut;
  lut.r = {r.View(257), r.View(257)};
  lut.g = {r.View(257), r.View(257)};
  lut.b = {r.View(257), r.View(257)};
  auto config = std::make_unique<tavo::TavoRegammaLut::ConfigType>();
  if (stage.PopulateFromService(*config, lut) != 0) return;
  std::vector<double> out;
  fuzz::Require(stage.OutputToService(*config, out) == 0);
}

void Cgc(Request& r) {
  const marl::MarlCgc& stage = fuzz::Stages().cgc;
  svc::RgbLut lut{r.View(4913), r.View(4913), r.View(4913)};
  auto config = std::make_unique<marl::MarlCgc::ConfigType>();
  if (stage.PopulateFromService(*config, lut) != 0) return;
  std::vector<double> out;
  fuzz::Require(stage.OutputToService(*config, out) == 0);
}

template <typename Stage>
void Matrix(const Stage& stage, Request& r) {
  svc::Matrix m{r.View(9), r.View(3)};
  typename Stage::ConfigType config{};
  if (stage.PopulateFromService(config, m) != 0) return;
  std::vector<double> out;
  stage.OutputToService(config, out);
}

// Uses 3 + 3 + 5 = 11 values when no view is resized. In DqeCtrl the panel dither then starts at
// value 11 and blending_bits is value 22, so a field added here shifts what follows.
svc::tavo::Dither DitherOf(Request& r) {
  svc::tavo::Dither d;
  d.table_low = r.View(3);
  d.table_high = r.View(3);
  d.enabled = r.Scalar();
  d.bypass_mode = r.Scalar();
  d.index_type = r.Scalar();
  d.frame_mode = r.Scalar();
  d.sw_index = r.Scalar();
  return d;
}

void DqeCtrl(Request& r) {
  const tavo::TavoDqeCtrl& stage = fuzz::Stages().dqe_ctrl;
  svc::tavo::DqeCtrl ctrl;
  ctrl.regamma_dither = DitherOf(r);
  ctrl.panel_dither = DitherOf(r);
  ctrl.blending_bits = r.Scalar();
  tavo::TavoDqeCtrl::ConfigType config{};
  if (stage.PopulateFromService(config, ctrl) != 0) return;
  std::vector<double> out;
  stage.OutputToService(config, out);
}

// Tests loading only: the result is dropped and nothing is converted back, so accepted and
// rejected tables end alike. Unresized, it takes 33 + 33 + 7 = 73 values.
void Dtm(Request& r, bool last_is_delta) {
  const marl::MarlDppDtm stage(&marl::MarlDppDtm::BuiltInDefaults(), 24, last_is_delta);
  svc::kest::Dtm dtm;
  dtm.posx = r.View(33);
  dtm.posy = r.View(33);
  dtm.coeff_r = r.Scalar();
  dtm.coeff_g = r.Scalar();
  dtm.coeff_b = r.Scalar();
  dtm.rngx_min = r.Scalar();
  dtm.rngx_max = r.Scalar();
  dtm.rngy_min = r.Scalar();
  dtm.rngy_max = r.Scalar();
  marl::MarlDppDtm::DtmConfigType config{};
  stage.PopulateFromService(config, dtm);
}

void Lut1d(Request& r, bool last_is_delta) {
  const marl::MarlDppLut1D<uint32_t, 33> lut(24, 16777216, last_is_delta);
  marl::MarlDppLut1D<uint32_t, 33>::Table table{};
  // The flag goes to the call as well as to the constructor, so the two agree in both variants.
  lut.PopulateFromService(table, r.View(33), last_is_delta);
}

// Each run starts from a new display, so the getters in a case see only what that case has loaded.
void Panel(Request& r, uint8_t which) {
  DisplayData display({});
  std::vector<double> out;
  switch (which % 4) {
    case 0: {
      svc::DisplayGamut gamut;
      gamut.values = r.View(12);
      const double bm = r.Scalar();
      const double type = r.Scalar();
      if (display.PopulateFromService(svc::BrightnessModeFromService(bm),
                                      svc::GamutTypeFromService(type), gamut) == 0) {
        display.OutputToService(svc::BrightnessModeFromService(bm), svc::GamutTypeFromService(type),
                                out);
      }
      break;
    }
    case 1: {
      const svc::RefreshRateDbvNitsData data(r.values());
      // Only valid data is loaded, but the output runs either way, so it also meets a display
      // without refresh-rate data.
      if (data.data.valid) display.PopulateRefreshRateNitsFromService(data);
      display.OutputRefreshRateNitsToService(out);
      break;
    }
    case 2: {
      const svc::RefreshRateDbvNitsData nits(r.values());
      svc::ContextKey key;
      key.operation_rate = nits.refresh_rate1;
      key.refresh_rate = nits.refresh_rate2;
      // No view was taken in this case, so Scalar reads value 0, which is also the first value
      // given to `nits`.
      key.valid = r.Scalar() != 0;
      if (nits.data.valid) display.PopulateLhbmNitsFromService(key, nits.data);
      display.OutputLhbmNitsToService(out);
      display.OutputLhbmNitsToServiceEx(key, out);
      display.AdjustLhbmDbv(BM_NOMINAL, key.operation_rate, key.refresh_rate, nits.data.dbv);
      break;
    }
    default: {
      // Building the key from the raw values is the whole test.
      const svc::LhbmRegammaKeyEx key(r.values());
      (void)key;
      break;
    }
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace lumetra;
  const fuzz::PipelineStages& stages = fuzz::Stages();
  fuzz::ValueReader reader(data, size);
  const uint8_t selector = reader.Byte();
  // Views per decoder, in the order of the cases below.
  static const size_t kViews[] = {2, 2, 2, 6, 3, 2, 2, 6, 2, 2, 1, 1, 1};
  // The table's length is the divisor, so a new decoder needs an entry here and a case at the same
  // position. The last of the 13 entries belongs to the default case.
  const size_t kind = selector % (sizeof(kViews) / sizeof(kViews[0]));
  Request r(reader, kViews[kind]);
  switch (kind) {
    case 0:
      TransferLut(stages.eotf, r);
      break;
    case 1:
      TransferLut(stages.degamma, r);
      break;
    case 2:
      TransferLut(stages.oetf, r);
      break;
    case 3:
      Regamma(r);
      break;
    case 4:
      Cgc(r);
      break;
    case 5:
      Matrix(stages.gm, r);
      break;
    case 6:
      Matrix(stages.lm, r);
      break;
    case 7:
      DqeCtrl(r);
      break;
    case 8:
      Dtm(r, false);
      break;
    case 9:
      Dtm(r, true);
      break;
    case 10:
      Lut1d(r, false);
      break;
    case 11:
      Lut1d(r, true);
      break;
    default:
      // The selector is used twice: 12, 25, 38 and 51 all give kind 12, and divided by 16 they
      // pick Panel's cases 0, 1, 2 and 3.
      Panel(r, selector / 16);
      break;
  }
  return 0;
}
