/*
 * Looks up built-in LUT defaults by transfer code, dumps stage state and runs the regamma
 * conversions channel by channel. TavoSegFlexLutStage indexes its defaults table directly and
 * leaves conversion to its encoder, reached through Encoder(). TavoRegammaLut passes r, g and b in
 * turn to one shared encoder and returns the first nonzero status, so channels handled before a
 * failure keep what was written for them.
 */
#include "stages/tavo/tavo_seg_flex_lut_stage.h"

#include <android-base/logging.h>
#include <android-base/stringprintf.h>

#include <new>

namespace lumetra::tavo {

template <typename StageType>
const typename TavoSegFlexLutStage<StageType>::ConfigType*
TavoSegFlexLutStage<StageType>::GetDefaultConfig(uint32_t transfer) const {
  if (defaults_ == nullptr) return nullptr;
  // An unknown code is first turned into UNSPECIFIED and then, by the next test, into SRGB, so
  // both tests must stay in this order and ahead of the array index. Code 14, for instance, is
  // logged and ends at the sRGB entry.
  if (transfer >= DefaultTable::kCodes) {
    LOG(ERROR) << "DPP TF: unknown transfer type " << transfer;
    transfer = colormath::UNSPECIFIED;
  }
  if (transfer == colormath::UNSPECIFIED) transfer = colormath::SRGB;
  if (defaults_->valid[transfer] == 0) return nullptr;
  return &defaults_->configs[transfer];
}

template <typename StageType>
void TavoSegFlexLutStage<StageType>::ListDefaultTf(std::vector<double>& out) const {
  if (defaults_ == nullptr) return;
  for (size_t code = 0; code < DefaultTable::kCodes; ++code) {
    // Flags are read as stored, without the sRGB substitution of GetDefaultConfig().
    if (defaults_->valid[code] == 1) out.push_back(static_cast<double>(code));
  }
}

template <typename StageType>
void TavoSegFlexLutStage<StageType>::Dump(std::string& out, bool verbose) const {
  const StageType& record = this->Record();
  android::base::StringAppendF(&out, "\t\t\tenable: %u, dirty: %u\n",
                               static_cast<unsigned>(record.enable),
                               static_cast<unsigned>(this->Dirty()));
  android::base::StringAppendF(
      &out, "\t\t\traw config: %p, config_ptr: %p, locked_config_ptr: %p\n",
      static_cast<const void*>(record.config), static_cast<const void*>(this->Config().get()),
      static_cast<const void*>(this->LockedConfig().get()));
  // Dumps the configuration the record points at, which is why that pointer and not Config() is
  // tested for null.
  if (verbose && record.config != nullptr) Tf::DumpConfig(out, "", *record.config);
}

template class TavoSegFlexLutStage<ILumetraGeneric::DisplayStage<FlexSegLutConfig<129>>>;
template class TavoSegFlexLutStage<ILumetraGeneric::DisplayStage<FlexSegLutConfig<65>>>;

int TavoRegammaLut::PopulateLinear(ConfigType& config) const {
  for (ChannelType* channel : {&config.r, &config.g, &config.b}) {
    const int status = tf_.PopulateLinear(*channel);
    if (status != 0) return status;
  }
  return 0;
}

int TavoRegammaLut::PopulateFromService(ConfigType& config, const svc::RgbTransferLut& lut) const {
  int status = tf_.PopulateFromService(config.r, lut.r);
  if (status == 0) status = tf_.PopulateFromService(config.g, lut.g);
  if (status == 0) status = tf_.PopulateFromService(config.b, lut.b);
  return status;
}

int TavoRegammaLut::OutputToService(const ConfigType& config, std::vector<double>& out) const {
  for (const ChannelType* channel : {&config.r, &config.g, &config.b}) {
    // A channel appends 257 positions and 257 outputs, or nothing when its axis is broken. If g
    // fails, the 514 values of r stay in `out`.
    const int status = tf_.OutputToService(*channel, out);
    if (status != 0) return status;
  }
  return 0;
}

int TavoRegammaLut::OutputToProto(const ConfigType& config, proto::FlexTransferLutRgb& lut) const {
  proto::TransferLut1dXy* r = nullptr;
  proto::TransferLut1dXy* g = nullptr;
  proto::TransferLut1dXy* b = nullptr;
  try {
    r = lut.mutable_r();
    g = lut.mutable_g();
    b = lut.mutable_b();
  } catch (const std::bad_alloc&) {
    return -12;
  }
  // All three messages exist before the first is written, so an allocation failure up to here adds
  // no channel values.
  if (r == nullptr || g == nullptr || b == nullptr) return -12;
  int status = tf_.OutputToProto(config.r, *r);
  if (status == 0) status = tf_.OutputToProto(config.g, *g);
  if (status == 0) status = tf_.OutputToProto(config.b, *b);
  return status;
}

int TavoRegammaLut::PopulateFromNormalizedLut(ConfigType& config, const NormLut& lut) const {
  int status = tf_.PopulateFromNormalizedLut(config.r, lut.r);
  if (status == 0) status = tf_.PopulateFromNormalizedLut(config.g, lut.g);
  if (status == 0) status = tf_.PopulateFromNormalizedLut(config.b, lut.b);
  return status;
}

void TavoRegammaLut::DumpConfig(std::string& out, const ConfigType& config) {
  Tf::DumpConfig(out, "r", config.r);
  Tf::DumpConfig(out, "g", config.g);
  Tf::DumpConfig(out, "b", config.b);
}

}  // namespace lumetra::tavo
