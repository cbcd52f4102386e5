/*
 * Converts the DQE control block, two dithers and a blending depth, between the stage
 * configuration and the calibration file's message or the service's list of doubles, and prints it
 * as text. Each whole-block method runs a per-dither helper on the regamma dither, then on the
 * panel dither, and handles the blending depth last. Populating checks each value just before
 * storing it and stops at the first bad one with -22, so fields stored earlier keep their new
 * values and a configuration is complete only when 0 is returned. The methods share no member
 * state; everything passes through their arguments.
 */
#include "stages/tavo/tavo_dqe_ctrl.h"

#include <android-base/logging.h>
#include <android-base/stringprintf.h>

#include <bit>
#include <cmath>
#include <cstdint>
#include <new>
#include <optional>

#include "common/utils.h"

namespace lumetra::tavo {
namespace {

constexpr size_t kTableWords = 3;
// Five scalar fields plus two tables of three words: 11 values per dither.
constexpr size_t kDitherServiceValues = 5 + 2 * kTableWords;

void LogOutOfRange(double v) { LOG(ERROR) << "service data " << v << " out of range"; }

// A service value as an unsigned 32-bit field: truncated toward zero, a
// negative value becoming 0. Empty (after the "out of range" line) for a NaN
// and for a value of 2^32 or more, which no field holds.
std::optional<uint32_t> FieldFromService(double v) {
  // The upper bound is tested before truncation, so 4294967295.5 still fits as 4294967295. Callers
  // range-check the truncated result, not the double they were given.
  if (std::isnan(v) || v >= 4294967296.0) {
    LogOutOfRange(v);
    return std::nullopt;
  }
  return svc::Uint32FromService(v);
}

// Reads the three words of a dither table view.
bool TableFromService(const svc::Lut& view, std::array<uint32_t, kTableWords>& table) {
  if (!view.Valid()) return false;
  if (view.size != kTableWords) {
    LOG(ERROR) << "invalid service dither table size " << view.size;
    return false;
  }
  // Words are collected locally so that a bad second or third word leaves the caller's table
  // untouched.
  std::array<uint32_t, kTableWords> words;
  for (size_t i = 0; i < kTableWords; ++i) {
    const std::optional<uint32_t> word = FieldFromService(view[i]);
    if (!word) return false;
    words[i] = *word;
  }
  table = words;
  return true;
}

}  // namespace

int TavoDqeCtrl::PopulateDitherFromProto(Dither& dither,
                                         const proto::tavo::DitherConfig& msg) const {
  dither.enable = msg.enabled();
  // The enumerations are open: any 32-bit value may arrive.
  const int bypass_mode = msg.bypass_mode();
  if (!(bypass_mode >= 0 && bypass_mode < 2)) {
    LOG(ERROR) << "invalid proto dither bypass mode " << bypass_mode;
    return -22;
  }
  dither.bypass_mode = static_cast<uint32_t>(bypass_mode);
  const int index_type = msg.index_type();
  if (!(index_type >= 0 && index_type < 3)) {
    LOG(ERROR) << "invalid proto index type " << index_type;
    return -22;
  }
  dither.index_type = static_cast<uint32_t>(index_type);
  const uint32_t frame_mode = msg.frame_mode();
  if (frame_mode != 4 && frame_mode != 8 && frame_mode != 16) {
    LOG(ERROR) << "invalid proto frame mode " << frame_mode;
    return -22;
  }
  dither.frame_mode = frame_mode;
  // Only the low 8 bits of the message's value count.
  const uint8_t sw_index = static_cast<uint8_t>(msg.sw_index() & 0xFFu);
  // The check sees the masked value: 256 becomes 0 and passes, while 260 becomes 4 and is
  // rejected. It applies whatever the index type is.
  if (sw_index > 3) {
    LOG(ERROR) << "sw index is greater than 3";
    return -22;
  }
  dither.sw_index = sw_index;
  // A message without a table keeps the words already in `dither`. PopulateFromProto resets the
  // configuration first, so these are the built-in words of that particular dither.
  if (msg.table_size() == 0) return 0;
  if (msg.table_size() != static_cast<int>(2 * kTableWords)) {
    LOG(ERROR) << "invalid size of dither table " << msg.table_size();
    return -22;
  }
  // Entries 0..2 are the low words and 3..5 the high words, the order in which OutputDitherToProto
  // adds them.
  for (size_t i = 0; i < kTableWords; ++i) {
    dither.table_low[i] = msg.table(static_cast<int>(i));
    dither.table_high[i] = msg.table(static_cast<int>(kTableWords + i));
  }
  return 0;
}

int TavoDqeCtrl::OutputDitherToProto(const Dither& dither, proto::tavo::DitherConfig& msg) const {
  msg.set_enabled(dither.enable);
  // The two enumerated fields are checked before being cast to the message's enum types; the frame
  // mode and software index are copied as they stand.
  if (dither.bypass_mode >= 2) {
    LOG(ERROR) << "invalid dither bypass mode " << dither.bypass_mode;
    return -22;
  }
  msg.set_bypass_mode(static_cast<proto::tavo::DitherBypassMode>(dither.bypass_mode));
  if (dither.index_type >= 3) {
    LOG(ERROR) << "invalid indext type " << dither.index_type;
    return -22;
  }
  msg.set_index_type(static_cast<proto::tavo::DitherIndexType>(dither.index_type));
  msg.set_frame_mode(dither.frame_mode);
  msg.set_sw_index(dither.sw_index);
  // Adding appends to a repeated field, so words left in a reused message would push the count
  // past the six that PopulateDitherFromProto accepts.
  msg.clear_table();
  for (uint32_t word : dither.table_low) msg.add_table(word);
  for (uint32_t word : dither.table_high) msg.add_table(word);
  return 0;
}

int TavoDqeCtrl::PopulateFromProto(ConfigType& config, const proto::tavo::DqeCtrl& msg) const {
  // Must precede both dithers: it supplies the tables that a message may omit, and drops values
  // from an earlier use of `config`.
  config = ConfigType{};
  int status = PopulateDitherFromProto(config.regamma_dither, msg.regamma_dither());
  if (status != 0) {
    LOG(ERROR) << "failed to populate regamma dither"
               << " error: " << status;
    return status;
  }
  status = PopulateDitherFromProto(config.panel_dither, msg.panel_dither());
  if (status != 0) {
    LOG(ERROR) << "failed to populate panel dither"
               << " error: " << status;
    return status;
  }
  // 0 (unspecified) is accepted here and replaces the default of 1, whereas OutputToProto and the
  // service form take only 1 or 2.
  const int blending_bits = msg.blending_bits();
  if (!(blending_bits >= 0 && blending_bits < 3)) {
    LOG(ERROR) << "invalid proto blending bits " << blending_bits;
    return -22;
  }
  config.blending_bits = static_cast<uint32_t>(blending_bits);
  return 0;
}

int TavoDqeCtrl::OutputToProto(const ConfigType& config, proto::tavo::DqeCtrl& msg) const {
  // Creating the submessages and growing their tables can allocate; an allocation failure is
  // returned as -12 instead of leaving as an exception.
  try {
    proto::tavo::DitherConfig* regamma = msg.mutable_regamma_dither();
    proto::tavo::DitherConfig* panel = msg.mutable_panel_dither();
    if (regamma == nullptr || panel == nullptr) return -12;
    int status = OutputDitherToProto(config.regamma_dither, *regamma);
    if (status != 0) {
      LOG(ERROR) << "failed to output regamma dither"
                 << " error: " << status;
      return status;
    }
    status = OutputDitherToProto(config.panel_dither, *panel);
    if (status != 0) {
      LOG(ERROR) << "failed to output panel dither"
                 << " error: " << status;
      return status;
    }
  } catch (const std::bad_alloc&) {
    return -12;
  }
  // Checked after both dithers are written, so on -22 the message already holds them.
  if (config.blending_bits != 1 && config.blending_bits != 2) {
    LOG(ERROR) << "invalid blending bits " << config.blending_bits;
    return -22;
  }
  msg.set_blending_bits(static_cast<proto::tavo::BlendingBits>(config.blending_bits));
  return 0;
}

int TavoDqeCtrl::PopulateDitherFromService(Dither& dither,
                                           const svc::tavo::Dither& svc_dither) const {
  // A NaN is neither on nor off.
  if (std::isnan(svc_dither.enabled)) {
    LogOutOfRange(svc_dither.enabled);
    return -22;
  }
  // The switch is not truncated like the other fields: 0.5 or -1 turns the dither on, and only
  // zero turns it off.
  dither.enable = svc_dither.enabled != 0.0;

  const std::optional<uint32_t> bypass_mode = FieldFromService(svc_dither.bypass_mode);
  if (!bypass_mode) return -22;
  // Compares the truncated value, so 1.9 is taken as 1, 2.0 is refused and -3 counts as 0.
  if (*bypass_mode >= 2) {
    LogOutOfRange(svc_dither.bypass_mode);
    return -22;
  }
  dither.bypass_mode = *bypass_mode;

  const std::optional<uint32_t> frame_mode = FieldFromService(svc_dither.frame_mode);
  if (!frame_mode) return -22;
  if (!(*frame_mode >= 4 && *frame_mode <= 16)) {
    LogOutOfRange(svc_dither.frame_mode);
    return -22;
  }
  // Within 4..16 only 4, 8 and 16 have a single bit set; 12 (binary 1100) passes the range check
  // and is stopped here.
  if (!std::has_single_bit(*frame_mode)) {
    LOG(ERROR) << "invalid frame mode " << *frame_mode;
    return -22;
  }
  dither.frame_mode = *frame_mode;

  const std::optional<uint32_t> index_type = FieldFromService(svc_dither.index_type);
  if (!index_type) return -22;
  if (*index_type >= 3) {
    LogOutOfRange(svc_dither.index_type);
    return -22;
  }
  dither.index_type = *index_type;

  const std::optional<uint32_t> sw_index = FieldFromService(svc_dither.sw_index);
  if (!sw_index) return -22;
  // Tested at full width before narrowing to 8 bits, so 256 is refused here although the file form
  // would mask it to 0.
  if (*sw_index >= 4) {
    LOG(ERROR) << "invalid sw index " << *sw_index;
    return -22;
  }
  dither.sw_index = static_cast<uint8_t>(*sw_index);

  // Both tables are required in the service form; there is no fallback to built-in words. If the
  // high table fails, the low one has already been replaced.
  if (!TableFromService(svc_dither.table_low, dither.table_low)) return -22;
  if (!TableFromService(svc_dither.table_high, dither.table_high)) return -22;
  return 0;
}

int TavoDqeCtrl::PopulateFromService(ConfigType& config, const svc::tavo::DqeCtrl& svc_ctrl) const {
  // `config` is not reset first, because a successful run overwrites every field of both dithers
  // and the blending depth.
  int status = PopulateDitherFromService(config.regamma_dither, svc_ctrl.regamma_dither);
  if (status != 0) {
    LOG(ERROR) << "failed to populate regamma dither from service data"
               << " error: " << status;
    return status;
  }
  status = PopulateDitherFromService(config.panel_dither, svc_ctrl.panel_dither);
  if (status != 0) {
    LOG(ERROR) << "failed to populate regamma panel from service data"
               << " error: " << status;
    return status;
  }
  // The negated range test below also catches NaN, for which both comparisons are false. 2.9 is
  // stored as 2, and 0.9 is refused.
  const double value = svc_ctrl.blending_bits;
  // Truncates to 1 or 2.
  if (!(value >= 1.0 && value < 3.0)) {
    LogOutOfRange(value);
    LOG(ERROR) << "failed to populate blending bits from service data"
               << " error: " << -22;
    return -22;
  }
  config.blending_bits = static_cast<uint32_t>(value);
  return 0;
}

void TavoDqeCtrl::OutputDitherToService(const Dither& dither, std::vector<double>& out) const {
  // Values are appended after whatever `out` holds, which lets both dithers share one vector.
  out.reserve(out.size() + kDitherServiceValues);
  out.push_back(dither.enable ? 1.0 : 0.0);
  out.push_back(static_cast<double>(dither.bypass_mode));
  out.push_back(static_cast<double>(dither.index_type));
  out.push_back(static_cast<double>(dither.frame_mode));
  out.push_back(static_cast<double>(dither.sw_index));
  // A double represents every 32-bit word exactly, so the table bits survive the conversion.
  for (uint32_t word : dither.table_low) out.push_back(static_cast<double>(word));
  for (uint32_t word : dither.table_high) out.push_back(static_cast<double>(word));
}

// Appends 23 values: the regamma dither at offsets 0..10, the panel dither at 11..21 and the
// blending depth at 22, counted from the vector's size on entry.
void TavoDqeCtrl::OutputToService(const ConfigType& config, std::vector<double>& out) const {
  OutputDitherToService(config.regamma_dither, out);
  OutputDitherToService(config.panel_dither, out);
  out.push_back(static_cast<double>(config.blending_bits));
}

void TavoDqeCtrl::DumpDither(std::string& out, const std::string& name, const Dither& dither) {
  android::base::StringAppendF(
      &out, "\t\t\t%s: enable: %u, bypass_mode: %u, index_type: %u, frame_mode: %u, sw_index: %u\n",
      name.c_str(), static_cast<unsigned>(dither.enable), dither.bypass_mode, dither.index_type,
      dither.frame_mode, static_cast<unsigned>(dither.sw_index));
  utils::StringAppendArrayF(out, "\t\t\ttable_low:", " %u", dither.table_low);
  utils::StringAppendArrayF(out, "\t\t\ttable_high:", " %u", dither.table_high);
}

void TavoDqeCtrl::DumpConfig(std::string& out, const ConfigType& config) {
  DumpDither(out, "regamma_dither", config.regamma_dither);
  DumpDither(out, "panel_dither", config.panel_dither);
  android::base::StringAppendF(&out, "\t\t\tblending_bits:%u\n", config.blending_bits);
}

}  // namespace lumetra::tavo
