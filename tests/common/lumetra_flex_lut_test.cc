#include "common/lumetra_flex_lut.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <limits>
#include <vector>

#include "support/log_capture.h"

namespace lumetra::colormath {
namespace {

using android::base::ERROR;
using android::base::WARNING;
using Tm = TmPosXYGenerator<33, double>;
using Hdr10Plus = Hdr10PlusTmPosXYGenerator<33, double>;

constexpr unsigned kMaxIn = 1u << 24;

// S10.16 code of a non-negative gain.
uint32_t Code(double gain) {
  return static_cast<uint32_t>(static_cast<double>(static_cast<float>(gain) * 65536.0f) + 0.5);
}

Tm Hdr10(Transfer tf, float src, float tgt, bool skip_fit, const Lut1dXY& tm = {},
         const Lut1dXY& post = {}) {
  return Tm(tf, Tonemap{}, kMaxIn, src, tgt, tm, post, 0, nullptr, skip_fit, false);
}

// Output luminance of sample i of an ST 2084 generator with linear input.
double OutputNits(const Tm& gen, size_t i, double target) {
  const double x = static_cast<double>(i * 8192) / kMaxIn;
  return gen.Samples()[i] * x * target;
}

// ---------------------------------------------------------------------------
// Independent BT.2390 EETF (published form, ITU-R BT.2390 section 5.4.1) with
// the C library's pow; black levels 0.

double PqEncode(double nits) {
  const double y = nits / 10000;
  const double p = std::pow(y, 0.1593017578125);
  return std::pow((0.8359375 + 18.8515625 * p) / (1 + 18.6875 * p), 78.84375);
}

double PqDecode(double e) {
  const double p = std::pow(e, 1 / 78.84375);
  return 10000 *
         std::pow(std::max(p - 0.8359375, 0.0) / (18.8515625 - 18.6875 * p), 1 / 0.1593017578125);
}

double Bt2390Eetf(double nits, double lw, double lmax) {
  const double lb = PqEncode(0);
  const double span = PqEncode(lw) - lb;
  const double e1 = (PqEncode(nits) - lb) / span;
  const double max_lum = (PqEncode(lmax) - lb) / span;
  const double ks = 1.5 * max_lum - 0.5;
  double e2 = e1;
  if (e1 >= ks) {
    const double t = (e1 - ks) / (1 - ks);
    const double t2 = t * t;
    const double t3 = t2 * t;
    e2 = (2 * t3 - 3 * t2 + 1) * ks + (t3 - 2 * t2 + t) * (1 - ks) + (-2 * t3 + 3 * t2) * max_lum;
  }
  return PqDecode(e2 * span + lb);
}

TEST(TmPosXYGeneratorTest, Pq10000On1000FitsTheKnownKnots) {
  const Tm gen = Hdr10(ST2084, 10000, 1000, false);
  const std::array<uint32_t, 33> want_posx = {
      0,       524288,  557056,  589824,  622592,  655360,  688128,  720896,  786432,
      851968,  917504,  1179648, 1310720, 1441792, 1572864, 1703936, 1835008, 1966080,
      2097152, 2228224, 2359296, 2490368, 2621440, 2883584, 3145728, 3407872, 3670016,
      4194304, 4718592, 5242880, 6291456, 8388608, 16777216};
  EXPECT_EQ(gen.Posx(), want_posx);

  EXPECT_EQ(gen.Samples().size(), 2049u);
  EXPECT_EQ(Code(gen.Gains()[0]), 655359u);
  // The knots from 786432 upward carry the gains of the built-in ST 2084
  // table at the same positions.
  const struct {
    size_t knot;
    uint32_t code;
  } known[] = {{8, 628320},  {11, 553914}, {12, 529419}, {13, 506100}, {14, 484106}, {16, 444159},
               {18, 409246}, {20, 378738}, {22, 351989}, {24, 307560}, {26, 272368}, {27, 243938},
               {28, 220566}, {29, 201056}, {30, 170431}, {31, 129931}, {32, 65536}};
  for (const auto& k : known) EXPECT_EQ(Code(gen.Gains()[k.knot]), k.code) << k.knot;
  for (size_t k = 0; k < 33; ++k) EXPECT_EQ(gen.Gains()[k], gen.Samples()[gen.Posx()[k] / 8192]);
}

// The built-in DTM tables are these generators' curves for a 10000-nit
// source on a 1000-nit target, taken at each table's knots.
TEST(TmPosXYGeneratorTest, ReproducesTheBuiltInDtmTables) {
  const std::array<uint32_t, 33> linear_posx = {
      0,       16384,   24576,   32768,    49152,    65536,   98304,   131072,  196608,
      262144,  393216,  524288,  786432,   1048576,  1179648, 1310720, 1441792, 1572864,
      1835008, 2097152, 2359296, 2621440,  3145728,  3670016, 4194304, 4718592, 5242880,
      6291456, 7340032, 8388608, 10485760, 12582912, 16777216};
  const std::array<uint32_t, 33> gamma22_posx = {
      0,        1048576,  3145728,  4194304,  4456448,  4587520, 4718592, 4849664,  4980736,
      5111808,  5242880,  5505024,  5767168,  6029312,  6291456, 6553600, 6815744,  7077888,
      7340032,  7602176,  7864320,  8388608,  8912896,  9437184, 9961472, 10485760, 11010048,
      11534336, 12582912, 13631488, 14680064, 15728640, 16777216};
  const struct {
    Transfer tf;
    const std::array<uint32_t, 33>* posx;
    std::array<uint32_t, 33> posy;
  } tables[] = {
      {ST2084,
       &linear_posx,
       {655360, 655360, 655360, 655360, 655360, 655360, 655360, 655360, 655360, 655360, 655360,
        655360, 628320, 579214, 553914, 529419, 506100, 484106, 444159, 409246, 378738, 351989,
        307560, 272368, 243938, 220566, 201056, 170431, 147578, 129931, 104576, 87328,  65536}},
      {HLG, &linear_posx, {16384, 16384, 17768, 18820, 20410, 21619, 23445, 24833, 26931,
                           28526, 30936, 32768, 35536, 37641, 38538, 39358, 40116, 40820,
                           42098, 43238, 44268, 45211, 46890, 48358, 49667, 50851, 51934,
                           53862, 55549, 57052, 59656, 61872, 65536}},
      {ST2084_GAMMA22,
       &gamma22_posx,
       {186649, 186649, 186649, 182922, 180167, 178613, 176966, 175240, 173450, 171607, 169723,
        165866, 161941, 157997, 154069, 150187, 146370, 142635, 138992, 135450, 132012, 125461,
        119346, 113655, 108368, 103462, 98911,  94686,  87118,  80569,  74876,  69903,  65536}},
      {HLG_GAMMA22, &gamma22_posx, {37641, 37641, 46890, 49667, 50273, 50565, 50851, 51130, 51404,
                                    51671, 51934, 52443, 52933, 53406, 53862, 54304, 54732, 55146,
                                    55549, 55940, 56321, 57052, 57748, 58412, 59047, 59656, 60241,
                                    60804, 61872, 62870, 63809, 64696, 65536}},
  };
  for (const auto& table : tables) {
    const Tm gen = Hdr10(table.tf, 10000, 1000, true);
    for (size_t k = 0; k < 33; ++k) {
      const uint32_t pos = (*table.posx)[k == 0 ? 1 : k];
      EXPECT_EQ(Code(gen.Samples()[pos / 8192]), table.posy[k]) << table.tf << " knot " << k;
    }
  }
}

TEST(TmPosXYGeneratorTest, Pq1000On500FollowsBt2390BelowTheSourcePeak) {
  const Tm gen = Hdr10(ST2084, 1000, 500, true);
  // Samples every 8192 codes are 10000/2048 nits apart; 204 is the last one
  // below the 1000-nit source peak.
  for (size_t i : {1u, 2u, 5u, 10u, 20u, 40u, 60u, 92u, 102u, 130u, 160u, 190u, 204u}) {
    const double in = i * 10000.0 / 2048;
    const double want = Bt2390Eetf(in, 1000, 500);
    EXPECT_NEAR(OutputNits(gen, i, 500), want, want * 2e-5) << in << " nits";
  }
  EXPECT_NEAR(OutputNits(gen, 2, 500), 9.7656, 0.01);  // 9.77 nits stay
  // Everything above the source peak is the target peak: neither the
  // overshoot of the unclipped curve (555 nits at 2002, 1000 at 3691) nor its
  // black (0 nits from about 3700 nits up).
  for (size_t i : {205u, 410u, 756u, 760u, 1500u, 2048u})
    EXPECT_NEAR(OutputNits(gen, i, 500), 500, 1e-2) << i;
}

TEST(TmPosXYGeneratorTest, SourceEqualToTargetKeepsLuminanceUpToThePeak) {
  const Tm gen = Hdr10(ST2084, 1000, 1000, true);
  for (size_t i = 1; i <= 204; ++i) EXPECT_NEAR(gen.Samples()[i], 10.0, 2e-4) << i;
  // Above the peak, the peak (the unclipped curve gives 0 from about 1016 up).
  for (size_t i = 205; i < 2049; ++i) EXPECT_NEAR(OutputNits(gen, i, 1000), 1000, 1e-2) << i;
}

TEST(TmPosXYGeneratorTest, InputsAboveTheSourcePeakAreClipped) {
  // 4000 nits onto 1000: 10000 nits stay at the panel's peak (1057 unclipped).
  const Tm pq = Hdr10(ST2084, 4000, 1000, true);
  EXPECT_NEAR(OutputNits(pq, 2048, 1000), 1000, 1e-2);
  EXPECT_NEAR(OutputNits(pq, 1000, 1000), 1000, 1e-2);
  EXPECT_LT(OutputNits(pq, 400, 1000), 990);  // 1953 nits, below the source peak

  // A target above the source: inputs above the source peak stay at it.
  const Tm brighter = Hdr10(ST2084, 500, 1000, true);
  EXPECT_NEAR(OutputNits(brighter, 100, 1000), 100 * 10000.0 / 2048, 1e-2);
  for (size_t i : {103u, 500u, 2048u}) EXPECT_NEAR(OutputNits(brighter, i, 1000), 500, 1e-2) << i;

  // Gamma-2.2-domain input: the output code at and above the peak is 1.
  const Tm gamma22 = Hdr10(ST2084_GAMMA22, 1000, 500, true);
  for (size_t i : {1800u, 2048u}) {
    const double x = i / 2048.0;
    ASSERT_GT(std::pow(x, 2.2) * 10000, 1000);
    EXPECT_NEAR(gamma22.Samples()[i] * x, 1.0, 1e-5) << i;
  }
}

TEST(TmPosXYGeneratorTest, HlgAppliesTheSystemGamma) {
  for (float target : {1000.0f, 2000.0f}) {
    const float gamma = target == 1000 ? 1.2f : 1.3264f;
    const Tm gen = Hdr10(HLG, 10000, target, true);
    for (size_t i : {1u, 100u, 1024u, 2048u}) {
      const double x = i / 2048.0;
      EXPECT_NEAR(gen.Samples()[i], std::pow(x, gamma) / x, 1e-4) << target << " " << i;
    }
  }
}

TEST(TmPosXYGeneratorTest, UnsupportedTransferKeepsGainOneAndWarnsOnce) {
  test::LogCapture logs;
  const Tm gen = Hdr10(SRGB, 1000, 500, false);
  for (double s : gen.Samples()) EXPECT_NEAR(s, 1.0, 1e-6);
  EXPECT_EQ(logs.Messages(WARNING),
            std::vector<std::string>{"unsupported transfer for tone mapping 2"});
  // The fit of a constant curve keeps the equally spaced knots.
  for (size_t k = 0; k < 33; ++k) EXPECT_EQ(gen.Posx()[k], k * 524288) << k;
}

TEST(TmPosXYGeneratorTest, ToneCurveReplacesTheEetfAndPostCurveFollowsIt) {
  Lut1dXY one_node;
  ASSERT_EQ(one_node.AddNode(5000, 100), 0);
  const Tm eetf = Hdr10(ST2084, 1000, 500, true);
  EXPECT_EQ(Hdr10(ST2084, 1000, 500, true, one_node).Samples(), eetf.Samples());

  // Half of every luminance, up to 800 nits.
  Lut1dXY tm;
  ASSERT_EQ(tm.AddNode(1600, 800), 0);
  ASSERT_EQ(tm.AddNode(10000, 800), 0);
  Lut1dXY post;  // would double every output
  ASSERT_EQ(post.AddNode(10000, 20000), 0);
  ASSERT_EQ(post.AddNode(20000, 40000), 0);
  const Tm curved = Hdr10(ST2084, 1000, 500, true, tm, post);
  EXPECT_NEAR(OutputNits(curved, 20, 500), 20 * 10000.0 / 2048 / 2, 1e-3);
  EXPECT_NEAR(OutputNits(curved, 1000, 500), 800, 1e-3);

  const Tm post_only = Hdr10(ST2084, 1000, 500, true, {}, post);
  for (size_t i : {10u, 100u, 200u}) {
    EXPECT_NEAR(OutputNits(post_only, i, 500), 2 * OutputNits(eetf, i, 500),
                1e-4 * OutputNits(eetf, i, 500));
  }
}

TEST(TmPosXYGeneratorTest, AmbientClampsTheTargetAndRemapsTheCurve) {
  CorvoAmbientTmParams ambient;
  ambient.AddTuningLut(100, 200, 600, 0, {0, 1}, {0, 1});
  // The target of 1000 nits is clamped to 600 by the tuning.
  const Tm gen(ST2084, Tonemap{}, kMaxIn, 1000, 1000, {}, {}, 100, &ambient, true, false);
  const Tm plain = Hdr10(ST2084, 1000, 600, true);
  for (size_t i : {10u, 100u, 200u}) {
    EXPECT_NEAR(gen.Samples()[i], plain.Samples()[i], plain.Samples()[i] * 5e-4) << i;
  }

  CorvoAmbientTmParams empty;
  test::LogCapture logs;
  const Tm unchanged(ST2084, Tonemap{}, kMaxIn, 1000, 500, {}, {}, 100, &empty, true, false);
  EXPECT_TRUE(logs.Contains(WARNING, "couldn't generate ambient tuning curve"));
  EXPECT_EQ(unchanged.Samples(), Hdr10(ST2084, 1000, 500, true).Samples());
}

// ---------------------------------------------------------------------------
// HDR10+

Hdr10Plus MakeHdr10Plus(Transfer tf, uint16_t knee_x, std::vector<uint16_t> anchors,
                        unsigned targeted, unsigned peak, float target, bool skip_fit = true) {
  return Hdr10Plus(tf, kMaxIn, knee_x, 0, std::move(anchors), targeted, peak, target, 0, nullptr,
                   skip_fit, false);
}

TEST(Hdr10PlusTmPosXYGeneratorTest, ContentBelowThePanelPeakIsNotToneMapped) {
  const Hdr10Plus gen = MakeHdr10Plus(ST2084, 2048, {}, 1000, 5000, 800);  // 500 nits
  ASSERT_EQ(gen.Samples().size(), 513u);
  const double gain = 10000.0 / 800;
  for (size_t i = 1; i < 513; ++i) {
    const double x = i / 512.0;
    EXPECT_NEAR(gen.Samples()[i], std::min(x * gain, 1.0) / x, 1e-9) << i;
  }
}

TEST(Hdr10PlusTmPosXYGeneratorTest, KneeOnlyExample) {
  // 4000-nit content for a 1000-nit panel and display: w = 1, kx' = 0.50012,
  // ky' = 1 and no anchors.
  const Hdr10Plus gen = MakeHdr10Plus(ST2084, 2048, {0, 0, 0}, 1000, 40000, 1000);
  const double kx = 2048.0f / 4095.0f;
  for (size_t i = 1; i < 513; ++i) {
    const double x = i / 512.0;
    const double e = x * 2.5;  // relative to the content peak
    const double want = e <= kx ? e / kx : 1.0;
    EXPECT_NEAR(gen.Samples()[i] * x, want, 1e-6) << i;
  }
  // The knee lies at 2000.5 nits, between samples 102 and 103.
  EXPECT_NEAR(gen.Samples()[102] * 102 / 512, 102.0 / 512 * 2.5 / kx, 1e-6);
  EXPECT_NEAR(gen.Samples()[103] * 103 / 512, 1.0, 1e-12);
}

TEST(Hdr10PlusTmPosXYGeneratorTest, LeadingZeroAnchorLeavesTheStraightLineAboveTheKnee) {
  // 2000-nit content for a 1000-nit panel and display: w = 1, ky' = 2 kx' < 1.
  // The anchors after the leading 0 are not read (N = 0), so above the knee
  // the curve is the straight line from (kx', ky') to (1, 1).
  const Hdr10Plus gen = MakeHdr10Plus(ST2084, 1024, {0, 500, 700}, 1000, 20000, 1000);
  EXPECT_EQ(gen.Samples(), MakeHdr10Plus(ST2084, 1024, {}, 1000, 20000, 1000).Samples());
  const double kx = 1024.0f / 4095.0f;
  const double ky = static_cast<float>(kx) * 2;
  for (size_t i : {1u, 20u, 25u, 26u, 40u, 64u, 80u, 100u, 102u, 103u, 256u, 512u}) {
    const double x = i / 512.0;
    const double e = x * 5;
    const double want = e >= 1 ? 1.0 : e <= kx ? e * ky / kx : ky + (1 - ky) * (e - kx) / (1 - kx);
    EXPECT_NEAR(gen.Samples()[i] * x, want, 1e-6) << i;
  }
}

TEST(Hdr10PlusTmPosXYGeneratorTest, BezierCurveAboveTheKnee) {
  // 2000-nit content for a 1000-nit panel and display: w = 1 keeps the
  // metadata's knee; the first anchor becomes the slope-continuous P1.
  const std::vector<uint16_t> anchors = {300, 600, 800, 900, 1000};
  const Hdr10Plus gen = MakeHdr10Plus(ST2084, 1024, anchors, 1000, 20000, 1000);
  const double kx = 1024.0f / 4095.0f;
  const double ky = static_cast<float>(kx) * 2;
  const int n = 5;
  std::vector<double> p(n + 2);  // P0 = 0 .. P(N+1) = 1
  p[0] = 0;
  p[1] = ky * (1 - kx) / (kx * (n + 1) * (1 - ky));
  for (int j = 1; j < n; ++j) p[j + 1] = anchors[j] / 1023.0;
  p[n + 1] = 1;
  auto curve = [&](double e) {
    if (e >= 1) return 1.0;
    if (e <= kx) return e * ky / kx;
    const double t = (e - kx) / (1 - kx);
    double b = 0;
    for (int k = 0; k <= n + 1; ++k) {
      const double binom = std::tgamma(n + 2) / (std::tgamma(k + 1) * std::tgamma(n + 2 - k));
      b += binom * std::pow(t, k) * std::pow(1 - t, n + 1 - k) * p[k];
    }
    return ky + (1 - ky) * b;
  };
  for (size_t i : {1u, 20u, 60u, 64u, 70u, 100u, 180u, 255u, 256u, 400u, 512u}) {
    const double x = i / 512.0;
    EXPECT_NEAR(gen.Samples()[i] * x, curve(x * 5), 1e-6) << i;
  }
  // With P1 the curve that the samples follow keeps its slope across the knee.
  const double h = 1e-7;
  EXPECT_NEAR((curve(kx + h) - curve(kx)) / h, ky / kx, 1e-4);
}

// Sample i of the HDR10+ curve for content brighter than the panel, step by
// step in the generator's precision: metadata, weight, knee and P1 in single
// precision; the adapted anchors in double (w * a_j in single) rounded to
// single; the curve in double.
double Hdr10PlusSample(size_t i, uint16_t knee_x, const std::vector<uint16_t>& anchors, float lt,
                       float lc, float lp) {
  std::vector<float> a;
  for (uint16_t v : anchors) {
    if (v == 0) break;
    a.push_back(static_cast<float>(v) / 1023.0f);
  }
  const size_t n = a.size();
  const float kx = static_cast<float>(knee_x) / 4095.0f;
  float w = 0;
  float c = 0;
  if (lp > lt) {
    w = (lc - lp) / (lc - lt);
    c = 0.5f;
  } else if (lp > 100) {
    w = (lp - 100) / (lt - 100);
  }
  w = std::clamp(w, 0.0f, 1.0f);
  const float kxa = std::clamp(w * kx + (1 - w) * c, 1e-4f, 1.0f);
  const float kya = std::min(kxa * lc / lp, 1.0f);
  const float p1 = kya < 1 ? kya * (1 - kxa) / (kxa * static_cast<float>(n + 1) * (1 - kya)) : 1.0f;
  if (n > 0) a[0] = std::clamp(p1, 0.0f, 1.0f);
  std::vector<double> adapted;
  for (size_t j = 0; j < n; ++j) {
    adapted.push_back(static_cast<float>((1.0 - static_cast<double>(w)) * (j + 1) / (n + 1) +
                                         static_cast<double>(w * a[j])));
  }
  const double x = static_cast<double>(i * 32768) / kMaxIn;
  const double e = x * static_cast<double>(10000.0f / lc);
  double r;
  if (e >= 1) {
    r = 1;
  } else if (e <= kxa) {
    r = e * static_cast<double>(kya / kxa);
  } else {
    const double t = (e - kxa) / (1.0 - kxa);
    double b = 0;
    for (size_t k = 1; k <= n; ++k) {
      double binom = 1;
      for (size_t m = 1; m <= k; ++m) binom = binom * static_cast<double>(n + 1 - k + m) / m;
      b += binom * std::pow(t, k) * std::pow(1 - t, n + 1 - k) * adapted[k - 1];
    }
    b += std::pow(t, n + 1);
    r = kya + (1.0 - kya) * b;
  }
  return std::min(r, 1.0) / x;
}

TEST(Hdr10PlusTmPosXYGeneratorTest, AdaptedAnchorsAreBlendedInDouble) {
  // A panel of 400 nits below the 1000-nit targeted display: w = 300/900,
  // whose 1 - w is not a single-precision number.
  const std::vector<uint16_t> anchors = {100, 200, 300};
  const Hdr10Plus gen = MakeHdr10Plus(ST2084, 2048, anchors, 1000, 20000, 400);
  for (size_t i = 1; i < 513; ++i) {
    ASSERT_EQ(gen.Samples()[i], Hdr10PlusSample(i, 2048, anchors, 1000, 2000, 400)) << i;
  }
}

TEST(Hdr10PlusTmPosXYGeneratorTest, AmbientClampsThePeakAndAppliesTheGainFactor) {
  CorvoAmbientTmParams ambient;
  ambient.AddTuningLut(100, 200, 800, 0.5f, {0, 0.5f, 1.5f}, {0, 0.5f, 1.5f});
  // 500-nit content on a panel of 1000 nits clamped to 800: no tone mapping,
  // r = 12.5 x; the identity curve keeps the luminance, which the gain
  // factor raises by 0.5 * 1.2 + 0.5 = 1.1, up to the clamped peak.
  const Hdr10Plus gen(ST2084, kMaxIn, 2048, 0, {}, 1000, 5000, 1000, 100, &ambient, true, false);
  for (size_t i : {1u, 10u, 30u}) {
    EXPECT_NEAR(gen.Samples()[i], 13.75, 13.75 * 5e-4) << i;
  }
  for (size_t i : {40u, 200u, 512u}) {
    const double x = i / 512.0;
    EXPECT_NEAR(gen.Samples()[i] * x, 1.0, 1e-6) << i;
  }
}

TEST(Hdr10PlusTmPosXYGeneratorTest, AmbientRangeBelowZeroKeepsTheSamplesFinite) {
  // Tuning whose luminance range lies below 0 clamps the panel peak below 0
  // as well; the final clamp into [0, Lp] must still give numbers.
  CorvoAmbientTmParams ambient;
  ambient.AddTuningLut(100, -200, -100, 0.5f, {0, 1}, {0, 1});
  const Hdr10Plus gen(ST2084, kMaxIn, 2048, 0, {}, 1000, 5000, 1000, 100, &ambient, false, false);
  for (double s : gen.Samples()) ASSERT_TRUE(std::isfinite(s));
  for (double g : gen.Gains()) ASSERT_TRUE(std::isfinite(g));
}

TEST(Hdr10PlusTmPosXYGeneratorTest, MissingPanelPeakFallsBackTo1000) {
  for (float target : {0.0f, -5.0f, std::numeric_limits<float>::quiet_NaN()}) {
    test::LogCapture logs;
    const Hdr10Plus gen = MakeHdr10Plus(ST2084, 2048, {}, 1000, 40000, target);
    EXPECT_TRUE(logs.Contains(WARNING, "hdr10+ display max nits is 0, using 1000")) << target;
    EXPECT_EQ(gen.Samples(), MakeHdr10Plus(ST2084, 2048, {}, 1000, 40000, 1000).Samples());
  }
  // An infinite peak is not replaced: every gain is 0, a black frame (the
  // DTM stage refuses such a target).
  const Hdr10Plus infinite =
      MakeHdr10Plus(ST2084, 2048, {}, 1000, 40000, std::numeric_limits<float>::infinity());
  for (double s : infinite.Samples()) ASSERT_EQ(s, 0.0);
}

TEST(Hdr10PlusTmPosXYGeneratorTest, HpLutInterpolatesWithStride4) {
  const Hdr10Plus gen = MakeHdr10Plus(ST2084, 1024, {300, 600, 800}, 1000, 20000, 1000, false);
  std::vector<float> lut(2049);
  ASSERT_EQ(gen.GetHpLut(lut), 0);
  const auto& s = gen.Samples();
  for (size_t j = 0; j < 513; ++j) EXPECT_EQ(lut[4 * j], static_cast<float>(s[j])) << j;
  for (size_t j = 1; j < 513; ++j) {
    const float step = static_cast<float>((s[j] - s[j - 1]) / 4);
    const float a = static_cast<float>(s[j - 1]) + step;
    EXPECT_EQ(lut[4 * j - 3], a);
    EXPECT_EQ(lut[4 * j - 2], a + step);
    EXPECT_EQ(lut[4 * j - 1], a + step + step);
  }
  for (size_t k = 0; k < 33; ++k) {
    EXPECT_EQ(gen.Posx()[k] % 32768, 0u);
    EXPECT_EQ(gen.Gains()[k], s[gen.Posx()[k] / 32768]);
  }
}

// ---------------------------------------------------------------------------
// PosXYGenerator

TEST(PosXYGeneratorTest, GetHpLutSizes) {
  const Tm gen = Hdr10(ST2084, 10000, 1000, true);
  const auto& s = gen.Samples();

  std::vector<float> same(2049);
  ASSERT_EQ(gen.GetHpLut(same), 0);
  for (size_t i = 0; i < 2049; ++i) ASSERT_EQ(same[i], static_cast<float>(s[i]));

  std::vector<float> half(1025);
  ASSERT_EQ(gen.GetHpLut(half), 0);
  for (size_t i = 0; i < 1025; ++i) ASSERT_EQ(half[i], static_cast<float>(s[2 * i]));

  const struct {
    size_t size;
    const char* message;
  } refused[] = {
      {2048, "GetHpLut: input lut size not 2^k + 1"},
      {0, "GetHpLut: input lut size not 2^k + 1"},
      {100, "GetHpLut: input lut size not 2^k + 1"},
      {1, "GetHpLut: curve size 2049 is not multiple of lut size 1"},
  };
  for (const auto& r : refused) {
    test::LogCapture logs;
    std::vector<float> lut(r.size, -7.0f);
    EXPECT_EQ(gen.GetHpLut(lut), -22) << r.size;
    EXPECT_TRUE(logs.Contains(ERROR, r.message)) << r.size;
    EXPECT_EQ(lut, std::vector<float>(r.size, -7.0f));
  }

  // Sizes that are not multiples of each other.
  const PosXYGenerator<33, double, 8192> seven(6 * 8192, {0, 1, 2, 3, 4, 5, 6});
  test::LogCapture logs;
  std::vector<float> five(5, -1.0f);
  EXPECT_EQ(seven.GetHpLut(five), -22);
  EXPECT_TRUE(logs.Contains(ERROR, "GetHpLut: curve size 7 is not multiple of lut size 5"));
  std::vector<float> nine(9, -1.0f);
  EXPECT_EQ(seven.GetHpLut(nine), -22);
  EXPECT_TRUE(logs.Contains(ERROR, "GetHpLut: lut size 9 is not multiple of curve size 7"));
  EXPECT_EQ(nine, std::vector<float>(9, -1.0f));
}

TEST(PosXYGeneratorTest, InterpErrorIsTheWeightedDistanceToTheChord) {
  // Samples 0, 4, 0 over two steps of 8192 codes on a domain of 2^24.
  PosXYGenerator<33, double, 8192> gen(kMaxIn, std::vector<double>(2049, 0.0));
  PosXYGenerator<33, double, 8192> bump(kMaxIn, [] {
    std::vector<double> s(2049, 0.0);
    s[1] = 4;
    return s;
  }());
  EXPECT_EQ(gen.GetInterpError(0, 16384), 0);
  const double w1 = std::exp(1.0 - 16.0 / 2048);
  EXPECT_DOUBLE_EQ(bump.GetInterpError(0, 16384), w1 * 8192 * 4);
  EXPECT_EQ(bump.GetInterpError(0, 8192), 0);  // ends only

  test::LogCapture logs;
  EXPECT_TRUE(std::isnan(bump.GetInterpError(0, kMaxIn + 8192)));
  EXPECT_TRUE(std::isnan(bump.GetInterpError(16384, 8192)));
  EXPECT_EQ(logs.Count(ERROR), 2u);
}

TEST(PosXYGeneratorTest, FitPlacesKnotsWhereTheCurveBends) {
  // A gain that is flat but for a sharp corner at 1/4 of the domain: the fit
  // moves knots next to the corner and keeps every interval a power-of-two
  // multiple of the step.
  std::vector<double> samples(2049);
  for (size_t i = 0; i < samples.size(); ++i) samples[i] = i < 512 ? 1.0 : 1.0 + (i - 512) / 64.0;
  PosXYGenerator<33, double, 8192> gen(kMaxIn, samples);
  gen.GeneratePosXY();
  EXPECT_EQ(gen.Posx()[0], 0u);
  EXPECT_EQ(gen.Posx()[32], kMaxIn);
  for (size_t k = 0; k < 32; ++k) {
    const uint32_t width = gen.Posx()[k + 1] - gen.Posx()[k];
    ASSERT_GT(width, 0u) << k;
    EXPECT_EQ(width % 8192, 0u) << k;
    EXPECT_EQ(std::popcount(width / 8192), 1) << k;
  }
  bool corner = false;
  for (uint32_t p : gen.Posx()) corner |= p == 512 * 8192;
  EXPECT_TRUE(corner);

  // A curve too short for its domain is not fitted.
  test::LogCapture logs;
  PosXYGenerator<33, double, 8192> short_curve(kMaxIn, std::vector<double>(2048, 1.0));
  short_curve.GeneratePosXY();
  EXPECT_TRUE(logs.Contains(ERROR, "GeneratePosXY: curve size 2048 is less than 2049"));
  EXPECT_EQ(short_curve.Posx(), (std::array<uint32_t, 33>{}));
}

}  // namespace
}  // namespace lumetra::colormath
