// The display driver's local tone mapping (LTM) structures, as far as the
// library fills or reads them. They are exchanged with the driver as they
// are, so the layout below (field order, widths, byte offsets, all values
// little-endian) is the driver's and must not change; the static_asserts at
// the end pin every offset the library relies on. Fields the library never
// touches are kept as opaque bytes; their content comes from the built-in
// templates (tavo/ltm/tavo_ltm_templates.h).
#pragma once

#include <cstddef>
#include <cstdint>

// Grid and table sizes of the LTM block.
inline constexpr size_t kLtmMaxGridRows = 12;
inline constexpr size_t kLtmMaxGridCols = 12;
inline constexpr size_t kLtmMaxAffineSegments = 8;
inline constexpr size_t kLtmMaxHistogramBins = 64;
// Histogram counts: 12 rows x 12 columns x 64 bins, (row*12 + col)*64 + bin.
inline constexpr size_t kLtmHistogramCounts =
    kLtmMaxGridRows * kLtmMaxGridCols * kLtmMaxHistogramBins;
// AF gains and offsets: row*96 + col*8 + segment.
inline constexpr size_t kLtmAfFilterEntries =
    kLtmMaxGridRows * kLtmMaxGridCols * kLtmMaxAffineSegments;
inline constexpr size_t kLtmToneAdjEntries = 129;

// How the hardware collects the per-cell luminance histograms (664 bytes).
struct drm_vs_ltm_histogram_config {
  uint8_t ctrl0[3];            // 0
  uint8_t roi_enable0;         // 3: 1 when a valid region of interest is applied
  uint8_t ctrl1[2];            // 4
  uint8_t roi_enable1;         // 6: likewise
  uint8_t roi_enable2;         // 7: likewise
  uint32_t luma_curve0[65];    // 8
  uint32_t luma_curve1[65];    // 268
  uint32_t luma_mode;          // 528
  uint16_t luma_coef[4];       // 532
  uint8_t reserved0[4];        // 540
  uint16_t grid_cols;          // 544: histogram grid columns, 1..12
  uint16_t grid_rows;          // 546: histogram grid rows, 1..12
  uint16_t affine_segments;    // 548: affine segments per cell
  uint8_t reserved1[4];        // 550
  uint16_t sample_norm;        // 554: (2^24 / x scale) / y scale
  uint32_t stat_params[13];    // 556
  uint8_t stat_ctrl;           // 608
  uint8_t reserved2[3];        // 609
  uint32_t bins;               // 612: histogram bins per cell
  uint8_t stat_reserved[8];    // 616
  uint32_t grid_step_x;        // 624: (grid columns << 16) / x scale
  uint32_t grid_step_y;        // 628: (grid rows << 16) / y scale
  int32_t roi_inv_width;       // 632: 2^21 / ROI width
  int32_t roi_inv_height;      // 636: 2^21 / ROI height
  uint32_t roi_left;           // 640
  uint32_t roi_right_margin;   // 644: display width - ROI right
  uint32_t roi_top;            // 648
  uint32_t roi_bottom_margin;  // 652: display height - ROI bottom
  uint32_t roi_reserved;       // 656
  uint16_t x_scale;            // 660: ROI width in histogram samples
  uint16_t y_scale;            // 662: ROI height in histogram samples
};

// How the hardware renders the local tone mapping (1648 bytes).
struct drm_vs_ltm_rendering_config_v2 {
  uint8_t ctrl0[2];            // 0
  uint8_t roi_enable;          // 2: 1 when a valid region of interest is applied
  uint8_t ctrl1[21];           // 3
  uint16_t ctrl_params[6];     // 24
  uint32_t luma_curve[128];    // 36
  uint8_t reserved0[4];        // 548
  uint32_t grid_origin;        // 552
  uint16_t grid_step_x;        // 556: (grid columns << 16) / ROI width
  uint16_t grid_step_y;        // 558: (grid rows << 16) / ROI height
  uint16_t grid_half_step_x;   // 560: (step x >> 1) & 0x7FFF
  uint16_t grid_half_step_y;   // 562: (step y >> 1) & 0x7FFF
  uint8_t af_gain_frac_bits;   // 564: fraction bits of the AF gains
  uint8_t af_offset_shift;     // 565: right shift of the AF offsets
  uint16_t blend_weights[17];  // 566
  uint32_t blend_mode;         // 600
  uint16_t spatial_gains[28];  // 604
  uint16_t spatial_kernel[8];  // 660
  uint32_t spatial_mode;       // 676
  uint8_t reserved1[164];      // 680
  uint16_t weight_curve[94];   // 844
  uint16_t unity_gains[36];    // 1032
  uint16_t tone_curve[257];    // 1104
  uint8_t dither_pattern[30];  // 1618
};

// One frame's histograms, given by the driver (read only).
struct drm_vs_ltm_histogram_data {
  uint8_t reserved0[4];     // 0
  uint16_t apl;             // 4: average picture level of the frame
  uint8_t reserved1[1034];  // 6
  uint16_t* hist;           // 1040: kLtmHistogramCounts counts; null when none
};

// The per-cell affine gains and offsets written back to the driver.
struct drm_vs_ltm_af_filter_v2 {
  uint16_t weight;                       // 0: temporal filter weight
  int16_t gains[kLtmAfFilterEntries];    // 2
  int16_t offsets[kLtmAfFilterEntries];  // 2306
};

// The global tone adjustment written back to the driver.
struct drm_vs_ltm_tone_adj {
  uint8_t enable;                    // 0
  uint8_t reserved0[3];              // 1
  uint32_t lut_count;                // 4: number of LUT entries in use
  uint32_t lut[kLtmToneAdjEntries];  // 8: 12-bit scale
};

static_assert(sizeof(drm_vs_ltm_histogram_config) == 664);
static_assert(offsetof(drm_vs_ltm_histogram_config, roi_enable0) == 3);
static_assert(offsetof(drm_vs_ltm_histogram_config, roi_enable1) == 6);
static_assert(offsetof(drm_vs_ltm_histogram_config, roi_enable2) == 7);
static_assert(offsetof(drm_vs_ltm_histogram_config, luma_curve0) == 8);
static_assert(offsetof(drm_vs_ltm_histogram_config, luma_curve1) == 268);
static_assert(offsetof(drm_vs_ltm_histogram_config, luma_mode) == 528);
static_assert(offsetof(drm_vs_ltm_histogram_config, luma_coef) == 532);
static_assert(offsetof(drm_vs_ltm_histogram_config, grid_cols) == 544);
static_assert(offsetof(drm_vs_ltm_histogram_config, grid_rows) == 546);
static_assert(offsetof(drm_vs_ltm_histogram_config, affine_segments) == 548);
static_assert(offsetof(drm_vs_ltm_histogram_config, sample_norm) == 554);
static_assert(offsetof(drm_vs_ltm_histogram_config, stat_params) == 556);
static_assert(offsetof(drm_vs_ltm_histogram_config, stat_ctrl) == 608);
static_assert(offsetof(drm_vs_ltm_histogram_config, bins) == 612);
static_assert(offsetof(drm_vs_ltm_histogram_config, stat_reserved) == 616);
static_assert(offsetof(drm_vs_ltm_histogram_config, grid_step_x) == 624);
static_assert(offsetof(drm_vs_ltm_histogram_config, grid_step_y) == 628);
static_assert(offsetof(drm_vs_ltm_histogram_config, roi_inv_width) == 632);
static_assert(offsetof(drm_vs_ltm_histogram_config, roi_inv_height) == 636);
static_assert(offsetof(drm_vs_ltm_histogram_config, roi_left) == 640);
static_assert(offsetof(drm_vs_ltm_histogram_config, roi_right_margin) == 644);
static_assert(offsetof(drm_vs_ltm_histogram_config, roi_top) == 648);
static_assert(offsetof(drm_vs_ltm_histogram_config, roi_bottom_margin) == 652);
static_assert(offsetof(drm_vs_ltm_histogram_config, roi_reserved) == 656);
static_assert(offsetof(drm_vs_ltm_histogram_config, x_scale) == 660);
static_assert(offsetof(drm_vs_ltm_histogram_config, y_scale) == 662);

static_assert(sizeof(drm_vs_ltm_rendering_config_v2) == 1648);
static_assert(offsetof(drm_vs_ltm_rendering_config_v2, roi_enable) == 2);
static_assert(offsetof(drm_vs_ltm_rendering_config_v2, ctrl_params) == 24);
static_assert(offsetof(drm_vs_ltm_rendering_config_v2, luma_curve) == 36);
static_assert(offsetof(drm_vs_ltm_rendering_config_v2, grid_origin) == 552);
static_assert(offsetof(drm_vs_ltm_rendering_config_v2, grid_step_x) == 556);
static_assert(offsetof(drm_vs_ltm_rendering_config_v2, grid_step_y) == 558);
static_assert(offsetof(drm_vs_ltm_rendering_config_v2, grid_half_step_x) == 560);
static_assert(offsetof(drm_vs_ltm_rendering_config_v2, grid_half_step_y) == 562);
static_assert(offsetof(drm_vs_ltm_rendering_config_v2, af_gain_frac_bits) == 564);
static_assert(offsetof(drm_vs_ltm_rendering_config_v2, af_offset_shift) == 565);
static_assert(offsetof(drm_vs_ltm_rendering_config_v2, blend_weights) == 566);
static_assert(offsetof(drm_vs_ltm_rendering_config_v2, blend_mode) == 600);
static_assert(offsetof(drm_vs_ltm_rendering_config_v2, spatial_gains) == 604);
static_assert(offsetof(drm_vs_ltm_rendering_config_v2, spatial_kernel) == 660);
static_assert(offsetof(drm_vs_ltm_rendering_config_v2, spatial_mode) == 676);
static_assert(offsetof(drm_vs_ltm_rendering_config_v2, weight_curve) == 844);
static_assert(offsetof(drm_vs_ltm_rendering_config_v2, unity_gains) == 1032);
static_assert(offsetof(drm_vs_ltm_rendering_config_v2, tone_curve) == 1104);
static_assert(offsetof(drm_vs_ltm_rendering_config_v2, dither_pattern) == 1618);

static_assert(offsetof(drm_vs_ltm_histogram_data, apl) == 4);
static_assert(offsetof(drm_vs_ltm_histogram_data, hist) == 1040);

static_assert(sizeof(drm_vs_ltm_af_filter_v2) == 4610);
static_assert(offsetof(drm_vs_ltm_af_filter_v2, weight) == 0);
static_assert(offsetof(drm_vs_ltm_af_filter_v2, gains) == 2);
static_assert(offsetof(drm_vs_ltm_af_filter_v2, offsets) == 2306);

static_assert(sizeof(drm_vs_ltm_tone_adj) == 524);
static_assert(offsetof(drm_vs_ltm_tone_adj, enable) == 0);
static_assert(offsetof(drm_vs_ltm_tone_adj, lut_count) == 4);
static_assert(offsetof(drm_vs_ltm_tone_adj, lut) == 8);
