// Pre-combined and comfort-view CGCs of the calibration store.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include "kest/store/kest_calibration_data.h"
#include "support/log_capture.h"
#include "support/panel_fixture.h"
#include "support/store_pipeline.h"

namespace lumetra::test {
namespace {

using android::base::ERROR;
using android::base::WARNING;
using Cgc = Store::CgcConfig;

constexpr Dataspace kP3 = Dataspace::STANDARD_DCI_P3;

class CombinedCgcTest : public ::testing::Test {
 protected:
  std::shared_ptr<const Cgc> FromNodes(const std::function<Rgb(const Rgb&)>& node) {
    auto config = std::make_shared<Cgc>();
    EXPECT_EQ(pipeline_.CgcStage().PopulateFromProto(*config, MakeCgc(node)), 0);
    return config;
  }
  std::shared_ptr<const Cgc> Gain(double r, double g, double b) {
    return FromNodes([=](const Rgb& c) { return Rgb{c[0] * r, c[1] * g, c[2] * b}; });
  }
  std::shared_ptr<const Cgc> Identity() {
    return FromNodes([](const Rgb& c) { return c; });
  }
  std::shared_ptr<const Cgc> At(BrightnessMode bm, uint32_t target) {
    return store_.GetCgc(bm, kP3, static_cast<Lut3dTarget>(target)).lock();
  }
  // The composition the store should make, computed on its own.
  Cgc Composed(const Cgc& adaptive, const Cgc& cal) {
    colormath::Lut3d<float, 17> a, c, o;
    pipeline_.CgcStage().OutputToNormalizedLut3d(adaptive, a);
    pipeline_.CgcStage().OutputToNormalizedLut3d(cal, c);
    EXPECT_EQ(a.Combine(c, o), 0);
    Cgc out;
    pipeline_.CgcStage().PopulateFromNormalizedLut3d(out, o);
    return out;
  }
  // BM_NOMINAL adaptive CGCs at targets 100 up to `end`: `broken` where
  // target % 4 is 1, else a gain of its own.
  std::vector<std::pair<uint32_t, std::shared_ptr<const Cgc>>> AddNominalAdaptive(
      uint32_t end, const std::shared_ptr<const Cgc>& broken) {
    std::vector<std::pair<uint32_t, std::shared_ptr<const Cgc>>> added;
    for (uint32_t target = 100; target < end; ++target) {
      added.emplace_back(target,
                         target % 4 == 1 ? broken : Gain(1.0, 0.9 + 0.005 * target / 10, 0.93));
      store_.AddCgc(BM_NOMINAL, kP3, static_cast<Lut3dTarget>(target), added.back().second);
    }
    return added;
  }
  // The WARNING of a BM_NOMINAL adaptive CGC's failed composition.
  static std::string CombineFailure(uint32_t target, int native) {
    return "combine cgc failed adpt bm 0adpt standard 655360 to " + std::to_string(target) +
           " native bm " + std::to_string(native) + " err: -22";
  }
  static int MaxCodeDifference(const Cgc& a, const Cgc& b) {
    int worst = 0;
    const auto channel = [&](const auto& x, const auto& y) {
      for (size_t w = 0; w < x.size(); ++w) {
        for (int half : {0, 16}) {
          worst = std::max(worst, std::abs(static_cast<int>((x[w] >> half) & 0xFFFF) -
                                           static_cast<int>((y[w] >> half) & 0xFFFF)));
        }
      }
    };
    channel(a.r_values, b.r_values);
    channel(a.g_values, b.g_values);
    channel(a.b_values, b.b_values);
    return worst;
  }

  StorePipeline pipeline_;
  Store store_{pipeline_, DisplayInfo{}};
};

TEST_F(CombinedCgcTest, NominalAdaptiveIsCombinedWithBothCalibrations) {
  const auto cal_nominal = Gain(0.9, 0.95, 1.0);
  const auto cal_hbm = Gain(1.0, 0.9, 0.85);
  const auto adaptive = Gain(1.0, 0.975, 0.93);
  store_.AddCgc(BM_NOMINAL, kP3, LUT3D_TARGET_P3_NATIVE, cal_nominal);
  store_.AddCgc(BM_HBM, kP3, LUT3D_TARGET_P3_NATIVE, cal_hbm);
  store_.AddCgc(BM_NOMINAL, kP3, LUT3D_TARGET_P3_ADAPTIVE, adaptive);
  store_.TakeModified();
  LogCapture log;
  store_.UpdateCombinedCgcs();
  EXPECT_TRUE(log.Messages(WARNING).empty());
  EXPECT_TRUE(store_.IsModified());
  ASSERT_NE(At(BM_NOMINAL, 200), nullptr);
  ASSERT_NE(At(BM_HBM, 200), nullptr);
  EXPECT_EQ(*At(BM_NOMINAL, 200), Composed(*adaptive, *cal_nominal));
  EXPECT_EQ(*At(BM_HBM, 200), Composed(*adaptive, *cal_hbm));

  // An HBM adaptive CGC of the same key takes over the HBM composition.
  const auto adaptive_hbm = Gain(0.98, 1.0, 0.9);
  store_.AddCgc(BM_HBM, kP3, LUT3D_TARGET_P3_ADAPTIVE, adaptive_hbm);
  store_.UpdateCombinedCgcs();
  EXPECT_EQ(*At(BM_HBM, 200), Composed(*adaptive_hbm, *cal_hbm));
  EXPECT_EQ(*At(BM_NOMINAL, 200), Composed(*adaptive, *cal_nominal));
}

TEST_F(CombinedCgcTest, IdentityAdaptiveGivesTheCalibration) {
  const auto cal = Gain(0.9, 0.95, 1.0);
  store_.AddCgc(BM_NOMINAL, kP3, LUT3D_TARGET_P3_NATIVE, cal);
  store_.AddCgc(BM_NOMINAL, kP3, LUT3D_TARGET_P3_BOOST, Identity());
  LogCapture log;
  store_.UpdateCombinedCgcs();
  ASSERT_NE(At(BM_NOMINAL, 201), nullptr);
  EXPECT_LE(MaxCodeDifference(*At(BM_NOMINAL, 201), *cal), 1);
  // No HBM calibration: no HBM composition and no line.
  EXPECT_EQ(At(BM_HBM, 201), nullptr);
  EXPECT_TRUE(log.Lines().empty());
}

TEST_F(CombinedCgcTest, TargetsOutsideTheAdaptiveRange) {
  store_.AddCgc(BM_NOMINAL, kP3, LUT3D_TARGET_P3_NATIVE, Identity());
  store_.AddCgc(BM_NOMINAL, kP3, static_cast<Lut3dTarget>(150), Identity());
  store_.AddCgc(BM_NOMINAL, kP3, LUT3D_TARGET_UNKNOWN, Identity());
  LogCapture log;
  store_.UpdateCombinedCgcs();
  EXPECT_EQ(log.Messages(WARNING),
            std::vector<std::string>{"combined unknown adaptive cgc with type 150"});
  EXPECT_NE(At(BM_NOMINAL, 250), nullptr);
  EXPECT_EQ(At(BM_NOMINAL, 356), nullptr);
}

TEST_F(CombinedCgcTest, AFailingCompositionIsLoggedAndTheOthersGoOn) {
  store_.AddCgc(BM_NOMINAL, kP3, LUT3D_TARGET_P3_NATIVE, Identity());
  auto broken = std::make_shared<Cgc>();
  broken->r_values.fill(0xFFFFFFFFu);  // codes far above the stage's maximum
  store_.AddCgc(BM_NOMINAL, kP3, LUT3D_TARGET_P3_ADAPTIVE, broken);
  store_.AddCgc(BM_NOMINAL, kP3, LUT3D_TARGET_P3_BOOST, Identity());
  LogCapture log;
  store_.UpdateCombinedCgcs();
  EXPECT_TRUE(
      log.ContainsSubstr(ERROR, "failed to combine adaptive and calibration cgc error: -22"));
  EXPECT_TRUE(log.Contains(WARNING,
                           "combine cgc failed adpt bm 0adpt standard 655360 to 100 "
                           "native bm 0 err: -22"));
  EXPECT_EQ(At(BM_NOMINAL, 200), nullptr);
  EXPECT_NE(At(BM_NOMINAL, 201), nullptr);
}

// The compositions run together on the 3D-LUT pool; each result is the
// composition made alone, and the failures are logged in the walk's order.
TEST_F(CombinedCgcTest, CompositionsRunTogetherAndLogInTheWalksOrder) {
  const auto cal_nominal = Gain(0.9, 0.95, 1.0);
  const auto cal_hbm = Gain(1.0, 0.9, 0.85);
  store_.AddCgc(BM_NOMINAL, kP3, LUT3D_TARGET_P3_NATIVE, cal_nominal);
  store_.AddCgc(BM_HBM, kP3, LUT3D_TARGET_P3_NATIVE, cal_hbm);
  auto broken = std::make_shared<Cgc>();
  broken->g_values.fill(0xFFFFFFFFu);
  const auto adaptive = AddNominalAdaptive(112, broken);
  LogCapture log;
  store_.UpdateCombinedCgcs();
  std::vector<std::string> expected;
  for (const auto& [target, cgc] : adaptive) {
    if (cgc == broken) {
      for (int native : {0, 1}) expected.push_back(CombineFailure(target, native));
      EXPECT_EQ(At(BM_NOMINAL, target + 100), nullptr);
      continue;
    }
    if (target > 103) {
      // Once for each mode's composition.
      for (int mode = 0; mode < 2; ++mode) {
        expected.push_back("combined unknown adaptive cgc with type " + std::to_string(target));
      }
    }
    ASSERT_NE(At(BM_NOMINAL, target + 100), nullptr) << target;
    EXPECT_EQ(*At(BM_NOMINAL, target + 100), Composed(*cgc, *cal_nominal)) << target;
    EXPECT_EQ(*At(BM_HBM, target + 100), Composed(*cgc, *cal_hbm)) << target;
  }
  EXPECT_EQ(log.Messages(WARNING), expected);
  // Each failure: the look-up's two lines, then the step's.
  EXPECT_EQ(log.Messages(ERROR).size(), 18u);
  const std::vector<std::string> errors = log.Messages(ERROR);
  EXPECT_EQ(std::count(errors.begin(), errors.end(),
                       "failed to combine adaptive and calibration cgc error: -22"),
            6);
}

// A replacement of the calibration CGCs composes the standard's adaptive
// CGCs with the new ones, together: each result is the composition made
// alone (a BM_NOMINAL adaptive CGC serves HBM unless HBM has its own), the
// compositions of the old calibration go, and failures are logged in order.
TEST_F(CombinedCgcTest, AReplacementComposesWithTheNewCalibrationCgcs) {
  store_.AddCgc(BM_NOMINAL, kP3, LUT3D_TARGET_P3_NATIVE, Gain(0.8, 0.8, 0.8));
  store_.AddCgc(BM_HBM, kP3, LUT3D_TARGET_P3_NATIVE, Gain(0.7, 0.8, 0.9));
  auto broken = std::make_shared<Cgc>();
  broken->b_values.fill(0xFFFFFFFFu);
  const auto nominal = AddNominalAdaptive(110, broken);
  const auto hbm_own = Gain(0.98, 1.0, 0.9);
  store_.AddCgc(BM_HBM, kP3, LUT3D_TARGET_P3_ADAPTIVE, hbm_own);
  store_.UpdateCombinedCgcs();
  ASSERT_NE(At(BM_NOMINAL, 200), nullptr);

  const auto cal_nominal = Gain(0.9, 0.95, 1.0);
  const auto cal_hbm = Gain(1.0, 0.9, 0.85);
  LogCapture log;
  store_.ReplaceCalibrationCgcs(kP3, cal_nominal, cal_hbm);
  std::vector<std::string> expected;
  for (int native : {0, 1}) {
    for (const auto& [target, cgc] : nominal) {
      if (native == 1 && target == 100) continue;  // HBM has its own
      if (cgc == broken) {
        expected.push_back(CombineFailure(target, native));
      } else if (target > 103) {
        expected.push_back("combined unknown adaptive cgc with type " + std::to_string(target));
      }
    }
  }
  EXPECT_EQ(log.Messages(WARNING), expected);
  EXPECT_EQ(*At(BM_NOMINAL, 0), *cal_nominal);
  EXPECT_EQ(*At(BM_HBM, 0), *cal_hbm);
  for (const auto& [target, cgc] : nominal) {
    SCOPED_TRACE(target);
    if (cgc == broken) {
      EXPECT_EQ(At(BM_NOMINAL, target + 100), nullptr);
      EXPECT_EQ(At(BM_HBM, target + 100), nullptr);
      continue;
    }
    ASSERT_NE(At(BM_NOMINAL, target + 100), nullptr);
    ASSERT_NE(At(BM_HBM, target + 100), nullptr);
    EXPECT_EQ(*At(BM_NOMINAL, target + 100), Composed(*cgc, *cal_nominal));
    EXPECT_EQ(*At(BM_HBM, target + 100), Composed(target == 100 ? *hbm_own : *cgc, *cal_hbm));
  }
}

TEST_F(CombinedCgcTest, DeletingAnInputRemovesOrRebuildsItsCompositions) {
  const auto cal_nominal = Gain(0.9, 0.95, 1.0);
  const auto cal_hbm = Gain(1.0, 0.9, 0.85);
  const auto adaptive = Gain(1.0, 0.975, 0.93);
  const auto adaptive_hbm = Gain(0.98, 1.0, 0.9);
  const auto setup = [&] {
    store_.DelCgc();
    store_.AddCgc(BM_NOMINAL, kP3, LUT3D_TARGET_P3_NATIVE, cal_nominal);
    store_.AddCgc(BM_HBM, kP3, LUT3D_TARGET_P3_NATIVE, cal_hbm);
    store_.AddCgc(BM_NOMINAL, kP3, LUT3D_TARGET_P3_ADAPTIVE, adaptive);
    store_.AddCgc(BM_NOMINAL, kP3, LUT3D_TARGET_P3_BOOST, adaptive);
    store_.AddCgc(BM_HBM, kP3, LUT3D_TARGET_P3_ADAPTIVE, adaptive_hbm);
    store_.UpdateCombinedCgcs();
    ASSERT_NE(At(BM_HBM, 200), nullptr);
    ASSERT_NE(At(BM_HBM, 201), nullptr);
  };

  // The HBM adaptive CGC goes: its composition is made again from the
  // BM_NOMINAL one, as a fresh walk would.
  setup();
  EXPECT_EQ(store_.DelCgc(BM_HBM, kP3, LUT3D_TARGET_P3_ADAPTIVE), 0);
  ASSERT_NE(At(BM_HBM, 200), nullptr);
  EXPECT_EQ(*At(BM_HBM, 200), Composed(*adaptive, *cal_hbm));

  // The NOMINAL adaptive CGC goes: its compositions go with it, in both
  // modes when HBM has none of its own.
  EXPECT_EQ(store_.DelCgc(BM_NOMINAL, kP3, LUT3D_TARGET_P3_ADAPTIVE), 0);
  EXPECT_EQ(At(BM_NOMINAL, 200), nullptr);
  EXPECT_EQ(At(BM_HBM, 200), nullptr);
  EXPECT_NE(At(BM_NOMINAL, 201), nullptr);

  // With an HBM adaptive CGC of its own, HBM keeps its composition.
  setup();
  EXPECT_EQ(store_.DelCgc(BM_NOMINAL, kP3, LUT3D_TARGET_P3_ADAPTIVE), 0);
  EXPECT_EQ(At(BM_NOMINAL, 200), nullptr);
  ASSERT_NE(At(BM_HBM, 200), nullptr);
  EXPECT_EQ(*At(BM_HBM, 200), Composed(*adaptive_hbm, *cal_hbm));

  // A calibration CGC goes: every composition of its mode and standard goes.
  setup();
  EXPECT_EQ(store_.DelCgc(BM_HBM, kP3, LUT3D_TARGET_P3_NATIVE), 0);
  EXPECT_EQ(At(BM_HBM, 200), nullptr);
  EXPECT_EQ(At(BM_HBM, 201), nullptr);
  EXPECT_NE(At(BM_HBM, 100), nullptr);
  EXPECT_NE(At(BM_NOMINAL, 200), nullptr);
  EXPECT_NE(At(BM_NOMINAL, 201), nullptr);
  // ... and a later walk makes none for that mode.
  store_.UpdateCombinedCgcs();
  EXPECT_EQ(At(BM_HBM, 200), nullptr);
}

TEST_F(CombinedCgcTest, UpdateCombinedCgcWithoutInputsStoresNothing) {
  EXPECT_EQ(store_.UpdateCombinedCgc(BM_NOMINAL, kP3, LUT3D_TARGET_P3_ADAPTIVE, Identity()), 0);
  store_.AddCgc(BM_NOMINAL, kP3, LUT3D_TARGET_P3_NATIVE, Identity());
  EXPECT_EQ(store_.UpdateCombinedCgc(BM_NOMINAL, kP3, LUT3D_TARGET_P3_ADAPTIVE, nullptr), 0);
  EXPECT_EQ(At(BM_NOMINAL, 200), nullptr);
  EXPECT_EQ(store_.UpdateCombinedCgc(BM_NOMINAL, kP3, LUT3D_TARGET_P3_ADAPTIVE, Identity()), 0);
  EXPECT_NE(At(BM_NOMINAL, 200), nullptr);
}

TEST_F(CombinedCgcTest, ComfortViewTable) {
  {
    LogCapture log;
    EXPECT_EQ(store_.GetComfortViewCgcStageConfig(BM_NOMINAL, kP3, 10), nullptr);
    EXPECT_EQ(log.Messages(WARNING),
              std::vector<std::string>{"Comfort View CGC config not found for brightness mode:0 , "
                                       "Dataspace: 655360, Target Intensity: 10"});
  }
  const auto first = Identity();
  EXPECT_EQ(store_.AddComfortViewCgcStageConfig(BM_NOMINAL, kP3, 10, first), nullptr);
  EXPECT_TRUE(store_.TakeModified());
  EXPECT_EQ(store_.AddComfortViewCgcStageConfig(BM_NOMINAL, kP3, 10, Identity()), first);
  // A dataspace with transfer and range bits finds the level of its standard.
  const Dataspace full = kP3 | Dataspace::TRANSFER_SRGB | Dataspace::RANGE_FULL;
  EXPECT_NE(store_.GetComfortViewCgcStageConfig(BM_NOMINAL, full, 10), nullptr);
  EXPECT_EQ(store_.GetComfortViewCgcStageConfig(BM_HBM, kP3, 10), nullptr);
  EXPECT_EQ(store_.GetComfortViewCgcStageConfig(BM_NOMINAL, kP3, 9), nullptr);
}

TEST(ComfortViewKeyTest, HashOfTheWorkedExamples) {
  using kest::comfortview::HashComfortViewConfigKey;
  EXPECT_EQ(HashComfortViewConfigKey({BM_NOMINAL, Dataspace::STANDARD_BT709, 10}), 11093818728164u);
  EXPECT_EQ(HashComfortViewConfigKey({BM_NOMINAL, Dataspace::UNKNOWN, 10}), 11093822414564u);
}

}  // namespace
}  // namespace lumetra::test
