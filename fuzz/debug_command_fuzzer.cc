// Debug commands on the LTM objects of a DQE: selectors, actions and
// arguments from any input, the way the composer's command mode sends them.
// One command per line; within a line the fields are separated by tabs:
// selector, action, then the arguments. The first byte of a line picks the
// root ('h': the histogram configuration, anything else: the rendering
// configuration) and the selector follows it. Every input runs on fresh objects and ends with a
// full dump of both roots, so the dumps see whatever the commands stored. "Save" and "Load" are
// skipped: their paths are the caller's, and the tuning files have loaders of their own.
#include <string>
#include <vector>

#include "fuzz_support.h"
#include "tavo/ltm/tavo_ltm_histogram_config.h"
#include "tavo/ltm/tavo_ltm_rendering_config.h"

namespace {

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

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using lumetra::tavo::TavoLtmHistogramConfig;
  using lumetra::tavo::TavoLtmRenderingConfig;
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
    if (action == "Save" || action == "Load") continue;
    const std::vector<std::string> args(fields.begin() + std::min<size_t>(2, fields.size()),
                                        fields.end());
    root.TakeDebugAction("root", selector, action, args, nullptr);
  }
  histogram.TakeDebugAction("histogram", "", "Dump", {}, nullptr);
  rendering.TakeDebugAction("rendering", "", "Dump", {}, nullptr);
  return 0;
}
