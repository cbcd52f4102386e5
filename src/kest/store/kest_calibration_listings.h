// The calibration service's listings of the simple tables and DelAll. Part
// of kest_calibration_data.h.
#pragma once

#include <vector>

#include "kest/store/kest_calibration_data.h"

namespace lumetra::kest {

// Reports which calibration tables the store holds, as numbers appended to a caller's vector, and
// empties the store. Each listing holds mutex_ for its whole walk and passes over keys whose
// configuration is null. Nothing clears the vector first, so results land behind whatever it
// already holds. Tables with several keys come out as flat runs with the brightness mode in front.
// DelAll takes no lock itself and goes through the deletion methods one table after another.
template <typename I, typename P, typename S>
void CalibrationData<I, P, S>::ListEotfTf(std::vector<double>& out) const {
  std::lock_guard<std::mutex> lock(mutex_);
  for (const auto& [ds, config] : eotfs_) {
    if (config) out.push_back(calibration_store::TransferCode(ds));
  }
}

template <typename I, typename P, typename S>
void CalibrationData<I, P, S>::ListOetfTf(std::vector<double>& out) const {
  std::lock_guard<std::mutex> lock(mutex_);
  for (const auto& [ds, config] : oetfs_) {
    if (config) out.push_back(calibration_store::TransferCode(ds));
  }
}

template <typename I, typename P, typename S>
void CalibrationData<I, P, S>::ListGmStds(std::vector<double>& out) const {
  std::lock_guard<std::mutex> lock(mutex_);
  for (const auto& [source, targets] : gms_) {
    for (const auto& [target, config] : targets) {
      if (!config) continue;
      // Two numbers per entry, source before target, so a reader has to step through the result in
      // pairs.
      out.push_back(calibration_store::StandardCode(source));
      out.push_back(calibration_store::StandardCode(target));
    }
  }
}

template <typename I, typename P, typename S>
void CalibrationData<I, P, S>::ListDegammaTf(std::vector<double>& out) const {
  std::lock_guard<std::mutex> lock(mutex_);
  for (uint32_t bm : {0u, 1u}) {
    for (const auto& [ds, config] : degammas_[bm]) {
      if (!config) continue;
      out.push_back(bm);
      out.push_back(calibration_store::TransferCode(ds));
    }
  }
}

template <typename I, typename P, typename S>
void CalibrationData<I, P, S>::ListLmStds(std::vector<double>& out) const {
  std::lock_guard<std::mutex> lock(mutex_);
  for (uint32_t bm : {0u, 1u}) {
    for (const auto& [source, targets] : lms_[bm]) {
      for (const auto& [target, config] : targets) {
        if (!config) continue;
        // Three numbers per entry: a table of mode 1 adds 1, then the source code, then the target
        // code.
        out.push_back(bm);
        out.push_back(calibration_store::StandardCode(source));
        out.push_back(calibration_store::StandardCode(target));
      }
    }
  }
}

template <typename I, typename P, typename S>
void CalibrationData<I, P, S>::ListRegammaTf(std::vector<double>& out) const {
  std::lock_guard<std::mutex> lock(mutex_);
  for (uint32_t bm : {0u, 1u}) {
    for (const auto& [target, config] : regammas_[bm]) {
      if (!config) continue;
      out.push_back(bm);
      // The target goes out as its own enum number; unlike dataspace keys it passes through no
      // code conversion.
      out.push_back(static_cast<uint32_t>(target));
    }
  }
}

template <typename I, typename P, typename S>
void CalibrationData<I, P, S>::ListDqeCtrl(std::vector<double>& out) const {
  std::lock_guard<std::mutex> lock(mutex_);
  for (uint32_t bm : {0u, 1u}) {
    if (dqe_ctrls_[bm]) out.push_back(bm);
  }
}

template <typename I, typename P, typename S>
void CalibrationData<I, P, S>::DelAll() {
  DelEotf();
  DelGm();
  DelDtm();
  DelOetf();
  DelDqeControl();
  DelDegamma();
  DelLm();
  DelCgc();
  DelRegamma();
  DelLhbmRegamma();
  // Refresh-rate regammas are deleted by source, hence one call for each of the two sources a load
  // can stage.
  DelRrRegamma(RR_REGAMMA_SOURCE_COLOR_DATA);
  DelRrRegamma(RR_REGAMMA_SOURCE_CALIBRATION);
  display_data_.DelGamut();
  display_data_.DelLhbmNitsData();
  display_data_.DelRefreshRateNitsData();
}

}  // namespace lumetra::kest
