// Generation-independent part of the library's interface: the record the
// composer reads for every hardware stage.
#pragma once

#include <cstdint>
#include <functional>

namespace lumetra {

class ILumetraGeneric {
 public:
  // What the composer reads for one stage of the pipeline. The library fills
  // it during an update; the composer writes `config` to the hardware when
  // `enable` is set and calls `accessed_callback` afterwards, which clears
  // `dirty`.
  template <typename ConfigType>
  struct DisplayStage {
    using Config = ConfigType;

    // Installed by the stage the first time it enables or disables the record.
    std::function<void()> accessed_callback;
    // The stage is in use for the next frame.
    bool enable = false;
    // `config` changed (or the stage was switched on) since the composer last
    // called `accessed_callback`.
    bool dirty = false;
    // The configuration to write; null when there is none.
    const ConfigType* config = nullptr;
  };

  // The panel as the composer sees it.
  class IPanel {
   public:
    // The DBV the panel should be driven at for the next frame: the scene's
    // DBV, or the one adjusted for local high brightness mode.
    virtual uint32_t GetAdjustedBrightnessLevel() const = 0;
    virtual ~IPanel() = default;
  };
};

}  // namespace lumetra
