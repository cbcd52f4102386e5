// Scalar colour mathematics shared by the library: the transfer-function
// codes, the transfer functions themselves, the series power function the
// colour math uses instead of the C library's pow, and the CIEDE2000 colour
// difference.
#pragma once

#include <cstddef>
#include <cstdint>

namespace lumetra::colormath {

// Transfer-function code. 0 to 8 are the transfer field of a graphics
// dataspace (bits 22..26) and the calibration files' Transfer values; 9 to 11
// are the library's own variants for blending in the gamma-2.2 domain.
enum Transfer : uint32_t {
  UNSPECIFIED = 0,  // treated as sRGB
  LINEAR = 1,
  SRGB = 2,
  SMPTE_170M = 3,  // the BT.709 curve
  GAMMA2_2 = 4,
  GAMMA2_6 = 5,
  GAMMA2_8 = 6,
  ST2084 = 7,
  HLG = 8,
  // ST 2084 content while the pipeline blends in the gamma-2.2 domain: tone
  // mapping receives and returns values encoded with exponent 1/2.2.
  ST2084_GAMMA22 = 9,
  // HLG content under the same gamma-2.2-domain blending.
  HLG_GAMMA22 = 10,
  // sRGB content under gamma-2.2-domain blending; only selects a built-in OETF.
  SRGB_GAMMA22 = 11,
  // Number of transfer codes; the built-in 1D LUT tables have this many entries.
  TRANSFER_COUNT = 12,
};

// x to the power y, built from series (see the .cc for the exact steps).
// Power(0, y) is 0 for every y and Power(x < 0, y) is NaN.
double Power(double x, double y);

// out[i] = Power(x[i], y) for i in 0..n-1, bit for bit, eight inputs at a
// time where the target has vector arithmetic (AVX-512, AVX2 or SSE2, chosen
// when first used). `out` may be `x`.
void PowerBatch(const double* x, double y, double* out, size_t n);

namespace internal {
// Shared constants of the transfer functions, in double precision.
inline constexpr double kSt2084M1 = 0.1593017578125;
inline constexpr double kSt2084M2 = 78.84375;
inline constexpr double kSt2084C1 = 0.8359375;
inline constexpr double kSt2084C2 = 18.8515625;
inline constexpr double kSt2084C3 = 18.6875;
inline constexpr double kSt2084InvM2 = 0.012683313515655966;
inline constexpr double kSt2084InvM1 = 6.277394636015326;
// The single-precision values of the published HLG constants, widened.
inline constexpr double kHlgA = 0.1788327693939209;
inline constexpr double kHlgB = 0.2846689224243164;
inline constexpr double kHlgC = 0.5599107146263123;
inline constexpr double kE = 2.71828182845;

// Gamma of codes 4 to 6: the single-precision value of 2.2, 2.6 or 2.8 widened.
constexpr double GammaOf(Transfer t) {
  return t == GAMMA2_2 ? static_cast<double>(2.2f)
                       : (t == GAMMA2_6 ? static_cast<double>(2.6f) : static_cast<double>(2.8f));
}

// The series natural logarithm used by the HLG curve; defined for x > 0.
double Ln(double x);

// The forms of PowerBatch: one input at a time, or eight lanes in SSE2, AVX2
// or AVX-512 registers. All give the same bits.
enum class PowerKernel { kScalar, kSse2, kAvx2, kAvx512 };
// Whether this build and processor can run the kernel.
bool PowerKernelAvailable(PowerKernel kernel);
// The kernel PowerBatch takes: the widest available.
PowerKernel BestPowerKernel();
// PowerBatch with the given kernel (the scalar one when it is not available).
void PowerBatch(const double* x, double y, double* out, size_t n, PowerKernel kernel);

// The binomial coefficient n over k (k <= n), exact while it fits 64 bits.
double Binomial(unsigned n, unsigned k);
}  // namespace internal

// Decodes a normalised signal into normalised linear light.
template <typename T>
T Eotf(T v, Transfer t) {
  using namespace internal;
  switch (t) {
    case LINEAR:
      return v;
    case SMPTE_170M:
      if (v < 0) return 0;
      if (v <= 0.081) return v / 4.5;
      if (v > 1) return 1;
      return Power((v + 0.099) / 1.099, 2.2222222222222223);
    case GAMMA2_2:
    case GAMMA2_6:
    case GAMMA2_8:
      if (v < 0) return 0;
      if (v > 1) return 1;
      return static_cast<float>(Power(v, GammaOf(t)));
    case ST2084: {
      const double p = Power(v, kSt2084InvM2);
      const double n = p - kSt2084C1;
      if (n <= 0) return 0;
      return Power(n / (kSt2084C2 - kSt2084C3 * p), kSt2084InvM1);
    }
    case HLG: {
      if (v <= 0) return 0;
      double r;
      if (v <= 0.5) {
        r = v * v / 3;
      } else {
        r = (Power(kE, (v - kHlgC) / kHlgA) + kHlgB) / 12;
      }
      return r > 1 ? 1 : r;
    }
    default:
      // Unspecified, sRGB, the gamma-2.2-domain codes and unknown codes.
      if (v < 0) return 0;
      if (v < 0.0405) return v * 0.07739938080495357;
      if (v > 1) return 1;
      return Power((200 * v + 11) / 211, 2.4);
  }
}

extern template double Eotf<double>(double v, Transfer t);

// Encodes normalised linear light into a normalised signal.
double Oetf(double v, Transfer t);

// out[i] = Oetf(v[i], t) for i in 0..n-1, bit for bit, the powers evaluated
// in batches (see PowerBatch); the HLG curve is computed one value at a time.
// `out` may be `v`.
void OetfBatch(const double* v, Transfer t, double* out, size_t n);

// A colour in CIE 1976 L*a*b*.
struct CieLab {
  float L;
  float a;
  float b;

  // CIEDE2000 difference between this colour and `other` (kL = kC = kH = 1).
  // Returns 0 with `out` set, or -22 with `out` untouched when an L is
  // negative or not finite, or an a or b is not finite.
  int De2000(const CieLab& other, float& out) const;

  bool operator==(const CieLab&) const = default;
};

}  // namespace lumetra::colormath
