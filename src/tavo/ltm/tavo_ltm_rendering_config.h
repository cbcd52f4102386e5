// The LTM rendering configuration of a DQE: the image of the driver's
// rendering register structure, the per-panel tuning data, the control
// parameters of the LTM control algorithm and the algorithm's state. Every
// kernel histogram of a frame becomes an AF filter (per-cell affine gains
// and offsets) and a tone adjustment through ComputeLtmTmData.
#pragma once

#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "debug/debuggable.h"
#include "platform/drm_vs_ltm.h"
#include "tavo/ltm/src/algorithm.h"
#include "tavo/ltm/tavo_ltm_stage.h"
#include "tavo/ltm/tavo_ltm_tuning_data.h"

namespace lumetra::tavo {

class TavoLtmRenderingConfig : public LtmConfigHead<drm_vs_ltm_rendering_config_v2> {
 public:
  using Image = drm_vs_ltm_rendering_config_v2;
  using Stage = LtmDisplayStage<Image>;
  using AlgoParameters =
      ::hardware::vantix::isp::blocks::disp_ltm::disp_ltm_v1::DispLtmAlgoParameters;
  using ControlParameters = TavoLtmTuningData::DispLtmControlAlgoParameters;
  using AfComputer = ::hardware::vantix::isp::blocks::disp_ltm::disp_ltm_control_v1::AfComputer;

  // Largest AF temporal filter weight a debug command may set.
  static constexpr uint32_t kMaxFilterWeight = 1024;

  // The image is a copy of the built-in template and the record points at
  // it; built-in control parameters, tuning data with its single "default"
  // mode, no forced luma average, filter weight 512.
  TavoLtmRenderingConfig();
  ~TavoLtmRenderingConfig() override;
  TavoLtmRenderingConfig(const TavoLtmRenderingConfig&) = delete;
  TavoLtmRenderingConfig& operator=(const TavoLtmRenderingConfig&) = delete;

  // Turns one kernel histogram into an AF filter and a tone adjustment.
  // `params` holds the hardware parameters read from the two images; its
  // two flags are set here. `ratio` (0..1) weighs the current lux and nits
  // against the transition pair while strictly between 0 and 1, and is the
  // SR intensity when the active tuning mode has no lux rows.
  // Returns 0: the filter's weight, gains and offsets and the tone
  // adjustment are written and the adjustment is marked valid with 129
  // entries. Returns -61 when `hist` carries no counts (a null pointer or
  // only zeros): nothing is written. Any other status of the algorithm is
  // returned with the filter weight written and the tone adjustment's
  // enable and count untouched.
  // The control parameters are derived and the algorithm runs under the
  // rendering lock (the tuning lock is taken inside it).
  int ComputeLtmTmData(AlgoParameters& params, float ratio, const drm_vs_ltm_histogram_data& hist,
                       drm_vs_ltm_af_filter_v2& filter, drm_vs_ltm_tone_adj& tone_adj) const;

  // Loads the panel's tuning file at display initialisation:
  // "/vendor/etc/displayconfig/ltm_td_" + panel + display id (.txt or .pb)
  // with the panel check, and when there is none or it fails the common
  // file "/vendor/etc/displayconfig/ltm_td_common" without it. Returns the
  // status of the last file tried (0 also when there is no file at all);
  // the tuning stays as it was after a failure.
  int LoadColorData(const std::string& panel, int64_t display_id);

  // The stage enable, lux, nits, the forced luma average when set and the
  // control parameters, over several lines indented from `indent`.
  std::string DumpState(unsigned indent) const override;

  // Debug sub-object "td" (the tuning data) and the commands that force
  // values and curves into the algorithm (tavo_ltm_config_debug.cc).
  void OnDebugRegister() override;

  // Reads curve points (x, y) from args[first] on into `points` (appended)
  // and sets `reply`: "input accepted\n" and 0 for at least two points, the
  // first at x 0 and the last at x 1, x increasing, y within [0, 1];
  // otherwise the problem and -22 (`points` may then hold what was read).
  static int ReadCurvePoints(
      const std::vector<std::string>& args, size_t first,
      ::hardware::vantix::isp::blocks::disp_ltm::disp_ltm_control_v1::PointList* points,
      std::string* reply);

  const Image& Template() const { return *template_; }
  TavoLtmTuningData& TuningData() { return tuning_data_; }
  const TavoLtmTuningData& TuningData() const { return tuning_data_; }

  // The rendering lock; it guards everything below. Taken before the
  // tuning lock, never after it, and never together with the histogram
  // configuration's lock.
  std::mutex& Lock() const { return lock_; }
  Image& MutableImage() { return image_; }
  const Image& GetImage() const { return image_; }
  LtmSceneBlock& LastBlock() { return last_block_; }
  int32_t& GridRows() { return grid_rows_; }
  int32_t& GridCols() { return grid_cols_; }
  float& Lux() { return lux_; }
  float& Nits() { return nits_; }
  ControlParameters& ControlParams() { return control_params_; }
  AfComputer& GetAfComputer() { return af_computer_; }
  // While set, its low 16 bits replace the histogram's average picture
  // level.
  std::optional<uint32_t>& ForcedLumaAverage() { return forced_luma_ave_; }
  // AF temporal filter weight; its low 16 bits go into every filter.
  uint32_t& FilterWeight() { return filter_weight_; }

 private:
  const Image* template_;
  Image image_;
  LtmSceneBlock last_block_;
  int32_t grid_rows_ = 12;
  int32_t grid_cols_ = 12;
  float lux_ = 0.0f;
  float nits_ = 0.0f;
  mutable std::mutex lock_;
  // Written by every run: the derivation refreshes the parameters and the
  // algorithm keeps its per-cell curves.
  mutable ControlParameters control_params_;
  mutable AfComputer af_computer_;
  TavoLtmTuningData tuning_data_;
  std::optional<uint32_t> forced_luma_ave_;
  uint32_t filter_weight_ = 512;
};

}  // namespace lumetra::tavo
