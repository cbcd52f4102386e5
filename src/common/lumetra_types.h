// Records exchanged with the display composer across the library interface,
// and the small enumerations shared by the whole library.
//
// The composer builds these records with its own definitions, so the field
// order, widths and meanings are an interface contract.
#pragma once

#include <array>
#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "common/config_source_manager.h"
#include "platform/graphics_types.h"

namespace lumetra {

// Brightness mode of a frame. Calibration tables exist for the first two;
// BM_MAX also stands for "no mode" or "both modes" where an interface says so.
enum BrightnessMode : uint32_t {
  BM_NOMINAL = 0,
  BM_HBM = 1,
  BM_MAX = 2,
};

// The composer's kind of display, 0..2; usable as a display id. 3 and above
// are invalid.
enum DisplayType : uint32_t {
  DISPLAY_PRIMARY = 0,
  DISPLAY_SECONDARY = 1,
  DISPLAY_EXTERNAL = 2,
  DISPLAY_TYPE_MAX = 3,
};

// The target a regamma table is calibrated for (0..101). A value that no
// calibration file names is kept as it is; 102 marks an unrecognised target.
enum RegammaTarget : uint32_t {
  REGAMMA_TARGET_NATIVE = 0,
  REGAMMA_TARGET_GREY_TRACKING = 1,
  REGAMMA_TARGET_CONTRAST_ADJ = 100,
  REGAMMA_TARGET_LHBM = 101,
  REGAMMA_TARGET_MAX = 102,
};

// The target a CGC 3D LUT is kept under in memory: the calibration file's
// values (0 native, 1 native gamma 2.2, 100 adaptive, 101 boost, 102
// experiment, 103 adaptive low light), those plus 100 for colour-data CGCs
// already combined with the native calibration CGC, 255 for the calibration
// service's user override and 256 for a value that was not recognised.
enum Lut3dTarget : uint32_t {
  LUT3D_TARGET_P3_NATIVE = 0,
  LUT3D_TARGET_P3_NATIVE_GAMMA22 = 1,
  LUT3D_TARGET_P3_ADAPTIVE = 100,
  LUT3D_TARGET_P3_BOOST = 101,
  LUT3D_TARGET_P3_EXPERIMENT = 102,
  LUT3D_TARGET_P3_ADAPTIVE_LOWLIGHT = 103,
  LUT3D_TARGET_USER_OVERRIDE = 255,
  LUT3D_TARGET_UNKNOWN = 256,
};

// The brightness range of one brightness mode.
struct DisplayBrightnessRange {
  float nits_min = 0.0f;
  float nits_max = 0.0f;
  uint32_t dbv_min = 0;
  uint32_t dbv_max = 0;
  // When set, a brightness equal to `brightness_min` is outside the range.
  bool brightness_min_exclusive = false;
  // Brightness as a 0..1 fraction.
  float brightness_min = 0.0f;
  float brightness_max = 0.0f;

  bool operator==(const DisplayBrightnessRange&) const = default;
};

// One display as the composer describes it at start-up or when it adds one.
struct DisplayInfo {
  DisplayType display_type = DISPLAY_PRIMARY;
  // A negative id at start-up means the display has no id of its own and
  // `display_type` serves as its id.
  int64_t display_id = 0;
  std::string panel_name;
  std::string panel_serial;
  std::map<BrightnessMode, DisplayBrightnessRange> brightness_ranges;
  // The display runs without calibration files.
  bool is_standard_display = false;
};

// Depth of the display processing unit's output.
enum DpuBitDepth : uint32_t {
  DPU_BIT_DEPTH_8 = 0,
  // Ten bits per channel: the only depth the library supports; any other
  // value counts as eight bits.
  DPU_BIT_DEPTH_10 = 1,
};

// Whether a frame carries HDR content: 0 none, any other value some.
enum HdrLayerState : uint32_t {
  HDR_LAYER_NONE = 0,
};

// Comfort-view mode of a frame.
struct CvMode {
  bool enabled = false;
  int16_t target_intensity = 0;

  bool operator==(const CvMode&) const = default;
};

// The 4x4 identity in the composer's matrix layout.
inline constexpr std::array<float, 16> kIdentityMatrix4x4 = {1.0f, 0.0f, 0.0f, 0.0f,  //
                                                             0.0f, 1.0f, 0.0f, 0.0f,  //
                                                             0.0f, 0.0f, 1.0f, 0.0f,  //
                                                             0.0f, 0.0f, 0.0f, 1.0f};
inline bool IsIdentity4x4(const std::array<float, 16>& m) { return m == kIdentityMatrix4x4; }

// One composed layer of a frame.
struct LayerColorData {
  // Static HDR metadata: thirteen values stored together, read through named
  // references bound to this record's own storage. Copies bind the
  // references of the copy to the copy's storage.
  struct HdrStaticMetadata {
    static constexpr size_t kValues = 13;

    std::array<uint32_t, kValues> values{};
    bool is_valid = false;

    // The first value is only carried; the composer's definition decides
    // its meaning.
    uint32_t& type = values[0];
    uint32_t& display_primary_red_x = values[1];
    uint32_t& display_primary_red_y = values[2];
    uint32_t& display_primary_green_x = values[3];
    uint32_t& display_primary_green_y = values[4];
    uint32_t& display_primary_blue_x = values[5];
    uint32_t& display_primary_blue_y = values[6];
    uint32_t& white_point_x = values[7];
    uint32_t& white_point_y = values[8];
    uint32_t& max_luminance = values[9];
    uint32_t& min_luminance = values[10];
    uint32_t& max_content_light_level = values[11];
    uint32_t& max_frame_average_light_level = values[12];

    HdrStaticMetadata() = default;
    HdrStaticMetadata(const HdrStaticMetadata& other)
        : values(other.values), is_valid(other.is_valid) {}
    HdrStaticMetadata& operator=(const HdrStaticMetadata& other) {
      values = other.values;
      is_valid = other.is_valid;
      return *this;
    }
  };

  // HDR10+ dynamic metadata.
  struct HdrDynamicMetadata {
    bool is_valid = false;
    // Targeted display maximum luminance in nits.
    uint32_t display_maximum_luminance = 0;
    // Maximum of each colour component: red, green, blue.
    std::array<uint32_t, 3> maxscl{};
    std::vector<uint8_t> maxrgb_percentages;
    std::vector<uint32_t> maxrgb_percentiles;
    uint16_t tm_flag = 0;
    uint16_t tm_knee_x = 0;
    uint16_t tm_knee_y = 0;
    std::vector<uint16_t> bezier_curve_anchors;

    HdrDynamicMetadata() = default;
    HdrDynamicMetadata(const HdrDynamicMetadata&) = default;
    HdrDynamicMetadata& operator=(const HdrDynamicMetadata& other);
  };

  Dataspace dataspace = Dataspace::UNKNOWN;
  std::array<float, 16> matrix = kIdentityMatrix4x4;
  HdrStaticMetadata static_metadata;
  HdrDynamicMetadata dynamic_metadata;
  // 1.0 = not dimmed.
  float dim_ratio = 1.0f;
  bool is_solid_color = false;
  // Red, green, blue and a fourth byte; read only when `is_solid_color`.
  std::array<uint8_t, 4> solid_color{};
  // Treat the layer as having the display's blending dataspace.
  bool use_blending_dataspace = false;
  bool enabled = false;
  // The application's gain LUT for the layer's tone mapping.
  std::vector<float> gain_lut;
  bool gain_lut_dirty = false;
  // The composer clears it when the slot holds a new layer; the library then
  // drops the channel's cached state and sets it again, also on a scene it
  // was given for reading.
  mutable bool valid_cache = false;

  // Layers are equal when everything that decides their DPP stages is equal.
  // A layer with a dirty gain LUT never equals another (nor itself);
  // `gain_lut`, `use_blending_dataspace` and `valid_cache` do not take part.
  bool operator==(const LayerColorData& other) const;
};

// One frame as the composer describes it.
struct DisplayScene {
  // One entry per composed layer; entry i drives DPP channel i.
  std::vector<LayerColorData> layer_data;
  DpuBitDepth dpu_bit_depth = DPU_BIT_DEPTH_10;
  ColorMode color_mode = ColorMode::NATIVE;
  RenderIntent render_intent = RenderIntent::COLORIMETRIC;
  // The composer's 4x4 colour matrix.
  std::array<float, 16> matrix = kIdentityMatrix4x4;
  bool force_hdr = false;
  BrightnessMode bm = BM_NOMINAL;
  uint32_t dbv = 0;
  // Display luminance in nits.
  float nits = 0.0f;
  bool lhbm_on = false;
  // Hz.
  float refresh_rate = 0.0f;
  uint32_t operation_rate = 0;
  uint32_t temperature = 0;
  HdrLayerState hdr_layer_state = HDR_LAYER_NONE;
  // Ambient light in lux.
  float lux = 0.0f;

  // Local tone mapping inputs, from `display_width` to `ltm_sr_in_gtm`.
  int32_t display_width = 0;
  int32_t display_height = 0;
  // Region of interest; right and bottom are exclusive.
  int32_t roi_left = 0;
  int32_t roi_top = 0;
  int32_t roi_right = 0;
  int32_t roi_bottom = 0;
  bool ltm_histogram_enable = false;
  bool ltm_rendering_enable = false;
  float transition_lux = 0.0f;
  float transition_nits = 0.0f;
  bool ltm_sr_in_gtm = false;

  CvMode cv_mode;

  DisplayScene() = default;
  DisplayScene(const DisplayScene&) = default;
  DisplayScene& operator=(const DisplayScene& other);
};

// Which calibration files loaded for a display.
struct CalibrationInfo {
  bool factory_cal = false;
  bool golden_cal = false;
  bool common_color_data = false;
  bool panel_color_data = false;

  bool operator==(const CalibrationInfo&) const = default;
};

// A calibration file of a display: the path without display index and
// extension, whether it is the factory file (which must carry the panel's
// serial and name) and the kind of file, recorded per loaded table.
struct CalFileDesc {
  std::string prefix;
  bool is_factory = false;
  CalFileSourceType source = CalFileSourceType::Unknown;

  // The prefix followed by the display index in decimal.
  std::string GetPath(int index) const { return prefix + std::to_string(index); }
};

}  // namespace lumetra
