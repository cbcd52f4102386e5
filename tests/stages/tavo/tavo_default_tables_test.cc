/*
 * Compares the built-in tavo curve and matrix tables with values worked out separately, so that a
 * wrong table entry shows up as a number out of tolerance. For the curve tables, each test maps
 * transfer codes to reference functions, and ExpectEntryFollows expands the segment description of
 * an entry into x positions and compares the stored y values there. ExpectValidCodes covers the
 * other side, the codes that must stay empty. The later tests reach the tables through the stage
 * and matrix classes, which checks the lookup rules as well as the data.
 */
#include "stages/tavo/tavo_default_tables.h"

#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <map>
#include <type_traits>
#include <vector>

#include "common/generic_display_stage.h"
#include "common/lumetra_types.h"
#include "stages/tavo/tavo_dqe_ctrl.h"
#include "stages/tavo/tavo_seg_flex_lutx.h"
#include "support/reference_curves.h"

namespace lumetra::tavo {
namespace {

// The curves of the tables, written out independently in double precision.
using test::HlgInverseOetf;
using test::SrgbEotf;
using test::SrgbOetf;
// Inverse of the BT.709 curve. The linear part ends at 0.081 = 4.5 * 0.018, where both branches
// give about 0.018.
double Bt709InverseOetf(double v) {
  return v < 0.081 ? v / 4.5 : std::pow((v + 0.099) / 1.099, 1 / 0.45);
}
double PqEotf(double v) { return test::St2084Eotf(v); }
double Gamma(double v, double g) { return std::pow(v, g); }

using Curve = std::function<double(double)>;

// The tolerance is in output codes, not a fraction. The ASSERT macros only leave this function, so
// a caller looping over codes carries on with the next one.
template <size_t N>
void ExpectEntryFollows(const FlexSegLutConfig<N>& config, uint32_t x_range, size_t x_bits,
                        uint32_t y_max, const Curve& f, double tolerance) {
  const TavoSegFlexLutX<N> codec(x_range, x_bits);
  std::array<uint32_t, N> xs{};
  // The entry stores segments, not positions, so the x values must be expanded before there is
  // anything to feed into the curve.
  ASSERT_EQ(codec.GeneratePosXFromXConfig(config.posx, xs), 0);
  EXPECT_EQ(xs.back(), x_range);
  // The end point is compared exactly here and is therefore left out of the loop below.
  EXPECT_EQ(config.posy.back(), y_max);
  for (size_t i = 0; i + 1 < N; ++i) {
    const double expected = f(static_cast<double>(xs[i]) / x_range) * y_max;
    ASSERT_NEAR(config.posy[i], expected, tolerance) << "point " << i << " x " << xs[i];
    ASSERT_LE(config.posy[i], y_max);
  }
}

// Checks both directions: listed codes are marked valid, and the rest of the 12 are unmarked and
// still equal to a default-constructed entry, so no stray data sits behind a cleared flag.
template <typename Table>
void ExpectValidCodes(const Table& table, const std::vector<size_t>& codes) {
  for (size_t code = 0; code < 12; ++code) {
    const bool expected = std::find(codes.begin(), codes.end(), code) != codes.end();
    EXPECT_EQ(table.valid[code], expected ? 1 : 0) << code;
    if (!expected) {
      // Indexing yields a reference to const, so decay is needed to name the plain entry type that
      // {} can build.
      EXPECT_TRUE(table.configs[code] == std::decay_t<decltype(table.configs[code])>{}) << code;
    }
  }
}

TEST(DefaultTablesTest, EotfTable) {
  // The map lists all 12 codes, which is why this test has no ExpectValidCodes call. Codes 0 and 2
  // expect the same curve.
  const std::map<size_t, Curve> curves = {
      {0, SrgbEotf},
      {1, [](double v) { return v; }},
      {2, SrgbEotf},
      {3, Bt709InverseOetf},
      {4, [](double v) { return Gamma(v, 2.2); }},
      {5, [](double v) { return Gamma(v, 2.6); }},
      {6, [](double v) { return Gamma(v, 2.8); }},
      {7, PqEotf},
      {8, HlgInverseOetf},
      {9, [](double v) { return Gamma(PqEotf(v), 1 / 2.2); }},
      {10, [](double v) { return Gamma(HlgInverseOetf(v), 1 / 2.2); }},
      {11, [](double v) { return Gamma(SrgbEotf(v), 1 / 2.2); }},
  };
  for (const auto& [code, f] : curves) {
    SCOPED_TRACE(code);
    ASSERT_EQ(kEotfDefaultTable.valid[code], 1);
    const auto& entry = kEotfDefaultTable.configs[code];
    EXPECT_EQ(entry.posx.seg_count, 1u);
    // A single segment with step 32 over 4096 gives 128 intervals, so the points run from 0 to
    // 128.
    EXPECT_EQ(entry.posx.seg_steps[0], 32u);
    // Codes 7 and 9, both built on PQ, are allowed 60 codes out of 16777215, the others 2.
    ExpectEntryFollows(entry, 4096, 12, 16777215, f, code == 7 || code == 9 ? 60 : 2);
  }
  const auto& linear = kEotfDefaultTable.configs[1].posy;
  // 131072 is 2^24 / 128. Point 128 would come to 16777216, one more than 24 bits can hold, so the
  // table ends at 16777215 instead.
  for (size_t i = 0; i < 128; ++i) ASSERT_EQ(linear[i], 131072 * i);
  EXPECT_EQ(linear[127], 16646144u);
  EXPECT_EQ(linear[128], 16777215u);
  // (1/128)^2.2 * 16777215 is about 388.0.
  EXPECT_EQ(kEotfDefaultTable.configs[4].posy[1], 388u);
}

TEST(DefaultTablesTest, DegammaTable) {
  ExpectValidCodes(kDegammaDefaultTable, {1, 2, 4});
  const std::map<size_t, Curve> curves = {
      {1, [](double v) { return v; }}, {2, SrgbEotf}, {4, [](double v) { return Gamma(v, 2.2); }}};
  for (const auto& [code, f] : curves) {
    SCOPED_TRACE(code);
    const auto& entry = kDegammaDefaultTable.configs[code];
    EXPECT_EQ(entry.posx.seg_count, 6u);
    // Read as boundaries on the way to 1024, these give 34 + 5 + 25 + 34 + 22 + 8 = 128 intervals
    // with the steps below. The array slots not listed are zero and are compared too.
    EXPECT_EQ(entry.posx.seg_points, (std::array<uint32_t, 9>{34, 44, 144, 416, 768}));
    EXPECT_EQ(entry.posx.seg_steps, (std::array<uint32_t, 10>{1, 2, 4, 8, 16, 32}));
    ExpectEntryFollows(entry, 1024, 10, 16383, f, 2);
  }
}

TEST(DefaultTablesTest, OetfTable) {
  ExpectValidCodes(kOetfDefaultTable, {1, 2, 4, 11});
  // Code 11 undoes the EOTF entry of the same code: that one applies the sRGB EOTF and then 1/2.2,
  // this one applies 2.2 and then the sRGB OETF.
  const std::map<size_t, Curve> curves = {{1, [](double v) { return v; }},
                                          {2, SrgbOetf},
                                          {4, [](double v) { return Gamma(v, 1 / 2.2); }},
                                          {11, [](double v) { return SrgbOetf(Gamma(v, 2.2)); }}};
  for (const auto& [code, f] : curves) {
    SCOPED_TRACE(code);
    const auto& entry = kOetfDefaultTable.configs[code];
    EXPECT_EQ(entry.posx.seg_count, 10u);
    ExpectEntryFollows(entry, 16777216, 24, 16777215, f, 2);
  }
  const auto& srgb = kOetfDefaultTable.configs[2].posy;
  // The start of sRGB is a straight line of slope 12.92, so inputs 4, 8, 12 and 16 give 51.68,
  // 103.36, 155.04 and 206.72 before rounding.
  EXPECT_EQ((std::vector<uint32_t>(srgb.begin(), srgb.begin() + 5)),
            (std::vector<uint32_t>{0, 52, 103, 155, 207}));
  const auto& srgb22 = kOetfDefaultTable.configs[11].posy;
  // Pinned exactly, because the tolerance of 2 above would also accept small nonzero values here.
  for (size_t i = 0; i < 14; ++i) EXPECT_EQ(srgb22[i], 0u) << i;
  EXPECT_NE(srgb22[14], 0u);
}

TEST(DefaultTablesTest, RegammaTable) {
  ExpectValidCodes(kRegammaDefaultTable, {1, 4});
  const std::map<size_t, Curve> curves = {{1, [](double v) { return v; }},
                                          {4, [](double v) { return Gamma(v, 1 / 2.2); }}};
  for (const auto& [code, f] : curves) {
    SCOPED_TRACE(code);
    const auto& entry = kRegammaDefaultTable.configs[code];
    // Only r is compared with the curve below, so these two equalities carry the result over to g
    // and b.
    EXPECT_TRUE(entry.r == entry.g);
    EXPECT_TRUE(entry.r == entry.b);
    EXPECT_EQ(entry.r.posx.seg_count, 10u);
    ExpectEntryFollows(entry.r, 16384, 14, 16383, f, 2);
  }
}

TEST(DefaultTablesTest, StageLookUps) {
  const TavoDegammaStage degamma(&kDegammaDefaultTable, 1024, 10, 16383, 14);
  EXPECT_EQ(degamma.GetDefaultConfig(3), nullptr);
  // Code 0 has no entry of its own in this table and resolves to the one of code 2. Comparing
  // addresses shows that the lookup points into the table rather than at a copy.
  EXPECT_EQ(degamma.GetDefaultConfig(0), &kDegammaDefaultTable.configs[2]);
  const TavoEotfStage eotf(&kEotfDefaultTable, 4096, 12, 16777215, 24);
  std::vector<double> codes;
  eotf.ListDefaultTf(codes);
  EXPECT_EQ(codes.size(), 12u);
  const TavoOetfStage oetf(&kOetfDefaultTable, 16777216, 24, 16777215, 24);
  codes.clear();
  oetf.ListDefaultTf(codes);
  EXPECT_EQ(codes, (std::vector<double>{1, 2, 4, 11}));
}

TEST(DefaultTablesTest, MatrixTables) {
  const marl::MarlMatrix32 gm(marl::kGmCoeffFormat, marl::kGmOffsetFormat, &kGmDefaultTable);
  std::vector<double> pairs;
  gm.ListDefaultStds(pairs);
  // The list is flat, source then target: 13 sources * 3 targets * 2 numbers = 78. The ASSERT
  // keeps the indexing below in bounds.
  ASSERT_EQ(pairs.size(), 78u);
  for (size_t s = 0; s < 13; ++s) {
    EXPECT_EQ(pairs[6 * s], s);
    EXPECT_EQ(pairs[6 * s + 1], 1);
    EXPECT_EQ(pairs[6 * s + 3], 6);
    EXPECT_EQ(pairs[6 * s + 5], 10);
  }
  EXPECT_EQ(gm.GetDefaultConfig(1, 2), nullptr);  // BT709 -> BT601_625
  const auto* to2020 = gm.GetDefaultConfig(1, 6);
  ASSERT_NE(to2020, nullptr);
  const double expected[9] = {0.6274, 0.3293, 0.0433, 0.0691, 0.9195,
                              0.0114, 0.0164, 0.0880, 0.8956};
  for (size_t k = 0; k < 9; ++k) {
    // The expected values have four decimals, so 5e-5 is half a unit of the last one. Each row
    // sums to 1, which keeps white unchanged.
    EXPECT_NEAR(marl::kGmCoeffFormat.FromFixed(to2020->coeffs[k]), expected[k], 5e-5) << k;
  }
  EXPECT_EQ(to2020->offsets, (std::array<uint32_t, 3>{}));
  // Negative codes are 19-bit two's complement; sources sharing primaries
  // share rows.
  const auto* from2020 = gm.GetDefaultConfig(7, 1);
  ASSERT_NE(from2020, nullptr);
  // That is 524288 - 38513 = 485775, which decodes to about -0.5877 with 16 fraction bits.
  EXPECT_EQ(from2020->coeffs[1], (1u << 19) - 38513);
  EXPECT_NEAR(marl::kGmCoeffFormat.FromFixed(from2020->coeffs[1]), -38513 / 65536.0, 1e-12);
  EXPECT_TRUE(*gm.GetDefaultConfig(0, 10) == *gm.GetDefaultConfig(1, 10));
  EXPECT_TRUE(*gm.GetDefaultConfig(4, 6) == *gm.GetDefaultConfig(5, 6));

  const marl::MarlMatrix16 lm(marl::kDqeMatrixCoeffFormat, marl::kLinearMatrixOffsetFormat,
                              &kLmDefaultTable);
  pairs.clear();
  lm.ListDefaultStds(pairs);
  // Two pairs only, 1 to 10 and 6 to 10.
  EXPECT_EQ(pairs, (std::vector<double>{1, 10, 6, 10}));
  const auto* lm2020 = lm.GetDefaultConfig(6, 10);
  ASSERT_NE(lm2020, nullptr);
  // This format is narrower: 13-bit two's complement with 11 fraction bits, so -578 is stored as
  // 7614.
  EXPECT_EQ(lm2020->coeffs[1], (1u << 13) - 578);
  std::array<float, 16> hal{};
  lm.OutputToHalMatrix(*lm2020, hal);
  EXPECT_FLOAT_EQ(hal[0], 2752 / 2048.0f);
  // Coefficient 1 comes out at index 4, so the HAL matrix is the transpose of the stored row
  // order. It reads about -0.282.
  EXPECT_FLOAT_EQ(hal[4], -578 / 2048.0f);
}

TEST(DefaultTablesTest, SingleEntries) {
  using DqeConfig = ILumetraTavo::IDqeData::IDqeControlData::DqeControlConfigType;
  EXPECT_TRUE(kDqeControlDefault == DqeConfig{});
  // The literals below pin actual values, since the equality above would still hold if both sides
  // changed together.
  EXPECT_TRUE(kDqeControlDefault.regamma_dither.enable);
  EXPECT_EQ(kDqeControlDefault.panel_dither.table_high[2], 0x4044048Cu);
  EXPECT_EQ(kDqeControlDefault.blending_bits, 1u);
  // In a flat 4x4 matrix the diagonal sits at 0, 5, 10 and 15, the multiples of 5.
  for (size_t i = 0; i < 16; ++i)
    EXPECT_EQ(lumetra::kIdentityMatrix4x4[i], i % 5 == 0 ? 1.0f : 0.0f);
}

}  // namespace
}  // namespace lumetra::tavo
