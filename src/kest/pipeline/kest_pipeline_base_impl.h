// Bodies of KestPipelineBase: construction, the pipeline data interface, the
// frame operations and the queries. Included by kest_pipeline_base.h only.
#pragma once

#include <android-base/logging.h>

#include <mutex>
#include <stdexcept>

#include "kest/pipeline/kest_pipeline_base.h"

namespace lumetra::kest {

#include "kest/pipeline/kest_pipeline_template.h"  // defines KEST_PIPELINE_TEMPLATE, KEST_PIPELINE

// Builds a pipeline's stages, turns its settings into per-frame modes and answers queries from the
// current calibration store. The constructor only seeds the last scene, so BuildStages has to run
// before code that uses dqe_ or lm_updater_, such as ResetCgcAio. DeriveFrameFlags sets the 3D LUT
// mode from the settings, and SetGamma22_3dLut can switch it afterwards. Panel readings are shared
// through rgbw_mutex_, which the methods here hold only for the copy itself.
KEST_PIPELINE_TEMPLATE
const CalFileDesc& KEST_PIPELINE::PipelineFiles::operator[](size_t i) const {
  // The order fixes what an index means: 0 is factory and 6 is panel_config. There is no range
  // check, so i must be below 7.
  const CalFileDesc* entries[] = {&factory,        &golden,           &panel_golden, &color_data,
                                  &color_data_dev, &panel_color_data, &panel_config};
  return *entries[i];
}

KEST_PIPELINE_TEMPLATE
KEST_PIPELINE::KestPipelineBase(int64_t display_id, const DisplayInfo& info)
    : display_id_(display_id), display_info_(info) {
  last_scene_.refresh_rate = 60.0f;
  last_scene_.operation_rate = 120;
  last_scene_.temperature = 0xFFFFFFFFu;
  last_scene_.ltm_sr_in_gtm = true;
}

KEST_PIPELINE_TEMPLATE
void KEST_PIPELINE::BuildStages(Pipeline& self) {
  // Channels and their frame states are appended in pairs, so on a first call the same index in
  // dpp_ and dpp_state_ means the same channel.
  dpp_.reserve(kInitialDppChannels);
  for (size_t i = 0; i < kInitialDppChannels; ++i) {
    dpp_.push_back(std::make_unique<DppT>(self));
    dpp_state_.push_back(std::make_unique<DppFrameState>(*dpp_.back()));
  }
  // A borrowed pointer. It survives growth of dpp_ because only the unique_ptrs move, not the
  // channels. kInitialDppChannels must be at least 1 for front() to be valid.
  first_dpp_ = dpp_.front().get();
  dqe_ = std::make_unique<DqeT>(self);
  // Built from a member of dqe_, so dqe_ has to exist first.
  lm_updater_ = std::make_unique<ManagedMatrixStageUpdater<decltype(DqeT::linear_matrix)>>(
      dqe_->linear_matrix);
  panel_ = std::make_unique<PanelT>(self);
}

KEST_PIPELINE_TEMPLATE
std::vector<const typename Intf::IDpp*> KEST_PIPELINE::Dpp() const {
  std::vector<const typename Intf::IDpp*> out;
  out.reserve(dpp_.size());
  for (const auto& channel : dpp_) out.push_back(channel.get());
  return out;
}

// The gamma 2.2 flags are the inverse of the linear ones: linear_3dlut true gives gamma22_3dlut
// false and kLinearIo. Running this again overrides an earlier SetGamma22_3dLut.
KEST_PIPELINE_TEMPLATE
void KEST_PIPELINE::DeriveFrameFlags() {
  settings_.ambient_tm = settings_.ambient_tone_mapping;
  settings_.adaptive_sat = settings_.adaptive_saturation;
  settings_.gamma22_dtm = !settings_.linear_tone_mapping;
  settings_.gamma22_3dlut = !settings_.linear_3dlut;
  cgc_aio_.SetMode(settings_.linear_3dlut ? KestCgcAio<Intf>::kLinearIo
                                          : KestCgcAio<Intf>::kGammaIo);
  verbose_ = WOULD_LOG(DEBUG);
  // Relaxed order is enough only while each flag is read on its own; a reader may see one new
  // value beside an old one.
  ambient_tm_.store(settings_.ambient_tm, std::memory_order_relaxed);
  adaptive_sat_.store(settings_.adaptive_sat, std::memory_order_relaxed);
  adaptive_hdr_.store(settings_.adaptive_hdr, std::memory_order_relaxed);
}

KEST_PIPELINE_TEMPLATE
void KEST_PIPELINE::ResetCgcAio() {
  cgc_aio_.Reset();
  lm_updater_->Reset();
  lm_runtime_ = kIdentityMatrix4x4;
}

// Returns true only on a real change. Repeating the current value keeps the accumulated CGC and
// matrix state, while a change resets it.
KEST_PIPELINE_TEMPLATE
bool KEST_PIPELINE::SetGamma22_3dLut(bool on) {
  if (settings_.gamma22_3dlut == on) return false;
  settings_.gamma22_3dlut = on;
  cgc_aio_.SetMode(on ? KestCgcAio<Intf>::kGammaIo : KestCgcAio<Intf>::kLinearIo);
  ResetCgcAio();
  return true;
}

KEST_PIPELINE_TEMPLATE
std::optional<KestXCalInference::PanelRgbw> KEST_PIPELINE::LastPanelRgbw() const {
  std::lock_guard<std::mutex> lock(rgbw_mutex_);
  return last_panel_rgbw_;
}

// An empty reading is ignored, so the last good one stays.
KEST_PIPELINE_TEMPLATE
void KEST_PIPELINE::RecordPanelRgbw(const std::optional<KestXCalInference::PanelRgbw>& reading) {
  if (!reading) return;
  std::lock_guard<std::mutex> lock(rgbw_mutex_);
  last_panel_rgbw_ = reading;
}

KEST_PIPELINE_TEMPLATE
int KEST_PIPELINE::ReadPanelRgbw(std::vector<double>& out) {
  KestXCalInference::PanelRgbw reading;
  const int status = KestXCalInference::GetDdicRgbwData(PanelName(), PanelSerial(), out, &reading);
  if (status == 0) RecordPanelRgbw(reading);
  return status;
}

KEST_PIPELINE_TEMPLATE
int KEST_PIPELINE::GetBlendingProperty(PixelFormat& format, Dataspace& dataspace,
                                       bool& flag) const {
  dataspace = settings_.blending_ds | settings_.blending_tf_adj | Dataspace::RANGE_FULL;
  format = blending_format_;
  flag = settings_.render_intent_adj != RenderIntent::ENHANCE;
  return 0;
}

// The caller gets its own copy, made under the data's mutex. If memory runs out, table is left as
// it was.
KEST_PIPELINE_TEMPLATE
int KEST_PIPELINE::GetBrightnessTable(std::unique_ptr<const IBrightnessTable>& table) const {
  CalDataPtr store = GetCalData();
  const DisplayData& data = store->GetDisplayData();
  std::unique_ptr<DisplayData::BrightnessTable> copy;
  {
    std::lock_guard<std::mutex> lock(data.mutex_);
    try {
      copy = std::make_unique<DisplayData::BrightnessTable>(data.brightness_table_);
    } catch (const std::bad_alloc&) {
      return -12;
    }
  }
  table = std::move(copy);
  return 0;
}

KEST_PIPELINE_TEMPLATE
bool KEST_PIPELINE::IsRrCompensationEnabled() const {
  CalDataPtr store = GetCalData();
  std::vector<double> keys;
  store->ListRrRegammaKey(keys, RR_REGAMMA_SOURCE_CALIBRATION);
  store->ListRrRegammaKey(keys, RR_REGAMMA_SOURCE_COLOR_DATA);
  return !keys.empty();
}

#undef KEST_PIPELINE
#undef KEST_PIPELINE_TEMPLATE

}  // namespace lumetra::kest

#include "kest/pipeline/kest_pipeline_cal_files.h"
#include "kest/pipeline/kest_pipeline_dqe_update.h"
#include "kest/pipeline/kest_pipeline_dump.h"
#include "kest/pipeline/kest_pipeline_generate_cal.h"
#include "kest/pipeline/kest_pipeline_present.h"
#include "kest/pipeline/kest_pipeline_tm.h"
#include "kest/pipeline/kest_pipeline_update.h"
