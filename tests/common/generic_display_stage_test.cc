#include "common/generic_display_stage.h"

#include <gtest/gtest.h>

#include <memory>

#include "stages/marl/lumetra_marl_intf.h"
#include "stages/tavo/lumetra_tavo_intf.h"

namespace lumetra {
namespace {

using Config = ILumetraMARL::MatrixConfigType<uint16_t, 3>;
using Stage = GenericDisplayStage<ILumetraGeneric::DisplayStage<Config>>;

std::shared_ptr<const Config> MakeConfig(uint16_t first) {
  auto config = std::make_shared<Config>();
  config->coeffs[0] = first;
  return config;
}

// The composer's side of a frame: write the stage and acknowledge it.
void ComposerConsumes(const Stage& stage) {
  ASSERT_TRUE(stage.Record().accessed_callback);
  stage.Record().accessed_callback();
}

TEST(GenericDisplayStageTest, StartsOffCleanAndEmpty) {
  Stage stage;
  EXPECT_FALSE(stage.Record().enable);
  EXPECT_FALSE(stage.Record().dirty);
  EXPECT_EQ(stage.Record().config, nullptr);
  EXPECT_FALSE(stage.Record().accessed_callback);
  EXPECT_EQ(stage.Config(), nullptr);
  EXPECT_EQ(stage.LockedConfig(), nullptr);
  EXPECT_FALSE(stage.ForceOff());
}

TEST(GenericDisplayStageTest, SetConfigReportsPointerChangesAndKeepsConfigAlive) {
  Stage stage;
  auto a = MakeConfig(1);
  bool changed = false;
  stage.SetConfig(a, changed);
  EXPECT_TRUE(changed);
  EXPECT_EQ(stage.Record().config, a.get());
  EXPECT_EQ(stage.Config(), a);
  // Flags are the caller's business.
  EXPECT_FALSE(stage.Record().dirty);
  EXPECT_FALSE(stage.Record().enable);

  // The same pointer again: no change, but the current configuration is
  // still replaced (here by another owner of the same object).
  std::shared_ptr<const Config> alias(a);
  stage.SetConfig(alias, changed);
  EXPECT_FALSE(changed);

  // The stage keeps the configuration alive on its own.
  const Config* raw = a.get();
  a.reset();
  alias.reset();
  EXPECT_EQ(stage.Record().config, raw);
  EXPECT_EQ(stage.Record().config->coeffs[0], 1);

  // A built-in default is pointed at without being owned.
  static const Config kDefault{};
  stage.SetConfig(&kDefault, changed);
  EXPECT_TRUE(changed);
  EXPECT_EQ(stage.Record().config, &kDefault);
  EXPECT_EQ(stage.Config(), nullptr);
  stage.SetConfig(&kDefault, changed);
  EXPECT_FALSE(changed);
}

TEST(GenericDisplayStageTest, SetEnableInstallsCallbackAndHonoursForceOff) {
  Stage stage;
  stage.SetEnable(true);
  EXPECT_TRUE(stage.Record().enable);
  ASSERT_TRUE(stage.Record().accessed_callback);

  stage.SetForceOff(true);
  stage.SetEnable(true);
  EXPECT_FALSE(stage.Record().enable);
  stage.SetForceOff(false);
  stage.SetEnable(false);
  EXPECT_FALSE(stage.Record().enable);
}

TEST(GenericDisplayStageTest, LockedConfigOnEnabledStageOnlyDirtiesOnChange) {
  Stage stage;
  auto locked = MakeConfig(7);
  stage.SetLockedConfig(locked);

  // First application to a stage that was off: dirty, enabled, pointing at L.
  stage.UpdateWithLockedConfig();
  EXPECT_EQ(stage.Record().config, locked.get());
  EXPECT_EQ(stage.Config(), locked);
  EXPECT_TRUE(stage.Record().enable);
  EXPECT_TRUE(stage.Record().dirty);
  EXPECT_FALSE(stage.SavedEnable());

  // The composer writes it; the callback clears dirty.
  ComposerConsumes(stage);
  EXPECT_FALSE(stage.Record().dirty);

  // The same lock again on the enabled stage leaves dirty as the composer
  // left it.
  stage.UpdateWithLockedConfig();
  EXPECT_FALSE(stage.Record().dirty);
  EXPECT_TRUE(stage.SavedEnable());
  EXPECT_TRUE(stage.Record().enable);

  // A new lock is a new pointer: dirty.
  auto other = MakeConfig(8);
  stage.SetLockedConfig(other);
  stage.UpdateWithLockedConfig();
  EXPECT_TRUE(stage.Record().dirty);
  EXPECT_EQ(stage.Record().config, other.get());
}

TEST(GenericDisplayStageTest, LockedConfigNeverLowersAnUnconsumedDirtyFlag) {
  Stage stage;
  auto locked = MakeConfig(7);
  stage.SetLockedConfig(locked);
  stage.UpdateWithLockedConfig();
  ASSERT_TRUE(stage.Record().dirty);
  // The composer has not written the stage yet; applying the same lock again
  // must not lose that pending write.
  stage.UpdateWithLockedConfig();
  EXPECT_TRUE(stage.Record().dirty);
}

TEST(GenericDisplayStageTest, LockedConfigOnDisabledStageBecomesDirty) {
  Stage stage;
  auto locked = MakeConfig(7);
  stage.SetLockedConfig(locked);
  stage.UpdateWithLockedConfig();
  ComposerConsumes(stage);
  // Update switched the stage off (it does so before each pass).
  stage.SetEnable(false);
  stage.UpdateWithLockedConfig();
  EXPECT_TRUE(stage.Record().dirty);
  EXPECT_TRUE(stage.Record().enable);
  EXPECT_FALSE(stage.SavedEnable());
}

TEST(GenericDisplayStageTest, ForceOffStageWithLockPointsAtItButStaysOff) {
  Stage stage;
  auto locked = MakeConfig(7);
  stage.SetLockedConfig(locked);
  stage.SetForceOff(true);
  stage.UpdateWithLockedConfig();
  EXPECT_EQ(stage.Record().config, locked.get());
  EXPECT_FALSE(stage.Record().enable);
  EXPECT_TRUE(stage.Record().accessed_callback);
}

TEST(GenericDisplayStageTest, WithoutLockTheStageIsSwitchedOffAndKeepsItsPointer) {
  Stage stage;
  auto current = MakeConfig(2);
  bool changed = false;
  stage.SetConfig(current, changed);
  stage.SetEnable(true);
  stage.UpdateWithLockedConfig();
  EXPECT_FALSE(stage.Record().enable);
  EXPECT_EQ(stage.Record().config, current.get());
  EXPECT_EQ(stage.Config(), current);
  EXPECT_TRUE(stage.Record().accessed_callback);

  // Clearing a lock goes back to the same behaviour.
  stage.SetLockedConfig(MakeConfig(9));
  stage.UpdateWithLockedConfig();
  EXPECT_TRUE(stage.Record().enable);
  stage.SetLockedConfig(nullptr);
  stage.UpdateWithLockedConfig();
  EXPECT_FALSE(stage.Record().enable);
  EXPECT_EQ(stage.LockedConfig(), nullptr);
}

TEST(GenericDisplayStageTest, AllocConfigGivesTheTypesDefaults) {
  auto matrix = Stage::AllocConfig();
  ASSERT_NE(matrix, nullptr);
  EXPECT_EQ(*matrix, Config{});

  using DqeCtrl = ILumetraTavo::IDqeData::IDqeControlData::DqeControlConfigType;
  auto ctrl = GenericDisplayStage<ILumetraGeneric::DisplayStage<DqeCtrl>>::AllocConfig();
  ASSERT_NE(ctrl, nullptr);
  EXPECT_TRUE(ctrl->regamma_dither.enable);
  EXPECT_EQ(ctrl->regamma_dither.index_type, 2u);
  EXPECT_EQ(ctrl->regamma_dither.frame_mode, 4u);
  EXPECT_EQ(ctrl->regamma_dither.table_low[0], 0x98BDE510u);
  EXPECT_EQ(ctrl->panel_dither.table_high[2], 0x4044048Cu);
  EXPECT_EQ(ctrl->blending_bits, 1u);
}

}  // namespace
}  // namespace lumetra
