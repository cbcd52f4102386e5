// Records of the calibration service: views of runs of request values and
// records that gather several views or scalars, plus the conversions of
// service codes into the library's enumerations and dataspace bits.
//
// Every request and reply of the service is a flat vector of doubles. Codes,
// keys, DBVs and rates are turned into unsigned 32-bit integers by truncation
// toward zero; a negative value becomes 0, a value beyond the range
// saturates and a NaN is not a valid code.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <vector>

#include "common/lumetra_colormath.h"
#include "common/lumetra_types.h"
#include "platform/graphics_types.h"

namespace lumetra::svc {

// A request value as an unsigned 32-bit code: truncated toward zero, 0 for a
// negative value, saturated at the largest code; none for a NaN.
std::optional<uint32_t> Uint32FromService(double value);

// A view of `size` values of a request, starting at `offset`.
struct SubArray {
  const std::vector<double>* data = nullptr;
  uint32_t offset = 0;
  size_t size = 0;

  SubArray() = default;
  SubArray(const std::vector<double>& values, uint32_t start, size_t count)
      : data(&values), offset(start), size(count) {}

  // True when the view lies inside its vector: offset < vector size and
  // offset + size <= vector size. Logs an ERROR line otherwise.
  bool Valid() const;

  // Value i of the view; the view must be valid.
  double operator[](size_t i) const { return (*data)[offset + i]; }

  // 0 when every value lies in [min, max]; otherwise -34 after an ERROR line
  // naming the first value outside (a NaN is never inside). A non-empty view
  // that does not fit its vector is refused with -22.
  int VerifyLutRange(double min, double max) const;
};

using Lut = SubArray;

// A 1D LUT: positions and outputs.
struct TransferLut {
  Lut x;
  Lut y;

  bool Valid() const { return x.Valid() && y.Valid(); }
};

// A regamma: one 1D LUT per channel.
struct RgbTransferLut {
  TransferLut r;
  TransferLut g;
  TransferLut b;

  // The six views r.x, r.y, g.x, g.y, b.x, b.y, in this order, stopping at the
  // first invalid one.
  bool Valid() const { return r.Valid() && g.Valid() && b.Valid(); }
};

// A 3x3 matrix: 9 row-major coefficients and the offsets, whose count is the
// matrix dimension.
struct Matrix {
  Lut coeffs;
  Lut offsets;
};

// A CGC: 4913 node values per channel, node index r*289 + g*17 + b.
struct RgbLut {
  Lut r;
  Lut g;
  Lut b;
};

namespace kest {

// The DTM configuration: 33 positions, 33 gains and seven scalars.
struct Dtm {
  Lut posx;
  Lut posy;
  double coeff_r = 0.0;
  double coeff_g = 0.0;
  double coeff_b = 0.0;
  double rngx_min = 0.0;
  double rngx_max = 0.0;
  double rngy_min = 0.0;
  double rngy_max = 0.0;
};

}  // namespace kest

namespace tavo {

// One dither unit of the DQE control block.
struct Dither {
  double enabled = 0.0;
  double bypass_mode = 0.0;
  double index_type = 0.0;
  double frame_mode = 0.0;
  double sw_index = 0.0;
  // Three low and three high table words.
  Lut table_low;
  Lut table_high;
};

// The DQE control block.
struct DqeCtrl {
  Dither regamma_dither;
  Dither panel_dither;
  double blending_bits = 0.0;
};

}  // namespace tavo

// A DBV range [low, high] read from two request values.
struct LhbmRegammaDbvRange {
  uint32_t low = 0;
  uint32_t high = 0;
  bool valid = false;

  LhbmRegammaDbvRange() = default;
  // Valid when the request holds both values, 0 <= low <= high and both are
  // whole numbers (a fractional bound logs a WARNING).
  LhbmRegammaDbvRange(const std::vector<double>& request, size_t offset);
};

// [operation rate, refresh rate, DBV low, DBV high].
struct LhbmRegammaKeyEx {
  uint32_t operation_rate = 0;
  uint32_t refresh_rate = 0;
  bool rates_present = false;
  LhbmRegammaDbvRange range;
  bool valid = false;

  LhbmRegammaKeyEx() = default;
  explicit LhbmRegammaKeyEx(const std::vector<double>& request);
};

// An (operation rate, refresh rate) pair.
struct ContextKey {
  uint32_t operation_rate = 0;
  uint32_t refresh_rate = 0;
  bool valid = false;
};

// The luminances of one DBV and grey level.
struct DbvNitsData {
  uint32_t dbv = 0;
  uint32_t grey_level = 0;
  float cond1_nit = 0.0f;  // normal luminance
  float cond2_nit = 0.0f;  // LHBM luminance
  float adj_nit = 0.0f;    // adjusted luminance
  bool valid = false;
};

// [refresh rate 1, refresh rate 2, DBV, grey level, normal nit, LHBM nit,
// adjusted nit].
struct RefreshRateDbvNitsData {
  uint32_t refresh_rate1 = 0;
  uint32_t refresh_rate2 = 0;
  DbvNitsData data;

  RefreshRateDbvNitsData() = default;
  // Valid (`data.valid`) when the request holds at least 7 values and its
  // codes are numbers.
  explicit RefreshRateDbvNitsData(const std::vector<double>& request);
};

// A gamut: red, green, blue and white as CIE XYZ triples, and the DBV it was
// measured at (0 = none).
struct DisplayGamut {
  enum GamutType : uint32_t {
    kPreCalibration = 0,
    kPostCalibration = 1,
    kBoth = 2,
  };

  Lut values;
  uint32_t dbv = 0;
};

// Code conversions. Each always returns a value: a code out of range (or a
// NaN) is logged and replaced by a value no stored table carries.

// 0..31: the dataspace transfer bits (code << 22); otherwise 0.
Dataspace HwcTfFromServiceTf(double value);
// Below 12: the colour-math transfer code; otherwise 0.
colormath::Transfer DcTfFromServiceTf(double value);
// 0..63: the dataspace standard bits (code << 16); otherwise 0.
Dataspace HwcStdFromServiceStd(double value);
// 0 and 1: BM_NOMINAL and BM_HBM; otherwise BM_NOMINAL.
BrightnessMode BrightnessModeFromService(double value);
// 0..255: the 3D LUT target; otherwise 256.
Lut3dTarget Lut3dTargetFromServiceTarget(double value);
// 0..101: the regamma target; otherwise 102.
RegammaTarget RegammaTargetFromServiceTarget(double value);
// Exactly 0 or 1: pre- or post-calibration; otherwise both.
DisplayGamut::GamutType GamutTypeFromService(double value);

}  // namespace lumetra::svc
