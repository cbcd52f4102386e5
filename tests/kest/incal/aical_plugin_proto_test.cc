// Wire behaviour of the AI-calibration plugin messages.
#include <gtest/gtest.h>

#include "kest/incal/aical_plugin.pb.h"
#include "support/proto_test_util.h"

namespace aical::plugin::proto {
namespace {

using lumetra::test::Make;

TEST(AicalPluginProtoTest, EveryMessageRoundTripsWhenFilled) {
  EXPECT_TRUE(lumetra::test::EveryMessageRoundTrips(Request::descriptor()->file()));
  EXPECT_EQ(Request::descriptor()->file()->enum_type_count(), 0);
}

TEST(AicalPluginProtoTest, GoldenWireBytes) {
  lumetra::test::ExpectGoldenCases({
      {"request without colour data",
       [] { return Make<Request>([](Request& r) { r.set_panel_type(5); }); }, "08 05"},
      {"request with empty colour data",
       [] {
         // Explicit presence shows on the wire: setting an empty string still writes tag 22 (field
         // 4, length-delimited) and length 00, while the unset field in the case above leaves no
         // bytes.
         return Make<Request>([](Request& r) {
           r.set_panel_type(5);
           r.set_rgbw_data("");
         });
       },
       "08 05 22 00"},
      {"negative revision is a ten-byte varint",
       [] { return Make<Request>([](Request& r) { r.set_panel_revision(-1); }); },
       "10 ff ff ff ff ff ff ff ff ff 01"},
      {"successful empty response", [] { return Make<Response>([](Response&) {}); }, ""},
      {"response with an empty table",
       [] { return Make<Response>([](Response& r) { r.mutable_rgbw_lut_nbm(); }); }, "1a 00"},
      {"failed response",
       [] {
         return Make<Response>([](Response& r) {
           // A negative int32 is sign-extended to 64 bits before varint encoding, so it takes ten
           // bytes. The low seven bits of -22 are 6a, and the continuation bit makes the first
           // byte ea.
           r.set_status(-22);
           r.set_msg("bad");
           // Lengths nest from the inside out: 0d plus four little-endian bytes of 1.0f is 5, the
           // 0a 05 header makes it 7, and 32 07 wraps that as field 6.
           r.mutable_rgbw_lut_hbm_unprocessed()->mutable_w()->set_x(1.0f);
         });
       },
       "08 ea ff ff ff ff ff ff ff ff 01 12 03 62 61 64 32 07 0a 05 0d 00 00 80 3f"},
  });
}

TEST(AicalPluginProtoTest, PresenceOfTablesAfterParsing) {
  Response response;
  ASSERT_TRUE(response.ParseFromString(""));
  EXPECT_EQ(response.status(), 0);
  EXPECT_FALSE(response.has_rgbw_lut_nbm());
  EXPECT_FALSE(response.has_rgbw_lut_hbm());
  EXPECT_FALSE(response.has_rgbw_lut_nbm_unprocessed());
  EXPECT_FALSE(response.has_rgbw_lut_hbm_unprocessed());

  // A table of length zero counts as present, although none of its four channels is. Parsing
  // clears the message first, so nothing carries over from the parse above.
  ASSERT_TRUE(response.ParseFromString(lumetra::test::Unhex("1a 00")));
  ASSERT_TRUE(response.has_rgbw_lut_nbm());
  EXPECT_FALSE(response.rgbw_lut_nbm().has_w());
  EXPECT_FALSE(response.rgbw_lut_nbm().has_r());
  EXPECT_FALSE(response.rgbw_lut_nbm().has_g());
  EXPECT_FALSE(response.rgbw_lut_nbm().has_b());
  EXPECT_FALSE(response.has_rgbw_lut_hbm());

  Request request;
  ASSERT_TRUE(request.ParseFromString(lumetra::test::Unhex("22 00")));
  EXPECT_TRUE(request.has_rgbw_data());
  // Clearing drops presence as well as the value, so the size falls from the two bytes parsed to
  // zero.
  request.clear_rgbw_data();
  EXPECT_FALSE(request.has_rgbw_data());
  EXPECT_EQ(request.ByteSizeLong(), 0u);
}

}  // namespace
}  // namespace aical::plugin::proto
