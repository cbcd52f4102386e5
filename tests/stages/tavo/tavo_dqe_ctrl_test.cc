/*
 * Exercises the conversions of the DQE control configuration: to and from its proto message, to
 * and from the flat list of doubles used by the service, and into dump text. Accepted values are
 * checked by converting there and back or field by field. Refused values must return -22 (-EINVAL)
 * and log an exact list of errors, which LogCapture collects while it is in scope. Service tests
 * start from kDefaultReply with one slot put in front, change single slots, and let ServiceCtrl
 * shape the result into the record that the converter takes.
 */
#include "stages/tavo/tavo_dqe_ctrl.h"

#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <limits>
#include <string>
#include <vector>

#include "support/log_capture.h"

namespace lumetra::tavo {
namespace {

using test::LogCapture;
using Config = TavoDqeCtrl::ConfigType;
using Dither = TavoDqeCtrl::Dither;

// NaN compares false with everything, so a range check written as "too small or too large" would
// let it through. The refusal cases use it for that reason.
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

std::vector<std::string> Errors(const LogCapture& capture) {
  return capture.Messages(android::base::ERROR);
}

// The service form of the default configuration.
const std::vector<double> kDefaultReply = {
    1,          0,          2,          4,          0,          0x98BDE510, 0x3AC9D826, 0x70E458D1,
    0x63CA74F2, 0x417B5EF0, 0xAF9BC263, 1,          0,          2,          4,          0,
    0x444008CC, 0xC4008888, 0x8C0C888C, 0x8C08880C, 0xC00848C8, 0x4044048C, 1};

// The record the service builds from a dither of 11 request values at `at`.
svc::tavo::Dither ServiceDither(const std::vector<double>& request, uint32_t at) {
  svc::tavo::Dither d;
  // A dither takes eleven slots: five scalars at offsets 0 to 4, the low table at 5 to 7 and the
  // high table at 8 to 10.
  d.enabled = request[at];
  d.bypass_mode = request[at + 1];
  d.index_type = request[at + 2];
  d.frame_mode = request[at + 3];
  d.sw_index = request[at + 4];
  d.table_low = svc::Lut(request, at + 5, 3);
  d.table_high = svc::Lut(request, at + 8, 3);
  return d;
}

// The record of a DQE control request [mode, 11 + 11 dither values, bits].
svc::tavo::DqeCtrl ServiceCtrl(const std::vector<double>& request) {
  // Slot 0, the mode, is not read here. The regamma dither fills slots 1 to 11, the panel dither
  // 12 to 22, and the blending bits are in slot 23.
  return {ServiceDither(request, 1), ServiceDither(request, 12), request[23]};
}

TEST(TavoDqeCtrlTest, AllocConfigHoldsBuiltInDefaults) {
  const std::shared_ptr<Config> config = TavoDqeCtrl::AllocConfig();
  ASSERT_NE(config, nullptr);
  // The initialisers follow the member order: enable, bypass mode, index type, frame mode, sw
  // index, low table, high table. The two dithers differ only in their tables.
  const Dither regamma = {
      true, 0, 2, 4, 0, {0x98BDE510, 0x3AC9D826, 0x70E458D1}, {0x63CA74F2, 0x417B5EF0, 0xAF9BC263}};
  const Dither panel = {
      true, 0, 2, 4, 0, {0x444008CC, 0xC4008888, 0x8C0C888C}, {0x8C08880C, 0xC00848C8, 0x4044048C}};
  EXPECT_EQ(config->regamma_dither, regamma);
  EXPECT_EQ(config->panel_dither, panel);
  EXPECT_EQ(config->blending_bits, 1u);
}

// ------------------------------------------------------------------ proto

TEST(TavoDqeCtrlTest, ProtoRoundTrip) {
  const TavoDqeCtrl ctrl;
  Config config;
  // All five regamma scalars move off their defaults, so one that got lost on the way would show
  // up in the final comparison.
  config.regamma_dither.enable = false;
  config.regamma_dither.bypass_mode = 1;
  config.regamma_dither.index_type = 1;
  config.regamma_dither.frame_mode = 16;
  config.regamma_dither.sw_index = 3;
  config.panel_dither.table_high = {1, 2, 3};
  config.blending_bits = 2;
  proto::tavo::DqeCtrl msg;
  ASSERT_EQ(ctrl.OutputToProto(config, msg), 0);
  EXPECT_EQ(msg.regamma_dither().table_size(), 6);
  // The message has one table of six words, low three first, so index 5 is the last word of
  // table_high.
  EXPECT_EQ(msg.panel_dither().table(5), 3u);
  EXPECT_EQ(msg.blending_bits(), proto::tavo::BLENDING_24BITS);
  Config back;
  // Starts from a value other than the expected 2, so the result has to come from the message.
  back.blending_bits = 0;
  ASSERT_EQ(ctrl.PopulateFromProto(back, msg), 0);
  EXPECT_EQ(back, config);
}

TEST(TavoDqeCtrlTest, DitherFromProto) {
  const TavoDqeCtrl ctrl;
  proto::tavo::DitherConfig msg;
  msg.set_enabled(true);
  msg.set_frame_mode(8);
  msg.set_sw_index(256);  // only the low 8 bits count
  Dither dither = Config{}.panel_dither;
  ASSERT_EQ(ctrl.PopulateDitherFromProto(dither, msg), 0);
  // 256 has zero in its low 8 bits, so it passes as index 0.
  EXPECT_EQ(dither.sw_index, 0u);
  EXPECT_EQ(dither.frame_mode, 8u);
  // An empty table keeps the words already there.
  EXPECT_EQ(dither.table_low, Config{}.panel_dither.table_low);
  EXPECT_EQ(dither.table_high, Config{}.panel_dither.table_high);
}

// One way to spoil a message that is otherwise acceptable, with the single error expected for it.
struct DitherProtoCase {
  const char* name;
  std::function<void(proto::tavo::DitherConfig&)> edit;
  std::string message;
};

TEST(TavoDqeCtrlTest, DitherFromProtoRefusals) {
  // Proto3 enums are open, so the casts can store numbers without a name, and the converter has to
  // check them itself. Index 260 keeps 4 after the cut to 8 bits and is refused just like a plain
  // 4. The table sizes 3 and 7 show that only an empty table or one of six words will do.
  const std::vector<DitherProtoCase> cases = {
      {"bypass mode 2",
       [](auto& m) { m.set_bypass_mode(static_cast<proto::tavo::DitherBypassMode>(2)); },
       "invalid proto dither bypass mode 2"},
      {"negative bypass mode",
       [](auto& m) { m.set_bypass_mode(static_cast<proto::tavo::DitherBypassMode>(-1)); },
       "invalid proto dither bypass mode -1"},
      {"index type 3",
       [](auto& m) { m.set_index_type(static_cast<proto::tavo::DitherIndexType>(3)); },
       "invalid proto index type 3"},
      {"frame mode 12", [](auto& m) { m.set_frame_mode(12); }, "invalid proto frame mode 12"},
      {"frame mode 0", [](auto& m) { m.set_frame_mode(0); }, "invalid proto frame mode 0"},
      {"sw index 4", [](auto& m) { m.set_sw_index(4); }, "sw index is greater than 3"},
      {"sw index 260", [](auto& m) { m.set_sw_index(260); }, "sw index is greater than 3"},
      {"table of 3",
       [](auto& m) {
         for (int i = 0; i < 3; ++i) m.add_table(i);
       },
       "invalid size of dither table 3"},
      {"table of 7",
       [](auto& m) {
         for (int i = 0; i < 7; ++i) m.add_table(i);
       },
       "invalid size of dither table 7"},
  };
  const TavoDqeCtrl ctrl;
  for (const DitherProtoCase& c : cases) {
    SCOPED_TRACE(c.name);
    proto::tavo::DitherConfig msg;
    // An unset frame mode reads 0 and would be refused, so a valid one is set before the edit.
    // Otherwise every case could fail for the wrong reason.
    msg.set_frame_mode(4);
    c.edit(msg);
    Dither dither = Config{}.panel_dither;
    LogCapture capture;
    EXPECT_EQ(ctrl.PopulateDitherFromProto(dither, msg), -22);
    EXPECT_EQ(Errors(capture), std::vector<std::string>{c.message});
    // A refused field is not stored, and the table stays as it was.
    EXPECT_EQ(dither.sw_index, 0u);
    EXPECT_EQ(dither.table_low, Config{}.panel_dither.table_low);
    EXPECT_EQ(dither.table_high, Config{}.panel_dither.table_high);
  }
}

// The steps run in the order regamma, panel, blending bits, and stop at the first failure. The
// test repairs the message one step at a time to reach the next check.
TEST(TavoDqeCtrlTest, DqeCtrlFromProto) {
  const TavoDqeCtrl ctrl;
  proto::tavo::DqeCtrl msg;
  msg.mutable_panel_dither()->set_frame_mode(4);
  Config config;
  {
    // Without regamma_dither its frame mode reads 0.
    LogCapture capture;
    EXPECT_EQ(ctrl.PopulateFromProto(config, msg), -22);
    // The inner check logs the cause first, then the caller adds which dither it was and the error
    // code.
    EXPECT_EQ(Errors(capture),
              (std::vector<std::string>{"invalid proto frame mode 0",
                                        "failed to populate regamma dither error: -22"}));
  }
  msg.mutable_regamma_dither()->set_frame_mode(16);
  msg.mutable_panel_dither()->set_frame_mode(5);
  {
    LogCapture capture;
    EXPECT_EQ(ctrl.PopulateFromProto(config, msg), -22);
    EXPECT_EQ(Errors(capture), (std::vector<std::string>{"invalid proto frame mode 5",
                                                         "failed to populate panel dither error: "
                                                         "-22"}));
  }
  msg.mutable_panel_dither()->set_frame_mode(4);
  msg.set_blending_bits(static_cast<proto::tavo::BlendingBits>(3));
  {
    LogCapture capture;
    EXPECT_EQ(ctrl.PopulateFromProto(config, msg), -22);
    EXPECT_EQ(Errors(capture), std::vector<std::string>{"invalid proto blending bits 3"});
  }
  // BLENDING_UNSPECIFIED loads, but cannot be written back.
  msg.set_blending_bits(proto::tavo::BLENDING_UNSPECIFIED);
  // The same config object went through the refused attempts above, and this call still gives the
  // expected fields.
  ASSERT_EQ(ctrl.PopulateFromProto(config, msg), 0);
  EXPECT_EQ(config.blending_bits, 0u);
  EXPECT_EQ(config.regamma_dither.frame_mode, 16u);
  EXPECT_FALSE(config.regamma_dither.enable);
  // The message carried no table, so the built-in words remain, while enable, also unset, was
  // overwritten with false.
  EXPECT_EQ(config.regamma_dither.table_low, Config{}.regamma_dither.table_low);
  proto::tavo::DqeCtrl out;
  LogCapture capture;
  EXPECT_EQ(ctrl.OutputToProto(config, out), -22);
  EXPECT_EQ(Errors(capture), std::vector<std::string>{"invalid blending bits 0"});
}

TEST(TavoDqeCtrlTest, OutputToProtoRefusals) {
  const TavoDqeCtrl ctrl;
  {
    Config config;
    // Only 0 and 1 have names in the proto enum, so 2 cannot be written.
    config.regamma_dither.bypass_mode = 2;
    proto::tavo::DqeCtrl msg;
    LogCapture capture;
    EXPECT_EQ(ctrl.OutputToProto(config, msg), -22);
    EXPECT_EQ(Errors(capture),
              (std::vector<std::string>{"invalid dither bypass mode 2",
                                        "failed to output regamma dither error: -22"}));
  }
  {
    Config config;
    // The regamma dither is valid here, which lets the conversion get as far as the panel dither.
    config.panel_dither.index_type = 3;
    proto::tavo::DqeCtrl msg;
    LogCapture capture;
    EXPECT_EQ(ctrl.OutputToProto(config, msg), -22);
    EXPECT_EQ(Errors(capture),
              (std::vector<std::string>{"invalid indext type 3",
                                        "failed to output panel dither error: -22"}));
  }
  {
    // Writing refills the table of a message that already had one.
    proto::tavo::DitherConfig msg;
    for (int i = 0; i < 9; ++i) msg.add_table(99);
    ASSERT_EQ(ctrl.OutputDitherToProto(Config{}.panel_dither, msg), 0);
    // Six words and not fifteen: the nine old ones are dropped before the new ones are added.
    // Index 0 is the first low word and index 3 the first high word.
    ASSERT_EQ(msg.table_size(), 6);
    EXPECT_EQ(msg.table(0), 0x444008CCu);
    EXPECT_EQ(msg.table(3), 0x8C08880Cu);
  }
}

// ---------------------------------------------------------------- service

TEST(TavoDqeCtrlTest, ServiceReplyOfDefaultsAndBack) {
  const TavoDqeCtrl ctrl;
  const Config defaults;
  std::vector<double> reply;
  ctrl.OutputToService(defaults, reply);
  EXPECT_EQ(reply, kDefaultReply);

  // Sent back as a request after the brightness mode.
  std::vector<double> request = {0.0};
  // A request has one slot more than a reply, 24 against 23, so reply position i becomes request
  // position i + 1.
  request.insert(request.end(), reply.begin(), reply.end());
  Config config;
  // Reset first, so that equality with the defaults has to be the work of the request.
  config.regamma_dither = {};
  config.panel_dither = {};
  config.blending_bits = 0;
  ASSERT_EQ(ctrl.PopulateFromService(config, ServiceCtrl(request)), 0);
  EXPECT_EQ(config, defaults);
}

// Fractions are cut toward zero and not rounded: 1.9 becomes 1 and -0.5 becomes 0. Range checks
// therefore apply to a value that may have a fraction.
TEST(TavoDqeCtrlTest, ServiceValuesAreTruncated) {
  const TavoDqeCtrl ctrl;
  std::vector<double> request = {0.0};
  request.insert(request.end(), kDefaultReply.begin(), kDefaultReply.end());
  request[1] = 0.25;  // any value but 0.0 enables
  request[2] = 1.9;   // bypass mode 1
  request[4] = 16.7;  // frame mode 16
  request[5] = -0.5;  // sw index 0
  request[6] = 7.99;  // table word 7
  request[23] = 2.5;  // blending bits 2
  Config config;
  ASSERT_EQ(ctrl.PopulateFromService(config, ServiceCtrl(request)), 0);
  EXPECT_TRUE(config.regamma_dither.enable);
  EXPECT_EQ(config.regamma_dither.bypass_mode, 1u);
  EXPECT_EQ(config.regamma_dither.frame_mode, 16u);
  EXPECT_EQ(config.regamma_dither.sw_index, 0u);
  EXPECT_EQ(config.regamma_dither.table_low[0], 7u);
  EXPECT_EQ(config.blending_bits, 2u);

  // Negative values become 0.
  request[2] = -1.0;                                       // bypass mode
  request[3] = -2.0;                                       // index type
  request[5] = -3.0;                                       // sw index
  request[8] = -5.0;                                       // table word
  // Converting a double this far out of range straight to an unsigned integer is undefined in C++,
  // so the converter must deal with negative values before any cast. The same goes for the
  // infinity in the next line.
  request[13] = -1e300;                                    // panel bypass mode
  request[21] = -std::numeric_limits<double>::infinity();  // panel table word
  ASSERT_EQ(ctrl.PopulateFromService(config, ServiceCtrl(request)), 0);
  EXPECT_EQ(config.regamma_dither.bypass_mode, 0u);
  EXPECT_EQ(config.regamma_dither.index_type, 0u);
  EXPECT_EQ(config.regamma_dither.sw_index, 0u);
  EXPECT_EQ(config.regamma_dither.table_low[2], 0u);
  EXPECT_EQ(config.panel_dither.bypass_mode, 0u);
  // Slot 21 is offset 9 of the panel dither that starts at 12, which makes it the second word of
  // table_high.
  EXPECT_EQ(config.panel_dither.table_high[1], 0u);
}

// Replaces one slot of the default request. The messages are listed in logging order, the cause
// before the part that failed.
struct ServiceCase {
  const char* name;
  size_t index;  // into the 24-value request
  double value;
  std::vector<std::string> messages;
};

TEST(TavoDqeCtrlTest, ServiceRefusals) {
  const std::string kRegamma = "failed to populate regamma dither from service data error: -22";
  const std::string kPanel = "failed to populate regamma panel from service data error: -22";
  const std::string kBits = "failed to populate blending bits from service data error: -22";
  // Two kinds of refusal appear. Values outside the limits, and NaN, report "out of range" with
  // the number as it was sent. Frame mode 12 lies between the accepted 4 and 16 but is not a mode,
  // so it passes the limits and fails a second check with its own message. A table word must fit
  // in 32 bits, so 2^32 is the first value refused. Blending bits 0 is refused here, although the
  // proto path loads it.
  const std::vector<ServiceCase> cases = {
      {"frame mode 12", 4, 12.0, {"invalid frame mode 12", kRegamma}},
      {"frame mode 32", 4, 32.0, {"service data 32 out of range", kRegamma}},
      {"frame mode 2", 4, 2.0, {"service data 2 out of range", kRegamma}},
      {"frame mode NaN", 4, kNaN, {"service data nan out of range", kRegamma}},
      // A negative frame mode becomes 0, which is no frame mode.
      {"negative frame mode", 4, -8.0, {"service data -8 out of range", kRegamma}},
      {"sw index NaN", 5, kNaN, {"service data nan out of range", kRegamma}},
      {"bypass mode 2", 2, 2.0, {"service data 2 out of range", kRegamma}},
      {"index type 3", 3, 3.0, {"service data 3 out of range", kRegamma}},
      {"huge index type", 3, 1e20, {"service data 1e+20 out of range", kRegamma}},
      {"sw index 4", 5, 4.0, {"invalid sw index 4", kRegamma}},
      {"enable NaN", 1, kNaN, {"service data nan out of range", kRegamma}},
      {"table word 2^32", 7, 4294967296.0, {"service data 4.29497e+09 out of range", kRegamma}},
      {"panel frame mode 12", 15, 12.0, {"invalid frame mode 12", kPanel}},
      {"panel table NaN", 22, kNaN, {"service data nan out of range", kPanel}},
      {"blending bits 0", 23, 0.0, {"service data 0 out of range", kBits}},
      {"blending bits 3", 23, 3.0, {"service data 3 out of range", kBits}},
      {"blending bits NaN", 23, kNaN, {"service data nan out of range", kBits}},
  };
  const TavoDqeCtrl ctrl;
  for (const ServiceCase& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<double> request = {0.0};
    request.insert(request.end(), kDefaultReply.begin(), kDefaultReply.end());
    // The other slots keep their valid defaults, so the expected messages can only come from this
    // one.
    request[c.index] = c.value;
    Config config;
    LogCapture capture;
    EXPECT_EQ(ctrl.PopulateFromService(config, ServiceCtrl(request)), -22);
    EXPECT_EQ(Errors(capture), c.messages);
  }
}

TEST(TavoDqeCtrlTest, ServiceDitherTableMustHoldThreeWords) {
  const TavoDqeCtrl ctrl;
  // The dither's eleven values and one word more.
  std::vector<double> request(kDefaultReply.begin(), kDefaultReply.begin() + 12);
  // No mode slot comes first here, so the dither starts at 0. The twelfth value lets a table of
  // four words at offset 8 end exactly at the end of the request, which leaves the size as the
  // only thing wrong.
  svc::tavo::Dither d = ServiceDither(request, 0);
  Dither dither;
  LogCapture capture;
  for (size_t size : {2, 4}) {
    SCOPED_TRACE(size);
    d.table_high = svc::Lut(request, 8, size);
    // Cleared after the table is set, so what is counted below was logged by the populate call
    // alone.
    capture.Clear();
    EXPECT_EQ(ctrl.PopulateDitherFromService(dither, d), -22);
    EXPECT_EQ(Errors(capture), std::vector<std::string>{"invalid service dither table size " +
                                                        std::to_string(size)});
  }

  // The size is right this time, but slots 10 to 12 need 13 values and the request has 12. The bad
  // range is reported when the dither is populated.
  d.table_high = svc::Lut(request, 10, 3);  // beyond the request
  capture.Clear();
  EXPECT_EQ(ctrl.PopulateDitherFromService(dither, d), -22);
  // Only the number of errors is checked here, not the wording.
  EXPECT_EQ(Errors(capture).size(), 1u);
}

// ------------------------------------------------------------------- dump

TEST(TavoDqeCtrlTest, DumpOfDefaults) {
  std::string out;
  // Table words are dumped in decimal: 0x98BDE510 appears as 2562581776. The comparison is exact,
  // so tabs, line breaks and the missing space after "blending_bits:" all count.
  TavoDqeCtrl::DumpConfig(out, Config{});
  EXPECT_EQ(out,
            "\t\t\tregamma_dither: enable: 1, bypass_mode: 0, index_type: 2, frame_mode: 4, "
            "sw_index: 0\n"
            "\t\t\ttable_low: 2562581776 986306598 1894013137\n"
            "\t\t\ttable_high: 1674212594 1098604272 2946220643\n"
            "\t\t\tpanel_dither: enable: 1, bypass_mode: 0, index_type: 2, frame_mode: 4, "
            "sw_index: 0\n"
            "\t\t\ttable_low: 1145047244 3288369288 2349631628\n"
            "\t\t\ttable_high: 2349369356 3221768392 1078199436\n"
            "\t\t\tblending_bits:1\n");
}

}  // namespace
}  // namespace lumetra::tavo
