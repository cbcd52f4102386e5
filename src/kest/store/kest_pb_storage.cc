/*
 * Reads, edits and checks a calibration message held in message_. The getters turn string-keyed
 * maps and a list of header-tagged entries into typed lists, logging and skipping entries they
 * cannot interpret. The Alloc methods first drop an entry with the same identity, then return a
 * pointer into the message for the caller to fill. SocGeneralValidate walks the message through
 * the helpers at the top and stops at the first nonzero status. Getters and Alloc methods do not
 * run these checks, so a table that was allocated but not yet filled is judged when validation is
 * next called.
 */
#include "kest/store/kest_pb_storage.h"

#include <android-base/logging.h>

#include <algorithm>
#include <cmath>
#include <new>
#include <string_view>

namespace lumetra::proto::kest {
namespace {

namespace pbt = ::lumetra::proto::tavo;
using storage_internal::EnumName;
using storage_internal::EnumValue;
using storage_internal::InMessage;

bool IsBlank(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f';
}

// A number of a number-pair key, blanks around it removed: "0x"/"0X"
// hexadecimal when the text begins with that prefix, else decimal with an
// optional plus sign (a leading zero does not make it octal). No minus sign
// is accepted, not even before zero. The value must lie in 0..2147483647.
// Never throws.
bool ParseNonNegativeInt(std::string_view text, int* out) {
  while (!text.empty() && IsBlank(text.front())) text.remove_prefix(1);
  while (!text.empty() && IsBlank(text.back())) text.remove_suffix(1);
  // The prefix is looked for before the sign, so "+0x10" is read as decimal and fails at the x,
  // while "010" gives 10.
  unsigned base = 10;
  if (text.size() >= 2 && text[0] == '0' && (text[1] == 'x' || text[1] == 'X')) {
    base = 16;
    text.remove_prefix(2);
  } else if (!text.empty() && text.front() == '+') {
    text.remove_prefix(1);
  }
  // Refuses blank text, a lone "+" and a bare "0x", which would otherwise pass through the loop
  // untouched and yield 0.
  if (text.empty()) return false;
  uint64_t value = 0;
  for (char c : text) {
    unsigned digit;
    if (c >= '0' && c <= '9') {
      digit = static_cast<unsigned>(c - '0');
    } else if (base == 16 && c >= 'a' && c <= 'f') {
      digit = static_cast<unsigned>(c - 'a' + 10);
    } else if (base == 16 && c >= 'A' && c <= 'F') {
      digit = static_cast<unsigned>(c - 'A' + 10);
    } else {
      return false;
    }
    value = value * base + digit;
    // Testing after each digit keeps the value at or below 2147483647 before the next
    // multiplication, so the 64-bit sum cannot wrap however long the text is. The output is
    // written only on success.
    if (value > 2147483647u) return false;
  }
  *out = static_cast<int>(value);
  return true;
}

const std::string& ModeName(BrightnessMode mode) { return BrightnessMode_Name(mode); }

// Relies on the generated parser, which wants the exact enum name: "BM_NOMINAL" passes,
// "bm_nominal" does not. The parsed value is thrown away.
bool IsBrightnessModeName(const std::string& key) {
  BrightnessMode mode;
  return BrightnessMode_Parse(key, &mode);
}

// Checks r, then g, then b, and hands back the first nonzero status unchanged. Presence is not
// tested, so an unset channel reaches the check as a default, empty message.
int ValidateRgbTransfer(const FlexTransferLutRgb& lut) {
  for (const TransferLut1dXy* channel : {&lut.r(), &lut.g(), &lut.b()}) {
    int status = storage_internal::ValidateTransferLut1dXy(*channel);
    if (status != 0) return status;
  }
  return 0;
}

// Accepts a 3D table when its three channels are present, equally long, individually valid and
// have a cube number of entries. Failures are logged and reported as -22.
int ValidateCgc(const GmLut3dRgb& lut) {
  if (!lut.has_r() || !lut.has_g() || !lut.has_b()) {
    LOG(ERROR) << InMessage(lut, "not enough vectors in GmLut3dRgb");
    return -22;
  }
  // Comparing g and b with r is enough to make the three equal, which lets the cube test below
  // look at r alone.
  if (lut.g().d_size() != lut.r().d_size() || lut.b().d_size() != lut.r().d_size()) {
    LOG(ERROR) << "vectors not same size";
    LOG(ERROR) << InMessage(lut, "invalid gamut lut rgb");
    return -22;
  }
  struct Channel {
    const Vector* v;
    const char* problem;
  };
  for (const Channel& c :
       {Channel{&lut.r(), "invalid r vector"}, Channel{&lut.g(), "invalid g vector"},
        Channel{&lut.b(), "invalid b vector"}}) {
    // The status of ValidateVector is not passed on; the channel's own text goes to the log and
    // the caller gets -22.
    if (storage_internal::ValidateVector(*c.v) != 0) {
      LOG(ERROR) << c.problem;
      LOG(ERROR) << InMessage(lut, "invalid gamut lut rgb");
      return -22;
    }
  }
  // The length must be k * k * k for a whole k. For 4913 the rounded root is 17 and 17 * 17 * 17
  // matches; for 5000 the root also rounds to 17, but 4913 differs and the table is refused.
  // Rounding absorbs the small error of cbrt, and the integer product makes the decision exact.
  const uint64_t n = static_cast<uint64_t>(lut.r().d_size());
  const uint64_t k = static_cast<uint64_t>(std::llround(std::cbrt(static_cast<double>(n))));
  if (k * k * k != n) {
    LOG(ERROR) << InMessage(lut, "invalid size for 3d lut");
    return -22;
  }
  return 0;
}

// One profile of a panel's brightness table. Non-finite luminances are
// refused as well, with a message of their own: they would reach the DBV
// conversions of the table.
int ValidateBrightnessProfile(const BrightnessProfile& profile) {
  // Equal bounds are accepted; only a reversed range is refused.
  if (profile.percentage_min() > profile.percentage_max()) {
    LOG(ERROR) << InMessage(profile, "percentage_min should not be greater than percentage_max");
    return -22;
  }
  const int n = profile.brightness_curve_size();
  if (n == 0) {
    LOG(ERROR) << InMessage(profile, "curve data is empty");
    return -22;
  }
  // The order test below cannot replace this one: a last point at infinity is greater than its
  // predecessor, and a single NaN point is not less than 0, so both would pass.
  for (const BrightnessCurvePoint& point : profile.brightness_curve()) {
    if (!std::isfinite(point.nits())) {
      LOG(ERROR) << InMessage(profile, "non-finite nits found in curve");
      return -22;
    }
  }
  // Testing the first point covers the curve, because the loop below demands that later luminances
  // be greater still.
  if (profile.brightness_curve(0).nits() < 0.0f) {
    LOG(ERROR) << InMessage(profile, "negative nits_min found in curve");
    return -22;
  }
  // Both nits and dbv must rise strictly. A step from 2 nits at dbv 10 to 5 nits at dbv 10 is
  // refused, since one dbv would then stand for two luminances. A curve of one point skips the
  // loop and is valid.
  for (int i = 1; i < n; ++i) {
    const BrightnessCurvePoint& point = profile.brightness_curve(i);
    const BrightnessCurvePoint& previous = profile.brightness_curve(i - 1);
    const bool bad = !(point.nits() > previous.nits()) || point.dbv() <= previous.dbv();
    if (bad) {
      LOG(ERROR) << InMessage(profile, "invalid point in curve");
      return -22;
    }
  }
  return 0;
}

// A panel needs at least one revision and a BM_NOMINAL profile; other modes are optional but must
// have valid names and profiles.
int ValidatePanelEntry(const Panel& panel) {
  if (panel.rev_list_size() == 0) {
    LOG(ERROR) << InMessage(panel, "rev_list should not be empty");
    return -22;
  }
  const auto& table = panel.brightness_table();
  // The iterator is used again after the loop for the range comparison; the table is const here,
  // so it stays valid.
  auto nominal = table.find("BM_NOMINAL");
  if (nominal == table.end()) {
    LOG(ERROR) << InMessage(panel, "number of BM_NOMINAL table should be 1");
    return -22;
  }
  for (const auto& [key, profile] : table) {
    if (!IsBrightnessModeName(key)) {
      LOG(ERROR) << InMessage(panel, "invalid brightness mode found in table");
      return -22;
    }
    if (ValidateBrightnessProfile(profile) != 0) {
      LOG(ERROR) << InMessage(panel, "invalid BrightnessProfile in Panel");
      return -22;
    }
  }
  // The ranges must meet exactly: if the nominal range ends at 60, the BM_HBM range must start at
  // 60, and 59 or 61 is refused. A panel without BM_HBM skips the test.
  auto hbm = table.find("BM_HBM");
  if (hbm != table.end() && nominal->second.percentage_max() != hbm->second.percentage_min()) {
    LOG(ERROR) << InMessage(
        panel, "nbm/hbm percentage range should be continuous without gap/overlapping!");
    return -22;
  }
  return 0;
}

// Checks one gamut map and returns the BM_NOMINAL white luminance in
// `nominal_white` (-1 when there is none).
int ValidateGamuts(const google::protobuf::Map<std::string, RgbwGamut>& gamuts,
                   float* nominal_white) {
  *nominal_white = -1.0f;
  // Map iteration order is unspecified, so with several bad entries the one reported can vary. The
  // luminance is stored as the loop passes BM_NOMINAL, so it may or may not be set when an error
  // is returned.
  for (const auto& [key, gamut] : gamuts) {
    if (!IsBrightnessModeName(key)) {
      LOG(ERROR) << "invalid brightness mode: " << key;
      return -22;
    }
    int status = storage_internal::ValidateRgbwGamut(gamut);
    if (status != 0) {
      LOG(ERROR) << "invalid display gamut: " << key << " error: " << status;
      return status;
    }
    if (key == "BM_NOMINAL") *nominal_white = gamut.w().y();
  }
  return 0;
}

// Checks the gamuts before the panels. The luminances start at -1, and a map without BM_NOMINAL
// leaves them there, which switches off the comparison between the two.
int ValidateDisplay(const Display& display) {
  float before = -1.0f;
  float after = -1.0f;
  int status = ValidateGamuts(display.pre_cal_gamuts(), &before);
  if (status != 0) return status;
  status = ValidateGamuts(display.post_cal_gamuts(), &after);
  if (status != 0) return status;
  // Calibration may cost at most half of the nominal white luminance. From 1000, a result of 500
  // passes and 450 is refused, because 1000 is more than 900. Both values must be positive for the
  // comparison to count.
  if (!display.post_cal_gamuts().empty() && before > 0 && after > 0 && before > 2 * after) {
    LOG(ERROR) << " Bad calibration file. brightness before calibration " << before << " after "
               << after;
    return -22;
  }
  // Without this return a display that lists no panels would fail the default count below with 0.
  if (display.panels_size() == 0) return 0;
  int defaults = 0;
  for (const Panel& panel : display.panels()) {
    if (ValidatePanelEntry(panel) != 0) {
      LOG(ERROR) << "invalid panel"
                 << " error: " << -22;
      return -22;
    }
    // Counts panels, not mentions: a panel listing "default" twice adds one, while two panels
    // listing it once each add two and are refused.
    if (std::find(panel.rev_list().begin(), panel.rev_list().end(), "default") !=
        panel.rev_list().end()) {
      ++defaults;
    }
  }
  if (defaults != 1) {
    LOG(ERROR) << " Bad panel config file. Expected number of default panel: 1, found " << defaults;
    return -22;
  }
  return 0;
}

// The header type decides which context must be present; REGAMMA_BASE needs none. The table is
// checked last, and its status is returned unchanged.
int ValidateCompensationRegamma(const pbt::CompensationRegammaSoC& entry) {
  if (!entry.has_header()) {
    LOG(ERROR) << " Bad regamma soc without header";
    return -22;
  }
  const CompensationRegammaHeader& header = entry.header();
  switch (header.type()) {
    case REGAMMA_BASE:
      break;
    case REGAMMA_LHBM:
      if (!header.has_context_lhbm()) {
        LOG(ERROR) << " Bad LHBM regamma without context";
        return -22;
      }
      break;
    case REGAMMA_REFRESH_RATE:
      if (!header.has_context_rr()) {
        LOG(ERROR) << " Bad rr regamma without context";
        return -22;
      }
      // Equal limits are refused unless they are 0: the pair 0 and 0 passes, 25 and 25 does not.
      if (header.context_rr().temp_low() != 0 &&
          header.context_rr().temp_low() == header.context_rr().temp_high()) {
        LOG(ERROR) << " bad rr regamma with temperature";
        return -22;
      }
      break;
    // A new regamma type needs a case of its own above, or entries that carry it fail validation
    // here.
    default:
      LOG(ERROR) << " Unknown compensation regamma";
      return -22;
  }
  // Presence has to be asked for explicitly, since the getter returns a default message for an
  // unset field.
  if (!entry.has_regamma_lut()) {
    LOG(ERROR) << " Bad regamma soc without regamma_lut";
    return -22;
  }
  int status = ValidateRgbTransfer(entry.regamma_lut());
  if (status != 0) {
    LOG(ERROR) << "invalid regamma_lut"
               << " error: " << status;
    return status;
  }
  return 0;
}

// Removes matching entries in one pass and keeps the order of the rest. Kept entries are swapped
// towards the front while matches drift to the tail, which is cut off once at the end. With x as a
// match, A x B x C becomes A B C x x, and the last two are deleted.
template <typename Entry, typename Same>
void RemoveEntries(google::protobuf::RepeatedPtrField<Entry>* list, Same same) {
  int kept = 0;
  for (int i = 0; i < list->size(); ++i) {
    if (same(list->Get(i))) continue;
    if (kept != i) list->SwapElements(kept, i);
    ++kept;
  }
  if (kept < list->size()) list->DeleteSubrange(kept, list->size() - kept);
}

}  // namespace

// True for exactly 1.0.0. Without metadata the answer is false, so GetCgcs then reads keys in the
// other format.
template <typename T>
bool KestPbStorage<T>::IsVersion100File() const {
  if (!this->message_.has_metadata()) return false;
  const Metadata& m = this->message_.metadata();
  return m.ver_major() == 1 && m.ver_minor() == 0 && m.ver_patch() == 0;
}

// Splits the key at its single comma and parses both sides, so "10, 0x20" gives 10 and 32. If the
// second side fails, the first output has already been overwritten, so use the outputs only when 0
// is returned.
template <typename T>
int KestPbStorage<T>::GetNumberPair(const std::string& key, int& first, int& second) const {
  const size_t comma = key.find(',');
  // Refuses keys with no comma and keys with more than one, such as "1,2,3".
  if (comma == std::string::npos || key.find(',', comma + 1) != std::string::npos) {
    LOG(ERROR) << "invalid number pair:" << key;
    return -22;
  }
  // The views point into key and copy nothing. For "5," the second view starts at the end of the
  // string and is empty, which the parser refuses.
  const std::string_view parts[2] = {std::string_view(key).substr(0, comma),
                                     std::string_view(key).substr(comma + 1)};
  int* outputs[2] = {&first, &second};
  for (int i = 0; i < 2; ++i) {
    if (!ParseNonNegativeInt(parts[i], outputs[i])) {
      LOG(ERROR) << "Failed to convert string " << parts[i] << " to int";
      return -22;
    }
  }
  return 0;
}

// A lookup that does not create the entry, unlike MutableDqe. The pointer refers into the message
// and must not be used after that map entry is erased.
template <typename T>
const pbt::Dqe* KestPbStorage<T>::GetDqe(BrightnessMode mode) const {
  const std::string name = EnumName(BrightnessMode_descriptor(), mode);
  // A mode without a name has no entry to find; going on would look up the empty string.
  if (name.empty()) return nullptr;
  const auto& dqes = this->message_.dqes();
  auto it = dqes.find(name);
  return it != dqes.end() ? &it->second : nullptr;
}

// An absent mode gives an empty list. The order of the result follows the map and is unspecified,
// so callers must not rely on it.
template <typename T>
typename KestPbStorage<T>::CgcList KestPbStorage<T>::GetCgcs(BrightnessMode mode) const {
  CgcList list;
  const pbt::Dqe* dqe = GetDqe(mode);
  if (dqe == nullptr) return list;
  const bool v100 = IsVersion100File();
  for (const auto& [key, lut] : dqe->cgcs()) {
    bool taken = false;
    // In 1.0.0 files the second half of the key is another Standard, which must be
    // STANDARD_UNSPECIFIED, and the target is fixed to LUT3D_TARGET_P3_NATIVE. Otherwise the
    // second half names the target itself.
    if (v100) {
      Standard standard = STANDARD_UNSPECIFIED;
      // Starts at a value the test below does not accept, so an output left unwritten cannot be
      // mistaken for STANDARD_UNSPECIFIED.
      Standard second = STANDARD_MAX;
      if (this->template StandardPairParse<Standard, Standard>(key, standard, second) == 0 &&
          second == STANDARD_UNSPECIFIED) {
        list.emplace_back(standard, LUT3D_TARGET_P3_NATIVE, lut);
        taken = true;
      }
    } else {
      Standard standard = STANDARD_UNSPECIFIED;
      Lut3dTarget target = LUT3D_TARGET_P3_NATIVE;
      if (this->template StandardPairParse<Standard, Lut3dTarget>(key, standard, target) == 0) {
        list.emplace_back(standard, target, lut);
        taken = true;
      }
    }
    if (!taken) LOG(WARNING) << "skip invalid cgc " << key;
  }
  return list;
}

// Keys hold a low and a high bound. "100,200" and "100,100" are taken, while "200,100" is logged
// and skipped without ending the loop.
template <typename T>
typename KestPbStorage<T>::LhbmRegammaList KestPbStorage<T>::GetLhbmRegammas() const {
  LhbmRegammaList list;
  for (const auto& [key, lut] : this->message_.lhbm_regammas()) {
    int low = -1;
    int high = -1;
    if (GetNumberPair(key, low, high) == 0 && low >= 0 && low <= high) {
      list.emplace_back(low, high, lut);
    } else {
      LOG(WARNING) << "skip lhbm regamma " << key;
    }
  }
  return list;
}

// Keys hold a rate and a dbv. The rate must be at least 1 but the dbv may be 0, so "60,0" is taken
// and "0,60" is skipped.
template <typename T>
typename KestPbStorage<T>::RrRegammaList KestPbStorage<T>::GetRrRegammas() const {
  RrRegammaList list;
  for (const auto& [key, lut] : this->message_.rr_regammas()) {
    int rate = -1;
    int dbv = -1;
    if (GetNumberPair(key, rate, dbv) == 0 && rate >= 1 && dbv >= 0) {
      list.emplace_back(rate, dbv, lut);
    } else {
      LOG(WARNING) << "skip refresh rate regamma " << key;
    }
  }
  return list;
}

// Reads the tagged list instead of a string-keyed map, so results keep the order of the message.
// Bounds are passed on without a range check.
template <typename T>
typename KestPbStorage<T>::ExtLhbmRegammaList KestPbStorage<T>::GetExtLhbmRegammas() const {
  ExtLhbmRegammaList list;
  for (const pbt::CompensationRegammaSoC& entry : this->message_.comp_regamma_luts()) {
    if (!entry.has_header()) {
      LOG(WARNING) << "found empty header in regamma list";
      continue;
    }
    const CompensationRegammaHeader& header = entry.header();
    // Other types share this list legitimately and are passed over silently; a missing header or
    // context is logged.
    if (header.type() != REGAMMA_LHBM) continue;
    if (!header.has_context_lhbm()) {
      LOG(WARNING) << "found lhbm_regamma without context";
      continue;
    }
    // An entry without regamma_lut is still returned, with a default, empty table;
    // ValidateCompensationRegamma is where such an entry is refused.
    list.emplace_back(header.operation_rate(), header.refresh_rate(),
                      header.context_lhbm().dbv_low(), header.context_lhbm().dbv_high(),
                      entry.regamma_lut());
  }
  return list;
}

// Same walk over the shared list as GetExtLhbmRegammas, picking REGAMMA_REFRESH_RATE entries and
// adding their dbv and temperature limits.
template <typename T>
typename KestPbStorage<T>::ExtRrRegammaList KestPbStorage<T>::GetExtRrRegammas() const {
  ExtRrRegammaList list;
  for (const pbt::CompensationRegammaSoC& entry : this->message_.comp_regamma_luts()) {
    if (!entry.has_header()) {
      LOG(WARNING) << "found empty header in regamma list";
      continue;
    }
    const CompensationRegammaHeader& header = entry.header();
    if (header.type() != REGAMMA_REFRESH_RATE) continue;
    if (!header.has_context_rr()) {
      LOG(WARNING) << "found rr_regamma without context";
      continue;
    }
    const RrCompensationContext& context = header.context_rr();
    list.emplace_back(header.operation_rate(), header.refresh_rate(), context.dbv(),
                      context.temp_low(), context.temp_high(), entry.regamma_lut());
  }
  return list;
}

// Gives the entry of the mode for writing, creating an empty one on first use. Null means that the
// mode lies outside BM_NOMINAL..BM_HBM.
template <typename T>
pbt::Dqe* KestPbStorage<T>::MutableDqe(BrightnessMode mode) {
  // Must come before the map access: an unknown enum value has an empty name, and operator[] would
  // add an entry under that key.
  if (mode < BM_NOMINAL || mode > BM_HBM) return nullptr;
  return &(*this->message_.mutable_dqes())[ModeName(mode)];
}

// Returns an empty table that stays owned by the message, or null for a bad mode or when memory
// runs out. The caller fills it in place.
template <typename T>
GmLut3dRgb* KestPbStorage<T>::AllocCgc(BrightnessMode mode, Standard standard, Lut3dTarget target) {
  try {
    pbt::Dqe* dqe = MutableDqe(mode);
    if (dqe == nullptr) return nullptr;
    std::string key;
    // Builds the key from the same two enum types that GetCgcs parses for files other than 1.0.0.
    this->template StandardPairName<Standard, Lut3dTarget>(standard, target, key);
    auto* cgcs = dqe->mutable_cgcs();
    // operator[] alone would return an existing table with its old values, and added points would
    // pile up behind them. Erasing also ends the life of a pointer returned earlier for this key.
    cgcs->erase(key);
    return &(*cgcs)[key];
  } catch (const std::bad_alloc&) {
    // A Dqe created above stays in the message, and an earlier table under the key may already be
    // gone.
    return nullptr;
  }
}

// Works like AllocCgc on the regamma map of the mode, with the name of the target alone as the
// key.
template <typename T>
FlexTransferLutRgb* KestPbStorage<T>::AllocRegamma(BrightnessMode mode, RegammaTarget target) {
  try {
    pbt::Dqe* dqe = MutableDqe(mode);
    if (dqe == nullptr) return nullptr;
    const std::string key = EnumName(RegammaTarget_descriptor(), target);
    auto* regammas = dqe->mutable_regammas();
    regammas->erase(key);
    return &(*regammas)[key];
  } catch (const std::bad_alloc&) {
    return nullptr;
  }
}

// The two rates and the two dbv bounds together identify an entry. A call that repeats all four
// replaces the old entry, while one that differs in a single value adds another beside it.
template <typename T>
FlexTransferLutRgb* KestPbStorage<T>::AllocLhbmRegamma(uint32_t operation_rate,
                                                       uint32_t refresh_rate, uint32_t dbv_low,
                                                       uint32_t dbv_high) {
  auto* list = this->message_.mutable_comp_regamma_luts();
  RemoveEntries(list, [&](const pbt::CompensationRegammaSoC& e) {
    // An unset context would read as bounds 0 and 0 and could match a request for exactly those,
    // so presence is tested first.
    if (!e.has_header() || !e.header().has_context_lhbm()) return false;
    const CompensationRegammaHeader& h = e.header();
    return h.type() == REGAMMA_LHBM && h.operation_rate() == operation_rate &&
           h.refresh_rate() == refresh_rate && h.context_lhbm().dbv_low() == dbv_low &&
           h.context_lhbm().dbv_high() == dbv_high;
  });
  // Taken after the removal and before Add, so the handler can tell whether a new entry was
  // appended and drop it half filled.
  const int size = list->size();
  try {
    pbt::CompensationRegammaSoC* entry = list->Add();
    CompensationRegammaHeader* header = entry->mutable_header();
    header->set_type(REGAMMA_LHBM);
    header->set_operation_rate(operation_rate);
    header->set_refresh_rate(refresh_rate);
    // The mutable accessor marks the context as present even when both bounds are 0;
    // GetExtLhbmRegammas skips entries without it.
    header->mutable_context_lhbm()->set_dbv_low(dbv_low);
    header->mutable_context_lhbm()->set_dbv_high(dbv_high);
    return entry->mutable_regamma_lut();
  } catch (const std::bad_alloc&) {
    if (list->size() > size) list->RemoveLast();
    return nullptr;
  }
}

// Counterpart of AllocLhbmRegamma for refresh-rate entries, identified by both rates, the dbv and
// both temperature limits, so separate temperature ranges can coexist for one dbv. The arguments
// are stored unchecked: limits of 25 and 25 are accepted here and refused later by
// ValidateCompensationRegamma.
template <typename T>
FlexTransferLutRgb* KestPbStorage<T>::AllocRrRegamma(uint32_t operation_rate, uint32_t refresh_rate,
                                                     uint32_t dbv, uint32_t temp_low,
                                                     uint32_t temp_high) {
  auto* list = this->message_.mutable_comp_regamma_luts();
  RemoveEntries(list, [&](const pbt::CompensationRegammaSoC& e) {
    if (!e.has_header() || !e.header().has_context_rr()) return false;
    const CompensationRegammaHeader& h = e.header();
    const RrCompensationContext& c = h.context_rr();
    return h.type() == REGAMMA_REFRESH_RATE && h.operation_rate() == operation_rate &&
           h.refresh_rate() == refresh_rate && c.dbv() == dbv && c.temp_low() == temp_low &&
           c.temp_high() == temp_high;
  });
  const int size = list->size();
  try {
    pbt::CompensationRegammaSoC* entry = list->Add();
    CompensationRegammaHeader* header = entry->mutable_header();
    header->set_type(REGAMMA_REFRESH_RATE);
    header->set_operation_rate(operation_rate);
    header->set_refresh_rate(refresh_rate);
    RrCompensationContext* context = header->mutable_context_rr();
    context->set_dbv(dbv);
    context->set_temp_low(temp_low);
    context->set_temp_high(temp_high);
    // Marks the table as present but leaves it empty for the caller to fill. The pointer is lost
    // once a later call with the same five values removes this entry.
    return entry->mutable_regamma_lut();
  } catch (const std::bad_alloc&) {
    if (list->size() > size) list->RemoveLast();
    return nullptr;
  }
}

// Stops at the first bad table, in the order degammas, lms, cgcs, regammas. Map keys are not
// examined, so a malformed cgc key passes here and is skipped by GetCgcs.
template <typename T>
int KestPbStorage<T>::ValidateDqe(const pbt::Dqe& dqe) const {
  for (const auto& [key, lut] : dqe.degammas()) {
    int status = this->ValidateTransferLut1dXy(lut);
    if (status != 0) {
      LOG(ERROR) << "invalid degamma"
                 << " error: " << status;
      return status;
    }
  }
  for (const auto& [key, matrix] : dqe.lms()) {
    int status = this->ValidateTransform(matrix);
    if (status != 0) {
      LOG(ERROR) << "invalid lm"
                 << " error: " << status;
      return status;
    }
  }
  for (const auto& [key, lut] : dqe.cgcs()) {
    if (ValidateCgc(lut) != 0) {
      LOG(ERROR) << "invalid cgc"
                 << " error: " << -22;
      return -22;
    }
  }
  for (const auto& [key, lut] : dqe.regammas()) {
    int status = ValidateRgbTransfer(lut);
    if (status != 0) {
      LOG(ERROR) << "invalid regamma"
                 << " error: " << status;
      return status;
    }
  }
  return 0;
}

// Absent sections count as valid, so an empty message returns 0. The first nonzero status ends the
// walk, and later sections are then not looked at.
template <typename T>
int KestPbStorage<T>::SocGeneralValidate() const {
  const T& m = this->message_;
  if (m.has_dpp()) {
    for (const auto& [key, lut] : m.dpp().eotfs()) {
      int status = this->ValidateTransferLut1dXy(lut);
      if (status != 0) {
        LOG(ERROR) << "invalid eotf"
                   << " error: " << status;
        return status;
      }
    }
    for (const auto& [key, matrix] : m.dpp().gms()) {
      int status = this->ValidateTransform(matrix);
      if (status != 0) {
        LOG(ERROR) << "invalid gm"
                   << " error: " << status;
        return status;
      }
    }
    for (const auto& [key, lut] : m.dpp().oetfs()) {
      int status = this->ValidateTransferLut1dXy(lut);
      if (status != 0) {
        LOG(ERROR) << "invalid oetf"
                   << " error: " << status;
        return status;
      }
    }
  }
  for (const auto& [key, dqe] : m.dqes()) {
    int status = ValidateDqe(dqe);
    if (status != 0) {
      // ValidateDqe has logged which kind of table failed; this line adds the mode it belongs to.
      LOG(ERROR) << "invalid dqe data for bm: " << key << " error: " << status;
      return status;
    }
  }
  if (m.has_display()) {
    int status = ValidateDisplay(m.display());
    if (status != 0) return status;
  }
  for (const auto& [key, lut] : m.lhbm_regammas()) {
    int status = ValidateRgbTransfer(lut);
    if (status != 0) {
      LOG(ERROR) << "invalid lhbm regamma"
                 << " error: " << status;
      return status;
    }
  }
  for (const pbt::CompensationRegammaSoC& entry : m.comp_regamma_luts()) {
    // The helper logs its own reason, so the status is passed on without another message.
    int status = ValidateCompensationRegamma(entry);
    if (status != 0) return status;
  }
  return 0;
}

// The member templates are defined in this .cc, so other translation units can link only against
// what is instantiated here. Another message type needs a line of its own.
template class KestPbStorage<pbt::TavoLumetraCalibration>;

}  // namespace lumetra::proto::kest
