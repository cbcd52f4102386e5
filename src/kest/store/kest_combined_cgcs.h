// Pre-combined CGCs (an adaptive CGC composed with the calibration CGC,
// stored at the adaptive target + 100), the deletion of CGCs that keeps them
// consistent, and the comfort-view CGC table. Part of kest_calibration_data.h.
#pragma once

#include <array>
#include <tuple>
#include <vector>

#include "common/lumetra_3dlut.h"
#include "common/lumetra_3dlut_threadpool.h"
#include "kest/store/kest_calibration_data.h"

namespace lumetra::kest {

namespace calibration_store {

// Adaptive targets are 100 to 199. Adding 100 gives the combined target, so 101 pairs with 201,
// and the two ranges cannot overlap.
inline bool IsAdaptiveTarget(Lut3dTarget target) {
  const int32_t t = static_cast<int32_t>(target);
  return t >= 100 && t <= 199;
}

// WARNING of a composition that failed.
void LogCombineFailure(BrightnessMode adaptive_bm, Dataspace ds, Lut3dTarget target,
                       BrightnessMode native_bm, int status);

// The range 200 to 299 is the adaptive range moved up by 100. Code that drops stale compositions
// relies on it to leave native and adaptive entries alone.
inline bool IsCombinedTarget(Lut3dTarget target) {
  const int32_t t = static_cast<int32_t>(target);
  return t >= 200 && t <= 299;
}

}  // namespace calibration_store

// Makes the combined CGCs of both modes again from the tables as they stand. It takes mutex_
// itself, here and in StoreCombinedCgc, so it must be called without the lock.
template <typename I, typename P, typename S>
void CalibrationData<I, P, S>::UpdateCombinedCgcs() {
  // The adaptive entries and the calibration CGCs they are composed with are
  // taken under the lock; the compositions run without it, each storing its
  // result under the lock only when its inputs are still in place.
  std::vector<CompositionJob> jobs;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    const auto add = [this, &jobs](BrightnessMode native_bm, BrightnessMode adaptive_bm,
                                   Dataspace ds, Lut3dTarget target, const Ptr<CgcConfig>& config) {
      Ptr<CgcConfig> cal =
          calibration_store::FindNestedEntry(cgcs_[native_bm], ds, LUT3D_TARGET_P3_NATIVE).lock();
      // Nothing to combine without both.
      if (cal && config) jobs.push_back({native_bm, adaptive_bm, ds, target, config, cal, {}});
    };
    // Nominal has to come before HBM. If both modes hold target 101, HBM's target 201 gets two
    // jobs, first from the nominal adaptive CGC and then from HBM's own. Results are stored in job
    // order, so HBM's own is the one that stays.
    for (BrightnessMode bm : {BM_NOMINAL, BM_HBM}) {
      for (const auto& [ds, targets] : cgcs_[bm]) {
        for (const auto& [target, config] : targets) {
          if (!calibration_store::IsAdaptiveTarget(target)) continue;
          add(bm, bm, ds, target, config);
          if (bm == BM_NOMINAL) add(BM_HBM, bm, ds, target, config);
        }
      }
    }
  }
  ComposeAll(jobs);
  for (CompositionJob& job : jobs) {
    // A failed composition is logged and the loop goes on, so one bad pair does not cost the
    // others their result.
    const int status = StoreCombinedCgc(job.native_bm, job.ds, job.target, job.adaptive,
                                        job.adaptive_bm, job.cal, std::move(job.composed));
    if (status != 0) {
      calibration_store::LogCombineFailure(job.adaptive_bm, job.ds, job.target, job.native_bm,
                                           status);
    }
  }
}

template <typename I, typename P, typename S>
int CalibrationData<I, P, S>::UpdateCombinedCgc(BrightnessMode bm, Dataspace ds, Lut3dTarget target,
                                                const Ptr<CgcConfig>& adaptive) {
  // BM_MAX says that `adaptive` has no known place in the tables. StoreCombinedCgc then checks
  // just the calibration CGC for changes.
  return CombineCgc(bm, ds, target, adaptive, BM_MAX);
}

// Turns both CGCs into normalized 17-point LUTs, combines them and converts the result back to
// register data. It reads its arguments and the pipeline's stage but none of the store's tables,
// which is why pool threads can run it without mutex_. On failure `combined` stays empty and
// `status` is nonzero.
template <typename I, typename P, typename S>
auto CalibrationData<I, P, S>::ComposeCgc(const CgcConfig& adaptive, const CgcConfig& cal) const
    -> ComposedCgc {
  ComposedCgc out;
  std::shared_ptr<CgcConfig> combined = calibration_store::NewConfig<CgcConfig>();
  if (!combined) {
    // No failure text is set here, so LogComposition passes the status on without logging a step.
    out.status = -12;
    return out;
  }
  const auto fail = [&out](const char* failure, int status) {
    out.failure = failure;
    out.status = status;
    return out;
  };
  const auto& stage = pipeline_.CgcStage();
  colormath::Lut3d<float, 17> a;
  colormath::Lut3d<float, 17> c;
  colormath::Lut3d<float, 17> o;
  int status = stage.OutputToNormalizedLut3d(adaptive, a);
  if (status != 0) return fail("failed to get normalized adaptive cgc", status);
  status = stage.OutputToNormalizedLut3d(cal, c);
  if (status != 0) return fail("failed to get normalized cal cgc", status);
  // The order of operands is part of the result: the adaptive LUT is combined with the calibration
  // LUT, and swapping them would in general give other colours.
  status = a.Combine(c, o);
  if (status != 0) return fail("failed to combine adaptive and calibration cgc", status);
  status = stage.PopulateFromNormalizedLut3d(*combined, o);
  if (status != 0) return fail("failed to convert normalized cgc to register data", status);
  // `status` is not set on success, so this path depends on ComposedCgc starting out with status
  // 0.
  out.combined = std::move(combined);
  return out;
}

// Reports a composition on the thread that stores it, not on the pool thread that made it. An
// unfamiliar adaptive target is no error: 104, for instance, gives a warning and is still stored
// at 204.
template <typename I, typename P, typename S>
int CalibrationData<I, P, S>::LogComposition(const ComposedCgc& composed, Lut3dTarget target) {
  if (composed.status != 0) {
    if (composed.failure != nullptr) {
      LOG(ERROR) << composed.failure << " error: " << composed.status;
    }
    return composed.status;
  }
  const uint32_t t = static_cast<uint32_t>(target);
  if (t != 100 && t != 101 && t != 102 && t != 103) {
    LOG(WARNING) << "combined unknown adaptive cgc with type " << t;
  }
  return 0;
}

// Every job must hold a non-null adaptive and calibration CGC, which both places that build jobs
// check beforehand. A piece writes to its own job alone, so the pieces need no lock among
// themselves.
template <typename I, typename P, typename S>
void CalibrationData<I, P, S>::ComposeAll(std::vector<CompositionJob>& jobs) const {
  // On the 3D-LUT pool at once, a composition a piece (each one's LUT steps
  // then run on its own thread); a busy pool leaves them all to this thread.
  colormath::Lut3dThreadPool::RunPieces(jobs.size(), [this, &jobs](size_t i) {
    CompositionJob& job = jobs[i];
    job.composed = ComposeCgc(*job.adaptive, *job.cal);
    return 0;
  });
}

// Composes one pair on the calling thread. A missing adaptive or calibration CGC returns 0, since
// there is nothing to combine. The caller must not hold mutex_, which StoreCombinedCgc locks.
template <typename I, typename P, typename S>
int CalibrationData<I, P, S>::CombineCgc(BrightnessMode bm, Dataspace ds, Lut3dTarget target,
                                         const Ptr<CgcConfig>& adaptive,
                                         BrightnessMode adaptive_bm) {
  const Ptr<CgcConfig> cal = GetCgc(bm, ds, LUT3D_TARGET_P3_NATIVE).lock();
  if (!cal || !adaptive) return 0;
  return StoreCombinedCgc(bm, ds, target, adaptive, adaptive_bm, cal, ComposeCgc(*adaptive, *cal));
}

template <typename I, typename P, typename S>
int CalibrationData<I, P, S>::StoreCombinedCgc(BrightnessMode bm, Dataspace ds, Lut3dTarget target,
                                               const Ptr<CgcConfig>& adaptive,
                                               BrightnessMode adaptive_bm,
                                               const Ptr<CgcConfig>& cal, ComposedCgc composed) {
  const int status = LogComposition(composed, target);
  if (status != 0) return status;
  const auto combined_target = static_cast<Lut3dTarget>(static_cast<uint32_t>(target) + 100);
  std::lock_guard<std::mutex> lock(mutex_);
  // A calibration or adaptive CGC replaced or deleted meanwhile makes this
  // composition stale; whoever changed it takes care of the combined CGC.
  const auto current = [this](BrightnessMode m, Dataspace d, Lut3dTarget tg) {
    return calibration_store::FindNestedEntry(cgcs_[m], DataspaceStandard(d), tg).lock();
  };
  // The comparison is by pointer. The caller still holds both inputs, so their addresses cannot be
  // reused by newer configs in the meantime. A stale result is dropped with status 0, not reported
  // as a failure.
  if (current(bm, ds, LUT3D_TARGET_P3_NATIVE) != cal) return 0;
  if (adaptive_bm != BM_MAX && current(adaptive_bm, ds, target) != adaptive) return 0;
  modified_ = true;
  calibration_store::ReplaceEntry(cgcs_[bm][DataspaceStandard(ds)], combined_target,
                                  std::move(composed.combined));
  return 0;
}

// Swaps the calibration CGCs of one standard in both modes, where a null argument removes that
// mode's entry. Composing comes first and the swap happens in one hold of the lock, so readers do
// not see a new calibration CGC beside combinations made with the old one.
template <typename I, typename P, typename S>
void CalibrationData<I, P, S>::ReplaceCalibrationCgcs(Dataspace ds, Ptr<CgcConfig> nbm,
                                                      Ptr<CgcConfig> hbm) {
  const Dataspace key = DataspaceStandard(ds);
  const std::array<Ptr<CgcConfig>, 2> cal = {std::move(nbm), std::move(hbm)};
  // The adaptive CGCs of the standard, as they are now.
  using Adaptive = std::tuple<BrightnessMode, Lut3dTarget, Ptr<CgcConfig>>;
  std::vector<Adaptive> adaptive;
  // Takes no lock itself; both calls below are made with mutex_ held.
  const auto collect = [this, key]() {
    std::vector<Adaptive> found;
    for (BrightnessMode bm : {BM_NOMINAL, BM_HBM}) {
      auto it = cgcs_[bm].find(key);
      if (it == cgcs_[bm].end()) continue;
      for (const auto& [target, config] : it->second) {
        if (config && calibration_store::IsAdaptiveTarget(target))
          found.emplace_back(bm, target, config);
      }
    }
    return found;
  };
  {
    std::lock_guard<std::mutex> lock(mutex_);
    adaptive = collect();
  }
  // Their compositions with the new calibration CGCs, made before the swap:
  // a BM_NOMINAL adaptive CGC serves both modes unless HBM has its own.
  const auto has_hbm_own = [&adaptive](Lut3dTarget target) {
    for (const auto& [bm, t, config] : adaptive) {
      if (bm == BM_HBM && t == target) return true;
    }
    return false;
  };
  std::vector<CompositionJob> jobs;
  for (BrightnessMode native : {BM_NOMINAL, BM_HBM}) {
    if (!cal[native]) continue;
    for (const auto& [bm, target, config] : adaptive) {
      // Example with target 101: a nominal adaptive CGC goes into the HBM job if HBM has no 101 of
      // its own. An HBM adaptive CGC is not used for nominal mode.
      if (bm != native && !(native == BM_HBM && !has_hbm_own(target))) continue;
      jobs.push_back({native, bm, key, target, config, cal[native], {}});
    }
  }
  ComposeAll(jobs);
  std::vector<std::tuple<BrightnessMode, Lut3dTarget, Ptr<CgcConfig>>> combined;
  for (CompositionJob& job : jobs) {
    const int status = LogComposition(job.composed, job.target);
    if (status != 0) {
      calibration_store::LogCombineFailure(job.adaptive_bm, key, job.target, job.native_bm, status);
      // The swap below erases the old combined CGCs, so a target that failed here is left without
      // one instead of keeping a composition with the previous calibration.
      continue;
    }
    combined.emplace_back(job.native_bm,
                          static_cast<Lut3dTarget>(static_cast<uint32_t>(job.target) + 100),
                          std::move(job.composed.combined));
  }
  bool adaptive_changed = false;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    // Compared under the same lock as the swap, so no change can slip in between. The pointers
    // show whether a CGC was added, removed or replaced during composing.
    adaptive_changed = collect() != adaptive;
    for (BrightnessMode bm : {BM_NOMINAL, BM_HBM}) {
      auto& targets = cgcs_[bm][key];
      std::erase_if(targets, [](const auto& entry) {
        return calibration_store::IsCombinedTarget(entry.first);
      });
      if (cal[bm]) {
        targets[LUT3D_TARGET_P3_NATIVE] = cal[bm];
      } else {
        targets.erase(LUT3D_TARGET_P3_NATIVE);
      }
      // operator[] above creates the standard's entry if it was absent, so an entry that ends up
      // empty is taken out again.
      if (targets.empty()) cgcs_[bm].erase(key);
    }
    for (auto& [bm, target, config] : combined) cgcs_[bm][key][target] = std::move(config);
    modified_ = true;
  }
  // An adaptive CGC changed meanwhile: the compositions are made again from
  // the tables as they are now.
  if (adaptive_changed) UpdateCombinedCgcs();
}

// Deletes one CGC together with the combined CGCs made from it. A failed erase returns its status
// before anything else changes. Targets that are neither P3_NATIVE nor adaptive have no dependants
// and are simply removed.
template <typename I, typename P, typename S>
int CalibrationData<I, P, S>::DelCgc(BrightnessMode bm, Dataspace ds, Lut3dTarget target) {
  if (!calibration_store::CheckMode(bm)) return -22;
  const Dataspace key = DataspaceStandard(ds);
  Ptr<CgcConfig> nominal_adaptive;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    const int status = calibration_store::EraseNestedEntry(cgcs_[bm], key, target);
    if (status != 0) return status;
    modified_ = true;
    const auto erase_combined = [this, key](BrightnessMode m, Lut3dTarget combined) {
      // The status is ignored on purpose: a combined CGC may not exist, for example when there was
      // no calibration CGC to combine with.
      calibration_store::EraseNestedEntry(cgcs_[m], key, combined);
    };
    if (target == LUT3D_TARGET_P3_NATIVE) {
      // Every combined CGC of this mode and standard was made with it.
      auto it = cgcs_[bm].find(key);
      if (it != cgcs_[bm].end()) {
        std::erase_if(it->second, [](const auto& entry) {
          return calibration_store::IsCombinedTarget(entry.first);
        });
        if (it->second.empty()) cgcs_[bm].erase(it);
      }
    } else if (calibration_store::IsAdaptiveTarget(target)) {
      const auto combined = static_cast<Lut3dTarget>(static_cast<uint32_t>(target) + 100);
      erase_combined(bm, combined);
      if (bm == BM_NOMINAL) {
        // The HBM combined CGC came from this one unless HBM has its own.
        if (!calibration_store::FindNestedEntry(cgcs_[BM_HBM], key, target).lock()) {
          erase_combined(BM_HBM, combined);
        }
      } else {
        // With HBM's own adaptive CGC gone, the nominal one serves HBM again. It is picked up
        // under the lock, but the composition has to wait until the lock is released.
        nominal_adaptive =
            calibration_store::FindNestedEntry(cgcs_[BM_NOMINAL], key, target).lock();
      }
    }
  }
  if (nominal_adaptive) {
    const int status = CombineCgc(BM_HBM, key, target, nominal_adaptive, BM_NOMINAL);
    // The deletion itself has succeeded by now, so a failed recomposition is logged and the method
    // still returns 0.
    if (status != 0) calibration_store::LogCombineFailure(BM_NOMINAL, key, target, BM_HBM, status);
  }
  return 0;
}

// The dataspace is reduced to its standard, here and in the lookup, so dataspaces that differ only
// in transfer or range share one entry per mode and intensity.
template <typename I, typename P, typename S>
auto CalibrationData<I, P, S>::AddComfortViewCgcStageConfig(BrightnessMode bm, Dataspace ds,
                                                            int16_t intensity,
                                                            Ptr<CgcConfig> config)
    -> Ptr<CgcConfig> {
  std::lock_guard<std::mutex> lock(mutex_);
  modified_ = true;
  return calibration_store::ReplaceEntry(
      cv_cgcs_, ComfortViewConfigKey{bm, DataspaceStandard(ds), intensity}, std::move(config));
}

// Merges two cases that FindComfortViewCgcStageConfig keeps apart: a missing key gives a warning
// and an empty pointer, while a stored null comes back without a warning.
template <typename I, typename P, typename S>
auto CalibrationData<I, P, S>::GetComfortViewCgcStageConfig(BrightnessMode bm, Dataspace ds,
                                                            int16_t intensity) const
    -> Ptr<CgcConfig> {
  auto found = FindComfortViewCgcStageConfig(bm, ds, intensity);
  if (!found) {
    LOG(WARNING) << "Comfort View CGC config not found for brightness mode:"
                 << static_cast<int32_t>(bm) << " , Dataspace: " << static_cast<int32_t>(ds)
                 << ", Target Intensity: " << intensity;
    return {};
  }
  return *found;
}

// An empty optional means that the key is absent; an optional holding null means that null was
// stored under it. The pointer is copied under the lock, so it stays usable if the entry is
// replaced afterwards.
template <typename I, typename P, typename S>
auto CalibrationData<I, P, S>::FindComfortViewCgcStageConfig(BrightnessMode bm, Dataspace ds,
                                                             int16_t intensity) const
    -> std::optional<Ptr<CgcConfig>> {
  std::lock_guard<std::mutex> lock(mutex_);
  auto it = cv_cgcs_.find(ComfortViewConfigKey{bm, DataspaceStandard(ds), intensity});
  if (it == cv_cgcs_.end()) return std::nullopt;
  return it->second;
}

}  // namespace lumetra::kest
