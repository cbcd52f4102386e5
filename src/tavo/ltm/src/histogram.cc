// Histogram statistics of the LTM control algorithm: the per-bin floor, the
// clipping and redistribution of tall bins, the blended normalised CDFs and
// the local tone curve of every grid cell.
#undef LOG_TAG  // the algorithm logs without a tag
#include <android-base/logging.h>

#include "platform/trace.h"
#include "tavo/ltm/src/algorithm.h"
#include "tavo/ltm/src/algorithm_internal.h"

namespace hardware::vantix::isp::blocks::disp_ltm::disp_ltm_control_v1 {
namespace {

using internal::GridSize;
using internal::SaturatingAdd16;

constexpr uint32_t kBinsPerCell = kMaxHistogramBins;      // row stride of a cell
constexpr uint32_t kCellsPerRow = kMaxGridColumns;        // cells between two rows
constexpr uint32_t kMaxCurveValue = 4095;                 // top of the 12-bit scale
constexpr uint32_t kCdfTop = 65535;                       // top of a normalised CDF
constexpr uint32_t kFullWeight = 256;                     // CDF weight of 1.0
constexpr size_t kCurvePoints = ToneMappingCurve::kSize;  // 64

// v / 1024 rounded half up.
uint64_t Round1024(uint64_t v) { return (v >> 10) + ((v >> 9) & 1); }

// Samples per grid cell: (frame width / columns) * (frame height / rows).
uint64_t CellSamples(const DispLtmAlgoParameters& hw, const GridSize& grid) {
  return static_cast<uint64_t>(hw.frame_width / grid.columns) * (hw.frame_height / grid.rows);
}

uint16_t* CellValues(DispLtmHistStats& stats, uint32_t row, uint32_t column) {
  return stats.values.data() + (row * kCellsPerRow + column) * kBinsPerCell;
}

const uint16_t* CellValues(const DispLtmHistStats& stats, uint32_t row, uint32_t column) {
  return stats.values.data() + (row * kCellsPerRow + column) * kBinsPerCell;
}

// Calls fn(row, column, cell index) for every cell of the grid in row-major
// order.
template <typename Fn>
void ForEachCell(const GridSize& grid, Fn&& fn) {
  for (uint32_t r = 0; r < grid.rows; ++r) {
    for (uint32_t c = 0; c < grid.columns; ++c) fn(r, c, r * grid.columns + c);
  }
}

// Calls fn(cell values, curve) for every cell of the grid that has a curve in
// `curves`; with local curves off, the curve becomes the linear one instead.
template <typename Fn>
void ForEachLocalCurve(const DispLtmControlAlgoParameters& params, const GridSize& grid,
                       const DispLtmHistStats& stats, std::vector<ToneMappingCurve>& curves,
                       Fn&& fn) {
  ForEachCell(grid, [&](uint32_t r, uint32_t c, uint32_t index) {
    if (index >= curves.size()) return;
    if (params.enable_local_curve) {
      fn(CellValues(stats, r, c), curves[index]);
    } else {
      curves[index].SetAsLinearCurve();
    }
  });
}

// Stretches the points to 0..4095 by integer arithmetic: all 0 when flat.
void StretchToCurve(const int32_t (&points)[kCurvePoints], ToneMappingCurve& curve) {
  int32_t mn = points[0];
  int32_t mx = points[0];
  for (int32_t p : points) {
    mn = std::min(mn, p);
    mx = std::max(mx, p);
  }
  if (mx == mn) {
    curve.entries.fill(0);
    return;
  }
  const uint32_t range = static_cast<uint32_t>(mx - mn);
  for (size_t i = 0; i < kCurvePoints; ++i) {
    curve[i] = static_cast<int32_t>(static_cast<uint32_t>(points[i] - mn) * kMaxCurveValue / range);
  }
}

}  // namespace

uint16_t GetHistogramGridIndex(uint16_t x, uint16_t y) {
  if (x > 11 || y > 11) {
    LOG(ERROR) << "GetHistogramGridIndex"
               << ": invalid access, xi:" << x << " yi:" << y;
  }
  return static_cast<uint16_t>(y * 12 + x);
}

uint32_t CalculateHistogramOffset(const DispLtmControlAlgoParameters& params,
                                  const DispLtmAlgoParameters& hw) {
  const GridSize grid(hw);
  if (grid.Cells() == 0) return 0;
  const uint64_t offset = Round1024(CellSamples(hw, grid) * params.hist_offset);
  return static_cast<uint32_t>(std::min<uint64_t>(offset, UINT32_MAX));
}

void HistogramOffset(const DispLtmControlAlgoParameters& params, const DispLtmAlgoParameters& hw,
                     DispLtmHistStats& stats) {
  ::lumetra::platform::TraceSection trace("HistogramOffset");
  const GridSize grid(hw);
  if (!params.enable_hist_offset || grid.Cells() == 0) return;
  const uint32_t offset = CalculateHistogramOffset(params, hw);
  ForEachCell(grid, [&](uint32_t r, uint32_t c, uint32_t) {
    uint16_t* v = CellValues(stats, r, c);
    SaturatingAdd16(v, grid.bins, offset);
  });
}

void HistogramRedistribution(const DispLtmControlAlgoParameters& params,
                             const DispLtmAlgoParameters& hw, DispLtmHistStats& stats) {
  ::lumetra::platform::TraceSection trace("HistogramRedistribution");
  const GridSize grid(hw);
  if (!params.enable_hist_redistribution || grid.Cells() == 0 || grid.bins == 0) return;
  const uint64_t cell = CellSamples(hw, grid);
  const uint64_t offset = Round1024(cell * params.hist_offset);
  const uint64_t clip64 = Round1024((cell + offset * grid.bins) *
                                    static_cast<uint64_t>(params.hist_redistribution_ratio));
  // A clip level above every 16-bit value clips nothing.
  const uint32_t clip = static_cast<uint32_t>(std::min<uint64_t>(clip64, kCdfTop + 1));
  ForEachCell(grid, [&](uint32_t r, uint32_t c, uint32_t) {
    uint16_t* v = CellValues(stats, r, c);
    int32_t excess = 0;
    for (uint32_t b = 0; b < grid.bins; ++b) {
      const uint32_t value = v[b];
      excess += static_cast<int32_t>(value - std::min(value, clip));
      v[b] = static_cast<uint16_t>(std::min(value, clip));
    }
    SaturatingAdd16(v, grid.bins, static_cast<uint32_t>(excess / static_cast<int32_t>(grid.bins)));
  });
}

void CalculateCDF(const DispLtmControlAlgoParameters& params, const DispLtmAlgoParameters& hw,
                  DispLtmHistStats& stats) {
  ::lumetra::platform::TraceSection trace("CalculateCDF");
  const GridSize grid(hw);
  if (grid.Cells() == 0) return;
  if (grid.bins == 0) {
    ForEachCell(grid, [&](uint32_t r, uint32_t c, uint32_t) {
      std::fill_n(CellValues(stats, r, c), kBinsPerCell, uint16_t{0});
    });
    return;
  }
  int32_t lin[kBinsPerCell];
  for (uint32_t k = 0; k < kBinsPerCell; ++k) {
    lin[k] = static_cast<int32_t>(kCdfTop * (k + 1) / grid.bins);
  }
  const int32_t weight =
      static_cast<int32_t>(std::min(params.local_curve_strength_weight, kFullWeight));
  ForEachCell(grid, [&](uint32_t r, uint32_t c, uint32_t) {
    uint16_t* v = CellValues(stats, r, c);
    // Running sums of 64 bins of 16 bits fit 22 bits; scaled by 65535 they
    // would not fit 32, so the scaling is done in double precision.
    int32_t cdf[kBinsPerCell];
    int32_t sum = 0;
    for (uint32_t k = 0; k < grid.bins; ++k) {
      sum += v[k];
      cdf[k] = sum;
    }
    // norm = floor(cdf * 65535 / total) through one reciprocal per cell. With
    // total below 2^22 a quotient that is not an integer lies at least 2^-22
    // from one, and the product's error stays below 2^-36: adding 2^-30
    // before truncating gives the exact floor, integer quotients included.
    const double scale = sum == 0 ? 0.0 : static_cast<double>(kCdfTop) / static_cast<double>(sum);
    constexpr double kBias = 0x1p-30;
    for (uint32_t k = 0; k < grid.bins; ++k) {
      const int32_t norm = static_cast<int32_t>(static_cast<double>(cdf[k]) * scale + kBias);
      // lin + floor((norm - lin) * w / 256 + 1/2), between lin and norm.
      v[k] = static_cast<uint16_t>(lin[k] + (((norm - lin[k]) * weight + 128) >> 8));
    }
  });
}

void GenerateLocalCurve(const DispLtmControlAlgoParameters& params, const DispLtmAlgoParameters& hw,
                        const DispLtmHistStats& stats, std::vector<ToneMappingCurve>& curves) {
  ::lumetra::platform::TraceSection trace("GenerateLocalCurve");
  const GridSize grid(hw);
  // Each bin spans 2^s curve points; a depth above 6 would span less than one
  // point and is read as 6.
  const uint32_t depth = std::min<uint32_t>(params.hist_grid_depth_bit, 6);
  const uint32_t s = 6 - depth;
  const int32_t last = static_cast<int32_t>(grid.bins) - 1;
  ForEachLocalCurve(params, grid, stats, curves, [&](const uint16_t* v, ToneMappingCurve& curve) {
    if (grid.bins == 0) {
      curve.entries.fill(0);
      return;
    }
    // Extrapolation past the last bin needs two bins.
    const bool extrapolate = last >= 1 && v[last - 1] != kCdfTop;
    int32_t points[kCurvePoints];
    for (uint32_t i = 0; i < kCurvePoints; ++i) {
      const int32_t k = static_cast<int32_t>(i >> s);
      const int32_t k1 = std::min(k + 1, last);
      const int32_t c0 = v[k];
      int32_t c1 = v[k1];
      if (extrapolate && k == last) c1 = v[k1] + v[k] - v[k - 1];
      const int64_t f = static_cast<int64_t>(i) - (static_cast<int64_t>(k) << s);
      const int64_t p = static_cast<int64_t>(c1 - c0) * f;
      int64_t point = c0 + (p >> s);
      if (depth != 6) point += (p >> (s - 1)) & 1;
      points[i] = static_cast<int32_t>(point);
    }
    StretchToCurve(points, curve);
  });
}

void GenerateLocalCurveOpt(const DispLtmControlAlgoParameters& params,
                           const DispLtmAlgoParameters& hw, const DispLtmHistStats& stats,
                           std::vector<ToneMappingCurve>& curves) {
  ::lumetra::platform::TraceSection trace("GenerateLocalCurveOpt");
  const GridSize grid(hw);
  ForEachLocalCurve(params, grid, stats, curves, [&](const uint16_t* v, ToneMappingCurve& curve) {
    int32_t mn = v[0];
    int32_t mx = v[0];
    for (size_t i = 0; i < kCurvePoints; ++i) {
      mn = std::min<int32_t>(mn, v[i]);
      mx = std::max<int32_t>(mx, v[i]);
    }
    const float scale = mx == mn ? 1.0f : 4095.0f / static_cast<float>(mx - mn);
    for (size_t i = 0; i < kCurvePoints; ++i) {
      curve[i] = static_cast<int32_t>(scale * static_cast<float>(v[i] - mn) + 0.5f);
    }
  });
}

}  // namespace hardware::vantix::isp::blocks::disp_ltm::disp_ltm_control_v1
