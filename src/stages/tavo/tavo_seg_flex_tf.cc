/*
 * Moves a LUT between its register form, a segment-compressed axis plus a plain output array, and
 * its file, service and normalised forms. The decoders share one path: check the positions,
 * compress them into a copy of the axis, require the last position to be the x range, store the
 * axis, then check and store the outputs. The encoders expand the axis before writing any values
 * and stop if that fails. Since outputs are checked after the axis is stored, a failed decode can
 * leave a new axis beside old outputs, and the configuration must not be used after a nonzero
 * status.
 */
#include "stages/tavo/tavo_seg_flex_tf.h"

#include <android-base/logging.h>
#include <android-base/stringprintf.h>

#include <array>
#include <bit>
#include <cmath>
#include <new>
#include <optional>

#include "common/utils.h"

namespace lumetra::tavo {
namespace {

// 2^32 as a float: every float below it (and not below 0) converts to uint32.
constexpr float kUint32Limit = 4294967296.0f;

// OutputToProto() sets both flags and PopulateFromProto() demands both, so a change here affects
// which stored tables can still be read.
constexpr uint32_t kPositionAttr = proto::Vector::VEC_MONO_INC | proto::Vector::VEC_ADJ_POW2;

// Whether a calibration-file vector can be read as an n-entry unsigned table
// whose values lie in [0, max]: n values, an unsigned integer descriptor and
// declared bounds inside the range (both 0 when none are declared).
bool VectorFits(const proto::Vector& v, size_t n, uint32_t max) {
  if (static_cast<size_t>(v.d_size()) != n) return false;
  if (v.desc().sign_bit() != proto::DataDescriptor::UNSIGNED || v.desc().frac_bit() != 0) {
    return false;
  }
  return v.min() >= 0 && v.max() <= static_cast<int64_t>(max);
}

// Whether every value of a calibration-file vector lies in [0, max]; the
// first that does not is logged. Declared bounds may be absent (both 0),
// and then the descriptor's range, up to 2^int_bit - 1, is all a file check
// guarantees.
bool ValuesFit(const proto::Vector& v, const char* what, uint32_t max) {
  for (int i = 0; i < v.d_size(); ++i) {
    if (v.d(i) < 0 || v.d(i) > static_cast<int64_t>(max)) {
      LOG(ERROR) << what << " value " << v.d(i) << " at [" << i << "] not in [0," << max << "]";
      return false;
    }
  }
  return true;
}

// Whether the last position of an axis is the x range, where the register
// image ends the last segment. An axis that stops short would be stored and
// then fail every conversion back out of the configuration.
template <size_t N>
bool EndsAtXRange(const std::array<uint32_t, N>& posx, uint32_t x_range) {
  if (posx[N - 1] == x_range) return true;
  LOG(ERROR) << "last position " << posx[N - 1] << " is not the x range " << x_range;
  return false;
}

// Rounds v (single precision, halves away from zero) into a code of [0, max].
// Empty when v is not finite or its code falls outside that range.
std::optional<uint32_t> RoundToCode(float v, uint32_t max) {
  const float r = std::round(v);
  // The test is negated so that NaN, for which each comparison is false, is refused. A v between
  // -0.5 and 0 rounds to -0, which passes and becomes code 0. The 2^32 limit is needed because a
  // `max` near 2^32 can itself round up to 2^32 as a float, and converting that to uint32 is
  // undefined.
  if (!(r >= 0.0f && r <= static_cast<float>(max) && r < kUint32Limit)) return std::nullopt;
  const uint32_t code = static_cast<uint32_t>(r);
  // Repeats the limit in integers, because a large `max` may round up as a float. With max
  // 33554431 the float limit is 33554432, so that code passes above and is refused here.
  if (code > max) return std::nullopt;
  return code;
}

}  // namespace

template <typename ConfigType>
int TavoSegFlexTf<ConfigType>::PopulateLinear(ConfigType& config) const {
  constexpr size_t kIntervals = kEntries - 1;
  const uint32_t x_range = XRange();
  const uint64_t x_step = x_range / kIntervals;
  // The range must split into equal power-of-two steps, since the axis can store no other kind. 65
  // entries over a range of 1024 give 64 intervals of 16; a range below 64 gives a remainder or
  // step 0 and is refused.
  if (x_range % kIntervals != 0 || !std::has_single_bit(x_step)) {
    LOG(ERROR) << "Invalid bits " << XBits() << " and max entries " << kEntries;
    LOG(ERROR) << "failed to set linear x_lut"
               << " error: " << -22;
    return -22;
  }
  std::array<uint32_t, kEntries> posx;
  for (size_t i = 0; i < kEntries; ++i) posx[i] = static_cast<uint32_t>(i * x_step);
  const int status = xlut_.GenerateXConfigFromPosX(posx, config.posx);
  if (status != 0) {
    LOG(ERROR) << "failed to set linear x_lut"
               << " error: " << status;
    return status;
  }
  const uint64_t y_step = (uint64_t{1} << YBits()) / kIntervals;
  for (size_t i = 0; i + 1 < kEntries; ++i) config.posy[i] = static_cast<uint32_t>(i * y_step);
  // Another even step would reach 2^y bits, so the last entry is set to the y maximum instead.
  // With 65 entries, 10 y bits and a maximum of 1023, outputs run 0, 16, ..., 1008 and then 1023
  // rather than 1024.
  config.posy[kEntries - 1] = YMax();
  return 0;
}

template <typename ConfigType>
int TavoSegFlexTf<ConfigType>::PopulateFromProto(ConfigType& config,
                                                 const proto::TransferLut1dXy& lut) const {
  const proto::Vector& input = lut.input();
  if ((input.attr() & kPositionAttr) != kPositionAttr) {
    LOG(ERROR) << "input no VEC_ADJ_POW2 or VEC_MONO_INC";
    return -22;
  }
  if (!VectorFits(input, kEntries, XRange())) {
    LOG(ERROR) << "failed to populate data from proto"
               << " error: " << -22;
    LOG(ERROR) << "failed to populate xs_lut from proto"
               << " error: " << -22;
    return -22;
  }
  std::array<uint32_t, kEntries> posx;
  for (size_t i = 0; i < kEntries; ++i) {
    posx[i] = static_cast<uint32_t>(input.d(static_cast<int>(i)));
  }
  // The narrowing casts above may have cut bits off, so `posx` is not used until the original
  // 64-bit values have passed.
  if (!ValuesFit(input, "input", XRange())) {
    LOG(ERROR) << "failed to populate xs_lut from proto"
               << " error: " << -22;
    return -22;
  }
  // The codec may write part of its target before failing, so it works on a copy. The copy starts
  // from the current axis because the codec leaves entries past the last segment untouched.
  auto axis = config.posx;
  const int status = xlut_.GenerateXConfigFromPosX(posx, axis);
  if (status != 0) {
    LOG(ERROR) << "failed to generate x config"
               << " error: " << status;
    LOG(ERROR) << "failed to populate xs_lut from proto"
               << " error: " << status;
    return status;
  }
  if (!EndsAtXRange(posx, XRange())) {
    LOG(ERROR) << "failed to populate xs_lut from proto"
               << " error: " << -22;
    return -22;
  }
  config.posx = axis;
  const proto::Vector& output = lut.output();
  // A failure here leaves the new axis with the old outputs, because both checks run before the
  // first output is written.
  if (!VectorFits(output, kEntries, YMax()) || !ValuesFit(output, "output", YMax())) {
    LOG(ERROR) << "failed to populate ys_lut from proto"
               << " error: " << -22;
    return -22;
  }
  for (size_t i = 0; i < kEntries; ++i) {
    config.posy[i] = static_cast<uint32_t>(output.d(static_cast<int>(i)));
  }
  return 0;
}

template <typename ConfigType>
int TavoSegFlexTf<ConfigType>::OutputToProto(const ConfigType& config,
                                             proto::TransferLut1dXy& lut) const {
  // Allocating messages or growing the value lists may throw; the handler turns that into -12 like
  // the null checks, without undoing fields already written.
  try {
    // `input` is created before the axis is expanded, so it exists (possibly
    // empty) whenever the axis turns out to be broken.
    proto::Vector* input = lut.mutable_input();
    if (input == nullptr) {
      LOG(ERROR) << "falied to output DPP TF xs_lut to proto"
                 << " error: " << -12;
      return -12;
    }
    std::array<uint32_t, kEntries> posx;
    int status = xlut_.GeneratePosXFromXConfig(config.posx, posx);
    if (status != 0) {
      LOG(ERROR) << "failed to generate posx"
                 << " error: " << status;
      LOG(ERROR) << "falied to output DPP TF xs_lut to proto"
                 << " error: " << status;
      return status;
    }
    // Refused before anything of `input` is changed.
    status = xlut_.Lut1DOutputToProto(posx, *input);
    if (status != 0) {
      LOG(ERROR) << "falied to output DPP TF xs_lut to proto"
                 << " error: " << status;
      return status;
    }
    proto::DataDescriptor* desc = input->mutable_desc();
    desc->set_sign_bit(proto::DataDescriptor::UNSIGNED);
    // A position can equal the x range, 2^x bits, which needs one bit more: 10 x bits give a last
    // position of 1024, while 10 bits of register end at 1023.
    desc->set_int_bit(static_cast<uint32_t>(XBits() + 1));
    desc->set_frac_bit(0);
    // Or-ing keeps attribute bits already set on the message.
    input->set_attr(input->attr() | kPositionAttr);

    proto::Vector* output = lut.mutable_output();
    if (output == nullptr) {
      status = -12;
    } else {
      status = ylut_.Lut1DOutputToProto(config.posy, *output);
    }
    if (status != 0) {
      LOG(ERROR) << "failed to output DPP TF ys_lut to proto"
                 << " error: " << status;
      return status;
    }
    desc = output->mutable_desc();
    desc->set_sign_bit(proto::DataDescriptor::UNSIGNED);
    desc->set_int_bit(static_cast<uint32_t>(YBits()));
    desc->set_frac_bit(0);
  } catch (const std::bad_alloc&) {
    LOG(ERROR) << "failed to output DPP TF lut to proto"
               << " error: " << -12;
    return -12;
  }
  return 0;
}

template <typename ConfigType>
int TavoSegFlexTf<ConfigType>::PopulateFromService(ConfigType& config,
                                                   const svc::TransferLut& lut) const {
  const svc::Lut& xs = lut.x;
  if (!xs.Valid()) {
    LOG(ERROR) << "failed to populate data from service"
               << " error: " << -22;
    LOG(ERROR) << "wrong xs in service xlut"
               << " error: " << -22;
    return -22;
  }
  // Runs on the raw doubles before range and count are checked, so an order or step error returns
  // -22 even when a value is also out of range, which alone would return -34. A NaN fails the
  // first comparison and is refused too.
  for (size_t i = 1; i < xs.size; ++i) {
    const double prev = xs[i - 1];
    const double cur = xs[i];
    bool ok = cur >= prev;
    if (ok) {
      // The rounded difference must be a whole uint32 step: a power of two or 0.
      const std::optional<uint32_t> step = utils::TruncateToUint32(cur - prev + 0.5);
      // Adding 0.5 before truncation rounds the difference: 15.9 becomes 16 and passes, while 12
      // is not a power of two and fails. A repeated position gives 0 and passes here, but the
      // codec then refuses it, as it needs a step of at least 1.
      ok = step && (*step == 0 || std::has_single_bit(*step));
    }
    if (!ok) {
      LOG(ERROR) << "input no SVC_VEC_ADJ_POW2 or VEC_MONO_INC"
                 << " error: " << -22;
      return -22;
    }
  }
  int status = xs.VerifyLutRange(0.0, static_cast<double>(XRange()));
  if (status == 0 && xs.size != kEntries) status = -22;
  if (status != 0) {
    LOG(ERROR) << "failed to populate data from service"
               << " error: " << status;
    LOG(ERROR) << "wrong xs in service xlut"
               << " error: " << status;
    return status;
  }
  // Every position lies in [0, x range], so it converts to uint32.
  std::array<uint32_t, kEntries> posx;
  for (size_t i = 0; i < kEntries; ++i) posx[i] = static_cast<uint32_t>(xs[i]);
  auto axis = config.posx;
  status = xlut_.GenerateXConfigFromPosX(posx, axis);
  if (status != 0) {
    LOG(ERROR) << "failed to generate x config"
               << " error: " << status;
    LOG(ERROR) << "wrong xs in service xlut"
               << " error: " << status;
    return status;
  }
  if (!EndsAtXRange(posx, XRange())) {
    LOG(ERROR) << "wrong xs in service xlut"
               << " error: " << -22;
    return -22;
  }
  config.posx = axis;
  const svc::Lut& ys = lut.y;
  status = ys.Valid() ? ys.VerifyLutRange(0.0, static_cast<double>(YMax())) : -22;
  if (status == 0 && ys.size != kEntries) status = -22;
  if (status != 0) {
    LOG(ERROR) << "wrong ys in service DPP lut"
               << " error: " << status;
    return status;
  }
  // Fractions are dropped here, unlike in PopulateFromNormalizedLut(), which rounds: an output of
  // 99.9 is stored as 99.
  for (size_t i = 0; i < kEntries; ++i) config.posy[i] = static_cast<uint32_t>(ys[i]);
  return 0;
}

template <typename ConfigType>
int TavoSegFlexTf<ConfigType>::OutputToService(const ConfigType& config,
                                               std::vector<double>& out) const {
  std::array<uint32_t, kEntries> posx;
  // The axis is expanded before `out` is touched, so a broken axis leaves the list as it was.
  const int status = xlut_.GeneratePosXFromXConfig(config.posx, posx);
  if (status != 0) {
    LOG(ERROR) << "failed to generate posx"
               << " error: " << status;
    LOG(ERROR) << "wrong xs_lut when output to service data"
               << " error: " << status;
    return status;
  }
  out.reserve(out.size() + 2 * kEntries);
  for (uint32_t x : posx) out.push_back(static_cast<double>(x));
  for (uint32_t y : config.posy) out.push_back(static_cast<double>(y));
  return 0;
}

template <typename ConfigType>
int TavoSegFlexTf<ConfigType>::OutputToNormalizedLut(const ConfigType& config, NormLut& lut) const {
  std::array<uint32_t, kEntries> posx;
  const int status = xlut_.GeneratePosXFromXConfig(config.posx, posx);
  if (status != 0) {
    LOG(ERROR) << "failed to generate posx"
               << " error: " << status;
    LOG(ERROR) << "failed to output xs to normalized lut"
               << " error: " << status;
    return status;
  }
  const float x_range = static_cast<float>(XRange());
  const float y_max = static_cast<float>(YMax());
  for (size_t i = 0; i < kEntries; ++i) {
    // With an x range of 1024, position 256 becomes 0.25 and the last becomes 1.0.
    lut.x[i] = static_cast<float>(posx[i]) / x_range;
    lut.y[i] = static_cast<float>(config.posy[i]) / y_max;
  }
  return 0;
}

template <typename ConfigType>
int TavoSegFlexTf<ConfigType>::PopulateFromNormalizedLut(ConfigType& config,
                                                         const NormLut& lut) const {
  const float x_range = static_cast<float>(XRange());
  std::array<uint32_t, kEntries> posx;
  for (size_t i = 0; i < kEntries; ++i) {
    // Rounding absorbs small errors in the normalised value: 0.2501 times 1024 is about 256.1 and
    // gives position 256.
    const std::optional<uint32_t> code = RoundToCode(lut.x[i] * x_range, XRange());
    if (!code) {
      LOG(ERROR) << "normalized x[" << i << "]: " << lut.x[i] << " out of range";
      LOG(ERROR) << "failed to populate xs from normalized lut"
                 << " error: " << -22;
      return -22;
    }
    posx[i] = *code;
  }
  auto axis = config.posx;
  const int status = xlut_.GenerateXConfigFromPosX(posx, axis);
  if (status != 0) {
    LOG(ERROR) << "failed to generate posx"
               << " error: " << status;
    LOG(ERROR) << "failed to populate xs from normalized lut"
               << " error: " << status;
    return status;
  }
  if (!EndsAtXRange(posx, XRange())) {
    LOG(ERROR) << "failed to populate xs from normalized lut"
               << " error: " << -22;
    return -22;
  }
  config.posx = axis;
  const float y_max = static_cast<float>(YMax());
  for (size_t i = 0; i < kEntries; ++i) {
    // Outputs are stored one at a time, so a refusal at i leaves entries below i new and the rest
    // old. With a y maximum of 1023, 0.5 gives 511.5 and is stored as 512.
    const std::optional<uint32_t> code = RoundToCode(lut.y[i] * y_max, YMax());
    if (!code) {
      LOG(ERROR) << "normalized y[" << i << "]: " << lut.y[i] << " out of range";
      LOG(ERROR) << "failed to populate ys from normalized lut"
                 << " error: " << -22;
      return -22;
    }
    config.posy[i] = *code;
  }
  return 0;
}

template <typename ConfigType>
void TavoSegFlexTf<ConfigType>::DumpConfig(std::string& out, const std::string& name,
                                           const ConfigType& config) {
  const std::string label = name.empty() ? std::string() : name + ":";
  out += "\t\t\t" + label;
  android::base::StringAppendF(&out, "posx: seg_count: %zu, entry_count: %zu\n",
                               config.posx.seg_count, config.posx.entry_count);
  // Both arrays are handed over whole, not cut at seg_count, so entries past the segments in use
  // may be left over from an earlier axis.
  utils::StringAppendArrayF(out, "\t\t\t\tseg_points:", " %u", config.posx.seg_points);
  utils::StringAppendArrayF(out, "\t\t\t\tseg_steps:", " %u", config.posx.seg_steps);
  utils::StringAppendArrayF(out, "\t\t\t" + label + "\nposy:", " %u", config.posy);
}

// The header declares these sizes extern, so another size needs a line in both places. 65 serves
// the OETF, 129 the EOTF and degamma, 257 a regamma channel.
template class TavoSegFlexTf<FlexSegLutConfig<65>>;
template class TavoSegFlexTf<FlexSegLutConfig<129>>;
template class TavoSegFlexTf<FlexSegLutConfig<257>>;

}  // namespace lumetra::tavo
