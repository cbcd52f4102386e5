// Wire and text behaviour of the common calibration messages.
#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <string>

#include "common/lumetra.pb.h"
#include "support/proto_test_util.h"

namespace lumetra::proto {
namespace {

using test::FromText;
using test::HasEnumValues;
using test::Make;
using test::RoundTrips;
using test::SameMessage;
using test::ToText;
using test::Unhex;

// Enumeration numbers are what the binary form stores, so renumbering a value would change the
// meaning of data already written. The gaps, such as 1 to 100 in Lut3dTarget and 2 to 4 in
// VectorAttr, are part of the contract too.
TEST(LumetraProtoTest, EnumerationValues) {
  const struct {
    const google::protobuf::EnumDescriptor* descriptor;
    test::EnumValues values;
  } kCases[] = {
      {Transfer_descriptor(),
       {{"TRANSFER_UNSPECIFIED", 0},
        {"TRANSFER_LINEAR", 1},
        {"TRANSFER_SRGB", 2},
        {"TRANSFER_SMPTE_170M", 3},
        {"TRANSFER_GAMMA2_2", 4},
        {"TRANSFER_GAMMA2_6", 5},
        {"TRANSFER_GAMMA2_8", 6},
        {"TRANSFER_ST2084", 7},
        {"TRANSFER_HLG", 8},
        {"TRANSFER_MAX", 9}}},
      {Standard_descriptor(),
       {{"STANDARD_UNSPECIFIED", 0},
        {"STANDARD_BT709", 1},
        {"STANDARD_BT601_625", 2},
        {"STANDARD_BT601_625_UNADJUSTED", 3},
        {"STANDARD_BT601_525", 4},
        {"STANDARD_BT601_525_UNADJUSTED", 5},
        {"STANDARD_BT2020", 6},
        {"STANDARD_BT2020_CONSTANT_LUMINANCE", 7},
        {"STANDARD_BT470M", 8},
        {"STANDARD_FILM", 9},
        {"STANDARD_DCI_P3", 10},
        {"STANDARD_ADOBE_RGB", 11},
        {"VENDOR_STANDARD_BT90", 12},
        {"STANDARD_MAX", 13}}},
      {Lut3dTarget_descriptor(),
       {{"LUT3D_TARGET_P3_NATIVE", 0},
        {"LUT3D_TARGET_P3_NATIVE_GAMMA22", 1},
        {"LUT3D_TARGET_P3_ADAPTIVE", 100},
        {"LUT3D_TARGET_P3_BOOST", 101},
        {"LUT3D_TARGET_P3_EXPERIMENT", 102},
        {"LUT3D_TARGET_P3_ADAPTIVE_LOWLIGHT", 103},
        {"LUT3D_TARGET_MAX", 104}}},
      {RegammaTarget_descriptor(),
       {{"REGAMMA_TARGET_NATIVE", 0},
        {"REGAMMA_TARGET_GREY_TRACKING", 1},
        {"REGAMMA_TARGET_CONTRAST_ADJ", 100},
        {"REGAMMA_TARGET_LHBM", 101},
        {"REGAMMA_TARGET_MAX", 102}}},
      {BrightnessMode_descriptor(), {{"BM_NOMINAL", 0}, {"BM_HBM", 1}, {"BM_MAX", 2}}},
      {CompensationType_descriptor(),
       {{"REGAMMA_UNKNOWN", 0},
        {"REGAMMA_BASE", 1},
        {"REGAMMA_LHBM", 2},
        {"REGAMMA_REFRESH_RATE", 3}}},
      {DataDescriptor::Type_descriptor(), {{"FIXED_POINT", 0}, {"FLOATING_POINT", 1}}},
      {DataDescriptor::Sign_descriptor(), {{"UNSIGNED", 0}, {"SIGNED", 1}}},
      {Vector::VectorAttr_descriptor(),
       {{"VEC_DEFAULT", 0}, {"VEC_MONO_INC", 1}, {"VEC_ADJ_POW2", 2}, {"VEC_LAST_IS_DELTA", 4}}},
      {Metadata::Soc_descriptor(), {{"SOC_UNKNOWN", 0}, {"SOC_MARL", 1}}},
  };
  for (const auto& c : kCases) EXPECT_TRUE(HasEnumValues(c.descriptor, c.values));
  // The count covers enumerations declared at file level only. The four nested in DataDescriptor,
  // Vector and Metadata are left out, so ten table entries go with a count of six. A new top-level
  // enumeration fails here until the number is raised, which is the moment to add it to the table.
  EXPECT_EQ(Vector::descriptor()->file()->enum_type_count(), 6);
}

// Standard names reach the files as parts of map keys, which are read and
// written through these helpers.
TEST(LumetraProtoTest, VendorStandardNameIsTheOnlyNameOfValue12) {
  // Both directions are checked because keys are built with Standard_Name and read with
  // Standard_Parse; a rename or an alias would break one of them for existing keys.
  EXPECT_EQ(Standard_Name(VENDOR_STANDARD_BT90), "VENDOR_STANDARD_BT90");
  Standard value = STANDARD_UNSPECIFIED;
  EXPECT_TRUE(Standard_Parse("VENDOR_STANDARD_BT90", &value));
  EXPECT_EQ(value, 12);
  EXPECT_FALSE(Standard_Parse("STANDARD_BT90", &value));
}

TEST(LumetraProtoTest, EveryMessageRoundTripsWhenFilled) {
  // Vector serves only to reach the file descriptor that is handed to the helper.
  EXPECT_TRUE(test::EveryMessageRoundTrips(Vector::descriptor()->file()));
}

TEST(LumetraProtoTest, GoldenWireBytes) {
  // Each case gives a label, a builder and the expected bytes in hex. A tag byte is (field number
  // << 3) | wire type, so 0a is field 1 with a length and 08 is field 1 as a varint. Scalars at
  // their default write nothing, while a submessage that is set writes its tag and length 0 even
  // when empty, as in "0a 00".
  test::ExpectGoldenCases({
      {"default vector", [] { return Make<Vector>([](Vector&) {}); }, ""},
      {"vector with empty desc", [] { return Make<Vector>([](Vector& v) { v.mutable_desc(); }); },
       "0a 00"},
      {"packed values",
       [] {
         // Tag 2a is field 5 with a length, followed by 4 payload bytes. The 0 is written because
         // list elements are not dropped for being default, and 300 takes two bytes: its low seven
         // bits 0x2c with the continuation bit give ac, then 300 >> 7 = 2.
         return Make<Vector>([](Vector& v) {
           v.add_d(1);
           v.add_d(0);
           v.add_d(300);
         });
       },
       "2a 04 01 00 ac 02"},
      {"negative min is a ten-byte varint",
       [] { return Make<Vector>([](Vector& v) { v.set_min(-1); }); },
       "18 ff ff ff ff ff ff ff ff ff 01"},
      {"negative value in d", [] { return Make<Vector>([](Vector& v) { v.add_d(-2); }); },
       "2a 0a fe ff ff ff ff ff ff ff ff 01"},
      {"soc unknown writes nothing",
       [] { return Make<Metadata>([](Metadata& m) { m.set_soc(Metadata::SOC_UNKNOWN); }); }, ""},
      {"soc without a name",
       [] { return Make<Metadata>([](Metadata& m) { m.set_soc(static_cast<Metadata::Soc>(2)); }); },
       "08 02"},
      {"display with empty hdr_config",
       [] { return Make<Display>([](Display& d) { d.mutable_hdr_config(); }); }, "3a 00"},
      {"all-zero curve point still counts",
       [] {
         // Adding an element is enough to write it: tag 1a (field 3), length 0. The number of
         // points therefore survives even when a point holds only zeros.
         return Make<BrightnessProfile>([](BrightnessProfile& p) { p.add_brightness_curve(); });
       },
       "1a 00"},
      {"lhbm header with empty context",
       [] {
         // The type gives 08 02. The context holds nothing but is present, so it adds 22 00 (field
         // 4, length 0), and a reader can still tell which context was chosen.
         return Make<CompensationRegammaHeader>([](CompensationRegammaHeader& h) {
           h.set_type(REGAMMA_LHBM);
           h.mutable_context_lhbm();
         });
       },
       "08 02 22 00"},
      {"empty string in a list is written",
       [] { return Make<Panel>([](Panel& p) { p.add_rev_list(""); }); }, "0a 00"},
  });
}

TEST(LumetraProtoTest, VectorPresenceOfDesc) {
  Vector empty;
  EXPECT_EQ(ToText(empty), "");
  Vector parsed;
  ASSERT_TRUE(parsed.ParseFromString(""));
  EXPECT_FALSE(parsed.has_desc());

  Vector with_desc;
  with_desc.mutable_desc();
  EXPECT_EQ(ToText(with_desc), "desc {\n}\n");
  // An empty block in the text form is enough to set presence, although the submessage has no
  // bytes of its own and reads back as defaults.
  ASSERT_TRUE(FromText("desc {\n}\n", &parsed));
  ASSERT_TRUE(parsed.has_desc());
  EXPECT_EQ(parsed.desc().sign_bit(), DataDescriptor::UNSIGNED);
  EXPECT_EQ(parsed.desc().type(), DataDescriptor::FIXED_POINT);
  EXPECT_EQ(parsed.desc().ByteSizeLong(), 0u);
}

TEST(LumetraProtoTest, UnpackedValuesParseLikePacked) {
  Vector packed;
  // Five payload bytes hold four values, since ac 02 is one varint: 1, 0, 300, 127. The unpacked
  // form below repeats tag 28 (field 5 as a varint) before each value, and a parser has to accept
  // both.
  ASSERT_TRUE(packed.ParseFromString(Unhex("2a 05 01 00 ac 02 7f")));
  Vector unpacked;
  ASSERT_TRUE(unpacked.ParseFromString(Unhex("28 01 28 00 28 ac 02 28 7f")));
  EXPECT_TRUE(SameMessage(packed, unpacked));
  ASSERT_EQ(unpacked.d_size(), 4);
  EXPECT_EQ(unpacked.d(2), 300);
}

TEST(LumetraProtoTest, UnnamedSocSurvivesBinaryRoundTrip) {
  Metadata metadata;
  ASSERT_TRUE(metadata.ParseFromString(Unhex("08 02")));
  // The field is an open enumeration: a number without a name is stored as it came, not replaced
  // by 0. Code that switches on soc() must therefore expect values outside the named ones.
  EXPECT_EQ(static_cast<int>(metadata.soc()), 2);
  EXPECT_FALSE(Metadata::Soc_IsValid(metadata.soc()));
  EXPECT_EQ(test::Hex(metadata.SerializeAsString()), "08 02");
}

TEST(LumetraProtoTest, InvalidUtf8StringIsRefused) {
  // Field 5 (panel) holding "\xc3\x28", which is not UTF-8.
  Metadata metadata;
  // The byte c3 opens a two-byte sequence and needs a second byte from 80 to bf. 28 is outside
  // that range, so the whole parse fails; a9 is inside it.
  EXPECT_FALSE(metadata.ParseFromString(Unhex("2a 02 c3 28")));
  // The same field holding "é" is fine.
  ASSERT_TRUE(metadata.ParseFromString(Unhex("2a 02 c3 a9")));
  EXPECT_EQ(metadata.panel(), "\xc3\xa9");
}

TEST(LumetraProtoTest, UnknownFieldsAreKept) {
  // panel "p", then field 99 (varint 5) that the schema does not declare.
  const std::string bytes = Unhex("2a 01 70 98 06 05");
  Metadata metadata;
  // The tag of field 99 is 99 << 3 = 792, which as a varint is 98 06. Unknown fields are written
  // after the known ones, so the input must put field 99 last for the bytes to compare equal.
  ASSERT_TRUE(metadata.ParseFromString(bytes));
  EXPECT_EQ(metadata.panel(), "p");
  EXPECT_EQ(metadata.SerializeAsString(), bytes);
}

TEST(LumetraProtoTest, DisplayPresenceOfHdrConfig) {
  Display display;
  ASSERT_TRUE(display.ParseFromString(Unhex("3a 00")));
  EXPECT_TRUE(display.has_hdr_config());
  // ParseFromString clears the message first, so parsing no bytes removes the hdr_config left by
  // the parse above.
  ASSERT_TRUE(display.ParseFromString(""));
  EXPECT_FALSE(display.has_hdr_config());
  ASSERT_TRUE(FromText("hdr_config {}", &display));
  EXPECT_TRUE(display.has_hdr_config());
}

TEST(LumetraProtoTest, GamutMapKeysInTextForm) {
  Display display;
  (*display.mutable_pre_cal_gamuts())["BM_HBM"].set_dbv(4095);
  (*display.mutable_pre_cal_gamuts())["BM_NOMINAL"].mutable_w()->set_y(1.0f);
  const std::string text = ToText(display);
  // Each entry is searched for on its own, so the test does not depend on the order in which the
  // map is printed. The second search stops at the opening of w and leaves the formatting of the
  // float open.
  EXPECT_NE(text.find("pre_cal_gamuts {\n  key: \"BM_HBM\"\n  value {\n    dbv: 4095\n  }\n}\n"),
            std::string::npos)
      << text;
  EXPECT_NE(text.find("pre_cal_gamuts {\n  key: \"BM_NOMINAL\"\n  value {\n    w {\n"),
            std::string::npos)
      << text;
  Display parsed;
  ASSERT_TRUE(FromText(text, &parsed));
  ASSERT_EQ(parsed.pre_cal_gamuts().size(), 2u);
  EXPECT_EQ(parsed.pre_cal_gamuts().at("BM_HBM").dbv(), 4095u);
  EXPECT_TRUE(parsed.pre_cal_gamuts().at("BM_NOMINAL").has_w());
  // The two gamut maps are separate fields; entries of one must not turn up in the other.
  EXPECT_TRUE(parsed.post_cal_gamuts().empty());
}

TEST(LumetraProtoTest, UnknownNamesFailTextParse) {
  const struct {
    const char* text;
    const char* offending;
  } kCases[] = {
      {"sign_bit: SIGNED\nsign: SIGNED", "sign"},
      {"type: FIXED", "FIXED"},
      {"sign_bit: 1", nullptr},  // numbers are accepted for enumerations
  };
  // A null offending name marks text that must parse. Otherwise the parse must fail and the error
  // text must contain that name, so that whoever edits a text file can find the bad entry.
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.text);
    DataDescriptor desc;
    std::string errors;
    if (c.offending == nullptr) {
      EXPECT_TRUE(FromText(c.text, &desc, &errors)) << errors;
    } else {
      EXPECT_FALSE(FromText(c.text, &desc, &errors));
      EXPECT_NE(errors.find(c.offending), std::string::npos) << errors;
    }
  }
}

}  // namespace
}  // namespace lumetra::proto
