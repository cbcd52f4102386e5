/*
 * Holds a panel's calibration (gamuts, luminance tables, brightness curves, HDR settings) and
 * converts between brightness, nits and DBV with it. Calibration files enter through
 * DisplayData::PopulateFromProto and single values through the service methods; OutputToProto,
 * Dump and the service output methods hand the tables back. A conversion picks the profile of one
 * brightness mode, then follows its curve, or a straight line if it has none. The post-calibration
 * peak derives from gamut and brightness table, so it is computed after both are in place. Public
 * loads and deletes take mutex_; the two Add helpers expect it to be held.
 */
#include "common/display_data.h"

#include <android-base/logging.h>
#include <android-base/stringprintf.h>

#include <algorithm>
#include <cmath>
#include <map>
#include <tuple>

#include "common/lumetra.pb.h"
#include "common/utils.h"

namespace lumetra {

using android::base::StringAppendF;

namespace {

// The modes that have gamuts and a calibrated peak. Their names are the keys of the protobuf maps
// and their numeric values index the gamut and peak arrays, so a further mode would need both a
// name in ModeName and room in those arrays.
constexpr BrightnessMode kCalibratedModes[] = {BrightnessMode::BM_NOMINAL, BrightnessMode::BM_HBM};

// The result is used as an unchecked array index. PopulateFromService, DelGamut and
// CalculatePostCalPeakNits therefore test the mode before they index with it.
size_t ModeIndex(BrightnessMode bm) { return static_cast<size_t>(bm); }

uint32_t ModeValue(BrightnessMode bm) { return static_cast<uint32_t>(bm); }

// These strings are also the map keys of the calibration files, for reading and for writing.
// Changing one would make the profiles and gamuts of existing files impossible to find.
const char* ModeName(BrightnessMode bm) {
  switch (bm) {
    case BrightnessMode::BM_NOMINAL:
      return "BM_NOMINAL";
    case BrightnessMode::BM_HBM:
      return "BM_HBM";
    default:
      return "BM_MAX";
  }
}

// Equal limits pass, so a range may shrink to a single point, and a line drawn over it then has no
// slope.
bool IsValidRange(const DisplayBrightnessRange& r) {
  // Written so that a NaN anywhere fails the test.
  return r.nits_min >= 0.0f && r.brightness_min >= 0.0f && r.nits_max >= r.nits_min &&
         r.dbv_max >= r.dbv_min && r.brightness_max >= r.brightness_min;
}

// A DBV from an interpolated value: rounded to nearest, halves away from
// zero. Negative, NaN, infinite and too large values give no DBV.
std::optional<uint32_t> RoundToDbv(float v) {
  // The cast at the end is undefined for negative or non-finite input, so such values leave here.
  // The sign is tested before rounding: -0.3 is refused although it would round to zero, while 2.5
  // goes on and becomes 3.
  if (!std::isfinite(v) || !(v >= 0.0f)) return std::nullopt;
  const float rounded = std::round(v);
  // The bound is 2 to the power 32. The largest DBV, 4294967295, has no exact float form and would
  // itself round up to this number, so the test has to be a strict comparison with the power of
  // two.
  if (!(rounded < 4294967296.0f)) return std::nullopt;
  return static_cast<uint32_t>(rounded);
}

// Keeps `list` sorted by `key_of`: an entry whose key is already there only
// updates that entry's three luminances, any other is inserted in order.
template <typename Entry, typename KeyOf>
void InsertOrUpdateNits(std::vector<Entry>& list, const Entry& data, KeyOf key_of) {
  // Finds the first entry with a greater key. Keys in the list are unique, so an equal one can
  // only sit directly before that position; one look back decides between update and insertion,
  // and the same position is where a new entry belongs.
  auto it = std::upper_bound(list.begin(), list.end(), data,
                             [&](const Entry& a, const Entry& b) { return key_of(a) < key_of(b); });
  if (it != list.begin() && key_of(*(it - 1)) == key_of(data)) {
    Entry& same = *(it - 1);
    same.cond1_nit = data.cond1_nit;
    same.cond2_nit = data.cond2_nit;
    same.adj_nit = data.adj_nit;
    return;
  }
  list.insert(it, data);
}

// Sorts a file's entries by `key_of` and keeps, of entries with equal keys,
// the last in file order: the list one-by-one insertion would build.
template <typename Entry, typename KeyOf>
void SortKeepingLast(std::vector<Entry>& entries, KeyOf key_of) {
  // The sort must be stable: only then do entries with equal keys stay in file order, which lets
  // the loop below take the last of each run as the latest one.
  std::stable_sort(entries.begin(), entries.end(),
                   [&](const Entry& a, const Entry& b) { return key_of(a) < key_of(b); });
  size_t kept = 0;
  for (size_t i = 0; i < entries.size(); ++i) {
    // Skips an entry when its successor has the same key. Keys 5, 3, 5 sort to 3, 5, 5; the first
    // 5 is skipped and the second kept, which leaves two entries. Since kept never passes i,
    // writing into the same vector cannot destroy an entry that is still to be read.
    if (i + 1 < entries.size() && key_of(entries[i]) == key_of(entries[i + 1])) continue;
    entries[kept++] = entries[i];
  }
  entries.resize(kept);
}

// Merges sorted entries with unique keys into `list` (sorted, unique keys)
// in one pass: an entry whose key is already there replaces its three
// luminances (the key fields are equal, so the whole entry), any other is
// inserted in order. The same result as InsertOrUpdateNits of each entry.
template <typename Entry, typename KeyOf>
void MergeNits(std::vector<Entry>& list, std::vector<Entry>&& incoming, KeyOf key_of) {
  if (incoming.empty()) return;
  // With nothing held yet, the sorted input already is the result and is taken over without
  // copying entries.
  if (list.empty()) {
    list.swap(incoming);
    return;
  }
  std::vector<Entry> merged;
  merged.reserve(list.size() + incoming.size());
  auto a = list.begin();
  auto b = incoming.begin();
  while (a != list.end() && b != incoming.end()) {
    if (key_of(*a) < key_of(*b)) {
      merged.push_back(*a++);
    } else {
      // Here the incoming key is not greater. If it is not smaller either, the two are equal and
      // the held entry is stepped over, so only the incoming one is pushed. Held keys 1, 3 and
      // incoming keys 3, 4 give 1, 3, 4, with the 3 from the incoming list.
      if (!(key_of(*b) < key_of(*a))) ++a;
      merged.push_back(*b++);
    }
  }
  // At most one of the two lists has entries left, and their keys are greater than those already
  // merged, so appending both tails keeps the order.
  merged.insert(merged.end(), a, list.end());
  merged.insert(merged.end(), b, incoming.end());
  list.swap(merged);
}

// Orders by DBV first, which is what allows AdjustLhbmDbv to search a list by DBV alone. The grey
// level only separates entries that share a DBV.
auto LhbmKey(const DisplayData::DbvNitsData& e) { return std::make_tuple(e.dbv, e.grey_level); }

// Both refresh rates are part of the key because all pairs share one vector, whereas the LHBM
// entries are already split by their rates in a map.
auto RefreshRateKey(const DisplayData::RefreshRateNitsData& e) {
  return std::make_tuple(e.refresh_rate1, e.refresh_rate2, e.dbv, e.grey_level);
}

// Turns an undefined interpolation result into no value, so callers have a single failure to test
// for. Infinite values pass through.
std::optional<float> UnlessNan(float v) {
  if (std::isnan(v)) return std::nullopt;
  return v;
}

// Overwrites the whole target, so nothing of an earlier gamut remains. A DBV of 0 in the message
// means that none was given and is held as an empty optional.
void GamutFromProto(const proto::RgbwGamut& in, DisplayData::RgbwGamut& out) {
  auto copy = [](const proto::CieXyz& from, DisplayData::CieXyz& to) {
    to.x = from.x();
    to.y = from.y();
    to.z = from.z();
  };
  copy(in.r(), out.r);
  copy(in.g(), out.g);
  copy(in.b(), out.b);
  copy(in.w(), out.w);
  if (in.dbv() == 0) {
    out.dbv.reset();
  } else {
    out.dbv = in.dbv();
  }
}

}  // namespace

// ---------------------------------------------------------------------------
// Gamuts

bool DisplayData::RgbwGamut::IsUnset() const {
  // A default gamut is the mark for "nothing stored", and the delete methods restore exactly this
  // state. A gamut that has a DBV counts as set even if its colour values are all zero.
  const CieXyz zero{};
  return r == zero && g == zero && b == zero && w == zero && !dbv.has_value();
}

// ---------------------------------------------------------------------------
// Brightness table

void DisplayData::BrightnessProfile::PopulateFromProto(const proto::BrightnessProfile& profile) {
  // Reset on each load because a profile may be filled again in place;
  // DisplayData::PopulateFromProto turns the flag on afterwards for HBM.
  range.brightness_min_exclusive = false;
  // The file holds whole percentages, so 40 becomes a brightness of 0.4. OutputToProto does the
  // reverse.
  range.brightness_min = static_cast<float>(profile.percentage_min()) / 100.0f;
  range.brightness_max = static_cast<float>(profile.percentage_max()) / 100.0f;
  curve.clear();
  if (profile.brightness_curve().empty()) {
    LOG(ERROR) << "PopulateFromProto"
               << ": brightness curve is empty!";
    return;
  }
  curve.reserve(profile.brightness_curve_size());
  for (const auto& point : profile.brightness_curve()) {
    curve.push_back({point.dbv(), point.nits()});
  }
  // The limits are taken from the first and last points without a search for the extremes, so the
  // points have to ascend in both DBV and nits. The binary searches in NitsToDbv and DbvToNits
  // depend on the same order.
  range.dbv_min = curve.front().dbv;
  range.nits_min = curve.front().nits;
  range.dbv_max = curve.back().dbv;
  range.nits_max = curve.back().nits;
}

// Builds profiles without curves from plain ranges, so conversions run along one straight line per
// mode. valid_ is set only if the nominal range passes and the HBM range is either absent or
// passes too. After an invalid HBM range the nominal profile stays stored, but valid_ is not set.
DisplayData::BrightnessTable::BrightnessTable(
    const std::map<BrightnessMode, DisplayBrightnessRange>& ranges) {
  auto nominal = ranges.find(BrightnessMode::BM_NOMINAL);
  if (nominal == ranges.end()) {
    LOG(WARNING) << "BrightnessTable"
                 << ": brightness range for BM_NOMINAL is not found!";
    return;
  }
  if (!IsValidRange(nominal->second)) {
    LOG(ERROR) << "BrightnessTable"
               << ": brightness range for BM_NOMINAL is invalid!";
    return;
  }
  profiles_[BrightnessMode::BM_NOMINAL] = BrightnessProfile{nominal->second, {}};

  auto hbm = ranges.find(BrightnessMode::BM_HBM);
  if (hbm == ranges.end()) {
    valid_ = true;
    return;
  }
  if (!IsValidRange(hbm->second)) {
    LOG(ERROR) << "BrightnessTable"
               << ": brightness range for BM_HBM is invalid!";
    return;
  }
  profiles_[BrightnessMode::BM_HBM] = BrightnessProfile{hbm->second, {}};
  valid_ = true;
}

// Returns the first profile that contains the brightness, or null. With nominal at 0 to 0.5 and an
// HBM profile from 0.5 to 1 whose minimum is exclusive, 0.5 can only be nominal and 0.51 only HBM.
// A NaN fails the comparisons and selects nothing.
const DisplayData::BrightnessTable::ProfileMap::value_type*
DisplayData::BrightnessTable::SelectByBrightness(float brightness) const {
  for (const auto& entry : profiles_) {
    const DisplayBrightnessRange& r = entry.second.range;
    const bool above_min =
        r.brightness_min_exclusive ? brightness > r.brightness_min : brightness >= r.brightness_min;
    if (above_min && brightness <= r.brightness_max) return &entry;
  }
  return nullptr;
}

// Both limits count as inside. Where the nits ranges of two modes touch or overlap, the profile
// that comes first in the map's order is taken.
const DisplayData::BrightnessTable::ProfileMap::value_type*
DisplayData::BrightnessTable::SelectByNits(float nits) const {
  for (const auto& entry : profiles_) {
    const DisplayBrightnessRange& r = entry.second.range;
    if (nits >= r.nits_min && nits <= r.nits_max) return &entry;
  }
  return nullptr;
}

// A DBV in a gap between the modes or beyond them selects nothing. DbvToNits differs here: it is
// given the mode, and with a curve it answers such a DBV with an end point.
const DisplayData::BrightnessTable::ProfileMap::value_type*
DisplayData::BrightnessTable::SelectByDbv(uint32_t dbv) const {
  for (const auto& entry : profiles_) {
    const DisplayBrightnessRange& r = entry.second.range;
    if (dbv >= r.dbv_min && dbv <= r.dbv_max) return &entry;
  }
  return nullptr;
}

// The reference points into profiles_ and is good only while that profile remains. A panel load
// that erases the HBM profile ends the life of a reference to it.
std::optional<std::reference_wrapper<const DisplayBrightnessRange>>
DisplayData::BrightnessTable::GetBrightnessRange(BrightnessMode bm) const {
  auto it = profiles_.find(bm);
  if (it == profiles_.end()) return std::nullopt;
  return std::cref(it->second.range);
}

// bm is an output: the mode whose profile was used, or BM_MAX if none contains the brightness. The
// line runs between the limits of the profile and ignores its curve: with brightness 0 to 0.5 and
// 2 to 602 nits, 0.25 gives 302 nits.
std::optional<float> DisplayData::BrightnessTable::BrightnessToNits(float brightness,
                                                                    BrightnessMode& bm) const {
  const auto* selected = SelectByBrightness(brightness);
  if (selected == nullptr) {
    bm = BrightnessMode::BM_MAX;
    return std::nullopt;
  }
  bm = selected->first;
  const DisplayBrightnessRange& r = selected->second.range;
  return UnlessNan(utils::LinearInterpolation(brightness, r.brightness_min, r.brightness_max,
                                              r.nits_min, r.nits_max));
}

// Goes by way of nits because brightness is linear in nits, while DBV may follow a curve. The mode
// found in the first step is passed on, since a second selection by nits could land in the other
// profile where their ranges meet.
std::optional<uint32_t> DisplayData::BrightnessTable::BrightnessToDbv(float brightness) const {
  BrightnessMode bm = BrightnessMode::BM_MAX;
  const std::optional<float> nits = BrightnessToNits(brightness, bm);
  if (!nits) return std::nullopt;
  return NitsToDbv(bm, *nits);
}

// Inverts the line of BrightnessToNits: with brightness 0 to 0.5 and 2 to 602 nits, 302 nits gives
// 0.25. The profile is chosen from the nits alone, as the caller names no mode.
std::optional<float> DisplayData::BrightnessTable::NitsToBrightness(float nits) const {
  const auto* selected = SelectByNits(nits);
  if (selected == nullptr) return std::nullopt;
  const DisplayBrightnessRange& r = selected->second.range;
  return UnlessNan(
      utils::LinearInterpolation(nits, r.nits_min, r.nits_max, r.brightness_min, r.brightness_max));
}

// Takes the steps of BrightnessToDbv in reverse: first the curve from DBV to nits, then the
// straight line from nits to brightness.
std::optional<float> DisplayData::BrightnessTable::DbvToBrightness(uint32_t dbv) const {
  const auto* selected = SelectByDbv(dbv);
  if (selected == nullptr) return std::nullopt;
  const std::optional<float> nits = DbvToNits(selected->first, dbv);
  if (!nits) return std::nullopt;
  return NitsToBrightness(*nits);
}

// Converts within the given mode only. Without a curve the line between the range limits is used;
// with one, the segment that encloses the value. Beyond the ends of a curve the nearer end point
// is returned with a warning, so the curve is never extended.
std::optional<uint32_t> DisplayData::BrightnessTable::NitsToDbv(BrightnessMode bm,
                                                                float nits) const {
  auto it = profiles_.find(bm);
  if (it == profiles_.end()) return std::nullopt;
  const BrightnessProfile& profile = it->second;
  const DisplayBrightnessRange& r = profile.range;
  if (profile.curve.empty()) {
    return RoundToDbv(utils::LinearInterpolation(nits, r.nits_min, r.nits_max,
                                                 static_cast<float>(r.dbv_min),
                                                 static_cast<float>(r.dbv_max)));
  }
  const auto& curve = profile.curve;
  // Exact hits on the end points are answered before the search. Otherwise a value equal to the
  // first point would make lower_bound return begin and be reported as out of range.
  if (nits == curve.front().nits) return curve.front().dbv;
  if (nits == curve.back().nits) return curve.back().dbv;
  // No point of the curve answers a NaN.
  if (std::isnan(nits)) return std::nullopt;

  // Finds the first point with at least the wanted nits, which needs points in ascending nits.
  // With points of DBV 100 at 10 nits and DBV 200 at 30 nits, 15 nits finds the second point, and
  // a quarter of the way along the segment gives DBV 125.
  auto point = std::lower_bound(curve.begin(), curve.end(), nits,
                                [](const BrightnessCurvePoint& p, float n) { return p.nits < n; });
  if (point == curve.end()) {
    LOG(WARNING) << "NitsToDbv"
                 << ": out of range nits " << nits << " found. Return dbv " << curve.back().dbv;
    return curve.back().dbv;
  }
  // Equality with the first point was handled above, so begin means that the value lies below the
  // curve. Returning here also guarantees that a previous point exists for the interpolation.
  if (point == curve.begin()) {
    LOG(WARNING) << "NitsToDbv"
                 << ": out of range nits " << nits << " found. Return dbv " << curve.front().dbv;
    return curve.front().dbv;
  }
  const size_t index = static_cast<size_t>(point - curve.begin());
  LOG(DEBUG) << "NitsToDbv"
             << ":"
             << " index=" << index << " curve.nits=" << point->nits << " curve.dbv=" << point->dbv;
  // lower_bound makes the previous point lie strictly below the wanted nits and this one at or
  // above them, so the segment cannot have zero width even if the curve repeats a value.
  const BrightnessCurvePoint& prev = *(point - 1);
  return RoundToDbv(utils::LinearInterpolation(
      nits, prev.nits, point->nits, static_cast<float>(prev.dbv), static_cast<float>(point->dbv)));
}

// The counterpart of NitsToDbv, with the same handling of missing curves and of values beyond the
// ends, but the result is not rounded. With points of DBV 100 at 10 nits and DBV 200 at 30 nits,
// DBV 125 gives 15 nits.
std::optional<float> DisplayData::BrightnessTable::DbvToNits(BrightnessMode bm,
                                                             uint32_t dbv) const {
  auto it = profiles_.find(bm);
  if (it == profiles_.end()) return std::nullopt;
  const BrightnessProfile& profile = it->second;
  const DisplayBrightnessRange& r = profile.range;
  if (profile.curve.empty()) {
    return UnlessNan(
        utils::LinearInterpolation(static_cast<float>(dbv), static_cast<float>(r.dbv_min),
                                   static_cast<float>(r.dbv_max), r.nits_min, r.nits_max));
  }
  const auto& curve = profile.curve;
  if (dbv == curve.front().dbv) return curve.front().nits;
  if (dbv == curve.back().dbv) return curve.back().nits;

  // This search goes by DBV, so here the points must ascend in DBV.
  auto point =
      std::lower_bound(curve.begin(), curve.end(), dbv,
                       [](const BrightnessCurvePoint& p, uint32_t d) { return p.dbv < d; });
  if (point == curve.end()) {
    LOG(WARNING) << "DbvToNits"
                 << ": out of range dbv " << dbv << " found. Return nits " << curve.back().nits;
    return curve.back().nits;
  }
  if (point == curve.begin()) {
    LOG(WARNING) << "DbvToNits"
                 << ": out of range dbv " << dbv << " found. Return nits " << curve.front().nits;
    return curve.front().nits;
  }
  const size_t index = static_cast<size_t>(point - curve.begin());
  LOG(DEBUG) << "DbvToNits"
             << ":"
             << " index=" << index << " curve.nits=" << point->nits << " curve.dbv=" << point->dbv;
  const BrightnessCurvePoint& prev = *(point - 1);
  return UnlessNan(utils::LinearInterpolation(static_cast<float>(dbv), static_cast<float>(prev.dbv),
                                              static_cast<float>(point->dbv), prev.nits,
                                              point->nits));
}

// ---------------------------------------------------------------------------
// Panel data

DisplayData::DisplayData(const std::map<BrightnessMode, DisplayBrightnessRange>& brightness_ranges)
    : config_sources_({ConfigTypeID::PostCalGamut}), brightness_table_(brightness_ranges) {}

// Adds one file to what is held. Nits entries merge by key and refresh-rate ranges are appended,
// while gamuts, brightness profiles and HDR settings replace the held ones where the file has
// them. A file loaded later therefore wins, apart from the factory rule for post-calibration
// gamuts.
void DisplayData::PopulateFromProto(const proto::Display& display, CalFileSourceType source) {
  // The nits entries are sorted before the lock is taken; under it they are
  // only merged into the tables, in time linear in the entries.
  std::map<DisplayContextKey, std::vector<DbvNitsData>> lhbm;
  // The file lists the entries flat, each with its own rates; they are grouped here because a
  // separate table is held for each pair of rates.
  for (const auto& e : display.lhbm_nits()) {
    lhbm[DisplayContextKey{e.operation_rate(), e.refresh_rate()}].push_back(
        {e.dbv(), e.grey_level(), e.cond1_nit(), e.cond2_nit(), e.adj_nit()});
  }
  // MergeNits relies on sorted lists with unique keys. If a file gives the same DBV and grey level
  // twice for one pair of rates, the later entry wins.
  for (auto& [key, list] : lhbm) SortKeepingLast(list, LhbmKey);
  std::vector<RefreshRateNitsData> refresh_rate;
  refresh_rate.reserve(static_cast<size_t>(display.refresh_rate_nits_size()));
  for (const auto& e : display.refresh_rate_nits()) {
    const auto& b = e.brightness();
    refresh_rate.push_back({e.refresh_rate1(), e.refresh_rate2(), b.dbv(), b.grey_level(),
                            b.cond1_nit(), b.cond2_nit(), b.adj_nit()});
  }
  SortKeepingLast(refresh_rate, RefreshRateKey);

  std::lock_guard<std::mutex> lock(mutex_);

  // Gamuts. Once a factory file supplied post-calibration gamuts, no other
  // kind of file replaces them (for either mode).
  bool post_cal_taken = false;
  for (BrightnessMode bm : kCalibratedModes) {
    const std::string key = ModeName(bm);
    auto pre = display.pre_cal_gamuts().find(key);
    if (pre != display.pre_cal_gamuts().end()) {
      GamutFromProto(pre->second, pre_cal_gamuts_[ModeIndex(bm)]);
    }
    auto post = display.post_cal_gamuts().find(key);
    if (post != display.post_cal_gamuts().end()) {
      const auto& sources = config_sources_.Sources(ConfigTypeID::PostCalGamut);
      if (source != CalFileSourceType::Factory && sources.count(CalFileSourceType::Factory) != 0) {
        continue;
      }
      GamutFromProto(post->second, post_cal_gamuts_[ModeIndex(bm)]);
      post_cal_taken = true;
    }
  }
  // Recorded only if a gamut was really stored. A factory file without post-calibration gamuts
  // thus does not keep later files from supplying them.
  if (post_cal_taken) config_sources_.AddConfigSource(ConfigTypeID::PostCalGamut, source);

  // The index operator creates an empty table for a pair of rates seen for the first time, and
  // MergeNits then takes the new list over whole.
  for (auto& [key, list] : lhbm) MergeNits(lhbm_nits_[key], std::move(list), LhbmKey);
  MergeNits(refresh_rate_nits_, std::move(refresh_rate), RefreshRateKey);

  for (const auto& e : display.rr_dbv_ranges()) {
    // Only a reversed range is dropped, and loading goes on with the next one. Equal limits are
    // kept as a range of one DBV.
    if (e.dbv_high() < e.dbv_low()) {
      LOG(WARNING) << "discard rr dbv range " << e.rr() << "[" << e.dbv_low() << ", "
                   << e.dbv_high() << "]";
      continue;
    }
    rr_dbv_ranges_.push_back({e.rr(), e.dbv_low(), e.dbv_high()});
  }

  if (!display.panels().empty()) {
    const proto::Panel* panel = nullptr;
    for (const auto& p : display.panels()) {
      // The first panel whose revision list contains this word is used, and later matches are not
      // looked at. OutputToProto writes the same word so that a saved table is found again.
      if (std::find(p.rev_list().begin(), p.rev_list().end(), "default") != p.rev_list().end()) {
        panel = &p;
        break;
      }
    }
    if (panel == nullptr) {
      LOG(INFO) << "PopulateFromProto"
                << ": no matching panel found for "
                << "default"
                << ", using default panel config";
      LOG(ERROR) << "no panel config available!";
    } else {
      const auto& table = panel->brightness_table();
      auto nominal = table.find(ModeName(BrightnessMode::BM_NOMINAL));
      if (nominal == table.end()) {
        // A file that passed validation always has it; never fill a table
        // without its nominal profile.
        LOG(ERROR) << "PopulateFromProto"
                   << ": no BM_NOMINAL brightness profile in panel config";
      } else {
        auto& profiles = brightness_table_.Profiles();
        // Fills the profile in place, so a range handed to the constructor gives way to the
        // panel's own curve and limits.
        profiles[BrightnessMode::BM_NOMINAL].PopulateFromProto(nominal->second);
        auto hbm = table.find(ModeName(BrightnessMode::BM_HBM));
        if (hbm == table.end()) {
          // Without this an HBM profile from an earlier source would stay next to the new nominal
          // one, and conversions would mix two configurations.
          profiles.erase(BrightnessMode::BM_HBM);
        } else {
          BrightnessProfile& profile = profiles[BrightnessMode::BM_HBM];
          // Has to come before the flag is set, because it resets brightness_min_exclusive to
          // false.
          profile.PopulateFromProto(hbm->second);
          // A brightness equal to the HBM minimum stays nominal.
          profile.range.brightness_min_exclusive = true;
        }
        brightness_table_.SetValid(true);
      }
    }
  }

  if (display.has_hdr_config()) {
    const auto& in = display.hdr_config();
    // Built on the side and installed as a whole at the end, so a setting missing from this file
    // does not linger from an earlier one.
    auto config = std::make_unique<HdrConfig>();
    // The caps stay empty when the file has none, which lets OutputToProto tell missing caps from
    // caps of zero.
    if (in.has_hdr_nits_cap()) {
      const auto& cap = in.hdr_nits_cap();
      config->hdr_nits_cap = HdrNitsCap{cap.min_hlg_nits_cap(), cap.max_hlg_nits_cap(),
                                        cap.min_st2084_nits_cap(), cap.max_st2084_nits_cap()};
    }
    config->hdr10_ootf.reserve(in.hdr10_ootf_size());
    for (const auto& e : in.hdr10_ootf()) config->hdr10_ootf.push_back({e.in(), e.out()});
    config->ambient_tuning_lut.reserve(in.ambient_tuning_lut_size());
    for (const auto& e : in.ambient_tuning_lut()) {
      AmbientTuningLut lut;
      lut.lux = e.lux();
      lut.nits_min = e.nits_cap().nits_min();
      lut.nits_max = e.nits_cap().nits_max();
      lut.gain_factor_10plus = e.gain_factor_10plus();
      // A tuning curve is held as two parallel arrays: the same index in both makes one point, so
      // they have to grow together.
      lut.in.reserve(e.tuning_lut_entry_size());
      lut.out.reserve(e.tuning_lut_entry_size());
      for (const auto& point : e.tuning_lut_entry()) {
        lut.in.push_back(point.in());
        lut.out.push_back(point.out());
      }
      config->ambient_tuning_lut.push_back(std::move(lut));
    }
    hdr_config_ = std::move(config);
  }

  // Comes last because the peak depends on the white values and on the brightness table, and this
  // file may have changed either. The atomics let a peak be read without mutex_; relaxed order
  // keeps each value whole but says nothing about when other data becomes visible.
  post_cal_peak_nits_[0].store(CalculatePostCalPeakNits(BrightnessMode::BM_NOMINAL),
                               std::memory_order_relaxed);
  post_cal_peak_nits_[1].store(CalculatePostCalPeakNits(BrightnessMode::BM_HBM),
                               std::memory_order_relaxed);
}

// The caller must hold mutex_. It is not taken here because PopulateLhbmNitsFromService already
// has it, and a std::mutex must not be locked twice by one thread. Rates seen for the first time
// get a new table.
void DisplayData::AddLhbmNitsData(uint32_t operation_rate, uint32_t refresh_rate,
                                  const DbvNitsData& data) {
  InsertOrUpdateNits(lhbm_nits_[DisplayContextKey{operation_rate, refresh_rate}], data, LhbmKey);
}

// Needs mutex_ held by the caller, like AddLhbmNitsData. An update never moves the entry, because
// the fields that form the key stay the same.
void DisplayData::AddRefreshRateNitsData(const RefreshRateNitsData& data) {
  InsertOrUpdateNits(refresh_rate_nits_, data, RefreshRateKey);
}

// Writes the data in the form PopulateFromProto reads. The message is added to and not cleared
// first, so repeated fields that already have entries would keep them next to the new ones.
int DisplayData::OutputToProto(proto::Display& display) const {
  std::lock_guard<std::mutex> lock(mutex_);
  for (BrightnessMode bm : kCalibratedModes) {
    const std::string key = ModeName(bm);
    const RgbwGamut& pre = pre_cal_gamuts_[ModeIndex(bm)];
    // The test comes before the map access because indexing a protobuf map creates the entry; an
    // unset gamut would otherwise be saved as zeros.
    if (!pre.IsUnset()) OutputGamutToProto(pre, (*display.mutable_pre_cal_gamuts())[key]);
    const RgbwGamut& post = post_cal_gamuts_[ModeIndex(bm)];
    if (!post.IsUnset()) OutputGamutToProto(post, (*display.mutable_post_cal_gamuts())[key]);
  }
  for (const auto& [key, list] : lhbm_nits_) {
    // The rates are repeated in each entry, since the message has no grouping; loading sorts the
    // entries back into their tables.
    for (const DbvNitsData& e : list) {
      proto::DbvBrightness* out = display.add_lhbm_nits();
      out->set_operation_rate(key.operation_rate);
      out->set_refresh_rate(key.refresh_rate);
      out->set_dbv(e.dbv);
      out->set_grey_level(e.grey_level);
      out->set_cond1_nit(e.cond1_nit);
      out->set_cond2_nit(e.cond2_nit);
      out->set_adj_nit(e.adj_nit);
    }
  }
  for (const RefreshRateNitsData& e : refresh_rate_nits_) {
    proto::RrDbvBrightness* out = display.add_refresh_rate_nits();
    out->set_refresh_rate1(e.refresh_rate1);
    out->set_refresh_rate2(e.refresh_rate2);
    proto::DbvBrightness* b = out->mutable_brightness();
    b->set_dbv(e.dbv);
    b->set_grey_level(e.grey_level);
    b->set_cond1_nit(e.cond1_nit);
    b->set_cond2_nit(e.cond2_nit);
    b->set_adj_nit(e.adj_nit);
  }
  // The refresh-rate DBV ranges are not written: a load appends a file's
  // ranges to those held, so saved ranges would come back twice and shadow
  // those of a later panel configuration. What else a panel configuration
  // brought is written in the form its loader reads; a later panel
  // configuration replaces it on load.
  // Profiles from a file carry a curve; those made from the composer's
  // ranges do not and are not written.
  const auto& profiles = brightness_table_.Profiles();
  auto nominal = profiles.find(BrightnessMode::BM_NOMINAL);
  // The loader ignores a panel that has no nominal profile, so the panel is written only when the
  // nominal profile has a curve to save.
  if (nominal != profiles.end() && !nominal->second.curve.empty()) {
    proto::Panel* panel = display.add_panels();
    panel->add_rev_list("default");
    for (const auto& [bm, profile] : profiles) {
      if (profile.curve.empty()) continue;
      proto::BrightnessProfile& out = (*panel->mutable_brightness_table())[ModeName(bm)];
      // Percentages divided by 100 are mostly inexact as floats, and the product may land just
      // below the whole number. Rounding brings 0.4 back to 40, where truncation could lose a
      // percent.
      out.set_percentage_min(
          static_cast<uint32_t>(std::lround(profile.range.brightness_min * 100)));
      out.set_percentage_max(
          static_cast<uint32_t>(std::lround(profile.range.brightness_max * 100)));
      for (const BrightnessCurvePoint& point : profile.curve) {
        proto::BrightnessCurvePoint* p = out.add_brightness_curve();
        p->set_dbv(point.dbv);
        p->set_nits(point.nits);
      }
    }
  }
  if (hdr_config_ != nullptr) {
    proto::HdrConfig* out = display.mutable_hdr_config();
    if (hdr_config_->hdr_nits_cap) {
      const HdrNitsCap& cap = *hdr_config_->hdr_nits_cap;
      proto::HdrNitsCap* c = out->mutable_hdr_nits_cap();
      c->set_min_hlg_nits_cap(cap.min_hlg_nits_cap);
      c->set_max_hlg_nits_cap(cap.max_hlg_nits_cap);
      c->set_min_st2084_nits_cap(cap.min_st2084_nits_cap);
      c->set_max_st2084_nits_cap(cap.max_st2084_nits_cap);
    }
    for (const OotfEntry& e : hdr_config_->hdr10_ootf) {
      proto::LutEntry* entry = out->add_hdr10_ootf();
      entry->set_in(e.in);
      entry->set_out(e.out);
    }
    for (const AmbientTuningLut& lut : hdr_config_->ambient_tuning_lut) {
      proto::AmbientConfig* config = out->add_ambient_tuning_lut();
      config->set_lux(lut.lux);
      config->mutable_nits_cap()->set_nits_min(lut.nits_min);
      config->mutable_nits_cap()->set_nits_max(lut.nits_max);
      config->set_gain_factor_10plus(lut.gain_factor_10plus);
      // Stops at the end of the shorter array, so each written point has both an input and an
      // output.
      for (size_t i = 0; i < lut.in.size() && i < lut.out.size(); ++i) {
        proto::LutEntry* entry = config->add_tuning_lut_entry();
        entry->set_in(lut.in[i]);
        entry->set_out(lut.out[i]);
      }
    }
  }
  return 0;
}

void DisplayData::OutputGamutToProto(const RgbwGamut& gamut, proto::RgbwGamut& out) {
  auto copy = [](const CieXyz& from, proto::CieXyz* to) {
    to->set_x(from.x);
    to->set_y(from.y);
    to->set_z(from.z);
  };
  copy(gamut.r, out.mutable_r());
  copy(gamut.g, out.mutable_g());
  copy(gamut.b, out.mutable_b());
  copy(gamut.w, out.mutable_w());
  // In a fresh message the field keeps its default of 0 when there is no DBV, and GamutFromProto
  // reads 0 as none, so the absence survives saving and loading.
  if (gamut.dbv) out.set_dbv(*gamut.dbv);
}

// Works out the white luminance at the mode's highest DBV from a measurement that may have been
// taken at a lower one. Where the calculation is not possible the measurement itself is returned.
// An unset gamut gives 0, which GetPostCalNits treats as no value. The callers hold mutex_, as
// gamuts and table are both read.
float DisplayData::CalculatePostCalPeakNits(BrightnessMode bm) const {
  if (bm != BrightnessMode::BM_NOMINAL && bm != BrightnessMode::BM_HBM) {
    LOG(ERROR) << "CalculatePostCalPeakNits"
               << ": unsupported bm " << ModeValue(bm);
    return 0.0f;
  }
  const RgbwGamut& g = post_cal_gamuts_[ModeIndex(bm)];
  const float y = g.w.y;
  // Without a DBV the white counts as measured at the maximum, which is how Dump prints it, so it
  // already is the peak.
  if (!g.dbv) return y;
  auto range = brightness_table_.GetBrightnessRange(bm);
  if (!range) {
    LOG(ERROR) << "CalculatePostCalPeakNits"
               << ": brightness ranges not available for bm =" << ModeValue(bm);
    return y;
  }
  const DisplayBrightnessRange& r = range->get();
  if (*g.dbv == r.dbv_max) return y;
  const std::optional<float> n = brightness_table_.DbvToNits(bm, *g.dbv);
  // The uncalibrated luminance at the measuring DBV gives the line its second point; without a
  // usable one nothing can be extended.
  if (!n || *n == 0.0f) return y;
  // Extends the line through the minimum, which calibration leaves unchanged, and the measured
  // point up to nits_max. With limits of 2 and 202 nits and 112 measured where 102 were expected,
  // the slope is 110 / 100 = 1.1, and the peak is 2 + 1.1 * 200 = 222.
  const float result = utils::LinearInterpolation(r.nits_max, *n, r.nits_min, y, r.nits_min);
  // The line is undefined when the measuring luminance is the minimum
  // itself; keep the measurement then.
  if (!std::isfinite(result)) return y;
  LOG(INFO) << "CalculatePostCalPeakNits"
            << " min_dbv " << r.dbv_min << " measure_dbv " << *g.dbv << " measure_nits " << y
            << " max_dbv " << r.dbv_max << " result " << result;
  return result;
}

// Looks up the uncalibrated nits of the DBV, then rescales them so that nits_min stays and
// nits_max becomes the calibrated peak. With limits of 2 and 202 and a peak of 222, a DBV worth
// 102 nits gives 2 + 220 * 100 / 200 = 112. No value is returned if the mode has no profile or the
// DBV converts to no nits or to 0.
std::optional<float> DisplayData::GetPostCalNits(BrightnessMode bm, uint32_t dbv) const {
  auto range = brightness_table_.GetBrightnessRange(bm);
  if (!range) {
    LOG(ERROR) << "GetPostCalNits"
               << ": brightness ranges not available for bm =" << ModeValue(bm);
    return std::nullopt;
  }
  const DisplayBrightnessRange& r = range->get();
  // std::clamp is undefined when its lower bound exceeds the upper one; the inner max rules that
  // out even for a table whose limits are reversed.
  const uint32_t clamped = std::clamp(dbv, r.dbv_min, std::max(r.dbv_min, r.dbv_max));
  const std::optional<float> n = brightness_table_.DbvToNits(bm, clamped);
  if (!n || *n == 0.0f) {
    LOG(ERROR) << "GetPostCalNits"
               << ": failed to convert dbv " << clamped << " to nits!";
    return std::nullopt;
  }
  // A peak that is not a finite number (from a NaN or infinite white
  // measurement) counts as no value, like 0.
  const float stored = post_cal_peak_nits_[ModeIndex(bm)].load(std::memory_order_relaxed);
  const float peak = stored != 0.0f && std::isfinite(stored) ? stored : r.nits_max;
  // A range of a single luminance leaves no line to interpolate along, so the peak itself is the
  // answer.
  if (r.nits_max == r.nits_min) return peak;
  const float cal = utils::LinearInterpolation(*n, r.nits_max, r.nits_min, peak, r.nits_min);
  LOG(DEBUG) << "GetPostCalNits"
             << " nits_min " << r.nits_min << " peak_nits " << peak << " uncal_nits " << *n
             << " cal_nits " << cal;
  return cal;
}

void DisplayData::LogNoLhbmMatch(uint32_t operation_rate, uint32_t refresh_rate) {
  LOG(WARNING) << "FindLhbmDbvNits"
               << ": no match found for (op_hz,hz)=(" << operation_rate << "," << refresh_rate
               << ")";
}

// Corrects a DBV by the ratio between two luminances of the nearest measured entry: DBV to nits,
// scaled, and back to DBV in the same mode. Whenever a step has no data or no result, the DBV
// comes back unchanged, so callers always get a usable value.
uint32_t DisplayData::AdjustLhbmDbv(BrightnessMode bm, uint32_t operation_rate,
                                    uint32_t refresh_rate, uint32_t dbv) const {
  std::lock_guard<std::mutex> lock(mutex_);
  const std::vector<DbvNitsData>* list = FindLhbmDbvNits(operation_rate, refresh_rate);
  if (list == nullptr || list->empty()) return dbv;

  // Nearest entry by DBV; a tie goes to the higher one. Differences are
  // signed so that a DBV beyond the last entry keeps the last entry.
  auto it = std::lower_bound(list->begin(), list->end(), dbv,
                             [](const DbvNitsData& e, uint32_t d) { return e.dbv < d; });
  // lower_bound returns end for a DBV beyond the last entry; the index is then moved back to the
  // last one so that it can be read.
  size_t k = it == list->end() ? list->size() - 1 : static_cast<size_t>(it - list->begin());
  if (k > 0) {
    // With entries at 100 and 200, DBV 140 is 60 below the upper and 40 above the lower, so the
    // lower is taken; at 150 the distances are equal and 200 stays. For DBV 300 the first
    // difference is -100, which unsigned arithmetic would turn into a huge distance.
    const int64_t above = static_cast<int64_t>((*list)[k].dbv) - static_cast<int64_t>(dbv);
    const int64_t below = static_cast<int64_t>(dbv) - static_cast<int64_t>((*list)[k - 1].dbv);
    if (above > below) --k;
  }
  const DbvNitsData& entry = (*list)[k];
  // A zero in adj_nit would mean a division by zero, and a zero in cond1_nit would scale any
  // luminance to nothing, so neither is used for a correction.
  if (entry.cond1_nit == 0.0f || entry.adj_nit == 0.0f) return dbv;

  const std::optional<float> nits = brightness_table_.DbvToNits(bm, dbv);
  if (!nits) return dbv;
  // With cond1_nit 100 and adj_nit 110, a DBV worth 220 nits is aimed at 100 * 220 / 110 = 200
  // nits.
  const float target = (entry.cond1_nit * *nits) / entry.adj_nit;
  return brightness_table_.NitsToDbv(bm, target).value_or(dbv);
}

// Unset gamuts print nothing. A missing DBV is shown as max, the meaning CalculatePostCalPeakNits
// gives it.
void DisplayData::DumpGamut(std::string& out, uint32_t mode, const std::string& name,
                            const RgbwGamut& g) {
  if (g.IsUnset()) return;
  StringAppendF(&out, "\t\t\t bm: %d, %s, r(%f, %f, %f) g(%f, %f, %f) b(%f, %f, %f) w(%f, %f, %f)",
                static_cast<int>(mode), name.c_str(), g.r.x, g.r.y, g.r.z, g.g.x, g.g.y, g.g.z,
                g.b.x, g.b.y, g.b.z, g.w.x, g.w.y, g.w.z);
  if (g.dbv) {
    StringAppendF(&out, " dbv: %d\n", static_cast<int>(*g.dbv));
  } else {
    out += " dbv: max\n";
  }
}

// Appends to the text already in out. The lock is held from start to end, so the sections show one
// state of the tables and not a mixture from before and after a load.
void DisplayData::Dump(std::string& out, bool verbose) const {
  std::lock_guard<std::mutex> lock(mutex_);
  out += "\t\t\tDisplay Gamut:\n";
  config_sources_.DumpSource(out, "\t\t\tSource(post_cal):", ConfigTypeID::PostCalGamut);
  for (uint32_t mode = 0; mode < 2; ++mode) {
    DumpGamut(out, mode, "pre_cal", pre_cal_gamuts_[mode]);
    DumpGamut(out, mode, "post_cal", post_cal_gamuts_[mode]);
    StringAppendF(&out, "\t\t\t bm: %d, post_cal_peak_nits_: %f\n", static_cast<int>(mode),
                  static_cast<double>(post_cal_peak_nits_[mode].load(std::memory_order_relaxed)));
  }

  out += "\t\t\tLhbm data:\n";
  for (const auto& [key, list] : lhbm_nits_) {
    StringAppendF(&out, "\t\t\toperation_rate %d, refresh_rate %d:\n",
                  static_cast<int>(key.operation_rate), static_cast<int>(key.refresh_rate));
    for (const DbvNitsData& e : list) {
      StringAppendF(&out, "\t\t\t dbv %d, grey level %d, normal nit %f, lhbm nit %f, adj nit %f\n",
                    static_cast<int>(e.dbv), static_cast<int>(e.grey_level), e.cond1_nit,
                    e.cond2_nit, e.adj_nit);
    }
  }

  out += "\t\t\tRefreshRate data:\n";
  for (const RefreshRateNitsData& e : refresh_rate_nits_) {
    StringAppendF(&out,
                  "\t\t\trefresh_rate (%d, %d), dbv %d, grey level %d, normal nit %f, lhbm nit "
                  "%f, adj nit %f\n",
                  static_cast<int>(e.refresh_rate1), static_cast<int>(e.refresh_rate2),
                  static_cast<int>(e.dbv), static_cast<int>(e.grey_level), e.cond1_nit, e.cond2_nit,
                  e.adj_nit);
  }

  out += "\t\t\tRefreshRate dbv range:\n";
  for (const RrDbvRange& e : rr_dbv_ranges_) {
    StringAppendF(&out, "\t\t\t rr %d, dbv[%d, %d]\n", static_cast<int>(e.rr),
                  static_cast<int>(e.dbv_low), static_cast<int>(e.dbv_high));
  }

  out += "\t\t\tBrightness table:\n";
  for (const auto& [bm, profile] : brightness_table_.Profiles()) {
    const DisplayBrightnessRange& r = profile.range;
    StringAppendF(&out, "\t\t\t%s:\n", ModeName(bm));
    StringAppendF(&out, "\t\t\t\tnits_min: %f\n", r.nits_min);
    StringAppendF(&out, "\t\t\t\tnits_max: %f\n", r.nits_max);
    StringAppendF(&out, "\t\t\t\tdbv_min: %d\n", static_cast<int>(r.dbv_min));
    StringAppendF(&out, "\t\t\t\tdbv_max: %d\n", static_cast<int>(r.dbv_max));
    StringAppendF(&out, "\t\t\t\tbrightness_min: %f\n", r.brightness_min);
    StringAppendF(&out, "\t\t\t\tbrightness_max: %f\n", r.brightness_max);
    StringAppendF(&out, "\t\t\t\tcurve size: %d\n", static_cast<int>(profile.curve.size()));
    // The verbose form prints the points of the curve, the short form only its two ends. front and
    // back need at least one point, hence the test for an empty curve in the short form.
    if (verbose) {
      out += "\t\t\t\tcurve data(dbv,nits): ";
      for (const BrightnessCurvePoint& p : profile.curve) {
        StringAppendF(&out, "(%u,%f)", p.dbv, p.nits);
      }
      out += "\n";
    } else if (!profile.curve.empty()) {
      StringAppendF(&out, "\t\t\t\tcurve[0].dbv: %d\n",
                    static_cast<int>(profile.curve.front().dbv));
      StringAppendF(&out, "\t\t\t\tcurve[0].nits: %f\n", profile.curve.front().nits);
      StringAppendF(&out, "\t\t\t\tcurve[size-1].dbv: %d\n",
                    static_cast<int>(profile.curve.back().dbv));
      StringAppendF(&out, "\t\t\t\tcurve[size-1].nits: %f\n", profile.curve.back().nits);
    }
  }
}

// ---------------------------------------------------------------------------
// Calibration service access

int DisplayData::PopulateFromService(BrightnessMode bm, GamutType type,
                                     const svc::DisplayGamut& gamut) {
  // All checks come before the lock and before the target is touched, so a refused request leaves
  // the stored gamut as it was. Each refusal returns -22.
  const uint32_t type_value = static_cast<uint32_t>(type);
  // Exactly one gamut is written here, so the value 2, which OutputToService takes as a request
  // for both, is refused for the mode and for the type.
  if (ModeValue(bm) > ModeValue(BrightnessMode::BM_HBM) || type_value > 1) {
    LOG(ERROR) << "invalid gamut type or bm";
    return -22;
  }
  // The service checks the view first; a view that does not hold twelve
  // values inside its request is refused here too rather than read.
  if (gamut.values.data == nullptr || gamut.values.size < 12 || !gamut.values.Valid()) {
    LOG(ERROR) << "invalid gamut values";
    return -22;
  }
  // Every value must be a finite single-precision number; a NaN or an
  // infinite white luminance would make the calibrated peak meaningless.
  float v[12];
  for (uint32_t i = 0; i < 12; ++i) {
    // The values are tested after narrowing, so a number such as 1e39, finite in double precision
    // but beyond the range of a float, is caught as well. They are collected in a local array so
    // that a bad last value cannot leave a half-written gamut.
    v[i] = static_cast<float>(gamut.values[i]);
    if (!std::isfinite(v[i])) {
      LOG(ERROR) << "invalid gamut values";
      return -22;
    }
  }
  std::lock_guard<std::mutex> lock(mutex_);
  RgbwGamut& target =
      type_value == 0 ? pre_cal_gamuts_[ModeIndex(bm)] : post_cal_gamuts_[ModeIndex(bm)];
  // The order, three numbers each for r, g, b and w, is the one OutputGamutToService uses when it
  // sends a gamut back.
  target.r = {v[0], v[1], v[2]};
  target.g = {v[3], v[4], v[5]};
  target.b = {v[6], v[7], v[8]};
  target.w = {v[9], v[10], v[11]};
  if (gamut.dbv == 0) {
    target.dbv.reset();
  } else {
    target.dbv = gamut.dbv;
  }
  // Only post-calibration white enters the peak, so a pre-calibration gamut needs no new
  // calculation. It runs under the lock and after the target is complete, because it reads the
  // stored gamut.
  if (type_value == 1) {
    post_cal_peak_nits_[ModeIndex(bm)].store(CalculatePostCalPeakNits(bm),
                                             std::memory_order_relaxed);
  }
  return 0;
}

void DisplayData::OutputCieXyzToService(const CieXyz& xyz, std::vector<double>& out) {
  out.push_back(xyz.x);
  out.push_back(xyz.y);
  out.push_back(xyz.z);
}

// Appends one record: mode, type, twelve colour values and, if there is one, the DBV. A record
// thus has 14 or 15 numbers and no end mark, and an unset gamut adds nothing at all.
void DisplayData::OutputGamutToService(uint32_t mode, uint32_t type, const RgbwGamut& gamut,
                                       std::vector<double>& out) {
  if (gamut.IsUnset()) return;
  out.push_back(mode);
  out.push_back(type);
  OutputCieXyzToService(gamut.r, out);
  OutputCieXyzToService(gamut.g, out);
  OutputCieXyzToService(gamut.b, out);
  OutputCieXyzToService(gamut.w, out);
  if (gamut.dbv) out.push_back(*gamut.dbv);
}

// The value 2 for bm or type selects both modes or both types, so one call appends up to four
// records, ordered by mode and then by type. The return value is 0 even if nothing was appended.
int DisplayData::OutputToService(BrightnessMode bm, GamutType type,
                                 std::vector<double>& out) const {
  const uint32_t bm_value = ModeValue(bm);
  const uint32_t type_value = static_cast<uint32_t>(type);
  for (uint32_t mode = 0; mode < 2; ++mode) {
    if (bm_value != mode && bm_value != 2) continue;
    for (uint32_t gamut_type = 0; gamut_type < 2; ++gamut_type) {
      if (type_value != gamut_type && type_value != 2) continue;
      // The lock is taken anew for each gamut. A single record is therefore consistent, but an
      // update may come between two records of the same call.
      std::lock_guard<std::mutex> lock(mutex_);
      const RgbwGamut& g = gamut_type == 0 ? pre_cal_gamuts_[mode] : post_cal_gamuts_[mode];
      OutputGamutToService(mode, gamut_type, g, out);
    }
  }
  return 0;
}

// Appends five numbers for an entry, without its rates. The service outputs share this layout, so
// a change of order here affects all of them.
void DisplayData::DbvDataToSvc(const DbvNitsData& data, std::vector<double>& out) {
  out.push_back(data.dbv);
  out.push_back(data.grey_level);
  out.push_back(data.cond1_nit);
  out.push_back(data.cond2_nit);
  out.push_back(data.adj_nit);
}

int DisplayData::PopulateLhbmNitsFromService(const svc::ContextKey& key,
                                             const svc::DbvNitsData& data) {
  std::lock_guard<std::mutex> lock(mutex_);
  // An entry with the same rates, DBV and grey level only has its luminances replaced; the lock
  // taken above is the one this helper relies on.
  AddLhbmNitsData(key.operation_rate, key.refresh_rate,
                  {data.dbv, data.grey_level, data.cond1_nit, data.cond2_nit, data.adj_nit});
  return 0;
}

// Puts the entries of all tables one after another, five numbers each. The rates are not part of
// the output; ListLhbmNitsKey gives them separately.
int DisplayData::OutputLhbmNitsToService(std::vector<double>& out) const {
  std::lock_guard<std::mutex> lock(mutex_);
  for (const auto& [key, list] : lhbm_nits_) {
    for (const DbvNitsData& e : list) DbvDataToSvc(e, out);
  }
  return 0;
}

// Gives the entries for one pair of rates only. Each entry is followed by -1, which makes groups
// of six numbers, and -2 is returned with nothing appended if there is no table for the pair.
int DisplayData::OutputLhbmNitsToServiceEx(const svc::ContextKey& key,
                                           std::vector<double>& out) const {
  std::lock_guard<std::mutex> lock(mutex_);
  auto it = lhbm_nits_.find(DisplayContextKey{key.operation_rate, key.refresh_rate});
  if (it == lhbm_nits_.end()) return -2;
  for (const DbvNitsData& e : it->second) {
    DbvDataToSvc(e, out);
    out.push_back(-1.0);
  }
  return 0;
}

// Appends both rates and a closing -1 for each table, so two tables give six numbers. Such a pair
// is what OutputLhbmNitsToServiceEx looks up.
void DisplayData::ListLhbmNitsKey(std::vector<double>& out) const {
  std::lock_guard<std::mutex> lock(mutex_);
  for (const auto& entry : lhbm_nits_) {
    out.push_back(entry.first.operation_rate);
    out.push_back(entry.first.refresh_rate);
    out.push_back(-1.0);
  }
}

void DisplayData::DelLhbmNitsData() {
  std::lock_guard<std::mutex> lock(mutex_);
  lhbm_nits_.clear();
}

// Drops the whole table of one pair of rates; -2 means that there was none.
int DisplayData::DelLhbmNitsData(const svc::ContextKey& key) {
  std::lock_guard<std::mutex> lock(mutex_);
  return lhbm_nits_.erase(DisplayContextKey{key.operation_rate, key.refresh_rate}) != 0 ? 0 : -2;
}

// Removes the single entry that matches both DBV and grey level. The result is -2 whether the
// table or the entry is missing, so a caller cannot tell the two cases apart.
int DisplayData::DelLhbmNitsData(const svc::ContextKey& key, uint32_t dbv, uint32_t grey_level) {
  std::lock_guard<std::mutex> lock(mutex_);
  auto it = lhbm_nits_.find(DisplayContextKey{key.operation_rate, key.refresh_rate});
  if (it == lhbm_nits_.end()) return -2;
  std::vector<DbvNitsData>& list = it->second;
  auto entry = std::find_if(list.begin(), list.end(), [&](const DbvNitsData& e) {
    return e.dbv == dbv && e.grey_level == grey_level;
  });
  if (entry == list.end()) return -2;
  list.erase(entry);
  // An empty table is removed as well, so ListLhbmNitsKey does not report rates without data. The
  // reference named list dies with it and must not be used after this line.
  if (list.empty()) lhbm_nits_.erase(it);
  return 0;
}

int DisplayData::PopulateRefreshRateNitsFromService(const svc::RefreshRateDbvNitsData& data) {
  std::lock_guard<std::mutex> lock(mutex_);
  const svc::DbvNitsData& d = data.data;
  // The service nests the luminances inside its structure while the stored entry is flat, so the
  // fields are passed in the order the entry declares them.
  AddRefreshRateNitsData({data.refresh_rate1, data.refresh_rate2, d.dbv, d.grey_level, d.cond1_nit,
                          d.cond2_nit, d.adj_nit});
  return 0;
}

// Appends seven numbers for an entry: the two refresh rates, then the five of DbvDataToSvc. Here
// the rates are included, and no end mark follows.
int DisplayData::OutputRefreshRateNitsToService(std::vector<double>& out) const {
  std::lock_guard<std::mutex> lock(mutex_);
  for (const RefreshRateNitsData& e : refresh_rate_nits_) {
    out.push_back(e.refresh_rate1);
    out.push_back(e.refresh_rate2);
    DbvDataToSvc({e.dbv, e.grey_level, e.cond1_nit, e.cond2_nit, e.adj_nit}, out);
  }
  return 0;
}

void DisplayData::DelRefreshRateNitsData() {
  std::lock_guard<std::mutex> lock(mutex_);
  refresh_rate_nits_.clear();
}

// The four arguments together are the full key of an entry, so at most one can match. Erasing it
// keeps the rest in order; -2 means that nothing matched.
int DisplayData::DelRefreshRateNitsData(uint32_t refresh_rate1, uint32_t refresh_rate2,
                                        uint32_t dbv, uint32_t grey_level) {
  std::lock_guard<std::mutex> lock(mutex_);
  auto it = std::find_if(
      refresh_rate_nits_.begin(), refresh_rate_nits_.end(), [&](const RefreshRateNitsData& e) {
        return e.refresh_rate1 == refresh_rate1 && e.refresh_rate2 == refresh_rate2 &&
               e.dbv == dbv && e.grey_level == grey_level;
      });
  if (it == refresh_rate_nits_.end()) return -2;
  refresh_rate_nits_.erase(it);
  return 0;
}

void DisplayData::DelGamut() {
  std::lock_guard<std::mutex> lock(mutex_);
  // Default gamuts are what IsUnset recognises, so the output methods and Dump skip them from now
  // on.
  pre_cal_gamuts_.fill(RgbwGamut{});
  post_cal_gamuts_.fill(RgbwGamut{});
}

int DisplayData::DelGamut(BrightnessMode bm, GamutType type) {
  // Only the two calibrated modes have gamuts.
  if (ModeValue(bm) > ModeValue(BrightnessMode::BM_HBM)) return -22;
  std::lock_guard<std::mutex> lock(mutex_);
  RgbwGamut& g = static_cast<uint32_t>(type) == 0 ? pre_cal_gamuts_[ModeIndex(bm)]
                                                  : post_cal_gamuts_[ModeIndex(bm)];
  // Deleting a gamut that is not there is reported as -2, apart from the -22 for a mode without
  // gamuts.
  if (g.IsUnset()) return -2;
  g = RgbwGamut{};
  return 0;
}

}  // namespace lumetra
