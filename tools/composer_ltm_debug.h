// The host composer's LTM debug-command mode: one text command sent to the
// local tone-mapping objects of a registered display, the reply printed.
//
//   lumetra_composer [--lib PATH] [--displays FILE]
//       --ltm-debug DISPLAY SELECTOR ACTION [ARG...]
//
// DISPLAY is the display id. The first component of SELECTOR names the root,
// "histogram" (the LTM histogram configuration) or "rendering" (the LTM
// rendering configuration, whose tuning data is "rendering.td"); the rest of
// the selector, in the command grammar of the debug framework, goes to that
// root, which knows itself by the root name. Every word after ACTION is an
// argument, options included ("Dump -brief"). The reply goes to standard
// output exactly as the library returns it; the display report and the
// library's log are not on standard output.
#pragma once

#include <cstdint>
#include <ostream>
#include <string>
#include <vector>

#include "stages/tavo/lumetra_tavo_intf.h"

namespace composer {

struct LtmDebugCommand {
  bool requested = false;
  int64_t display = 0;
  std::string root;      // "histogram" or "rendering"
  std::string selector;  // below the root, may be empty
  std::string action;
  std::vector<std::string> args;
};

// The usage lines of the command mode, for the program's help.
extern const char kLtmDebugUsage[];

// Takes "--ltm-debug" and every word after it off the command line (`argc`
// becomes the option's position) into `command`. Without the option: true,
// nothing changed. False with a message on `err` when the display, the
// selector or the action is missing, the display is not a decimal id or the
// selector names no LTM root; `argc` is then left as it was.
bool TakeLtmDebugCommand(int& argc, char** argv, LtmDebugCommand& command, std::ostream& err);

// Sends `command` to its root in the display's DQE, reached through the
// pipeline data interface, and writes the reply to `out` unchanged: 0. 1
// with a message on `err` when the display is not registered, or after the
// reply when the action is "Save" and the reply does not report the file
// saved.
int RunLtmDebugCommand(lumetra::ILumetraTavo& library, const LtmDebugCommand& command,
                       std::ostream& out, std::ostream& err);

}  // namespace composer
