// The LTM histogram configuration of a DQE: the image of the driver's
// histogram register structure, which tells the hardware how to collect the
// per-cell luminance histograms of a frame, with the grid it was built for.
// The composer reads the image through the stage record; the present-time
// update writes its geometry fields.
#pragma once

#include <cstdint>
#include <mutex>
#include <string>

#include "debug/debuggable.h"
#include "platform/drm_vs_ltm.h"
#include "tavo/ltm/tavo_ltm_stage.h"

namespace lumetra::tavo {

class TavoLtmHistogramConfig : public LtmConfigHead<drm_vs_ltm_histogram_config> {
 public:
  using Image = drm_vs_ltm_histogram_config;
  using Stage = LtmDisplayStage<Image>;

  // The image is a copy of the built-in template and the record points at
  // it; grid 12 x 12 with 8 affine segments per cell.
  TavoLtmHistogramConfig();
  ~TavoLtmHistogramConfig() override;
  TavoLtmHistogramConfig(const TavoLtmHistogramConfig&) = delete;
  TavoLtmHistogramConfig& operator=(const TavoLtmHistogramConfig&) = delete;

  // "grid_rows:<rows> grid_cols:<cols>", on one line without line end.
  std::string DumpState(unsigned indent) const override;
  // Debug command "Grid" (tavo_ltm_config_debug.cc).
  void OnDebugRegister() override;

  // The built-in template the image started from.
  const Image& Template() const { return *template_; }

  // The histogram lock; it guards everything below. It is never held
  // together with the rendering configuration's lock.
  std::mutex& Lock() const { return lock_; }
  Image& MutableImage() { return image_; }
  const Image& GetImage() const { return image_; }
  LtmSceneBlock& LastBlock() { return last_block_; }
  float& LastLux() { return last_lux_; }
  uint32_t& GridRows() { return grid_rows_; }
  uint32_t& GridCols() { return grid_cols_; }
  uint32_t& AffineSegments() { return segments_; }
  // Raised when the grid was changed by a debug command; cleared by the
  // present-time update once it has applied the grid.
  bool& GridChanged() { return grid_changed_; }

 private:
  const Image* template_;
  Image image_;
  LtmSceneBlock last_block_;
  float last_lux_ = 0.0f;
  uint32_t grid_rows_ = 12;
  uint32_t grid_cols_ = 12;
  uint32_t segments_ = 8;
  bool grid_changed_ = false;
  mutable std::mutex lock_;
};

}  // namespace lumetra::tavo
