// Body of the present-time update of KestPipelineBase: regamma and LHBM
// level on a change of the presented rates or LHBM state, the kernel images
// of the LTM histogram and rendering configurations, and DTM from dirty
// application gain LUTs. Included by kest_pipeline_base_impl.h only.
#pragma once

#include <android-base/logging.h>

#include <cstring>
#include <type_traits>

#include "kest/pipeline/kest_pipeline_base.h"
#include "kest/pipeline/kest_stage_updaters.h"

namespace lumetra::kest {

namespace present_update {

// Writes `value` little-endian at byte `offset` of a kernel image.
template <typename T, typename Image>
void PutField(Image& image, size_t offset, T value) {
  // The bytes are patched in place, which is well defined for a trivially copyable image. Nothing
  // checks the bounds here: the caller must keep offset plus sizeof(T) inside the image.
  static_assert(std::is_trivially_copyable_v<Image>);
  static_assert(std::is_integral_v<T>);
  auto* bytes = reinterpret_cast<unsigned char*>(&image);
  using U = std::make_unsigned_t<T>;
  // The unsigned copy gives a negative value its two's complement bytes. A uint16_t of 0x0200
  // written at 544 puts 0x00 at 544 and 0x02 at 545, whatever the byte order of the processor.
  U u = static_cast<U>(value);
  for (size_t k = 0; k < sizeof(T); ++k)
    bytes[offset + k] = static_cast<unsigned char>(u >> (8 * k));
}

// A zero divisor gives 0 instead of a trap, which matters because a very thin region can round its
// histogram scale down to 0. The quotient is truncated toward zero.
inline int64_t Div(int64_t a, int64_t b) { return b == 0 ? 0 : a / b; }

// The region of interest is a non-empty half-open rectangle inside the
// display.
inline bool RoiValid(const DisplayScene& s) {
  // The strict comparisons give a width and height of at least 1, and the outer bounds keep the
  // margins to the display edges from going negative. Both image writers depend on this, so they
  // run only after the test has passed.
  return 0 <= s.roi_left && s.roi_left < s.roi_right && s.roi_right <= s.display_width &&
         0 <= s.roi_top && s.roi_top < s.roi_bottom && s.roi_bottom <= s.display_height;
}

// Tells whether a kernel image still matches the scene. transition_nits and ltm_sr_in_gtm are not
// compared although CopyBlock stores them, so a change of those two alone does not cause an image
// to be rewritten.
template <typename Block>
bool BlockEqual(const Block& b, const DisplayScene& s) {
  return b.display_width == s.display_width && b.display_height == s.display_height &&
         b.roi_left == s.roi_left && b.roi_top == s.roi_top && b.roi_right == s.roi_right &&
         b.roi_bottom == s.roi_bottom && b.ltm_histogram_enable == s.ltm_histogram_enable &&
         b.ltm_rendering_enable == s.ltm_rendering_enable && b.transition_lux == s.transition_lux;
}

// Remembers the scene an image was written for. It is called only after the write, so a refused
// region is never recorded as done.
template <typename Block>
void CopyBlock(Block& b, const DisplayScene& s) {
  b.display_width = s.display_width;
  b.display_height = s.display_height;
  b.roi_left = s.roi_left;
  b.roi_top = s.roi_top;
  b.roi_right = s.roi_right;
  b.roi_bottom = s.roi_bottom;
  b.ltm_histogram_enable = s.ltm_histogram_enable;
  b.ltm_rendering_enable = s.ltm_rendering_enable;
  b.transition_lux = s.transition_lux;
  b.transition_nits = s.transition_nits;
  b.ltm_sr_in_gtm = s.ltm_sr_in_gtm;
}

// Histogram scales: the longer side of the region maps to 512, the shorter
// one keeps the aspect ratio, rounded.
inline void HistogramScales(int64_t w, int64_t h, int64_t& x_scale, int64_t& y_scale) {
  if (h > w) {
    // Adding half the divisor rounds to the nearest integer: a region of 1080 by 2400 gives
    // (552960 + 1200) / 2400 = 230 for x, with y at 512. The region must not be empty, as its
    // longer side is the divisor.
    x_scale = (512 * w + h / 2) / h;
    y_scale = 512;
  } else {
    x_scale = 512;
    y_scale = (512 * h + w / 2) / w;
  }
}

// Fills the histogram fields of the image for the scene's region.
template <typename Image>
void WriteHistogramImage(Image& img, const DisplayScene& s, uint32_t cols, uint32_t rows,
                         uint32_t segments) {
  const int64_t w = s.roi_right - s.roi_left;
  const int64_t h = s.roi_bottom - s.roi_top;
  int64_t xs = 0, ys = 0;
  HistogramScales(w, h, xs, ys);
  PutField<uint8_t>(img, 3, 1);
  PutField<uint8_t>(img, 6, 1);
  PutField<uint8_t>(img, 7, 1);
  PutField<uint16_t>(img, 544, static_cast<uint16_t>(cols));
  PutField<uint16_t>(img, 546, static_cast<uint16_t>(rows));
  PutField<uint16_t>(img, 548, static_cast<uint16_t>(segments));
  // Scales of 512 by 512 give 64, and 230 by 512 give 72944 / 512 = 142. One scale is always 512,
  // so the largest result is 32768, at a scale of 1, which still fits 16 bits.
  PutField<uint16_t>(img, 554, static_cast<uint16_t>(Div(Div(int64_t{1} << 24, xs), ys)));
  PutField<uint8_t>(img, 608, 0);
  PutField<uint32_t>(img, 612, 64);
  PutField<uint64_t>(img, 616, 0);
  // Grid cells per scaled unit, with 16 fractional bits: 8 columns over a scale of 230 give 524288
  // / 230 = 2279.
  PutField<uint32_t>(img, 624, static_cast<uint32_t>(Div(int64_t{cols} * 65536, xs)));
  PutField<uint32_t>(img, 628, static_cast<uint32_t>(Div(int64_t{rows} * 65536, ys)));
  PutField<int32_t>(img, 632, static_cast<int32_t>(Div(int64_t{1} << 21, w)));
  PutField<int32_t>(img, 636, static_cast<int32_t>(Div(int64_t{1} << 21, h)));
  // The four margins around the region, the right and bottom ones counted from the far edge: a
  // width of 1080 with roi_right at 1000 gives 80.
  PutField<uint32_t>(img, 640, static_cast<uint32_t>(s.roi_left));
  PutField<uint32_t>(img, 644, static_cast<uint32_t>(s.display_width - s.roi_right));
  PutField<uint32_t>(img, 648, static_cast<uint32_t>(s.roi_top));
  PutField<uint32_t>(img, 652, static_cast<uint32_t>(s.display_height - s.roi_bottom));
  PutField<uint32_t>(img, 656, 0);
  PutField<uint16_t>(img, 660, static_cast<uint16_t>(xs));
  PutField<uint16_t>(img, 662, static_cast<uint16_t>(ys));
}

// Fills the rendering fields of the image for the scene's region.
template <typename Image>
void WriteRenderingImage(Image& img, const DisplayScene& s, int64_t cols, int64_t rows) {
  const int64_t w = s.roi_right - s.roi_left;
  const int64_t h = s.roi_bottom - s.roi_top;
  // Grid cells per pixel with 16 fractional bits: 8 columns over 1080 pixels give 524288 / 1080 =
  // 485. The region must have more pixels than the grid has cells on each axis for the step to
  // stay below 65536 and fit.
  const auto stepx = static_cast<uint16_t>(Div(cols * 65536, w));
  const auto stepy = static_cast<uint16_t>(Div(rows * 65536, h));
  PutField<uint8_t>(img, 2, 1);
  PutField<uint32_t>(img, 552, 0);
  PutField<uint16_t>(img, 556, stepx);
  PutField<uint16_t>(img, 558, stepy);
  // Half of each step, so a step of 485 gives 242.
  PutField<uint16_t>(img, 560, static_cast<uint16_t>((stepx >> 1) & 0x7FFF));
  PutField<uint16_t>(img, 562, static_cast<uint16_t>((stepy >> 1) & 0x7FFF));
}

}  // namespace present_update

#include "kest/pipeline/kest_pipeline_template.h"  // defines KEST_PIPELINE_TEMPLATE, KEST_PIPELINE

// Applies what may change between two full updates. It compares with last_scene_ and writes back
// only the three fields it handles. Returns 0, or -22 when a layer has no channel yet; the regamma
// and LTM work and the earlier layers are then already done.
KEST_PIPELINE_TEMPLATE
int KEST_PIPELINE::UpdatePresent(const DisplayScene& scene) {
  // The steps that touch the combiner, the regamma stage, the panel or the
  // channels share the pipeline mutex with Update and the calibration
  // service.
  std::lock_guard<std::mutex> lock(mutex_);
  // Logged when the depth becomes unsupported, not on every present.
  if (ConditionStarts(FrameCondition::kBadBitDepth, scene.dpu_bit_depth != DPU_BIT_DEPTH_10)) {
    LOG(ERROR) << "hwc bpc " << static_cast<uint32_t>(scene.dpu_bit_depth)
               << " not supported by lumetra " << 1;
  }
  if (scene.color_mode == ColorMode::NATIVE) return 0;
  CalDataPtr store = GetCalData();
  // Locals are destroyed in reverse order, so the scope ends before the store pointer is released,
  // and both go before the mutex is unlocked.
  FrameStoreScope scope(*this, store);

  if (!display_info_.is_standard_display) {
    if (scene.refresh_rate != last_scene_.refresh_rate || scene.lhbm_on != last_scene_.lhbm_on ||
        scene.operation_rate != last_scene_.operation_rate) {
      // An invalid rate leaves last_scene_ as it was, so the difference remains and the next
      // present tries again.
      if (RefreshRateValid(scene.refresh_rate)) {
        const auto rr = static_cast<uint32_t>(scene.refresh_rate);
        dqe_was_on_.regamma = BeginStagePass(dqe_->regamma);
        if (UpdateAndEnableRegammaLut(scene.bm, scene.lhbm_on, scene.operation_rate, rr,
                                      scene.temperature, scene.dbv) == 0) {
          LOG(DEBUG) << "enabled regamma";
        } else {
          LOG(ERROR) << "failed to enable regamma";
        }
        // Recorded after a failed regamma update too, so the same values are not retried at every
        // present. The other fields stay untouched, or the scene test in Update would miss changes
        // it still has to apply.
        last_scene_.refresh_rate = scene.refresh_rate;
        last_scene_.operation_rate = scene.operation_rate;
        // The panel level follows only a switch of lhbm_on, so the old value must stay in
        // last_scene_ until this test is done.
        if (scene.lhbm_on != last_scene_.lhbm_on) {
          UpdateLhbmDbv(scene.color_mode, scene.operation_rate, rr, scene.bm, scene.lhbm_on,
                        scene.dbv);
          last_scene_.lhbm_on = scene.lhbm_on;
        }
      }
    }
    UpdatePresentLtm(scene);
  }

  for (size_t i = 0; i < scene.layer_data.size(); ++i) {
    // Only Update adds channels, so a scene with more layers than the last update saw can get
    // here.
    if (i >= dpp_.size()) {
      LOG(ERROR) << "dpp " << i << " not allocated";
      return -22;
    }
    const LayerColorData& layer = scene.layer_data[i];
    if (!layer.enabled || !layer.gain_lut_dirty || layer.gain_lut.empty()) continue;
    DppT& dpp = *dpp_[i];
    auto config = decltype(dpp.dtm)::AllocConfig();
    if (!config) continue;
    const int status = dpp.dtm.ComputeAppLut(layer.gain_lut, *config);
    if (status != 0) LOG(ERROR) << "failed to create DTM config from app lut error: " << status;
    const bool was_on = dpp.dtm.Record().enable;
    // A DTM held by the calibration store still takes precedence over this LUT. The gamma 2.2 flag
    // has no effect here, as it only selects a default table when no configuration is passed.
    if (UpdateAndEnableDtm(dpp, DataspaceTransfer(layer.dataspace), std::move(config),
                           settings_.gamma22_dtm, was_on) == 0) {
      LOG(DEBUG) << "enabled dtm " << i;
    } else {
      LOG(ERROR) << "failed to enable dtm " << i;
    }
  }
  return 0;
}

// Brings the histogram image up to date first, then the rendering image, each under its own lock.
// The locks are never held together, so no lock order has to be kept between them.
KEST_PIPELINE_TEMPLATE
void KEST_PIPELINE::UpdatePresentLtm(const DisplayScene& scene) {
  using namespace present_update;
  auto& hist = dqe_->ltm.histogram;
  auto& rend = dqe_->ltm.rendering;
  const bool roi_ok = RoiValid(scene);
  bool histogram_failed = false;
  {
    std::lock_guard<std::mutex> lock(hist.Lock());
    auto& stage = hist.DisplayStage();
    auto& record = stage.MutableRecord();
    // The scene's wish is applied at every present, so a stage switched off below for a bad region
    // is tried again the next time.
    stage.SetEnable(scene.ltm_histogram_enable);
    if (hist.GridChanged() || !BlockEqual(hist.LastBlock(), scene)) {
      record.dirty = true;
      if (record.enable) {
        if (!roi_ok) {
          // Logged when the region becomes invalid, not on every present.
          if (ConditionStarts(FrameCondition::kBadHistogramRoi, true)) {
            LOG(ERROR) << "invalid ltm roi, ltm has been disabled!!!";
            LOG(ERROR) << "failed to update ltm histogram config error: " << -22;
            LOG(ERROR) << "failed to enable LTM";
          }
          record.enable = false;
          histogram_failed = true;
        }
      }
      if (record.enable && !histogram_failed) {
        // Clears the condition, so that a later bad region is logged again.
        ConditionStarts(FrameCondition::kBadHistogramRoi, false);
        WriteHistogramImage(hist.MutableImage(), scene, hist.GridCols(), hist.GridRows(),
                            hist.AffineSegments());
        hist.LastLux() = scene.lux;
        CopyBlock(hist.LastBlock(), scene);
        hist.GridChanged() = false;
      }
    }
  }
  // Rendering is left as it was when the histogram has just been refused.
  if (histogram_failed) return;
  uint32_t rows = 0, cols = 0;
  {
    // The grid is copied out so that the histogram lock is free before the rendering lock is
    // taken.
    std::lock_guard<std::mutex> lock(hist.Lock());
    rows = hist.GridRows();
    cols = hist.GridCols();
  }
  {
    std::lock_guard<std::mutex> lock(rend.Lock());
    rend.Lux() = scene.lux;
    rend.Nits() = scene.nits;
    rend.ControlParams().enable_sr_in_gtm = scene.ltm_sr_in_gtm;
    auto& stage = rend.DisplayStage();
    auto& record = stage.MutableRecord();
    stage.SetEnable(scene.ltm_rendering_enable);
    // Rendering compares the grid size itself, because the histogram step has already cleared its
    // GridChanged flag.
    const bool changed = !BlockEqual(rend.LastBlock(), scene) ||
                         rend.GridRows() != static_cast<int32_t>(rows) ||
                         rend.GridCols() != static_cast<int32_t>(cols);
    // The transition nits feed only the tone-curve derivation, not the
    // kernel image: they follow every present, as the lux and nits do.
    rend.LastBlock().transition_nits = scene.transition_nits;
    if (!changed) {
      LOG(DEBUG) << "enabled LTM";
      return;
    }
    record.dirty = true;
    if (!record.enable) {
      LOG(DEBUG) << "enabled LTM";
      return;
    }
    // A bad region gets this far when the histogram is disabled, since its branch then does not
    // test the region.
    if (!roi_ok) {
      if (ConditionStarts(FrameCondition::kBadRenderingRoi, true)) {
        LOG(ERROR) << "invalid ltm roi, ltm has been disabled";
        LOG(ERROR) << "display w: " << scene.display_width << " display h" << scene.display_height
                   << " roi:" << scene.roi_left << ", " << scene.roi_top << ", " << scene.roi_right
                   << ", " << scene.roi_bottom;
        LOG(ERROR) << "failed to update ltm rendering config error: " << -22;
        LOG(ERROR) << "failed to enable LTM";
      }
      record.enable = false;
      return;
    }
    ConditionStarts(FrameCondition::kBadRenderingRoi, false);
    WriteRenderingImage(rend.MutableImage(), scene, cols, rows);
    CopyBlock(rend.LastBlock(), scene);
    rend.GridRows() = static_cast<int32_t>(rows);
    rend.GridCols() = static_cast<int32_t>(cols);
  }
  LOG(DEBUG) << "enabled LTM";
}

#undef KEST_PIPELINE
#undef KEST_PIPELINE_TEMPLATE

}  // namespace lumetra::kest
