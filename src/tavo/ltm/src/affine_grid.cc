// Affine grid of the LTM control algorithm: least-squares fits of the
// segments of every cell's combined curve (general and closed form), the
// smoothing of the grid along segments and across cells, and its copy into
// the kernel's AF filter arrays.
#undef LOG_TAG  // the algorithm logs without a tag
#include <android-base/logging.h>

#include <bit>
#include <cmath>

#include "platform/trace.h"
#include "tavo/ltm/src/algorithm.h"
#include "tavo/ltm/src/algorithm_internal.h"

namespace hardware::vantix::isp::blocks::disp_ltm::disp_ltm_control_v1 {
namespace {

using internal::GridSize;
using internal::SaturateToInt16;
using internal::ShiftRight;
using internal::TruncToInt32;

constexpr int32_t kPointSpacing = 64;  // input distance of two curve points
using Line = std::pair<float, float>;  // slope, intercept
using Table = std::array<int32_t, kAffineGridSize>;
using internal::GridIndex;
constexpr Line kDegenerateLine = {1.0f, 0.0f};

// The least-squares line from the sums over n points; (1, 0) when the points
// have no spread in x.
Line FitFromSums(float n, float sx, float sy, float sxx, float sxy, bool through_origin) {
  const float d = n * sxx - sx * sx;
  if (!(std::fabs(d) > 1e-16f)) return kDegenerateLine;
  if (through_origin) return {sxy / sxx, 0.0f};
  return {(n * sxy - sy * sx) / d, (sy * sxx - sxy * sx) / d};
}

// Coefficients of the closed-form least-squares line over n evenly spaced
// points at relative positions 0..n-1 (n >= 2): through the origin, slope =
// origin * Sxy; otherwise slope = slope_sxy * Sxy + slope_sy * Sy and
// intercept = icpt_sxy * Sxy + icpt_sy * Sy.
struct EvenlySpacedFit {
  float origin;
  float slope_sxy;
  float slope_sy;
  float icpt_sxy;
  float icpt_sy;

  explicit EvenlySpacedFit(int64_t n)
      : origin(6.0f / static_cast<float>((n - 1) * n * (2 * n - 1))),
        slope_sxy(12.0f / static_cast<float>((n * n - 1) * n)),
        slope_sy(-6.0f / static_cast<float>(n * n + n)),
        icpt_sxy(-6.0f / static_cast<float>(n * n + n)),
        icpt_sy(static_cast<float>(4 * n - 2) / static_cast<float>(n * n + n)) {}

  // The line over relative positions (slope', intercept') for the n values.
  Line Fit(const int32_t* y, int n, bool through_origin) const {
    int64_t sxy = 0;
    int64_t sy = 0;
    if (through_origin) {
      for (int i = 0; i < n; ++i) sxy += static_cast<int64_t>(i) * y[i];
      return {origin * static_cast<float>(sxy), 0.0f};
    }
    for (int i = 0; i < n; ++i) {
      sy += y[i];
      sxy += static_cast<int64_t>(i) * y[i];
    }
    const float fsxy = static_cast<float>(sxy);
    const float fsy = static_cast<float>(sy);
    return {slope_sxy * fsxy + slope_sy * fsy, icpt_sxy * fsxy + icpt_sy * fsy};
  }
};

// The register codes of a fitted line: gain = slope in units of 2^-g,
// offset = intercept shifted right by sh.
struct SegmentCodes {
  float gain_scale;  // 2^g
  uint32_t offset_shift;

  explicit SegmentCodes(const DispLtmAlgoParameters& hw)
      : gain_scale(std::ldexp(1.0f, hw.gain_bits)), offset_shift(hw.offset_shift) {}

  void Store(AffineGrid& grid, uint32_t index, float slope, float intercept) const {
    grid.gains[index] = TruncToInt32(slope * gain_scale);
    grid.offsets[index] = ShiftRight(TruncToInt32(intercept), offset_shift);
  }
};

// Calls fn(row, column, curve) for every cell of the grid that has a curve.
template <typename Fn>
void ForEachFittedCell(const std::vector<ToneMappingCurve>& curves, const GridSize& grid, Fn&& fn) {
  for (uint32_t r = 0; r < grid.rows; ++r) {
    for (uint32_t c = 0; c < grid.columns; ++c) {
      const size_t index = static_cast<size_t>(r) * grid.columns + c;
      if (index < curves.size()) fn(r, c, curves[index]);
    }
  }
}

uint32_t Nearest(int32_t v, uint32_t size) {
  return static_cast<uint32_t>(std::clamp<int32_t>(v, 0, static_cast<int32_t>(size) - 1));
}

}  // namespace

uint16_t GetAffineGridIndex(uint16_t x, uint16_t y, uint16_t z) {
  if (x < kMaxGridColumns && y < kMaxGridRows && z < kMaxAffineSegments) {
    return static_cast<uint16_t>(y * 96 + x * 8 + z);
  }
  LOG(ERROR) << "GetAffineGridIndex"
             << ": invalid access, xi:" << x << " yi:" << y << " zi:" << z;
  return 0;
}

uint32_t bit_width(uint32_t v) { return static_cast<uint32_t>(std::bit_width(v)); }

std::pair<float, float> LinearRegression(const LinearRegressionInput& input, bool through_origin) {
  const size_t n = std::min(input.x.size(), input.y.size());
  float sx = 0.0f, sy = 0.0f, sxx = 0.0f, sxy = 0.0f;
  for (size_t i = 0; i < n; ++i) {
    const float x = input.x[i];
    const float y = input.y[i];
    sx += x;
    sy += y;
    sxx += x * x;
    sxy += x * y;
  }
  return FitFromSums(static_cast<float>(n), sx, sy, sxx, sxy, through_origin);
}

std::pair<float, float> EvenlySpacedLinearRegression(int n, const int32_t* y, int x0, int step) {
  if (n < 2 || step == 0 || y == nullptr) return kDegenerateLine;
  const auto [slope_rel, intercept_rel] = EvenlySpacedFit(n).Fit(y, n, x0 == 0);
  const float slope = slope_rel * (1.0f / static_cast<float>(step));
  return {slope, intercept_rel - slope * static_cast<float>(x0)};
}

AffineGrid BuildAffineTable(const std::vector<ToneMappingCurve>& curves,
                            const DispLtmControlAlgoParameters&, const DispLtmAlgoParameters& hw) {
  ::lumetra::platform::TraceSection trace("BuildAffineTable");
  AffineGrid grid;
  const GridSize size(hw);
  if (size.Cells() == 0 || size.segments == 0) return grid;
  const uint32_t n = ToneMappingCurve::kSize / size.segments;
  const SegmentCodes codes(hw);
  ForEachFittedCell(curves, size, [&](uint32_t r, uint32_t c, const ToneMappingCurve& curve) {
    for (uint32_t z = 0; z < size.segments; ++z) {
      float sx = 0.0f, sy = 0.0f, sxx = 0.0f, sxy = 0.0f;
      for (uint32_t i = z * n; i < z * n + n; ++i) {
        const float x = static_cast<float>(i * kPointSpacing);
        const float y = static_cast<float>(curve[i]);
        sx += x;
        sy += y;
        sxx += x * x;
        sxy += x * y;
      }
      const auto [slope, intercept] =
          FitFromSums(static_cast<float>(n), sx, sy, sxx, sxy, /*through_origin=*/z == 0);
      codes.Store(grid, GridIndex(c, r, z), slope, intercept);
    }
  });
  return grid;
}

AffineGrid BuildAffineTableOpt(const std::vector<ToneMappingCurve>& curves,
                               const DispLtmControlAlgoParameters&,
                               const DispLtmAlgoParameters& hw) {
  ::lumetra::platform::TraceSection trace("BuildAffineTableOpt");
  AffineGrid grid;
  const GridSize size(hw);
  if (size.Cells() == 0 || size.segments == 0) return grid;
  const int n = static_cast<int>(ToneMappingCurve::kSize / size.segments);
  const EvenlySpacedFit fit(n);
  const SegmentCodes codes(hw);
  constexpr float kInvSpacing = 1.0f / kPointSpacing;  // 0.015625
  ForEachFittedCell(curves, size, [&](uint32_t r, uint32_t c, const ToneMappingCurve& curve) {
    for (uint32_t z = 0; z < size.segments; ++z) {
      const int32_t base = static_cast<int32_t>(z) * n * kPointSpacing;
      const auto [slope_rel, intercept_rel] = fit.Fit(curve.data() + z * n, n, base == 0);
      const float slope = slope_rel * kInvSpacing;
      codes.Store(grid, GridIndex(c, r, z), slope,
                  intercept_rel - slope * static_cast<float>(base));
    }
  });
  return grid;
}

AffineGrid AffineGridSpatialSmooth(const AffineGrid& grid,
                                   const DispLtmControlAlgoParameters& params,
                                   const DispLtmAlgoParameters& hw) {
  ::lumetra::platform::TraceSection trace("AffineGridSpatialSmooth");
  if (!params.enable_affine_grid_spatial_smooth) return grid;
  const GridSize size(hw);
  AffineGrid result;
  if (size.Cells() == 0 || size.segments == 0) return result;
  const uint32_t segs = size.segments;

  // Along the segments: (v[z-1] + 2 v[z] + v[z+1]) / 4, the end segments
  // repeating themselves.
  AffineGrid scratch;
  const auto along = [&](const Table& in, Table& out) {
    for (uint32_t r = 0; r < size.rows; ++r) {
      for (uint32_t c = 0; c < size.columns; ++c) {
        const int32_t* v = in.data() + GridIndex(c, r, 0);
        int32_t* o = out.data() + GridIndex(c, r, 0);
        for (uint32_t z = 0; z < segs; ++z) {
          const int64_t prev = v[z == 0 ? 0 : z - 1];
          const int64_t next = v[z + 1 >= segs ? segs - 1 : z + 1];
          o[z] = static_cast<int32_t>((prev + 2 * int64_t{v[z]} + next) / 4);
        }
      }
    }
  };
  along(grid.gains, scratch.gains);
  along(grid.offsets, scratch.offsets);

  // Across cells: the 3 x 3 neighbourhood with the centre counted twice, / 10;
  // neighbours outside the grid read the nearest cell inside. The box sum is
  // taken as sums of three columns within each row, then of three rows. All
  // 8 segments of a cell are summed: those at S or above are 0 in the scratch.
  constexpr uint32_t kRowStride = kMaxGridColumns * kMaxAffineSegments;
  const uint32_t row_values = size.columns * kMaxAffineSegments;
  const auto across = [&](const Table& in, Table& out) {
    int64_t h[kMaxGridRows][kRowStride];
    for (uint32_t r = 0; r < size.rows; ++r) {
      const int32_t* row = in.data() + r * kRowStride;
      for (uint32_t c = 0; c < size.columns; ++c) {
        const int32_t* left =
            row + Nearest(static_cast<int32_t>(c) - 1, size.columns) * kMaxAffineSegments;
        const int32_t* right =
            row + Nearest(static_cast<int32_t>(c) + 1, size.columns) * kMaxAffineSegments;
        const int32_t* centre = row + c * kMaxAffineSegments;
        for (uint32_t z = 0; z < kMaxAffineSegments; ++z) {
          h[r][c * kMaxAffineSegments + z] = int64_t{left[z]} + centre[z] + right[z];
        }
      }
    }
    for (uint32_t r = 0; r < size.rows; ++r) {
      const int64_t* up = h[Nearest(static_cast<int32_t>(r) - 1, size.rows)];
      const int64_t* down = h[Nearest(static_cast<int32_t>(r) + 1, size.rows)];
      const int32_t* centre = in.data() + r * kRowStride;
      int32_t* o = out.data() + r * kRowStride;
      for (uint32_t i = 0; i < row_values; ++i) {
        o[i] = static_cast<int32_t>((up[i] + h[r][i] + down[i] + centre[i]) / 10);
      }
    }
  };
  across(scratch.gains, result.gains);
  across(scratch.offsets, result.offsets);
  return result;
}

void UpdateDispLtmParameters(const AffineGrid& grid, const DispLtmControlAlgoParameters&,
                             const DispLtmAlgoParameters&, int16_t* gains, int16_t* offsets,
                             uint32_t out_count) {
  ::lumetra::platform::TraceSection trace("UpdateDispLtmParameters");
  if (out_count != kAffineGridSize) return;
  for (uint32_t i = 0; i < kAffineGridSize; ++i) {
    if (gains != nullptr) gains[i] = SaturateToInt16(grid.gains[i]);
    if (offsets != nullptr) offsets[i] = SaturateToInt16(grid.offsets[i]);
  }
}

}  // namespace hardware::vantix::isp::blocks::disp_ltm::disp_ltm_control_v1
