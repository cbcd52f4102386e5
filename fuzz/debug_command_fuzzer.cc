// Debug commands on the LTM objects of a DQE: selectors, actions and
// arguments from any input, the way the composer's command mode sends them.
// One command per line; within a line the fields are separated by tabs:
// selector, action, then the arguments. The first byte of a line picks the
// root ('h': the histogram configuration, anything else: the rendering
// configuration) and the selector follows it. Every input runs on fresh objects and ends with a
// full dump of both roots, so the dumps see whatever the commands stored. "Save" and "Load" run
// on one of four files of a directory in the target's device root: the path argument picks the
// file (its length modulo four), so that a tuning saved by one command is loaded by a later one.
#include <filesystem>
#include <string>
#include <vector>

#include "fuzz_support.h"
#include "tavo/ltm/tavo_ltm_histogram_config.h"
#include "tavo/ltm/tavo_ltm_rendering_config.h"

namespace {

using namespace lumetra;

std::vector<std::string> Split(const std::string& text, char separator) {
  std::vector<std::string> parts;
  size_t start = 0;
  while (true) {
    const size_t end = text.find(separator, start);
    parts.push_back(text.substr(start, end - start));
    if (end == std::string::npos) return parts;
    start = end + 1;
  }
}

// The directory Save and Load write and read, emptied before every input.
const std::string& FileDir() {
  static const std::string* dir = [] {
    static fuzz::FuzzDeviceRoot root;
    return new std::string(root.path() + "/ltm");
  }();
  return *dir;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using lumetra::tavo::TavoLtmHistogramConfig;
  using lumetra::tavo::TavoLtmRenderingConfig;
  std::error_code ignored;
  std::filesystem::remove_all(FileDir(), ignored);
  std::filesystem::create_directories(FileDir(), ignored);
  TavoLtmHistogramConfig histogram;
  TavoLtmRenderingConfig rendering;
  const std::string input(reinterpret_cast<const char*>(data), size);
  for (const std::string& line : Split(input, '\n')) {
    if (line.empty()) continue;
    android::Debuggable& root = line[0] == 'h' ? static_cast<android::Debuggable&>(histogram)
                                               : static_cast<android::Debuggable&>(rendering);
    std::vector<std::string> fields = Split(line.substr(1), '\t');
    const std::string selector = fields[0];
    const std::string action = fields.size() > 1 ? fields[1] : "";
    std::vector<std::string> args(fields.begin() + std::min<size_t>(2, fields.size()),
                                  fields.end());
    if ((action == "Save" || action == "Load") && !args.empty()) {
      args[0] = FileDir() + "/tuning" + std::to_string(args[0].size() % 4);
    }
    root.TakeDebugAction("root", selector, action, args, nullptr);
  }
  histogram.TakeDebugAction("histogram", "", "Dump", {}, nullptr);
  rendering.TakeDebugAction("rendering", "", "Dump", {}, nullptr);
  return 0;
}
