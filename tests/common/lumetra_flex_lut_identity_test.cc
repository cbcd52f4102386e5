// The tone-curve generators' results, bit for bit, against fingerprints
// taken from the one-input-at-a-time implementation: samples, knots, knot
// gains and the high-precision LUT over HDR10, HLG and HDR10+ curves with
// and without post curves, tuned curves and ambient tuning. Any change in
// the order or precision of their arithmetic (a batch that rounds
// differently, a cached table that differs from what a curve would compute,
// a memo that returns another interval's error) changes a fingerprint.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>
#include <string>
#include <vector>

#include "common/ambient_tm_params.h"
#include "common/lumetra_flex_lut.h"

namespace lumetra::colormath {
namespace {

using Tm = TmPosXYGenerator<33, double>;
using Hdr10Plus = Hdr10PlusTmPosXYGenerator<33, double>;

// The domain spans 2048 steps of 8192 codes, so a curve sampled at both ends has 2049 samples.
constexpr unsigned kMaxIn = 1u << 24;

// FNV-1a over the bytes of the values.
class Fingerprint {
 public:
  // Hashes the raw object bytes, so 0.0 and -0.0 or two different NaNs give different results. The
  // state carries over between calls and no lengths are mixed in, so the order of the Add calls is
  // part of the fingerprint. n counts elements, not bytes, and n = 0 leaves the hash as it was.
  template <typename T>
  void Add(const T* values, size_t n) {
    const auto* bytes = reinterpret_cast<const unsigned char*>(values);
    for (size_t i = 0; i < n * sizeof(T); ++i) hash_ = (hash_ ^ bytes[i]) * 1099511628211ull;
  }
  uint64_t Value() const { return hash_; }

 private:
  uint64_t hash_ = 14695981039346656037ull;
};

// The generator must already have its knots fitted. The order of samples, positions, gains and LUT
// is fixed by the stored fingerprints; swapping two of them changes every expected value.
template <typename Generator>
uint64_t FingerprintOf(const Generator& gen) {
  Fingerprint f;
  f.Add(gen.Samples().data(), gen.Samples().size());
  f.Add(gen.Posx().data(), gen.Posx().size());
  f.Add(gen.Gains().data(), gen.Gains().size());
  // 2049 is 2^11 + 1, a size GetHpLut accepts. With 2049 samples the LUT is the samples rounded to
  // float; the HDR10+ generators hold 513 samples, so there it also covers the interpolation with
  // stride 4.
  std::vector<float> lut(2049);
  EXPECT_EQ(gen.GetHpLut(lut), 0);
  f.Add(lut.data(), lut.size());
  return f.Value();
}

// Ambient tuning with entries at 10, 1000 and 10000 lux; the last one's curve
// rises far above 1 so that luminances beyond the target are extrapolated.
CorvoAmbientTmParams Ambient() {
  // Arguments are the lux level, the luminance range the target is clamped to, the gain factor,
  // then the control points' inputs and outputs.
  CorvoAmbientTmParams params;
  params.AddTuningLut(10, 200, 800, 1.0f, {0, 0.3f, 0.7f, 1.2f}, {0, 0.35f, 0.75f, 1.1f});
  params.AddTuningLut(1000, 400, 1000, 1.1f, {0, 0.3f, 0.7f, 1.2f}, {0, 0.5f, 0.9f, 1.1f});
  params.AddTuningLut(10000, 500, 1000, 0.8f, {0, 0.3f, 0.7f, 1.2f}, {0, 0.6f, 1.9f, 40.0f});
  return params;
}

Lut1dXY Curve(const std::vector<std::pair<double, double>>& nodes) {
  Lut1dXY curve;
  for (const auto& [x, y] : nodes) curve.AddNode(x, y);
  return curve;
}

// One constructor call and the fingerprint it must give. A value in want holds only for exactly
// these inputs, so changing a row needs a new fingerprint.
struct Hdr10Case {
  const char* name;
  Transfer tf;
  unsigned max_in;
  float src;
  float tgt;
  int curves;  // 0 none, 1 post curve, 2 tuned tone curve
  float lux;   // < 0: no ambient tuning
  uint64_t want;
};

TEST(ToneCurveIdentityTest, Hdr10AndHlgCurvesKeepTheirBits) {
  const Lut1dXY post = Curve({{1, 1}, {100, 90}, {600, 480}, {10000, 700}});
  const Lut1dXY tuned = Curve({{0.5, 0.5}, {200, 180}, {4000, 900}, {10000, 1000}});
  // An empty curve leaves the built-in tone mapping in place and adds no post curve.
  const Lut1dXY none;
  // The ambient rows place the lux on each side of the entries in Ambient(): 5 lies below the
  // first, 300 and 5000 between two neighbours, 20000 above the last.
  const Hdr10Case cases[] = {
      {"pq 10000 on 1000", ST2084, kMaxIn, 10000, 1000, 0, -1, 11647149224875766504u},
      {"pq 1000 on 500", ST2084, kMaxIn, 1000, 500, 0, -1, 17897733045067683749u},
      {"pq 4000 on 1000", ST2084, kMaxIn, 4000, 1000, 0, -1, 8390446998064705315u},
      {"pq no source peak", ST2084, kMaxIn, 0, 600, 0, -1, 2944668840262505495u},
      {"pq source = target", ST2084, kMaxIn, 1000, 1000, 0, -1, 13566046735180214524u},
      {"pq target brighter", ST2084, kMaxIn, 500, 1000, 0, -1, 4420644518990672804u},
      {"pq dim luminances", ST2084, kMaxIn, 0.5f, 0.1f, 0, -1, 8549137058558921145u},
      {"pq gamma 2.2", ST2084_GAMMA22, kMaxIn, 4000, 800, 0, -1, 7824620157999264398u},
      {"pq 2^23 codes", ST2084, 1u << 23, 4000, 1000, 0, -1, 5319550956962807411u},
      {"pq 2^23 codes gamma 2.2", ST2084_GAMMA22, 1u << 23, 1000, 500, 0, -1,
       14026369151801075159u},
      {"pq post curve", ST2084, kMaxIn, 4000, 800, 1, -1, 17748808305424659063u},
      {"pq tuned curve", ST2084, kMaxIn, 4000, 800, 2, -1, 3615077167897012604u},
      {"pq ambient 5 lux", ST2084, kMaxIn, 4000, 1000, 0, 5, 12270895871913225070u},
      {"pq ambient 300 lux", ST2084, kMaxIn, 4000, 1000, 0, 300, 9316035808458814045u},
      {"pq ambient 5000 lux", ST2084, kMaxIn, 4000, 1000, 0, 5000, 14742707215070130474u},
      {"pq ambient and post curve", ST2084, kMaxIn, 1000, 700, 1, 300, 15042553126967577639u},
      {"pq gamma 2.2 ambient", ST2084_GAMMA22, kMaxIn, 10000, 900, 0, 20000, 12959481090961588920u},
      {"hlg 1000", HLG, kMaxIn, 1000, 1000, 0, -1, 13020053755543613436u},
      {"hlg gamma 2.2 2000", HLG_GAMMA22, kMaxIn, 1000, 2000, 0, -1, 1655261277397700252u},
      {"srgb", SRGB, kMaxIn, 1000, 500, 0, -1, 4342277260420507387u},
  };
  for (const Hdr10Case& c : cases) {
    // Built anew for each case, because the generator gets a mutable pointer and the parameters
    // hold the curves generated for one lux level. Sharing one object could let a case depend on
    // those before it.
    CorvoAmbientTmParams ambient = Ambient();
    // The first of the two trailing flags is the one that skips the fit; it stays false so that
    // the knots and gains are fitted and enter the fingerprint.
    const Tm gen(c.tf, Tonemap{}, c.max_in, c.src, c.tgt, c.curves == 2 ? tuned : none,
                 c.curves == 1 ? post : none, c.lux, c.lux < 0 ? nullptr : &ambient, false, false);
    EXPECT_EQ(FingerprintOf(gen), c.want) << c.name;
  }
}

struct Hdr10PlusCase {
  const char* name;
  Transfer tf;
  // In units of 1/4095: 1024 puts the knee at about 0.25 of the content peak.
  uint16_t knee_x;
  // In units of 1/1023. The list ends at the first zero, so {0, 0, 0} means no anchors at all.
  std::vector<uint16_t> anchors;
  unsigned targeted_nits;
  // In tenths of a nit: 20000 is 2000 nits, and 6000 is 600 nits, which is below the 800-nit panel
  // and so is not tone mapped.
  unsigned content_peak;
  float target_nits;
  float lux;  // < 0: no ambient tuning
  uint64_t want;
};

TEST(ToneCurveIdentityTest, Hdr10PlusCurvesKeepTheirBits) {
  const std::vector<uint16_t> anchors = {102, 205, 358, 512, 665, 768, 870, 921, 972};
  // The peaks select how far the metadata's knee is trusted. A panel of 800 nits under a targeted
  // 1000 gives the weight (800 - 100) / (1000 - 100) = 0.78; 800 over a targeted 500 with 4000-nit
  // content gives (4000 - 800) / (4000 - 500) = 0.91. A panel peak of 0 falls back to 1000.
  const Hdr10PlusCase cases[] = {
      {"bezier", ST2084, 1024, anchors, 1000, 20000, 800, -1, 10604549325319369856u},
      {"content below the panel", ST2084, 1024, anchors, 1000, 6000, 800, -1, 3672735674013221104u},
      {"knee only", ST2084, 2048, {0, 0, 0}, 1000, 40000, 1000, -1, 5634232185524633779u},
      {"panel above the targeted peak", ST2084, 1500, anchors, 500, 40000, 800, -1,
       8221284734599973458u},
      {"gamma 2.2", ST2084_GAMMA22, 1024, anchors, 1000, 20000, 800, -1, 14166844530716173133u},
      {"no panel peak", ST2084, 1024, anchors, 1000, 20000, 0, -1, 1656287995493088006u},
      {"ambient 300 lux", ST2084, 1024, anchors, 1000, 20000, 800, 300, 16602131253734476132u},
      {"ambient 5000 lux", ST2084, 1024, anchors, 1000, 40000, 1000, 5000, 10546400397672942587u},
      {"gamma 2.2 ambient", ST2084_GAMMA22, 3000, anchors, 1000, 20000, 800, 5,
       17630730224019318996u},
  };
  for (const Hdr10PlusCase& c : cases) {
    CorvoAmbientTmParams ambient = Ambient();
    const Hdr10Plus gen(c.tf, kMaxIn, c.knee_x, 0, c.anchors, c.targeted_nits, c.content_peak,
                        c.target_nits, c.lux, c.lux < 0 ? nullptr : &ambient, false, false);
    EXPECT_EQ(FingerprintOf(gen), c.want) << c.name;
  }
}

// Feeds samples straight to the fit, so a failure here points at the knot placement or the LUT
// rather than at the tone-curve arithmetic.
TEST(ToneCurveIdentityTest, KnotFitOfGivenGainsKeepsItsBits) {
  struct Case {
    const char* name;
    double (*gain)(double x);
    uint64_t want;
  };
  // "flat" expects the same value as the "srgb" case above, since an unsupported transfer also
  // yields gain one everywhere. "steps" drops to 0.5 for samples 615 to 634 only, a notch of 20
  // samples.
  const Case cases[] = {
      {"flat", [](double) { return 1.0; }, 4342277260420507387u},
      {"falling", [](double x) { return 4.0 / (1.0 + 12.0 * x); }, 1201730976857503118u},
      {"steps", [](double x) { return x < 0.3 ? 2.0 : (x < 0.31 ? 0.5 : 1.0); },
       14235717194717366298u},
      {"wiggle", [](double x) { return 1.5 + std::sin(40.0 * x) * (1.0 - x); },
       12995766674460560439u},
  };
  for (const Case& c : cases) {
    // GeneratePosXY refuses a curve with fewer than 2049 samples for this domain.
    std::vector<double> samples(2049);
    for (size_t i = 0; i < samples.size(); ++i) samples[i] = c.gain(static_cast<double>(i) / 2048);
    PosXYGenerator<33, double, 8192> gen(kMaxIn, samples);
    // Construction alone leaves the knots at zero, so the fit has to run before the fingerprint is
    // taken.
    gen.GeneratePosXY();
    EXPECT_EQ(FingerprintOf(gen), c.want) << c.name;
  }
}

TEST(ToneCurveIdentityTest, AmbientCurvesAndLookUpsKeepTheirBits) {
  // Entries of 0 to 9 control points (every Bezier order), blended and
  // looked up over a sweep of luminances with edge values.
  const uint64_t want[] = {12149933848019609973u, 9930893968433020834u,  9657301227930677038u,
                           4001661415783878624u,  17690067488393773735u, 7932838394562499732u,
                           9070891328808627554u,  7387377108868355344u,  18326940485505273310u,
                           2747003713897067924u};
  // The edge inputs matter because the looked-up bits are hashed: signed zero, negative, tiny, far
  // beyond the range, infinite and NaN luminances must all keep their exact results.
  std::vector<float> nits = {0.0f,
                             -0.0f,
                             -5.0f,
                             1e-30f,
                             1e-3f,
                             9999.0f,
                             1e6f,
                             std::numeric_limits<float>::infinity(),
                             std::numeric_limits<float>::quiet_NaN()};
  // Multiples of 0.75 up to 1500 are exact in float, so the sweep itself adds no rounding.
  for (int i = 0; i <= 2000; ++i) nits.push_back(i * 0.75f);
  for (size_t points = 0; points <= 9; ++points) {
    std::vector<float> in;
    std::vector<float> out_dim;
    std::vector<float> out_bright;
    for (size_t i = 0; i < points; ++i) {
      // A single point would otherwise divide 0 by 0; it is placed at 1 instead.
      const float x = points == 1 ? 1.0f : static_cast<float>(i) / static_cast<float>(points - 1);
      in.push_back(x * 1.25f);
      // The i % 3 term adds 0, 0.01 or 0.02 in turn, so the points do not lie on a smooth
      // parabola.
      out_dim.push_back(x * x * 0.9f + 0.01f * static_cast<float>(i % 3));
      out_bright.push_back(std::sqrt(x) * 1.1f);
    }
    CorvoAmbientTmParams params;
    // The inputs are copied here because the next call moves them away; both entries need the same
    // list.
    params.AddTuningLut(100, 50, 600, 1.05f, std::vector<float>(in), std::move(out_dim));
    params.AddTuningLut(1000, 200, 900, 1.2f, std::move(in), std::move(out_bright));
    float target = 700;
    // 300 lux lies between the two entries, so both take part in the blend. The call must succeed
    // even when the entries have no control points, and it has to come before the curves are read.
    ASSERT_EQ(params.GenerateAmbientRangeCurves(300, target), 0);
    Fingerprint f;
    for (const Lut1dXY* c : {&params.LowerCurve(), &params.UpperCurve(), &params.BlendedCurve()}) {
      f.Add(c->Xs().data(), c->Xs().size());
      f.Add(c->Ys().data(), c->Ys().size());
    }
    // The look-up overwrites its buffer, so each round works on a copy and nits stays intact for
    // the next.
    std::vector<float> looked_up = nits;
    params.LookupWithTargetCode(looked_up.data(), looked_up.size(),
                                params.LookupTargetCode(target));
    f.Add(looked_up.data(), looked_up.size());
    EXPECT_EQ(f.Value(), want[points]) << points << " control points";
  }
}

// The interpolation error as its definition gives it: the weighted distance
// of the samples from the chord between the interval's ends.
double ChordError(const std::vector<double>& samples, uint64_t max_in, uint32_t a, uint32_t b) {
  constexpr double kStep = 8192;
  // The width is counted in whole steps and the start is rounded down separately. For [4096,
  // 16384] that gives n = 12288 / 8192 = 1 and ia = 0, so samples 0 and 1 are used although the
  // end lies on sample 2.
  const uint32_t n = (b - a) / 8192;
  const uint32_t ia = a / 8192;
  double err = 0;
  // An interval shorter than one step has no chord; without this return the division by n below
  // would be 0 / 0.
  if (n == 0) return err;
  const double ya = samples[ia];
  const double yb = samples[ia + n];
  // The ends are included, as rounding can leave the chord's last point a bit away from yb.
  for (uint32_t j = 0; j <= n; ++j) {
    // The weight falls from e at code 0 to exp(-15) at max_in, so errors in dark inputs count
    // most.
    const double w =
        std::exp(1.0 + (-16.0 * static_cast<double>(ia + j) * kStep) / static_cast<double>(max_in));
    // Multiplying before dividing decides the last bit, and the result is compared bit for bit.
    const double line = ya + (yb - ya) * static_cast<double>(j) / static_cast<double>(n);
    err += w * kStep * std::fabs(line - samples[ia + j]);
  }
  return err;
}

TEST(ToneCurveIdentityTest, InterpErrorOfAnyIntervalAskedTwice) {
  std::vector<double> samples(2049);
  for (size_t i = 0; i < samples.size(); ++i) samples[i] = 1.0 + std::cos(i * 0.01) * 0.5;
  // No fit runs on this generator, so the first round asks for each interval before anything else
  // has.
  PosXYGenerator<33, double, 8192> gen(kMaxIn, samples);
  // Intervals a fit builds (power-of-two widths) and others: widths of 3 and
  // 5 steps, ends off the sample grid, an empty and a whole-curve interval.
  const std::vector<std::pair<uint32_t, uint32_t>> intervals = {{0, 8192},
                                                                {0, 524288},
                                                                {524288, 1048576},
                                                                {8192, 8192 * 3},
                                                                {8192, 8192 * 4},
                                                                {8192 * 3, 8192 * 8},
                                                                {4096, 8192 * 2},
                                                                {8192, 8192 + 12288},
                                                                {8192 * 7, 8192 * 7},
                                                                {0, kMaxIn},
                                                                {kMaxIn - 8192, kMaxIn}};
  // The second round repeats the same questions, so an answer that was remembered must equal one
  // that was computed.
  for (int round = 0; round < 2; ++round) {
    for (const auto& [a, b] : intervals) {
      const double got = gen.GetInterpError(a, b);
      const double want = ChordError(samples, kMaxIn, a, b);
      // Comparing bytes is stricter than ==, which would accept 0.0 for -0.0.
      EXPECT_EQ(std::memcmp(&got, &want, sizeof(got)), 0)
          << "round " << round << " [" << a << ", " << b << "]: " << got << " vs " << want;
    }
  }
}

}  // namespace
}  // namespace lumetra::colormath
