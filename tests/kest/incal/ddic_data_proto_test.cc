// Wire and text behaviour of the DDIC data and cross-calibration descriptor
// messages.
#include <gtest/gtest.h>

#include "kest/incal/ddic_data.pb.h"
#include "support/proto_test_util.h"

namespace ddic_data::proto {
namespace {

using lumetra::test::FromText;
using lumetra::test::Make;
using lumetra::test::ToText;
using lumetra::test::Unhex;

TEST(DdicDataProtoTest, EveryMessageRoundTripsWhenFilled) {
  EXPECT_TRUE(lumetra::test::EveryMessageRoundTrips(Data::descriptor()->file()));
  EXPECT_EQ(Data::descriptor()->file()->enum_type_count(), 0);
}

TEST(DdicDataProtoTest, GoldenWireBytes) {
  // The map entry shows the nesting: key 300 becomes the varint ac 02, so 08 ac 02 takes three
  // bytes and 12 02 67 31 four, giving the entry length 07.
  lumetra::test::ExpectGoldenCases({
      {"rgbw_data never set", [] { return Make<Data>([](Data&) {}); }, ""},
      {"rgbw_data set empty", [] { return Make<Data>([](Data& d) { d.set_rgbw_data(""); }); },
       "12 00"},
      {"overwrite present but empty",
       [] { return Make<Data>([](Data& d) { d.mutable_aical_rgbw_overwrite(); }); }, "22 00"},
      {"smooth_data entry",
       [] { return Make<Data>([](Data& d) { (*d.mutable_smooth_data())[300] = "g1"; }); },
       "1a 07 08 ac 02 12 02 67 31"},
      {"optical_req is one packed field",
       [] {
         // Four packed floats take 16 bytes, hence length 10 in hex. The 0.0f must be written too,
         // or the later values would move to other positions.
         return Make<XcalDesc>([](XcalDesc& x) {
           for (float f : {1.0f, 0.0f, -2.0f, 0.5f}) x.add_optical_req(f);
         });
       },
       "22 10 00 00 80 3f 00 00 00 00 00 00 00 c0 00 00 00 3f"},
      {"white first", [] { return Make<RgbwLut>([](RgbwLut& l) { l.mutable_w()->set_y(1.0f); }); },
       "0a 05 15 00 00 80 3f"},
  });
}

TEST(DdicDataProtoTest, ExplicitPresenceSurvivesParsing) {
  Data data;
  // Two empty fields, 2 and 4, each a tag and a zero length. Both count as present, but the
  // overwrite message has no table inside.
  ASSERT_TRUE(data.ParseFromString(Unhex("12 00 22 00")));
  EXPECT_TRUE(data.has_rgbw_data());
  EXPECT_EQ(data.rgbw_data(), "");
  EXPECT_TRUE(data.has_aical_rgbw_overwrite());
  EXPECT_FALSE(data.aical_rgbw_overwrite().has_rgbw_nbm());

  // Parsing replaces the content, so empty input also removes the presence set by the previous
  // parse.
  ASSERT_TRUE(data.ParseFromString(""));
  EXPECT_FALSE(data.has_rgbw_data());
  EXPECT_FALSE(data.has_aical_rgbw_overwrite());

  // The text form keeps presence too.
  data.set_rgbw_data("");
  EXPECT_EQ(ToText(data), "rgbw_data: \"\"\n");
  Data parsed;
  // Going through text and back must keep an empty string distinct from one that was never set.
  ASSERT_TRUE(FromText(ToText(data), &parsed));
  EXPECT_TRUE(parsed.has_rgbw_data());
  parsed.clear_rgbw_data();
  EXPECT_FALSE(parsed.has_rgbw_data());
}

TEST(DdicDataProtoTest, SmoothDataKeys) {
  Data data;
  (*data.mutable_smooth_data())[7] = "a b";
  EXPECT_EQ(ToText(data), "smooth_data {\n  key: 7\n  value: \"a b\"\n}\n");
  // An entry without a key lands under key 0.
  ASSERT_TRUE(data.ParseFromString(Unhex("1a 05 12 03 61 62 63")));
  // The size of 1 also shows that key 7 from before is gone, since parsing clears the map first.
  ASSERT_EQ(data.smooth_data().size(), 1u);
  EXPECT_EQ(data.smooth_data().at(0), "abc");
}

TEST(DdicDataProtoTest, InvalidUtf8ColourDataIsRefused) {
  Data data;
  // The length 02 matches the two bytes, so the framing is right. Parsing fails because 80 is a
  // continuation byte that cannot start a UTF-8 character.
  EXPECT_FALSE(data.ParseFromString(Unhex("12 02 80 80")));
}

}  // namespace
}  // namespace ddic_data::proto
