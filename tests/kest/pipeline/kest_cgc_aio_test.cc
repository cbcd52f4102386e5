/*
 * Checks the generator that folds a chain of colour steps into one 17x17x17 CGC and hands it to a
 * stage through the stage's record. A test sets the matrices and the readiness on an Aio, then
 * Frame() passes the CGC inputs and asks for the result. Reference() composes the expected chain
 * independently, and the encoded results are compared exactly. Gamma mode wraps the chain in a
 * decode and an encode, linear mode does not. The stage belongs to the fixture, so several Aio
 * objects in one test write to the same record. The remaining tests cover the degamma curve, the
 * settings and the dump.
 */
#include "kest/pipeline/kest_cgc_aio.h"

#include <android-base/properties.h>
#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <limits>
#include <memory>
#include <new>
#include <string>
#include <vector>

#include "stages/tavo/tavo_seg_flex_tf.h"
#include "support/log_capture.h"

namespace lumetra::kest {
namespace {

using android::base::DEBUG;
using android::base::ERROR;
using android::base::WARNING;
using test::LogCapture;

using Aio = KestCgcAio<ILumetraTavo>;
using Lut = Aio::Lut;
using Matrix = Aio::Matrix;
using CgcConfigType = Aio::CgcConfigType;
using CgcPtr = Aio::CgcPtr;
using DegammaConfigType = Aio::DegammaConfigType;

constexpr Matrix kIdentity = Aio::kIdentity;
// The composer's layout: element 4c + r is row r, column c.
constexpr Matrix kLinearMatrix = {0.9f,  0.05f, 0.02f, 0, 0.08f, 0.92f, 0.03f, 0,
                                  0.02f, 0.03f, 0.95f, 0, 0,     0,     0,     1};
// Element 12 is row 0 of column 3, so 0.01 is an offset added to the first channel.
constexpr Matrix kSceneMatrix = {0.8f, 0.1f, 0.1f, 0, 0.1f,  0.7f, 0.1f, 0,
                                 0.1f, 0.2f, 0.8f, 0, 0.01f, 0,    0,    1};

float Decode(float x) { return powf(x, 2.2f); }
// The exponent is computed in double and then rounded to float. The results are compared exactly,
// so a different rounding here could make them differ.
float Encode(float x) { return powf(x, static_cast<float>(1.0 / 2.2)); }

// A CGC whose node (r, g, b) holds f(r/16, g/16, b/16), values in [0, 1].
std::shared_ptr<CgcConfigType> MakeCgc(
    const marl::MarlCgc& stage, const std::function<void(const float in[3], float out[3])>& f) {
  // Blue runs fastest and v moves three floats per node, so node (1, 0, 2) starts at float (289 +
  // 0 + 2) * 3 = 873.
  Lut lut;
  float* v = lut.Data();
  for (size_t r = 0; r < 17; ++r) {
    for (size_t g = 0; g < 17; ++g) {
      for (size_t b = 0; b < 17; ++b, v += 3) {
        const float in[3] = {r / 16.0f, g / 16.0f, b / 16.0f};
        f(in, v);
      }
    }
  }
  // EXPECT rather than ASSERT, because a gtest ASSERT cannot be used in a function that returns a
  // value.
  auto config = std::make_shared<CgcConfigType>();
  EXPECT_EQ(stage.PopulateFromNormalizedLut3d(*config, lut), 0);
  return config;
}

// Distinct, channel-mixing CGCs.
std::function<void(const float*, float*)> Mix(float a, float b) {
  // Mix(0.3, 0.2) turns (1, 0, 0) into (0.7, 0, 0.3). The weights add up to 1, so values stay in
  // [0, 1], and the square root makes the mapping non-linear, so that a wrong order of steps
  // shows.
  return [a, b](const float in[3], float out[3]) {
    out[0] = (1 - a) * in[0] + a * in[1];
    out[1] = (1 - b) * in[1] + b * in[2];
    out[2] = std::sqrt(in[2]) * (1 - a) + a * in[0];
  };
}

// The inputs of a generation and the steps of the chain they must give.
enum Step { kD, kM, kS, kMS, kP, kA, kV, kC, kEncode };

// The CGCs are unrelated to each other; in particular cgc_p_ is not the combination of cgc_a_ and
// cgc_c_. A result therefore tells whether the generator took the pre-combined CGC or composed the
// single ones.
class KestCgcAioTest : public ::testing::Test {
 protected:
  KestCgcAioTest() {
    cgc_p_ = MakeCgc(stage_, Mix(0.3f, 0.2f));
    cgc_a_ = MakeCgc(stage_, Mix(0.1f, 0.15f));
    cgc_v_ = MakeCgc(stage_, Mix(0.05f, 0.4f));
    cgc_c_ = MakeCgc(stage_, Mix(0.2f, 0.05f));
    cgc_g_ = MakeCgc(stage_, Mix(0.25f, 0.25f));
    lm_config_ = std::make_shared<Aio::LmConfigType>();
    EXPECT_EQ(lm_stage_.PopulateHalMatrix4x4(*lm_config_, kLinearMatrix), 0);
  }

  // Decodes a stage configuration back to normalized values. The configuration is dereferenced, so
  // it must not be null.
  Lut Norm(const CgcPtr& config) const {
    Lut lut;
    stage_.OutputToNormalizedLut3d(*config, lut);
    return lut;
  }

  // The chain composed step by step with the 3D LUT engine, encoded for the
  // stage.
  CgcConfigType Reference(const Aio& aio, const std::vector<Step>& steps) const {
    // Starts from the identity. Each Combine puts its step after the chain so far, with cur as
    // both input and result.
    Lut cur{Lut::Function([](float v) { return v; })};
    for (size_t i = 0; i < steps.size(); ++i) {
      switch (steps[i]) {
        case kD:
          // Replaces cur instead of combining with it, so kD is right only as the first step.
          cur = Lut(Lut::Function(Decode));
          break;
        case kM:
          cur.Combine(aio.ColorspaceMatrix(), cur);
          break;
        case kS:
          cur.Combine(aio.SceneMatrix(), cur);
          break;
        case kMS:
          // The two matrices are multiplied first and applied in one step. Two Combines could
          // round differently, and the comparison is exact.
          cur.Combine(colormath::Mat4x4Util::Mul(aio.ColorspaceMatrix(), aio.SceneMatrix()), cur);
          break;
        case kP:
          EXPECT_EQ(cur.Combine(Norm(cgc_p_), cur), 0);
          break;
        case kA:
          // A chain that starts with this CGC, as in linear mode, takes its nodes as they are and
          // does not interpolate them over the identity.
          if (i == 0) {
            cur = Norm(cgc_a_);
          } else {
            EXPECT_EQ(cur.Combine(Norm(cgc_a_), cur), 0);
          }
          break;
        case kV:
          if (i == 0) {
            cur = Norm(cgc_v_);
          } else {
            EXPECT_EQ(cur.Combine(Norm(cgc_v_), cur), 0);
          }
          break;
        case kC:
          EXPECT_EQ(cur.Combine(Norm(cgc_c_), cur), 0);
          break;
        case kEncode:
          cur.Combine(Lut::Function(Encode), cur);
          break;
      }
    }
    // The comparison is made on the encoded configuration, so the reference has to pass through
    // the same encoder.
    CgcConfigType out{};
    EXPECT_EQ(stage_.PopulateFromNormalizedLut3d(out, cur), 0);
    return out;
  }

  // One frame as the pipeline drives it.
  int Frame(Aio& aio, const CgcPtr& p, const CgcPtr& a, const CgcPtr& v, const CgcPtr& c,
            const CgcPtr& g = nullptr) {
    // The inputs must be in place before EnableCgcAio, which generates from them when something
    // has changed. Its result is returned unchecked so that a test can expect a failure; the
    // setters have to succeed.
    EXPECT_EQ(aio.SetCgcConfig(stage_, p), 0);
    EXPECT_EQ(aio.SetPreLmCgcs(stage_, a, v), 0);
    EXPECT_EQ(aio.SetPostLmCgc(stage_, c), 0);
    return aio.EnableCgcAio(stage_, g);
  }

  // New for each test, but shared by the Aio objects within one, so its record can still show what
  // an earlier block left there.
  marl::MarlCgc stage_{marl::MarlCgc::kPipelineBitDepth, marl::MarlCgc::kPipelineMaxValue};
  Aio::LmStage lm_stage_{marl::kDqeMatrixCoeffFormat, marl::kLinearMatrixOffsetFormat};
  std::shared_ptr<Aio::LmConfigType> lm_config_;
  // In Frame()'s order these are the pre-combined CGC, the two pre-LM CGCs (adaptive and comfort
  // view) and the post-LM calibration CGC. The last one is the factory CGC given to EnableCgcAio.
  CgcPtr cgc_p_, cgc_a_, cgc_v_, cgc_c_, cgc_g_;
};

TEST_F(KestCgcAioTest, ConstructionState) {
  Aio aio;
  EXPECT_EQ(aio.Mode(), Aio::kGammaIo);
  // Without a change EnableCgcAio has nothing to generate; NothingGeneratedWithoutAChange shows
  // the error this gives on a new object.
  EXPECT_FALSE(aio.Dirty());
  EXPECT_FALSE(aio.LinearReady());
  EXPECT_EQ(aio.SceneMatrix(), kIdentity);
  EXPECT_EQ(aio.ColorspaceMatrix(), kIdentity);
  EXPECT_EQ(aio.Cache().Capacity(), 60u);
  EXPECT_EQ(aio.Cache().Size(), 0u);
  EXPECT_TRUE(aio.Degamma2p2() == Lut(Lut::Function(Decode)));
  EXPECT_EQ(aio.CgcAio(), nullptr);
}

struct GammaCase {
  const char* name;
  // Which of the fixture's CGCs are passed; a false flag passes null.
  bool p, a, v, c;
  // Whether lm_config_ and kSceneMatrix are set; otherwise both matrices are the identity.
  bool m, s;
  std::vector<Step> chain;
  const char* warning;  // a WARNING the generation logs, or null
};

// The pre-combined CGC replaces kA and kC just where a linear matrix is set, the scene matrix is
// the identity and there is no comfort view. With neither pre-LM CGC the two matrices are merged
// into kMS, and otherwise they stay separate steps.
TEST_F(KestCgcAioTest, GammaPathsMatchTheChainStepByStep) {
  // The flags follow the struct's order p, a, v, c, m, s. The row "pre-combined with LM" thus sets
  // p, a, c and m and expects kP in place of kA and kC. A chain may list kS although s is false;
  // the step then applies the identity.
  const std::vector<GammaCase> cases = {
      {"nothing", false, false, false, false, false, false, {kD, kEncode}, "no post-LM cgc"},
      {"calibration only", false, false, false, true, false, false, {kD, kC, kEncode}, nullptr},
      {"calibration, both matrices",
       false,
       false,
       false,
       true,
       true,
       true,
       {kD, kMS, kC, kEncode},
       nullptr},
      {"matrices, no CGC",
       false,
       false,
       false,
       false,
       true,
       true,
       {kD, kMS, kEncode},
       "no post-LM cgc"},
      {"pre-combined with LM",
       true,
       true,
       false,
       true,
       true,
       false,
       {kD, kM, kP, kEncode},
       nullptr},
      {"pre-combined unused without LM",
       true,
       true,
       false,
       true,
       false,
       false,
       {kD, kA, kC, kEncode},
       nullptr},
      {"no pre-combined with LM",
       false,
       true,
       false,
       true,
       true,
       false,
       {kD, kM, kA, kC, kEncode},
       "no precombined { cgc_adpt --> cgc_cal }"},
      {"full chain",
       true,
       true,
       true,
       true,
       true,
       true,
       {kD, kM, kA, kV, kS, kC, kEncode},
       nullptr},
      {"full chain without LM",
       true,
       true,
       true,
       true,
       false,
       true,
       {kD, kA, kV, kS, kC, kEncode},
       nullptr},
      {"scene matrix with adaptive",
       true,
       true,
       false,
       true,
       false,
       true,
       {kD, kA, kS, kC, kEncode},
       nullptr},
      {"comfort view and calibration with LM",
       false,
       false,
       true,
       true,
       true,
       false,
       {kD, kM, kV, kS, kC, kEncode},
       "pre-LM cgc not provided"},
      // Without a calibration CGC the rest of the chain still applies.
      {"adaptive without calibration",
       false,
       true,
       false,
       false,
       true,
       true,
       {kD, kM, kA, kS, kEncode},
       "no post-LM cgc, device not calibrated?"},
      {"comfort view alone",
       false,
       false,
       true,
       false,
       false,
       true,
       {kD, kV, kS, kEncode},
       "no post-LM cgc, device not calibrated?"},
  };
  for (const GammaCase& tc : cases) {
    SCOPED_TRACE(tc.name);
    // A new object per case, so that no cached result or remembered input carries over.
    Aio aio;
    ASSERT_EQ(aio.SetLinearMatrix(lm_stage_, tc.m ? lm_config_ : nullptr, nullptr), 0);
    aio.SetSceneMatrix(tc.s ? kSceneMatrix : kIdentity);
    aio.SetLinearReady(true);
    // Starts after the setters above, so the messages captured come from the frame itself.
    LogCapture capture;
    ASSERT_EQ(Frame(aio, tc.p ? cgc_p_ : nullptr, tc.a ? cgc_a_ : nullptr, tc.v ? cgc_v_ : nullptr,
                    tc.c ? cgc_c_ : nullptr),
              0);
    ASSERT_NE(aio.CgcAio(), nullptr);
    EXPECT_TRUE(*aio.CgcAio() == Reference(aio, tc.chain));
    // The stage points at the generator's own output, not at a copy.
    EXPECT_EQ(stage_.Record().config, aio.CgcAio().get());
    EXPECT_TRUE(stage_.Record().enable);
    EXPECT_TRUE(stage_.Record().dirty);
    // A null warning means that nothing is checked, not that the log must be free of warnings.
    if (tc.warning != nullptr) {
      EXPECT_TRUE(capture.Contains(WARNING, tc.warning));
    }
    EXPECT_FALSE(capture.ContainsSubstr(ERROR, "FIXME"));
    EXPECT_FALSE(aio.Dirty());
  }
}

// Decoding and encoding cancel out except for rounding. The tolerance is two steps of 1/16383,
// about 0.00012.
TEST_F(KestCgcAioTest, NoInputsGiveTheIdentityUpToRounding) {
  Aio aio;
  aio.SetLinearReady(true);
  ASSERT_EQ(Frame(aio, nullptr, nullptr, nullptr, nullptr), 0);
  CgcConfigType linear{};
  stage_.PopulateLinear(linear);
  const Lut got = Norm(aio.CgcAio());
  const Lut want = Norm(std::make_shared<CgcConfigType>(linear));
  for (size_t i = 0; i < Lut::kValueCount; ++i) {
    ASSERT_NEAR(got.Data()[i], want.Data()[i], 2.0f / 16383) << i;
  }
}

// The expected chains have no kD and no kEncode. In several cases a stored CGC goes to the stage
// as it is and nothing is generated, so CgcAio() stays null.
TEST_F(KestCgcAioTest, LinearModePaths) {
  {
    SCOPED_TRACE("adaptive, comfort view, scene matrix, calibration");
    Aio aio(Aio::kLinearIo);
    aio.SetLinearReady(true);
    aio.SetSceneMatrix(kSceneMatrix);
    ASSERT_EQ(Frame(aio, cgc_p_, cgc_a_, cgc_v_, cgc_c_), 0);
    EXPECT_TRUE(*aio.CgcAio() == Reference(aio, {kA, kV, kS, kC}));
    Aio without_cv(Aio::kLinearIo);
    without_cv.SetLinearReady(true);
    without_cv.SetSceneMatrix(kSceneMatrix);
    ASSERT_EQ(Frame(without_cv, cgc_p_, cgc_a_, nullptr, cgc_c_), 0);
    EXPECT_TRUE(*without_cv.CgcAio() == Reference(without_cv, {kA, kS, kC}));
  }
  {
    SCOPED_TRACE("not ready: the calibration CGC as it is");
    // Linear readiness is off on a new object. The scene matrix and the adaptive CGC are then
    // ignored, and the post-LM CGC itself goes to the stage.
    Aio aio(Aio::kLinearIo);
    aio.SetSceneMatrix(kSceneMatrix);
    ASSERT_EQ(Frame(aio, cgc_p_, cgc_a_, nullptr, cgc_c_), 0);
    EXPECT_EQ(stage_.Record().config, cgc_c_.get());
    EXPECT_EQ(aio.CgcAio(), nullptr);
    LogCapture capture;
    // Without a post-LM CGC there is nothing to show. The call returns -22 (-EINVAL on Linux) and
    // the record keeps the CGC of the frame before.
    EXPECT_EQ(Frame(aio, cgc_p_, cgc_a_, nullptr, nullptr), -22);
    EXPECT_TRUE(capture.Contains(ERROR, "factory linear 3d lut missing"));
    EXPECT_EQ(stage_.Record().config, cgc_c_.get());
  }
  {
    SCOPED_TRACE("identity scene matrix: the pre-combined CGC");
    Aio aio(Aio::kLinearIo);
    aio.SetLinearReady(true);
    ASSERT_EQ(Frame(aio, cgc_p_, cgc_a_, nullptr, cgc_c_), 0);
    EXPECT_EQ(stage_.Record().config, cgc_p_.get());
    // Without one the stage must not be enabled on nothing.
    LogCapture capture;
    // The adaptive and calibration CGCs are both given here, yet they are not combined as a
    // substitute for the missing one.
    EXPECT_EQ(Frame(aio, nullptr, cgc_a_, nullptr, cgc_c_), -22);
    EXPECT_TRUE(capture.Contains(ERROR, "pre-combined cgc missing"));
    EXPECT_EQ(stage_.Record().config, cgc_p_.get());
  }
  {
    // The stored CGCs stand for the chain only without a comfort view: with
    // one, it is composed in, before the scene matrix.
    SCOPED_TRACE("comfort view in the shortcuts");
    Aio not_ready(Aio::kLinearIo);
    not_ready.SetSceneMatrix(kSceneMatrix);
    ASSERT_EQ(Frame(not_ready, cgc_c_, nullptr, cgc_v_, cgc_c_), 0);
    EXPECT_TRUE(*not_ready.CgcAio() == Reference(not_ready, {kV, kS, kC}));
    EXPECT_EQ(stage_.Record().config, not_ready.CgcAio().get());
    Aio identity(Aio::kLinearIo);
    identity.SetLinearReady(true);
    ASSERT_EQ(Frame(identity, cgc_p_, cgc_a_, cgc_v_, cgc_c_), 0);
    // With an identity scene matrix the linear chain has no kS, unlike the gamma chains with a
    // comfort view.
    EXPECT_TRUE(*identity.CgcAio() == Reference(identity, {kA, kV, kC}));
  }
  {
    // Without an adaptive CGC the scene matrix still reaches the CGC.
    SCOPED_TRACE("no adaptive CGC");
    Aio aio(Aio::kLinearIo);
    aio.SetLinearReady(true);
    aio.SetSceneMatrix(kSceneMatrix);
    // With no adaptive CGC, the calibration CGC is also passed as the pre-combined one.
    ASSERT_EQ(Frame(aio, cgc_c_, nullptr, nullptr, cgc_c_), 0);
    EXPECT_TRUE(*aio.CgcAio() == Reference(aio, {kS, kC}));
  }
  {
    SCOPED_TRACE("missing inputs");
    Aio aio(Aio::kLinearIo);
    aio.SetLinearReady(true);
    aio.SetSceneMatrix(kSceneMatrix);
    LogCapture capture;
    EXPECT_EQ(Frame(aio, nullptr, cgc_a_, nullptr, nullptr), -22);
    EXPECT_TRUE(capture.Contains(ERROR, "missing calibration 3d lut"));
    EXPECT_TRUE(capture.Contains(ERROR, "failed to generate cgc_aio error: -22"));
    // The change stays pending after the failure, so a later frame tries again.
    EXPECT_TRUE(aio.Dirty());
  }
  {
    SCOPED_TRACE("the generator refuses when there is nothing to combine");
    Aio aio(Aio::kLinearIo);
    LogCapture capture;
    // Called directly, past the choices EnableCgcAio makes. It refuses both when not ready and
    // when ready but without inputs, which makes the two errors counted below.
    EXPECT_EQ(aio.UpdateLinearCgcAio(stage_), -22);
    aio.SetLinearReady(true);
    EXPECT_EQ(aio.UpdateLinearCgcAio(stage_), -22);
    EXPECT_EQ(capture.Count(ERROR), 2u);
    EXPECT_TRUE(capture.Contains(ERROR, "invalid linear_cgc_aio update"));
  }
}

TEST_F(KestCgcAioTest, UnknownModeFailsEveryGeneration) {
  // Neither of the two modes. The constructor accepts the value, and the failure appears at the
  // first generation.
  Aio aio(7);
  LogCapture capture;
  EXPECT_EQ(Frame(aio, nullptr, nullptr, nullptr, cgc_c_), -22);
  EXPECT_TRUE(capture.Contains(ERROR, "failed to generate cgc_aio error: -22"));
  EXPECT_EQ(stage_.Record().config, nullptr);
  std::string dump;
  aio.Dump(dump, false);
  EXPECT_NE(dump.find("\t\t\tMode: unknown\n"), std::string::npos);
}

TEST_F(KestCgcAioTest, GammaFactoryCgc) {
  {
    SCOPED_TRACE("identity matrices: taken as it is");
    Aio aio;
    aio.SetLinearReady(true);
    LogCapture capture;
    ASSERT_EQ(Frame(aio, cgc_c_, nullptr, nullptr, cgc_c_, cgc_g_), 0);
    EXPECT_EQ(stage_.Record().config, cgc_g_.get());
    EXPECT_TRUE(stage_.Record().enable);
    EXPECT_TRUE(capture.Contains(DEBUG, "use factory gamma space cgc"));
    EXPECT_EQ(aio.CgcAio(), nullptr);
    // The factory CGC bypasses the cache as well: not even a miss is counted.
    EXPECT_EQ(aio.Cache().Misses(), 0u);
  }
  {
    SCOPED_TRACE("a linear matrix: generated");
    Aio aio;
    ASSERT_EQ(aio.SetLinearMatrix(lm_stage_, lm_config_, nullptr), 0);
    // Readiness was not set on this object; gamma mode generates without it.
    ASSERT_EQ(Frame(aio, cgc_c_, nullptr, nullptr, cgc_c_, cgc_g_), 0);
    ASSERT_NE(aio.CgcAio(), nullptr);
    EXPECT_EQ(stage_.Record().config, aio.CgcAio().get());
    EXPECT_TRUE(*aio.CgcAio() == Reference(aio, {kD, kMS, kC, kEncode}));
  }
  {
    SCOPED_TRACE("a comfort-view CGC is not dropped");
    Aio aio;
    ASSERT_EQ(Frame(aio, cgc_c_, nullptr, cgc_v_, cgc_c_, cgc_g_), 0);
    ASSERT_NE(aio.CgcAio(), nullptr);
    EXPECT_EQ(stage_.Record().config, aio.CgcAio().get());
    EXPECT_TRUE(*aio.CgcAio() == Reference(aio, {kD, kV, kS, kC, kEncode}));
  }
  {
    SCOPED_TRACE("refused in linear mode");
    Aio aio(Aio::kLinearIo);
    LogCapture capture;
    // The factory CGC holds gamma-space values, so linear mode rejects it even though a
    // calibration CGC is present.
    EXPECT_EQ(Frame(aio, nullptr, nullptr, nullptr, cgc_c_, cgc_g_), -22);
    EXPECT_TRUE(capture.Contains(ERROR, "Invalid gamma22 factory cgc in linear 3d lut mode"));
  }
}

TEST_F(KestCgcAioTest, UnchangedInputsGenerateNothing) {
  Aio aio;
  aio.SetLinearReady(true);
  ASSERT_EQ(Frame(aio, cgc_p_, cgc_a_, nullptr, cgc_c_), 0);
  const CgcConfigType* first = aio.CgcAio().get();
  // Stands for the consumer having read the record, which clears the dirty flag. If the flag is
  // set later, a frame has raised it.
  stage_.Record().accessed_callback();
  ASSERT_FALSE(stage_.Record().dirty);
  for (int frame = 0; frame < 3; ++frame) {
    // The composer keeps sending the identity: no change, no look-up.
    EXPECT_FALSE(aio.SetSceneMatrix(kIdentity));
    ASSERT_EQ(Frame(aio, cgc_p_, cgc_a_, nullptr, cgc_c_), 0);
    EXPECT_EQ(aio.CgcAio().get(), first);
    EXPECT_EQ(stage_.Record().config, first);
    EXPECT_FALSE(stage_.Record().dirty);
    // The one miss is from the first frame. Unchanged inputs end before the cache is asked, so
    // there are no hits either.
    EXPECT_EQ(aio.Cache().Hits(), 0u);
    EXPECT_EQ(aio.Cache().Misses(), 1u);
  }
}

TEST_F(KestCgcAioTest, ReturningToEarlierInputsHitsTheCache) {
  // The settings are given explicitly, so the test does not depend on the process's properties.
  Aio aio(Aio::kGammaIo, CgcAioSettings{true, 0.01f});
  aio.SetLinearReady(true);
  ASSERT_EQ(Frame(aio, nullptr, nullptr, nullptr, cgc_c_), 0);
  const std::shared_ptr<CgcConfigType> first = aio.CgcAio();
  ASSERT_EQ(Frame(aio, nullptr, nullptr, cgc_v_, cgc_c_), 0);
  const std::shared_ptr<CgcConfigType> second = aio.CgcAio();
  EXPECT_NE(second, first);
  EXPECT_EQ(aio.Cache().Misses(), 2u);
  stage_.Record().accessed_callback();
  LogCapture capture;
  ASSERT_EQ(Frame(aio, nullptr, nullptr, nullptr, cgc_c_), 0);
  EXPECT_EQ(aio.CgcAio(), first);
  EXPECT_EQ(stage_.Record().config, first.get());
  // The configuration comes from the cache, but it differs from the one the stage had, so the
  // stage must be told to read it again.
  EXPECT_TRUE(stage_.Record().dirty);
  EXPECT_EQ(aio.Cache().Hits(), 1u);
  EXPECT_FALSE(capture.Contains(DEBUG, "Generate gamma_cgc_aio: enter"));
  std::string dump;
  aio.Dump(dump, false);
  // The first two frames missed and the third hit, which leaves two entries.
  EXPECT_NE(dump.find("cache size: 2, hit 1, miss 2, "), std::string::npos) << dump;
}

TEST_F(KestCgcAioTest, CacheEvictsTheLeastRecentlyUsedAtSixty) {
  Aio aio;
  aio.SetLinearReady(true);
  ASSERT_EQ(Frame(aio, nullptr, nullptr, nullptr, cgc_c_), 0);
  const std::shared_ptr<CgcConfigType> oldest = aio.CgcAio();
  // 59 more scene matrices fill the cache.
  Matrix m = kSceneMatrix;
  for (int i = 1; i < 60; ++i) {
    // Element 0 runs from 0.311 to 0.949 in steps of 0.011, just above the default threshold of
    // 0.01. A smaller step would be ignored and would add no entry.
    m[0] = 0.3f + 0.011f * static_cast<float>(i);
    m[5] = 0.5f;
    ASSERT_TRUE(aio.SetSceneMatrix(m));
    // The CGC inputs from the first frame are still set, so the changed scene matrix is enough for
    // a new generation.
    ASSERT_EQ(aio.EnableCgcAio(stage_, nullptr), 0);
  }
  EXPECT_EQ(aio.Cache().Size(), 60u);
  m[0] = 0.2f;
  ASSERT_TRUE(aio.SetSceneMatrix(m));
  ASSERT_EQ(aio.EnableCgcAio(stage_, nullptr), 0);
  EXPECT_EQ(aio.Cache().Size(), 60u);
  // The first combination was evicted: it is generated again.
  ASSERT_TRUE(aio.SetSceneMatrix(kIdentity));
  const uint64_t misses = aio.Cache().Misses();
  ASSERT_EQ(aio.EnableCgcAio(stage_, nullptr), 0);
  EXPECT_EQ(aio.Cache().Misses(), misses + 1);
  // The test's own pointer keeps the evicted configuration alive, so a new one cannot get the same
  // address and the comparison is meaningful.
  EXPECT_NE(aio.CgcAio(), oldest);
  EXPECT_TRUE(*aio.CgcAio() == *oldest);
}

// Configurations built in one fixed place, so that a new one takes the
// address of one destroyed before it.
class ReusedSlot {
 public:
  // The deleter runs the destructor and frees no memory, since the storage belongs to the slot.
  // The slot must outlive the pointers it gives out and can hold one configuration at a time.
  CgcPtr Make(const CgcConfigType& content) {
    auto* p = new (storage_) CgcConfigType(content);
    return CgcPtr(p, [](const CgcConfigType* q) { q->~CgcConfigType(); });
  }

 private:
  // Raw bytes have no alignment of their own that would suit the configuration type, and placement
  // new requires it.
  alignas(CgcConfigType) unsigned char storage_[sizeof(CgcConfigType)];
};

TEST_F(KestCgcAioTest, ReusedAddressNeverHitsAnOldEntry) {
  // Declared before the Aio and so destroyed after it, since the Aio may still refer to a
  // configuration in the slot.
  auto slot = std::make_unique<ReusedSlot>();
  Aio aio;
  aio.SetLinearReady(true);
  CgcPtr first = slot->Make(*cgc_c_);
  const CgcConfigType* address = first.get();
  ASSERT_EQ(Frame(aio, nullptr, nullptr, nullptr, first), 0);
  // The calibration is replaced, and the old configuration destroyed.
  ASSERT_EQ(Frame(aio, nullptr, nullptr, nullptr, cgc_a_), 0);
  first.reset();
  CgcPtr second = slot->Make(*cgc_v_);
  ASSERT_EQ(second.get(), address);
  // A look-up that trusted the address alone would return the result for the first content. Three
  // misses and no hit show that this one was generated.
  ASSERT_EQ(Frame(aio, nullptr, nullptr, nullptr, second), 0);
  EXPECT_EQ(aio.Cache().Hits(), 0u);
  EXPECT_EQ(aio.Cache().Misses(), 3u);
  const Lut got = Norm(aio.CgcAio());
  // The slot now holds the content of cgc_v_, so the expected chain is decode, that CGC, encode.
  Lut want{Lut::Function(Decode)};
  ASSERT_EQ(want.Combine(Norm(cgc_v_), want), 0);
  want.Combine(Lut::Function(Encode), want);
  CgcConfigType encoded{};
  stage_.PopulateFromNormalizedLut3d(encoded, want);
  EXPECT_TRUE(*aio.CgcAio() == encoded);
  // Releases the generator's hold on the configuration before the test drops the last pointer into
  // the slot.
  aio.Reset();
  second.reset();
}

// Fills the inputs, outputs and cache first, so that the checks after Reset() see values that were
// really dropped.
TEST_F(KestCgcAioTest, ResetDropsInputsOutputsAndCache) {
  Aio aio;
  auto degamma = std::make_shared<DegammaConfigType>();
  tavo::TavoDegammaStage degamma_stage(nullptr, 1024, 10, 16383, 14);
  ASSERT_EQ(degamma_stage.Encoder().PopulateLinear(*degamma), 0);
  ASSERT_EQ(aio.UpdateAndEnableDegammaLut(degamma_stage, degamma, nullptr), 0);
  ASSERT_EQ(aio.SetLinearMatrix(lm_stage_, lm_config_, nullptr), 0);
  aio.SetSceneMatrix(kSceneMatrix);
  aio.Regamma().lhbm = std::make_shared<Aio::RegammaConfigType>();
  aio.RegammaAio() = std::make_shared<Aio::RegammaConfigType>();
  ASSERT_EQ(Frame(aio, cgc_p_, cgc_a_, cgc_v_, cgc_c_), 0);
  // Kept to show below that the matrix was not the identity before the reset.
  const Matrix csc = aio.ColorspaceMatrix();
  ASSERT_EQ(aio.Cache().Size(), 1u);

  aio.Reset();
  EXPECT_EQ(aio.CgcConfig(), nullptr);
  EXPECT_EQ(aio.PreLmCgc(), nullptr);
  EXPECT_EQ(aio.ComfortViewCgc(), nullptr);
  EXPECT_EQ(aio.PostLmCgc(), nullptr);
  EXPECT_EQ(aio.CgcAio(), nullptr);
  EXPECT_EQ(aio.DegammaAio(), nullptr);
  EXPECT_EQ(aio.DegammaDefault(), nullptr);
  EXPECT_EQ(aio.LmDefault(), nullptr);
  EXPECT_EQ(aio.Regamma().lhbm, nullptr);
  EXPECT_EQ(aio.RegammaAio(), nullptr);
  EXPECT_EQ(aio.SceneMatrix(), kIdentity);
  // The colour-space matrix came from the released linear-matrix inputs.
  EXPECT_NE(csc, kIdentity);
  EXPECT_EQ(aio.ColorspaceMatrix(), kIdentity);
  EXPECT_FALSE(aio.LinearReady());
  EXPECT_EQ(aio.Cache().Size(), 0u);
  // A frame without any input still gets a CGC: the bare decode and encode.
  ASSERT_EQ(Frame(aio, nullptr, nullptr, nullptr, nullptr), 0);
  ASSERT_NE(aio.CgcAio(), nullptr);
  EXPECT_TRUE(*aio.CgcAio() == Reference(aio, {kD, kEncode}));
}

// A NaN in the scene matrix makes the combination fail. The earlier result must survive in the
// stage, and the next frame must try again.
TEST_F(KestCgcAioTest, FailedGenerationIsReturnedAndRetried) {
  Aio aio;
  aio.SetLinearReady(true);
  ASSERT_EQ(Frame(aio, nullptr, nullptr, nullptr, cgc_c_), 0);
  const CgcConfigType* good = aio.CgcAio().get();
  // A copy of the content, because an unchanged pointer alone would not reveal a failed attempt
  // that wrote into the shared output.
  const CgcConfigType good_content = *aio.CgcAio();
  Matrix broken = kSceneMatrix;
  broken[0] = std::numeric_limits<float>::quiet_NaN();
  ASSERT_TRUE(aio.SetSceneMatrix(broken));
  for (int frame = 0; frame < 2; ++frame) {
    LogCapture capture;
    // The same matrix with its NaN counts as unchanged, although NaN compares unequal to itself.
    // The retry therefore comes from the pending change, not from this call.
    EXPECT_FALSE(aio.SetSceneMatrix(broken));
    EXPECT_EQ(Frame(aio, nullptr, nullptr, nullptr, cgc_c_), -22);
    EXPECT_TRUE(capture.Contains(ERROR, "failed to combine cgc_post_lm_norm error: -22"));
    EXPECT_TRUE(capture.Contains(ERROR, "failed to generate cgc_aio error: -22"));
    EXPECT_TRUE(aio.Dirty());
    EXPECT_EQ(stage_.Record().config, good);
    EXPECT_EQ(aio.CgcAio().get(), good);
    EXPECT_TRUE(*aio.CgcAio() == good_content);
  }
  // A finite matrix with the same other elements is adopted and recovers.
  ASSERT_TRUE(aio.SetSceneMatrix(kSceneMatrix));
  ASSERT_EQ(Frame(aio, nullptr, nullptr, nullptr, cgc_c_), 0);
  EXPECT_TRUE(*aio.CgcAio() == Reference(aio, {kD, kMS, kC, kEncode}));
  // One entry from the first frame and one from the recovery; the failed attempts stored nothing.
  EXPECT_EQ(aio.Cache().Size(), 2u);
}

// Without the cache one output object is reused. The pointer stays the same while the content
// changes, so the dirty flag is what tells the stage to read it again.
TEST_F(KestCgcAioTest, CacheDisabledOverwritesItsOutput) {
  Aio aio(Aio::kGammaIo, CgcAioSettings{false, 0.01f});
  aio.SetLinearReady(true);
  ASSERT_EQ(Frame(aio, nullptr, nullptr, nullptr, cgc_c_), 0);
  const CgcConfigType* first = aio.CgcAio().get();
  stage_.Record().accessed_callback();
  ASSERT_EQ(Frame(aio, nullptr, nullptr, cgc_v_, cgc_c_), 0);
  EXPECT_EQ(aio.CgcAio().get(), first);
  EXPECT_TRUE(stage_.Record().dirty);
  EXPECT_TRUE(*aio.CgcAio() == Reference(aio, {kD, kV, kS, kC, kEncode}));
  ASSERT_EQ(Frame(aio, nullptr, nullptr, nullptr, cgc_c_), 0);
  EXPECT_TRUE(*aio.CgcAio() == Reference(aio, {kD, kC, kEncode}));
  EXPECT_EQ(aio.Cache().Size(), 0u);
  EXPECT_EQ(aio.Cache().Misses(), 0u);
}

TEST_F(KestCgcAioTest, NothingGeneratedWithoutAChange) {
  Aio aio;
  LogCapture capture;
  // No setter was called, so there is neither a pending change nor an earlier result. The call
  // returns -2 (-ENOENT on Linux) and leaves the stage disabled.
  EXPECT_EQ(aio.EnableCgcAio(stage_, nullptr), -2);
  EXPECT_TRUE(capture.Contains(ERROR, "cgc_aio is not generated"));
  EXPECT_FALSE(stage_.Record().enable);
}

TEST_F(KestCgcAioTest, LinearMatrixInputs) {
  Aio aio;
  LogCapture capture;
  Aio::LmConfigType runtime = *lm_config_;
  // A default and a runtime matrix exclude each other. The refused call leaves the matrix and the
  // dirty flag as they were.
  EXPECT_EQ(aio.SetLinearMatrix(lm_stage_, lm_config_, &runtime), -22);
  EXPECT_TRUE(capture.Contains(ERROR, "LM error: both default and runtime configured"));
  EXPECT_EQ(aio.ColorspaceMatrix(), kIdentity);
  EXPECT_FALSE(aio.Dirty());
  ASSERT_EQ(aio.SetLinearMatrix(lm_stage_, nullptr, &runtime), 0);
  Matrix expected;
  // Expected is what the encoded configuration decodes to, not kLinearMatrix itself, because
  // encoding can round the coefficients.
  lm_stage_.OutputToHalMatrix(runtime, expected);
  EXPECT_EQ(aio.ColorspaceMatrix(), expected);
  EXPECT_NE(expected, kIdentity);
  EXPECT_TRUE(aio.Dirty());
  ASSERT_EQ(aio.SetLinearMatrix(lm_stage_, nullptr, nullptr), 0);
  EXPECT_EQ(aio.ColorspaceMatrix(), kIdentity);
}

// A new matrix is adopted as a whole once one element differs from the stored matrix by more than
// the threshold. The identity is exempt, so that a scene effect can end exactly.
TEST_F(KestCgcAioTest, SceneMatrixThresholdRule) {
  Aio aio(Aio::kGammaIo, CgcAioSettings{true, 0.01f});
  // The identity over the identity is no change.
  EXPECT_FALSE(aio.SetSceneMatrix(kIdentity));
  EXPECT_FALSE(aio.Dirty());
  Matrix m = kSceneMatrix;
  EXPECT_TRUE(aio.SetSceneMatrix(m));
  EXPECT_TRUE(aio.Dirty());
  Matrix nudged = m;
  // Each element moves by 0.005, below the threshold of 0.01, so the stored matrix stays.
  for (float& v : nudged) v += 0.005f;
  EXPECT_FALSE(aio.SetSceneMatrix(nudged));
  EXPECT_EQ(aio.SceneMatrix(), m);
  // One element 0.02 away is enough, and the small changes in the other elements are then taken
  // along.
  nudged[7] = m[7] + 0.02f;
  EXPECT_TRUE(aio.SetSceneMatrix(nudged));
  EXPECT_EQ(aio.SceneMatrix(), nudged);
  // The identity is adopted at once, however close.
  Matrix near_identity = kIdentity;
  near_identity[0] = 0.999f;
  EXPECT_TRUE(aio.SetSceneMatrix(near_identity));
  // Only 0.001 away from the stored matrix, yet adopted because it is the identity.
  EXPECT_TRUE(aio.SetSceneMatrix(kIdentity));
  EXPECT_EQ(aio.SceneMatrix(), kIdentity);
  EXPECT_FALSE(aio.SetSceneMatrix(kIdentity));
  Matrix negative_zero = kIdentity;
  negative_zero[1] = -0.0f;
  EXPECT_FALSE(aio.SetSceneMatrix(negative_zero));

  // With a threshold of zero even the next representable float counts as a change.
  Aio strict(Aio::kGammaIo, CgcAioSettings{true, 0.0f});
  EXPECT_TRUE(strict.SetSceneMatrix(m));
  Matrix tiny = m;
  tiny[0] = std::nextafter(m[0], 2.0f);
  EXPECT_TRUE(strict.SetSceneMatrix(tiny));
  Aio loose(Aio::kGammaIo, CgcAioSettings{true, 1.0f});
  // Elements whose sums with 1 are exact; the first is more than 1 away from
  // the identity's.
  const Matrix base = {2.5f,  0.25f, 0.25f, 0, 0.25f, 0.5f, 0.25f, 0,
                       0.25f, 0.25f, 0.5f,  0, 0,     0,    0,     1};
  // Element 0 is 1.5 away from the identity's, which exceeds the threshold of 1.
  EXPECT_TRUE(loose.SetSceneMatrix(base));
  Matrix far = base;
  // A difference of exactly 1 does not exceed the threshold. Adding 0.5 to element 2 afterwards
  // makes it 1.5, and the matrix is adopted.
  for (float& v : far) v += 1.0f;
  EXPECT_FALSE(loose.SetSceneMatrix(far));
  far[2] += 0.5f;
  EXPECT_TRUE(loose.SetSceneMatrix(far));
}

// The range is 0 to 1 with both ends included. A value outside it, a NaN or text without a number
// gives the default 0.01, while text after a number is ignored.
TEST(CgcAioSettingsTest, ThresholdProperty) {
  struct Case {
    const char* value;
    float expected;
  };
  for (const Case& c :
       {Case{"", 0.01f}, Case{"2", 0.01f}, Case{"-0.5", 0.01f}, Case{"abc", 0.01f}, Case{"0", 0.0f},
        Case{"1", 1.0f}, Case{"0.05xyz", 0.05f}, Case{"nan", 0.01f}, Case{" 0.2", 0.2f}}) {
    EXPECT_EQ(ParseMatrixDeltaThreshold(c.value), c.expected) << c.value;
  }
  ASSERT_TRUE(android::base::SetProperty("debug.hwc.3dlut_matrix_delta_threshold", "0.25"));
  ASSERT_TRUE(android::base::SetProperty("debug.hwc.cgc_aio_cache.enable", "false"));
  EXPECT_EQ(ReadCgcAioSettings(), (CgcAioSettings{false, 0.25f}));
  // The process's settings were read at load, before these were set.
  EXPECT_EQ(CgcAioProcessSettings(), (CgcAioSettings{true, 0.01f}));
  Aio aio;
  EXPECT_EQ(aio.Settings(), CgcAioProcessSettings());
}

// linear_ is created by its initializer before the constructor body fills it, so the tests start
// with a valid curve.
class DegammaAioTest : public ::testing::Test {
 protected:
  DegammaAioTest() { EXPECT_EQ(stage_.Encoder().PopulateLinear(*linear_), 0); }

  // The input with its outputs raised to 1/2.2, encoded again.
  DegammaConfigType Reference(const DegammaConfigType& input) const {
    tavo::TavoSegFlexTf<DegammaConfigType>::NormLut norm;
    EXPECT_EQ(stage_.Encoder().OutputToNormalizedLut(input, norm), 0);
    // Just the outputs are raised; the curve's input positions stay as decoded.
    for (float& y : norm.y) y = Encode(y);
    DegammaConfigType out{};
    EXPECT_EQ(stage_.Encoder().PopulateFromNormalizedLut(out, norm), 0);
    return out;
  }

  tavo::TavoDegammaStage stage_{nullptr, 1024, 10, 16383, 14};
  std::shared_ptr<DegammaConfigType> linear_ = std::make_shared<DegammaConfigType>();
};

TEST_F(DegammaAioTest, EncodesTheChosenInput) {
  Aio aio;
  // With neither configuration there is nothing to enable. That is a success, and the record stays
  // untouched.
  EXPECT_EQ(aio.UpdateAndEnableDegammaLut(stage_, nullptr, nullptr), 0);
  EXPECT_EQ(stage_.Record().config, nullptr);
  EXPECT_FALSE(stage_.Record().enable);

  ASSERT_EQ(aio.UpdateAndEnableDegammaLut(stage_, linear_, nullptr), 0);
  ASSERT_NE(aio.DegammaAio(), nullptr);
  EXPECT_TRUE(*aio.DegammaAio() == Reference(*linear_));
  EXPECT_EQ(stage_.Record().config, aio.DegammaAio().get());
  EXPECT_TRUE(stage_.Record().enable);
  EXPECT_TRUE(stage_.Record().dirty);

  // Unchanged input: the same configuration, the dirty flag left alone.
  stage_.Record().accessed_callback();
  const DegammaConfigType* first = aio.DegammaAio().get();
  ASSERT_EQ(aio.UpdateAndEnableDegammaLut(stage_, linear_, nullptr), 0);
  EXPECT_EQ(aio.DegammaAio().get(), first);
  EXPECT_FALSE(stage_.Record().dirty);

  // A runtime configuration instead.
  DegammaConfigType runtime = *linear_;
  // One changed point sets the runtime curve apart from linear_, so the result shows which input
  // was used.
  runtime.posy[64] = 4000;
  ASSERT_EQ(aio.UpdateAndEnableDegammaLut(stage_, nullptr, &runtime), 0);
  EXPECT_TRUE(*aio.DegammaAio() == Reference(runtime));
  EXPECT_TRUE(stage_.Record().dirty);

  LogCapture capture;
  // As with the linear matrix, giving both is refused, and the output from the runtime curve
  // remains.
  EXPECT_EQ(aio.UpdateAndEnableDegammaLut(stage_, linear_, &runtime), -22);
  EXPECT_TRUE(capture.Contains(ERROR, "both default and runtime degamma config are not null"));
  EXPECT_TRUE(*aio.DegammaAio() == Reference(runtime));
}

TEST_F(DegammaAioTest, FailureLeavesTheStageWholeAndIsRetried) {
  Aio aio;
  ASSERT_EQ(aio.UpdateAndEnableDegammaLut(stage_, linear_, nullptr), 0);
  const DegammaConfigType* shown = stage_.Record().config;
  // Copied so that a partly overwritten output would be noticed behind an unchanged pointer.
  const DegammaConfigType shown_content = *shown;
  // An output above the stage's maximum cannot be encoded again.
  auto bad = std::make_shared<DegammaConfigType>(*linear_);
  // A valid change at an earlier point than the bad one. Encoding straight into the shown
  // configuration could alter this point before failing at 20000, which is above 16383.
  bad->posy[3] = 500;
  bad->posy[100] = 20000;
  // The second pass shows that a failed input is not remembered as already handled.
  for (int frame = 0; frame < 2; ++frame) {
    LogCapture capture;
    EXPECT_EQ(aio.UpdateAndEnableDegammaLut(stage_, bad, nullptr), -22);
    EXPECT_TRUE(capture.Contains(ERROR, "failed to populate normalized degamma_aio error: -22"));
    EXPECT_TRUE(capture.Contains(ERROR, "failed to update degamma aio error: -22"));
    EXPECT_EQ(stage_.Record().config, shown);
    EXPECT_TRUE(*shown == shown_content);
  }
  ASSERT_EQ(aio.UpdateAndEnableDegammaLut(stage_, linear_, nullptr), 0);
  EXPECT_TRUE(*aio.DegammaAio() == Reference(*linear_));
}

// Linear mode refuses the curve with a single warning and puts nothing in the stage's record.
TEST_F(DegammaAioTest, OnlyInGammaMode) {
  Aio aio(Aio::kLinearIo);
  LogCapture capture;
  EXPECT_EQ(aio.UpdateAndEnableDegammaLut(stage_, linear_, nullptr), -22);
  EXPECT_EQ(capture.Count(WARNING), 1u);
  EXPECT_EQ(stage_.Record().config, nullptr);
}

TEST_F(KestCgcAioTest, DumpBlock) {
  Aio aio;
  aio.SetLinearReady(true);
  // The three frames give a miss, a miss and a hit on two entries, the numbers expected in the
  // dump.
  ASSERT_EQ(Frame(aio, nullptr, nullptr, nullptr, cgc_c_), 0);
  ASSERT_EQ(Frame(aio, nullptr, nullptr, nullptr, nullptr), 0);
  ASSERT_EQ(Frame(aio, nullptr, nullptr, nullptr, cgc_c_), 0);
  std::string dump;
  aio.Dump(dump, true);
  const std::string head = "\t\tCgcAio:\n\t\t\tMode: kGammaIo\n\t\t\tCgcAioCache:\n";
  // Searching backwards from position 0 can match only at the start, so this tests for a prefix.
  ASSERT_EQ(dump.rfind(head, 0), 0u) << dump;
  // The text stops before the hash count, whose value is not fixed by the test.
  EXPECT_NE(dump.find("\t\t\t\t Since last dump, cache size: 2, hit 1, miss 2, hash times "),
            std::string::npos)
      << dump;
  EXPECT_NE(dump.find("\t\t\t\t key[H0] "), std::string::npos);
  EXPECT_NE(dump.find("\t\t\t\t key[H1] "), std::string::npos);
  EXPECT_NE(dump.find("\t\t\t\t\t csc matrix: 1.000000 0.000000"), std::string::npos);
  EXPECT_NE(dump.find("\t\t\t\t\tcgc config: (nil), pre_lm: (nil), cv: (nil),post_lm : 0x"),
            std::string::npos)
      << dump;
  dump.clear();
  // The first dump reset the counters but kept the two entries. With false the keys are left out,
  // so the whole text can be compared.
  aio.Dump(dump, false);
  EXPECT_EQ(dump, head +
                      "\t\t\t\t Since last dump, cache size: 2, hit 0, miss 0, hash times 0, "
                      "compare times 0\n");
}

}  // namespace
}  // namespace lumetra::kest
