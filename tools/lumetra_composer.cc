// lumetra_composer: a host stand-in for the display composer. It loads
// liblumetra.so with dlopen the way a composer does, resolves the two
// exported functions, checks the interface version, registers the displays
// and prints a report of each display on standard output. The library logs
// to standard error.
//
// Usage: lumetra_composer [--lib PATH] [--displays FILE] [--scene FILE | --no-frames]
//                         [--verbose-dump] [--serve]
//        lumetra_composer [--lib PATH] [--displays FILE]
//            --ltm-debug DISPLAY SELECTOR ACTION [ARG...]
//
//   --ltm-debug      command mode: one debug command to the display's LTM
//                    objects, the reply on standard output instead of the
//                    report (composer_ltm_debug.h).
//   --lib PATH       the library to load (default: ../src/liblumetra.so next
//                    to this program's directory).
//   --displays FILE  the displays to register, in a small text form (below).
//                    Default: the display of the bundled sample panel.
//   --scene FILE     the frames to drive on the first display, in the scene
//                    script form of composer_frames.h. Default: the built-in
//                    sequence; --no-frames drives none.
//   --verbose-dump   the pipeline dump printed after the frames in its
//                    verbose form (every table). The dump is read from the
//                    library's calibration service (composer_dump.h), so it
//                    is printed only when the service listens.
//   --serve          keep running afterwards until SIGINT or SIGTERM, so that
//                    calibration clients (lumetra_service) reach the
//                    library's service. The service listens only when
//                    <device root>/dev/socket exists; when this process does
//                    not serve that socket (no directory, or another
//                    composer serves the same device root) the program says
//                    so and exits with status 1.
//
// The device root is LUMETRA_DEVICE_ROOT; when it is not set, the build's
// copy of the bundled sample panel (build/sample_device) is used.
//
// Display list form, one record per line, '#' starts a comment:
//   display <type 0..2> <id> <panel name> <panel serial> [standard]
//   range <mode 0|1> <nits min> <nits max> <dbv min> <dbv max>
//         <brightness min> <brightness max> [exclusive]
// A range line belongs to the display line before it.
#include <dlfcn.h>
#include <limits.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iostream>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "composer_dump.h"
#include "composer_frames.h"
#include "composer_ltm_debug.h"
#include "composer_serve.h"
#include "tavo/tavo_lib.h"

namespace {

using lumetra::BrightnessMode;
using lumetra::DisplayBrightnessRange;
using lumetra::DisplayInfo;

std::string ProgramDir() {
  char path[PATH_MAX];
  ssize_t n = readlink("/proc/self/exe", path, sizeof(path) - 1);
  if (n <= 0) return ".";
  path[n] = '\0';
  std::string p(path);
  return p.substr(0, p.find_last_of('/'));
}

std::vector<DisplayInfo> SampleDisplays() {
  DisplayInfo info;
  info.display_type = lumetra::DISPLAY_PRIMARY;
  info.display_id = 0;
  info.panel_name = "sample-oled-a1";
  info.panel_serial = "SA1A0C4F7B2E91D60035";
  info.brightness_ranges[lumetra::BM_NOMINAL] = {2.0f, 800.0f, 4, 3199, false, 0.0f, 0.5f};
  info.brightness_ranges[lumetra::BM_HBM] = {800.5f, 1600.0f, 3200, 4095, true, 0.5f, 1.0f};
  return {info};
}

// Reads a display list; false with a message on a malformed line.
bool ReadDisplays(const std::string& path, std::vector<DisplayInfo>& out) {
  std::ifstream in(path);
  if (!in) {
    std::cerr << "cannot open " << path << "\n";
    return false;
  }
  std::string line;
  int number = 0;
  while (std::getline(in, line)) {
    ++number;
    line = line.substr(0, line.find('#'));
    std::istringstream words(line);
    std::string kind;
    if (!(words >> kind)) continue;
    if (kind == "display") {
      DisplayInfo info;
      uint32_t type = 0;
      std::string flag;
      if (!(words >> type >> info.display_id >> info.panel_name >> info.panel_serial)) {
        std::cerr << path << ":" << number << ": malformed display line\n";
        return false;
      }
      info.display_type = static_cast<lumetra::DisplayType>(type);
      info.is_standard_display = (words >> flag) && flag == "standard";
      out.push_back(info);
    } else if (kind == "range") {
      uint32_t mode = 0;
      DisplayBrightnessRange range;
      std::string flag;
      if (out.empty() || !(words >> mode >> range.nits_min >> range.nits_max >> range.dbv_min >>
                           range.dbv_max >> range.brightness_min >> range.brightness_max)) {
        std::cerr << path << ":" << number << ": malformed range line\n";
        return false;
      }
      range.brightness_min_exclusive = (words >> flag) && flag == "exclusive";
      out.back().brightness_ranges[static_cast<BrightnessMode>(mode)] = range;
    } else {
      std::cerr << path << ":" << number << ": unknown record " << kind << "\n";
      return false;
    }
  }
  return true;
}

const char* YesNo(bool value) { return value ? "yes" : "no"; }

void Report(lumetra::ILumetraTavo& library, const DisplayInfo& info) {
  const int64_t id =
      info.display_id < 0 ? static_cast<int64_t>(info.display_type) : info.display_id;
  std::cout << "display " << id << " (" << info.panel_name << ")\n";
  std::cout << "  color modes:\n";
  for (const auto& [mode, intents] : library.ColorModesAndRenderIntents(id)) {
    std::cout << "    mode " << static_cast<int>(mode) << ": intents";
    for (auto intent : intents) std::cout << " " << static_cast<int>(intent);
    std::cout << "\n";
  }
  lumetra::PixelFormat format{};
  lumetra::Dataspace dataspace{};
  bool flag = false;
  if (library.GetBlendingProperty(id, format, dataspace, flag) == 0) {
    char ds[16];
    std::snprintf(ds, sizeof(ds), "0x%X", static_cast<unsigned>(dataspace));
    std::cout << "  blending: format " << static_cast<int>(format) << " dataspace " << ds
              << " flag " << (flag ? "true" : "false") << "\n";
  }
  std::cout << "  calibrated serial: " << library.GetCalibratedSerialNumber(id) << "\n";
  const lumetra::CalibrationInfo& cal = library.GetCalibrationInfo(id);
  std::cout << "  calibration files: factory " << YesNo(cal.factory_cal) << ", golden "
            << YesNo(cal.golden_cal) << ", common color data " << YesNo(cal.common_color_data)
            << ", panel color data " << YesNo(cal.panel_color_data) << "\n";
  std::cout << "  refresh-rate compensation: " << YesNo(library.IsRrCompensationEnabled(id))
            << "\n";
  std::unique_ptr<const lumetra::IBrightnessTable> table;
  if (library.GetBrightnessTable(id, table) == 0 && table != nullptr) {
    std::cout << "  brightness table:\n";
    for (float brightness : {0.0f, 0.1f, 0.25f, 0.5f, 0.75f, 1.0f}) {
      BrightnessMode bm = lumetra::BM_MAX;
      auto nits = table->BrightnessToNits(brightness, bm);
      auto dbv = table->BrightnessToDbv(brightness);
      std::cout << "    brightness " << brightness << ": ";
      if (nits) {
        std::cout << "nits " << *nits << " mode " << static_cast<int>(bm);
      } else {
        std::cout << "nits -";
      }
      if (dbv) {
        std::cout << " dbv " << *dbv;
      } else {
        std::cout << " dbv -";
      }
      std::cout << "\n";
    }
  }
  if (const auto* data = library.GetPipelineData(id)) {
    std::cout << "  pipeline: " << data->Dpp().size() << " DPP channels\n";
  }
}

}  // namespace

int main(int argc, char** argv) {
  composer::LtmDebugCommand debug_command;
  if (!composer::TakeLtmDebugCommand(argc, argv, debug_command, std::cerr)) return 2;
  std::string lib = ProgramDir() + "/../src/liblumetra.so";
  std::string displays_file;
  std::string scene_file;
  bool frames = true;
  bool serve = false;
  bool verbose_dump = false;
  for (int i = 1; i < argc; ++i) {
    std::string arg = argv[i];
    if (arg == "--lib" && i + 1 < argc) {
      lib = argv[++i];
    } else if (arg == "--displays" && i + 1 < argc) {
      displays_file = argv[++i];
    } else if (arg == "--scene" && i + 1 < argc) {
      scene_file = argv[++i];
    } else if (arg == "--no-frames") {
      frames = false;
    } else if (arg == "--verbose-dump") {
      verbose_dump = true;
    } else if (arg == "--serve") {
      serve = true;
    } else {
      const bool help = arg == "--help";
      (help ? std::cout : std::cerr)
          << "usage: " << argv[0]
          << " [--lib PATH] [--displays FILE] [--scene FILE | --no-frames] [--verbose-dump]"
             " [--serve]\n"
          << composer::kLtmDebugUsage;
      return help ? 0 : 2;
    }
  }
  if (std::getenv("LUMETRA_DEVICE_ROOT") == nullptr) {
    setenv("LUMETRA_DEVICE_ROOT", LUMETRA_SAMPLE_DEVICE, 1);
  }
  std::vector<DisplayInfo> displays = SampleDisplays();
  if (!displays_file.empty()) {
    displays.clear();
    if (!ReadDisplays(displays_file, displays)) return 1;
  }

  if (serve && composer::BlockStopSignals() != 0) {
    std::cerr << "cannot block the stop signals\n";
    return 1;
  }
  void* handle = dlopen(lib.c_str(), RTLD_NOW | RTLD_LOCAL);
  if (handle == nullptr) {
    std::cerr << "dlopen failed: " << dlerror() << "\n";
    return 1;
  }
  auto get_version = reinterpret_cast<lumetra::GetInterfaceVersionFn>(
      dlsym(handle, lumetra::kGetInterfaceVersionSymbol));
  auto get_library =
      reinterpret_cast<lumetra::GetLumetraTavoFn>(dlsym(handle, lumetra::kGetLumetraTavoSymbol));
  if (get_version == nullptr || get_library == nullptr) {
    std::cerr << "liblumetra.so lacks its entry points\n";
    return 1;
  }
  const lumetra::LumetraInterfaceVersion* version = get_version();
  if (version == nullptr || version->version != lumetra::kLumetraInterfaceVersion) {
    std::cerr << "interface version mismatch\n";
    return 1;
  }
  lumetra::ILumetraTavo* library = get_library(displays);
  if (library == nullptr) {
    std::cerr << "the library could not be created\n";
    return 1;
  }
  if (debug_command.requested) {
    return composer::RunLtmDebugCommand(*library, debug_command, std::cout, std::cerr);
  }
  std::cout << "liblumetra.so interface version " << version->version << "\n";
  std::cout << "device root " << std::getenv("LUMETRA_DEVICE_ROOT") << "\n";
  for (const DisplayInfo& info : displays) Report(*library, info);
  if (frames && !displays.empty()) {
    std::string script = composer::DefaultScript();
    if (!scene_file.empty()) {
      std::ifstream in(scene_file);
      if (!in) {
        std::cerr << "cannot open " << scene_file << "\n";
        return 1;
      }
      std::stringstream text;
      text << in.rdbuf();
      script = text.str();
    }
    const DisplayInfo& first = displays.front();
    const int64_t id =
        first.display_id < 0 ? static_cast<int64_t>(first.display_type) : first.display_id;
    std::cout << "frames on display " << id << ":\n";
    if (!composer::RunFrames(*library, id, script, std::cout)) return 1;
  }
  composer::PrintServiceDump(verbose_dump, std::cout);
  std::cout.flush();
  if (serve && composer::ServeUntilStopped(std::cout, std::cerr) != 0) return 1;
  // The library object lives until the process exits; the library stays
  // loaded.
  return 0;
}
