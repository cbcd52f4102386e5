// Bodies of the per-frame update of KestPipelineBase: the frame decisions
// (scene test, native road, ambient ramp, blending space), the per-layer DPP
// stages and the update-needed test. The DQE steps live in
// kest_pipeline_dqe_update.h. Included by kest_pipeline_base_impl.h only.
#pragma once

#include <android-base/logging.h>
#include <android-base/stringprintf.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <limits>
#include <sstream>

#include "common/lumetra_colormath.h"
#include "kest/pipeline/kest_pipeline_base.h"
#include "kest/pipeline/kest_stage_updaters.h"

namespace lumetra::kest {

#include "kest/pipeline/kest_pipeline_template.h"  // defines KEST_PIPELINE_TEMPLATE, KEST_PIPELINE

namespace frame_update {

// The gap between 1.0f and the next float. Two different floats of 1 or more are at least this far
// apart, so for such lux values a difference below it means they are equal.
constexpr float kEps = std::numeric_limits<float>::epsilon();

// The lux band within which an ambient tone curve is kept: 2 % of the mean
// of the two values, never below 50 nor above 500 lux.
inline float LuxBand(float a, float b) { return std::clamp(0.02f * (a + b) / 2.0f, 50.0f, 500.0f); }

// The steady clock does not jump when the wall clock is set, so the hold times of the low-light
// state cannot be cut short or stretched by it.
inline int64_t SteadyNowNs() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(
             std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

// Nanoseconds since `at`; the largest value when no switch was recorded.
inline int64_t ElapsedSince(int64_t now, int64_t at) {
  // The largest value passes every hold time, so the first switch does not have to wait.
  if (at == kNeverSwitched) return std::numeric_limits<int64_t>::max();
  // The clock and the stored time may be read in either order, so a switch recorded in between can
  // lie after `now`. It counts as just happened instead of giving a negative time.
  if (now < at) return 0;
  return now - at;
}

// Refuses infinities as well as NaN, since either would spoil a conversion to register values.
inline bool AllFinite(const std::array<float, 16>& m) {
  return std::all_of(m.begin(), m.end(), [](float v) { return std::isfinite(v); });
}

// The transfer field of a dataspace starts at bit 22, so TRANSFER_SRGB, 2 << 22, becomes 2. The
// argument must hold transfer bits only: range bits lie higher and would end up in the result.
inline colormath::Transfer ToTransfer(Dataspace transfer_bits) {
  return static_cast<colormath::Transfer>(DataspaceBits(transfer_bits) >> 22);
}

// Swaps the two HDR transfers for the variants used when blending in gamma 2.2. Other values pass
// through, the variants included, so applying it twice does no harm.
inline colormath::Transfer Gamma22Transfer(colormath::Transfer tf) {
  if (tf == colormath::ST2084) return colormath::ST2084_GAMMA22;
  if (tf == colormath::HLG) return colormath::HLG_GAMMA22;
  return tf;
}

}  // namespace frame_update

// Resets both updaters, so the next pass does not build on what they kept from a stage setup that
// no longer holds. The tone-curve cache is left alone, because UpdateDppDtm checks its inputs
// itself.
KEST_PIPELINE_TEMPLATE
void KEST_PIPELINE::DppFrameState::ResetKeepers() {
  gm_updater.Reset();
  oetf_updater.Reset();
}

// Keeps one bit per condition and returns true only when it goes from inactive to active. Calls
// with true, true, false, true return true, false, false, true. Callers must also report the
// inactive state, or the next start goes unnoticed. The condition's value must be below 32 to have
// a bit.
KEST_PIPELINE_TEMPLATE
bool KEST_PIPELINE::ConditionStarts(FrameCondition condition, bool active) {
  const auto bit = 1u << static_cast<unsigned>(condition);
  const bool was = (logged_conditions_ & bit) != 0;
  logged_conditions_ = active ? (logged_conditions_ | bit) : (logged_conditions_ & ~bit);
  return active && !was;
}

// Compares the scene with the one stored last. Lux is not part of it, as CheckUpdateNeeded judges
// that with a tolerance.
KEST_PIPELINE_TEMPLATE
bool KEST_PIPELINE::SceneUnchanged(const DisplayScene& scene) const {
  const DisplayScene& last = last_scene_;
  // The sizes are compared first, so that the loop can index both lists with the same i.
  if (scene.layer_data.size() != last.layer_data.size()) return false;
  for (size_t i = 0; i < scene.layer_data.size(); ++i) {
    if (!(last.layer_data[i] == scene.layer_data[i])) return false;
  }
  return scene.dpu_bit_depth == last.dpu_bit_depth && scene.color_mode == last.color_mode &&
         scene.render_intent == last.render_intent && scene.matrix == last.matrix &&
         scene.force_hdr == last.force_hdr && scene.bm == last.bm &&
         scene.lhbm_on == last.lhbm_on && scene.dbv == last.dbv &&
         scene.refresh_rate == last.refresh_rate && scene.operation_rate == last.operation_rate &&
         scene.hdr_layer_state == last.hdr_layer_state && scene.temperature == last.temperature &&
         scene.cv_mode == last.cv_mode;
}

// Tells whether a frame needs work although its scene looks the same: a pending request, a lux far
// enough from the tone curve's, or a low-light state due to switch. It reads the atomic copies
// that Update publishes, not settings_, and changes nothing.
KEST_PIPELINE_TEMPLATE
bool KEST_PIPELINE::CheckUpdateNeeded(const DisplayScene& scene) const {
  using namespace frame_update;
  if (update_needed_.load(std::memory_order_acquire)) return true;
  if (ambient_tm_.load(std::memory_order_relaxed) && scene.hdr_layer_state != HDR_LAYER_NONE) {
    const float current = tm_curve_lux_.load(std::memory_order_relaxed);
    const float d = std::fabs(scene.lux - current);
    // For 1000 lux against a curve at 900 the band is 19, raised to 50, so the difference of 100
    // asks for an update. For 30000 against 29600 it is 596, cut to 500, and 400 does not. A NaN
    // lux fails both comparisons and asks for nothing.
    if (d >= kEps && d >= LuxBand(scene.lux, current)) return true;
  }
  if (!adaptive_sat_.load(std::memory_order_relaxed)) return false;
  // The low-light state moves only where the CGC step evaluates it: in a
  // frame off the native road without a user-override CGC. There it follows
  // the nits in the enhance intents and is left at once in the others.
  if (scene.color_mode == ColorMode::NATIVE) return false;
  CalDataPtr store = GetCalData();
  if (!store) return false;
  if (store->GetCgc(scene.bm, Dataspace::STANDARD_DCI_P3, LUT3D_TARGET_USER_OVERRIDE).lock()) {
    return false;
  }
  // The same derivation as render_intent_adj in Update. The two must agree, or this test would ask
  // for updates that Update then does not act on.
  const RenderIntent intent = scene.hdr_layer_state == static_cast<HdrLayerState>(2) &&
                                      !adaptive_hdr_.load(std::memory_order_relaxed)
                                  ? RenderIntent::COLORIMETRIC
                                  : scene.render_intent;
  if (intent != RenderIntent::ENHANCE && intent != RenderIntent::TONE_MAP_ENHANCE) {
    // The state is left without a hold time in these intents, so one update is enough to end it.
    return low_light_active_.load(std::memory_order_relaxed);
  }
  const std::optional<float> nits = store->GetDisplayData().GetPostCalNits(scene.bm, scene.dbv);
  // An unknown level counts as not low, and exactly 1 nit still counts as low.
  const bool wanted = nits.has_value() && *nits <= 1.0f;
  const int64_t elapsed =
      ElapsedSince(SteadyNowNs(), low_light_changed_at_.load(std::memory_order_relaxed));
  // Entering needs 1 second since the last switch and leaving needs 4, which stops flicker around
  // the limit. Two seconds after a switch, an inactive state may start but an active one still
  // holds.
  if (!low_light_active_.load(std::memory_order_relaxed)) {
    if (elapsed < 1'000'000'000) return false;
    return wanted;
  }
  if (elapsed < 4'000'000'000) return false;
  return !wanted;
}

// Drops the locked configurations of the stages and marks them dirty, so that UpdateNative applies
// the change. The gamma matrix is left out because UpdateNative derives it from the scene matrix.
KEST_PIPELINE_TEMPLATE
void KEST_PIPELINE::ResetNative() {
  for (auto& dpp : dpp_) {
    dpp->eotf.SetLockedConfig(nullptr);
    dpp->gm.SetLockedConfig(nullptr);
    dpp->dtm.SetLockedConfig(nullptr);
    dpp->oetf.SetLockedConfig(nullptr);
  }
  dqe_->dqe_ctrl.SetLockedConfig(nullptr);
  dqe_->degamma.SetLockedConfig(nullptr);
  dqe_->linear_matrix.SetLockedConfig(nullptr);
  dqe_->cgc.SetLockedConfig(nullptr);
  dqe_->regamma.SetLockedConfig(nullptr);
  locked_data_dirty_ = true;
}

// Must come after the steps that compare with the previous scene: stored earlier, the new scene
// would be compared with itself and each layer would look unchanged.
KEST_PIPELINE_TEMPLATE
void KEST_PIPELINE::StoreScene(const DisplayScene& scene) { last_scene_ = scene; }

// Runs one frame: it decides whether there is work, takes the native road or else moves the
// ambient ramp, picks the blending space, updates each layer's channel and then the DQE. The scene
// is stored last. Returns 0 also when nothing had to be done, and -22 when a layer has no channel.
KEST_PIPELINE_TEMPLATE
int KEST_PIPELINE::Update(const DisplayScene& scene) {
  using namespace frame_update;
  // Taken and cleared before any work, so a request raised during this frame, such as the next
  // step of the ambient ramp, stays pending. From here on `forced` stands for it, since
  // CheckUpdateNeeded no longer sees the flag.
  const bool forced = update_needed_.exchange(false, std::memory_order_acq_rel);
  std::lock_guard<std::mutex> lock(mutex_);
  CalDataPtr store = GetCalData();
  FrameStoreScope scope(*this, store);
  // Copies for CheckUpdateNeeded, which can then run without the mutex that guards settings_.
  ambient_tm_.store(settings_.ambient_tm, std::memory_order_relaxed);
  adaptive_sat_.store(settings_.adaptive_sat, std::memory_order_relaxed);
  adaptive_hdr_.store(settings_.adaptive_hdr, std::memory_order_relaxed);
  // Read and cleared once, so a table change that lands during this frame
  // is seen by the next one.
  const bool modified = store && store->TakeModified();

  // Logged when the depth becomes unsupported, not on every frame (the
  // present-time update shares the condition).
  if (ConditionStarts(FrameCondition::kBadBitDepth, scene.dpu_bit_depth != DPU_BIT_DEPTH_10)) {
    LOG(ERROR) << "hwc bpc " << static_cast<uint32_t>(scene.dpu_bit_depth)
               << " not supported by lumetra " << static_cast<uint32_t>(DPU_BIT_DEPTH_10);
  }

  // Channels grow to the scene's layer count and are never released: the
  // composer keeps the records it was handed for as long as the display is
  // registered.
  while (dpp_.size() < scene.layer_data.size()) {
    LOG(INFO) << "add dpp, current size: " << dpp_.size()
              << " layer size: " << scene.layer_data.size();
    dpp_.push_back(std::make_unique<DppT>(static_cast<Pipeline&>(*this)));
    // dpp_state_ runs parallel to dpp_, and each state is built on its channel. The channels are
    // held by pointer, so their addresses stay valid when the vector grows.
    dpp_state_.push_back(std::make_unique<DppFrameState>(*dpp_.back()));
  }

  const bool unchanged = SceneUnchanged(scene);
  const bool stored_native = last_scene_.color_mode == ColorMode::NATIVE;
  // An unchanged scene still needs a pass when native configurations wait to be applied, which the
  // last term catches.
  if (unchanged && !forced && !CheckUpdateNeeded(scene) && !modified &&
      !(locked_data_dirty_ && stored_native)) {
    return 0;
  }
  // The matrix counts as kept only when both scenes are on the same side of the native road. A
  // change from DISPLAY_P3 to another natural mode keeps it; one to or from NATIVE does not, as
  // the two roads apply it differently.
  const bool matrix_kept = scene.matrix == last_scene_.matrix &&
                           (scene.color_mode == last_scene_.color_mode ||
                            (scene.color_mode != ColorMode::NATIVE && !stored_native));
  // The short road for native after native: the stages already hold what this scene needs, so at
  // most the panel level is updated. Pending locked data, a table change or a forced HDR scene on
  // either side rules it out.
  if (!forced && !locked_data_dirty_ && scene.color_mode == ColorMode::NATIVE && stored_native &&
      matrix_kept && !CheckUpdateNeeded(scene) && !scene.force_hdr && !last_scene_.force_hdr &&
      scene.lhbm_on == last_scene_.lhbm_on && !modified) {
    if (!unchanged) {
      // No stage work, but the panel's level follows the scene's DBV.
      if (RefreshRateValid(scene.refresh_rate)) {
        UpdateLhbmDbv(scene.color_mode, scene.operation_rate,
                      static_cast<uint32_t>(scene.refresh_rate), scene.bm, scene.lhbm_on,
                      scene.dbv);
      }
      StoreScene(scene);
    }
    return 0;
  }
  LOG(DEBUG) << "----Update display scene----";

  // Native mode with force_hdr does not end here: it goes through the layer stages below like a
  // natural mode.
  if (scene.color_mode == ColorMode::NATIVE && !scene.force_hdr) {
    UpdateNative(scene, matrix_kept);
    return 0;
  }
  LOG(DEBUG) << (scene.color_mode != ColorMode::NATIVE ? "NATURAL mode" : "NATIVE GHBM");

  // Ambient-light ramp.
  float tm_lux = scene.lux;
  const bool lux_ok = std::isfinite(scene.lux) && scene.lux >= 0.0f;
  if (ConditionStarts(FrameCondition::kBadLux, !lux_ok)) {
    LOG(ERROR) << "invalid scene lux " << scene.lux << ", keeping the last tone curve";
  }
  // The curve stays at the lux it was last computed for, so a bad sensor value neither moves the
  // ramp nor reaches the encoder.
  if (!lux_ok) tm_lux = tm_curve_lux_.load(std::memory_order_relaxed);
  if (lux_ok && settings_.ambient_tm && scene.hdr_layer_state != HDR_LAYER_NONE) {
    const float target = scene.lux;
    const float current = tm_curve_lux_.load(std::memory_order_relaxed);
    float next = target;
    // A target of 0 is taken at once, without a ramp.
    if (!(std::fabs(target) < kEps || std::fabs(target - current) < kEps)) {
      // The step is 2 % of the current lux within 50 to 500. From 100 to a target of 220 the
      // frames use 150, 200 and 220. From 30000 the 2 % would be 600 and is cut to 500.
      const float step = std::clamp(0.02f * current, 50.0f, 500.0f);
      if (current <= target) {
        next = current + step < target ? current + step : target;
      } else {
        next = target < current - step ? current - step : target;
      }
      next = std::min(next, std::max(target, current));
      if (next < 0.0f) next = 0.0f;
      // Asks for another frame until the target is reached. Without it the ramp would stop at the
      // first step when the scene no longer changes.
      if (std::fabs(target - next) >= kEps) update_needed_.store(true, std::memory_order_release);
      LOG(DEBUG) << " scene lux: " << target << ", next step: " << next;
    }
    tm_curve_lux_.store(next, std::memory_order_relaxed);
    tm_lux = next;
  }

  // Blending choice.
  bool gamma22 = settings_.gamma22_dtm;
  for (const auto& layer : scene.layer_data) {
    if (!layer.enabled) continue;
    const Dataspace tf = DataspaceTransfer(layer.dataspace);
    if (DataspaceStandard(layer.dataspace) == Dataspace::STANDARD_BT2020 &&
        (tf == Dataspace::TRANSFER_ST2084 || tf == Dataspace::TRANSFER_HLG)) {
      // These are the twelve entries off the diagonal. A pure scale can be moved into gamma 2.2,
      // as (k * x)^(1/2.2) is k^(1/2.2) * x^(1/2.2), but a sum of channels cannot. One mixing or
      // translating HDR layer therefore turns gamma 2.2 off for the whole frame.
      for (size_t k : {1, 2, 3, 4, 6, 7, 8, 9, 11, 12, 13, 14}) {
        if (layer.matrix[k] != 0.0f) gamma22 = false;
      }
    }
  }
  FrameValues frame;
  // Saved before the next statement overwrites it: UpdateDppLayer needs the previous intent to
  // tell whether dimming has moved between the matrix and the OETF.
  frame.prev_render_intent_adj = settings_.render_intent_adj;
  settings_.render_intent_adj =
      (scene.hdr_layer_state == static_cast<HdrLayerState>(2) && !settings_.adaptive_hdr)
          ? RenderIntent::COLORIMETRIC
          : scene.render_intent;
  if (scene.hdr_layer_state != HDR_LAYER_NONE && gamma22) {
    settings_.blending_ds = Dataspace::STANDARD_BT2020;
  } else {
    settings_.blending_ds = scene.color_mode == ColorMode::DISPLAY_P3 ? Dataspace::STANDARD_DCI_P3
                                                                      : Dataspace::STANDARD_BT709;
  }
  settings_.blending_tf_adj = settings_.blending_tf;
  // The transfer is adjusted only with an HDR layer on screen. Enhance is tested first, so it gets
  // sRGB even when gamma 2.2 would be possible.
  if (scene.hdr_layer_state != HDR_LAYER_NONE) {
    if (settings_.render_intent_adj == RenderIntent::ENHANCE) {
      settings_.blending_tf_adj = Dataspace::TRANSFER_SRGB;
    } else if (settings_.gamma22_3dlut && gamma22) {
      settings_.blending_tf_adj = Dataspace::TRANSFER_GAMMA2_2;
    }
  }
  LOG(DEBUG) << "Blending in "
             << android::base::StringPrintf("%x", DataspaceBits(settings_.blending_ds));

  frame.forced = forced;
  frame.gamma22 = gamma22;
  frame.lux = tm_lux;
  frame.modified = modified;
  for (size_t i = 0; i < scene.layer_data.size(); ++i) {
    if (i >= dpp_.size()) {
      LOG(ERROR) << "dpp " << i << " not allocated";
      return -22;
    }
    UpdateDppLayer(scene, i, frame);
  }

  UpdateDqe(scene);

  StoreScene(scene);
  LOG(DEBUG) << "----Update display scene done----";
  return 0;
}

// Update calls this with the mutex held. It applies the locked configurations when they are dirty,
// replaces the gamma matrix when the scene's has changed, and sets the panel level.
KEST_PIPELINE_TEMPLATE
void KEST_PIPELINE::UpdateNative(const DisplayScene& scene, bool matrix_kept) {
  LOG(DEBUG) << "NATIVE mode";
  // Needed only on entry from a natural mode or from forced HDR, as those frames put their own
  // configurations into the stages. It sets locked_data_dirty_, so it must come before the next
  // test.
  if (last_scene_.color_mode != ColorMode::NATIVE || last_scene_.force_hdr) ResetNative();
  if (locked_data_dirty_) {
    for (auto& dpp : dpp_) {
      dpp->eotf.UpdateWithLockedConfig();
      dpp->gm.UpdateWithLockedConfig();
      dpp->dtm.UpdateWithLockedConfig();
      dpp->oetf.UpdateWithLockedConfig();
    }
    dqe_->dqe_ctrl.UpdateWithLockedConfig();
    dqe_->degamma.UpdateWithLockedConfig();
    dqe_->linear_matrix.UpdateWithLockedConfig();
    dqe_->cgc.UpdateWithLockedConfig();
    dqe_->regamma.UpdateWithLockedConfig();
  }
  if (!matrix_kept) {
    auto& gm = dqe_->gamma_matrix;
    if (IsIdentity4x4(scene.matrix)) {
      // Back to the identity: the scene matrix no longer applies.
      gm.SetLockedConfig(nullptr);
      gm.UpdateWithLockedConfig();
    } else {
      LOG(DEBUG) << " config gamma matrix in native mode";
      auto config = decltype(dqe_->gamma_matrix)::AllocConfig();
      if (!config) {
        // On this path and after a failed conversion `config` is null, so the stage gets no matrix
        // instead of keeping the previous scene's.
        LOG(ERROR) << "out of memory when alloc gamma matrix";
      } else if (!frame_update::AllFinite(scene.matrix) ||
                 gm.PopulateHalMatrix4x4(*config, scene.matrix) != 0) {
        LOG(ERROR) << "error convert hal matrix for gamma matrix";
        config.reset();
      }
      // A new configuration every time: the composer may still read the
      // one it was given.
      gm.SetLockedConfig(std::move(config));
      gm.UpdateWithLockedConfig();
      gm.MarkDirty();
      InstallStageDirty(dqe_->dqe_ctrl, dqe_->dqe_ctrl.Defaults());
    }
  }
  if (RefreshRateValid(scene.refresh_rate)) {
    UpdateLhbmDbv(scene.color_mode, scene.operation_rate, static_cast<uint32_t>(scene.refresh_rate),
                  scene.bm, scene.lhbm_on, scene.dbv);
  }
  StoreScene(scene);
  // Cleared only now that the stages have taken their locked configurations. While it is set,
  // Update does not skip a native scene.
  locked_data_dirty_ = false;
}

// Sets up one channel in pipeline order: EOTF, GM, DTM, OETF. It returns early for a disabled or
// unchanged layer, one with invalid values, a solid colour, and one already in the blending space.
// A failing stage is logged and the later ones still run.
KEST_PIPELINE_TEMPLATE
void KEST_PIPELINE::UpdateDppLayer(const DisplayScene& scene, size_t i, const FrameValues& frame) {
  using namespace frame_update;
  const LayerColorData& layer = scene.layer_data[i];
  DppT& dpp = *dpp_[i];
  DppFrameState& state = *dpp_state_[i];
  if (!layer.enabled) return;
  // A cleared valid_cache means that the kept state no longer belongs to this layer, so the
  // keepers must forget it before they are used.
  if (!layer.valid_cache) {
    state.ResetKeepers();
    layer.valid_cache = true;
  }
  // Such a layer is already in the blending space, so its own dataspace is replaced by the one
  // chosen for this frame.
  const Dataspace ds =
      layer.use_blending_dataspace
          ? (settings_.blending_tf_adj | settings_.blending_ds | Dataspace::RANGE_FULL)
          : layer.dataspace;
  Dataspace transfer = DataspaceTransfer(ds);
  // An unspecified transfer or standard is read as sRGB and BT.709, so the lookups below get a
  // concrete value.
  if (transfer == Dataspace::TRANSFER_UNSPECIFIED) transfer = Dataspace::TRANSFER_SRGB;
  Dataspace standard = DataspaceStandard(ds);
  if (standard == Dataspace::STANDARD_UNSPECIFIED) standard = Dataspace::STANDARD_BT709;
  const bool extended = DataspaceRange(ds) == Dataspace::RANGE_EXTENDED;
  const bool hdr = standard == Dataspace::STANDARD_BT2020 &&
                   (transfer == Dataspace::TRANSFER_ST2084 || transfer == Dataspace::TRANSFER_HLG);

  // Null when the previous scene had fewer layers, and the layer then counts as changed.
  const LayerColorData* last_layer =
      i < last_scene_.layer_data.size() ? &last_scene_.layer_data[i] : nullptr;
  // The DBV matters only to HDR layers, because their tone curve depends on the peak nits it
  // gives. SDR layers can skip a pure brightness change.
  if (!frame.forced && last_layer && *last_layer == layer &&
      scene.color_mode == last_scene_.color_mode &&
      scene.render_intent == last_scene_.render_intent && scene.matrix == last_scene_.matrix &&
      scene.bm == last_scene_.bm && scene.force_hdr == last_scene_.force_hdr && !frame.modified &&
      (!hdr || scene.dbv == last_scene_.dbv)) {
    LOG(DEBUG) << "layer " << i << " data not changed";
    return;
  }

  // Values that would reach a register conversion must be numbers: a layer
  // carrying anything else keeps its channel as it was.
  const bool layer_ok = std::isfinite(layer.dim_ratio) && AllFinite(layer.matrix);
  // Each layer index up to 14 has its own condition bit; 15 and above share the last one, which
  // keeps the shift in ConditionStarts in range.
  if (ConditionStarts(
          static_cast<FrameCondition>(static_cast<unsigned>(FrameCondition::kBadLayer0) +
                                      std::min<size_t>(i, 15)),
          !layer_ok)) {
    LOG(ERROR) << "layer " << i
               << " has a dim ratio or matrix that is not a number, keeping its stages";
  }
  // Leaves before BeginStagePass, so no stage of this channel has been touched.
  if (!layer_ok) return;

  if (verbose_) {
    std::ostringstream line;
    line << "Layer " << i << " ds: 0x" << std::hex << DataspaceBits(ds) << std::dec << ", matrix :";
    for (float v : layer.matrix) line << v << " ";
    LOG(DEBUG) << line.str();
  }

  // The passes of the four stages begin before any decision on what the layer needs, so this also
  // happens for layers that return early below. The returned flags must be taken here, as the
  // installers need the state from before the pass.
  const bool eotf_on = BeginStagePass(dpp.eotf);
  const bool gm_on = BeginStagePass(dpp.gm);
  const bool dtm_on = BeginStagePass(dpp.dtm);
  const bool oetf_on = BeginStagePass(dpp.oetf);
  state.gm_updater.SetWasOn(gm_on);
  state.oetf_updater.SetWasOn(oetf_on);

  const bool enhance_adj = settings_.render_intent_adj == RenderIntent::ENHANCE;
  float d = layer.dim_ratio;
  // The override applies to SDR layers and only within 0 to 1, so a value such as -1 leaves the
  // layer's own ratio.
  if (!hdr && settings_.dim_ratio_override >= 0.0f && settings_.dim_ratio_override <= 1.0f) {
    d = settings_.dim_ratio_override;
  }

  // Solid colour.
  {
    std::array<uint8_t, 4> rgba = layer.solid_color;
    // A solid colour returns before the matrix and OETF steps that dim other layers, so its colour
    // is dimmed here. Alpha is kept as it is.
    if (layer.is_solid_color && d < 1.0f) {
      for (size_t c = 0; c < 3; ++c) {
        double x;
        if (enhance_adj) {
          // The factor is applied to encoded values, hence the power: a ratio of 0.5 gives 0.73,
          // and a channel of 200 becomes 146.
          const double s = d < 0.0f ? 0.0 : std::pow(static_cast<double>(d), 0.4545454);
          x = layer.solid_color[c] * s;
        } else {
          // Outside enhance the dimming is done in linear light: decode with the layer's transfer,
          // scale, then encode for the blending transfer.
          const double lin =
              colormath::Eotf<double>(layer.solid_color[c] / 255.0, ToTransfer(transfer)) *
              std::max(d, 0.0f);
          x = 255.0 * colormath::Oetf(lin, ToTransfer(settings_.blending_tf_adj));
        }
        // Rounds to the nearest integer and keeps the value within a byte. A result that is not
        // finite becomes 0, as converting it to uint8_t would be undefined.
        const double v = std::isfinite(x) ? std::clamp(std::floor(x + 0.5), 0.0, 255.0) : 0.0;
        rgba[c] = static_cast<uint8_t>(v);
      }
    }
    // Red goes into the lowest byte and alpha into the highest: {255, 0, 0, 255} gives 0xFF0000FF.
    dpp.SetSolidColor(static_cast<uint32_t>(rgba[0]) | (static_cast<uint32_t>(rgba[1]) << 8) |
                      (static_cast<uint32_t>(rgba[2]) << 16) |
                      (static_cast<uint32_t>(rgba[3]) << 24));
    if (layer.is_solid_color) return;
  }

  std::array<float, 16> m = layer.matrix;
  // Outside enhance the dim ratio is folded into the matrix, which works on linear light. In
  // enhance it goes into the OETF step instead, so it is never applied twice.
  if (!enhance_adj && d != 1.0f) {
    for (float& v : m) v *= d;
  }

  // A layer that carries an application gain LUT always needs its DTM (and
  // the linear domain around it).
  if (!frame.forced && transfer == settings_.blending_tf_adj && IsIdentity4x4(m) &&
      settings_.blending_ds == standard && d == 1.0f && layer.gain_lut.empty() &&
      (!extended || settings_.render_intent_adj == RenderIntent::COLORIMETRIC)) {
    // The layer passes through without stages. The keepers forget their last result, so a later
    // frame cannot mistake it for one that is still installed.
    state.ResetKeepers();
    return;
  }
  if (verbose_) LogHdrMetadata(layer);

  const colormath::Transfer layer_tf = ToTransfer(transfer);
  // EOTF.
  if (transfer != Dataspace::TRANSFER_LINEAR) {
    bool ok = true;
    // A calibrated table comes first, then the built-in default, then a linear one built here.
    // Locking the weak pointer keeps the calibrated table alive even if the store drops it.
    if (auto cal = frame_store_ ? frame_store_->GetEotf(transfer).lock() : nullptr) {
      InstallStage(dpp.eotf, std::move(cal), eotf_on);
    } else if (const auto* dft = dpp.eotf.GetDefaultConfig(frame.gamma22 ? Gamma22Transfer(layer_tf)
                                                                         : layer_tf)) {
      InstallStage(dpp.eotf, dft, eotf_on);
    } else if (auto built = decltype(dpp.eotf)::AllocConfig();
               built && dpp.eotf.Encoder().PopulateLinear(*built) == 0) {
      InstallStage(dpp.eotf, std::shared_ptr<const typename decltype(dpp.eotf)::ConfigType>(built),
                   eotf_on);
    } else {
      ok = false;
    }
    if (ok) {
      LOG(DEBUG) << "enabled eotf " << i << ", transfer " << DataspaceBits(transfer);
    } else {
      LOG(ERROR) << "failed to enable eotf " << i << ", transfer " << DataspaceBits(transfer);
    }
  }

  // GM.
  {
    const bool prev_enh = frame.prev_render_intent_adj == RenderIntent::ENHANCE;
    // The dim ratio counts only outside enhance, where it is part of the matrix. A switch into or
    // out of enhance moves the dimming and so counts as a change by itself.
    bool gm_unchanged = last_layer && last_layer->matrix == layer.matrix &&
                        prev_enh == enhance_adj &&
                        (prev_enh || enhance_adj || last_layer->dim_ratio == d);
    // Under forced HDR in native mode an SDR layer gets its own matrix alone, without any gamut
    // conversion.
    if (scene.color_mode == ColorMode::NATIVE && scene.force_hdr && !hdr) {
      if (state.gm_updater.CombineAndApply(nullptr, nullptr, gm_unchanged, m) != 0) {
        LOG(ERROR) << "failed to enable SDR gm for native ghbm";
      }
    } else {
      // With gamma 2.2 blending the matrix works on encoded values, so its factors need the same
      // power: 0.5 becomes 0.73. Update leaves gamma22 on only when the HDR layers' matrices have
      // nothing off the diagonal.
      if (hdr && frame.gamma22) {
        for (float& v : m) {
          if (v == 0.0f) continue;
          // A negative entry has no real power: its sign is kept.
          v = std::copysign(std::pow(std::fabs(v), 0.45454547f), v);
        }
      }
      auto cal =
          frame_store_ ? frame_store_->GetGm(standard, settings_.blending_ds).lock() : nullptr;
      // The standard field of a dataspace starts at bit 16, and the default tables are looked up
      // by that number for source and target. They are needed only when no calibrated matrix
      // exists.
      const auto* dft = cal ? nullptr
                            : dpp.gm.GetDefaultConfig(DataspaceBits(standard) >> 16,
                                                      DataspaceBits(settings_.blending_ds) >> 16);
      if (!cal && !dft) {
        LOG(ERROR) << "no color data for gamut mapping from " << DataspaceBits(standard) << " to "
                   << DataspaceBits(settings_.blending_ds);
      }
      const int status = state.gm_updater.CombineAndApply(cal, dft, gm_unchanged, m);
      if (status == 0) {
        LOG(DEBUG) << "enabled gm " << i << ", std " << DataspaceBits(standard) << " --> "
                   << DataspaceBits(settings_.blending_ds);
      } else {
        LOG(ERROR) << "failed to enable gm " << i << ", std " << DataspaceBits(standard) << " --> "
                   << DataspaceBits(settings_.blending_ds);
      }
    }
  }

  // Runs after GM and before OETF. An early return inside it ends only the DTM step, and the OETF
  // is still set up.
  UpdateDppDtm(scene, i, frame, hdr, transfer, dtm_on);

  // OETF.
  {
    const bool enhance = scene.render_intent == RenderIntent::ENHANCE;
    // The values of such a layer are already in gamma 2.2, so a further OETF would encode them
    // twice. The scene's own intent is tested here, not the adjusted one.
    if (hdr && enhance && frame.gamma22 && !extended) return;
    const Dataspace oetf_tf =
        (enhance && (hdr || extended)) ? Dataspace::TRANSFER_GAMMA2_2 : settings_.blending_tf_adj;
    float dimming = 1.0f;
    if (enhance_adj) {
      if (hdr) {
        if (d != 1.0f) LOG(WARNING) << "ignore dimming HDR " << d;
      } else {
        // The enhance counterpart of scaling the matrix, held within 0 to 1: a ratio of 0.25 gives
        // 0.53 on encoded values.
        dimming = d < 0.0f ? 0.0f : (d > 1.0f ? 1.0f : std::pow(d, 0.4545454f));
      }
    }
    // The target is the encoding the values already have, so there is nothing to convert.
    if (hdr && frame.gamma22 && oetf_tf == Dataspace::TRANSFER_GAMMA2_2) return;
    std::shared_ptr<const typename decltype(dpp.oetf)::ConfigType> cal;
    const typename decltype(dpp.oetf)::ConfigType* dft = nullptr;
    colormath::Transfer tf = ToTransfer(oetf_tf);
    // Calibrated tables are used only where the input is linear. With HDR in gamma 2.2 the default
    // must be a variant that starts from gamma 2.2, which the other branch selects.
    if (!hdr || !frame.gamma22) {
      cal = frame_store_ ? frame_store_->GetOetf(oetf_tf).lock() : nullptr;
      if (!cal) dft = dpp.oetf.GetDefaultConfig(tf);
    } else {
      if (tf == colormath::SRGB) tf = colormath::SRGB_GAMMA22;
      dft = dpp.oetf.GetDefaultConfig(Gamma22Transfer(tf));
    }
    int status = 0;
    std::shared_ptr<typename decltype(dpp.oetf)::ConfigType> built;
    if (!cal && !dft) {
      built = decltype(dpp.oetf)::AllocConfig();
      if (!built || dpp.oetf.Encoder().PopulateLinear(*built) != 0) status = -2;
      // The keeper remembers the default by address; a built one lives in
      // the keeper's cal slot instead so the address stays valid.
      cal = built;
      dft = nullptr;
    }
    if (status == 0) status = state.oetf_updater.CombineAndApply(cal, dft, dimming);
    if (status == 0) {
      LOG(DEBUG) << "enabled oetf " << i << ", transfer " << DataspaceBits(oetf_tf);
    } else {
      LOG(ERROR) << "failed to enable oetf " << i << ", transfer " << DataspaceBits(oetf_tf)
                 << " dimming gamma " << dimming;
    }
  }
}

// Writes the static and dynamic HDR metadata to the debug log, each only when marked valid.
// UpdateDppLayer calls it in verbose mode only.
KEST_PIPELINE_TEMPLATE
void KEST_PIPELINE::LogHdrMetadata(const LayerColorData& layer) const {
  const auto& s = layer.static_metadata;
  if (s.is_valid) {
    std::ostringstream line;
    auto v = [&](uint32_t x) { return static_cast<int32_t>(x); };
    line << "static hdr data: primaries [" << v(s.display_primary_red_x) << ", "
         << v(s.display_primary_red_y) << "], [" << v(s.display_primary_green_x) << ","
         << v(s.display_primary_green_y) << "], [" << v(s.display_primary_blue_x) << ", "
         << v(s.display_primary_blue_y) << "] "
         << "white point [" << v(s.white_point_x) << "," << v(s.white_point_y) << "] "
         << "max lumin " << v(s.max_luminance) << " min lumin " << v(s.min_luminance) << ", "
         << "maxcll " << v(s.max_content_light_level) << ", "
         << "maxfall " << v(s.max_frame_average_light_level);
    LOG(DEBUG) << line.str();
  }
  const auto& d = layer.dynamic_metadata;
  if (d.is_valid) {
    std::ostringstream line;
    line << "dynamic hdr data: maxscl " << d.maxscl[0] << "," << d.maxscl[1] << "," << d.maxscl[2]
         << " "
         << "display max luminance " << d.display_maximum_luminance << " "
         << "maxrgb_percentages [";
    // The cast prints a number: a byte type would be written as a character.
    for (auto p : d.maxrgb_percentages) line << static_cast<unsigned>(p) << " ";
    line << "], maxrgb_percentiles [";
    for (auto p : d.maxrgb_percentiles) line << p << " ";
    line << "] tm_flag: " << d.tm_flag << " tm_knee_x " << d.tm_knee_x << " tm_knee_y "
         << d.tm_knee_y << " "
         << " bezier_curve_anchors [";
    for (auto a : d.bezier_curve_anchors) line << a << " ";
    line << "]";
    LOG(DEBUG) << line.str();
  }
}

// Gives the peak the tone curve maps to. Without a store, or without a finite level for this
// brightness, it starts from 1000 nits. With caps of 400 and 1200, a level of 1500 gives 1200. The
// lower cap is tested first and so wins if it is above the upper one.
KEST_PIPELINE_TEMPLATE
float KEST_PIPELINE::HdrPeakNits(const CalData* store, BrightnessMode bm, uint32_t dbv,
                                 bool pq) const {
  std::optional<float> nits;
  if (store) nits = store->GetDisplayData().GetPostCalNits(bm, dbv);
  float peak = nits.has_value() && std::isfinite(*nits) ? *nits : 1000.0f;
  const float lo = pq ? settings_.min_st2084_nits_cap : settings_.min_hlg_nits_cap;
  const float hi = pq ? settings_.max_st2084_nits_cap : settings_.max_hlg_nits_cap;
  if (peak < lo) return lo;
  return std::min(peak, hi);
}

// The maxrgb of HDR10+ metadata: the percentile of the first percentage
// above 98 when not 0, else the largest percentile seen.
inline unsigned Hdr10PlusMaxRgb(const LayerColorData::HdrDynamicMetadata& d) {
  // A mismatch is only logged: the loop below stops at the shorter list, so neither is read past
  // its end.
  if (d.maxrgb_percentages.size() != d.maxrgb_percentiles.size()) {
    LOG(WARNING) << "hdr10+ metadata maxrgb sizes mismatch " << d.maxrgb_percentages.size() << ", "
                 << d.maxrgb_percentiles.size();
  }
  unsigned maxrgb = 0;
  const size_t n = std::min(d.maxrgb_percentages.size(), d.maxrgb_percentiles.size());
  for (size_t k = 0; k < n; ++k) {
    // Percentages 1, 50, 99 with percentiles 100, 5000, 900 give 900, although 5000 was seen
    // before. With 0 in place of 900 the search goes on and the result is 5000.
    if (d.maxrgb_percentages[k] > 98 && d.maxrgb_percentiles[k] != 0) {
      maxrgb = d.maxrgb_percentiles[k];
      break;
    }
    maxrgb = std::max<unsigned>(maxrgb, d.maxrgb_percentiles[k]);
  }
  return maxrgb;
}

// The anchors are tested for being empty before the first is read. A first anchor of 0 counts as
// no curve, and the layer is then treated as plain HDR.
inline bool IsHdr10Plus(const LayerColorData& layer) {
  return layer.dynamic_metadata.is_valid && !layer.dynamic_metadata.bezier_curve_anchors.empty() &&
         layer.dynamic_metadata.bezier_curve_anchors[0] != 0;
}

// Picks the layer's tone mapping in a fixed order: an application gain LUT, nothing for SDR, an
// HDR10+ curve, the default table where it fits, and last a computed curve that is cached.
// UpdateAndEnableDtm installs the choice and may replace it with the calibration store's DTM.
KEST_PIPELINE_TEMPLATE
void KEST_PIPELINE::UpdateDppDtm(const DisplayScene& scene, size_t i, const FrameValues& frame,
                                 bool hdr, Dataspace transfer, bool was_on) {
  using namespace frame_update;
  const LayerColorData& layer = scene.layer_data[i];
  DppT& dpp = *dpp_[i];
  DppFrameState& state = *dpp_state_[i];
  // The first channel's encoder computes the curves for all channels. It exists, because the
  // caller has already checked that channel i does.
  const auto& encoder = dpp_[0]->dtm;
  using DtmConfig = typename decltype(dpp.dtm)::ConfigType;

  if (!layer.gain_lut.empty()) {
    auto config = decltype(dpp.dtm)::AllocConfig();
    if (!config) return;
    const int status = encoder.ComputeAppLut(layer.gain_lut, *config);
    if (status != 0) LOG(ERROR) << "failed to create DTM config from app lut error: " << status;
    if (UpdateAndEnableDtm(dpp, transfer, std::move(config), frame.gamma22, was_on) == 0) {
      // The composer's scene is written here by contract (as valid_cache).
      const_cast<LayerColorData&>(layer).gain_lut_dirty = false;
      LOG(DEBUG) << "enabled dtm " << i;
    } else {
      LOG(ERROR) << "failed to enable dtm " << i;
    }
  }
  if (!layer.gain_lut.empty() || !hdr) {
    int64_t generation = 0;
    // No reported curve applies to this layer any more, so an empty one is published. The test
    // avoids publishing it again in every frame.
    if (settings_.report_tm && !dpp.HpLut(generation)->empty()) {
      dpp.SetHpLut(std::make_shared<const std::vector<float>>());
    }
    return;
  }

  const bool pq = transfer == Dataspace::TRANSFER_ST2084;
  const float tm_in = pq ? 10000.0f : 1000.0f;
  const float tm_out = HdrPeakNits(frame_store_, scene.bm, scene.dbv, pq);
  const colormath::Transfer dtm_tf =
      frame.gamma22 ? Gamma22Transfer(ToTransfer(transfer)) : ToTransfer(transfer);
  // A null pointer tells the encoder to leave the ambient adjustment out.
  colormath::CorvoAmbientTmParams* ambient = settings_.ambient_tm ? &ambient_params_ : nullptr;
  const float lux = frame.lux;
  // A reported curve always goes into a new vector: the composer may hold
  // the one it was given. Made only where a curve is computed.
  std::shared_ptr<std::vector<float>> curve;
  auto new_curve = [&] {
    if (settings_.report_tm) curve = std::make_shared<std::vector<float>>(kHpLutSize, 0.0f);
  };

  int status = 0;
  if (IsHdr10Plus(layer)) {
    const auto& d = layer.dynamic_metadata;
    const unsigned maxrgb = Hdr10PlusMaxRgb(d);
    // The result is not cached, because it depends on metadata that the cache does not compare.
    auto config = decltype(dpp.dtm)::AllocConfig();
    if (!config) return;
    new_curve();
    LOG(DEBUG) << "dpp " << i << " create hdr10+ tone mapping from " << maxrgb << " to " << tm_out
               << " at al " << lux << " " << config.get();
    status = encoder.ComputeHdr10PlusConfig(dtm_tf, d.tm_knee_x, d.tm_knee_y,
                                            d.bezier_curve_anchors, d.display_maximum_luminance,
                                            maxrgb, tm_out, *config, curve.get(), lux, ambient);
    if (status != 0) LOG(ERROR) << "failed to create hdr10 plus dtm error: " << status;
    if (curve && status == 0) dpp.SetHpLut(std::move(curve));
    status = UpdateAndEnableDtm(dpp, transfer, std::move(config), frame.gamma22, was_on);
  } else if (pq && tm_out == 1000.0f && !settings_.report_tm) {
    // The null configuration selects the default table, so no curve is computed for PQ at exactly
    // 1000 nits. When curves are reported this road is closed, as there would be none to publish.
    status = UpdateAndEnableDtm(dpp, transfer, nullptr, frame.gamma22, was_on);
  } else {
    DtmCache& cache = state.dtm_cache;
    const float band_diff = std::fabs(lux - cache.lux);
    // Reuse needs matching inputs and no tone-mapping LUT set by the service. Peaks compare as
    // integers, so 650.2 and 650.9 match. Lux is compared with the value the curve was computed
    // for, so slow drift adds up: from 1000, a lux of 1040 reuses the curve and 1050 does not, as
    // the band is 50.
    const bool reuse = tm_lut_.Size() <= 1 && cache.config && cache.inputs == tm_inputs_ &&
                       cache.ambient == (ambient != nullptr) &&
                       cache.tf == static_cast<uint32_t>(dtm_tf) &&
                       cache.tm_in == static_cast<int32_t>(tm_in) &&
                       cache.tm_out == static_cast<int32_t>(tm_out) &&
                       (band_diff < kEps || band_diff < LuxBand(lux, cache.lux));
    if (reuse) {
      int64_t generation = 0;
      // The channel may show another curve, for instance the empty one set while the layer was
      // SDR, so the cached one is published again. Comparing the pointers is enough.
      if (settings_.report_tm && cache.curve && dpp.HpLut(generation) != cache.curve) {
        dpp.SetHpLut(cache.curve);
      }
      status = UpdateAndEnableDtm(dpp, transfer, cache.config, frame.gamma22, was_on);
    } else {
      auto config = decltype(dpp.dtm)::AllocConfig();
      if (!config) return;
      new_curve();
      LOG(DEBUG) << "dpp " << i << " create tone mapping from " << tm_in << " to " << tm_out
                 << " at al " << lux << " " << config.get();
      const int computed = encoder.ComputeConfig(dtm_tf, tm_in, tm_out, *config, tm_lut_,
                                                 hdr10_ootf_, curve.get(), lux, ambient);
      // The cache is written only after success, so a failure leaves the previous curve together
      // with the inputs it belongs to. From here on the configuration is shared by cache and stage
      // and must not be modified.
      if (computed == 0) {
        cache.tf = static_cast<uint32_t>(dtm_tf);
        cache.tm_in = static_cast<int32_t>(tm_in);
        cache.tm_out = static_cast<int32_t>(tm_out);
        cache.lux = lux;
        cache.inputs = tm_inputs_;
        cache.ambient = ambient != nullptr;
        cache.config = config;
        cache.curve = curve;
        if (curve) dpp.SetHpLut(curve);
        status = UpdateAndEnableDtm(dpp, transfer, std::shared_ptr<const DtmConfig>(config),
                                    frame.gamma22, was_on);
      } else {
        LOG(ERROR) << "failed to compute dtm config, using default error: " << computed;
        status = UpdateAndEnableDtm(dpp, transfer, nullptr, frame.gamma22, was_on);
      }
    }
  }
  if (status == 0) {
    LOG(DEBUG) << "enabled dtm " << i;
  } else {
    LOG(ERROR) << "failed to enable dtm " << i;
  }
}

// Chooses between three sources: the calibration store's DTM first, then the caller's
// configuration, then the default table for the transfer. Returns -2 when there is not even a
// default, and nothing is installed then.
KEST_PIPELINE_TEMPLATE
int KEST_PIPELINE::UpdateAndEnableDtm(
    DppT& dpp, Dataspace transfer,
    std::shared_ptr<const ILumetraMARL::IDppData::IDtmData::DtmConfigType> config, bool gamma22,
    bool was_on) {
  using DtmConfig = ILumetraMARL::IDppData::IDtmData::DtmConfigType;
  std::shared_ptr<const DtmConfig> chosen = std::move(config);
  if (frame_store_) {
    // Locking turns the store's weak pointer into an owning one, so the configuration stays alive
    // while the stage uses it.
    if (auto service = frame_store_->GetDtm().lock()) chosen = std::move(service);
  }
  if (!chosen) {
    colormath::Transfer t = frame_update::ToTransfer(DataspaceTransfer(transfer));
    // `gamma22` matters only on this road: a configuration passed in has already been computed for
    // its transfer.
    if (gamma22) t = frame_update::Gamma22Transfer(t);
    const DtmConfig* dft = dpp.dtm.GetDefaultConfig(t);
    if (!dft) return -2;
    InstallStage(dpp.dtm, dft, was_on);
    return 0;
  }
  InstallStage(dpp.dtm, std::move(chosen), was_on);
  return 0;
}

#undef KEST_PIPELINE
#undef KEST_PIPELINE_TEMPLATE

}  // namespace lumetra::kest
