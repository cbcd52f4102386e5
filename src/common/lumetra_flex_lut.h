// Normalised 1D lookup tables: N output values at N input positions, both
// normally in [0, 1]. The form in which segmented LUT curves are combined.
#pragma once

#include <array>
#include <cstddef>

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

}  // namespace lumetra::colormath
