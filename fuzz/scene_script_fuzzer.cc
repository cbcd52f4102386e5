// The host composer's scene scripts: the input is a script run through the
// composer's frame driver on display 0 of the sample panel (copied into
// the target's device root). A script either runs to its end or stops at a
// line the driver names; either way every frame it reaches runs through
// the library's frame calls without a fault.
//
// The driver's message for a bad line goes to std::cerr, which the target
// drops unless the environment sets LUMETRA_FUZZ_LOG.
//
// Building the library takes long under the sanitizers, so one library
// serves every input, as one serves a composer for its whole life. Scripts
// that ask for more frames than an input can run in the target's time
// budget are skipped.
#include <cstdlib>
#include <iostream>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "composer_frames.h"
#include "fuzz_support.h"
#include "kest/service/kest_intf_impl.h"
#include "tavo/tavo_pipeline.h"

namespace {

using namespace lumetra;
using Library = kest::LumetraKestImpl<ILumetraTavo, tavo::TavoPipeline>;

// Frames (frame lines and repeats together) one input may run.
constexpr int64_t kMaxFrames = 64;

std::vector<DisplayInfo> SampleDisplays() {
  DisplayInfo info;
  info.display_type = DISPLAY_PRIMARY;
  info.display_id = 0;
  info.panel_name = "sample-oled-a1";
  info.panel_serial = "SA1A0C4F7B2E91D60035";
  info.brightness_ranges[BM_NOMINAL] = {2.0f, 800.0f, 4, 3199, false, 0.0f, 0.5f};
  info.brightness_ranges[BM_HBM] = {800.5f, 1600.0f, 3200, 4095, true, 0.5f, 1.0f};
  return {info};
}

Library& TheLibrary() {
  static Library* library = [] {
    if (getenv("LUMETRA_FUZZ_LOG") == nullptr) std::cerr.setstate(std::ios::badbit);
    static fuzz::FuzzDeviceRoot root;
    root.CopyFrom(fuzz::SourceDir() + "/data/sample_panel");
    return new Library(SampleDisplays());
  }();
  return *library;
}

// The frames a script asks for, counted the way the driver reads its
// commands (the first word of a line, '#' to the end of the line ignored);
// a repeat count that is not a number counts as none (the driver refuses
// the line).
int64_t FramesAskedFor(const std::string& script) {
  std::istringstream lines(script);
  std::string line;
  int64_t frames = 0;
  while (std::getline(lines, line)) {
    if (size_t hash = line.find('#'); hash != std::string::npos) line.resize(hash);
    std::istringstream words(line);
    std::string command;
    words >> command;
    if (command == "frame") {
      ++frames;
    } else if (command == "repeat") {
      std::string count;
      words >> count;
      char* end = nullptr;
      const long long n = strtoll(count.c_str(), &end, 0);
      if (end != count.c_str() && n > 0) frames += n;
    }
    if (frames > kMaxFrames) return frames;
  }
  return frames;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string script(reinterpret_cast<const char*>(data), size);
  if (FramesAskedFor(script) > kMaxFrames) return -1;
  Library& library = TheLibrary();
  std::ostringstream report;
  composer::RunFrames(library, 0, script, report);
  return 0;
}
