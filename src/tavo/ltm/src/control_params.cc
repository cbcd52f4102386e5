// Rebuilding the SR curves of the control parameters from new control points
// or a new intensity.
#include <cmath>

#include "tavo/ltm/src/algorithm.h"

namespace hardware::vantix::isp::blocks::disp_ltm::disp_ltm_control_v1 {
namespace {

// Rebuilds one SR curve when asked to or when its points changed.
void UpdateSrCurve(bool rebuild, const std::array<float, 4>& x, const std::array<float, 4>& y,
                   float intensity, std::array<float, 4>& stored_x, std::array<float, 4>& stored_y,
                   ToneMappingCurve& curve) {
  // The float comparison is exact, so the smallest change of a control point forces a rebuild.
  // With the points and the intensity unchanged, the stored curve stays valid and the Bezier
  // sampling is skipped.
  if (!rebuild && x == stored_x && y == stored_y) return;
  curve = ToneMappingCurve::CreateFromSR(x, y, intensity);
  // The points are stored together with the curve made from them, so the next call compares
  // against what the curve really shows.
  stored_x = x;
  stored_y = y;
}

}  // namespace

void DispLtmControlAlgoParameters::SetSrWithIntensity(const std::array<float, 4>& lowlight_x,
                                                      const std::array<float, 4>& lowlight_y,
                                                      const std::array<float, 4>& normal_x,
                                                      const std::array<float, 4>& normal_y,
                                                      const std::array<float, 4>& highlight_x,
                                                      const std::array<float, 4>& highlight_y,
                                                      float intensity) {
  // The change is measured from the last intensity taken over, not from the last one requested, so
  // small steps add up. From a stored 0.50, a request of 0.505 leaves it alone, and a later 0.515
  // differs by 0.015 and rebuilds all three curves.
  const bool moved = std::fabs(intensity - global_curve_intensity) > 0.01f;
  if (moved) global_curve_intensity = intensity;
  UpdateSrCurve(moved, lowlight_x, lowlight_y, intensity, sr_lowlight_x, sr_lowlight_y,
                sr_lowlight_curve);
  UpdateSrCurve(moved, normal_x, normal_y, intensity, sr_normal_x, sr_normal_y, sr_normal_curve);
  UpdateSrCurve(moved, highlight_x, highlight_y, intensity, sr_highlight_x, sr_highlight_y,
                sr_highlight_curve);
}

}  // namespace hardware::vantix::isp::blocks::disp_ltm::disp_ltm_control_v1
