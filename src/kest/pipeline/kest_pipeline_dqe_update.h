// Bodies of the display-wide steps of the frame update of KestPipelineBase:
// DQE control, degamma, the linear matrix through the all-in-one combiner,
// the CGC selection with the adaptive-saturation low-light state, the
// regamma chain and the LHBM brightness. Included by
// kest_pipeline_base_impl.h only.
#pragma once

#include <android-base/logging.h>

#include <cmath>
#include <limits>

#include "kest/pipeline/kest_pipeline_base.h"
#include "kest/pipeline/kest_pipeline_update.h"
#include "kest/pipeline/kest_stage_updaters.h"
#include "platform/trace.h"

namespace lumetra::kest {

#include "kest/pipeline/kest_pipeline_template.h"  // defines KEST_PIPELINE_TEMPLATE, KEST_PIPELINE

// Accepts finite rates from 0 up to, but not including, 2^32. UINT32_MAX has no exact float form
// and converts to 4294967296.0, so the strict comparison is what keeps the callers' cast to
// uint32_t defined. NaN and infinity fail the first test.
KEST_PIPELINE_TEMPLATE
bool KEST_PIPELINE::RefreshRateValid(float refresh_rate) {
  const bool ok = std::isfinite(refresh_rate) && refresh_rate >= 0.0f &&
                  refresh_rate < static_cast<float>(std::numeric_limits<uint32_t>::max());
  if (ConditionStarts(FrameCondition::kBadRefreshRate, !ok)) {
    LOG(ERROR) << "invalid refresh rate " << refresh_rate
               << ", keeping the last regamma and LHBM level";
  }
  return ok;
}

// The stages are all begun before anything is installed, and the on/off states are kept in
// dqe_was_on_ because the install steps further down need the state from the start of the pass.
// The calibration store may be null throughout.
KEST_PIPELINE_TEMPLATE
void KEST_PIPELINE::UpdateDqe(const DisplayScene& scene) {
  auto& dqe = *dqe_;
  dqe_was_on_.ctrl = BeginStagePass(dqe.dqe_ctrl);
  dqe_was_on_.gamma_matrix = BeginStagePass(dqe.gamma_matrix);
  dqe_was_on_.degamma = BeginStagePass(dqe.degamma);
  dqe_was_on_.lm = BeginStagePass(dqe.linear_matrix);
  dqe_was_on_.cgc = BeginStagePass(dqe.cgc);
  dqe_was_on_.regamma = BeginStagePass(dqe.regamma);
  lm_updater_->SetWasOn(dqe_was_on_.lm);
  CalData* store = frame_store_;
  const BrightnessMode bm = scene.bm;
  // Checked once and kept, because two later steps depend on the same answer: the LHBM level and
  // the regamma.
  const bool rate_ok = RefreshRateValid(scene.refresh_rate);

  // In NATIVE mode this whole block is skipped: no LHBM level is sent to the panel, and the
  // regamma further down is the one stage still updated.
  if (scene.color_mode != ColorMode::NATIVE) {
    // DQE control.
    {
      // The store hands out weak references, so an entry that has gone away locks to null and is
      // treated like one that was never there. The order is this brightness mode, then nominal,
      // then the stage's own default. With none of them, nothing is installed.
      auto config = store ? store->GetDqeCtrl(bm).lock() : nullptr;
      if (!config && store && bm != BM_NOMINAL) config = store->GetDqeCtrl(BM_NOMINAL).lock();
      if (config) {
        InstallStage(dqe.dqe_ctrl, std::move(config), dqe_was_on_.ctrl);
      } else if (dqe.dqe_ctrl.Defaults()) {
        InstallStage(dqe.dqe_ctrl, dqe.dqe_ctrl.Defaults(), dqe_was_on_.ctrl);
      }
    }
    UpdateDegamma(scene);
    if (!display_info_.is_standard_display) {
      // Must come before the CGC step: it loads the linear matrix, the scene matrix and the ready
      // flag into the combiner on which the CGC step then calls EnableCgcAio.
      const int status = UpdateLinearMatrix(scene);
      if (status == 0) {
        LOG(DEBUG) << "enabled linear matrix";
      } else {
        LOG(ERROR) << "failed to enable linear matrix ";
      }
    }
    settings_.cv_enabled = scene.cv_mode.enabled;
    settings_.cv_target_intensity = scene.cv_mode.target_intensity;
    if (UpdateAndEnableCgc(bm, settings_.render_intent_adj, scene.cv_mode, scene.dbv) == 0) {
      LOG(DEBUG) << "enabled cgc";
    } else {
      LOG(WARNING) << "not able to enable cgc";
    }
    // With a bad rate the cast below would be undefined, so the panel level is left untouched.
    if (rate_ok) {
      UpdateLhbmDbv(scene.color_mode, scene.operation_rate,
                    static_cast<uint32_t>(scene.refresh_rate), bm, scene.lhbm_on, scene.dbv);
    }
  }
  if (!rate_ok) {
    // The regamma keeps what it held.
    InstallKeptRegamma();
    return;
  }
  if (UpdateAndEnableRegammaLut(bm, scene.lhbm_on, scene.operation_rate,
                                static_cast<uint32_t>(scene.refresh_rate), scene.temperature,
                                scene.dbv) == 0) {
    LOG(DEBUG) << "enabled regamma";
  } else {
    LOG(ERROR) << "failed to enable regamma";
  }
}

// Switches the held configuration back on without any lookup, but only if the stage was on when
// the pass began. A stage that never received a configuration is left alone.
KEST_PIPELINE_TEMPLATE
void KEST_PIPELINE::InstallKeptRegamma() {
  auto& stage = dqe_->regamma;
  if (stage.Record().config) stage.SetEnable(dqe_was_on_.regamma);
}

// Tries the calibration for this brightness mode, the nominal calibration, the stage's default
// table and finally a linear table built on the spot. Errors are logged rather than returned, so
// the remaining stages still get their update.
KEST_PIPELINE_TEMPLATE
void KEST_PIPELINE::UpdateDegamma(const DisplayScene& scene) {
  auto& stage = dqe_->degamma;
  using Config = typename decltype(dqe_->degamma)::ConfigType;
  CalData* store = frame_store_;
  const BrightnessMode bm = scene.bm;
  // ENHANCE forces gamma 2.2 whatever blending transfer the settings hold.
  const Dataspace t = settings_.render_intent_adj == RenderIntent::ENHANCE
                          ? Dataspace::TRANSFER_GAMMA2_2
                          : settings_.blending_tf_adj;
  // With gamma22_3dlut set, a gamma 2.2 input gets no degamma here. The stage then stays as the
  // pass start left it, unless the linear fallback at the end turns it on.
  if (!(settings_.gamma22_3dlut && t == Dataspace::TRANSFER_GAMMA2_2)) {
    std::shared_ptr<const Config> cal = store ? store->GetDegamma(bm, t).lock() : nullptr;
    if (!cal && store && bm != BM_NOMINAL) cal = store->GetDegamma(BM_NOMINAL, t).lock();
    // The transfer field of a dataspace starts at bit 22, so TRANSFER_GAMMA2_2, which is 4 << 22,
    // gives index 4. The default is asked for only without calibration, so at most one of cal, dft
    // and built is set.
    const Config* dft = cal ? nullptr : stage.GetDefaultConfig(DataspaceBits(t) >> 22);
    std::shared_ptr<const Config> built;
    int status = 0;
    if (!cal && !dft) {
      auto config = decltype(dqe_->degamma)::AllocConfig();
      if (!config || stage.Encoder().PopulateLinear(*config) != 0) {
        // Recorded instead of returned, so that the switch-off and the linear fallback below still
        // run.
        status = -2;
      } else {
        built = std::move(config);
      }
    }
    if (status == 0) {
      if (settings_.gamma22_3dlut) {
        // The combiner applies the install rule to the record as it was at
        // pass start; it takes a shared configuration as calibrated and a
        // table entry as default.
        stage.SetEnable(dqe_was_on_.degamma);
        status = cal     ? cgc_aio_.UpdateAndEnableDegammaLut(stage, cal, nullptr)
                 : built ? cgc_aio_.UpdateAndEnableDegammaLut(stage, built, nullptr)
                         : cgc_aio_.UpdateAndEnableDegammaLut(stage, nullptr, dft);
      } else if (cal || built) {
        InstallStage(stage, cal ? cal : built, dqe_was_on_.degamma);
      } else {
        InstallStage(stage, dft, dqe_was_on_.degamma);
      }
    }
    // Also undoes the SetEnable made just before the combiner call, which would otherwise leave
    // the stage on after a failure.
    if (status != 0) stage.SetEnable(false);
    if (status == 0) {
      LOG(DEBUG) << "enabled degamma";
    } else {
      LOG(ERROR) << "failed to enable degamma";
    }
  }
  // Catches both ways of arriving here with the stage off, the skipped gamma 2.2 case and a failed
  // update, when the settings do not allow degamma to be off.
  if (!settings_.allow_degamma_off && !stage.Record().enable) {
    if (const Config* linear = stage.GetDefaultConfig(colormath::LINEAR)) {
      InstallStage(stage, linear, dqe_was_on_.degamma);
    } else {
      LOG(ERROR) << "failed to enable degamma linear data error: " << -2;
    }
  }
}

// Chooses the conversion from the blending dataspace to P3, hands it to the combiner together with
// the scene matrix, and in linear-I/O mode also programs the LM stage. Returns 0 or a negative
// error.
KEST_PIPELINE_TEMPLATE
int KEST_PIPELINE::UpdateLinearMatrix(const DisplayScene& scene) {
  auto& stage = dqe_->linear_matrix;
  using Config = typename decltype(dqe_->linear_matrix)::ConfigType;
  CalData* store = frame_store_;
  const BrightnessMode bm = scene.bm;
  const Dataspace src = settings_.blending_ds;
  std::shared_ptr<const Config> cal;
  const Config* dft = nullptr;
  // A P3 source needs no conversion: cal and dft both stay null, and that is a valid result rather
  // than an error.
  if (src != Dataspace::STANDARD_DCI_P3) {
    cal = store ? store->GetLm(bm, src, Dataspace::STANDARD_DCI_P3).lock() : nullptr;
    if (!cal && store && bm != BM_NOMINAL) {
      cal = store->GetLm(BM_NOMINAL, src, Dataspace::STANDARD_DCI_P3).lock();
    }
    if (!cal) {
      // The standard field starts at bit 16. STANDARD_DCI_P3 is 655360, which is 10 << 16, so the
      // second index is 10.
      dft = stage.GetDefaultConfig(DataspaceBits(src) >> 16,
                                   DataspaceBits(Dataspace::STANDARD_DCI_P3) >> 16);
    }
    if (!cal && !dft) {
      LOG(ERROR) << "no color data for linear matrix for brightness mode " << bm << " from "
                 << DataspaceBits(src) << " to " << 655360;
      return -2;
    }
  }
  // Compares pointers, not matrix contents: a store entry replaced by a new object counts as a
  // change even if its numbers are equal.
  const bool lm_changed = cal != cgc_aio_.LmDefault() || dft != cgc_aio_.LmRuntime();
  if (lm_changed) {
    const int status = cgc_aio_.SetLinearMatrix(stage, cal, dft);
    if (status != 0) return status;
  }
  // A scene matrix that is not all numbers is not handed on: the combiner
  // keeps the last good one.
  const bool matrix_ok = frame_update::AllFinite(scene.matrix);
  // Evaluated for good matrices too, with false, so the condition is kept up to date in both
  // directions.
  if (ConditionStarts(FrameCondition::kBadSceneMatrix, !matrix_ok)) {
    LOG(ERROR) << "scene matrix is not a number, keeping the last one";
  }
  // An adopted matrix marks the combiner changed.
  if (matrix_ok) cgc_aio_.SetSceneMatrix(scene.matrix);

  using Aio = KestCgcAio<Intf>;
  // In gamma-I/O mode the LM stage is not programmed here; the matrix stays with the combiner,
  // marked ready.
  if (cgc_aio_.Mode() == Aio::kGammaIo) {
    cgc_aio_.SetLinearReady(true);
    return 0;
  }
  if (cgc_aio_.Mode() != Aio::kLinearIo) return -22;
  // Linear-I/O: the LM stage holds the linear matrix, combined with the
  // scene matrix while the CGC does not apply it (COLORIMETRIC without a
  // comfort-view CGC, where the calibration CGC is installed as it is).
  const bool intent = settings_.render_intent_adj != RenderIntent::COLORIMETRIC;
  bool changed = lm_changed;
  if (cgc_aio_.LinearReady() != intent) {
    // A new intent is a new linear matrix.
    cgc_aio_.SetLinearReady(intent);
    changed = true;
  }
  // Otherwise identity is used, so the scene matrix is not applied a second time on top of the
  // CGC. ComfortViewCgcAvailable answers ahead of the CGC step whether a comfort-view table will
  // be found.
  const bool scene_in_lm = !intent && !ComfortViewCgcAvailable(scene.cv_mode);
  const std::array<float, 16> runtime = scene_in_lm ? cgc_aio_.SceneMatrix() : kIdentityMatrix4x4;
  // Under COLORIMETRIC a new scene matrix changes runtime and forces a recombination even though
  // cal and dft are the same. Under ENHANCE runtime stays identity, so the same new matrix does
  // not touch the LM stage.
  if (runtime != lm_runtime_) changed = true;
  lm_runtime_ = runtime;
  const int status = lm_updater_->CombineAndApply(cal, dft, !changed, runtime);
  if (status != 0) LOG(ERROR) << "failed to config linear matrix error: " << status;
  return status;
}

// Has to use the same conditions and lookup arguments as the comfort-view part of
// UpdateAndEnableCgc. If the two drifted apart, the scene matrix could be applied twice or not at
// all. An intensity of 0 counts as off.
KEST_PIPELINE_TEMPLATE
bool KEST_PIPELINE::ComfortViewCgcAvailable(const CvMode& cv_mode) const {
  if (!cv_mode.enabled || cv_mode.target_intensity == 0 || !frame_store_) return false;
  auto found = frame_store_->FindComfortViewCgcStageConfig(BM_NOMINAL, Dataspace::STANDARD_DCI_P3,
                                                           cv_mode.target_intensity);
  // Two separate cases fail here: no entry found, and an entry that holds a null table.
  return found && *found;
}

// Picks a target from the render intent, collects the tables around the linear matrix, and passes
// them to the combiner, which enables the stage. A user override or the linear fallback is
// installed directly and bypasses the combiner. Both of those also return 0.
KEST_PIPELINE_TEMPLATE
int KEST_PIPELINE::UpdateAndEnableCgc(BrightnessMode bm, RenderIntent intent, const CvMode& cv_mode,
                                      uint32_t dbv) {
  using namespace frame_update;
  auto& stage = dqe_->cgc;
  CalData* store = frame_store_;
  const Dataspace p3 = Dataspace::STANDARD_DCI_P3;
  auto lookup = [&](BrightnessMode m, Lut3dTarget t) {
    return store ? store->GetCgc(m, p3, t).lock() : nullptr;
  };

  // Returns before the low-light logic, so the low-light flag and its time stand still while an
  // override is present.
  if (auto user = lookup(bm, LUT3D_TARGET_USER_OVERRIDE)) {
    LOG(INFO) << "use user override cgc, bypass all combinations";
    InstallStage(stage, std::move(user), dqe_was_on_.cgc);
    return 0;
  }

  uint32_t target = LUT3D_TARGET_P3_NATIVE;
  typename decltype(cgc_aio_)::CgcPtr pre_lm;
  if (intent == RenderIntent::ENHANCE || intent == RenderIntent::TONE_MAP_ENHANCE) {
    std::optional<float> nits;
    if (store) nits = store->GetDisplayData().GetPostCalNits(bm, dbv);
    // Low light is wanted at 1 nit or below. Without a store or a nits value it is not wanted.
    const bool wanted = nits.has_value() && *nits <= 1.0f;
    bool active = low_light_active_.load(std::memory_order_relaxed);
    const int64_t now = SteadyNowNs();
    if (settings_.adaptive_sat) {
      const int64_t elapsed =
          ElapsedSince(now, low_light_changed_at_.load(std::memory_order_relaxed));
      bool next = active;
      if (active) {
        // Low light holds for at least 4 s once on, and stays off for at least 1 s once off,
        // counted from the last switch. Switched on at 10 s with brightness rising at 11 s, it
        // stays on until the first update at or after 14 s, and cannot return before 15 s. If the
        // last switch is long past, a change takes effect at once.
        if (elapsed > 3'999'999'999) next = wanted;
      } else if (elapsed >= 1'000'000'000) {
        next = wanted;
      }
      // The time is stored only on a real switch. Storing it on each frame would restart the hold
      // and the state could never change again.
      if (next != active) SetLowLight(next, now);
      active = next;
    } else if (active) {
      // With adaptive saturation off, the state is dropped at once, without the 4 s hold.
      SetLowLight(false, now);
      active = false;
    }
    if (active && settings_.pre_lm_3dlut) {
      if (auto low = lookup(BM_NOMINAL, LUT3D_TARGET_P3_ADAPTIVE_LOWLIGHT)) {
        target = 203;
        pre_lm = std::move(low);
      }
    }
    // Reached in normal brightness, but also in active low light when pre_lm_3dlut is off or the
    // low-light table is absent.
    if (target != 203) {
      target = 200;
      if (settings_.pre_lm_3dlut) pre_lm = lookup(BM_NOMINAL, LUT3D_TARGET_P3_ADAPTIVE);
    }
  } else {
    // Other intents end low light immediately. This sets the time as well, so a quick return to
    // ENHANCE waits 1 s before low light can start again.
    if (low_light_active_.load(std::memory_order_relaxed)) SetLowLight(false, SteadyNowNs());
    if (static_cast<int32_t>(intent) == 256) {
      target = 201;
      if (settings_.pre_lm_3dlut) pre_lm = lookup(BM_NOMINAL, LUT3D_TARGET_P3_BOOST);
    }
  }
  const bool combined_target = target == 200 || target == 201 || target == 203;

  typename decltype(cgc_aio_)::CgcPtr cv;
  if (cv_mode.enabled && cv_mode.target_intensity != 0 && store) {
    auto found = store->FindComfortViewCgcStageConfig(BM_NOMINAL, p3, cv_mode.target_intensity);
    if (found && *found) {
      cv = std::move(*found);
      LOG(DEBUG) << "cgc data for cv is available";
    } else {
      // A missing entry logs both warnings, an entry with a null table only the second. Neither
      // stops the update; cv simply stays null.
      if (!found) {
        LOG(WARNING) << "Comfort View CGC config not found for brightness mode:" << 0
                     << " , Dataspace: " << 655360
                     << ", Target Intensity: " << cv_mode.target_intensity;
      }
      LOG(WARNING) << "No cgc data for cv";
    }
  }

  // May still be null after the nominal attempt, and is handed to the combiner as it is.
  auto post_lm = lookup(bm, LUT3D_TARGET_P3_NATIVE);
  if (!post_lm && bm != BM_NOMINAL) post_lm = lookup(BM_NOMINAL, LUT3D_TARGET_P3_NATIVE);

  const auto t3 = static_cast<Lut3dTarget>(target);
  // For target 200 in a non-nominal mode the order is 200 in that mode, 200 in nominal, then
  // P3_NATIVE in nominal.
  auto cgc = lookup(bm, t3);
  if (!cgc && bm != BM_NOMINAL) {
    LOG(WARNING) << "No cgc for bm: " << bm << " trying nominal data";
    cgc = lookup(BM_NOMINAL, t3);
  }
  // Follows the table really chosen, so it also becomes true when a combined target falls back to
  // the native table. It decides whether the gamma 2.2 variant is looked up.
  bool native = target == LUT3D_TARGET_P3_NATIVE;
  if (combined_target && !cgc) {
    LOG(WARNING) << "No cgc for " << target << " trying factory data";
    cgc = lookup(BM_NOMINAL, LUT3D_TARGET_P3_NATIVE);
    native = true;
  }
  // With no table at all, a linear one is built afresh on each such frame and installed as
  // changed. The combiner's inputs are not touched.
  if (!cgc) {
    auto linear = decltype(dqe_->cgc)::AllocConfig();
    if (!linear || stage.PopulateLinear(*linear) != 0) return -2;
    InstallStageDirty(
        stage, std::shared_ptr<const typename decltype(dqe_->cgc)::ConfigType>(std::move(linear)));
    return 0;
  }
  typename decltype(cgc_aio_)::CgcPtr gamma22_factory;
  if (native && settings_.gamma22_3dlut) {
    // Looked up for the current brightness mode only, with no nominal fallback.
    gamma22_factory = lookup(bm, LUT3D_TARGET_P3_NATIVE_GAMMA22);
  }

  int status = cgc_aio_.SetCgcConfig(stage, cgc);
  // Each setter runs only if the one before succeeded, and the stage is not enabled until all
  // three inputs are in place.
  if (status == 0) status = cgc_aio_.SetPreLmCgcs(stage, pre_lm, cv);
  if (status == 0) status = cgc_aio_.SetPostLmCgc(stage, post_lm);
  if (status != 0) return status;
  // The combiner applies the install rule to the record as it was at pass
  // start; on failure the stage stays off for the frame.
  stage.SetEnable(dqe_was_on_.cgc);
  status = cgc_aio_.EnableCgcAio(stage, gamma22_factory);
  if (status != 0) stage.SetEnable(false);
  return status;
}

// Call this only when the flag changes, since the hold times in UpdateAndEnableCgc are measured
// from the time stored here.
KEST_PIPELINE_TEMPLATE
void KEST_PIPELINE::SetLowLight(bool active, int64_t now) {
  low_light_active_.store(active, std::memory_order_relaxed);
  low_light_changed_at_.store(now, std::memory_order_relaxed);
}

namespace frame_update {

// A normalised channel evaluated at v (v finite).
template <typename Channel>
float EvalNorm(const Channel& ch, float v) {
  // Binary search for the first x at or above v, then linear interpolation from the point before
  // it. The table must be ascending and hold at least one point. With x {0, 0.5, 1}, y {0, 0.2, 1}
  // and v 0.75, k is 2 and the result is 0.2 + 0.25 / 0.5 * 0.8 = 0.6.
  const size_t n = ch.x.size();
  size_t lo = 0, hi = n;
  while (lo < hi) {
    const size_t mid = (lo + hi) / 2;
    if (ch.x[mid] >= v) {
      hi = mid;
    } else {
      lo = mid + 1;
    }
  }
  const size_t k = lo;
  // Values outside the table take the nearest end value; nothing is extrapolated.
  if (k == 0) return ch.y[0];
  if (k == n) return ch.y[n - 1];
  const float dx = v - ch.x[k - 1];
  // Keeps the division below away from a segment of zero width.
  if (dx <= 0.0f || ch.x[k] == ch.x[k - 1]) return ch.y[k - 1];
  return ch.y[k - 1] + dx / (ch.x[k] - ch.x[k - 1]) * (ch.y[k] - ch.y[k - 1]);
}

}  // namespace frame_update

// Looks up the source tables, normalises only those that differ from what the combiner holds, and
// has CombineRegamma chain them. The rule to keep is that a table in regamma_norm_ belongs to the
// matching input in the combiner. That is why a failed normalisation resets its input, which also
// makes the next frame try it again.
KEST_PIPELINE_TEMPLATE
int KEST_PIPELINE::UpdateAndEnableRegammaLut(BrightnessMode bm, bool lhbm_on, uint32_t op,
                                             uint32_t rr, uint32_t temperature, uint32_t dbv) {
  using namespace frame_update;
  using Aio = KestCgcAio<Intf>;
  using RegammaStage = decltype(dqe_->regamma);
  using Config = typename RegammaStage::ConfigType;
  using ConstPtr = std::shared_ptr<const Config>;
  auto& stage = dqe_->regamma;
  CalData* store = frame_store_;
  LOG(DEBUG) << "update regamma for operation rate" << op << " refresh rate " << rr << " lhbm "
             << lhbm_on << " dbv " << dbv;
  ConstPtr cal = store ? store->GetRegamma(bm, REGAMMA_TARGET_NATIVE).lock() : nullptr;
  ConstPtr lhbm;
  // Null while LHBM is off, so leaving LHBM shows up as a changed input and rebuilds the chain
  // without it.
  if (lhbm_on && store) lhbm = store->GetLhbmRegamma(op, rr, dbv).lock();
  ConstPtr rr_regamma;
  if (store) {
    constexpr uint32_t kNoTemp = CalData::kNoTemperature;
    auto get = [&](uint32_t temp, RrRegammaSourceType src) {
      return store->GetRrRegammaForRange(op, rr, dbv, temp, src).lock();
    };
    // With a known temperature, color data for that temperature comes first. The two lookups
    // without temperature, calibration before color data, are then the fallback, and they are the
    // whole search when no temperature is given.
    if (temperature == kNoTemp) {
      rr_regamma = get(kNoTemp, RR_REGAMMA_SOURCE_CALIBRATION);
      if (!rr_regamma) rr_regamma = get(kNoTemp, RR_REGAMMA_SOURCE_COLOR_DATA);
    } else {
      rr_regamma = get(temperature, RR_REGAMMA_SOURCE_COLOR_DATA);
      if (!rr_regamma) rr_regamma = get(kNoTemp, RR_REGAMMA_SOURCE_CALIBRATION);
      if (!rr_regamma) rr_regamma = get(kNoTemp, RR_REGAMMA_SOURCE_COLOR_DATA);
    }
  }
  if (!cal && bm != BM_NOMINAL && store) {
    LOG(WARNING) << "No regamma for bm: " << bm << " trying nominal data";
    cal = store->GetRegamma(BM_NOMINAL, REGAMMA_TARGET_NATIVE).lock();
  }
  ConstPtr grey;
  if (settings_.gamma22_3dlut && store) {
    grey = store->GetRegamma(bm, REGAMMA_TARGET_GREY_TRACKING).lock();
  }
  // An LHBM or grey-tracking table alone does not count: without a calibration or refresh-rate
  // table the stage gets a linear curve, and the combiner's inputs stay as they were.
  if (!cal && !rr_regamma) {
    auto linear = RegammaStage::AllocConfig();
    if (!linear || stage.PopulateLinear(*linear) != 0) return -2;
    InstallStageDirty(stage, ConstPtr(std::move(linear)));
    return 0;
  }

  auto& in = cgc_aio_.Regamma();
  auto& norm = regamma_norm_;
  const auto& tf = stage.Encoder();
  auto normalise = [&](const Config& c, typename RegammaStage::NormLut& out) {
    int s = tf.OutputToNormalizedLut(c.r, out.r);
    if (s == 0) s = tf.OutputToNormalizedLut(c.g, out.g);
    if (s == 0) s = tf.OutputToNormalizedLut(c.b, out.b);
    return s;
  };
  // Has to be computed before the blocks below, which overwrite the inputs being compared.
  const bool any_changed = grey != in.grey_tracking || lhbm != in.lhbm ||
                           rr_regamma != in.refresh_rate || cal != in.calibration;
  if (grey != in.grey_tracking) {
    // Returns before the input is stored, so the mismatch is found again on the next frame.
    if (grey && cgc_aio_.Mode() != Aio::kGammaIo) {
      LOG(ERROR) << "Invalid regamma_grey_tracking when mode is not kGammaIo";
      return -22;
    }
    in.grey_tracking = grey;
    if (grey) {
      if (int s = normalise(*grey, norm.grey_tracking); s != 0) {
        LOG(ERROR) << "failed to get normalized grey tracking regamma error: " << s;
        in.grey_tracking.reset();
        return s;
      }
    }
  }
  if (!any_changed) {
    // Nothing changed, so the earlier combined table is installed again without recomputation. It
    // may be null, in which case the stage is left alone.
    if (auto out = cgc_aio_.RegammaAio()) InstallStage(stage, ConstPtr(out), dqe_was_on_.regamma);
    return 0;
  }
  if (lhbm != in.lhbm) {
    in.lhbm = lhbm;
    // A bad LHBM or refresh-rate table is dropped and the chain goes on without it, whereas a bad
    // grey-tracking or calibration table ends the update with an error.
    if (lhbm && normalise(*lhbm, norm.lhbm) != 0) {
      LOG(ERROR) << "failed to get normalized lhbm regamma";
      in.lhbm.reset();
    }
  }
  if (rr_regamma != in.refresh_rate) {
    in.refresh_rate = rr_regamma;
    if (rr_regamma && normalise(*rr_regamma, norm.refresh_rate) != 0) {
      LOG(ERROR) << "failed to get normalized refresh rate regamma";
      in.refresh_rate.reset();
    }
  }
  if (cal != in.calibration) {
    in.calibration = cal;
    if (cal) {
      if (int s = normalise(*cal, norm.calibration); s != 0) {
        LOG(ERROR) << "failed to get normalized regamma config error: " << s;
        in.calibration.reset();
        return s;
      }
      if (cgc_aio_.Mode() == Aio::kGammaIo) {
        // Reads the normalised calibration, so it must follow the normalise call above.
        if (int s = GammaDomainRegamma(); s != 0) {
          in.calibration.reset();
          return s;
        }
        // Full configuration of the gamma-domain curve, which CombineRegamma uses directly when no
        // other table joins the chain.
        auto runtime = RegammaStage::AllocConfig();
        if (!runtime) {
          in.calibration.reset();
          return -12;
        }
        int s = tf.PopulateFromNormalizedLut(runtime->r, norm.gamma_domain.r);
        if (s == 0) s = tf.PopulateFromNormalizedLut(runtime->g, norm.gamma_domain.g);
        if (s == 0) s = tf.PopulateFromNormalizedLut(runtime->b, norm.gamma_domain.b);
        if (s != 0) {
          LOG(ERROR) << "failed to populate normalized runtime grey tracking regamma error: " << s;
          in.calibration.reset();
          return s;
        }
        // A new configuration each time: the composer may hold the old one.
        runtime_grey_tracking_ = std::move(runtime);
      }
    }
  }
  if (int s = CombineRegamma(); s != 0) {
    LOG(ERROR) << "faled to generate regamma aio error: " << s;
    return s;
  }
  if (auto out = cgc_aio_.RegammaAio()) InstallStageDirty(stage, ConstPtr(out));
  return 0;
}

// Resamples the calibration curve for input encoded with gamma 2.2: the value at x is the old
// curve at x^2.2, so x = 0.5 reads it at about 0.218. The red channel's x grid serves all three
// channels. A negative x would give NaN and fails.
KEST_PIPELINE_TEMPLATE
int KEST_PIPELINE::GammaDomainRegamma() {
  auto& n = regamma_norm_.calibration;
  auto& out = regamma_norm_.gamma_domain;
  const auto& xs = n.r.x;
  auto one = [&](const auto& src, auto& dst) {
    for (size_t i = 0; i < xs.size(); ++i) {
      const float key = std::pow(xs[i], 2.2f);
      if (!std::isfinite(key)) return -22;
      dst.x[i] = xs[i];
      dst.y[i] = frame_update::EvalNorm(src, key);
    }
    size_t u = 0;
    while (u < xs.size() && xs[u] < 0.0625f) ++u;
    // Points below 1/16 are replaced by a straight line from the origin to the first point at or
    // above it. If that point is (0.0625, 0.1), x = 0.03125 gets 0.05. At least two points must
    // lie below for this to happen.
    if (u >= 2 && u < xs.size() && xs[u] > 0.0f) {
      for (size_t i = 0; i < u; ++i) dst.y[i] = dst.y[u] * xs[i] / xs[u];
    }
    return 0;
  };
  if (one(n.r, out.r) != 0 || one(n.g, out.g) != 0 || one(n.b, out.b) != 0) {
    LOG(ERROR) << "failed to get regamma_gt_norm error: " << -22;
    return -22;
  }
  return 0;
}

// Chains the normalised tables so that the output of one is the input of the next: calibration or
// grey tracking first, then refresh rate, then LHBM. Relies on the caller having brought
// regamma_norm_ up to date.
KEST_PIPELINE_TEMPLATE
int KEST_PIPELINE::CombineRegamma() {
  platform::TraceSection trace("UpdateRegammaAio");
  using Aio = KestCgcAio<Intf>;
  using RegammaStage = decltype(dqe_->regamma);
  using Norm = typename RegammaStage::NormLut;
  auto& in = cgc_aio_.Regamma();
  auto& norm = regamma_norm_;
  std::vector<const Norm*> tables;
  std::shared_ptr<const typename RegammaStage::ConfigType> single;
  if (cgc_aio_.Mode() == Aio::kLinearIo) {
    // Linear-I/O cannot do without a calibration, so a refresh-rate table alone is enough only in
    // gamma-I/O mode.
    if (!in.calibration) {
      LOG(ERROR) << "missing calibration regamma";
      return -22;
    }
    tables.push_back(&norm.calibration);
    single = in.calibration;
  } else if (cgc_aio_.Mode() == Aio::kGammaIo) {
    // Grey tracking takes the place of the curve derived from the calibration; the two are never
    // chained together.
    if (in.grey_tracking) {
      tables.push_back(&norm.grey_tracking);
      single = in.grey_tracking;
    } else if (in.calibration) {
      tables.push_back(&norm.gamma_domain);
      single = runtime_grey_tracking_;
    }
  } else {
    LOG(ERROR) << "invalid mode: " << cgc_aio_.Mode();
    return -22;
  }
  if (in.refresh_rate) {
    // single matters only when the chain has one table, so it is set only by the first one.
    if (tables.empty()) single = in.refresh_rate;
    tables.push_back(&norm.refresh_rate);
  }
  if (in.lhbm) {
    if (tables.empty()) single = in.lhbm;
    tables.push_back(&norm.lhbm);
  }
  if (tables.empty()) return 0;
  auto& out = cgc_aio_.RegammaAio();
  if (tables.size() == 1) {
    // A lone table is used as it is, without a trip through the normalised form. The result then
    // shares an object that may belong to the calibration store, so nothing may write through it.
    out = std::const_pointer_cast<typename RegammaStage::ConfigType>(single);
    return 0;
  }
  Norm result;
  auto chain = [&](auto pick) {
    auto& dst = pick(result);
    const auto& first = pick(*tables[0]);
    for (size_t i = 0; i < dst.x.size(); ++i) {
      // The first table's y values start the chain directly on its own x grid. If it gives 0.4,
      // the refresh-rate table turns 0.4 into 0.38 and LHBM turns 0.38 into 0.5, the point becomes
      // 0.5.
      float v = first.y[i];
      for (size_t t = 1; t < tables.size(); ++t) {
        v = frame_update::EvalNorm(pick(*tables[t]), v);
        // EvalNorm needs a finite input, so a bad value must not reach the next table.
        if (!std::isfinite(v)) return -22;
      }
      dst.x[i] = first.x[i];
      dst.y[i] = v;
    }
    return 0;
  };
  if (chain([](auto& n) -> auto& { return n.r; }) != 0 ||
      chain([](auto& n) -> auto& { return n.g; }) != 0 ||
      chain([](auto& n) -> auto& { return n.b; }) != 0) {
    LOG(ERROR) << "failed to combine regamma error: " << -22;
    return -22;
  }
  // Always a new configuration: the one installed last may still be read
  // by the composer.
  auto config = RegammaStage::AllocConfig();
  if (!config) return -12;
  const auto& tf = dqe_->regamma.Encoder();
  int s = tf.PopulateFromNormalizedLut(config->r, result.r);
  if (s == 0) s = tf.PopulateFromNormalizedLut(config->g, result.g);
  if (s == 0) s = tf.PopulateFromNormalizedLut(config->b, result.b);
  if (s != 0) {
    LOG(ERROR) << "failed to populate normalized regamma_aio error: " << s;
    return s;
  }
  // Assigned only after all three channels succeeded, so a failure leaves the previous combined
  // table in place.
  out = std::move(config);
  return 0;
}

// Sends the panel the adjusted level only for LHBM in nominal brightness outside NATIVE mode, and
// the plain dbv otherwise, which is also how the adjustment is taken back when LHBM ends. Without
// a store the level equals dbv.
KEST_PIPELINE_TEMPLATE
void KEST_PIPELINE::UpdateLhbmDbv(ColorMode mode, uint32_t op, uint32_t rr, BrightnessMode bm,
                                  bool lhbm_on, uint32_t dbv) {
  if (lhbm_on && mode != ColorMode::NATIVE && bm == BM_NOMINAL) {
    const CalData* store = frame_store_;
    const uint32_t level =
        store ? store->GetDisplayData().AdjustLhbmDbv(BM_NOMINAL, op, rr, dbv) : dbv;
    panel_->SetAdjustedBrightnessLevel(level);
    LOG(DEBUG) << "lhbm dbv adjusted from " << dbv << " to " << level;
    return;
  }
  panel_->SetAdjustedBrightnessLevel(dbv);
}

#undef KEST_PIPELINE
#undef KEST_PIPELINE_TEMPLATE

}  // namespace lumetra::kest
