/*
 * Exercises the fixed-point 3x3 matrix stage with offsets, in its 32-bit and 16-bit forms, through
 * its service, composer, protobuf, default-table and dump paths. Real numbers go in, two's
 * complement codes cut to the width of the field are stored, and the output methods turn them
 * back. Most tests begin with an identity matrix and change one value, so that a refusal has one
 * cause. The last test covers the 4x4 float product on its own.
 */
#include "stages/marl/marl_matrix.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include "common/lumetra.pb.h"
#include "support/log_capture.h"

namespace lumetra::marl {
namespace {

using android::base::ERROR;
using test::LogCapture;
using Config32 = MarlMatrix32::ConfigType;
using Config16 = MarlMatrix16::ConfigType;

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
constexpr double kInf = std::numeric_limits<double>::infinity();

MarlMatrix32 MakeGm(const MarlMatrix32::DefaultData* table = nullptr) {
  return MarlMatrix32(kGmCoeffFormat, kGmOffsetFormat, table);
}
// The two 16-bit stages share a coefficient format and differ in their offsets, which have 10
// fractional bits for gamma and 14 for linear. A coefficient test on one therefore also speaks for
// the other.
MarlMatrix16 MakeGamma() { return MarlMatrix16(kDqeMatrixCoeffFormat, kGammaMatrixOffsetFormat); }
MarlMatrix16 MakeLm() { return MarlMatrix16(kDqeMatrixCoeffFormat, kLinearMatrixOffsetFormat); }

// A service request holding nine coefficients and three offsets.
struct ServiceMatrix {
  // Holds the coefficients followed directly by the offsets. Both views in matrix refer to this
  // one list, so the object has to stay alive while the matrix is in use.
  std::vector<double> values;
  svc::Matrix matrix;
  ServiceMatrix(std::vector<double> coeffs, std::vector<double> offsets)
      : values(std::move(coeffs)) {
    // The coefficient count is taken before the append because it is also where the offsets start.
    // The views are made after it, since insert changes the length and may move the storage. Sizes
    // are passed on unchecked, which lets tests build requests with 8 coefficients or 4 offsets.
    const size_t n = values.size();
    values.insert(values.end(), offsets.begin(), offsets.end());
    matrix.coeffs = svc::Lut(values, 0, n);
    matrix.offsets = svc::Lut(values, static_cast<uint32_t>(n), offsets.size());
  }
};

std::vector<double> Identity9() { return {1, 0, 0, 0, 1, 0, 0, 0, 1}; }

// Encodes `v` as coefficient 0 (or offset 0) through the service path.
template <typename Stage>
std::optional<uint32_t> EncodeCoeff(const Stage& stage, double v) {
  // The other eight coefficients and the offsets are valid in each format used here, so an empty
  // result can only come from v.
  std::vector<double> coeffs = Identity9();
  coeffs[0] = v;
  ServiceMatrix request(coeffs, {0, 0, 0});
  typename Stage::ConfigType config{};
  if (stage.PopulateFromService(config, request.matrix) != 0) return std::nullopt;
  return config.coeffs[0];
}
template <typename Stage>
std::optional<uint32_t> EncodeOffset(const Stage& stage, double v) {
  ServiceMatrix request(Identity9(), {v, 0, 0});
  typename Stage::ConfigType config{};
  if (stage.PopulateFromService(config, request.matrix) != 0) return std::nullopt;
  return config.offsets[0];
}

TEST(MarlMatrixTest, IdentityEncodesAndDecodesExactly) {
  ServiceMatrix request(Identity9(), {0, 0, 0});
  Config32 gm{};
  ASSERT_EQ(MakeGm().PopulateFromService(gm, request.matrix), 0);
  // 1.0 becomes 2^16 = 65536 with 16 fractional bits, and 2^11 = 2048 in the 16-bit format below.
  EXPECT_EQ(gm.coeffs, (std::array<uint32_t, 9>{65536, 0, 0, 0, 65536, 0, 0, 0, 65536}));
  EXPECT_EQ(gm.offsets, (std::array<uint32_t, 3>{0, 0, 0}));
  Config16 lm{};
  ASSERT_EQ(MakeLm().PopulateFromService(lm, request.matrix), 0);
  EXPECT_EQ(lm.coeffs, (std::array<uint16_t, 9>{2048, 0, 0, 0, 2048, 0, 0, 0, 2048}));

  std::vector<double> out;
  MakeGm().OutputToService(gm, out);
  EXPECT_EQ(out, (std::vector<double>{1, 0, 0, 0, 1, 0, 0, 0, 1, 0, 0, 0}));
}

TEST(MarlMatrixTest, EncodingAtTheFormatEdges) {
  struct Case {
    const char* name;
    // std::function lets lambdas bound to 32-bit and 16-bit stages sit in one table.
    std::function<std::optional<uint32_t>(double)> encode;
    double value;
    std::optional<uint32_t> code;
  };
  const MarlMatrix32 gm = MakeGm();
  const MarlMatrix16 gamma = MakeGamma();
  const MarlMatrix16 lm = MakeLm();
  auto gm_c = [&](double v) { return EncodeCoeff(gm, v); };
  auto gm_o = [&](double v) { return EncodeOffset(gm, v); };
  auto q_c = [&](double v) { return EncodeCoeff(lm, v); };
  auto g_o = [&](double v) { return EncodeOffset(gamma, v); };
  auto lm_o = [&](double v) { return EncodeOffset(lm, v); };
  // A negative value is stored as its scaled value plus 2^(magnitude bits + 1). For gm
  // coefficients, with 18 magnitude bits, -0.5 gives -32768 + 524288 = 491520. The range includes
  // its minimum but not the power of two at its top, so -4.0 is accepted and 4.0 refused.
  // -4.0000001 would round to -4.0 as a float, so that case passes only if the bounds are compared
  // in double. -1e-9 is inside the range but scales to far less than one step, hence code 0.
  const std::vector<Case> cases = {
      {"gm 1.0", gm_c, 1.0, 65536},
      {"gm -0.5", gm_c, -0.5, 491520},
      {"gm -1.0", gm_c, -1.0, 458752},
      {"gm max", gm_c, 4.0 - 1.0 / 65536, 262143},
      {"gm 4.0", gm_c, 4.0, std::nullopt},
      {"gm -4.0", gm_c, -4.0, 262144},
      {"gm below min", gm_c, -4.0000001, std::nullopt},
      {"gm NaN", gm_c, kNaN, std::nullopt},
      {"gm inf", gm_c, kInf, std::nullopt},
      {"gm -inf", gm_c, -kInf, std::nullopt},
      {"gm tiny negative", gm_c, -1e-9, 0},
      {"gm offset max", gm_o, 1.0 - 1.0 / 16777216, 16777215},
      {"gm offset 1.0", gm_o, 1.0, std::nullopt},
      {"gm offset -1.0", gm_o, -1.0, 16777216},
      {"16-bit 1.0", q_c, 1.0, 2048},
      {"16-bit -1.0", q_c, -1.0, 6144},
      {"16-bit -2.0", q_c, -2.0, 4096},
      {"16-bit max", q_c, 2.0 - 1.0 / 2048, 4095},
      {"16-bit 2.0", q_c, 2.0, std::nullopt},
      {"gamma offset max", g_o, 0.9990234375, 1023},
      {"gamma offset 1.0", g_o, 1.0, std::nullopt},
      {"gamma offset -1.0", g_o, -1.0, 1024},
      {"lm offset max", lm_o, 0.99993896484375, 16383},
      {"lm offset 1.0", lm_o, 1.0, std::nullopt},
      {"lm offset -1.0", lm_o, -1.0, 16384},
      {"lm offset NaN", lm_o, kNaN, std::nullopt},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(c.encode(c.value), c.code) << c.name;
  }
}

TEST(MarlMatrixTest, PositiveValueReachingTheSignBitIsRefused) {
  // A format whose declared maximum would reach the sign bit: the value is
  // refused rather than stored as the most negative code.
  utils::FloatToFixed<uint32_t> loose = kGmCoeffFormat;
  // 4.0 * 65536 = 262144 is bit 18, the same pattern that stands for -4.0. The range check alone
  // would now let it through, so a separate check on the code has to stop it.
  loose.max = 4.0f;
  const MarlMatrix32 stage(loose, kGmOffsetFormat);
  LogCapture logs;
  EXPECT_EQ(EncodeCoeff(stage, 4.0), std::nullopt);
  EXPECT_TRUE(logs.Contains(ERROR, "failed to convert service data to matrix coeff error: -22"));
  // The negative end stays valid, as here the sign bit is meant to be set.
  EXPECT_EQ(EncodeCoeff(stage, -4.0), 262144u);
}

TEST(MarlMatrixTest, DecodeEncodeRoundTripsEveryEdgeCode) {
  // For each field: 0, 1, the largest positive code, the most negative code
  // (the sign bit alone) and -1 (all bits set).
  auto check = [](const auto& stage, uint32_t magnitude_bits) {
    using Config = typename std::decay_t<decltype(stage)>::ConfigType;
    using T = typename Config::ValueType;
    // top is the sign bit alone. With 18 magnitude bits the codes are 0, 1, 262143, 262144 and
    // 524287, and the last decodes to -1/65536.
    const uint32_t top = 1u << magnitude_bits;
    for (uint32_t code : {0u, 1u, top - 1, top, 2 * top - 1}) {
      Config config{};
      config.coeffs.fill(static_cast<T>(code));
      std::vector<double> out;
      stage.OutputToService(config, out);
      ASSERT_EQ(out.size(), 12u);
      // Only the nine coefficients are fed back. The decoded offsets are dropped in favour of
      // zeros, as they have their own check below.
      ServiceMatrix request(std::vector<double>(out.begin(), out.begin() + 9), {0, 0, 0});
      Config back{};
      ASSERT_EQ(stage.PopulateFromService(back, request.matrix), 0) << code;
      EXPECT_EQ(back.coeffs, config.coeffs) << code;
    }
  };
  // The widths are integer plus fractional bits without the sign: 2 + 16 for gm and 1 + 11 for the
  // 16-bit format.
  check(MakeGm(), 18);
  check(MakeLm(), 12);

  // The most negative code decodes to the minimum of the range.
  Config32 gm{};
  // 262144 reads as -262144 / 2^16 = -4.0 and 16777216 as -16777216 / 2^24 = -1.0. Output index 9
  // is the first offset, after the nine coefficients.
  gm.coeffs[0] = 262144;
  gm.offsets[0] = 16777216;
  std::vector<double> out;
  MakeGm().OutputToService(gm, out);
  EXPECT_EQ(out[0], -4.0);
  EXPECT_EQ(out[9], -1.0);

  // The same through the offsets of every format.
  auto check_offsets = [](const auto& stage, uint32_t magnitude_bits) {
    using Config = typename std::decay_t<decltype(stage)>::ConfigType;
    using T = typename Config::ValueType;
    const uint32_t top = 1u << magnitude_bits;
    Config config{};
    // Three different codes at once also reveal offsets that come back in the wrong order. The
    // largest, 2 * 16384 - 1 = 32767 for the linear format, still fits in 16 bits.
    config.offsets = {static_cast<T>(top - 1), static_cast<T>(top), static_cast<T>(2 * top - 1)};
    std::vector<double> out;
    stage.OutputToService(config, out);
    ServiceMatrix request(Identity9(), {out[9], out[10], out[11]});
    Config back{};
    ASSERT_EQ(stage.PopulateFromService(back, request.matrix), 0);
    EXPECT_EQ(back.offsets, config.offsets);
  };
  // Offsets have no integer bits, so these widths are the fractional bits alone.
  check_offsets(MakeGm(), 24);
  check_offsets(MakeGamma(), 10);
  check_offsets(MakeLm(), 14);
}

TEST(MarlMatrixTest, ServiceRefusals) {
  const MarlMatrix32 gm = MakeGm();
  Config32 config{};
  {
    // The number of offsets is taken as the matrix dimension, so four of them are reported as
    // dimension 4 even though there are nine coefficients.
    ServiceMatrix request(Identity9(), {0, 0, 0, 0});
    LogCapture logs;
    EXPECT_EQ(gm.PopulateFromService(config, request.matrix), -22);
    EXPECT_TRUE(logs.Contains(ERROR, "invalid service matrix dimension: 4"));
  }
  // One count below nine and one above, so neither a lower nor an upper bound alone would pass.
  for (const std::vector<double>& coeffs : {std::vector<double>{1, 0, 0, 0, 1, 0, 0, 0},
                                            std::vector<double>{1, 0, 0, 0, 1, 0, 0, 0, 1, 0}}) {
    ServiceMatrix request(coeffs, {0, 0, 0});
    LogCapture logs;
    EXPECT_EQ(gm.PopulateFromService(config, request.matrix), -22);
    EXPECT_TRUE(logs.Contains(
        ERROR, "invalid service matrix coeff count: " + std::to_string(coeffs.size())));
  }
  {
    // Views reaching past the request are refused before anything is read.
    std::vector<double> short_request(10, 0.0);
    // Both views ask for the right counts, 9 and 3, but the second needs values up to index 11 and
    // the request ends at 9. Only the bounds check can refuse this.
    svc::Matrix matrix{svc::Lut(short_request, 0, 9), svc::Lut(short_request, 9, 3)};
    LogCapture logs;
    EXPECT_EQ(gm.PopulateFromService(config, matrix), -22);
    EXPECT_TRUE(logs.ContainsSubstr(ERROR, "invalid subarray starting: 9, size: 3"));
  }
  {
    std::vector<double> coeffs = Identity9();
    // 5.0 is above the coefficient maximum of just under 4. It sits in the middle of the matrix,
    // so converting the first entry alone would not find it.
    coeffs[4] = 5.0;
    ServiceMatrix request(coeffs, {0, 0, 0});
    LogCapture logs;
    EXPECT_EQ(gm.PopulateFromService(config, request.matrix), -22);
    EXPECT_TRUE(logs.Contains(ERROR, "failed to convert service data to matrix coeff error: -22"));
  }
  {
    ServiceMatrix request(Identity9(), {0, kNaN, 0});
    LogCapture logs;
    EXPECT_EQ(gm.PopulateFromService(config, request.matrix), -22);
    EXPECT_TRUE(logs.Contains(ERROR, "failed to convert service data to matrix offset error: -22"));
  }
}

TEST(MarlMatrixTest, ComposerMatrixLayout) {
  const MarlMatrix32 gm = MakeGm();
  // The composer array keeps columns together while the stage keeps rows together, so hal[4 *
  // column + row] goes to coeffs[3 * row + column].
  std::array<float, 16> hal = kIdentityMatrix4x4;
  hal[1] = 0.25f;  // row 1, column 0
  hal[3] = 99.0f;  // column 3 rows are ignored...
  hal[7] = -99.0f;
  // Far outside the coefficient range, so the call could not succeed if this entry were converted.
  hal[11] = 1e9f;
  hal[13] = -0.5f;  // ...but 12..14 are the offsets
  Config32 config{};
  ASSERT_EQ(gm.PopulateHalMatrix4x4(config, hal), 0);
  // 0.25 * 65536 = 16384 lands at row 1, column 0. The zero expected in coeffs[1] rules out a copy
  // that forgets to transpose.
  EXPECT_EQ(config.coeffs[3], 16384u);
  EXPECT_EQ(config.coeffs[1], 0u);
  // -0.5 * 2^24 = -2^23, which wraps at 2^25 because an offset has 24 magnitude bits and a sign.
  EXPECT_EQ(config.offsets[1], (1u << 25) - (1u << 23));

  std::array<float, 16> back{};
  // The fill value exposes entries that the output leaves unwritten. All 16 must be set, and the
  // ignored inputs come back as the identity's values, not as 99 or 1e9.
  back.fill(7.0f);
  gm.OutputToHalMatrix(config, back);
  std::array<float, 16> expected = kIdentityMatrix4x4;
  expected[1] = 0.25f;
  expected[13] = -0.5f;
  EXPECT_EQ(back, expected);

  // Index 0 feeds a coefficient and index 13 an offset, so each of the two conversion messages is
  // reached.
  for (size_t index : {0u, 13u}) {
    std::array<float, 16> bad = kIdentityMatrix4x4;
    bad[index] = std::numeric_limits<float>::quiet_NaN();
    LogCapture logs;
    EXPECT_EQ(gm.PopulateHalMatrix4x4(config, bad), -22);
    EXPECT_TRUE(logs.Contains(
        ERROR, index == 0 ? "failed to convert hal data to matrix coeff error: -22"
                          : "failed to convert hal data to matrix offset error: -22"));
  }
}

// Builds a transform whose descriptors match the gm formats, signed 2.16 for coefficients and
// signed 0.24 for offsets. The values are plain signed integers already scaled by 2^16 or 2^24,
// not register codes. Counts are not checked, which the refusal tests rely on.
proto::Transform GmTransform(std::vector<int64_t> coeffs, std::vector<int64_t> offsets) {
  proto::Transform t;
  t.set_dim(3);
  t.mutable_coeff()->mutable_desc()->set_sign_bit(proto::DataDescriptor::SIGNED);
  t.mutable_coeff()->mutable_desc()->set_int_bit(2);
  t.mutable_coeff()->mutable_desc()->set_frac_bit(16);
  t.mutable_offset()->mutable_desc()->set_sign_bit(proto::DataDescriptor::SIGNED);
  t.mutable_offset()->mutable_desc()->set_int_bit(0);
  t.mutable_offset()->mutable_desc()->set_frac_bit(24);
  for (int64_t c : coeffs) t.mutable_coeff()->add_d(c);
  for (int64_t o : offsets) t.mutable_offset()->add_d(o);
  return t;
}

TEST(MarlMatrixTest, ProtoRoundTripSignExtendsNegativeCodes) {
  const MarlMatrix32 gm = MakeGm();
  const proto::Transform in =
      GmTransform({-65536, 0, 0, 0, 65536, 0, 0, 0, -262144}, {-16777216, 16777215, -1});
  Config32 config{};
  ASSERT_EQ(gm.PopulateFromProto(config, in), 0);
  // Populating cuts the signed integer to the field width: -65536 + 524288 = 458752 for a
  // coefficient, and offset -1 becomes 2^25 - 1 = 33554431.
  EXPECT_EQ(config.coeffs[0], 458752u);
  EXPECT_EQ(config.coeffs[8], 262144u);
  EXPECT_EQ(config.offsets, (std::array<uint32_t, 3>{16777216, 16777215, 33554431}));

  proto::Transform out;
  ASSERT_EQ(gm.OutputToProto(config, out), 0);
  EXPECT_EQ(out.dim(), 3u);
  EXPECT_EQ(out.coeff().desc().sign_bit(), proto::DataDescriptor::SIGNED);
  EXPECT_EQ(out.coeff().desc().int_bit(), 2u);
  EXPECT_EQ(out.coeff().desc().frac_bit(), 16u);
  EXPECT_EQ(out.offset().desc().frac_bit(), 24u);
  EXPECT_EQ(out.coeff().min(), 0);
  EXPECT_EQ(out.coeff().max(), 0);
  EXPECT_EQ(out.coeff().attr(), 0u);
  // Getting the input back requires sign extension on output. Without it the first coefficient
  // would come out as 458752 instead of -65536.
  EXPECT_EQ(std::vector<int64_t>(out.coeff().d().begin(), out.coeff().d().end()),
            std::vector<int64_t>(in.coeff().d().begin(), in.coeff().d().end()));
  EXPECT_EQ(std::vector<int64_t>(out.offset().d().begin(), out.offset().d().end()),
            std::vector<int64_t>(in.offset().d().begin(), in.offset().d().end()));

  // Writing into a Transform that already holds values is refused.
  proto::Transform again = out;
  // Repeated fields grow with each add, so appending to a used Transform would leave 18
  // coefficients instead of nine.
  LogCapture logs;
  EXPECT_EQ(gm.OutputToProto(config, again), -22);
  EXPECT_EQ(logs.Count(ERROR), 1u);
}

TEST(MarlMatrixTest, ProtoRefusals) {
  const MarlMatrix32 gm = MakeGm();
  const std::vector<int64_t> id = {65536, 0, 0, 0, 65536, 0, 0, 0, 65536};
  struct Case {
    const char* name;
    // Each transform starts out valid and has one property broken, so the expected message names
    // the check that stopped it.
    proto::Transform transform;
    std::string log;
  };
  std::vector<Case> cases;
  {
    proto::Transform t = GmTransform(id, {0, 0, 0});
    t.set_dim(4);
    cases.push_back({"dim", t, "invalid pb matrix dim 4"});
  }
  {
    proto::Transform t = GmTransform(id, {0, 0, 0});
    t.mutable_coeff()->mutable_desc()->set_int_bit(1);
    cases.push_back({"coeff int_bit", t, "invalid pb matrix coeff format"});
  }
  {
    proto::Transform t = GmTransform(id, {0, 0, 0});
    t.mutable_offset()->mutable_desc()->set_sign_bit(proto::DataDescriptor::UNSIGNED);
    cases.push_back({"offset sign", t, "invalid pb matrix coeff format"});
  }
  {
    proto::Transform t = GmTransform(id, {0, 0, 0});
    // Reading an absent submessage gives default values, so the descriptor has zero bits and no
    // longer matches. The format message, not a count of 0, shows that the format is checked
    // first.
    t.clear_coeff();
    cases.push_back({"no coeff", t, "invalid pb matrix coeff format"});
  }
  cases.push_back({"8 coeffs", GmTransform({1, 2, 3, 4, 5, 6, 7, 8}, {0, 0, 0}),
                   "invalid pb matrix coeff count 8"});
  cases.push_back({"2 offsets", GmTransform(id, {0, 0}), "invalid pb matrix offset count 2"});
  for (const Case& c : cases) {
    Config32 config{};
    LogCapture logs;
    EXPECT_EQ(gm.PopulateFromProto(config, c.transform), -22) << c.name;
    EXPECT_TRUE(logs.Contains(ERROR, c.log)) << c.name;
  }
}

TEST(MarlMatrixTest, DefaultTableLookupAndListing) {
  static const MarlMatrix16::DefaultData table = [] {
    MarlMatrix16::DefaultData t{};
    // The flags alone decide which pairs exist. Sources 1 and 6 with target 10 give two pairs, and
    // 6 to 10 is listed although its config was left all zero.
    t.src_valid[1] = t.src_valid[6] = 1;
    t.tgt_valid[10] = 1;
    t.configs[1][10].coeffs = {1684, 364, 0, 68, 1980, 0, 35, 148, 1865};
    return t;
  }();
  const MarlMatrix16 lm(kDqeMatrixCoeffFormat, kLinearMatrixOffsetFormat, &table);
  std::vector<double> out;
  lm.ListDefaultStds(out);
  // Pairs are written flat as source, target, source, target.
  EXPECT_EQ(out, (std::vector<double>{1, 10, 6, 10}));
  ASSERT_NE(lm.GetDefaultConfig(1, 10), nullptr);
  EXPECT_EQ(lm.GetDefaultConfig(1, 10)->coeffs[0], 1684);
  // 6 is flagged only as a source, so it fails as a target. In the last lookup the target is far
  // too large to index with, so it must be bounds-checked before its flag is read.
  EXPECT_EQ(lm.GetDefaultConfig(1, 6), nullptr);
  EXPECT_EQ(lm.GetDefaultConfig(2, 10), nullptr);
  EXPECT_EQ(lm.GetDefaultConfig(13, 10), nullptr);
  EXPECT_EQ(lm.GetDefaultConfig(1, 0xFFFFFFFF), nullptr);

  // This stage was built without a table. Listing then adds nothing and lookups return null.
  const MarlMatrix16 gamma = MakeGamma();
  out.clear();
  gamma.ListDefaultStds(out);
  EXPECT_TRUE(out.empty());
  EXPECT_EQ(gamma.GetDefaultConfig(1, 10), nullptr);
}

TEST(MarlMatrixTest, DumpPrintsRegisterCodes) {
  Config16 config{};
  config.coeffs = {2048, 0, 0, 0, 2048, 0, 0, 0, 6144};
  config.offsets = {1, 2, 16384};
  std::string out;
  // Called without a stage, so there is no format to decode with and raw codes are printed: 6144
  // stays 6144, though it stands for -1.0 as a coefficient.
  MarlMatrix16::DumpConfig(out, config);
  EXPECT_EQ(out,
            "\t\t\tcoeffs: 2048 0 0 0 2048 0 0 0 6144\n"
            "\t\t\toffsets: 1 2 16384\n");
}

TEST(Mat4x4UtilTest, MulIsTheProductInArrayIndexing) {
  std::array<float, 16> m{};
  // Multiples of 0.5 from -3.0 to 4.5 are exact in float, so the products with the identity can be
  // compared for equality.
  for (size_t i = 0; i < 16; ++i) m[i] = static_cast<float>(i) * 0.5f - 3.0f;
  EXPECT_EQ(colormath::Mat4x4Util::Mul(kIdentityMatrix4x4, m), m);
  EXPECT_EQ(colormath::Mat4x4Util::Mul(m, kIdentityMatrix4x4), m);

  // out[4i + j] = sum over k of a[4i + k] * b[4k + j].
  std::array<float, 16> a{}, b{};
  for (size_t i = 0; i < 16; ++i) {
    a[i] = static_cast<float>(i + 1);
    b[i] = static_cast<float>(16 - i);
  }
  const std::array<float, 16> p = colormath::Mat4x4Util::Mul(a, b);
  // Row 0 of a is 1, 2, 3, 4 and column 0 of b is 16, 12, 8, 4, giving 80. With the operands
  // swapped the entry would be 386, so the test also fixes their order.
  EXPECT_EQ(p[0], 1 * 16 + 2 * 12 + 3 * 8 + 4 * 4);
  EXPECT_EQ(p[7], 5 * 13 + 6 * 9 + 7 * 5 + 8 * 1);

  // The terms are summed left to right in single precision.
  std::array<float, 16> big{};
  // Floats near 1e8 are 8 apart, so 1e8 + 1 rounds back to 1e8 and subtracting 1e8 leaves 0.
  // Summing in double, or cancelling the large terms first, would give 1.
  big[0] = 1e8f;
  big[1] = 1.0f;
  big[2] = -1e8f;
  std::array<float, 16> ones{};
  ones[0] = ones[4] = ones[8] = 1.0f;
  EXPECT_EQ(colormath::Mat4x4Util::Mul(big, ones)[0], 0.0f);
}

}  // namespace
}  // namespace lumetra::marl
