// What the two LTM configuration objects share: the display stage over a
// kernel LTM image, the head both objects start with, and the LTM block of
// the scene as it was last applied.
#pragma once

#include <cstddef>
#include <cstdint>

#include "common/generic_display_stage.h"
#include "common/lumetra_generic_intf.h"
#include "debug/debuggable.h"

namespace lumetra::tavo {

// The stage of a kernel LTM image. Its record points at the image the
// configuration object holds; the present-time update sets the record's
// flags directly.
template <typename Image>
class LtmDisplayStage : public GenericDisplayStage<ILumetraGeneric::DisplayStage<Image>> {
 public:
  using GenericDisplayStage<ILumetraGeneric::DisplayStage<Image>>::MutableRecord;
};

// The head of an LTM configuration object: the debuggable base, then the
// stage whose record the DQE hands to the composer. The two objects are the
// roots of a display's debug-command tree, and the record is all a composer
// holds of them, so the head also leads from a record back to its object.
template <typename Image>
class LtmConfigHead : public android::Debuggable {
 public:
  using Stage = LtmDisplayStage<Image>;
  using Record = ILumetraGeneric::DisplayStage<Image>;

  Stage& DisplayStage() { return stage_; }
  const Stage& DisplayStage() const { return stage_; }

  // The configuration object whose stage record `record` is. `record` must
  // be the record of an LTM configuration object of this image type (as
  // `IDqe::LtmHistogramConfig()` and `IDqe::LtmRenderingConfig()` return
  // them); any other reference gives an unusable result. Commands sent to
  // the object run its own actions, under its own locks; the object lives as
  // long as its pipeline.
  static android::Debuggable& FromRecord(const Record& record);

 protected:
  LtmConfigHead() = default;

  Stage stage_;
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

template <typename Image>
android::Debuggable& LtmConfigHead<Image>::FromRecord(const Record& record) {
  // Built in the library and in the composer from this one definition, the
  // offsets agree on both sides.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Winvalid-offsetof"
  constexpr std::size_t kRecordOffset = offsetof(LtmConfigHead, stage_) + Stage::RecordOffset();
#pragma GCC diagnostic pop
  const char* head = reinterpret_cast<const char*>(&record) - kRecordOffset;
  return *const_cast<LtmConfigHead*>(reinterpret_cast<const LtmConfigHead*>(head));
}

}  // namespace lumetra::tavo
