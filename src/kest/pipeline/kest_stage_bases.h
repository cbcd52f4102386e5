// Generation-independent halves of a pipeline's stage sets: the DPP channel
// (one per composed layer), the DQE (one per display) and the panel object.
// The chip's stage sets derive from them and add their stage objects.
#pragma once

#include <cstdint>
#include <memory>
#include <vector>

#include "common/lumetra_generic_intf.h"

namespace lumetra::kest {

// What every DPP channel holds besides its stages: the pipeline it belongs
// to, the layer's solid colour and the high-precision tone-mapping LUT the
// frame update installs.
template <typename Pipeline>
class DppBase {
 public:
  explicit DppBase(Pipeline& pipeline) : pipeline_(pipeline) {}
  DppBase(const DppBase&) = delete;
  DppBase& operator=(const DppBase&) = delete;

  Pipeline& GetPipeline() const { return pipeline_; }

  uint32_t SolidColorValue() const { return solid_color_; }
  void SetSolidColor(uint32_t color) { solid_color_ = color; }

  // The LUT (never null; empty until a frame fills it) and its generation.
  std::shared_ptr<const std::vector<float>> HpLut(int64_t& generation) const {
    generation = hp_lut_generation_;
    return hp_lut_;
  }
  // Installs a new LUT and raises the generation.
  void SetHpLut(std::shared_ptr<const std::vector<float>> lut) {
    hp_lut_ = std::move(lut);
    ++hp_lut_generation_;
  }

 private:
  Pipeline& pipeline_;
  uint32_t solid_color_ = 0;
  std::shared_ptr<const std::vector<float>> hp_lut_ = std::make_shared<const std::vector<float>>();
  int64_t hp_lut_generation_ = 0;
};

// What the DQE holds besides its stages: the pipeline it belongs to.
template <typename Pipeline>
class DqeBase {
 public:
  explicit DqeBase(Pipeline& pipeline) : pipeline_(pipeline) {}
  DqeBase(const DqeBase&) = delete;
  DqeBase& operator=(const DqeBase&) = delete;

  Pipeline& GetPipeline() const { return pipeline_; }

 private:
  Pipeline& pipeline_;
};

// The panel object: the DBV the composer drives the panel at.
template <typename Pipeline>
class PanelBase : public ILumetraGeneric::IPanel {
 public:
  explicit PanelBase(Pipeline& pipeline) : pipeline_(pipeline) {}
  PanelBase(const PanelBase&) = delete;
  PanelBase& operator=(const PanelBase&) = delete;

  // 0 until a frame sets it.
  uint32_t GetAdjustedBrightnessLevel() const override { return adjusted_brightness_level_; }
  void SetAdjustedBrightnessLevel(uint32_t dbv) { adjusted_brightness_level_ = dbv; }
  Pipeline& GetPipeline() const { return pipeline_; }

 private:
  Pipeline& pipeline_;
  uint32_t adjusted_brightness_level_ = 0;
};

}  // namespace lumetra::kest
