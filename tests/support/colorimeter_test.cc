// The colorimeter's reference colour science against published values, and
// its register decoders against the formats' worked examples.
#include "support/colorimeter.h"

#include <gtest/gtest.h>

#include "support/seg_flex_axes.h"

namespace lumetra::test {
namespace {

TEST(ColorimeterTest, ReferenceMatchesPublishedValues) {
  // CIEDE2000 test pairs of Sharma, Wu and Dalal (2005).
  const struct {
    Lab a, b;
    double de;
  } kPairs[] = {
      {{50.0, 2.6772, -79.7751}, {50.0, 0.0, -82.7485}, 2.0425},
      {{50.0, 3.1571, -77.2803}, {50.0, 0.0, -82.7485}, 2.8615},
      {{50.0, 0.0, 0.0}, {50.0, -1.0, 2.0}, 2.3669},
      {{50.0, 2.5, 0.0}, {73.0, 25.0, -18.0}, 27.1492},
      {{50.0, 2.5, 0.0}, {61.0, -5.0, 29.0}, 22.8977},
      {{60.2574, -34.0099, 36.2677}, {60.4626, -34.1751, 39.4387}, 1.2644},
  };
  for (const auto& p : kPairs) EXPECT_NEAR(Ciede2000(p.a, p.b), p.de, 1e-4);

  // ST 2084: 100 and 1000 nits, and the round trip.
  EXPECT_NEAR(PqEncode(100), 0.5081, 1e-4);
  EXPECT_NEAR(PqEncode(1000), 0.7518, 1e-4);
  EXPECT_NEAR(PqDecode(PqEncode(42)), 42, 1e-9);
  // BT.2390 on a display as bright as the source changes nothing below it;
  // on a dimmer one the source peak lands on the display's peak.
  EXPECT_NEAR(Bt2390Eetf(300, 1000, 1000), 300, 1e-9);
  EXPECT_NEAR(Bt2390Eetf(10000, 10000, 800), 800, 1e-6);
  EXPECT_LT(Bt2390Eetf(600, 10000, 800), 600);
  // HLG on a 1000-nit display: the 75 % signal is the 203-nit reference
  // white (BT.2408), the full signal the peak.
  EXPECT_NEAR(HlgGreyNits(0.75, 1000), 203, 0.5);
  EXPECT_NEAR(HlgGreyNits(1.0, 1000), 1000, 1e-3);
  // RGB to XYZ from chromaticities: BT.709's luminance row.
  const Mat3 m = SpaceToXyz(kBt709Space);
  EXPECT_NEAR(m[3], 0.2126, 1e-4);
  EXPECT_NEAR(m[4], 0.7152, 1e-4);
  EXPECT_NEAR(m[5], 0.0722, 1e-4);
  // ΔE ITP: none for equal colours, 720 times the I step for greys.
  EXPECT_EQ(DeltaEItp({95.05, 100, 108.9}, {95.05, 100, 108.9}), 0);
  EXPECT_NEAR(DeltaEItp({95.047, 100, 108.883}, {95.047 * 1.01, 101, 108.883 * 1.01}),
              720 * (PqEncode(101) - PqEncode(100)), 0.05);
}

TEST(ColorimeterTest, DecodersReadTheRegisterFormats) {
  // Two's-complement fields: -1.0 in a GM coefficient and in a 16-bit one,
  // -0.5 in a GM coefficient, the most negative GM code.
  EXPECT_EQ(SignedField(458752, 2, 16), -1.0);
  EXPECT_EQ(SignedField(6144, 1, 11), -1.0);
  EXPECT_EQ(SignedField(491520, 2, 16), -0.5);
  EXPECT_EQ(SignedField(262144, 2, 16), -4.0);
  EXPECT_EQ(SignedField(65536, 2, 16), 1.0);
  EXPECT_EQ(SignedField(134184960, 10, 16), -0.5);  // a DTM gain

  // The degamma axis expands from its segment ends and steps.
  ILumetraTavo::FlexSegLutConfigType<uint32_t, uint32_t, ILumetraTavo::kFlexSegLutMaxSegments, 129>
      degamma;
  degamma.posx = AxisConfig<129>(kDegammaRuns);
  const std::vector<uint32_t> positions = AxisPositions(kDegammaRuns);
  for (size_t i = 0; i < 129; ++i) degamma.posy[i] = positions[i] * 16;
  const Lut1d lut = DecodeSegLut(degamma, 1024, 14);
  ASSERT_EQ(lut.x.size(), 129u);
  EXPECT_EQ(lut.x[34], 34 / 1024.0);
  EXPECT_EQ(lut.x[40], 48 / 1024.0);                        // after the steps of 2 up to 44
  EXPECT_NEAR(lut(35 / 1024.0), 35 * 16 / 16383.0, 1e-12);  // between 34 and 36
  EXPECT_EQ(lut(2.0), 16384 / 16383.0);                     // held at the end
  degamma.posx.seg_steps[5] = 64;                           // the last segment no longer fills N
  EXPECT_TRUE(DecodeSegLut(degamma, 1024, 14).x.empty());

  // CGC nodes: two per word, the odd node in the upper half.
  CgcConfig cgc;
  cgc.r_values[0] = (16383u << 16) | 8192u;
  cgc.g_values[2456] = 4096u;
  const Cube cube = DecodeCgc(cgc);
  EXPECT_EQ(cube.node[0][0], 8192 / 16383.0);
  EXPECT_EQ(cube.node[1][0], 1.0);
  EXPECT_EQ(cube.node[4912][1], 4096 / 16383.0);
  // Trilinear between the nodes: halfway along blue from node 0 to node 1.
  EXPECT_NEAR(cube({0, 0, 1 / 32.0})[0], (8192 / 16383.0 + 1.0) / 2, 1e-12);
}

}  // namespace
}  // namespace lumetra::test
