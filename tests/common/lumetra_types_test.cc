/*
 * Pins the numeric layout of the dataspace values at compile time, then checks how layer and scene
 * data compare and copy. Layer equality leaves some fields out on purpose and depends on flags in
 * the layer, so the tests spell out which changes count. Copies must own their storage, above all
 * the static metadata, where named fields and an array share memory. The last test covers how the
 * path of a calibration file is formed.
 */
#include "common/lumetra_types.h"

#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <limits>
#include <string>
#include <vector>

namespace lumetra {
namespace {

// A dataspace packs three numbers: the standard from bit 16 (mask 0x3F0000), the transfer from bit
// 22 (mask 0x7C00000) and the range from bit 27 (mask 0x38000000). DCI_P3 is 10 << 16 = 0xA0000
// and ST2084 is 7 << 22 = 0x1C00000.
static_assert(DataspaceBits(Dataspace::STANDARD_BT709) == 0x10000u);
static_assert(DataspaceBits(Dataspace::STANDARD_BT2020) == 0x60000u);
static_assert(DataspaceBits(Dataspace::STANDARD_DCI_P3) == 0xA0000u);
static_assert(DataspaceBits(Dataspace::VENDOR_STANDARD_BT90) == 0xC0000u);
static_assert(DataspaceBits(Dataspace::TRANSFER_LINEAR) == 0x400000u);
static_assert(DataspaceBits(Dataspace::TRANSFER_SRGB) == 0x800000u);
static_assert(DataspaceBits(Dataspace::TRANSFER_GAMMA2_2) == 0x1000000u);
static_assert(DataspaceBits(Dataspace::TRANSFER_ST2084) == 0x1C00000u);
static_assert(DataspaceBits(Dataspace::TRANSFER_HLG) == 0x2000000u);
static_assert(DataspaceBits(Dataspace::RANGE_FULL) == 0x8000000u);
static_assert(DataspaceBits(Dataspace::RANGE_EXTENDED) == 0x18000000u);
static_assert(DataspaceBits(Dataspace::STANDARD_MASK) == 0x3F0000u);
static_assert(DataspaceBits(Dataspace::TRANSFER_MASK) == 0x7C00000u);
static_assert(DataspaceBits(Dataspace::RANGE_MASK) == 0x38000000u);
// The helpers mask but do not shift: the result stays in its bit position, so it compares directly
// with the named constants.
static_assert(DataspaceStandard(Dataspace::STANDARD_DCI_P3 | Dataspace::TRANSFER_HLG |
                                Dataspace::RANGE_FULL) == Dataspace::STANDARD_DCI_P3);
static_assert(DataspaceTransfer(Dataspace::STANDARD_DCI_P3 | Dataspace::TRANSFER_HLG |
                                Dataspace::RANGE_FULL) == Dataspace::TRANSFER_HLG);
static_assert(static_cast<int32_t>(ColorMode::DISPLAY_P3) == 9);
static_assert(static_cast<int32_t>(ColorMode::SRGB) == 7);
static_assert(static_cast<int32_t>(PixelFormat::RGBA_8888) == 1);

// Both metadata blocks are valid and their lists are filled, so a change to any one of these
// fields can show up in a comparison. Each call builds a new, equal layer.
LayerColorData MakeLayer() {
  LayerColorData layer;
  layer.dataspace = Dataspace::STANDARD_BT2020 | Dataspace::TRANSFER_ST2084 | Dataspace::RANGE_FULL;
  layer.static_metadata.max_luminance = 1000;
  layer.static_metadata.is_valid = true;
  layer.dynamic_metadata.is_valid = true;
  layer.dynamic_metadata.maxrgb_percentages = {1, 5, 10};
  layer.dynamic_metadata.maxrgb_percentiles = {100, 200, 300};
  layer.dynamic_metadata.bezier_curve_anchors = {10, 20};
  layer.dim_ratio = 0.5f;
  layer.enabled = true;
  return layer;
}

TEST(LayerColorDataTest, EqualityFieldByField) {
  constexpr float kNaN = std::numeric_limits<float>::quiet_NaN();
  // A case applies one change to a layer that was equal before; equal says whether the comparison
  // is meant to overlook it. Changes to gain_lut, use_blending_dataspace and valid_cache alone go
  // unnoticed, so a caller that needs them must look at them separately.
  struct Case {
    const char* name;
    std::function<void(LayerColorData&)> change;
    bool equal;
  };
  const std::vector<Case> cases = {
      {"nothing", [](LayerColorData&) {}, true},
      {"gain_lut",
       [](LayerColorData& l) {
         l.gain_lut = {1.0f, 2.0f};
       },
       true},
      {"use_blending_dataspace", [](LayerColorData& l) { l.use_blending_dataspace = true; }, true},
      {"valid_cache", [](LayerColorData& l) { l.valid_cache = true; }, true},
      {"solid colour while not solid", [](LayerColorData& l) { l.solid_color[1] = 9; }, true},
      {"dataspace", [](LayerColorData& l) { l.dataspace = Dataspace::STANDARD_BT709; }, false},
      {"matrix", [](LayerColorData& l) { l.matrix[13] = 0.5f; }, false},
      {"matrix NaN", [](LayerColorData& l) { l.matrix[2] = kNaN; }, false},
      {"static value", [](LayerColorData& l) { l.static_metadata.type = 3; }, false},
      {"static valid", [](LayerColorData& l) { l.static_metadata.is_valid = false; }, false},
      {"dynamic valid", [](LayerColorData& l) { l.dynamic_metadata.is_valid = false; }, false},
      {"maxscl", [](LayerColorData& l) { l.dynamic_metadata.maxscl[2] = 1; }, false},
      {"percentages length",
       [](LayerColorData& l) { l.dynamic_metadata.maxrgb_percentages.push_back(50); }, false},
      {"percentiles", [](LayerColorData& l) { l.dynamic_metadata.maxrgb_percentiles[0] = 1; },
       false},
      {"knee", [](LayerColorData& l) { l.dynamic_metadata.tm_knee_y = 1; }, false},
      {"anchors", [](LayerColorData& l) { l.dynamic_metadata.bezier_curve_anchors[1] = 0; }, false},
      {"dim_ratio", [](LayerColorData& l) { l.dim_ratio = 0.25f; }, false},
      {"dim_ratio NaN", [](LayerColorData& l) { l.dim_ratio = kNaN; }, false},
      {"is_solid_color", [](LayerColorData& l) { l.is_solid_color = true; }, false},
      {"enabled", [](LayerColorData& l) { l.enabled = false; }, false},
  };
  for (const Case& c : cases) {
    const LayerColorData base = MakeLayer();
    LayerColorData other = MakeLayer();
    c.change(other);
    // Both orders are checked, which works here because no case sets gain_lut_dirty, the flag that
    // makes the comparison one-sided.
    EXPECT_EQ(base == other, c.equal) << c.name;
    EXPECT_EQ(other == base, c.equal) << c.name;
  }

  LayerColorData a = MakeLayer();
  LayerColorData b = MakeLayer();
  // solid_color takes part only when the layers are solid. The same kind of change was ignored in
  // the table above, where is_solid_color was not set.
  a.is_solid_color = b.is_solid_color = true;
  b.solid_color[3] = 1;
  EXPECT_FALSE(a == b);
}

TEST(LayerColorDataTest, DirtyGainLutNeverCompares) {
  LayerColorData dirty = MakeLayer();
  dirty.gain_lut_dirty = true;
  const LayerColorData clean = MakeLayer();
  // A dirty table makes the left operand unequal to everything, itself included, so a layer with a
  // pending table is treated as changed. The operator is therefore neither reflexive nor
  // symmetric, and callers must put the layer whose flag matters on the left.
  EXPECT_FALSE(dirty == dirty);
  EXPECT_FALSE(dirty == clean);
  // Only the left side's flag is looked at.
  EXPECT_TRUE(clean == dirty);
}

TEST(LayerColorDataTest, CopiesBindTheirOwnStaticMetadata) {
  LayerColorData source = MakeLayer();
  LayerColorData copy(source);
  // max_luminance and values[9] are the same storage. A copy that took over the source's binding
  // would read and write the source, so the addresses are compared as well as the values.
  EXPECT_EQ(&copy.static_metadata.max_luminance, &copy.static_metadata.values[9]);
  EXPECT_EQ(copy.static_metadata.max_luminance, 1000u);
  copy.static_metadata.max_luminance = 4000;
  copy.dynamic_metadata.bezier_curve_anchors[0] = 99;
  EXPECT_EQ(source.static_metadata.max_luminance, 1000u);
  EXPECT_EQ(source.dynamic_metadata.bezier_curve_anchors[0], 10);

  LayerColorData assigned;
  // Assignment goes to an object whose names are already bound, so only the contents may move
  // across. is_valid is checked as well, because it has to be carried over along with the array.
  assigned = copy;
  EXPECT_EQ(&assigned.static_metadata.white_point_y, &assigned.static_metadata.values[8]);
  EXPECT_EQ(assigned.static_metadata.max_luminance, 4000u);
  EXPECT_TRUE(assigned.static_metadata.is_valid);
  // Writing through the array and reading through the name shows that the binding still holds
  // after assignment, and that copy keeps its own 4000.
  assigned.static_metadata.values[9] = 5;
  EXPECT_EQ(copy.static_metadata.max_luminance, 4000u);
  EXPECT_EQ(assigned.static_metadata.max_luminance, 5u);
}

TEST(LayerColorDataTest, DynamicMetadataSelfAssignmentKeepsEverything) {
  LayerColorData layer = MakeLayer();
  auto& meta = layer.dynamic_metadata;
  auto& alias = meta;
  // An assignment that emptied the target's lists before reading the source would lose them here,
  // as both are the same object.
  meta = alias;
  EXPECT_EQ(meta.maxrgb_percentiles, (std::vector<uint32_t>{100, 200, 300}));
  EXPECT_EQ(meta.bezier_curve_anchors, (std::vector<uint16_t>{10, 20}));
}

TEST(DisplaySceneTest, AssignmentCopiesEverythingAndSurvivesSelfAssignment) {
  DisplayScene scene;
  scene.layer_data = {MakeLayer(), MakeLayer()};
  // Only the second layer gets this value, so a copy that repeated the first layer or lost the
  // order would be noticed.
  scene.layer_data[1].static_metadata.min_luminance = 5;
  scene.color_mode = ColorMode::DISPLAY_P3;
  scene.bm = BM_HBM;
  scene.dbv = 3000;
  scene.roi_right = 100;
  scene.transition_nits = 42.0f;
  scene.cv_mode = {true, 7};

  DisplayScene& alias = scene;
  scene = alias;
  ASSERT_EQ(scene.layer_data.size(), 2u);
  EXPECT_EQ(scene.layer_data[1].static_metadata.min_luminance, 5u);
  EXPECT_EQ(scene.dbv, 3000u);

  DisplayScene copy;
  // The target starts with more layers than the source, so assignment has to drop the surplus and
  // overwrite the ones already there.
  copy.layer_data.resize(5);
  copy = scene;
  ASSERT_EQ(copy.layer_data.size(), 2u);
  EXPECT_TRUE(copy.layer_data[0] == scene.layer_data[0]);
  EXPECT_EQ(copy.layer_data[1].static_metadata.min_luminance, 5u);
  // Layers held in a vector need the same rebinding as single ones: min_luminance must lie in
  // values[10] of the copied layer, not in that of the source.
  EXPECT_EQ(&copy.layer_data[1].static_metadata.min_luminance,
            &copy.layer_data[1].static_metadata.values[10]);
  EXPECT_EQ(copy.color_mode, ColorMode::DISPLAY_P3);
  EXPECT_EQ(copy.bm, BM_HBM);
  EXPECT_EQ(copy.roi_right, 100);
  EXPECT_EQ(copy.transition_nits, 42.0f);
  EXPECT_EQ(copy.cv_mode, (CvMode{true, 7}));
}

// The index is appended in decimal with no separator or padding, so the stored prefix must bring
// its own underscore. A negative index is not refused: -1 simply ends the path in "cal_-1".
TEST(CalFileDescTest, PathAppendsTheDisplayIndex) {
  const CalFileDesc desc{"/mnt/vendor/persist/display/cal_", true, CalFileSourceType::Factory};
  EXPECT_EQ(desc.GetPath(0), "/mnt/vendor/persist/display/cal_0");
  EXPECT_EQ(desc.GetPath(12), "/mnt/vendor/persist/display/cal_12");
  EXPECT_EQ(desc.GetPath(-1), "/mnt/vendor/persist/display/cal_-1");
}

}  // namespace
}  // namespace lumetra
