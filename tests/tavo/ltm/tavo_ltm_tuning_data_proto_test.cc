// Wire and text behaviour of the LTM tuning file messages.
#include <gtest/gtest.h>

#include "support/proto_test_util.h"
#include "tavo/ltm/tavo_ltm_tuning_data.pb.h"

namespace lumetra::tavo::ltm::proto {
namespace {

using test::FromText;
using test::Make;
using test::SameMessage;

TEST(TavoLtmTuningDataProtoTest, EnumerationValues) {
  EXPECT_TRUE(test::HasEnumValues(Switch_descriptor(), {{"OFF", 0}, {"ON", 1}, {"NA", 2}}));
  // Counts only enums declared at file level, since one nested in a message would belong to that
  // message's descriptor.
  EXPECT_EQ(Point::descriptor()->file()->enum_type_count(), 1);
}

TEST(TavoLtmTuningDataProtoTest, EveryMessageRoundTripsWhenFilled) {
  EXPECT_TRUE(test::EveryMessageRoundTrips(CorvoLtmTuningData::descriptor()->file()));
}

TEST(TavoLtmTuningDataProtoTest, TuningFileParses) {
  const char* kText = R"(
desc: "tuning"
panel_name: "panel-c10"
tuning_data {
  key: "default"
  value {
    enable_local_curve: ON
    local {
      enable_hist_offset: NA
      hist_offset_valid: true
      hist_offset: 16
      hist_redistribution_raio_valid: true
      hist_redistribution_ratio: 3
      intensities { d { lux: 100 nits: 500 intensity: 0.5 } }
    }
    enable_sr_curve: OFF
    global {
      sr_curve_params {
        lux: 1000
        sr_apl_thresholds { d: [10, 20, 30] }
        sr_normal { pt { x: 0.25 y: 0.3 } pt { x: 1 y: 1 } }
        sr_highlight {}
      }
    }
  }
})";
  CorvoLtmTuningData data;
  std::string errors;
  ASSERT_TRUE(FromText(kText, &data, &errors)) << errors;
  const TuningData& tuning = data.tuning_data().at("default");
  EXPECT_EQ(tuning.enable_local_curve(), ON);
  EXPECT_EQ(tuning.local().enable_hist_offset(), NA);
  EXPECT_TRUE(tuning.local().hist_redistribution_raio_valid());
  // 0.5, like 0.25 below, has an exact binary form, so plain equality holds after parsing from
  // text.
  EXPECT_EQ(tuning.local().intensities().d(0).intensity(), 0.5f);
  const SrCurveParamsPerLux& sr = tuning.global().sr_curve_params(0);
  EXPECT_EQ(sr.sr_apl_thresholds().d_size(), 3);
  EXPECT_EQ(sr.sr_normal().pt(0).x(), 0.25f);
  // Naming a submessage with empty braces is enough to set its presence, while one left out of the
  // text stays unset.
  EXPECT_TRUE(sr.has_sr_highlight());
  EXPECT_FALSE(sr.has_sr_lowlight());
  EXPECT_TRUE(test::RoundTrips(data));
}

TEST(TavoLtmTuningDataProtoTest, CorrectedSpellingOfRaioFailsToParse) {
  LocalTmTuningData local;
  std::string errors;
  // Text form identifies fields by name, so the spelling in the schema is part of the file format.
  // Renaming the field would stop text files that use the present name from parsing.
  EXPECT_FALSE(FromText("hist_redistribution_ratio_valid: true", &local, &errors));
  EXPECT_NE(errors.find("hist_redistribution_ratio_valid"), std::string::npos) << errors;
  EXPECT_TRUE(FromText("hist_redistribution_raio_valid: true", &local));
}

TEST(TavoLtmTuningDataProtoTest, GoldenWireBytes) {
  test::ExpectGoldenCases({
      {"switches off, no blocks",
       [] {
         return Make<TuningData>([](TuningData& t) {
           t.set_enable_local_curve(OFF);
           t.set_enable_sr_curve(OFF);
         });
       },
       ""},
      {"switches NA",
       [] {
         // NA is 2, which differs from the default 0 and is therefore written: 08 and 18 are the
         // varint tags of fields 1 and 3.
         return Make<TuningData>([](TuningData& t) {
           t.set_enable_local_curve(NA);
           t.set_enable_sr_curve(NA);
         });
       },
       "08 02 18 02"},
      {"empty blocks are written",
       [] {
         return Make<TuningData>([](TuningData& t) {
           // Calling the mutable accessor creates the submessage even if nothing is set in it, so
           // a tag and a zero length go out.
           t.mutable_local();
           t.mutable_global();
         });
       },
       "12 00 22 00"},
      {"thresholds are one packed field",
       [] {
         // One tag and a length of 4 cover all three values; 300 needs two varint bytes, ac 02.
         return Make<SrAplThresholds>([](SrAplThresholds& t) {
           t.add_d(1);
           t.add_d(2);
           t.add_d(300);
         });
       },
       "0a 04 01 02 ac 02"},
  });
}

TEST(TavoLtmTuningDataProtoTest, OffReadsLikeAbsent) {
  TuningData off;
  ASSERT_TRUE(FromText("enable_local_curve: OFF", &off));
  // OFF is 0, the default, so a reader cannot tell an explicit OFF from a switch left out. NA
  // exists as a separate value.
  EXPECT_TRUE(SameMessage(TuningData(), off));
}

}  // namespace
}  // namespace lumetra::tavo::ltm::proto
