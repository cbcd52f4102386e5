/*
 * Checks the stage wrappers around the segmented lookup-table encoder: picking a default entry by
 * transfer code, the text dump, and the three-channel regamma conversions. The regamma tests share
 * one stage and one sample whose channels differ, send it out to a service vector, a proto or a
 * normalized table, and compare what comes back. The failure tests rely on r, g and b being
 * handled in that order: a refusal in g leaves r converted and b without data.
 */
#include "stages/tavo/tavo_seg_flex_lut_stage.h"

#include <android-base/stringprintf.h>
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "support/log_capture.h"
#include "support/seg_flex_axes.h"

namespace lumetra::tavo {
namespace {

using test::AxisConfig;
using test::LogCapture;

using RegammaConfig = TavoRegammaLut::ConfigType;

std::vector<std::string> Errors(const LogCapture& capture) {
  return capture.Messages(android::base::ERROR);
}

// A degamma table with entries for LINEAR, SRGB and GAMMA2_2 whose first
// output tells them apart.
std::unique_ptr<TavoDegammaStage::DefaultTable> DegammaTable() {
  auto table = std::make_unique<TavoDegammaStage::DefaultTable>();
  for (uint32_t code : {1u, 2u, 4u}) {
    table->valid[code] = 1;
    table->configs[code].posx = AxisConfig<129>(test::kDegammaRuns);
    table->configs[code].posy[0] = code;
  }
  return table;
}

// Four outcomes are kept apart. Codes 1 and 4 return their own entry; 3 and 11 have no entry here
// and give null without a log; 0 gives the sRGB entry, also silently; 12 and 200 log an error and
// then give the sRGB entry. The pair 11 and 12 marks where the known codes end.
TEST(TavoSegFlexLutStageTest, GetDefaultConfig) {
  const auto table = DegammaTable();
  const TavoDegammaStage stage(table.get(), 1024, 10, 16383, 14);
  const auto* srgb = &table->configs[2];
  LogCapture capture;
  EXPECT_EQ(stage.GetDefaultConfig(1), &table->configs[1]);
  EXPECT_EQ(stage.GetDefaultConfig(colormath::GAMMA2_2), &table->configs[4]);
  EXPECT_EQ(stage.GetDefaultConfig(3), nullptr);
  EXPECT_EQ(stage.GetDefaultConfig(11), nullptr);
  EXPECT_EQ(stage.GetDefaultConfig(0), srgb);
  EXPECT_TRUE(capture.Lines().empty());
  EXPECT_EQ(stage.GetDefaultConfig(200), srgb);
  EXPECT_EQ(stage.GetDefaultConfig(12), srgb);
  EXPECT_EQ(Errors(capture), (std::vector<std::string>{"DPP TF: unknown transfer type 200",
                                                       "DPP TF: unknown transfer type 12"}));

  // Without an sRGB entry code 0 has no default; without a table nothing has.
  auto no_srgb = DegammaTable();
  // Clearing the valid flag is enough to remove an entry; its config data is still in the table.
  no_srgb->valid[2] = 0;
  const TavoDegammaStage partial(no_srgb.get(), 1024, 10, 16383, 14);
  EXPECT_EQ(partial.GetDefaultConfig(0), nullptr);
  const TavoDegammaStage bare(nullptr, 1024, 10, 16383, 14);
  for (uint32_t code : {0u, 1u, 2u, 200u}) EXPECT_EQ(bare.GetDefaultConfig(code), nullptr);
}

TEST(TavoSegFlexLutStageTest, ListDefaultTf) {
  const auto table = DegammaTable();
  const TavoDegammaStage stage(table.get(), 1024, 10, 16383, 14);
  // The leading 9.0 shows that ListDefaultTf appends instead of replacing; the codes follow in
  // rising order.
  std::vector<double> out = {9.0};
  stage.ListDefaultTf(out);
  EXPECT_EQ(out, (std::vector<double>{9.0, 1.0, 2.0, 4.0}));

  const TavoDegammaStage bare(nullptr, 1024, 10, 16383, 14);
  std::vector<double> none;
  bare.ListDefaultTf(none);
  EXPECT_TRUE(none.empty());
}

TEST(TavoSegFlexLutStageTest, Dump) {
  const void* const kNull = nullptr;
  TavoOetfStage stage(nullptr, 16777216, 24, 16777215, 24);
  std::string out;
  // Even with the second argument true, a stage without a config prints just the two header lines.
  stage.Dump(out, true);
  EXPECT_EQ(out, android::base::StringPrintf(
                     "\t\t\tenable: 0, dirty: 0\n"
                     "\t\t\traw config: %p, config_ptr: %p, locked_config_ptr: %p\n",
                     kNull, kNull, kNull));

  auto config = std::make_shared<FlexSegLutConfig<65>>();
  ASSERT_EQ(stage.Encoder().PopulateLinear(*config), 0);
  bool changed = false;
  stage.SetConfig(config, changed);
  stage.SetEnable(true);
  std::string expected = android::base::StringPrintf(
      "\t\t\tenable: 1, dirty: 0\n"
      "\t\t\traw config: %p, config_ptr: %p, locked_config_ptr: %p\n",
      static_cast<const void*>(config.get()), static_cast<const void*>(config.get()), kNull);
  // The flag decides whether the table follows the header: false gives the header alone, true adds
  // what DumpConfig writes for the same config.
  out.clear();
  stage.Dump(out, false);
  EXPECT_EQ(out, expected);
  TavoSegFlexTf<FlexSegLutConfig<65>>::DumpConfig(expected, "", *config);
  out.clear();
  stage.Dump(out, true);
  EXPECT_EQ(out, expected);
}

// ---------------------------------------------------------------- regamma

const TavoRegammaLut& Regamma() {
  static const TavoRegammaLut stage(nullptr, 16384, 14, 16383, 14);
  return stage;
}

// Three different channels on the regamma axis.
RegammaConfig SampleRegamma() {
  RegammaConfig config;
  uint32_t scale = 1;
  for (auto* channel : {&config.r, &config.g, &config.b}) {
    channel->posx = AxisConfig<257>(test::kRegammaRuns);
    // Entry 5 is 315, 157 and 105 for scales 1, 2 and 3, so a swapped channel is noticed. The
    // largest output, 256 * 63 = 16128, is below 16384, so the modulo changes nothing and the
    // channels rise throughout.
    for (size_t i = 0; i < 257; ++i) {
      channel->posy[i] = static_cast<uint32_t>((i * 63 / scale) % 16384);
    }
    ++scale;
  }
  return config;
}

TEST(TavoRegammaLutTest, PopulateLinearFillsEveryChannel) {
  RegammaConfig config;
  ASSERT_EQ(Regamma().PopulateLinear(config), 0);
  FlexSegLutConfig<257> channel;
  ASSERT_EQ(Regamma().Encoder().PopulateLinear(channel), 0);
  EXPECT_EQ(config.r, channel);
  EXPECT_EQ(config.g, channel);
  EXPECT_EQ(config.b, channel);
  // The range 16384 split into 256 steps gives 64. Entry 256 would be 16384, one above the 14-bit
  // maximum, so it is held at 16383.
  EXPECT_EQ(channel.posx.seg_steps[0], 64u);
  EXPECT_EQ(channel.posy[255], 255u * 64u);
  EXPECT_EQ(channel.posy[256], 16383u);
}

TEST(TavoRegammaLutTest, ServiceRoundTrip) {
  const RegammaConfig config = SampleRegamma();
  std::vector<double> reply = {7.0};
  ASSERT_EQ(Regamma().OutputToService(config, reply), 0);
  ASSERT_EQ(reply.size(), 1u + 6 * 257);
  // r positions, r outputs, g positions, g outputs, b positions, b outputs.
  EXPECT_EQ(reply[1 + 256], 16384.0);
  EXPECT_EQ(reply[1 + 257 + 5], config.r.posy[5]);
  EXPECT_EQ(reply[1 + 3 * 257 + 5], config.g.posy[5]);
  EXPECT_EQ(reply[1 + 5 * 257 + 5], config.b.posy[5]);
  svc::RgbTransferLut lut;
  svc::TransferLut* channels[] = {&lut.r, &lut.g, &lut.b};
  // A channel takes 514 values after the leading 7.0: the x views start at 1, 515 and 1029, and
  // the y views 257 further on.
  for (uint32_t c = 0; c < 3; ++c) {
    channels[c]->x = svc::Lut(reply, 1 + 2 * 257 * c, 257);
    channels[c]->y = svc::Lut(reply, 1 + 2 * 257 * c + 257, 257);
  }
  RegammaConfig back;
  ASSERT_EQ(Regamma().PopulateFromService(back, lut), 0);
  EXPECT_EQ(back, config);

  // A failing g channel stops the conversion: b stays untouched.
  reply[1 + 3 * 257 + 9] = 16384.0;
  // The views read reply in place, so the edited value reaches g without rebuilding lut. 16384 is
  // one above the largest output, which gives -34 (ERANGE), where malformed data gives -22
  // (EINVAL).
  RegammaConfig partial;
  LogCapture capture;
  EXPECT_EQ(Regamma().PopulateFromService(partial, lut), -34);
  EXPECT_EQ(partial.r, config.r);
  EXPECT_EQ(partial.b, RegammaConfig{}.b);
  EXPECT_EQ(Errors(capture).back(), "wrong ys in service DPP lut error: -34");
}

TEST(TavoRegammaLutTest, OutputToServiceStopsAtFirstFailingChannel) {
  RegammaConfig config = SampleRegamma();
  // With no segment the g axis cannot be expanded. The 514 values of r are already appended and
  // stay, so a caller has to discard reply after an error.
  config.g.posx.seg_count = 0;
  std::vector<double> reply;
  LogCapture capture;
  EXPECT_EQ(Regamma().OutputToService(config, reply), -22);
  EXPECT_EQ(reply.size(), 2u * 257);
}

TEST(TavoRegammaLutTest, ProtoRoundTrip) {
  const RegammaConfig config = SampleRegamma();
  proto::FlexTransferLutRgb lut;
  ASSERT_EQ(Regamma().OutputToProto(config, lut), 0);
  // Read back the way the calibration store reads a regamma.
  RegammaConfig back;
  const TavoRegammaLut::Tf& tf = Regamma().Encoder();
  ASSERT_EQ(tf.PopulateFromProto(back.r, lut.r()), 0);
  ASSERT_EQ(tf.PopulateFromProto(back.g, lut.g()), 0);
  ASSERT_EQ(tf.PopulateFromProto(back.b, lut.b()), 0);
  EXPECT_EQ(back, config);
  EXPECT_EQ(lut.g().input().max(), 16384);
  // Position 16384 is 2^14 and needs 15 bits, one more than the stage's 14 x bits; outputs end at
  // 16383 and fit in 14.
  EXPECT_EQ(lut.g().input().desc().int_bit(), 15u);
  EXPECT_EQ(lut.b().output().desc().int_bit(), 14u);
}

TEST(TavoRegammaLutTest, OutputToProtoStopsAtFirstFailingChannel) {
  proto::FlexTransferLutRgb lut;
  lut.mutable_g()->mutable_input()->add_d(1);
  LogCapture capture;
  EXPECT_EQ(Regamma().OutputToProto(SampleRegamma(), lut), -22);
  EXPECT_EQ(lut.r().input().d_size(), 257);
  // b was created but not written.
  EXPECT_TRUE(lut.has_b());
  EXPECT_EQ(lut.b().input().d_size(), 0);
  EXPECT_EQ(Errors(capture),
            std::vector<std::string>{"falied to output DPP TF xs_lut to proto error: -22"});
}

TEST(TavoRegammaLutTest, NormalizedRoundTrip) {
  const RegammaConfig config = SampleRegamma();
  TavoRegammaLut::NormLut lut;
  const TavoRegammaLut::Tf& tf = Regamma().Encoder();
  ASSERT_EQ(tf.OutputToNormalizedLut(config.r, lut.r), 0);
  ASSERT_EQ(tf.OutputToNormalizedLut(config.g, lut.g), 0);
  ASSERT_EQ(tf.OutputToNormalizedLut(config.b, lut.b), 0);
  RegammaConfig back;
  ASSERT_EQ(Regamma().PopulateFromNormalizedLut(back, lut), 0);
  EXPECT_EQ(back, config);

  // 2.0 scales to 32766, above 16383, so g fails after r is stored and before b is reached.
  lut.g.y[3] = 2.0f;
  RegammaConfig partial;
  LogCapture capture;
  EXPECT_EQ(Regamma().PopulateFromNormalizedLut(partial, lut), -22);
  EXPECT_EQ(partial.r, config.r);
  EXPECT_EQ(partial.b, RegammaConfig{}.b);
}

TEST(TavoRegammaLutTest, DumpConfigNamesChannels) {
  const RegammaConfig config = SampleRegamma();
  std::string expected;
  TavoRegammaLut::Tf::DumpConfig(expected, "r", config.r);
  TavoRegammaLut::Tf::DumpConfig(expected, "g", config.g);
  TavoRegammaLut::Tf::DumpConfig(expected, "b", config.b);
  std::string out;
  TavoRegammaLut::DumpConfig(out, config);
  EXPECT_EQ(out, expected);
  EXPECT_EQ(out.rfind("\t\t\tr:posx: seg_count: 10, entry_count: 257\n", 0), 0u);
  // Ten segments have nine inner boundaries; the end of the last one, 16384, is not stored.
  EXPECT_NE(out.find("\t\t\t\tseg_points: 6 20 80 304 992 2752 5760 9984 14848\n"),
            std::string::npos);
  EXPECT_NE(out.find("\t\t\tb:\nposy: 0 "), std::string::npos);
}

}  // namespace
}  // namespace lumetra::tavo
