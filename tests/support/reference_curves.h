// Transfer curves written out independently of the library, in double
// precision, for building test calibration data and checking built-in tables.
#pragma once

#include <algorithm>
#include <cmath>

namespace lumetra::test {

// sRGB signal to linear light.
inline double SrgbEotf(double v) {
  return v <= 0.04045 ? v / 12.92 : std::pow((v + 0.055) / 1.055, 2.4);
}

// Linear light to sRGB signal.
inline double SrgbOetf(double v) {
  return v <= 0.0031308 ? 12.92 * v : 1.055 * std::pow(v, 1 / 2.4) - 0.055;
}

// ST 2084 (PQ) signal to linear light in units of 10000 nits.
inline double St2084Eotf(double v) {
  const double m1 = 0.1593017578125, m2 = 78.84375;
  const double c1 = 0.8359375, c2 = 18.8515625, c3 = 18.6875;
  const double p = std::pow(v, 1 / m2);
  return std::pow(std::max(p - c1, 0.0) / (c2 - c3 * p), 1 / m1);
}

// HLG signal to normalised scene light.
inline double HlgInverseOetf(double v) {
  const double a = 0.17883277, b = 1 - 4 * a, c = 0.5 - a * std::log(4 * a);
  return v <= 0.5 ? v * v / 3 : (std::exp((v - c) / a) + b) / 12;
}

}  // namespace lumetra::test
