// Wire behaviour of the AI-calibration parameter messages.
#include <gtest/gtest.h>

#include "kest/incal/aical.pb.h"
#include "support/proto_test_util.h"

namespace aical::proto {
namespace {

using lumetra::test::Make;
using lumetra::test::SameMessage;

TEST(AicalProtoTest, EveryMessageRoundTripsWhenFilled) {
  EXPECT_TRUE(lumetra::test::EveryMessageRoundTrips(AiCalibrationParameters::descriptor()->file()));
  EXPECT_EQ(AiCalibrationParameters::descriptor()->file()->enum_type_count(), 0);
}

TEST(AicalProtoTest, GoldenWireBytes) {
  lumetra::test::ExpectGoldenCases({
      {"zero values in the lists are written",
       [] {
         // Repeated floats are packed, so zeros are kept as list elements: one entry in r gives
         // length 04, two in g give 08. The untouched list b writes nothing.
         return Make<RegammaLut>([](RegammaLut& l) {
           l.add_r(0.0f);
           l.add_g(0.0f);
           l.add_g(0.0f);
         });
       },
       "0a 04 00 00 00 00 12 08 00 00 00 00 00 00 00 00"},
      {"golden regamma only",
       [] {
         return Make<AiCalibrationParameters>([](AiCalibrationParameters& p) {
           // Reaching through the mutable accessors marks both parents present. The float list
           // takes 2 + 4 = 6 bytes, which is the inner length 06, and that message with its own
           // header gives the outer length 08.
           p.mutable_golden_regamma()->mutable_regamma_hbm()->add_b(1.0f);
         });
       },
       "12 08 12 06 1a 04 00 00 80 3f"},
  });
}

TEST(AicalProtoTest, FileWithOnlyGoldenRegammaHasEmptyInferenceParams) {
  AiCalibrationParameters params;
  ASSERT_TRUE(params.ParseFromString(lumetra::test::Unhex("12 08 12 06 1a 04 00 00 80 3f")));
  EXPECT_FALSE(params.has_xcal_inference_caps());
  // Reading an absent submessage returns its default instance, so the nested getters below yield
  // empty strings and zeros without making the field present.
  const XCalInferenceParams& caps = params.xcal_inference_caps();
  EXPECT_EQ(caps.version(), "");
  EXPECT_EQ(caps.nbm_luminance_max(), 0.0f);
  EXPECT_EQ(caps.cgc_inference_params().pool_max(), 0.0f);
  EXPECT_EQ(caps.validation_params().regamma_slope_interval(), 0.0f);
  EXPECT_EQ(params.golden_regamma().regamma_hbm().b(0), 1.0f);
}

TEST(AicalProtoTest, CopyFromItselfKeepsTheMessage) {
  XCalInferenceParams caps;
  lumetra::test::FillEveryField(&caps);
  const XCalInferenceParams before = caps;
  // Copying normally clears the target first, which would wipe the source when both are one
  // object. The snapshot taken beforehand is what reveals such a loss.
  caps.CopyFrom(caps);
  EXPECT_TRUE(SameMessage(before, caps));
  XCalValidationParams copy(caps.validation_params());
  EXPECT_TRUE(SameMessage(caps.validation_params(), copy));
}

}  // namespace
}  // namespace aical::proto
