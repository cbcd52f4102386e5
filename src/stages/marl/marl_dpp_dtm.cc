/*
 * Builds register configurations of the tone-mapping stage, 33 knots with gains plus channel
 * coefficients and ranges, and converts them to and from service data. The tone-curve paths check
 * the luminances, let a generator fit the knots and hand it to ConvertKnots, which stores a
 * configuration whole or not at all. The linear and service paths write cfg step by step through
 * the position codec and the fixed-point formats set up in the constructor.
 */
#include "stages/marl/marl_dpp_dtm.h"

#include <android-base/logging.h>
#include <android-base/stringprintf.h>

#include <cmath>
#include <optional>

#include "common/lumetra_flex_lut.h"
#include "common/utils.h"
#include "platform/trace.h"

namespace lumetra::marl {
namespace {

using DtmConfigType = MarlDppDtm::DtmConfigType;
using android::base::StringAppendF;

// In 0.10 fixed point the three weights sum to 1024, exactly 1.0 (214 + 740 + 70).
constexpr uint16_t kCoeffR = 214;
constexpr uint16_t kCoeffG = 740;
constexpr uint16_t kCoeffB = 70;
constexpr uint32_t kGainOne = 65536;
// Samples of an application gain curve are taken every 8192 input codes.
constexpr unsigned kAppLutStepShift = 13;

// Each interval is a power of two wide (16384, 8192, 8192, 16384, ...), the property
// PopulateFromService demands of service positions. The last entry is the absolute position 2^24,
// not a width.
constexpr std::array<uint32_t, 33> kLinearPosx = {
    0,       16384,   24576,   32768,    49152,    65536,   98304,   131072,  196608,
    262144,  393216,  524288,  786432,   1048576,  1179648, 1310720, 1441792, 1572864,
    1835008, 2097152, 2359296, 2621440,  3145728,  3670016, 4194304, 4718592, 5242880,
    6291456, 7340032, 8388608, 10485760, 12582912, 16777216};
constexpr std::array<uint32_t, 33> kGamma22Posx = {
    0,        1048576,  3145728,  4194304,  4456448,  4587520, 4718592, 4849664,  4980736,
    5111808,  5242880,  5505024,  5767168,  6029312,  6291456, 6553600, 6815744,  7077888,
    7340032,  7602176,  7864320,  8388608,  8912896,  9437184, 9961472, 10485760, 11010048,
    11534336, 12582912, 13631488, 14680064, 15728640, 16777216};

DtmConfigType MakeDefault(const std::array<uint32_t, 33>& posx,
                          const std::array<uint32_t, 33>& posy) {
  DtmConfigType cfg;
  cfg.posx = posx;
  cfg.posy = posy;
  cfg.coeff_r = kCoeffR;
  cfg.coeff_g = kCoeffG;
  cfg.coeff_b = kCoeffB;
  return cfg;
}

// The order matters: GetDefaultConfig takes entry code - kFirstTransfer, so moving an entry
// changes which curve a transfer gets. Gains have 16 fractional bits: the first table starts at
// 655360, a gain of 10, and all four end at 1.0.
const MarlDppDtm::DefaultData kBuiltInDefaults = {{
    // ST 2084, 10000 nits onto 1000 nits.
    MakeDefault(
        kLinearPosx,
        {655360, 655360, 655360, 655360, 655360, 655360, 655360, 655360, 655360, 655360, 655360,
         655360, 628320, 579214, 553914, 529419, 506100, 484106, 444159, 409246, 378738, 351989,
         307560, 272368, 243938, 220566, 201056, 170431, 147578, 129931, 104576, 87328,  65536}),
    // HLG onto 1000 nits.
    MakeDefault(kLinearPosx,
                {16384, 16384, 17768, 18820, 20410, 21619, 23445, 24833, 26931, 28526, 30936,
                 32768, 35536, 37641, 38538, 39358, 40116, 40820, 42098, 43238, 44268, 45211,
                 46890, 48358, 49667, 50851, 51934, 53862, 55549, 57052, 59656, 61872, 65536}),
    // ST 2084 with gamma-2.2-domain input.
    MakeDefault(
        kGamma22Posx,
        {186649, 186649, 186649, 182922, 180167, 178613, 176966, 175240, 173450, 171607, 169723,
         165866, 161941, 157997, 154069, 150187, 146370, 142635, 138992, 135450, 132012, 125461,
         119346, 113655, 108368, 103462, 98911,  94686,  87118,  80569,  74876,  69903,  65536}),
    // HLG with gamma-2.2-domain input.
    MakeDefault(kGamma22Posx,
                {37641, 37641, 46890, 49667, 50273, 50565, 50851, 51130, 51404, 51671, 51934,
                 52443, 52933, 53406, 53862, 54304, 54732, 55146, 55549, 55940, 56321, 57052,
                 57748, 58412, 59047, 59656, 60241, 60804, 61872, 62870, 63809, 64696, 65536}),
}};

// Refuses luminances the generators cannot work with: an infinite or NaN
// luminance has no ST 2084 code, and a target at or below 0 nits gives
// infinite or negative gains.
int CheckToneMappingInput(const char* op, float src_nits, float tgt_nits) {
  // Only the target's sign is tested. A source of 0 is refused earlier in ComputeConfig, while
  // ComputeHdrLut passes it on to the generator.
  if (!std::isfinite(src_nits) || !std::isfinite(tgt_nits) || !(tgt_nits > 0)) {
    LOG(ERROR) << op << ": invalid luminance, source " << src_nits << " target " << tgt_nits
               << " error: " << -22;
    return -22;
  }
  return 0;
}

// An infinite panel peak turns every gain to 0 (or NaN); a peak at or below
// 0 or NaN is replaced by 1000 nits in the generator.
int CheckHdr10PlusTarget(const char* op, float target_nits) {
  if (std::isinf(target_nits) && target_nits > 0) {
    LOG(ERROR) << op << ": target luminance not finite " << target_nits << " error: " << -22;
    return -22;
  }
  return 0;
}

// Only logs the status: the callers return 0 even when the high precision LUT could not be
// retrieved, so their result does not report that failure.
void LogHpLutStatus(int status) {
  if (status != 0)
    LOG(ERROR) << "failed to retrieve high precision lut"
               << " error: " << status;
}

}  // namespace

const MarlDppDtm::DefaultData& MarlDppDtm::BuiltInDefaults() { return kBuiltInDefaults; }

// The formats list integer bits, fractional bits, sign, scale, then smallest and largest value:
// 0.10 has scale 1024 and ends at 1023/1024 = 0.9990234375. A gain takes 1 sign, 10 integer and 16
// fractional bits, the 27 bits of posy_mask_. posx_bits must stay below 32, as later code shifts
// 1u by it. `defaults` may be null and is not copied, so it must outlive this object.
MarlDppDtm::MarlDppDtm(const DefaultData* defaults, unsigned long posx_bits, bool last_is_delta)
    : coeff_format_{0, 10, false, 1024, 0.0f, 0.9990234375f},
      rngx_format_{0, 16, false, 65536, 0.0f, 0.9999847412109375f},
      rngy_format_{1, 8, false, 256, 0.0f, 1.99609375f},
      posx_bits_(posx_bits),
      posx_codec_(static_cast<size_t>(posx_bits), static_cast<uint32_t>(uint64_t{1} << posx_bits),
                  last_is_delta),
      posy_mask_((1u << 27) - 1),
      gain_format_{10, 16, true, 65536, -1024.0f, 1024.0f},
      last_is_delta_(last_is_delta),
      knots_last_is_delta_(last_is_delta),
      defaults_(defaults) {}

const DtmConfigType* MarlDppDtm::GetDefaultConfig(colormath::Transfer tf) const {
  if (defaults_ == nullptr) return nullptr;
  const uint32_t code = static_cast<uint32_t>(tf);
  if (code < DefaultData::kFirstTransfer ||
      code >= DefaultData::kFirstTransfer + defaults_->configs.size())
    return nullptr;
  return &defaults_->configs[code - DefaultData::kFirstTransfer];
}

// The zeros are written explicitly because PopulateLinear passes a caller's cfg, which may still
// hold the ranges of an earlier configuration.
void MarlDppDtm::SetDefaultScalars(DtmConfigType& cfg) const {
  cfg.coeff_r = kCoeffR;
  cfg.coeff_g = kCoeffG;
  cfg.coeff_b = kCoeffB;
  cfg.rngx_min = 0;
  cfg.rngx_max = 0;
  cfg.rngy_min = 0;
  cfg.rngy_max = 0;
}

// Knot positions and S10.16 gains of a fitted generator. A gain that is not
// finite or outside the register's range refuses the whole configuration;
// cfg is written only on success.
template <typename Generator>
int MarlDppDtm::ConvertKnots(const Generator& generator, DtmConfigType& cfg) const {
  const auto& posx = generator.Posx();
  const auto& gains = generator.Gains();
  DtmConfigType result;
  for (size_t k = 0; k < kKnots; ++k) result.posx[k] = posx[k];
  // The generator gives absolute positions; a delta stage wants the width of the last interval, so
  // knots ending 12582912, 16777216 store 4194304.
  if (knots_last_is_delta_) result.posx[kKnots - 1] = posx[kKnots - 1] - posx[kKnots - 2];

  for (size_t k = 0; k < kKnots; ++k) {
    double gain = gains[k];
    // The last gain becomes a difference too: 1.25 followed by 1.0 is stored as -0.25, and the
    // range check below applies to that difference.
    if (k == kKnots - 1 && knots_last_is_delta_) gain = gains[k] - gains[k - 1];
    uint32_t code = 0;
    const bool in_range =
        std::isfinite(gain) && gain >= gain_format_.min && gain <= gain_format_.max;
    if (!in_range || gain_format_.ToFixed(gain, &code) != 0) {
      LOG(ERROR) << "knot gain " << gain << " at knot " << k << " out of register range"
                 << " error: " << -22;
      return -22;
    }
    result.posy[k] = code;
  }
  SetDefaultScalars(result);
  cfg = result;
  return 0;
}

int MarlDppDtm::ComputeConfig(colormath::Transfer tf, float src_nits, float tgt_nits,
                              DtmConfigType& cfg, const colormath::Lut1dXY& tm_curve,
                              const colormath::Lut1dXY& post_curve, std::vector<float>* hp_lut,
                              float lux, colormath::CorvoAmbientTmParams* ambient) const {
  platform::TraceSection trace("ComputeConfig");
  // A zero luminance is refused without a log line; other bad values are logged by the check that
  // follows.
  if (src_nits == 0 || tgt_nits == 0) return -22;
  if (int status = CheckToneMappingInput("ComputeConfig", src_nits, tgt_nits); status != 0)
    return status;

  LOG(DEBUG) << "Start computing config";
  const colormath::TmPosXYGenerator<kKnots, double> generator(
      tf, colormath::Tonemap{}, 1u << posx_bits_, src_nits, tgt_nits, tm_curve, post_curve, lux,
      ambient, false, false);
  LOG(DEBUG) << "End computing config";

  if (int status = ConvertKnots(generator, cfg); status != 0) return status;
  LOG(DEBUG) << "End convert config";

  // Reached only once the knots are accepted, so a refused configuration leaves hp_lut as it was.
  // A null hp_lut means the caller does not want it.
  if (hp_lut != nullptr) LogHpLutStatus(generator.GetHpLut(*hp_lut));
  return 0;
}

// Produces only the high precision LUT, with no register configuration: lux is 0, ambient is null,
// and the next to last generator flag is true where ComputeConfig passes false.
int MarlDppDtm::ComputeHdrLut(colormath::Transfer tf, float src_nits, float tgt_nits,
                              const colormath::Lut1dXY& tm_curve,
                              const colormath::Lut1dXY& post_curve, std::vector<float>& lut) const {
  if (int status = CheckToneMappingInput("ComputeHdrLut", src_nits, tgt_nits); status != 0)
    return status;
  const colormath::TmPosXYGenerator<kKnots, double> generator(
      tf, colormath::Tonemap{}, 1u << posx_bits_, src_nits, tgt_nits, tm_curve, post_curve, 0,
      nullptr, true, false);
  lut.resize(2049);
  LogHpLutStatus(generator.GetHpLut(lut));
  return 0;
}

// Follows the path of ComputeConfig, with the curve taken from the knee point, anchors and peaks.
// Of these inputs only target_nits is checked here, and only for positive infinity.
int MarlDppDtm::ComputeHdr10PlusConfig(colormath::Transfer tf, uint16_t knee_x, uint16_t knee_y,
                                       const std::vector<uint16_t>& anchors, unsigned targeted_nits,
                                       unsigned content_peak, float target_nits, DtmConfigType& cfg,
                                       std::vector<float>* hp_lut, float lux,
                                       colormath::CorvoAmbientTmParams* ambient) const {
  platform::TraceSection trace("ComputeHdr10PlusConfig");
  if (int status = CheckHdr10PlusTarget("ComputeHdr10PlusConfig", target_nits); status != 0)
    return status;

  LOG(DEBUG) << "Start computing hdr10 plus config";
  const colormath::Hdr10PlusTmPosXYGenerator<kKnots, double> generator(
      tf, 1u << posx_bits_, knee_x, knee_y, anchors, targeted_nits, content_peak, target_nits, lux,
      ambient, false, false);
  LOG(DEBUG) << "End computing hdr10 plus config";

  if (int status = ConvertKnots(generator, cfg); status != 0) return status;
  LOG(DEBUG) << "End convert config";

  if (hp_lut != nullptr) LogHpLutStatus(generator.GetHpLut(*hp_lut));
  return 0;
}

int MarlDppDtm::ComputeHdr10PlusLut(colormath::Transfer tf, uint16_t knee_x, uint16_t knee_y,
                                    const std::vector<uint16_t>& anchors, unsigned targeted_nits,
                                    unsigned content_peak, float target_nits,
                                    std::vector<float>& lut) const {
  if (int status = CheckHdr10PlusTarget("ComputeHdr10PlusLut", target_nits); status != 0)
    return status;
  const colormath::Hdr10PlusTmPosXYGenerator<kKnots, double> generator(
      tf, 1u << posx_bits_, knee_x, knee_y, anchors, targeted_nits, content_peak, target_nits, 0,
      nullptr, true, false);
  lut.resize(2049);
  LogHpLutStatus(generator.GetHpLut(lut));
  return 0;
}

int MarlDppDtm::ComputeAppLut(const std::vector<float>& gains, DtmConfigType& cfg) const {
  platform::TraceSection trace("ComputeAppLut");
  const uint64_t max_in = uint64_t{1} << posx_bits_;
  // The extra one is the sample at the end of the domain: for 24 bits, 16777216 / 8192 + 1 = 2049
  // gains. Any beyond that count are ignored.
  const size_t needed = static_cast<size_t>((max_in >> kAppLutStepShift) + 1);
  if (gains.size() < needed) {
    LOG(ERROR) << "ComputeAppLut: gain curve has " << gains.size() << " values, needs " << needed
               << " error: " << -22;
    return -22;
  }
  std::vector<double> samples(gains.begin(), gains.begin() + static_cast<ptrdiff_t>(needed));
  // The step 8192 here must stay equal to 1 << kAppLutStepShift, or the samples would land on the
  // wrong input codes.
  colormath::PosXYGenerator<kKnots, double, 8192> generator(max_in, std::move(samples));
  // Needed before ConvertKnots, which reads the fitted knots; the tone-map generators above are
  // used without such a call.
  generator.GeneratePosXY();
  return ConvertKnots(generator, cfg);
}

int MarlDppDtm::PopulateLinear(DtmConfigType& cfg) const {
  if (int status = posx_codec_.PopulateLinear(cfg.posx); status != 0) return status;
  cfg.posy.fill(kGainOne);
  // As a delta, an unchanged last gain is 1.0 - 1.0 = 0.
  if (last_is_delta_) cfg.posy[kKnots - 1] = 0;
  SetDefaultScalars(cfg);
  return 0;
}

// Converts service values straight into cfg, in the order posx, posy, coefficients, ranges. A
// refusal partway leaves the fields already converted in place, so cfg is meaningful only when 0
// is returned.
int MarlDppDtm::PopulateFromService(DtmConfigType& cfg, const svc::kest::Dtm& dtm) const {
  const svc::Lut& posx = dtm.posx;
  if (posx.size > 0 && (posx.data == nullptr || !posx.Valid())) {
    LOG(ERROR) << "wrong posx in service DTM posx lut"
               << " error: " << -22;
    return -22;
  }
  if (posx.size >= 2) {
    for (size_t i = 1; i < posx.size; ++i) {
      // The last value is the width of the last interval.
      const double step = i + 1 == posx.size ? posx[i] : posx[i] - posx[i - 1];
      // Rounded to the nearest step; a step of -1.5 or less, one beyond 32
      // bits or a NaN has no unsigned code.
      const std::optional<uint32_t> s = utils::TruncateToUint32(step + 0.5);
      // A power of two shares no bit with its predecessor: 16384 & 16383 is 0, while 3 & 2 is 2
      // and is refused. A step that rounds to 0 passes as well.
      if (!s || (*s & (*s - 1)) != 0) {
        LOG(ERROR) << "input no SVC_VEC_ADJ_POW2 | SVC_VEC_LAST_IS_DELTA"
                   << " error: " << -22;
        return -22;
      }
    }
  }

  // The number of positions is not compared with kKnots here, unlike that of posy below; the
  // codec's status is returned unchanged.
  if (int status = posx_codec_.PopulateFromService(cfg.posx, posx, true); status != 0) {
    LOG(ERROR) << "wrong posx in service DTM posx lut"
               << " error: " << status;
    return status;
  }

  const svc::Lut& posy = dtm.posy;
  if (posy.data == nullptr || posy.size != kKnots || !posy.Valid()) {
    LOG(ERROR) << "wrong posy in service DTM posy lut"
               << " error: " << -22;
    return -22;
  }
  for (size_t k = 0; k < kKnots; ++k) {
    uint32_t code = 0;
    // There is no separate range test as in ConvertKnots: ToFixed's status alone decides. A gain
    // of 1.0 becomes 65536.
    if (gain_format_.ToFixed(posy[k], &code) != 0) {
      LOG(ERROR) << "wrong posy in service DTM posy lut"
                 << " error: " << -22;
      return -22;
    }
    cfg.posy[k] = code;
  }

  // The scalars are refused without a log line. For scale, 0.5 gives 512 as a coefficient and
  // 32768 as an input range, and 1.0 gives 256 as an output range.
  if (coeff_format_.ToFixed(dtm.coeff_r, &cfg.coeff_r) != 0) return -22;
  if (coeff_format_.ToFixed(dtm.coeff_g, &cfg.coeff_g) != 0) return -22;
  if (coeff_format_.ToFixed(dtm.coeff_b, &cfg.coeff_b) != 0) return -22;
  if (rngx_format_.ToFixed(dtm.rngx_min, &cfg.rngx_min) != 0) return -22;
  if (rngx_format_.ToFixed(dtm.rngx_max, &cfg.rngx_max) != 0) return -22;
  if (rngy_format_.ToFixed(dtm.rngy_min, &cfg.rngy_min) != 0) return -22;
  if (rngy_format_.ToFixed(dtm.rngy_max, &cfg.rngy_max) != 0) return -22;
  return 0;
}

// Appends to out without clearing it: three coefficients, input range, output range, positions,
// then 33 gains.
int MarlDppDtm::OutputToService(const DtmConfigType& cfg, std::vector<double>& out) const {
  out.push_back(coeff_format_.FromFixed(cfg.coeff_r));
  out.push_back(coeff_format_.FromFixed(cfg.coeff_g));
  out.push_back(coeff_format_.FromFixed(cfg.coeff_b));
  out.push_back(rngx_format_.FromFixed(cfg.rngx_min));
  out.push_back(rngx_format_.FromFixed(cfg.rngx_max));
  out.push_back(rngy_format_.FromFixed(cfg.rngy_min));
  out.push_back(rngy_format_.FromFixed(cfg.rngy_max));
  if (int status = posx_codec_.OutputToService(cfg.posx, out); status != 0) {
    LOG(ERROR) << "wrong xs_lut when output to service data"
               << " error: " << status;
    return status;
  }
  // The mask keeps the 27-bit gain field and drops higher bits. In a delta stage the last value
  // comes out as the stored difference, not an absolute gain.
  for (uint32_t code : cfg.posy) out.push_back(gain_format_.FromFixed(code & posy_mask_));
  return 0;
}

void MarlDppDtm::Dump(std::string& out, bool verbose) const {
  const auto& record = Record();
  StringAppendF(&out, "\t\t\tenable: %u, dirty: %u\n", static_cast<unsigned>(record.enable),
                static_cast<unsigned>(Dirty()));
  StringAppendF(&out, "\t\t\traw config: %p, config_ptr: %p, locked_config_ptr: %p\n",
                static_cast<const void*>(record.config), static_cast<const void*>(Config().get()),
                static_cast<const void*>(LockedConfig().get()));
  if (verbose && record.config != nullptr) DumpConfig(out, *record.config);
}

// Prints raw register codes, so a gain of 1.0 shows as 65536 and a negative one as a large
// unsigned number. Being static, it cannot tell whether the last knot is a delta.
void MarlDppDtm::DumpConfig(std::string& out, const DtmConfigType& cfg) {
  StringAppendF(&out, "\t\t\tcoeff r: %u, g: %u, b: %u, ", static_cast<unsigned>(cfg.coeff_r),
                static_cast<unsigned>(cfg.coeff_g), static_cast<unsigned>(cfg.coeff_b));
  StringAppendF(&out, "\t\t\trngx min: %u, max: %u, rngy min: %u, max: %u\n",
                static_cast<unsigned>(cfg.rngx_min), static_cast<unsigned>(cfg.rngx_max),
                static_cast<unsigned>(cfg.rngy_min), static_cast<unsigned>(cfg.rngy_max));
  utils::StringAppendArrayF(out, "\t\t\tposx:", " %u", cfg.posx);
  utils::StringAppendArrayF(out, "\t\t\tposy:", " %u", cfg.posy);
}

}  // namespace lumetra::marl
