// Per-frame stage installation: the install rule every frame step follows,
// and the two keepers that remember their last inputs so an unchanged frame
// reuses the configuration they built (the matrix keeper for the gamut and
// linear matrices, the OETF keeper for the dimmed OETF).
#pragma once

#include <android-base/logging.h>

#include <array>
#include <memory>
#include <new>

#include "common/lumetra_types.h"

namespace lumetra::kest {

// The start of a frame pass over one stage: returns whether the record was
// enabled, installs the accessed callback when missing and clears enable.
template <typename Stage>
bool BeginStagePass(Stage& stage) {
  const bool was_on = stage.Record().enable;
  stage.SetEnable(false);
  return was_on;
}

// The install rule: the record points at `config` (kept alive by the stage
// when shared; a built-in default leaves the stage's current configuration
// empty), dirty when the pointer changed, it was dirty already or the stage
// was off at pass start, the accessed callback installed, enable = not
// force-off.
template <typename Stage, typename Config>
void InstallStage(Stage& stage, Config&& config, bool was_on) {
  bool changed = false;
  stage.SetConfig(std::forward<Config>(config), changed);
  if (changed || !was_on) stage.MarkDirty();
  stage.SetEnable(true);
}

// The same with the dirty flag always raised.
template <typename Stage, typename Config>
void InstallStageDirty(Stage& stage, Config&& config) {
  bool changed = false;
  stage.SetConfig(std::forward<Config>(config), changed);
  stage.MarkDirty();
  stage.SetEnable(true);
}

// Keeps a matrix stage's configuration: the calibrated (or default) matrix
// combined with a runtime matrix. `Stage` is a MarlMatrix stage.
template <typename Stage>
class ManagedMatrixStageUpdater {
 public:
  using Config = typename Stage::ConfigType;

  explicit ManagedMatrixStageUpdater(Stage& stage) : stage_(stage) {}

  // Whether the stage was enabled when this frame's pass started (set by the
  // caller before CombineAndApply).
  void SetWasOn(bool was_on) { was_on_ = was_on; }

  // Combines `calibrated` (else `default_config`) with `runtime` and
  // installs the result. `unchanged` tells that `runtime` and the frame
  // values it came from are those of the last call. 0; -12 when no
  // configuration can be allocated; -22 when the product does not fit the
  // register (the keeper's configuration is then dropped). With neither
  // input and an identity runtime nothing is installed and 0 is returned.
  int CombineAndApply(std::shared_ptr<const Config> calibrated, const Config* default_config,
                      bool unchanged, const std::array<float, 16>& runtime) {
    if (calibrated == last_cal_ && default_config == last_dft_cal_) {
      if (unchanged) {
        if (!last_stage_config_) return 0;
        InstallStage(stage_, std::shared_ptr<const Config>(last_stage_config_), was_on_);
        return 0;
      }
    } else {
      const Config* source = calibrated ? calibrated.get() : default_config;
      last_cal_mat = source ? ToMatrix(*source) : kIdentityMatrix4x4;
      last_cal_ = calibrated;
      last_dft_cal_ = default_config;
    }
    const bool runtime_identity = IsIdentity4x4(runtime);
    if (runtime_identity && !calibrated && !default_config) {
      last_stage_config_.reset();
      return 0;
    }
    // The composer may still read the configuration it was given, and a
    // calibrated one belongs to the store: every fill goes into a new one.
    LOG(DEBUG) << "allocate matrix stage config during combine";
    last_stage_config_ = Stage::AllocConfig();
    if (!last_stage_config_) {
      LOG(ERROR) << "out of memory when alloc linear matrix";
      return -12;
    }
    if (!calibrated && !default_config) {
      if (stage_.PopulateHalMatrix4x4(*MutableConfig(), runtime) != 0) {
        LOG(ERROR) << "failed to convert matrix";
        last_stage_config_.reset();
        return -22;
      }
    } else if (!runtime_identity) {
      if (stage_.PopulateHalMatrix4x4(*MutableConfig(), Mul(last_cal_mat, runtime)) != 0) {
        LOG(ERROR) << "failed to combine matrix";
        last_stage_config_.reset();
        return -22;
      }
    } else if (calibrated) {
      last_stage_config_ = std::const_pointer_cast<Config>(calibrated);
    } else {
      LOG(DEBUG) << "copy default matrix";
      *MutableConfig() = *default_config;
    }
    InstallStageDirty(stage_, std::shared_ptr<const Config>(last_stage_config_));
    return 0;
  }

  // Forgets the remembered inputs and output.
  void Reset() {
    last_dft_cal_ = nullptr;
    last_cal_.reset();
    last_cal_mat = kIdentityMatrix4x4;
    last_stage_config_.reset();
  }

  // A configuration as a 4x4 matrix: coefficient (r, c) at c*4 + r, the
  // offsets at 12, 13 and 14.
  std::array<float, 16> ToMatrix(const Config& config) const {
    std::array<float, 16> m = kIdentityMatrix4x4;
    for (size_t r = 0; r < 3; ++r) {
      for (size_t c = 0; c < 3; ++c) {
        m[c * 4 + r] = static_cast<float>(stage_.CoeffFormat().FromFixed(config.coeffs[r * 3 + c]));
      }
      m[12 + r] = static_cast<float>(stage_.OffsetFormat().FromFixed(config.offsets[r]));
    }
    return m;
  }

  const Config* last_dft_cal_ = nullptr;
  std::shared_ptr<const Config> last_cal_;
  std::array<float, 16> last_cal_mat = kIdentityMatrix4x4;
  std::shared_ptr<Config> last_stage_config_;

 private:
  Config* MutableConfig() { return last_stage_config_.get(); }
  static std::array<float, 16> Mul(const std::array<float, 16>& a, const std::array<float, 16>& b) {
    std::array<float, 16> out{};
    for (size_t i = 0; i < 4; ++i) {
      for (size_t j = 0; j < 4; ++j) {
        float sum = 0.0f;
        for (size_t k = 0; k < 4; ++k) sum += a[i * 4 + k] * b[k * 4 + j];
        out[i * 4 + j] = sum;
      }
    }
    return out;
  }

  Stage& stage_;
  bool was_on_ = false;
};

// Keeps the OETF stage's configuration: the calibrated or default OETF with
// its output values scaled by a dimming factor.
template <typename Stage>
class OetfStageUpdater {
 public:
  using Config = typename Stage::ConfigType;

  explicit OetfStageUpdater(Stage& stage) : stage_(stage) {}

  void SetWasOn(bool was_on) { was_on_ = was_on; }

  // Installs `default_config` (else `calibrated`) scaled by `dimming`. 0;
  // -12 when no configuration can be allocated; -22 with neither input or a
  // dimming factor that is not a number in [0, 1]. The inputs are
  // remembered on every result.
  int CombineAndApply(std::shared_ptr<const Config> calibrated, const Config* default_config,
                      float dimming) {
    if (calibrated == last_cal_ && default_config == last_dft_cal_ && dimming == last_dimming_) {
      if (!last_stage_config_) return 0;
      InstallStage(stage_, std::shared_ptr<const Config>(last_stage_config_), was_on_);
      return 0;
    }
    last_cal_ = calibrated;
    last_dft_cal_ = default_config;
    last_dimming_ = dimming;
    if (!(dimming >= 0.0f && dimming <= 1.0f)) {
      LOG(ERROR) << "invalid oetf dimming " << dimming;
      return -22;
    }
    const Config* source = default_config ? default_config : calibrated.get();
    if (!source) return -22;
    // A configuration handed to the composer is never rewritten: each new
    // result goes into a new configuration.
    std::shared_ptr<Config> config = Stage::AllocConfig();
    if (!config) {
      LOG(ERROR) << "out of memory when alloc linear matrix";
      return -12;
    }
    config->posx = source->posx;
    for (size_t i = 0; i < config->posy.size(); ++i) {
      config->posy[i] = static_cast<typename Config::ValueType>(
          static_cast<int64_t>(static_cast<double>(dimming) * source->posy[i] + 0.5));
    }
    last_stage_config_ = std::move(config);
    InstallStageDirty(stage_, std::shared_ptr<const Config>(last_stage_config_));
    return 0;
  }

  void Reset() {
    last_cal_.reset();
    last_dft_cal_ = nullptr;
    last_dimming_ = 1.0f;
    last_stage_config_.reset();
  }

  std::shared_ptr<const Config> last_cal_;
  const Config* last_dft_cal_ = nullptr;
  float last_dimming_ = 1.0f;
  std::shared_ptr<Config> last_stage_config_;

 private:
  Stage& stage_;
  bool was_on_ = false;
};

}  // namespace lumetra::kest
