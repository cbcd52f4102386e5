// One run of the LTM control algorithm over a frame's histograms, and the
// curves the algorithm keeps between runs.
#undef LOG_TAG  // the algorithm logs without a tag
#include <android-base/stringprintf.h>

#include <algorithm>
#include <cerrno>

#include "platform/trace.h"
#include "tavo/ltm/src/algorithm.h"
#include "tavo/ltm/src/algorithm_internal.h"

namespace hardware::vantix::isp::blocks::disp_ltm::disp_ltm_control_v1 {
namespace {

using internal::GridSize;

constexpr size_t kMaxCells = kMaxGridRows * kMaxGridColumns;

}  // namespace

bool HasHistogramCounts(const uint16_t* counts, uint32_t count) {
  if (counts == nullptr) return false;
  return std::any_of(counts, counts + count, [](uint16_t v) { return v != 0; });
}

// Room for a full grid, so that runs never allocate.
AfComputer::AfComputer() {
  local_curves.reserve(kMaxCells);
  combined_curves.reserve(kMaxCells);
}

AfComputer::~AfComputer() = default;

int AfComputer::RunDispLtmControlAlgorithm(const DispLtmControlAlgoParameters& params, uint16_t apl,
                                           const uint16_t* counts, uint32_t count,
                                           const DispLtmAlgoParameters& hw, int16_t* gains,
                                           int16_t* offsets, uint32_t out_count,
                                           uint32_t* tone_adj) {
  ::lumetra::platform::TraceSection trace("RunDispLtmControlAlgorithm");
  if (!params.enable) return 0;
  // The disabled case has already returned 0, so null counts are an error only when the algorithm
  // is on. Leaving here keeps the outputs and the stored curves of the previous run untouched.
  if (!HasHistogramCounts(counts, count)) return -ENODATA;

  const GridSize grid(hw);
  local_curves.resize(grid.Cells());
  combined_curves.resize(grid.Cells());

  DispLtmHistStats stats;
  // The steps below rewrite the statistics in place, so they work on a copy. It starts zeroed,
  // which leaves bins past a short input at 0.
  std::copy_n(counts, std::min(count, kHistogramCountSize), stats.values.begin());
  // Floor and clipping act on raw counts and so must come before CalculateCDF, which replaces the
  // counts with cumulative values.
  HistogramOffset(params, hw, stats);
  HistogramRedistribution(params, hw, stats);
  CalculateCDF(params, hw, stats);
  if (params.enable_opt) {
    GenerateLocalCurveOpt(params, hw, stats, local_curves);
  } else {
    GenerateLocalCurve(params, hw, stats, local_curves);
  }

  // Forced curves go in after generation, which would otherwise overwrite them, and before
  // CombineCurve, so that they reach the fit.
  for (const auto& [row, cells] : forced_local_curves) {
    for (const auto& [column, curve] : cells) {
      if (!curve) continue;
      // Row 2, column 3 of a grid 12 columns wide gives 27, the layout CombineCurve and the fits
      // read.
      const uint16_t index =
          static_cast<uint16_t>(static_cast<uint32_t>(column) +
                                static_cast<uint32_t>(row) * static_cast<uint32_t>(grid.columns));
      if (index < local_curves.size()) local_curves[index] = *curve;
    }
  }

  // A forced SR curve bypasses apl and feeds both the tone adjustment and the combined curves.
  const ToneMappingCurve global =
      forced_sr_curve ? *forced_sr_curve : CalculateSRCurve(apl, params);
  UpdateLtmToneAdj(params, global, tone_adj);
  CombineCurve(local_curves, global, params, hw, combined_curves);
  const AffineGrid fitted = params.enable_opt ? BuildAffineTableOpt(combined_curves, params, hw)
                                              : BuildAffineTable(combined_curves, params, hw);
  const AffineGrid smoothed = AffineGridSpatialSmooth(fitted, params, hw);
  UpdateDispLtmParameters(smoothed, params, hw, gains, offsets, out_count);
  return 0;
}

void AfComputer::ForceLocalCurve(int row, int column, const PointList& points) {
  // Takes effect at the next run; local_curves is unchanged until then. A refused list still
  // forces a curve, one of 64 zeros.
  forced_local_curves[row][column] = InterpolateCurve(points);
}

std::string AfComputer::DumpLocalCurve(int row, int column, int columns) const {
  // The caller's columns must equal the grid width of the last run, or the index names another
  // cell.
  const uint16_t index = static_cast<uint16_t>(
      static_cast<uint32_t>(column) + static_cast<uint32_t>(columns) * static_cast<uint32_t>(row));
  std::string out;
  if (index >= local_curves.size()) return out;
  for (int32_t v : local_curves[index]) android::base::StringAppendF(&out, "%d, ", v);
  return out;
}

}  // namespace hardware::vantix::isp::blocks::disp_ltm::disp_ltm_control_v1
