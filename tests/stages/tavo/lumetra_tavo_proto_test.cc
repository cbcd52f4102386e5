// Wire and text behaviour of the tavo calibration file messages.
#include <gtest/gtest.h>

#include "stages/tavo/lumetra_tavo.pb.h"
#include "support/proto_test_util.h"

namespace lumetra::proto::tavo {
namespace {

using test::FromText;
using test::Make;
using test::RoundTrips;
using test::ToText;
using test::Unhex;

// A name or number that changes here changes what stored files mean, since text files hold the
// names and wire files the numbers.
TEST(LumetraTavoProtoTest, EnumerationValues) {
  const struct {
    const google::protobuf::EnumDescriptor* descriptor;
    test::EnumValues values;
  } kCases[] = {
      {DitherBypassMode_descriptor(), {{"DITHER_OFF_TRUNCATE", 0}, {"DITHER_OFF_ROUND", 1}}},
      {DitherIndexType_descriptor(),
       {{"DITHER_INDEX_NONE", 0}, {"DITHER_INDEX_SW", 1}, {"DITHER_INDEX_HW", 2}}},
      {BlendingBits_descriptor(),
       {{"BLENDING_UNSPECIFIED", 0}, {"BLENDING_12BITS", 1}, {"BLENDING_24BITS", 2}}},
  };
  for (const auto& c : kCases) EXPECT_TRUE(test::HasEnumValues(c.descriptor, c.values));
  // Counting the enums of the whole proto file makes a fourth enum fail here until it gets a row
  // above. Dqe only serves as a way to reach the file descriptor.
  EXPECT_EQ(Dqe::descriptor()->file()->enum_type_count(), 3);
}

TEST(LumetraTavoProtoTest, CalibrationRoundTrips) {
  EXPECT_TRUE(RoundTrips(test::MakeTavoCalibration()));
  EXPECT_TRUE(test::EveryMessageRoundTrips(Dqe::descriptor()->file()));
}

// The indentation is part of each expected string, so a table that moves to another nesting level
// fails even if its own text is unchanged.
TEST(LumetraTavoProtoTest, CalibrationTextNamesTheTables) {
  const std::string text = ToText(test::MakeTavoCalibration());
  for (const char* expected : {
           "metadata {\n  soc: SOC_MARL\n",
           "dqes {\n  key: \"BM_HBM\"\n",
           "    dqe_ctrl {\n      regamma_dither {\n        enabled: true\n"
           "        bypass_mode: DITHER_OFF_ROUND\n        index_type: DITHER_INDEX_SW\n",
           "      blending_bits: BLENDING_24BITS\n",
           "    cgcs {\n      key: \"STANDARD_DCI_P3,LUT3D_TARGET_P3_NATIVE\"\n",
           "comp_regamma_luts {\n  header {\n    type: REGAMMA_LHBM\n",
       }) {
    EXPECT_NE(text.find(expected), std::string::npos) << expected;
  }
}

TEST(LumetraTavoProtoTest, GoldenWireBytes) {
  // A tag byte is the field number times 8 plus the wire type. In the dqes case 1a is field 3,
  // length-delimited, with 0e = 14 bytes: 2 + 10 for the key BM_NOMINAL and 2 for the empty value
  // 12 00.
  test::ExpectGoldenCases({
      {"empty root", [] { return Make<TavoLumetraCalibration>([](TavoLumetraCalibration&) {}); },
       ""},
      {"dqes entry with an empty Dqe",
       [] {
         return Make<TavoLumetraCalibration>(
             [](TavoLumetraCalibration& c) { (*c.mutable_dqes())["BM_NOMINAL"]; });
       },
       "1a 0e 0a 0a 42 4d 5f 4e 4f 4d 49 4e 41 4c 12 00"},
      {"dither off writes nothing",
       [] {
         // Both setters store the zero value of their field, and such a field without presence is
         // left out of the wire form, so false and unset look the same to a reader.
         return Make<DitherConfig>([](DitherConfig& d) {
           d.set_enabled(false);
           d.set_bypass_mode(DITHER_OFF_TRUNCATE);
         });
       },
       ""},
      {"dither table is one packed field",
       [] {
         return Make<DitherConfig>([](DitherConfig& d) {
           // The tag 32 is field 6, length-delimited, and 07 counts bytes, not words: five
           // one-byte varints, then 128 as the two bytes 80 01.
           for (uint32_t w : {1u, 2u, 3u, 4u, 5u, 128u}) d.add_table(w);
         });
       },
       "32 07 01 02 03 04 05 80 01"},
      {"dqe control with empty dithers",
       [] {
         return Make<DqeCtrl>([](DqeCtrl& c) {
           // Calling the mutable accessor is enough to make a submessage present, hence 0a 00 and
           // 12 00 with no content.
           c.mutable_regamma_dither();
           c.mutable_panel_dither();
           c.set_blending_bits(BLENDING_12BITS);
         });
       },
       "0a 00 12 00 18 01"},
      {"compensation entry with header only",
       [] {
         return Make<CompensationRegammaSoC>(
             [](CompensationRegammaSoC& c) { c.mutable_header()->set_type(REGAMMA_BASE); });
       },
       "0a 02 08 01"},
  });
}

TEST(LumetraTavoProtoTest, EmptyRootPrintsAsEmptyText) {
  EXPECT_EQ(ToText(TavoLumetraCalibration()), "");
  TavoLumetraCalibration parsed;
  ASSERT_TRUE(FromText("", &parsed));
  EXPECT_FALSE(parsed.has_metadata());
  EXPECT_FALSE(parsed.has_dpp());
  EXPECT_FALSE(parsed.has_display());
}

TEST(LumetraTavoProtoTest, EmptyDqeEntryReadsBackPresent) {
  TavoLumetraCalibration parsed;
  ASSERT_TRUE(FromText("dqes { key: \"BM_NOMINAL\" value {} }", &parsed));
  // This has to be an ASSERT because at() below must not be called with a missing key.
  ASSERT_EQ(parsed.dqes().count("BM_NOMINAL"), 1u);
  EXPECT_FALSE(parsed.dqes().at("BM_NOMINAL").has_dqe_ctrl());
  EXPECT_EQ(ToText(parsed), "dqes {\n  key: \"BM_NOMINAL\"\n  value {\n  }\n}\n");
}

TEST(LumetraTavoProtoTest, ClearMetadataDropsTheField) {
  TavoLumetraCalibration cal = test::MakeTavoCalibration();
  cal.clear_display();
  cal.clear_metadata();
  EXPECT_FALSE(cal.has_metadata());
  EXPECT_FALSE(cal.has_display());
  TavoLumetraCalibration parsed;
  ASSERT_TRUE(parsed.ParseFromString(cal.SerializeAsString()));
  EXPECT_FALSE(parsed.has_metadata());
  EXPECT_FALSE(parsed.has_display());
  // Shows that clearing the two fields left their neighbour alone.
  EXPECT_TRUE(parsed.has_dpp());
  // The next mutable access hands out an empty header.
  EXPECT_EQ(cal.mutable_metadata()->ByteSizeLong(), 0u);
  // Presence comes from the mutable access itself, even though the header holds no bytes.
  EXPECT_TRUE(cal.has_metadata());
}

TEST(LumetraTavoProtoTest, UnknownNamesFailTextParse) {
  // One unknown enumerator, one unknown SoC name and one unknown field name. Text parsing refuses
  // them, whereas binary parsing would keep an unknown field and go on.
  for (const char* text : {
           "dqes { key: \"BM_NOMINAL\" value { dqe_ctrl { blending_bits: BLENDING_10BITS } } }",
           "metadata { soc: SOC_TAVO }",
           "dqes { key: \"BM_NOMINAL\" value { degamma { } } }",
       }) {
    SCOPED_TRACE(text);
    TavoLumetraCalibration cal;
    EXPECT_FALSE(FromText(text, &cal));
  }
}

TEST(LumetraTavoProtoTest, InvalidUtf8MapKeyIsRefused) {
  // A dqes entry whose key is the single byte 0xff.
  TavoLumetraCalibration cal;
  // The entry is 5 bytes long: 0a 01 ff is the key and 12 00 an empty value. The framing is
  // correct, so only the UTF-8 check on the string key can refuse it.
  EXPECT_FALSE(cal.ParseFromString(Unhex("1a 05 0a 01 ff 12 00")));
}

}  // namespace
}  // namespace lumetra::proto::tavo
