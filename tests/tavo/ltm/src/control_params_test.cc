/*
 * Pins the default tuning values and the way SetSrWithIntensity keeps three tone curves in step
 * with the points and the intensity they are built from. Rebuilds are made visible by writing -1
 * into the curves first and looking for it after the call. The built-in defaults matter beyond
 * this test, because the histogram tests work out their numbers from them, such as an offset of 20
 * and a redistribution ratio of 25.
 */
#include <gtest/gtest.h>

#include <array>

#include "tavo/ltm/src/algorithm.h"

namespace hardware::vantix::isp::blocks::disp_ltm::disp_ltm_control_v1 {
namespace {

using Points = std::array<float, 4>;

TEST(DispLtmControlAlgoParametersTest, BuiltInDefaults) {
  const DispLtmControlAlgoParameters p;
  EXPECT_TRUE(p.enable);
  EXPECT_TRUE(p.enable_opt);
  EXPECT_TRUE(p.enable_sr_curve);
  EXPECT_TRUE(p.enable_sr_in_gtm);
  EXPECT_EQ(p.sr_apl_threshold, (std::array<uint32_t, 4>{128, 576, 1600, 2560}));
  EXPECT_TRUE(p.enable_hist_offset);
  EXPECT_EQ(p.hist_offset, 20u);
  EXPECT_TRUE(p.enable_hist_redistribution);
  EXPECT_EQ(p.hist_redistribution_ratio, 25u);
  EXPECT_TRUE(p.enable_local_curve);
  EXPECT_TRUE(p.enable_affine_grid_spatial_smooth);
  EXPECT_EQ(p.hist_grid_depth_bit, 6u);
  EXPECT_EQ(p.local_curve_strength_weight, 256u);
  EXPECT_EQ(p.sr_lowlight_x, (Points{0, 0.1f, 0.7f, 1}));
  EXPECT_EQ(p.sr_lowlight_y, (Points{0, 0.9f, 0.96f, 1}));
  EXPECT_EQ(p.sr_normal_x, (Points{0, 0.1f, 0.6f, 1}));
  EXPECT_EQ(p.sr_normal_y, (Points{0, 0.6f, 0.6f, 1}));
  EXPECT_EQ(p.sr_highlight_x, (Points{0, 0.3f, 0.7f, 1}));
  EXPECT_EQ(p.sr_highlight_y, (Points{0, 0.35f, 0.75f, 1}));
  EXPECT_EQ(p.global_curve_intensity, 1.0f);
  // The constructor has to build the curves from the default points, so they are usable before any
  // call to SetSrWithIntensity.
  EXPECT_EQ(p.sr_lowlight_curve,
            ToneMappingCurve::CreateFromSR(p.sr_lowlight_x, p.sr_lowlight_y, 1));
  EXPECT_EQ(p.sr_normal_curve, ToneMappingCurve::CreateFromSR(p.sr_normal_x, p.sr_normal_y, 1));
  EXPECT_EQ(p.sr_highlight_curve,
            ToneMappingCurve::CreateFromSR(p.sr_highlight_x, p.sr_highlight_y, 1));
  // Rules out that the comparisons above pass merely because both sides are blank curves.
  EXPECT_NE(p.sr_lowlight_curve, ToneMappingCurve());
}

// Marks every curve so that a rebuild shows.
void MarkCurves(DispLtmControlAlgoParameters& p) {
  // Only the curves are touched. The points and the stored intensity, which decide about a
  // rebuild, stay as they were.
  p.sr_lowlight_curve[0] = -1;
  p.sr_normal_curve[0] = -1;
  p.sr_highlight_curve[0] = -1;
}

void SetDefaults(DispLtmControlAlgoParameters& p, float intensity) {
  p.SetSrWithIntensity(kDefaultSrLowlightX, kDefaultSrLowlightY, kDefaultSrNormalX,
                       kDefaultSrNormalY, kDefaultSrHighlightX, kDefaultSrHighlightY, intensity);
}

TEST(DispLtmControlAlgoParametersTest, SetSrWithIntensityRebuildsOnlyWhatChanged) {
  // Same points, intensity within 0.01: nothing is rebuilt.
  DispLtmControlAlgoParameters p;
  MarkCurves(p);
  // The difference of 0.005 is below the threshold, and the stored intensity stays at 1.0 instead
  // of creeping along with small changes.
  SetDefaults(p, 1.005f);
  EXPECT_EQ(p.sr_lowlight_curve[0], -1);
  EXPECT_EQ(p.sr_normal_curve[0], -1);
  EXPECT_EQ(p.sr_highlight_curve[0], -1);
  EXPECT_EQ(p.global_curve_intensity, 1.0f);

  // New normal points: only the normal curve, with the given intensity even
  // though the stored intensity does not move.
  const Points normal_y = {0, 0.5f, 0.7f, 1};
  p.SetSrWithIntensity(kDefaultSrLowlightX, kDefaultSrLowlightY, kDefaultSrNormalX, normal_y,
                       kDefaultSrHighlightX, kDefaultSrHighlightY, 1.005f);
  EXPECT_EQ(p.sr_lowlight_curve[0], -1);
  EXPECT_EQ(p.sr_highlight_curve[0], -1);
  EXPECT_EQ(p.sr_normal_curve, ToneMappingCurve::CreateFromSR(kDefaultSrNormalX, normal_y, 1.005f));
  EXPECT_EQ(p.sr_normal_y, normal_y);
  EXPECT_EQ(p.global_curve_intensity, 1.0f);

  // Intensity moved by more than 0.01: every curve, and the stored intensity.
  MarkCurves(p);
  // The normal points return to their defaults in the same call, so the normal curve has two
  // reasons to be rebuilt, the other two only the intensity.
  SetDefaults(p, 0.5f);
  EXPECT_EQ(p.global_curve_intensity, 0.5f);
  EXPECT_EQ(p.sr_lowlight_curve,
            ToneMappingCurve::CreateFromSR(kDefaultSrLowlightX, kDefaultSrLowlightY, 0.5f));
  EXPECT_EQ(p.sr_normal_curve,
            ToneMappingCurve::CreateFromSR(kDefaultSrNormalX, kDefaultSrNormalY, 0.5f));
  EXPECT_EQ(p.sr_highlight_curve,
            ToneMappingCurve::CreateFromSR(kDefaultSrHighlightX, kDefaultSrHighlightY, 0.5f));
  EXPECT_EQ(p.sr_normal_y, kDefaultSrNormalY);
}

TEST(DispLtmControlAlgoParametersTest, EqualityCoversCurvesAndPoints) {
  DispLtmControlAlgoParameters a, b;
  EXPECT_EQ(a, b);
  b.sr_highlight_curve[63] = 0;
  EXPECT_NE(a, b);
  // Copying back first makes the point the sole difference. Writing it directly does not rebuild a
  // curve, so the comparison must look at the points themselves.
  b = a;
  b.sr_lowlight_x[1] = 0.2f;
  EXPECT_NE(a, b);
}

}  // namespace
}  // namespace hardware::vantix::isp::blocks::disp_ltm::disp_ltm_control_v1
