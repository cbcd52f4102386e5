/*
 * Checks the state a new histogram config starts in, and that its dump follows later changes to
 * the grid. The image must equal the template byte for byte, and the display stage's record must
 * point at that same image while being neither enabled nor dirty.
 */
#include "tavo/ltm/tavo_ltm_histogram_config.h"

#include <gtest/gtest.h>

#include <cstring>

#include "tavo/ltm/tavo_ltm_templates.h"

namespace lumetra::tavo {
namespace {

TEST(LtmHistogramConfigTest, StartsFromTheTemplateWithA12By12Grid) {
  TavoLtmHistogramConfig config;
  EXPECT_EQ(std::memcmp(&config.GetImage(), &kLtmHistogramConfigTemplate,
                        sizeof(drm_vs_ltm_histogram_config)),
            0);
  EXPECT_EQ(&config.Template(), &kLtmHistogramConfigTemplate);
  const auto& record = config.DisplayStage().Record();
  EXPECT_EQ(record.config, &config.GetImage());
  EXPECT_FALSE(record.enable);
  EXPECT_FALSE(record.dirty);
  EXPECT_EQ(config.GridRows(), 12u);
  EXPECT_EQ(config.GridCols(), 12u);
  EXPECT_EQ(config.AffineSegments(), 8u);
  EXPECT_FALSE(config.GridChanged());
  EXPECT_EQ(config.LastLux(), 0.0f);
  LtmSceneBlock expected;
  expected.ltm_sr_in_gtm = true;
  EXPECT_EQ(config.LastBlock(), expected);
  EXPECT_EQ(config.DumpState(4), "grid_rows:12 grid_cols:12");

  // The accessors return references, so these writes change the config itself. The dump is one
  // line without indentation for arguments 4 and 0 alike.
  config.GridRows() = 3;
  config.GridCols() = 7;
  EXPECT_EQ(config.DumpState(0), "grid_rows:3 grid_cols:7");
}

}  // namespace
}  // namespace lumetra::tavo
