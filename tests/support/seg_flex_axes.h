// The input axes of the tavo segmented LUT stages, as explicit position lists
// and as compressed axes, for the segmented-LUT tests.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <vector>

#include "stages/tavo/lumetra_tavo_intf.h"

namespace lumetra::test {

// One run of equal steps ending at `end`.
struct AxisRun {
  uint32_t end;
  uint32_t step;
};

// Positions 0, then every run's positions start + step, ..., end.
inline std::vector<uint32_t> AxisPositions(const std::vector<AxisRun>& runs) {
  std::vector<uint32_t> positions{0};
  uint64_t start = 0;
  for (const AxisRun& run : runs) {
    for (uint64_t x = start + run.step; x <= run.end; x += run.step) {
      positions.push_back(static_cast<uint32_t>(x));
    }
    start = run.end;
  }
  return positions;
}

template <size_t N>
std::array<uint32_t, N> ToArray(const std::vector<uint32_t>& positions) {
  std::array<uint32_t, N> out{};
  for (size_t i = 0; i < N && i < positions.size(); ++i) out[i] = positions[i];
  return out;
}

// The compressed form of `runs` (the last run's end is the x range).
template <size_t N>
ILumetraTavo::FlexSegLutX<uint32_t, ILumetraTavo::kFlexSegLutMaxSegments, N> AxisConfig(
    const std::vector<AxisRun>& runs) {
  ILumetraTavo::FlexSegLutX<uint32_t, ILumetraTavo::kFlexSegLutMaxSegments, N> x;
  x.seg_count = runs.size();
  x.entry_count = N;
  for (size_t k = 0; k < runs.size(); ++k) {
    if (k + 1 < runs.size()) x.seg_points[k] = runs[k].end;
    x.seg_steps[k] = runs[k].step;
  }
  return x;
}

// The axes of the built-in tables of each stage.
inline const std::vector<AxisRun> kEotfRuns = {{4096, 32}};
inline const std::vector<AxisRun> kDegammaRuns = {{34, 1},  {44, 2},   {144, 4},
                                                  {416, 8}, {768, 16}, {1024, 32}};
inline const std::vector<AxisRun> kOetfRuns = {
    {16, 4},       {64, 16},       {256, 64},       {1024, 256},       {4096, 1024},
    {16384, 4096}, {65536, 16384}, {262144, 65536}, {4194304, 262144}, {16777216, 524288}};
inline const std::vector<AxisRun> kRegammaRuns = {
    {6, 1},     {20, 2},    {80, 4},     {304, 8},     {992, 16},
    {2752, 32}, {5760, 64}, {9984, 128}, {14848, 256}, {16384, 512}};

}  // namespace lumetra::test
