// The LHBM and refresh-rate regamma tables of the calibration store: adding
// with the overlap rules, the rate-pair search with its fallbacks, the
// run-time picks, listings, deletions and the dump. Part of
// kest_calibration_data.h.
#pragma once

#include <android-base/stringprintf.h>

#include <algorithm>
#include <string>
#include <vector>

#include "kest/store/kest_calibration_data.h"
#include "stages/tavo/tavo_seg_flex_lut_stage.h"

namespace lumetra::kest {

namespace calibration_store {

// The list of (op, hz), else, unless `exact`, of (0, hz), else of (0, 0);
// null when none is stored.
template <typename Table>
const typename Table::value_type* FindRatePair(const Table& table, uint32_t op_hz, uint32_t hz,
                                               bool exact) {
  // The candidates run from most to least specific, with 0 standing for a rate left open. A
  // request for (120, 60) tries (120, 60), then (0, 60), then (0, 0). The map entry itself is
  // returned rather than its list, because GetRrRegammaForRange needs the key that matched.
  const DisplayData::DisplayContextKey keys[] = {{op_hz, hz}, {0, hz}, {0, 0}};
  for (const auto& key : keys) {
    auto it = table.find(key);
    if (it != table.end()) return &*it;
    // An exact search stops after the first candidate. The deletions depend on this, since a
    // fallback would hand them another pair's list.
    if (exact) break;
  }
  return nullptr;
}

// True when two temperature ranges of entries with the same DBV conflict.
inline bool TemperatureRangesConflict(uint32_t low, uint32_t high, uint32_t stored_low,
                                      uint32_t stored_high) {
  const bool unset = low == 0 && high == 0;
  const bool stored_unset = stored_low == 0 && stored_high == 0;
  // An entry without a temperature range (both bounds 0) may share its DBV with one whose bounds
  // are both nonzero. GetRrRegammaForRange tells the two apart: it picks the first kind when no
  // temperature is given and the second when one is.
  if ((unset && stored_low != 0 && stored_high != 0) || (stored_unset && low != 0 && high != 0)) {
    return false;
  }
  // Bounds are inclusive. Against a stored 20..40, a new 40..60 conflicts because 40 lies in both,
  // while 41..60 does not. The last test catches a new range such as 10..60 that encloses the
  // stored one, where neither new bound lies inside it.
  return (low >= stored_low && low <= stored_high) || (high >= stored_low && high <= stored_high) ||
         (low <= stored_low && high >= stored_high);
}

}  // namespace calibration_store

// Returns the position of the first DBV range that holds `dbv`, bounds included, or -2 when none
// does. The result is an index into rr_dbv_ranges_, so a stored id is only meaningful while that
// vector keeps its order. The callers here hold mutex_.
template <typename I, typename P, typename S>
int32_t CalibrationData<I, P, S>::RangeIndex(uint32_t hz, uint32_t dbv) const {
  const auto& ranges = display_data_.rr_dbv_ranges_;
  for (size_t i = 0; i < ranges.size(); ++i) {
    const auto& r = ranges[i];
    // With `hz` 0 the rate is ignored and the first range covering the DBV wins. Given the ranges
    // {60, 0..500} and {120, 0..500}, DBV 300 yields index 0 for rate 0 but index 1 for rate 120.
    if ((hz == 0 || r.rr == hz) && r.dbv_low <= dbv && dbv <= r.dbv_high) {
      return static_cast<int32_t>(i);
    }
  }
  return -2;
}

// Stores the table under exactly this rate pair, or replaces the one already held for the same DBV
// range. Returns 0, or -22 for a reversed range, a null table or a range with an end inside a
// stored one. The arguments are checked before the lock is taken and before the pair's list is
// created.
template <typename I, typename P, typename S>
int CalibrationData<I, P, S>::AddLhbmRegamma(uint32_t op_hz, uint32_t hz, uint32_t dbv_low,
                                             uint32_t dbv_high, Ptr<RegammaConfig> regamma) {
  if (dbv_low > dbv_high) return -22;
  if (!regamma) {
    LOG(ERROR) << "AddLhbmRegamma"
               << ": no regamma to store";
    return -22;
  }
  std::lock_guard<std::mutex> lock(mutex_);
  LhbmRegammaList& list = lhbm_regammas_[DisplayContextKey{op_hz, hz}];
  for (LhbmRegamma& e : list) {
    // Equality is tested before overlap because an identical range would also count as inside and
    // be refused instead of replaced.
    if (e.dbv_low == dbv_low && e.dbv_high == dbv_high) {
      e.regamma = std::move(regamma);
      return 0;
    }
    const auto inside = [&e](uint32_t v) { return e.dbv_low <= v && v <= e.dbv_high; };
    // Both ends of a stored range belong to it: with 100..200 stored, 200..300 is refused and
    // 201..300 passes.
    if (inside(dbv_low) || inside(dbv_high)) {
      LOG(ERROR) << "lhbm regamma range overlapped";
      return -22;
    }
  }
  // Entries stay in the order they were added, and the lookup by single DBV returns the first one
  // that fits.
  list.push_back({dbv_low, dbv_high, std::move(regamma)});
  return 0;
}

// Takes the lock and leaves the work to AddRrRegammaLocked. The split exists because
// ReplaceRrRegammas adds entries while already holding mutex_, and a std::mutex must not be locked
// twice by one thread.
template <typename I, typename P, typename S>
int CalibrationData<I, P, S>::AddRrRegamma(uint32_t op_hz, uint32_t hz, uint32_t dbv,
                                           uint32_t temp_low, uint32_t temp_high,
                                           Ptr<RegammaConfig> regamma, RrRegammaSourceType source) {
  std::lock_guard<std::mutex> lock(mutex_);
  return AddRrRegammaLocked(op_hz, hz, dbv, temp_low, temp_high, std::move(regamma), source);
}

// The caller must hold mutex_. An entry is identified by rate pair, DBV and temperature range: the
// same identity replaces the table, a conflicting temperature range at the same DBV gives -22, and
// anything else is inserted.
template <typename I, typename P, typename S>
int CalibrationData<I, P, S>::AddRrRegammaLocked(uint32_t op_hz, uint32_t hz, uint32_t dbv,
                                                 uint32_t temp_low, uint32_t temp_high,
                                                 Ptr<RegammaConfig> regamma,
                                                 RrRegammaSourceType source) {
  if (!regamma) {
    LOG(ERROR) << "AddRrRegamma"
               << ": no regamma to store";
    return -22;
  }
  RrRegammaList& list = RrTable(source)[DisplayContextKey{op_hz, hz}];
  for (RrRegamma& e : list) {
    if (e.dbv != dbv) continue;
    if (e.temp_low == temp_low && e.temp_high == temp_high) {
      // Only the table is swapped; the entry keeps its place in the list and its range id.
      e.regamma = std::move(regamma);
      return 0;
    }
    if (calibration_store::TemperatureRangesConflict(temp_low, temp_high, e.temp_low,
                                                     e.temp_high)) {
      LOG(ERROR) << "rr regamma range overlapped";
      return -22;
    }
  }
  // Inserting at the upper bound keeps the list ascending by DBV, with a new entry placed after
  // those of equal DBV. GetRrRegammaForRange takes the first fit, so this order decides which
  // entry it returns.
  auto pos = std::upper_bound(list.begin(), list.end(), dbv,
                              [](uint32_t v, const RrRegamma& e) { return v < e.dbv; });
  // The range id is worked out once, here, with the rate of the key. If no range covers the DBV it
  // is -2, and the entry can then be found by its exact DBV but not through GetRrRegammaForRange
  // until UpdateRrRegammaRange gives it a valid id.
  list.insert(pos, RrRegamma{RangeIndex(hz, dbv), dbv, temp_low, temp_high, std::move(regamma)});
  return 0;
}

// Takes no lock: the caller must hold mutex_ and keep holding it while it uses the returned
// pointer, which points into the table.
template <typename I, typename P, typename S>
auto CalibrationData<I, P, S>::FindLhbmRegammas(uint32_t op_hz, uint32_t hz, bool exact) const
    -> const LhbmRegammaList* {
  const auto* entry = calibration_store::FindRatePair(lhbm_regammas_, op_hz, hz, exact);
  if (entry == nullptr) {
    LOG(DEBUG) << "FindLhbmRegammas"
               << ": no match found for (op_hz,hz)=(" << op_hz << "," << hz << ")";
    return nullptr;
  }
  return &entry->second;
}

// Returns key and list together, under the same locking rule as FindLhbmRegammas. After a fallback
// the key differs from the requested rates.
template <typename I, typename P, typename S>
auto CalibrationData<I, P, S>::FindRrEntry(uint32_t op_hz, uint32_t hz, RrRegammaSourceType source,
                                           bool exact) const ->
    typename RrRegammaTable::value_type const* {
  const auto* entry = calibration_store::FindRatePair(RrTable(source), op_hz, hz, exact);
  if (entry == nullptr) {
    LOG(DEBUG) << "FindRrRegammas"
               << ": no match found for (op_hz,hz,type)=(" << op_hz << "," << hz << ","
               << static_cast<uint32_t>(source) << ")";
  }
  return entry;
}

template <typename I, typename P, typename S>
auto CalibrationData<I, P, S>::FindRrRegammas(uint32_t op_hz, uint32_t hz,
                                              RrRegammaSourceType source, bool exact) const
    -> const RrRegammaList* {
  const auto* entry = FindRrEntry(op_hz, hz, source, exact);
  return entry == nullptr ? nullptr : &entry->second;
}

// Looks for the entry stored with exactly these two bounds; a range that merely contains them does
// not match. The rate pair may still fall back. An empty result means there is no such entry.
template <typename I, typename P, typename S>
auto CalibrationData<I, P, S>::GetLhbmRegamma(uint32_t op_hz, uint32_t hz, uint32_t dbv_low,
                                              uint32_t dbv_high) const -> Ref<RegammaConfig> {
  std::lock_guard<std::mutex> lock(mutex_);
  const LhbmRegammaList* list = FindLhbmRegammas(op_hz, hz, false);
  if (list == nullptr) return {};
  for (const LhbmRegamma& e : *list) {
    if (e.dbv_low == dbv_low && e.dbv_high == dbv_high) return e.regamma;
  }
  return {};
}

// Looks for the first range that contains `dbv`, ends included, in the list the rate fallback
// selects. The search does not go on to a less specific pair when that list has no fitting range.
template <typename I, typename P, typename S>
auto CalibrationData<I, P, S>::GetLhbmRegamma(uint32_t op_hz, uint32_t hz, uint32_t dbv) const
    -> Ref<RegammaConfig> {
  std::lock_guard<std::mutex> lock(mutex_);
  const LhbmRegammaList* list = FindLhbmRegammas(op_hz, hz, false);
  if (list == nullptr) return {};
  for (const LhbmRegamma& e : *list) {
    if (e.dbv_low <= dbv && dbv <= e.dbv_high) {
      LOG(INFO) << "GetLhbmRegamma"
                << ": found match  " << dbv << " in " << e.dbv_low << "," << e.dbv_high;
      return e.regamma;
    }
  }
  LOG(WARNING) << "GetLhbmRegamma"
               << ": no match found for dbv " << dbv;
  return {};
}

// Matches the DBV exactly and ignores temperature. When several entries share the DBV, the first
// in the list is returned.
template <typename I, typename P, typename S>
auto CalibrationData<I, P, S>::GetRrRegamma(uint32_t op_hz, uint32_t hz, uint32_t dbv,
                                            RrRegammaSourceType source) const
    -> Ref<RegammaConfig> {
  std::lock_guard<std::mutex> lock(mutex_);
  const RrRegammaList* list = FindRrRegammas(op_hz, hz, source, false);
  if (list == nullptr) return {};
  for (const RrRegamma& e : *list) {
    if (e.dbv == dbv) return e.regamma;
  }
  return {};
}

// Picks a table by DBV range instead of exact DBV: the requested DBV is turned into a range index,
// and the first entry carrying that index and fitting the temperature is returned. With a range of
// 0..500 and an entry stored at DBV 300, a request for DBV 450 gets that entry.
template <typename I, typename P, typename S>
auto CalibrationData<I, P, S>::GetRrRegammaForRange(uint32_t op_hz, uint32_t hz, uint32_t dbv,
                                                    uint32_t temperature,
                                                    RrRegammaSourceType source) const
    -> Ref<RegammaConfig> {
  std::lock_guard<std::mutex> lock(mutex_);
  const auto* entry = FindRrEntry(op_hz, hz, source, false);
  if (entry == nullptr || entry->second.empty()) return {};
  if (display_data_.rr_dbv_ranges_.empty()) return {};
  // The entries of the list were indexed with the refresh rate they are
  // stored under, so the DBV is looked up the same way.
  const int32_t id = RangeIndex(entry->first.refresh_rate, dbv);
  // A DBV outside the ranges has to stop here: entries outside them carry the same -2 and would
  // otherwise match it.
  if (id < 0) return {};
  for (const RrRegamma& e : entry->second) {
    if (e.range_id != id) continue;
    if (temperature == kNoTemperature) {
      // Without a temperature, only entries stored with both bounds 0 qualify.
      if (e.temp_low != 0 || e.temp_high != 0) continue;
      LOG(DEBUG) << "GetRrRegammaForRange"
                 << ": match found (op_hz, hz, dbv, range_id, tap_dbv)=(" << op_hz << "," << hz
                 << "," << dbv << "," << id << "," << e.dbv << ")";
      return e.regamma;
    }
    // The zero test keeps entries stored without a temperature range out of this branch. Bounds
    // are inclusive, so an entry for 20..40 serves 40 but not 41.
    if (e.temp_low == 0 || temperature < e.temp_low || temperature > e.temp_high) continue;
    LOG(DEBUG) << "GetRrRegammaForRange"
               << ": match found (op_hz, hz, dbv, temp_low, temp_high, range_id, tap_dbv)=("
               << op_hz << "," << hz << "," << dbv << "," << e.temp_low << "," << e.temp_high << ","
               << id << "," << e.dbv << ")";
    return e.regamma;
  }
  LOG(WARNING) << "GetRrRegammaForRange"
               << ": no match found (op_hz, hz, dbv, range_id)=(" << op_hz << "," << hz << ","
               << dbv << "," << id << ")";
  return {};
}

// Appends low, high for each entry of all rate pairs, without saying which pair it belongs to.
// Existing contents of `out` are kept.
template <typename I, typename P, typename S>
void CalibrationData<I, P, S>::ListLhbmRegammaRange(std::vector<double>& out) const {
  std::lock_guard<std::mutex> lock(mutex_);
  for (const auto& [key, list] : lhbm_regammas_) {
    for (const LhbmRegamma& e : list) {
      out.push_back(e.dbv_low);
      out.push_back(e.dbv_high);
    }
  }
}

// Appends one group per rate pair: operation rate, refresh rate, the low and high bounds, then -1.
// Ranges 0..100 and 101..200 under (120, 60) give 120, 60, 0, 100, 101, 200, -1.
template <typename I, typename P, typename S>
void CalibrationData<I, P, S>::ListLhbmRegammaRangeEx(std::vector<double>& out) const {
  std::lock_guard<std::mutex> lock(mutex_);
  for (const auto& [key, list] : lhbm_regammas_) {
    // DelLhbmRegamma can leave a pair with an empty list; skipping it avoids a group that has
    // rates but no ranges.
    if (list.empty()) continue;
    out.push_back(key.operation_rate);
    out.push_back(key.refresh_rate);
    for (const LhbmRegamma& e : list) {
      out.push_back(e.dbv_low);
      out.push_back(e.dbv_high);
    }
    out.push_back(-1.0);
  }
}

// Appends refresh rate, DBV for each entry and drops the operation rate. A DBV stored for several
// temperature ranges therefore appears once per range.
template <typename I, typename P, typename S>
void CalibrationData<I, P, S>::ListRrRegammaKey(std::vector<double>& out,
                                                RrRegammaSourceType source) const {
  std::lock_guard<std::mutex> lock(mutex_);
  for (const auto& [key, list] : RrTable(source)) {
    for (const RrRegamma& e : list) {
      out.push_back(key.refresh_rate);
      out.push_back(e.dbv);
    }
  }
}

// Groups the DBVs by rate pair in the layout of ListLhbmRegammaRangeEx, with one number per entry:
// DBVs 100 and 300 under (120, 60) give 120, 60, 100, 300, -1.
template <typename I, typename P, typename S>
void CalibrationData<I, P, S>::ListRrRegammaKeyEx(std::vector<double>& out,
                                                  RrRegammaSourceType source) const {
  std::lock_guard<std::mutex> lock(mutex_);
  for (const auto& [key, list] : RrTable(source)) {
    if (list.empty()) continue;
    out.push_back(key.operation_rate);
    out.push_back(key.refresh_rate);
    for (const RrRegamma& e : list) out.push_back(e.dbv);
    out.push_back(-1.0);
  }
}

template <typename I, typename P, typename S>
void CalibrationData<I, P, S>::DumpRrRegamma(std::string& out, bool verbose,
                                             RrRegammaSourceType source) const {
  std::lock_guard<std::mutex> lock(mutex_);
  // The config source line is printed only for tables that do not come from the color data, which
  // get the "Default" heading instead.
  if (source != RR_REGAMMA_SOURCE_COLOR_DATA) {
    out += "\t\tRefresh Rate REGAMMA\n";
    config_sources_.DumpSource(out, "\t\t\tSource:", ConfigTypeID::RrRegamma);
  } else {
    out += "\t\tDefault Refresh Rate REGAMMA\n";
  }
  for (const auto& [key, list] : RrTable(source)) {
    android::base::StringAppendF(&out, "\t\t<operation rate: %u, refresh rate: %u>\n",
                                 key.operation_rate, key.refresh_rate);
    for (const RrRegamma& e : list) {
      if (!e.regamma) continue;
      android::base::StringAppendF(
          &out, "\t\t\tdbv: %u, range: %d, temp_low: %d temp_high: %d, @%p\n", e.dbv, e.range_id,
          static_cast<int>(e.temp_low), static_cast<int>(e.temp_high),
          static_cast<const void*>(e.regamma.get()));
      if (verbose) tavo::TavoRegammaLut::DumpConfig(out, *e.regamma);
    }
  }
}

// Removes the entry with exactly this rate pair and these bounds. Returns 0, or -2 when the pair
// or the range is not stored.
template <typename I, typename P, typename S>
int CalibrationData<I, P, S>::DelLhbmRegamma(uint32_t op_hz, uint32_t hz, uint32_t dbv_low,
                                             uint32_t dbv_high) {
  std::lock_guard<std::mutex> lock(mutex_);
  // The exact search keeps a request for (120, 60) from deleting out of the (0, 60) list. It also
  // has to come before the operator[] below, which would insert an empty list for an unknown pair.
  if (FindLhbmRegammas(op_hz, hz, true) == nullptr) return -2;
  LhbmRegammaList& list = lhbm_regammas_[DisplayContextKey{op_hz, hz}];
  auto it = std::find_if(list.begin(), list.end(), [&](const LhbmRegamma& e) {
    return e.dbv_low == dbv_low && e.dbv_high == dbv_high;
  });
  if (it == list.end()) return -2;
  list.erase(it);
  return 0;
}

template <typename I, typename P, typename S>
void CalibrationData<I, P, S>::DelLhbmRegamma() {
  std::lock_guard<std::mutex> lock(mutex_);
  lhbm_regammas_.clear();
}

template <typename I, typename P, typename S>
int CalibrationData<I, P, S>::DelRrRegamma(uint32_t op_hz, uint32_t hz, uint32_t dbv,
                                           RrRegammaSourceType source) {
  std::lock_guard<std::mutex> lock(mutex_);
  // As in DelLhbmRegamma, the exact check comes first so that operator[] only reaches a pair that
  // exists.
  if (FindRrRegammas(op_hz, hz, source, true) == nullptr) return -2;
  RrRegammaList& list = RrTable(source)[DisplayContextKey{op_hz, hz}];
  auto it =
      std::find_if(list.begin(), list.end(), [dbv](const RrRegamma& e) { return e.dbv == dbv; });
  if (it == list.end()) return -2;
  list.erase(it);
  return 0;
}

template <typename I, typename P, typename S>
void CalibrationData<I, P, S>::DelRrRegamma(RrRegammaSourceType source) {
  std::lock_guard<std::mutex> lock(mutex_);
  RrTable(source).clear();
}

// Drops the entries of `source` whose DBV is not in `keep_dbvs`, then adds `entries`, all under
// one lock so that readers never see the table between the two steps. With DBVs 100, 300 and 500
// stored and 300 kept, only 300 survives to be joined by the new entries.
template <typename I, typename P, typename S>
int CalibrationData<I, P, S>::ReplaceRrRegammas(RrRegammaSourceType source,
                                                const std::vector<RrRegammaEntry>& entries,
                                                const std::set<uint32_t>& keep_dbvs) {
  std::lock_guard<std::mutex> lock(mutex_);
  RrRegammaTable& table = RrTable(source);
  for (auto it = table.begin(); it != table.end();) {
    std::erase_if(it->second,
                  [&keep_dbvs](const RrRegamma& e) { return keep_dbvs.count(e.dbv) == 0; });
    // A pair left empty is erased with its key. A key left behind would still satisfy FindRatePair
    // and end the search before its fallbacks.
    it = it->second.empty() ? table.erase(it) : std::next(it);
  }
  for (const RrRegammaEntry& e : entries) {
    // The usual rules apply against the kept entries: the same identity is replaced, a conflicting
    // temperature range is refused.
    const int status =
        AddRrRegammaLocked(e.op_hz, e.hz, e.dbv, e.temp_low, e.temp_high, e.regamma, source);
    // Stops at the first refused entry. The removals and the entries added before it remain in
    // effect.
    if (status != 0) return status;
  }
  return 0;
}

// Recomputes the stored range ids of one source. It is needed after rr_dbv_ranges_ changes,
// because the ids are positions in that vector and would otherwise refer to the old ranges. It
// uses the rate of each key, as the insertion did.
template <typename I, typename P, typename S>
void CalibrationData<I, P, S>::UpdateRrRegammaRange(RrRegammaSourceType source) {
  std::lock_guard<std::mutex> lock(mutex_);
  for (auto& [key, list] : RrTable(source)) {
    for (RrRegamma& e : list) e.range_id = RangeIndex(key.refresh_rate, e.dbv);
  }
}

}  // namespace lumetra::kest
