/*
 * Tests the encoder that joins a segmented x axis with a list of output codes, and its conversions
 * to and from protos, service vectors and normalized float tables. Four encoders with the ranges
 * of the pipeline stages are shared; the round-trip helpers build a config from axis runs, convert
 * it out, read it back and compare it whole. Positions are handled before outputs, so an x error
 * hides a y error. The refusal tables compare the full list of error messages, which runs from the
 * innermost check to the outermost caller.
 */
#include "stages/tavo/tavo_seg_flex_tf.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include "support/log_capture.h"
#include "support/seg_flex_axes.h"

namespace lumetra::tavo {
namespace {

using test::AxisConfig;
using test::AxisPositions;
using test::AxisRun;
using test::LogCapture;

using Config129 = FlexSegLutConfig<129>;
using Config65 = FlexSegLutConfig<65>;
using Config257 = FlexSegLutConfig<257>;

// The stage encoders as the pipeline builds them.
const TavoSegFlexTf<Config129> kEotf(4096, 12, 16777215, 24);
// The arguments are x range, x bits, largest output and output bits. The range is 2^bits, since
// the last position equals it, while outputs stop at 2^bits - 1.
const TavoSegFlexTf<Config129> kDegamma(1024, 10, 16383, 14);
const TavoSegFlexTf<Config65> kOetf(16777216, 24, 16777215, 24);
const TavoSegFlexTf<Config257> kRegamma(16384, 14, 16383, 14);

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
constexpr double kInf = std::numeric_limits<double>::infinity();

std::vector<std::string> Errors(const LogCapture& capture) {
  return capture.Messages(android::base::ERROR);
}

// A configuration on the axis of `runs` whose outputs rise irregularly
// inside [0, y_max].
template <typename Config>
Config MakeConfig(const std::vector<AxisRun>& runs, uint32_t y_max) {
  Config config;
  config.posx = AxisConfig<Config::kEntries>(runs);
  // Outputs follow y_max * i^2 / (N - 1)^2, from 0 up to y_max at the last entry. The product is
  // taken in 64 bits: 16777215 * 128 * 128 is about 2.7e11 and would not fit in 32.
  for (size_t i = 0; i < Config::kEntries; ++i) {
    config.posy[i] = static_cast<uint32_t>((uint64_t{y_max} * i * i) /
                                           ((Config::kEntries - 1) * (Config::kEntries - 1)));
  }
  // One added unit breaks the smooth curve, so data recomputed from the formula would not match.
  // With 129 entries it goes to entry 43, at about a ninth of y_max, so the sum stays in range.
  config.posy[Config::kEntries / 3] += 1;
  return config;
}

template <typename Config>
std::vector<uint32_t> Expand(const TavoSegFlexTf<Config>& tf, const Config& config) {
  std::array<uint32_t, Config::kEntries> positions{};
  // EXPECT is used because ASSERT returns without a value and cannot stand in a function that
  // returns a vector.
  EXPECT_EQ(tf.XCodec().GeneratePosXFromXConfig(config.posx, positions), 0);
  return std::vector<uint32_t>(positions.begin(), positions.end());
}

// ---------------------------------------------------------------- identity

template <typename Config>
void ExpectLinear(const TavoSegFlexTf<Config>& tf, uint32_t x_step, uint32_t y_step) {
  constexpr size_t kN = Config::kEntries;
  Config config;
  ASSERT_EQ(tf.PopulateLinear(config), 0);
  EXPECT_EQ(config.posx.seg_count, 1u);
  EXPECT_EQ(config.posx.seg_steps[0], x_step);
  const std::vector<uint32_t> positions = Expand(tf, config);
  for (size_t i = 0; i < kN; ++i) EXPECT_EQ(positions[i], i * x_step) << i;
  // The last output is left out here because its step would lead one past the maximum. For eotf
  // 128 * 131072 = 16777216, which is held at 16777215.
  for (size_t i = 0; i + 1 < kN; ++i) EXPECT_EQ(config.posy[i], i * y_step) << i;
  EXPECT_EQ(config.posy[kN - 1], tf.YMax());
}

// The steps are the range divided by entries - 1: 4096 / 128 = 32 and 16777216 / 128 = 131072 for
// eotf, 16777216 / 64 = 262144 for the 65-entry oetf.
TEST(TavoSegFlexTfTest, LinearOfEveryStage) {
  {
    SCOPED_TRACE("eotf");
    ExpectLinear(kEotf, 32, 131072);
  }
  {
    SCOPED_TRACE("degamma");
    ExpectLinear(kDegamma, 8, 128);
  }
  {
    SCOPED_TRACE("oetf");
    ExpectLinear(kOetf, 262144, 262144);
  }
  {
    SCOPED_TRACE("regamma");
    ExpectLinear(kRegamma, 64, 64);
  }
  Config129 eotf;
  ASSERT_EQ(kEotf.PopulateLinear(eotf), 0);
  EXPECT_EQ(eotf.posy[127], 16646144u);
  EXPECT_EQ(eotf.posy[128], 16777215u);
}

TEST(TavoSegFlexTfTest, LinearRefusesRangeWithoutPowerOfTwoStep) {
  // 1000 / 128 leaves a remainder; 384 / 128 is a whole 3 but not a power of two. A single segment
  // cannot hold either axis, so both get the same refusal.
  const TavoSegFlexTf<Config129> odd(1000, 10, 16383, 14);
  const TavoSegFlexTf<Config129> non_pow2(128 * 3, 9, 16383, 14);
  for (const auto* tf : {&odd, &non_pow2}) {
    Config129 config;
    LogCapture capture;
    EXPECT_EQ(tf->PopulateLinear(config), -22);
    EXPECT_EQ(Errors(capture),
              (std::vector<std::string>{
                  "Invalid bits " + std::to_string(tf->XBits()) + " and max entries 129",
                  "failed to set linear x_lut error: -22"}));
  }
}

// ------------------------------------------------------------------ proto

TEST(TavoSegFlexTfTest, OutputToProtoWritesDescriptors) {
  Config129 config;
  ASSERT_EQ(kEotf.PopulateLinear(config), 0);
  proto::TransferLut1dXy lut;
  ASSERT_EQ(kEotf.OutputToProto(config, lut), 0);
  const proto::Vector& in = lut.input();
  // Bits 1 and 2 are both set: positions rise, and their steps are powers of two.
  // PopulateFromProto refuses an input that has just one of them.
  EXPECT_EQ(in.attr(), 3u);
  EXPECT_EQ(in.min(), 0);
  EXPECT_EQ(in.max(), 4096);
  EXPECT_EQ(in.desc().sign_bit(), proto::DataDescriptor::UNSIGNED);
  // 4096 needs 13 bits, one more than the 12 x bits, because the range itself is a position.
  EXPECT_EQ(in.desc().int_bit(), 13u);
  EXPECT_EQ(in.desc().frac_bit(), 0u);
  ASSERT_EQ(in.d_size(), 129);
  EXPECT_EQ(in.d(1), 32);
  EXPECT_EQ(in.d(128), 4096);
  const proto::Vector& out = lut.output();
  EXPECT_EQ(out.attr(), 0u);
  EXPECT_EQ(out.min(), 0);
  EXPECT_EQ(out.max(), 16777215);
  EXPECT_EQ(out.desc().int_bit(), 24u);
  ASSERT_EQ(out.d_size(), 129);
  EXPECT_EQ(out.d(128), 16777215);
}

template <typename Config>
void ExpectProtoRoundTrip(const TavoSegFlexTf<Config>& tf, const std::vector<AxisRun>& runs) {
  const Config config = MakeConfig<Config>(runs, tf.YMax());
  proto::TransferLut1dXy lut;
  ASSERT_EQ(tf.OutputToProto(config, lut), 0);
  Config back;
  ASSERT_EQ(tf.PopulateFromProto(back, lut), 0);
  EXPECT_EQ(back, config);
}

TEST(TavoSegFlexTfTest, ProtoRoundTrips) {
  ExpectProtoRoundTrip(kEotf, test::kEotfRuns);
  ExpectProtoRoundTrip(kDegamma, test::kDegammaRuns);
  ExpectProtoRoundTrip(kOetf, test::kOetfRuns);
  ExpectProtoRoundTrip(kRegamma, test::kRegammaRuns);
}

struct ProtoErrorCase {
  const char* name;
  // A plain function pointer is enough since the lambdas capture nothing; they edit a copy of a
  // valid lut.
  void (*edit)(proto::TransferLut1dXy&);
  std::vector<std::string> messages;
};

TEST(TavoSegFlexTfTest, PopulateFromProtoRefusals) {
  // Two layers report a bad input, the data step and the x step around it; a bad output gets the y
  // message alone unless a value check adds its own.
  const std::vector<std::string> kBadInput = {"failed to populate data from proto error: -22",
                                              "failed to populate xs_lut from proto error: -22"};
  const std::vector<std::string> kBadOutput = {"failed to populate ys_lut from proto error: -22"};
  // On the linear eotf axis position 4 is 128, so writing 128 at index 5 in place of 160 makes a
  // repeat.
  const std::vector<ProtoErrorCase> cases = {
      {"attr mono only",
       [](proto::TransferLut1dXy& l) { l.mutable_input()->set_attr(1); },
       {"input no VEC_ADJ_POW2 or VEC_MONO_INC"}},
      {"attr pow2 only",
       [](proto::TransferLut1dXy& l) { l.mutable_input()->set_attr(2); },
       {"input no VEC_ADJ_POW2 or VEC_MONO_INC"}},
      {"128 inputs",
       [](proto::TransferLut1dXy& l) { l.mutable_input()->mutable_d()->RemoveLast(); }, kBadInput},
      {"signed input",
       [](proto::TransferLut1dXy& l) {
         l.mutable_input()->mutable_desc()->set_sign_bit(proto::DataDescriptor::SIGNED);
       },
       kBadInput},
      {"input frac bits",
       [](proto::TransferLut1dXy& l) { l.mutable_input()->mutable_desc()->set_frac_bit(8); },
       kBadInput},
      {"input min -1", [](proto::TransferLut1dXy& l) { l.mutable_input()->set_min(-1); },
       kBadInput},
      {"input max above range", [](proto::TransferLut1dXy& l) { l.mutable_input()->set_max(4097); },
       kBadInput},
      {"repeated position",
       [](proto::TransferLut1dXy& l) { l.mutable_input()->set_d(5, 128); },
       {"xlut item [5]:128 is not greater than [4]:128", "failed to generate x config error: -22",
        "failed to populate xs_lut from proto error: -22"}},
      {"absent output", [](proto::TransferLut1dXy& l) { l.clear_output(); }, kBadOutput},
      {"output max above range",
       [](proto::TransferLut1dXy& l) { l.mutable_output()->set_max(16777216); }, kBadOutput},
      {"signed output",
       [](proto::TransferLut1dXy& l) {
         l.mutable_output()->mutable_desc()->set_sign_bit(proto::DataDescriptor::SIGNED);
       },
       kBadOutput},
      {"130 outputs", [](proto::TransferLut1dXy& l) { l.mutable_output()->add_d(0); }, kBadOutput},
      // Undeclared bounds leave only the descriptor's range to a file check:
      // every value is compared with the stage's range.
      {"output above y maximum",
       [](proto::TransferLut1dXy& l) {
         // A wider descriptor and max 0, meaning undeclared, let 36962304 through the declared
         // limits. It needs 26 bits, so the comparison with 16777215 has to catch it.
         l.mutable_output()->mutable_desc()->set_int_bit(32);
         l.mutable_output()->set_max(0);
         l.mutable_output()->set_d(5, 36962304);
       },
       {"output value 36962304 at [5] not in [0,16777215]",
        "failed to populate ys_lut from proto error: -22"}},
      {"negative output",
       [](proto::TransferLut1dXy& l) { l.mutable_output()->set_d(0, -1); },
       {"output value -1 at [0] not in [0,16777215]",
        "failed to populate ys_lut from proto error: -22"}},
      {"input beyond 32 bits",
       [](proto::TransferLut1dXy& l) {
         // 2^32 + 32 cut to 32 bits would be 32, the right position for entry 1. The range check
         // must therefore see the 64-bit value before it is narrowed.
         l.mutable_input()->set_max(0);
         l.mutable_input()->set_d(1, (int64_t{1} << 32) + 32);
       },
       {"input value 4294967328 at [1] not in [0,4096]",
        "failed to populate xs_lut from proto error: -22"}},
      {"axis ends below the x range",
       [](proto::TransferLut1dXy& l) {
         // Steps of 1 from 0 to 128 rise and are powers of two, so compression succeeds; comparing
         // the last position with the range is what refuses them.
         for (int i = 0; i < 129; ++i) l.mutable_input()->set_d(i, i);
       },
       {"last position 128 is not the x range 4096",
        "failed to populate xs_lut from proto error: -22"}},
  };
  Config129 config;
  ASSERT_EQ(kEotf.PopulateLinear(config), 0);
  proto::TransferLut1dXy good;
  ASSERT_EQ(kEotf.OutputToProto(config, good), 0);
  for (const ProtoErrorCase& c : cases) {
    SCOPED_TRACE(c.name);
    proto::TransferLut1dXy lut = good;
    c.edit(lut);
    Config129 out;
    LogCapture capture;
    EXPECT_EQ(kEotf.PopulateFromProto(out, lut), -22);
    EXPECT_EQ(Errors(capture), c.messages);
  }
}

TEST(TavoSegFlexTfTest, PopulateFromProtoAcceptsAnyIntBitsAndUndeclaredBounds) {
  Config129 config;
  ASSERT_EQ(kEotf.PopulateLinear(config), 0);
  proto::TransferLut1dXy lut;
  ASSERT_EQ(kEotf.OutputToProto(config, lut), 0);
  // More int bits than the stage's 13 are accepted because the values themselves stay in range.
  // Max 0 counts as undeclared, and the output may lack a descriptor entirely.
  lut.mutable_input()->mutable_desc()->set_int_bit(40);
  lut.mutable_input()->set_max(0);
  lut.mutable_output()->clear_desc();
  lut.mutable_output()->set_max(0);
  Config129 back;
  ASSERT_EQ(kEotf.PopulateFromProto(back, lut), 0);
  EXPECT_EQ(back, config);
}

TEST(TavoSegFlexTfTest, OutputToProtoRefusesFilledVectors) {
  Config129 config;
  ASSERT_EQ(kEotf.PopulateLinear(config), 0);
  {
    proto::TransferLut1dXy lut;
    lut.mutable_input()->add_d(7);
    LogCapture capture;
    EXPECT_EQ(kEotf.OutputToProto(config, lut), -22);
    EXPECT_EQ(Errors(capture),
              std::vector<std::string>{"falied to output DPP TF xs_lut to proto error: -22"});
    // The refused vector is left as it was.
    EXPECT_EQ(lut.input().d_size(), 1);
    EXPECT_FALSE(lut.input().has_desc());
    EXPECT_EQ(lut.input().attr(), 0u);
    // The input is written first, so its refusal ends the call before an output is created.
    EXPECT_FALSE(lut.has_output());
  }
  {
    proto::TransferLut1dXy lut;
    lut.mutable_output()->add_d(7);
    LogCapture capture;
    EXPECT_EQ(kEotf.OutputToProto(config, lut), -22);
    EXPECT_EQ(Errors(capture),
              std::vector<std::string>{"failed to output DPP TF ys_lut to proto error: -22"});
  }
  {
    Config129 broken = config;
    // Without segments the expansion fails inside the x step, so three layers log: the codec, the
    // position step and the proto writer.
    broken.posx.seg_count = 0;
    proto::TransferLut1dXy lut;
    LogCapture capture;
    EXPECT_EQ(kEotf.OutputToProto(broken, lut), -22);
    EXPECT_EQ(Errors(capture),
              (std::vector<std::string>{"no segment used", "failed to generate posx error: -22",
                                        "falied to output DPP TF xs_lut to proto error: -22"}));
    // `input` is created before the axis is expanded; nothing is written.
    EXPECT_TRUE(lut.has_input());
    EXPECT_EQ(lut.input().d_size(), 0);
    EXPECT_FALSE(lut.input().has_desc());
    EXPECT_FALSE(lut.has_output());
  }
}

// ---------------------------------------------------------------- service

svc::TransferLut ServiceLut(const std::vector<double>& values, size_t nx, size_t ny) {
  // Positions come first and outputs follow at offset nx. The views refer to the vector, so it
  // must stay alive and keep its size while the result is in use.
  return {svc::Lut(values, 0, nx), svc::Lut(values, static_cast<uint32_t>(nx), ny)};
}

template <typename Config>
void ExpectServiceRoundTrip(const TavoSegFlexTf<Config>& tf, const std::vector<AxisRun>& runs) {
  constexpr size_t kN = Config::kEntries;
  const Config config = MakeConfig<Config>(runs, tf.YMax());
  std::vector<double> reply = {-1.0};  // a leading value of the service's own
  ASSERT_EQ(tf.OutputToService(config, reply), 0);
  ASSERT_EQ(reply.size(), 1 + 2 * kN);
  const std::vector<uint32_t> positions = AxisPositions(runs);
  for (size_t i = 0; i < kN; ++i) {
    EXPECT_EQ(reply[1 + i], positions[i]);
    EXPECT_EQ(reply[1 + kN + i], config.posy[i]);
  }
  const svc::TransferLut lut = {svc::Lut(reply, 1, kN), svc::Lut(reply, 1 + kN, kN)};
  Config back;
  ASSERT_EQ(tf.PopulateFromService(back, lut), 0);
  EXPECT_EQ(back, config);
}

TEST(TavoSegFlexTfTest, ServiceRoundTrips) {
  ExpectServiceRoundTrip(kEotf, test::kEotfRuns);
  ExpectServiceRoundTrip(kDegamma, test::kDegammaRuns);
  ExpectServiceRoundTrip(kOetf, test::kOetfRuns);
  ExpectServiceRoundTrip(kRegamma, test::kRegammaRuns);
}

TEST(TavoSegFlexTfTest, ServiceValuesAreTruncated) {
  std::vector<double> values;
  // Cut to whole numbers, 0.3, 32 and 64.3 become 0, 32 and 64, so the raw gaps of 31.7 and 32.3
  // do no harm. Entry 128 gets no fraction because 4096.3 would lie above the x range.
  for (int i = 0; i < 129; ++i) values.push_back(32.0 * i + (i % 2 == 0 && i < 128 ? 0.3 : 0.0));
  for (int i = 0; i < 129; ++i) values.push_back(100.9 * i);
  Config129 config;
  ASSERT_EQ(kEotf.PopulateFromService(config, ServiceLut(values, 129, 129)), 0);
  EXPECT_EQ(config.posx, AxisConfig<129>(test::kEotfRuns));
  // 100.9 and 201.8 become 100 and 201; rounding would give 101 and 202.
  EXPECT_EQ(config.posy[1], 100u);
  EXPECT_EQ(config.posy[2], 201u);
}

struct ServiceErrorCase {
  const char* name;
  std::vector<double> x;
  std::vector<double> y;
  // The status is -34 when a value fails the range check, which a NaN output does too, and -22 for
  // the other refusals.
  int status;
  std::vector<std::string> messages;
};

// A nonzero first shifts the whole axis with its steps still correct: 32.0 gives 32 to 4128, past
// the range, and -32.0 starts below 0.
std::vector<double> EotfXs(double first = 0.0) {
  std::vector<double> x;
  for (int i = 0; i < 129; ++i) x.push_back(first + 32.0 * i);
  return x;
}

// The default 5.0 is a legal eotf output, so a case about positions does not fail on its outputs.
std::vector<double> Ys(size_t n, double value = 5.0) { return std::vector<double>(n, value); }

// The vector must not be empty here or in Longer, since pop_back and back need an element; With
// needs i below the size.
std::vector<double> Shortened(std::vector<double> v) {
  v.pop_back();
  return v;
}

// One value more: the last one again.
std::vector<double> Longer(std::vector<double> v) {
  v.push_back(v.back());
  return v;
}

std::vector<double> With(std::vector<double> v, size_t i, double value) {
  v[i] = value;
  return v;
}

// Positions 0, 1, ..., n - 1.
std::vector<double> StepOne(size_t n) {
  std::vector<double> xs(n);
  for (size_t i = 0; i < n; ++i) xs[i] = static_cast<double>(i);
  return xs;
}

TEST(TavoSegFlexTfTest, PopulateFromServiceRefusals) {
  const std::string kStep = "input no SVC_VEC_ADJ_POW2 or VEC_MONO_INC error: -22";
  std::vector<double> rises_by_33 = EotfXs();
  // Moving the entries from 2 on by 1 leaves one gap of 33, between 32 and 65; the other gaps stay
  // 32. The last position becomes 4097, yet the step message is the one expected, so steps are
  // checked before the range.
  for (size_t i = 2; i < rises_by_33.size(); ++i) rises_by_33[i] += 1.0;
  std::vector<double> equal_neighbours = EotfXs();
  // Entries 2 and 3 are both 64, and the later ones move down by 32 so that the gaps are 32 again
  // (entry 4 is 96). A gap of 0 passes the step check and is refused by the compression, which
  // names both entries.
  equal_neighbours[3] = equal_neighbours[2];
  for (size_t i = 4; i < equal_neighbours.size(); ++i) equal_neighbours[i] -= 32.0;

  // The range messages print six significant digits, so 16777216 and the limit 16777215 both
  // appear as 1.67772e+07. A wrong length has no message of its own, just those of the enclosing
  // steps.
  const std::vector<ServiceErrorCase> cases = {
      {"rises by 32 then 33", rises_by_33, Ys(129), -22, {kStep}},
      {"falls", With(EotfXs(), 5, 100.0), Ys(129), -22, {kStep}},
      {"NaN position", With(EotfXs(), 5, kNaN), Ys(129), -22, {kStep}},
      {"infinite position", With(EotfXs(), 128, kInf), Ys(129), -22, {kStep}},
      {"step beyond 32 bits", With(EotfXs(), 128, 1e300), Ys(129), -22, {kStep}},
      {"equal neighbours",
       equal_neighbours,
       Ys(129),
       -22,
       {"xlut item [3]:64 is not greater than [2]:64", "failed to generate x config error: -22",
        "wrong xs in service xlut error: -22"}},
      {"beyond x range",
       EotfXs(32.0),
       Ys(129),
       -34,
       {"4128 not in [0,4096]", "failed to populate data from service error: -34",
        "wrong xs in service xlut error: -34"}},
      {"negative position",
       EotfXs(-32.0),
       Ys(129),
       -34,
       {"-32 not in [0,4096]", "failed to populate data from service error: -34",
        "wrong xs in service xlut error: -34"}},
      {"128 positions",
       Shortened(EotfXs()),
       Ys(129),
       -22,
       {"failed to populate data from service error: -22", "wrong xs in service xlut error: -22"}},
      {"130 positions, the last repeated",
       Longer(EotfXs()),
       Ys(129),
       -22,
       {"failed to populate data from service error: -22", "wrong xs in service xlut error: -22"}},
      {"130 outputs", EotfXs(), Ys(130), -22, {"wrong ys in service DPP lut error: -22"}},
      {"128 outputs", EotfXs(), Ys(128), -22, {"wrong ys in service DPP lut error: -22"}},
      {"axis ends below the x range",
       StepOne(129),
       Ys(129),
       -22,
       {"last position 128 is not the x range 4096", "wrong xs in service xlut error: -22"}},
      {"output above range",
       EotfXs(),
       With(Ys(129), 7, 16777216.0),
       -34,
       {"1.67772e+07 not in [0,1.67772e+07]", "wrong ys in service DPP lut error: -34"}},
      {"NaN output",
       EotfXs(),
       With(Ys(129), 0, kNaN),
       -34,
       {"nan not in [0,1.67772e+07]", "wrong ys in service DPP lut error: -34"}},
  };
  for (const ServiceErrorCase& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<double> values = c.x;
    // Both lists go into one vector, and the view sizes come from the case, so a list that is too
    // short or too long does not shift the other.
    values.insert(values.end(), c.y.begin(), c.y.end());
    Config129 config;
    LogCapture capture;
    EXPECT_EQ(kEotf.PopulateFromService(config, ServiceLut(values, c.x.size(), c.y.size())),
              c.status);
    EXPECT_EQ(Errors(capture), c.messages);
  }
}

TEST(TavoSegFlexTfTest, PopulateFromServiceRefusesViewOutsideRequest) {
  const std::vector<double> values = EotfXs();
  // The y view would cover entries 100 to 228 of a vector that has 129, so it is refused as a
  // whole. The x view is valid, which leaves the ys message as the last one.
  const svc::TransferLut lut = {svc::Lut(values, 0, 129), svc::Lut(values, 100, 129)};
  Config129 config;
  LogCapture capture;
  EXPECT_EQ(kEotf.PopulateFromService(config, lut), -22);
  EXPECT_EQ(Errors(capture).back(), "wrong ys in service DPP lut error: -22");
}

TEST(TavoSegFlexTfTest, OutputToServiceAppendsNothingOnFailure) {
  Config129 config;
  ASSERT_EQ(kEotf.PopulateLinear(config), 0);
  // A step of 3 fails in the expansion. The positions must be complete before reply grows, or the
  // caller's vector would end up with part of a table.
  config.posx.seg_steps[0] = 3;
  std::vector<double> reply = {1.0, 2.0};
  LogCapture capture;
  EXPECT_EQ(kEotf.OutputToService(config, reply), -22);
  EXPECT_EQ(reply, (std::vector<double>{1.0, 2.0}));
  EXPECT_EQ(Errors(capture), (std::vector<std::string>{
                                 "step is not power of 2", "failed to generate posx error: -22",
                                 "wrong xs_lut when output to service data error: -22"}));
}

// ------------------------------------------------------------- normalised

TEST(TavoSegFlexTfTest, NormalizedRegammaInputsGiveIdentityPositions) {
  // x = i / 256 scales to 64 * i, and these fractions have exact float forms, so no rounding hides
  // an error. y is scaled by 16383 instead of 16384, so that 1.0 lands on the largest code.
  colormath::Lut1dNorm<257> lut;
  for (size_t i = 0; i < 257; ++i) {
    lut.x[i] = static_cast<float>(i) / 256.0f;
    lut.y[i] = static_cast<float>(i) / 256.0f;
  }
  Config257 config;
  ASSERT_EQ(kRegamma.PopulateFromNormalizedLut(config, lut), 0);
  const std::vector<uint32_t> positions = Expand(kRegamma, config);
  for (size_t i = 0; i < 257; ++i) EXPECT_EQ(positions[i], 64 * i) << i;
  EXPECT_EQ(config.posy[0], 0u);
  EXPECT_EQ(config.posy[128], 8192u);  // 0.5 * 16383 = 8191.5, away from zero
  EXPECT_EQ(config.posy[256], 16383u);
}

TEST(TavoSegFlexTfTest, NormalizedPositionsRoundHalvesAwayFromZero) {
  // Every position p given as (p - 0.5) / x range comes back as p.
  const std::vector<uint32_t> positions = AxisPositions(test::kRegammaRuns);
  colormath::Lut1dNorm<257> lut;
  for (size_t i = 0; i < 257; ++i) {
    // For p = 1 the scaled value is 0.5, which rounding to even would turn into 0. Entry 0 keeps
    // 0.0 because -0.5 would round away to -1, outside the range. The floats are exact, as p - 0.5
    // needs at most 15 bits.
    lut.x[i] = i == 0 ? 0.0f : (static_cast<float>(positions[i]) - 0.5f) / 16384.0f;
    lut.y[i] = 0.0f;
  }
  Config257 config;
  ASSERT_EQ(kRegamma.PopulateFromNormalizedLut(config, lut), 0);
  EXPECT_EQ(config.posx, AxisConfig<257>(test::kRegammaRuns));
}

template <typename Config>
void ExpectNormalizedRoundTrip(const TavoSegFlexTf<Config>& tf, const std::vector<AxisRun>& runs) {
  const Config config = MakeConfig<Config>(runs, tf.YMax());
  colormath::Lut1dNorm<Config::kEntries> lut;
  ASSERT_EQ(tf.OutputToNormalizedLut(config, lut), 0);
  const std::vector<uint32_t> positions = AxisPositions(runs);
  // Positions are divided by the range and outputs by the maximum, so both scales end at 1.0. The
  // 24-bit stages are the tightest case: 16777215 just fits the 24 significant bits of a float.
  for (size_t i = 0; i < Config::kEntries; ++i) {
    EXPECT_EQ(lut.x[i], static_cast<float>(positions[i]) / static_cast<float>(tf.XRange()));
    EXPECT_EQ(lut.y[i], static_cast<float>(config.posy[i]) / static_cast<float>(tf.YMax()));
  }
  EXPECT_EQ(lut.x[Config::kEntries - 1], 1.0f);
  Config back;
  ASSERT_EQ(tf.PopulateFromNormalizedLut(back, lut), 0);
  EXPECT_EQ(back, config);
}

TEST(TavoSegFlexTfTest, NormalizedRoundTrips) {
  ExpectNormalizedRoundTrip(kRegamma, test::kRegammaRuns);
  ExpectNormalizedRoundTrip(kDegamma, test::kDegammaRuns);
  ExpectNormalizedRoundTrip(kEotf, test::kEotfRuns);
  ExpectNormalizedRoundTrip(kOetf, test::kOetfRuns);
}

struct NormErrorCase {
  const char* name;
  size_t index;
  bool is_x;
  float value;
  std::vector<std::string> messages;
};

TEST(TavoSegFlexTfTest, PopulateFromNormalizedLutRefusesUnfitCodes) {
  const float kFNaN = std::numeric_limits<float>::quiet_NaN();
  const float kFInf = std::numeric_limits<float>::infinity();
  const std::string kXs = "failed to populate xs from normalized lut error: -22";
  const std::string kYs = "failed to populate ys from normalized lut error: -22";
  // NaN, infinity and 1e30 * 16384 have no integer code, and casting them would be undefined, so
  // they have to be refused as floating-point values. The others scale to codes outside the
  // limits: 1.5 gives 24574.5 and -0.01 gives -163.83.
  const std::vector<NormErrorCase> cases = {
      {"NaN position", 3, true, kFNaN, {"normalized x[3]: nan out of range", kXs}},
      {"infinite position", 256, true, kFInf, {"normalized x[256]: inf out of range", kXs}},
      {"position beyond range", 256, true, 2.0f, {"normalized x[256]: 2 out of range", kXs}},
      {"huge position", 256, true, 1e30f, {"normalized x[256]: 1e+30 out of range", kXs}},
      {"negative position", 0, true, -0.5f, {"normalized x[0]: -0.5 out of range", kXs}},
      {"NaN output", 10, false, kFNaN, {"normalized y[10]: nan out of range", kYs}},
      {"negative output", 10, false, -0.01f, {"normalized y[10]: -0.01 out of range", kYs}},
      {"output above 1", 10, false, 1.5f, {"normalized y[10]: 1.5 out of range", kYs}},
      {"infinite output", 10, false, -kFInf, {"normalized y[10]: -inf out of range", kYs}},
  };
  const Config257 good = MakeConfig<Config257>(test::kRegammaRuns, 16383);
  colormath::Lut1dNorm<257> base;
  ASSERT_EQ(kRegamma.OutputToNormalizedLut(good, base), 0);
  for (const NormErrorCase& c : cases) {
    SCOPED_TRACE(c.name);
    colormath::Lut1dNorm<257> lut = base;
    (c.is_x ? lut.x : lut.y)[c.index] = c.value;
    Config257 config;
    LogCapture capture;
    EXPECT_EQ(kRegamma.PopulateFromNormalizedLut(config, lut), -22);
    EXPECT_EQ(Errors(capture), c.messages);
  }
  // Tiny negative outputs and a last input slightly above 1 still round into range.
  colormath::Lut1dNorm<257> lut = base;
  // -1e-7 * 16383 is about -0.0016 and rounds to 0; 1.00001 * 16384 is about 16384.16 and rounds
  // to 16384. The limits therefore apply to the rounded code, not to the float.
  lut.y[0] = -1e-7f;
  lut.x[256] = 1.00001f;
  Config257 config;
  EXPECT_EQ(kRegamma.PopulateFromNormalizedLut(config, lut), 0);
  EXPECT_EQ(config, good);
}

TEST(TavoSegFlexTfTest, AxisThatStopsShortOfTheXRangeIsNotStored) {
  // Positions 0..128 in steps of 1 compress to one segment, but the register
  // image would end that segment at 4096: refused before the axis is stored.
  const Config129 marker = MakeConfig<Config129>(test::kEotfRuns, 16777215);
  {
    Config129 linear;
    ASSERT_EQ(kEotf.PopulateLinear(linear), 0);
    proto::TransferLut1dXy lut;
    ASSERT_EQ(kEotf.OutputToProto(linear, lut), 0);
    for (int i = 0; i < 129; ++i) lut.mutable_input()->set_d(i, i);
    // config starts as a copy of a valid marker, so a write made before the refusal would show.
    Config129 config = marker;
    EXPECT_EQ(kEotf.PopulateFromProto(config, lut), -22);
    EXPECT_EQ(config, marker);
  }
  {
    std::vector<double> values = StepOne(129);
    values.resize(2 * 129, 5.0);
    Config129 config = marker;
    EXPECT_EQ(kEotf.PopulateFromService(config, ServiceLut(values, 129, 129)), -22);
    EXPECT_EQ(config, marker);
  }
  {
    colormath::Lut1dNorm<257> lut;
    // i / 512 scales to 32 * i and ends at 8192, half the range. The y values are not set because
    // the x refusal comes first.
    for (size_t i = 0; i < 257; ++i) lut.x[i] = static_cast<float>(i) / 512.0f;
    const Config257 marker257 = MakeConfig<Config257>(test::kRegammaRuns, 16383);
    Config257 config = marker257;
    LogCapture capture;
    EXPECT_EQ(kRegamma.PopulateFromNormalizedLut(config, lut), -22);
    EXPECT_EQ(Errors(capture),
              (std::vector<std::string>{"last position 8192 is not the x range 16384",
                                        "failed to populate xs from normalized lut error: -22"}));
    EXPECT_EQ(config, marker257);
  }
}

TEST(TavoSegFlexTfTest, NormalizedCompressionFailure) {
  colormath::Lut1dNorm<257> lut;
  // Entry 199 is 199 * 64 = 12736 and entry 200 drops back to 0, so compression stops there.
  for (size_t i = 0; i < 257; ++i) lut.x[i] = static_cast<float>(i % 200) / 256.0f;
  Config257 config;
  LogCapture capture;
  EXPECT_EQ(kRegamma.PopulateFromNormalizedLut(config, lut), -22);
  EXPECT_EQ(Errors(capture),
            (std::vector<std::string>{"xlut item [200]:0 is not greater than [199]:12736",
                                      "failed to generate posx error: -22",
                                      "failed to populate xs from normalized lut error: -22"}));

  Config257 broken = MakeConfig<Config257>(test::kRegammaRuns, 16383);
  // The axis still expands to 257 entries, but the stored count disagrees. The capture is cleared
  // so that the messages of the first half do not mix in.
  broken.posx.entry_count = 256;
  capture.Clear();
  EXPECT_EQ(kRegamma.OutputToNormalizedLut(broken, lut), -22);
  EXPECT_EQ(Errors(capture),
            (std::vector<std::string>{"invalid entry count 256 expect 257",
                                      "failed to generate posx error: -22",
                                      "failed to output xs to normalized lut error: -22"}));
}

// ------------------------------------------------------------------- dump

TEST(TavoSegFlexTfTest, DumpConfigLayout) {
  Config65 config;
  ASSERT_EQ(kOetf.PopulateLinear(config), 0);
  // Unused slots are printed as zeros too: nine points and ten steps for one segment. Its end,
  // 16777216, does not appear because it is not stored. An empty name leaves a line of tabs alone
  // before posy; a given name puts its label there.
  std::string expected =
      "\t\t\tposx: seg_count: 1, entry_count: 65\n"
      "\t\t\t\tseg_points: 0 0 0 0 0 0 0 0 0\n"
      "\t\t\t\tseg_steps: 262144 0 0 0 0 0 0 0 0 0\n"
      "\t\t\t\nposy:";
  for (uint32_t y : config.posy) expected += " " + std::to_string(y);
  expected += "\n";
  std::string out = "head\n";
  TavoSegFlexTf<Config65>::DumpConfig(out, "", config);
  EXPECT_EQ(out, "head\n" + expected);

  std::string named;
  TavoSegFlexTf<Config65>::DumpConfig(named, "r", config);
  EXPECT_EQ(named.rfind("\t\t\tr:posx: seg_count: ", 0), 0u);
  EXPECT_NE(named.find("\t\t\tr:\nposy: 0 262144 "), std::string::npos);
}

}  // namespace
}  // namespace lumetra::tavo
