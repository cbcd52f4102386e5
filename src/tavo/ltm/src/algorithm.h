// The local-tone-mapping control algorithm: it turns one frame's grid of
// per-cell luminance histograms into a local tone curve per cell, fits each
// curve with up to 8 affine segments (the gains and offsets of the kernel AF
// filter) and writes the 129-entry global tone adjustment.
//
// The algorithm is written as free functions over plain value types; it takes
// no lock and allocates nothing per run once its curve vectors have their
// capacity (an `AfComputer` reserves room for a full grid). Curves and grids
// are fixed-size values returned by value. Every function of the
// disp_ltm_control_v1 namespace marked LTM_EXPORT is exported by
// liblumetra.so; the rest stays inside the library.
//
// Table sizes: at most 12 x 12 grid cells, 8 affine segments per cell and 64
// histogram bins per cell. Hardware parameters above those sizes are treated
// as the largest size (a segment count of 0 as an empty grid), so no function
// reads or writes outside its tables whatever the parameters hold.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#define LTM_EXPORT __attribute__((visibility("default")))

namespace hardware::vantix::isp::blocks::disp_ltm {

inline constexpr uint32_t kMaxGridRows = 12;
inline constexpr uint32_t kMaxGridColumns = 12;
inline constexpr uint32_t kMaxAffineSegments = 8;
inline constexpr uint32_t kMaxHistogramBins = 64;
// Histogram counts of a full grid: 12 rows x 12 columns x 64 bins.
inline constexpr uint32_t kHistogramCountSize = kMaxGridRows * kMaxGridColumns * kMaxHistogramBins;
// Gains (and offsets) of a full grid: 12 rows x 12 columns x 8 segments.
inline constexpr uint32_t kAffineGridSize = kMaxGridRows * kMaxGridColumns * kMaxAffineSegments;
// Entries of the kernel tone adjustment LUT.
inline constexpr uint32_t kToneAdjSize = 129;

namespace disp_ltm_v1 {

// Per-run hardware parameters, read from the kernel histogram and rendering
// images by the caller. All zero until filled.
struct DispLtmAlgoParameters {
  uint8_t flag1 = 0;          // set to 1 by the caller before each run; unused here
  uint8_t flag2 = 0;          // set to 1 by the caller before each run; unused here
  uint8_t segments = 0;       // affine segments per grid cell
  uint8_t grid_columns = 0;   // columns of the histogram grid
  uint8_t grid_rows = 0;      // rows of the histogram grid
  uint8_t gain_bits = 0;      // fraction bits of the AF gains
  uint8_t offset_shift = 0;   // right shift applied to the AF offsets
  uint16_t frame_width = 0;   // frame width in histogram samples
  uint16_t frame_height = 0;  // frame height in histogram samples
  uint8_t bins = 0;           // histogram bins per cell

  bool operator==(const DispLtmAlgoParameters&) const = default;
};

}  // namespace disp_ltm_v1

namespace disp_ltm_hist_v1 {

// Histogram statistics of a full grid; the cell at row r and column c starts
// at (r * 12 + c) * 64 whatever the grid size and bin count in use. The
// histogram steps turn the counts into normalised CDFs in place.
struct DispLtmHistStats {
  std::array<uint16_t, kHistogramCountSize> values{};

  bool operator==(const DispLtmHistStats&) const = default;
};

}  // namespace disp_ltm_hist_v1

namespace disp_ltm_control_v1 {

using disp_ltm_hist_v1::DispLtmHistStats;
using disp_ltm_v1::DispLtmAlgoParameters;

// A list of (x, y) points in the unit square.
using PointList = std::vector<std::pair<float, float>>;

// A tone curve of 64 entries on a 12-bit scale: entry i is the output for the
// input i * 64. A default-constructed curve holds 64 zeros.
class ToneMappingCurve {
 public:
  static constexpr size_t kSize = 64;

  LTM_EXPORT ToneMappingCurve();

  // Sets entry i to 65 * i (0, 65, ..., 4095).
  LTM_EXPORT void SetAsLinearCurve();

  // The cubic Bezier curve through the control points (x[i], y'[i]) with
  // y'[i] = y[i] + (x[i] - y[i]) * (1 - intensity): intensity 1 keeps the y
  // points, intensity 0 pulls the curve onto the line through its x points.
  LTM_EXPORT static ToneMappingCurve CreateFromSR(const std::array<float, 4>& x,
                                                  const std::array<float, 4>& y, float intensity);

  // InterpolateCurve(points): the piecewise-linear curve through the points,
  // or 64 zeros after an ERROR line for a list it refuses.
  LTM_EXPORT static ToneMappingCurve CreateFromNormalizedLut(const PointList& points);

  int32_t& operator[](size_t i) { return entries[i]; }
  const int32_t& operator[](size_t i) const { return entries[i]; }
  static constexpr size_t size() { return kSize; }
  int32_t* data() { return entries.data(); }
  const int32_t* data() const { return entries.data(); }
  auto begin() { return entries.begin(); }
  auto end() { return entries.end(); }
  auto begin() const { return entries.begin(); }
  auto end() const { return entries.end(); }

  bool operator==(const ToneMappingCurve&) const = default;

  std::array<int32_t, kSize> entries;
};

// Default SR control points (x then y).
inline constexpr std::array<float, 4> kDefaultSrLowlightX = {0.0f, 0.1f, 0.7f, 1.0f};
inline constexpr std::array<float, 4> kDefaultSrLowlightY = {0.0f, 0.9f, 0.96f, 1.0f};
inline constexpr std::array<float, 4> kDefaultSrNormalX = {0.0f, 0.1f, 0.6f, 1.0f};
inline constexpr std::array<float, 4> kDefaultSrNormalY = {0.0f, 0.6f, 0.6f, 1.0f};
inline constexpr std::array<float, 4> kDefaultSrHighlightX = {0.0f, 0.3f, 0.7f, 1.0f};
inline constexpr std::array<float, 4> kDefaultSrHighlightY = {0.0f, 0.35f, 0.75f, 1.0f};

// The control parameters of the algorithm. A value-initialised record holds
// the built-in defaults, its SR curves built from the default points with
// intensity 1.
struct DispLtmControlAlgoParameters {
  bool enable = true;            // the algorithm runs only when true
  bool enable_opt = true;        // table-driven local curves and closed-form fits
  bool enable_sr_curve = true;   // SR curve as global curve (else linear)
  bool enable_sr_in_gtm = true;  // SR curve through the tone adjustment
  std::array<uint32_t, 4> sr_apl_threshold = {128, 576, 1600, 2560};
  ToneMappingCurve sr_lowlight_curve =
      ToneMappingCurve::CreateFromSR(kDefaultSrLowlightX, kDefaultSrLowlightY, 1.0f);
  ToneMappingCurve sr_normal_curve =
      ToneMappingCurve::CreateFromSR(kDefaultSrNormalX, kDefaultSrNormalY, 1.0f);
  ToneMappingCurve sr_highlight_curve =
      ToneMappingCurve::CreateFromSR(kDefaultSrHighlightX, kDefaultSrHighlightY, 1.0f);
  bool enable_hist_offset = true;
  uint32_t hist_offset = 20;  // per-bin floor in 1/1024 of a cell's samples
  bool enable_hist_redistribution = true;
  uint32_t hist_redistribution_ratio = 25;  // clip level in 1/1024 of a cell's total
  bool enable_local_curve = true;
  bool enable_affine_grid_spatial_smooth = true;
  uint32_t hist_grid_depth_bit = 6;            // log2 of the bins used for local curves
  uint32_t local_curve_strength_weight = 256;  // CDF against linear ramp, 0..256
  std::array<float, 4> sr_normal_x = kDefaultSrNormalX;
  std::array<float, 4> sr_normal_y = kDefaultSrNormalY;
  std::array<float, 4> sr_lowlight_x = kDefaultSrLowlightX;
  std::array<float, 4> sr_lowlight_y = kDefaultSrLowlightY;
  std::array<float, 4> sr_highlight_x = kDefaultSrHighlightX;
  std::array<float, 4> sr_highlight_y = kDefaultSrHighlightY;
  float global_curve_intensity = 1.0f;  // intensity the SR curves were last built with

  // Rebuilds the SR curves that changed. When |intensity -
  // global_curve_intensity| > 0.01 the stored intensity becomes `intensity`
  // and all three curves are rebuilt; otherwise only a curve whose given
  // points differ from its stored ones is rebuilt (with `intensity`). A
  // rebuilt curve stores its new points.
  void SetSrWithIntensity(const std::array<float, 4>& lowlight_x,
                          const std::array<float, 4>& lowlight_y,
                          const std::array<float, 4>& normal_x,
                          const std::array<float, 4>& normal_y,
                          const std::array<float, 4>& highlight_x,
                          const std::array<float, 4>& highlight_y, float intensity);

  bool operator==(const DispLtmControlAlgoParameters&) const = default;
};

// Gains and offsets of the affine segments of a full grid; the entry of
// column x, row y and segment z is y * 96 + x * 8 + z (GetAffineGridIndex).
// Entries of cells or segments outside the grid in use are 0.
struct AffineGrid {
  std::array<int32_t, kAffineGridSize> gains{};
  std::array<int32_t, kAffineGridSize> offsets{};

  bool operator==(const AffineGrid&) const = default;
};

// The four control points of a cubic Bezier curve in the unit square.
struct CubicBezierSpec {
  std::array<float, 4> x{};
  std::array<float, 4> y{};
};

// 20 samples (x[k], y[k]) of a curve.
struct SampledCurve {
  static constexpr size_t kSize = 20;
  std::array<float, kSize> x{};
  std::array<float, kSize> y{};
};

// Points of a linear regression: the number of points is the size of x; only
// as many y values as x values are read (fewer y values limit the points).
struct LinearRegressionInput {
  std::vector<float> x;
  std::vector<float> y;
};

// ---- Tone curves, global curve and tone adjustment ----

// The Bezier curve sampled at t_k = k / 19 (k = 0..19) and interpolated into
// 64 entries.
LTM_EXPORT ToneMappingCurve GenerateBezierCurve(const CubicBezierSpec& spec);
// p0 (1-t)^3 + 3 p1 t (1-t)^2 + 3 p2 t^2 (1-t) + p3 t^3.
LTM_EXPORT float CalculateCubicBezier(float t, float p0, float p1, float p2, float p3);
// y0 below x0, y1 above x1 or when x1 == x0, the straight line between.
LTM_EXPORT float LinearIntp(float x, float x0, float x1, float y0, float y1);
// Entry i is 4095 times the sampled curve at i / 63, truncated toward zero
// (a value that is not a number gives 0, values beyond the 32-bit range
// saturate).
LTM_EXPORT ToneMappingCurve InterpolateCurve(const SampledCurve& samples);
// The piecewise-linear curve through at least two points, the first at x 0
// and the last at x 1; any other list gives 64 zeros after the ERROR line
// "InterpolateCurve: invalid ref lut".
LTM_EXPORT ToneMappingCurve InterpolateCurve(const PointList& points);
// a + (b - a) * weight / 2^shift rounded half up, per entry: a for weight
// below 1, b for weight of 2^shift or more, a for a shift of 63 or more.
LTM_EXPORT ToneMappingCurve CurveBlending(const ToneMappingCurve& a, const ToneMappingCurve& b,
                                          int weight, unsigned shift);
// 0 below x0, y1 from x1 on, y1 * (x - x0) / (x1 - x0) truncated between.
LTM_EXPORT int Lut1D(int x, int x0, int x1, int y1);
// The global curve for an average picture level: low-light, normal or
// high-light SR curve by the APL thresholds, blended between them; the
// linear curve when the SR curve is off.
LTM_EXPORT ToneMappingCurve CalculateSRCurve(int apl, const DispLtmControlAlgoParameters& params);
// out[i] := global[local[i] / 64 rounded half up, limited to 0..63].
LTM_EXPORT void ConcateCurve(const ToneMappingCurve& local, const ToneMappingCurve& global,
                             ToneMappingCurve& out);
// The combined curve of each of the rows x columns cells: the global curve,
// the global curve applied after the local one, or the local curve, by
// enable_sr_curve, enable_local_curve and enable_sr_in_gtm. Cells beyond the
// size of either vector are skipped.
LTM_EXPORT void CombineCurve(const std::vector<ToneMappingCurve>& local, ToneMappingCurve global,
                             const DispLtmControlAlgoParameters& params,
                             const DispLtmAlgoParameters& hw,
                             std::vector<ToneMappingCurve>& combined);

// ---- Histogram statistics and local curves ----
// The steps do nothing when rows or columns is 0. The cell sample count is
// (frame width / columns) * (frame height / rows).

// The per-bin floor: cell samples * hist_offset / 1024 rounded half up.
LTM_EXPORT uint32_t CalculateHistogramOffset(const DispLtmControlAlgoParameters& params,
                                             const DispLtmAlgoParameters& hw);
// Adds the floor to the first `bins` values of every cell when
// enable_hist_offset (saturating at 65535).
LTM_EXPORT void HistogramOffset(const DispLtmControlAlgoParameters& params,
                                const DispLtmAlgoParameters& hw, DispLtmHistStats& stats);
// Clips every value above the clip level and spreads the excess evenly over
// the first `bins` values of the cell (saturating) when
// enable_hist_redistribution.
LTM_EXPORT void HistogramRedistribution(const DispLtmControlAlgoParameters& params,
                                        const DispLtmAlgoParameters& hw, DispLtmHistStats& stats);
// Turns the first `bins` values of each cell into the normalised CDF
// (65535 at the top; 0 for an empty cell) blended with the linear ramp by
// local_curve_strength_weight (0..256; larger weights count as 256).
LTM_EXPORT void CalculateCDF(const DispLtmControlAlgoParameters& params,
                             const DispLtmAlgoParameters& hw, DispLtmHistStats& stats);
// One 64-point curve per cell (index row * columns + column) sampled from the
// CDFs of `bins` bins with hist_grid_depth_bit (a depth above 6 counts as 6),
// stretched to 0..4095; the linear curve when enable_local_curve is false.
// Cells beyond the size of `curves` are skipped.
LTM_EXPORT void GenerateLocalCurve(const DispLtmControlAlgoParameters& params,
                                   const DispLtmAlgoParameters& hw, const DispLtmHistStats& stats,
                                   std::vector<ToneMappingCurve>& curves);
// The same for 64 bins: the cell's 64 values stretched to 0..4095.
LTM_EXPORT void GenerateLocalCurveOpt(const DispLtmControlAlgoParameters& params,
                                      const DispLtmAlgoParameters& hw,
                                      const DispLtmHistStats& stats,
                                      std::vector<ToneMappingCurve>& curves);
// y * 12 + x; logs an ERROR line when x or y is above 11.
LTM_EXPORT uint16_t GetHistogramGridIndex(uint16_t x, uint16_t y);

// ---- Affine grid fitting and smoothing ----

// Least-squares line (slope, intercept) through the points; (1, 0) when the
// points have no spread in x (fewer than two distinct x values).
LTM_EXPORT std::pair<float, float> LinearRegression(const LinearRegressionInput& input,
                                                    bool through_origin);
// Least-squares line through (x0 + i * step, y[i]), i = 0..n-1, by the
// closed form for evenly spaced points (through the origin when x0 is 0).
// (1, 0) for fewer than two points, a step of 0 or a null y.
LTM_EXPORT std::pair<float, float> EvenlySpacedLinearRegression(int n, const int32_t* y, int x0,
                                                                int step);
// Fits every segment of every cell of the combined curves (cell of row r and
// column c at index r * columns + c) by least squares, segment 0 through the
// origin: the general form and the closed form. Cells without a curve stay
// 0; rows or columns of 0 or a segment count of 0 give the zero grid.
LTM_EXPORT AffineGrid BuildAffineTable(const std::vector<ToneMappingCurve>& curves,
                                       const DispLtmControlAlgoParameters& params,
                                       const DispLtmAlgoParameters& hw);
LTM_EXPORT AffineGrid BuildAffineTableOpt(const std::vector<ToneMappingCurve>& curves,
                                          const DispLtmControlAlgoParameters& params,
                                          const DispLtmAlgoParameters& hw);
// y * 96 + x * 8 + z; 0 after an ERROR line for an index outside 12 x 12 x 8.
LTM_EXPORT uint16_t GetAffineGridIndex(uint16_t x, uint16_t y, uint16_t z);
// Smooths along the segments (1 2 1) / 4 and across cells (3 x 3, centre
// twice) / 10 when enable_affine_grid_spatial_smooth; a copy otherwise.
LTM_EXPORT AffineGrid AffineGridSpatialSmooth(const AffineGrid& grid,
                                              const DispLtmControlAlgoParameters& params,
                                              const DispLtmAlgoParameters& hw);
// Number of significant bits of v (0 for 0).
LTM_EXPORT uint32_t bit_width(uint32_t v);

// Copies the grid into the kernel arrays when out_count is exactly 1152:
// gains[i] and offsets[i] := grid entry i limited to the signed 16-bit range.
// Any other count writes nothing; a null array is not written.
LTM_EXPORT void UpdateDispLtmParameters(const AffineGrid& grid,
                                        const DispLtmControlAlgoParameters& params,
                                        const DispLtmAlgoParameters& hw, int16_t* gains,
                                        int16_t* offsets, uint32_t out_count);

// True when `counts` is not null and at least one of its `count` values is
// not 0: a histogram the algorithm can work on.
bool HasHistogramCounts(const uint16_t* counts, uint32_t count);

// The algorithm's state between runs: the per-cell local and combined curves
// and the curves forced by debug commands. The caller serialises runs and
// keeps the forced curves from changing during one.
class AfComputer {
 public:
  using ForcedLocalCurves = std::map<int, std::map<int, std::optional<ToneMappingCurve>>>;

  AfComputer();
  ~AfComputer();

  // One run over the histogram counts of a frame (`count` values, index
  // (row * 12 + column) * 64 + bin; values past 9216 are ignored):
  // histogram floor, clipping and CDFs, local curves (forced ones replacing
  // theirs), the global curve by `apl` (or the forced SR curve), the tone
  // adjustment (129 entries, left alone when null), combined curves, the fit
  // and the smoothing, and the copy into `gains` and `offsets` (1152 each,
  // written only when out_count is 1152).
  // Returns 0; 0 without doing anything when params.enable is false; -61
  // with nothing written when `counts` is null or all its values are 0.
  LTM_EXPORT int RunDispLtmControlAlgorithm(const DispLtmControlAlgoParameters& params,
                                            uint16_t apl, const uint16_t* counts, uint32_t count,
                                            const DispLtmAlgoParameters& hw, int16_t* gains,
                                            int16_t* offsets, uint32_t out_count,
                                            uint32_t* tone_adj);

  // The forced local curve of the cell := InterpolateCurve(points) (64 zeros
  // for a list it refuses); replaces an existing one.
  void ForceLocalCurve(int row, int column, const PointList& points);

  // Each entry of the local curve at column + columns * row (modulo 65536)
  // followed by ", "; empty when there is no such curve.
  LTM_EXPORT std::string DumpLocalCurve(int row, int column, int columns) const;

  // Writes the 129-entry tone adjustment for the global curve: the identity
  // (32 * i, last 4096) unless enable_sr_in_gtm and enable_sr_curve are both
  // set, else the global curve resampled at 129 points (negative values give
  // 0). A null `lut` is left alone.
  LTM_EXPORT static void UpdateLtmToneAdj(const DispLtmControlAlgoParameters& params,
                                          const ToneMappingCurve& global, uint32_t* lut);

  std::vector<ToneMappingCurve> local_curves;       // one per cell, row * columns + column
  std::vector<ToneMappingCurve> combined_curves;    // local curves with the global curve
  ForcedLocalCurves forced_local_curves;            // row -> column -> curve
  std::optional<ToneMappingCurve> forced_sr_curve;  // replaces the SR curve chosen by APL
};

}  // namespace disp_ltm_control_v1
}  // namespace hardware::vantix::isp::blocks::disp_ltm
