/*
 * Checks the steps that fit predicted tables to one panel: anchoring the regamma curves to the
 * target white, anchoring the CGC table to the target primaries, and computing the peak
 * brightness. Each test gives the object the colours of a modelled panel and a simple synthetic
 * table, runs a step, then works out the resulting light from the primaries and compares it with
 * the target. The object carries state between calls, so the order matters: panel and readout
 * points come first, a regamma table precedes CGC anchoring, and the peak needs regamma and CGC
 * tables as well.
 */
#include <android-base/logging.h>
#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <vector>

#include "kest/incal/kest_xcal_inference.h"
#include "support/ddic_fixture.h"
#include "support/log_capture.h"

namespace lumetra::kest {
namespace {

using android::base::INFO;
using colormath::Vec3f;
using XCalInfo::CgcLut;
using XCalInfo::RegammaLut;

RgbwLut ToLut(const test::RgbwXyz& m) {
  auto v = [](const test::Xyz& x) {
    return Vec3f{static_cast<float>(x[0]), static_cast<float>(x[1]), static_cast<float>(x[2])};
  };
  return {v(m.w), v(m.r), v(m.g), v(m.b)};
}

// The same curve on all three channels, so that differences between them after anchoring come from
// the gains alone. An x of 16384 gives `end` itself.
RegammaLut PowerCurve(float end) {
  RegammaLut lut;
  const auto& x = XCalInfo::RegammaXTable();
  for (int i = 0; i < 257; ++i) {
    lut.r[i] = lut.g[i] = lut.b[i] = static_cast<float>(end * std::pow(x[i] / 16384.0, 1 / 2.2));
  }
  return lut;
}

// Adds the primaries in linear light, with `drive` as each channel's share from 0 to 1. The
// measured white in `c.w` plays no part.
Vec3f Mix(const RgbwLut& c, const Vec3f& drive) {
  Vec3f out{};
  for (int a = 0; a < 3; ++a) out[a] = c.r[a] * drive[0] + c.g[a] * drive[1] + c.b[a] * drive[2];
  return out;
}

// An object whose readout points are the measured white luminances.
struct Anchoring {
  explicit Anchoring(const std::string& name = "sample-oled-a1") {
    const test::MeasuredRgbw m = test::MeasureRgbw(test::PanelModel::Sample());
    nbm = ToLut(m.nbm);
    hbm = ToLut(m.hbm);
    x.SetGeometry({});
    x.SetPanel(name, nbm, hbm);
    x.SetReadoutPoints(nbm.w[1], hbm.w[1]);
  }
  KestXCalInference x;
  RgbwLut nbm, hbm;
};

TEST(XcalAnchoring, RegammaMeetsTheTargetWhite) {
  for (double dx : {0.0, 0.004, -0.006}) {
    SCOPED_TRACE(dx);
    test::PanelModel model = test::PanelModel::Sample();
    model.unit_deviation = {dx, -dx / 2};
    const RgbwLut panel = ToLut(test::MeasureRgbw(model).nbm);
    Anchoring a;
    // Replaces the colours set by the constructor; the readout points must follow, or they would
    // still belong to the undeviated panel.
    a.x.SetPanel(model.name, panel, panel);
    a.x.SetReadoutPoints(panel.w[1], panel.w[1]);
    RegammaLut lut = PowerCurve(15000);
    // The call gets a copy, so the check below mixes the untouched primaries.
    RgbwLut p = panel;
    ASSERT_EQ(a.x.AnchorRegammaLut(p, lut, true), 0);
    // Full drive of each channel through the panel's gamma-2.2 response.
    const Vec3f drive{static_cast<float>(std::pow(lut.r[256] / 16383.0, 2.2)),
                      static_cast<float>(std::pow(lut.g[256] / 16383.0, 2.2)),
                      static_cast<float>(std::pow(lut.b[256] / 16383.0, 2.2))};
    const Vec3f w = Mix(panel, drive);
    const double sum = w[0] + w[1] + w[2];
    // Chromaticity x = X / (X + Y + Z) and likewise y, so the result does not depend on how bright
    // the white is.
    EXPECT_NEAR(w[0] / sum, 0.3098, 0.0015);
    EXPECT_NEAR(w[1] / sum, 0.326, 0.0015);
    // The largest channel keeps the full output, and the shape is kept.
    EXPECT_FLOAT_EQ(std::max({lut.r[256], lut.g[256], lut.b[256]}), 16383.0f);
    // One gain per channel cancels in this ratio, so it must equal the same point of a curve that
    // ends at 1.
    EXPECT_NEAR(lut.g[100] / lut.g[256], PowerCurve(1).g[100], 1e-6);
  }
}

TEST(XcalAnchoring, RegammaGainCases) {
  Anchoring a;
  // A measured white at the target white: gains 255, every end at the
  // output maximum.
  RgbwLut p = a.nbm;
  const float ro = p.w[1];
  // Builds XYZ from the target x and y at luminance Y = ro: X = Y * x / y and Z = Y * (1 - x - y)
  // / y. With ro = 500 that is about X = 475.2 and Z = 558.6.
  p.w = {ro * 0.3098f / 0.326f, ro, ro * (1.0f - 0.3098f - 0.326f) / 0.326f};
  RegammaLut lut = PowerCurve(12000);
  test::LogCapture log;
  ASSERT_EQ(a.x.AnchorRegammaLut(p, lut, true), 0);
  EXPECT_FLOAT_EQ(lut.r[256], 16383.0f);
  EXPECT_FLOAT_EQ(lut.g[256], 16383.0f);
  EXPECT_FLOAT_EQ(lut.b[256], 16383.0f);
  // The gains are logged at DEBUG, so the check is waived when the minimum severity drops such
  // lines.
  EXPECT_TRUE(log.Contains(android::base::DEBUG, "RGB gain: [255 255 255]") ||
              android::base::GetMinimumLogSeverity() > android::base::DEBUG);
}

TEST(XcalAnchoring, CgcReproducesTheTargetPrimaries) {
  // The second name only extends the first; it has to get the default matrix, so a prefix match
  // would fail here.
  for (const char* name : {"kalvor-oplua", "kalvor-oplua2", "sample-oled-a1"}) {
    SCOPED_TRACE(name);
    Anchoring a(name);
    a.x.SetRegamma(true, PowerCurve(15000));
    CgcLut lut;
    lut.R.fill(20000);  // above the maximum everywhere
    test::LogCapture log;
    RgbwLut p = a.nbm;
    const float readout = a.nbm.w[1];
    ASSERT_EQ(a.x.AnchorCgcLut(p, lut, readout), 0);
    const bool family = std::string(name) == "kalvor-oplua";
    EXPECT_TRUE(log.Contains(
        INFO, std::string("using rgb to xyz mat: ") + (family ? "Oplutra" : "Default")));
    EXPECT_FLOAT_EQ(lut.R[4912], 16383.0f);
    EXPECT_FLOAT_EQ(lut.B[4912], 16383.0f);
    EXPECT_EQ(lut.R[0], 0.0f);
    EXPECT_EQ(lut.G[0], 0.0f);
    for (float v : lut.R) ASSERT_LE(v, 16383.0f);
    // Full red drives the adjusted primaries to the target red.
    const float e = 15000.0f / 16384.0f;
    // Nodes are numbered red * 289 + green * 17 + blue, each from 0 to 16. Full red is 4624, and
    // full white is 4624 + 272 + 16 = 4912.
    const int red = 16 * 289;
    RgbwLut adjusted = a.nbm;
    for (Vec3f* c : {&adjusted.r, &adjusted.g, &adjusted.b})
      for (float& v : *c) v *= e;
    const Vec3f shown =
        Mix(adjusted, {lut.R[red] / 16383.0f, lut.G[red] / 16383.0f, lut.B[red] / 16383.0f});
    const Vec3f target = family ? Vec3f{0.47976127f, 0.22299755f, 0.0007034623f}
                                : Vec3f{0.4804446f, 0.22609158f, -3.9220636e-17f};
    // The target is for a white of luminance 1, hence the readout factor; `e` accounts for the
    // regamma ending at 15000 instead of 16384.
    for (int k = 0; k < 3; ++k) EXPECT_NEAR(shown[k], readout * target[k] * e, 0.002 * readout);
    // Off-axis nodes keep their values, clamped.
    EXPECT_FLOAT_EQ(lut.R[3 * 289 + 5 * 17 + 7], 16383.0f);
  }
}

TEST(XcalAnchoring, PeakUsesTheNbmPrimariesForBothModes) {
  Anchoring a;
  a.x.SetRegamma(true, PowerCurve(16383));
  a.x.SetRegamma(false, PowerCurve(16383));
  float peak = 0;
  a.x.ComputePeakBrightness(peak, true);  // no CGC table: unchanged
  EXPECT_EQ(peak, 0.0f);
  std::vector<double> cgc(3 * 4913, 16383.0);
  ASSERT_EQ(a.x.PopulateCgcFromService(cgc, true), 0);
  ASSERT_EQ(a.x.PopulateCgcFromService(cgc, false), 0);
  a.x.SetLuminanceMax(800, 1600);
  float nbm = 0, hbm = 0;
  a.x.ComputePeakBrightness(nbm, true);
  a.x.ComputePeakBrightness(hbm, false);
  const RgbwLut& c = a.nbm;
  const float s = c.w[1] / (c.r[1] + c.g[1] + c.b[1]) * 0.996f;
  const float ro = c.w[1];
  // The luminance sum and the readout cancel against `s`, which leaves 800 * 0.996 = 796.8 nits
  // for NBM and, with a maximum of 1600, twice that for HBM.
  const float expect_nbm = 800 * (c.r[1] + c.g[1] + c.b[1]) / ro * s;
  EXPECT_NEAR(nbm, expect_nbm, 1e-3 * expect_nbm);
  EXPECT_NEAR(hbm, 2 * expect_nbm, 2e-3 * expect_nbm);  // NBM primaries and readout
  // Measured colours without luminance give no peak rather than a division
  // by zero.
  RgbwLut dark = a.nbm;
  dark.w[1] = 0;
  a.x.SetPanel("sample-oled-a1", dark, a.hbm);
  float kept = 7;
  a.x.ComputePeakBrightness(kept, true);
  EXPECT_EQ(kept, 7.0f);
  std::vector<double> gamut;
  // The peaks above went into the caller's floats only, so the gamut still succeeds with twelve
  // zeros.
  EXPECT_EQ(a.x.GetDisplayGamut(gamut, true), 0);
  EXPECT_EQ(gamut, std::vector<double>(12, 0.0));  // no peak computed into the members
}

}  // namespace
}  // namespace lumetra::kest
