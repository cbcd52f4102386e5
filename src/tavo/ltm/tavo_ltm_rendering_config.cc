/*
 * Turns a frame's histogram into an AF filter and a tone adjustment, loads the tuning that steers
 * this, and prints the state. A run first has the tuning data refresh the control parameters for
 * the current light, then passes them with the histogram to the AF computer. The parameters stay
 * in the object between runs, because the refresh returns early when the light has hardly changed.
 * Loading a tuning file marks the tuning dirty, so the next run derives them again.
 */
#include "tavo/ltm/tavo_ltm_rendering_config.h"

#include <android-base/logging.h>

#include <sstream>

#include "tavo/ltm/tavo_ltm_templates.h"

namespace lumetra::tavo {
namespace {

using ::hardware::vantix::isp::blocks::disp_ltm::disp_ltm_control_v1::HasHistogramCounts;

constexpr const char kLtmTuningPrefix[] = "/vendor/etc/displayconfig/ltm_td_";

// Ends with a space, so the next label can follow directly: "label:[0 0.2 0.5 1] ".
void AppendPoints(std::ostringstream& out, const char* label, const std::array<float, 4>& v) {
  out << label << ":[" << v[0] << " " << v[1] << " " << v[2] << " " << v[3] << "] ";
}

}  // namespace

TavoLtmRenderingConfig::TavoLtmRenderingConfig()
    : template_(&kLtmRenderingConfigTemplate), image_(kLtmRenderingConfigTemplate) {
  // The stage belongs to the base class and is ready before this body runs. Its record takes the
  // address of image_, so the two must live equally long.
  bool changed = false;
  stage_.SetConfig(&image_, changed);
}

TavoLtmRenderingConfig::~TavoLtmRenderingConfig() = default;

int TavoLtmRenderingConfig::ComputeLtmTmData(AlgoParameters& params, float ratio,
                                             const drm_vs_ltm_histogram_data& hist,
                                             drm_vs_ltm_af_filter_v2& filter,
                                             drm_vs_ltm_tone_adj& tone_adj) const {
  // Checked before the lock is taken and before the flags are set, so a frame without counts
  // leaves the parameters and both outputs as they were.
  if (!HasHistogramCounts(hist.hist, kLtmHistogramCounts)) {
    LOG(ERROR) << "ComputeLtmTmData"
               << ": no histogram data provided";
    return -61;
  }
  params.flag1 = 1;
  params.flag2 = 1;

  // The run reads the control parameters, the forced values and the AF
  // computer's forced curves, which the present-time update and the debug
  // commands change under this lock: it stays held for the whole run.
  std::lock_guard lock(lock_);
  // Must come before the algorithm, which reads the control_params_ refreshed here. The transition
  // pair comes from the scene block that was last applied.
  tuning_data_.UpdateLtmControlParams(ratio, control_params_, lux_, nits_,
                                      last_block_.transition_lux, last_block_.transition_nits);
  // Reduced to 16 bits: 65536 + 512 would be stored as 512.
  filter.weight = static_cast<uint16_t>(filter_weight_ & 0xFFFF);
  const uint16_t apl =
      forced_luma_ave_ ? static_cast<uint16_t>(*forced_luma_ave_ & 0xFFFF) : hist.apl;
  const int status = af_computer_.RunDispLtmControlAlgorithm(
      control_params_, apl, hist.hist, kLtmHistogramCounts, params, filter.gains, filter.offsets,
      kLtmAfFilterEntries, tone_adj.lut);
  if (status != 0) {
    LOG(ERROR) << "failed to compute af filters"
               << " error: " << status;
    return status;
  }
  // Set after the status check, so a failed run does not mark its table as valid.
  tone_adj.enable = 1;
  tone_adj.lut_count = kLtmToneAdjEntries;
  return 0;
}

int TavoLtmRenderingConfig::LoadColorData(const std::string& panel, int64_t display_id) {
  // Panel "abc" with display id 0 gives a prefix ending in "ltm_td_abc0"; the tuning data appends
  // the extension.
  const std::string prefix = kLtmTuningPrefix + panel + std::to_string(display_id);
  int status = 0;
  if (TavoLtmTuningData::HasTuningFile(prefix)) {
    status = tuning_data_.LoadColorData(prefix, panel, true);
    if (status == 0) return 0;
    LOG(WARNING) << "LoadColorData"
                 << ": failed to load panel specific LTM data";
  }
  // The common file is shared between panels, so its panel name is not compared.
  status = tuning_data_.LoadColorData(std::string(kLtmTuningPrefix) + "common", panel, false);
  if (status != 0) {
    LOG(WARNING) << "LoadColorData"
                 << ": failed to load common LTM data";
    LOG(ERROR) << "failed to load ltm color data"
               << " error: " << status;
  }
  return status;
}

std::string TavoLtmRenderingConfig::DumpState(unsigned indent) const {
  // A run rewrites control_params_ under this lock, so holding it keeps the printed values from
  // one derivation.
  std::lock_guard lock(lock_);
  const ControlParameters& p = control_params_;
  const std::string s2(indent + 2, ' ');
  const std::string s4(indent + 4, ' ');
  std::ostringstream out;
  out << "enable:" << stage_.Record().enable << " lux:" << lux_ << " nits:" << nits_;
  if (forced_luma_ave_) out << " force_luma_ave:" << *forced_luma_ave_;
  out << "\n"
      << s2 << "algo_ctl:{"
      << "\n"
      << s4;
  out << "enable_local_curve:" << p.enable_local_curve << " enable_sr_curve:" << p.enable_sr_curve
      << " enable_sr_in_gtm:" << p.enable_sr_in_gtm
      << " enable_hist_offset:" << p.enable_hist_offset << " hist_offset:" << p.hist_offset
      << " enable_hist_redistribution:" << p.enable_hist_redistribution
      << " hist_redistribution_ratio:" << p.hist_redistribution_ratio;
  out << "\n"
      << s4 << "enable_affine_grid_spatial_smooth:" << p.enable_affine_grid_spatial_smooth
      << " hist_grid_depth_bit:" << p.hist_grid_depth_bit
      << " local_curve_strength_weight:" << p.local_curve_strength_weight << " sr_apl_threshold:["
      << p.sr_apl_threshold[0] << " " << p.sr_apl_threshold[1] << " " << p.sr_apl_threshold[2]
      << " " << p.sr_apl_threshold[3] << "]";
  out << "\n" << s4 << "internal:{";
  AppendPoints(out, "sr_lowlight_x", p.sr_lowlight_x);
  AppendPoints(out, "sr_lowlight_y", p.sr_lowlight_y);
  AppendPoints(out, "sr_normal_x", p.sr_normal_x);
  AppendPoints(out, "sr_normal_y", p.sr_normal_y);
  const auto& hx = p.sr_highlight_x;
  // Written out by hand because the separators differ from those of AppendPoints: "[0,0.2 0.5,1]".
  out << "sr_highlight_x:[" << hx[0] << "," << hx[1] << " " << hx[2] << "," << hx[3] << "] ";
  AppendPoints(out, "sr_highlight_y", p.sr_highlight_y);
  out << "global_curve_intensity:" << p.global_curve_intensity << "}";
  out << "\n" << s2 << "}";
  return out.str();
}

}  // namespace lumetra::tavo
