// What the two LTM configuration objects share: the display stage over a
// kernel LTM image and the LTM block of the scene as it was last applied.
#pragma once

#include <cstdint>

#include "common/generic_display_stage.h"
#include "common/lumetra_generic_intf.h"

namespace lumetra::tavo {

// The stage of a kernel LTM image. Its record points at the image the
// configuration object holds; the present-time update sets the record's
// flags directly.
template <typename Image>
class LtmDisplayStage : public GenericDisplayStage<ILumetraGeneric::DisplayStage<Image>> {
 public:
  using GenericDisplayStage<ILumetraGeneric::DisplayStage<Image>>::MutableRecord;
};

// The LTM fields of a scene, `display_width` to `ltm_sr_in_gtm`, as last
// applied. All 0 before the first application, except `ltm_sr_in_gtm`.
struct LtmSceneBlock {
  int32_t display_width = 0;
  int32_t display_height = 0;
  int32_t roi_left = 0;
  int32_t roi_top = 0;
  int32_t roi_right = 0;
  int32_t roi_bottom = 0;
  bool ltm_histogram_enable = false;
  bool ltm_rendering_enable = false;
  float transition_lux = 0.0f;
  float transition_nits = 0.0f;
  bool ltm_sr_in_gtm = true;

  bool operator==(const LtmSceneBlock&) const = default;
};

}  // namespace lumetra::tavo
