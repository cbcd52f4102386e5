// Wire behaviour of the marl calibration messages.
#include <gtest/gtest.h>

#include "stages/marl/lumetra_marl.pb.h"
#include "support/proto_test_util.h"

namespace lumetra::proto::marl {
namespace {

using test::Make;
using test::Unhex;

TEST(LumetraMarlProtoTest, EveryMessageRoundTripsWhenFilled) {
  EXPECT_TRUE(test::EveryMessageRoundTrips(Dpp::descriptor()->file()));
  // The file declares no enumerations of its own.
  EXPECT_EQ(Dpp::descriptor()->file()->enum_type_count(), 0);
}

TEST(LumetraMarlProtoTest, GoldenWireBytes) {
  // The entry length 0x11 in the sRGB case is 17: two bytes of key header, 13 key bytes and the
  // two bytes "12 00" of the empty value.
  test::ExpectGoldenCases({
      {"dpp with empty maps", [] { return Make<Dpp>([](Dpp&) {}); }, ""},
      {"root keeps an empty dpp",
       [] {
         // Calling mutable_dpp() is enough to make the field present, so the empty submessage
         // still costs a tag and a zero length.
         return Make<MarlLumetraCalibration>([](MarlLumetraCalibration& c) { c.mutable_dpp(); });
       },
       "12 00"},
      {"eotf entry with an empty table",
       [] { return Make<Dpp>([](Dpp& d) { (*d.mutable_eotfs())["TRANSFER_SRGB"]; }); },
       // entry: key "TRANSFER_SRGB" (13 bytes), empty value
       "0a 11 0a 0d 54 52 41 4e 53 46 45 52 5f 53 52 47 42 12 00"},
      {"marl dqe control",
       [] {
         // Tags 08, 18 and 20 are varint fields 1, 3 and 4, so the bytes pin the field numbers as
         // well as the values 1, 3 and 1.
         return Make<DqeCtrl>([](DqeCtrl& c) {
           c.set_force_dqe_10bpc(true);
           c.set_cgc_dither(3);
           c.set_disp_dither_override(true);
         });
       },
       "08 01 18 03 20 01"},
  });
}

TEST(LumetraMarlProtoTest, EotfMapKeys) {
  Dpp dpp;
  (*dpp.mutable_eotfs())["TRANSFER_SRGB"].mutable_input()->add_d(1);
  (*dpp.mutable_eotfs())["TRANSFER_HLG"].mutable_input()->add_d(2);
  Dpp parsed;
  ASSERT_TRUE(parsed.ParseFromString(dpp.SerializeAsString()));
  ASSERT_EQ(parsed.eotfs().size(), 2u);
  EXPECT_EQ(parsed.eotfs().at("TRANSFER_SRGB").input().d(0), 1);
  EXPECT_EQ(parsed.eotfs().at("TRANSFER_HLG").input().d(0), 2);

  // Two entries with the key "A": the later table (d = 2) wins.
  ASSERT_TRUE(
      parsed.ParseFromString(Unhex("0a 09 0a 01 41 12 04 0a 02 28 01"
                                   "0a 09 0a 01 41 12 04 0a 02 28 02")));
  ASSERT_EQ(parsed.eotfs().size(), 1u);
  // A size of 1 shows that the second entry replaces the first table; merging the two would leave
  // d holding both 1 and 2.
  ASSERT_EQ(parsed.eotfs().at("A").input().d_size(), 1);
  EXPECT_EQ(parsed.eotfs().at("A").input().d(0), 2);
}

}  // namespace
}  // namespace lumetra::proto::marl
