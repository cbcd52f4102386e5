/*
 * Copies and compares the per-frame records of the display composer. The copy assignments are
 * written out member by member so that a record reused from frame to frame keeps its vector
 * storage. Layer equality covers the inputs listed in the comparison and stops at the first
 * difference. A member added to one of these records must also be added by hand to its assignment
 * here, and to the comparison if it should count there; otherwise it is silently left out.
 */
#include "common/lumetra_types.h"

namespace lumetra {

LayerColorData::HdrDynamicMetadata& LayerColorData::HdrDynamicMetadata::operator=(
    const HdrDynamicMetadata& other) {
  is_valid = other.is_valid;
  display_maximum_luminance = other.display_maximum_luminance;
  maxscl = other.maxscl;
  if (this != &other) {
    // Vector assignment reuses the target's storage when it is large enough.
    maxrgb_percentages = other.maxrgb_percentages;
    maxrgb_percentiles = other.maxrgb_percentiles;
    tm_flag = other.tm_flag;
    tm_knee_x = other.tm_knee_x;
    tm_knee_y = other.tm_knee_y;
    bezier_curve_anchors = other.bezier_curve_anchors;
  }
  return *this;
}

bool LayerColorData::operator==(const LayerColorData& other) const {
  // A dirty gain LUT must reach the stages, so such a layer never matches.
  if (gain_lut_dirty) return false;
  if (dataspace != other.dataspace) return false;
  // Entries are compared as floats: 0 equals -0, and a matrix holding a NaN does not even equal
  // itself.
  for (size_t i = 0; i < matrix.size(); ++i) {
    if (!(matrix[i] == other.matrix[i])) return false;
  }

  // Values are compared even when both records are marked invalid, so leftover numbers in unused
  // metadata still make two layers differ. The same holds for the dynamic metadata below.
  if (static_metadata.values != other.static_metadata.values) return false;
  if (static_metadata.is_valid != other.static_metadata.is_valid) return false;

  const HdrDynamicMetadata& a = dynamic_metadata;
  const HdrDynamicMetadata& b = other.dynamic_metadata;
  if (a.is_valid != b.is_valid) return false;
  if (a.display_maximum_luminance != b.display_maximum_luminance) return false;
  if (a.maxscl != b.maxscl) return false;
  if (a.maxrgb_percentages != b.maxrgb_percentages) return false;
  if (a.maxrgb_percentiles != b.maxrgb_percentiles) return false;
  if (a.tm_flag != b.tm_flag) return false;
  if (a.tm_knee_x != b.tm_knee_x) return false;
  if (a.tm_knee_y != b.tm_knee_y) return false;
  if (a.bezier_curve_anchors != b.bezier_curve_anchors) return false;

  if (!(dim_ratio == other.dim_ratio)) return false;
  if (is_solid_color != other.is_solid_color) return false;
  // Both flags are known to be equal here, so testing one is enough. For layers that are not
  // solid, differing colour bytes are ignored.
  if (is_solid_color && solid_color != other.solid_color) return false;
  return enabled == other.enabled;
}

DisplayScene& DisplayScene::operator=(const DisplayScene& other) {
  if (this == &other) return *this;
  // Element-wise assignment keeps the storage of the layers already held.
  layer_data = other.layer_data;
  // From here on the members are plain values; one missed in this list would keep its value from
  // the previous frame.
  dpu_bit_depth = other.dpu_bit_depth;
  color_mode = other.color_mode;
  render_intent = other.render_intent;
  matrix = other.matrix;
  force_hdr = other.force_hdr;
  bm = other.bm;
  dbv = other.dbv;
  nits = other.nits;
  lhbm_on = other.lhbm_on;
  refresh_rate = other.refresh_rate;
  operation_rate = other.operation_rate;
  temperature = other.temperature;
  hdr_layer_state = other.hdr_layer_state;
  lux = other.lux;
  display_width = other.display_width;
  display_height = other.display_height;
  roi_left = other.roi_left;
  roi_top = other.roi_top;
  roi_right = other.roi_right;
  roi_bottom = other.roi_bottom;
  ltm_histogram_enable = other.ltm_histogram_enable;
  ltm_rendering_enable = other.ltm_rendering_enable;
  transition_lux = other.transition_lux;
  transition_nits = other.transition_nits;
  ltm_sr_in_gtm = other.ltm_sr_in_gtm;
  cv_mode = other.cv_mode;
  return *this;
}

}  // namespace lumetra
