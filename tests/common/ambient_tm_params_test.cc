/*
 * Tests tone mapping curves chosen by ambient light. Tuning entries, keyed by lux, go in through
 * AddTuningLut. GenerateAmbientRangeCurves then picks the entries around a lux, samples and blends
 * their curves, and clamps the caller's target luminance in place. The lookups map luminances
 * through the result, so a test generates curves before it expects a lookup to change anything.
 * Several cases check what survives a repeated call, a refusal or a reset, because the object
 * keeps its curves between calls.
 */
#include "common/ambient_tm_params.h"

#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <cstdint>
#include <limits>
#include <vector>

#include "support/log_capture.h"

namespace lumetra::colormath {
namespace {

using Points = std::vector<float>;

// Taking the points by value lets the tests pass brace lists, which are then moved into the call.
void Add(CorvoAmbientTmParams& params, float lux, float nits_min, float nits_max, float gain,
         Points in, Points out) {
  params.AddTuningLut(lux, nits_min, nits_max, gain, std::move(in), std::move(out));
}

// Three entries: identity curves at 10 and 100 lux, the line y = x/2 at 1000.
CorvoAmbientTmParams ThreeEntries() {
  // The luminance ranges and gains differ from entry to entry, so a result shows which entries it
  // came from. The different third curve makes a blend distinguishable from the identity.
  CorvoAmbientTmParams params;
  Add(params, 10, 100, 200, 0.1f, {0, 1}, {0, 1});
  Add(params, 100, 200, 400, 0.2f, {0, 1}, {0, 1});
  Add(params, 1000, 300, 1300, 1.1f, {0, 1}, {0, 0.5f});
  return params;
}

// The control points are those of a Bezier curve, sampled at 41 values of t in steps of about
// 0.025. Sample 20 is therefore the middle, t = 0.5.
TEST(CorvoAmbientTmParamsTest, BezierSamplingOfTwoAndThreeControlPoints) {
  CorvoAmbientTmParams line;
  Add(line, 0, 0, 1000, 0, {0, 1}, {0, 1});
  float target = 500;
  ASSERT_EQ(line.GenerateAmbientRangeCurves(0, target), 0);
  const Lut1dXY& curve = line.LowerCurve();
  ASSERT_EQ(curve.Size(), 41u);
  // Exact equality holds here because x and y have the same control points and go through the same
  // arithmetic.
  for (size_t i = 0; i < curve.Size(); ++i) EXPECT_EQ(curve.Xs()[i], curve.Ys()[i]) << i;
  // The single-precision accumulation of t stops just short of 1.
  EXPECT_FLOAT_EQ(static_cast<float>(curve.Xs().back()), 0.99999958f);
  EXPECT_LT(curve.Xs().back(), 1.0);

  CorvoAmbientTmParams bent;
  Add(bent, 0, 0, 1000, 0, {0, 0.5f, 1}, {0, 0.8f, 1});
  ASSERT_EQ(bent.GenerateAmbientRangeCurves(0, target), 0);
  ASSERT_EQ(bent.LowerCurve().Size(), 41u);
  // With three points the weights at t = 0.5 are 0.25, 0.5 and 0.25. So x = 0.5 * 0.5 + 0.25 * 1 =
  // 0.5 and y = 0.5 * 0.8 + 0.25 * 1 = 0.65.
  EXPECT_FLOAT_EQ(static_cast<float>(bent.LowerCurve().Xs()[20]), 0.5f);
  EXPECT_FLOAT_EQ(static_cast<float>(bent.LowerCurve().Ys()[20]), 0.65f);

  CorvoAmbientTmParams none;
  // An entry without control points is accepted and yields a single sample at x = 0, not an empty
  // curve.
  Add(none, 0, 0, 1000, 0, {}, {});
  ASSERT_EQ(none.GenerateAmbientRangeCurves(0, target), 0);
  EXPECT_EQ(none.LowerCurve().Size(), 1u);
  EXPECT_EQ(none.LowerCurve().Xs()[0], 0);
}

TEST(CorvoAmbientTmParamsTest, AddTuningLutIgnoresMalformedEntriesAndKeepsTheFirstOfALux) {
  CorvoAmbientTmParams params;
  // The four refused entries have, in turn, ten control points, input and output lists of
  // different lengths, an infinite coordinate, and a lux that is not a number. A refused entry
  // does not set the changed flag either.
  Add(params, 10, 1, 2, 0, Points(10, 0.5f), Points(10, 0.5f));
  Add(params, 10, 1, 2, 0, {0, 0.3f, 0.6f, 1}, {0, 0.3f, 1});
  Add(params, 10, 1, 2, 0, {0, std::numeric_limits<float>::infinity()}, {0, 1});
  Add(params, std::numeric_limits<float>::quiet_NaN(), 1, 2, 0, {0, 1}, {0, 1});
  EXPECT_TRUE(params.Empty());
  EXPECT_FALSE(params.Changed());

  Add(params, 10, 1, 2, 0.5f, {0, 1}, {0, 1});
  float target = 5;
  ASSERT_EQ(params.GenerateAmbientRangeCurves(10, target), 0);
  ASSERT_TRUE(params.Valid());

  // A second entry for 10 lux does not replace the stored one, yet it still invalidates the
  // generated curves and sets the changed flag. The maximum of 2 and the output points {0, 1}
  // below are those of the first entry.
  Add(params, 10, 100, 200, 0.9f, {0, 1}, {0, 0.5f});
  EXPECT_FALSE(params.Valid());
  EXPECT_TRUE(params.Changed());
  ASSERT_EQ(params.TuningLuts().size(), 1u);
  EXPECT_EQ(params.TuningLuts().at(10).nits_max, 2);
  EXPECT_EQ(params.TuningLuts().at(10).output_points, (Points{0, 1}));
}

// The blend weight is logarithmic in lux, but the luminance range and the gain are linear. At 500
// lux between 100 and 1000 the weight is log10(500 / 100) / log10(1000 / 100) = 0.69897. The
// linear fraction is 400 / 900, which gives a range of about 244.4 to 800 and a gain of 0.6.
TEST(CorvoAmbientTmParamsTest, BracketsBlendWeightAndNitsRange) {
  struct Case {
    float lux;
    float lower_lux;
    float upper_lux;
    float weight;
    float nits_min;
    float nits_max;
    float gain;
  } cases[] = {
      {5, 10, 10, 1, 100, 200, 0.1f},  // at or below the first entry
      {10, 10, 10, 1, 100, 200, 0.1f},
      {50, 100, 100, 1, 200, 400, 0.2f},  // between the first two: the second alone
      {100, 100, 100, 1, 200, 400, 0.2f},
      {500, 100, 1000, 0.69897f, 200 + 100 * 400.0f / 900, 400 + 900 * 400.0f / 900,
       0.2f + 0.9f * 400.0f / 900},
      {1000, 1000, 1000, 1, 300, 1300, 1.1f},
      {2000, 1000, 1000, 1, 300, 1300, 1.1f},  // above the last entry
  };
  for (const auto& c : cases) {
    // A fresh object for each case keeps curves and brackets of the previous lux out of the
    // result.
    CorvoAmbientTmParams params = ThreeEntries();
    float target = 250;
    ASSERT_EQ(params.GenerateAmbientRangeCurves(c.lux, target), 0) << c.lux;
    EXPECT_TRUE(params.Valid());
    EXPECT_EQ(params.LowerLux(), c.lower_lux) << c.lux;
    EXPECT_EQ(params.UpperLux(), c.upper_lux) << c.lux;
    EXPECT_NEAR(params.Weight(), c.weight, 1e-5) << c.lux;
    EXPECT_FLOAT_EQ(params.NitsMin(), c.nits_min) << c.lux;
    EXPECT_FLOAT_EQ(params.NitsMax(), c.nits_max) << c.lux;
    EXPECT_FLOAT_EQ(params.GainFactor(), c.gain) << c.lux;
    // The target is an in-out argument. Starting from 250, it becomes 200 at 5 lux, where the
    // range is 100 to 200, stays 250 at 50 lux, and becomes 300 at 1000 lux.
    EXPECT_FLOAT_EQ(target, std::clamp(250.0f, c.nits_min, c.nits_max)) << c.lux;
  }
}

TEST(CorvoAmbientTmParamsTest, SameBracketsKeepTheBlendedCurveOfTheFirstCall) {
  CorvoAmbientTmParams params = ThreeEntries();
  float target = 500;
  ASSERT_EQ(params.GenerateAmbientRangeCurves(500, target), 0);
  const Lut1dXY& blended = params.BlendedCurve();
  ASSERT_EQ(blended.Size(), 41u);
  // Identity blended with y = x/2 at weight log10(5).
  const double w = std::log10(5.0);
  // The blend is y = (1 - w) * x + w * x / 2 = x * (1 - w / 2), about 0.65 * x. Dividing by the
  // sampled x is needed because the last sample lies just short of 1.
  EXPECT_NEAR(blended.Ys()[40] / blended.Xs()[40], 1 - w / 2, 1e-6);
  // This must be a copy: blended refers to the curve inside params and would follow a later
  // rebuild.
  const Lut1dXY first = blended;

  // 600 lux has the same brackets, 100 and 1000. The weight moves to log10(6) and the maximum
  // luminance to 900, while the blended curve stays the one made at 500 lux.
  ASSERT_EQ(params.GenerateAmbientRangeCurves(600, target), 0);
  EXPECT_NEAR(params.Weight(), std::log10(6.0), 1e-6);
  EXPECT_FLOAT_EQ(params.NitsMax(), 400 + 900 * 500.0f / 900);
  EXPECT_EQ(params.BlendedCurve(), first);

  // A new bracket rebuilds the blend.
  ASSERT_EQ(params.GenerateAmbientRangeCurves(50, target), 0);
  EXPECT_NEAR(params.BlendedCurve().Ys()[40], params.BlendedCurve().Xs()[40], 1e-7);
}

TEST(CorvoAmbientTmParamsTest, ShorterUpperCurveEndsTheBlend) {
  CorvoAmbientTmParams params;
  Add(params, 10, 100, 200, 0, {0, 1}, {0, 1});
  Add(params, 100, 100, 200, 0, {0, 1}, {0, 1});
  Add(params, 1000, 100, 200, 0, {}, {});
  float target = 150;
  // The blend has as many samples as the shorter of the two curves: 41 against 1 gives 1.
  ASSERT_EQ(params.GenerateAmbientRangeCurves(500, target), 0);
  EXPECT_EQ(params.LowerCurve().Size(), 41u);
  EXPECT_EQ(params.UpperCurve().Size(), 1u);
  EXPECT_EQ(params.BlendedCurve().Size(), 1u);
}

TEST(CorvoAmbientTmParamsTest, RefusalsLeaveLookupPassingThrough) {
  CorvoAmbientTmParams params;
  float target = 300;
  EXPECT_EQ(params.GenerateAmbientRangeCurves(100, target), -22);
  EXPECT_FALSE(params.Valid());
  EXPECT_EQ(params.Lookup(123, 300, 0), 123);

  // A negative bracket.
  Add(params, -5, 0, 100, 0, {0, 1}, {0, 1});
  // -10 lies below the first entry, so both brackets would be -5. The refusal comes before the
  // target is clamped, or 300 would have become 100.
  EXPECT_EQ(params.GenerateAmbientRangeCurves(-10, target), -22);
  EXPECT_EQ(target, 300);

  // A lux that is not a number cannot be bracketed.
  CorvoAmbientTmParams three = ThreeEntries();
  ASSERT_EQ(three.GenerateAmbientRangeCurves(500, target), 0);
  test::LogCapture logs;
  // The refusal also withdraws the curves generated at 500 lux: the object is no longer valid and
  // lookups return their input.
  EXPECT_EQ(three.GenerateAmbientRangeCurves(std::numeric_limits<float>::quiet_NaN(), target), -22);
  EXPECT_TRUE(logs.Contains(android::base::ERROR, "ambient lux is not a number error: -22"));
  EXPECT_FALSE(three.Valid());
  EXPECT_EQ(three.Lookup(77, 300, 0), 77);
}

TEST(CorvoAmbientTmParamsTest, LookupThroughTheIdentityKeepsLuminances) {
  CorvoAmbientTmParams params;
  // The lookup works on PQ codes relative to the target's code, so the target itself sits at 1.
  // Control points up to 1.5 keep that position inside the sampled curve, which for {0, 1} would
  // end just before it.
  Add(params, 100, 100, 1000, 0, {0, 0.5f, 1.5f}, {0, 0.5f, 1.5f});
  float target = 600;
  ASSERT_EQ(params.GenerateAmbientRangeCurves(100, target), 0);
  for (float nits : {1.0f, 50.0f, 300.0f, 600.0f}) {
    EXPECT_NEAR(params.Lookup(nits, 600, 0), nits, nits * 2e-4) << nits;
  }
  // The target is clamped into the range first: 5000 stands for 1000.
  EXPECT_NEAR(params.Lookup(1000, 5000, 0), 1000, 0.2);
  EXPECT_EQ(params.Lookup(std::numeric_limits<float>::infinity(), 600, 0),
            std::numeric_limits<float>::infinity());
  // A negative luminance has no PQ code: the decoding of the resulting NaN
  // through Power gives 0 nits.
  EXPECT_EQ(params.Lookup(-5, 600, 0), 0);
}

TEST(CorvoAmbientTmParamsTest, LookupDarkensThroughALowerCurve) {
  CorvoAmbientTmParams params;
  Add(params, 100, 100, 1000, 0, {0, 1}, {0, 0.5f});
  float target = 500;
  ASSERT_EQ(params.GenerateAmbientRangeCurves(100, target), 0);
  // The curve halves the PQ code relative to the target's own code.
  auto pq = [](double nits) {
    const double p = std::pow(nits / 10000, 0.1593017578125);
    return std::pow((0.8359375 + 18.8515625 * p) / (1 + 18.6875 * p), 78.84375);
  };
  // Clamping the numerator at 0 keeps a tiny code from giving pow a negative base, which would
  // result in NaN.
  auto pq_inv = [](double e) {
    const double p = std::pow(e, 1 / 78.84375);
    return 10000 *
           std::pow(std::max(p - 0.8359375, 0.0) / (18.8515625 - 18.6875 * p), 1 / 0.1593017578125);
  };
  for (float nits : {10.0f, 200.0f, 500.0f}) {
    // For a straight line the target's code cancels out, so the expected value is the luminance at
    // half the input's PQ code. It is computed in double, apart from the class, hence the relative
    // tolerance.
    const double want = pq_inv(pq(nits) / pq(500) * 0.5 * pq(500));
    EXPECT_NEAR(params.Lookup(nits, 500, 0), want, want * 1e-3) << nits;
  }
}

TEST(CorvoAmbientTmParamsTest, ResetDropsTheTuning) {
  CorvoAmbientTmParams params = ThreeEntries();
  float target = 500;
  ASSERT_EQ(params.GenerateAmbientRangeCurves(500, target), 0);
  const Lut1dXY blended = params.BlendedCurve();
  // Reset empties the tuning and both bracket curves but leaves the blended curve and the valid
  // flag. Valid() alone therefore does not tell that a lookup will map anything; without tuning it
  // returns its input.
  params.Reset();
  EXPECT_TRUE(params.Empty());
  EXPECT_TRUE(params.LowerCurve().Empty());
  EXPECT_TRUE(params.UpperCurve().Empty());
  EXPECT_EQ(params.BlendedCurve(), blended);
  EXPECT_TRUE(params.Valid());
  EXPECT_EQ(params.Lookup(321, 500, 0), 321);

  // The same lux again after a reset rebuilds the curves.
  Add(params, 1000, 300, 1300, 1.1f, {0, 1}, {0, 1});
  ASSERT_EQ(params.GenerateAmbientRangeCurves(1000, target), 0);
  EXPECT_EQ(params.LowerCurve().Size(), 41u);
}

TEST(CorvoAmbientTmParamsTest, BatchLookupEqualsSingleLookupsBitForBit) {
  CorvoAmbientTmParams params;
  Add(params, 10, 200, 800, 1.0f, {0, 0.3f, 0.7f, 1.2f}, {0, 0.35f, 0.75f, 1.1f});
  Add(params, 1000, 400, 1000, 1.0f, {0, 0.3f, 0.7f, 1.2f}, {0, 0.5f, 0.9f, 1.1f});
  Add(params, 10000, 500, 1000, 1.0f, {0, 0.3f, 0.7f, 1.2f}, {0, 0.6f, 1.9f, 40.0f});
  constexpr float kInf = std::numeric_limits<float>::infinity();
  // The four values reach different paths: the first entry alone at 5 lux, the second alone at
  // 300, a blend of the last two at 5000, and the last alone at 20000.
  for (float lux : {5.0f, 300.0f, 5000.0f, 20000.0f}) {
    float target = 600;
    ASSERT_EQ(params.GenerateAmbientRangeCurves(lux, target), 0);
    const float code = params.LookupTargetCode(target);
    // Signed zeros, negative, tiny, infinite and NaN inputs come first, followed by a sweep from 0
    // to 10000 in steps of 2.5.
    std::vector<float> nits = {0.0f,  -0.0f,  -5.0f,   1e-30f,
                               0.01f, 600.0f, 9999.0f, 10000.0f,
                               1e6f,  kInf,   -kInf,   std::numeric_limits<float>::quiet_NaN()};
    for (int i = 0; i <= 4000; ++i) nits.push_back(i * 2.5f);
    // The batch lookup overwrites its buffer, so nits keeps the inputs for the single lookups.
    std::vector<float> batch = nits;
    params.LookupWithTargetCode(batch.data(), batch.size(), code);
    for (size_t i = 0; i < nits.size(); ++i) {
      const float single = params.LookupWithTargetCode(nits[i], code);
      // NaN results are compared by kind, since their bits may differ. The others are compared by
      // bits because == would take 0.0 and -0.0 as equal.
      if (std::isnan(single)) {
        EXPECT_TRUE(std::isnan(batch[i])) << nits[i];
      } else {
        EXPECT_EQ(std::bit_cast<uint32_t>(batch[i]), std::bit_cast<uint32_t>(single))
            << "lux " << lux << " nits " << nits[i];
      }
    }
  }
  // Without tuning data the luminances pass through.
  const CorvoAmbientTmParams empty;
  std::vector<float> nits = {1.0f, 500.0f};
  empty.LookupWithTargetCode(nits.data(), nits.size(), 0.5f);
  EXPECT_EQ(nits, (std::vector<float>{1.0f, 500.0f}));
}

}  // namespace
}  // namespace lumetra::colormath
