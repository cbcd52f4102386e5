// Frame driver of the host composer: runs a scene script through the
// library's frame calls and prints, per frame, the Update time and every
// stage record that changed.
//
// Scene script form, one command a line, '#' starts a comment. A frame
// starts as a copy of the previous frame's scene (the first from an empty
// scene in sRGB mode with one sRGB layer):
//   frame <label...>          runs the scene built so far, labelled
//   set <field> <value>       color_mode, render_intent, bm, dbv, nits, lux,
//                             refresh_rate, operation_rate, lhbm_on,
//                             hdr_layer_state, temperature, force_hdr,
//                             cv_enabled, cv_intensity
//   layers <count>            resizes the layer list (new layers: enabled
//                             sRGB)
//   layer <i> <field> <value...>
//                             dataspace <hex>, enabled 0|1, dim <ratio>,
//                             solid <r> <g> <b> <a> | solid off,
//                             hdr10plus <maxrgb> (a Bezier curve), gain <n>
//                             (n flat gains, marked dirty)
//   matrix <16 values>        the scene's colour matrix
//   roi <w> <h> <left> <top> <right> <bottom> <histogram 0|1> <rendering 0|1>
//   repeat <n>                runs the current scene n more times (the
//                             ambient ramp continues while the library asks)
// Counts are bounded beyond what a real scene reaches: at most
// kMaxSceneLayers layers, kMaxGainEntries gain entries (the library's gain
// LUT) and kMaxRepeat repeats. Every value must fit its field (integers
// within the field's type, finite reals within float, flags 0 or 1) and
// nothing may follow a command's values; a line that breaks any of this
// stops the script with an error naming the line and its number.
#pragma once

#include <cstdint>
#include <functional>
#include <iosfwd>
#include <string>
#include <vector>

#include "stages/tavo/lumetra_tavo_intf.h"

namespace composer {

inline constexpr int64_t kMaxSceneLayers = 32;
inline constexpr int64_t kMaxGainEntries = 2049;
inline constexpr int64_t kMaxRepeat = 10000;

// The built-in script: SDR sRGB and Display-P3, HDR10, HLG and HDR10+
// layers, solid colour and dimming, brightness changes, the ambient ramp,
// native and native with forced HDR, refresh-rate change, LHBM on and off
// and an ROI change.
const char* DefaultScript();

// Optional hooks of RunFrames: called with the frame's number (from 1) just
// before and just after its Update; a `last_frame` other than 0 ends the run
// after that frame.
struct FrameHooks {
  std::function<void(int frame)> before_update;
  std::function<void(int frame)> after_update;
  int last_frame = 0;
};

// Runs `script` on display `id`; false with a message on stderr for a
// malformed line ("scene script line N: <what is wrong>: \"<line>\""),
// after the frames of the lines before it.
bool RunFrames(lumetra::ILumetraTavo& library, int64_t id, const std::string& script,
               std::ostream& out, const FrameHooks& hooks = {});

}  // namespace composer
