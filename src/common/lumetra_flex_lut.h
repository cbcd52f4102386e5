// Flexible 1D curves: the normalised LUTs in which segmented LUT curves are
// combined, and the tone-curve generators of the DPP dynamic tone-mapping
// stage. A generator samples a tone curve as a gain (output over input, both
// normalised) at evenly spaced input codes, fits N knots to the samples so
// that linear interpolation between them follows the curve closely where the
// error weighs most (dark inputs), and resamples the samples into a
// high-precision LUT.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <utility>
#include <vector>

#include "common/ambient_tm_params.h"
#include "common/lumetra_colormath.h"
#include "common/lumetra_lut1d_xy.h"

namespace lumetra::colormath {

template <size_t N>
struct Lut1dNorm {
  static constexpr size_t kEntries = N;

  // Output value at each input position.
  std::array<float, N> y{};
  // Input positions, in increasing order.
  std::array<float, N> x{};

  bool operator==(const Lut1dNorm&) const = default;
};

// One normalised curve per colour channel.
template <size_t N>
struct Lut3x1dNorm {
  static constexpr size_t kEntries = N;

  Lut1dNorm<N> r;
  Lut1dNorm<N> g;
  Lut1dNorm<N> b;

  bool operator==(const Lut3x1dNorm&) const = default;
};

// Selects the tone-mapping constructor of TmPosXYGenerator.
struct Tonemap {};

// Samples of a gain curve every Step input codes over [0, max_in], the knot
// fit and the resampling. Built for N = 33, T = double, Step 8192 or 32768.
template <size_t N, typename T, uint32_t Step>
class PosXYGenerator {
  static_assert(N >= 3 && ((N - 1) & (N - 2)) == 0, "N - 1 must be a power of two");
  static_assert(Step > 0 && (Step & (Step - 1)) == 0, "Step must be a power of two");

 public:
  // A generator over the given samples; sample i belongs to input code
  // i * Step.
  PosXYGenerator(uint64_t max_in, std::vector<T> samples);

  // Fits the knot positions and their gains to the samples. A curve with
  // fewer than (max_in / Step) + 1 samples is not fitted (an error line).
  void GeneratePosXY();

  // Weighted error of replacing the samples between input codes a and b by
  // the straight line between their end samples. NaN (with an error line) for
  // an interval outside the samples.
  T GetInterpError(uint32_t a, uint32_t b);

  // Resamples the samples into lut, whose size (2^k + 1) the caller sets.
  // 0, or -22 with lut unchanged.
  int GetHpLut(std::vector<float>& lut) const;

  const std::array<uint32_t, N>& Posx() const { return posx_; }
  const std::array<T, N>& Gains() const { return gains_; }
  const std::vector<T>& Samples() const { return samples_; }
  uint64_t MaxIn() const { return max_in_; }

 protected:
  // (max_in / Step) + 1 zero samples, filled by the derived constructors.
  explicit PosXYGenerator(uint64_t max_in);

  void FillWeights();
  // GetInterpError without the check of the interval, which lies on the
  // sample grid or within it.
  T InterpError(uint32_t a, uint32_t b);
  // The error of the n-sample interval from sample ia.
  T MeasureInterpError(uint32_t ia, uint32_t n);

  std::vector<T> samples_;
  uint64_t max_in_;
  std::vector<T> weights_;
  std::array<uint32_t, N> posx_{};
  std::array<T, N> gains_{};
  // Interpolation errors computed during a fit: the error of the interval
  // from sample i to sample i + 2^w (the widths a fit builds) at index
  // i * memo_widths_ + w, valid where memo_known_ is set.
  std::unique_ptr<T[]> memo_;
  std::vector<uint8_t> memo_known_;
  uint32_t memo_widths_ = 0;
};

// HDR10 (ST 2084) content by the BT.2390 EETF or a tuned tone curve, HLG
// content by the HLG system gamma; optional post curve and ambient
// adaptation. The luminances must be finite. The EETF clips its input at the
// source peak: every input above src_nits maps as src_nits does, to the
// target peak (to src_nits itself when the target is brighter).
template <size_t N, typename T>
class TmPosXYGenerator : public PosXYGenerator<N, T, 8192> {
 public:
  // tm_curve and post_curve map nits to nits and may be empty; ambient may be
  // null. The last argument is not used.
  TmPosXYGenerator(Transfer tf, Tonemap, unsigned max_in, float src_nits, float tgt_nits,
                   const Lut1dXY& tm_curve, const Lut1dXY& post_curve, float lux,
                   CorvoAmbientTmParams* ambient, bool skip_fit, bool);
};

// HDR10+ content by the knee point and Bezier curve of its dynamic metadata
// (SMPTE ST 2094-40), adapted to the panel's peak.
template <size_t N, typename T>
class Hdr10PlusTmPosXYGenerator : public PosXYGenerator<N, T, 32768> {
 public:
  // knee_x 0..4095, anchors 0..1023 (the list ends at the first 0),
  // targeted_nits the metadata's targeted display peak in nits, content_peak
  // the content's peak maxRGB in 0.1 nit, target_nits the panel's peak.
  // knee_y and the last argument are not used.
  Hdr10PlusTmPosXYGenerator(Transfer tf, unsigned max_in, uint16_t knee_x, uint16_t knee_y,
                            std::vector<uint16_t> anchors, unsigned targeted_nits,
                            unsigned content_peak, float target_nits, float lux,
                            CorvoAmbientTmParams* ambient, bool skip_fit, bool);
};

extern template class PosXYGenerator<33, double, 8192>;
extern template class PosXYGenerator<33, double, 32768>;
extern template class TmPosXYGenerator<33, double>;
extern template class Hdr10PlusTmPosXYGenerator<33, double>;

}  // namespace lumetra::colormath
