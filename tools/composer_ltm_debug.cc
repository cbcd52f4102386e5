/*
 * Splits a debug command off the command line and later delivers it to one of two LTM objects of a
 * display. TakeLtmDebugCommand checks the words and fills an LtmDebugCommand without touching the
 * library. RunLtmDebugCommand relies on those checks, finds the object through the display's
 * pipeline data and judges success from the reply text.
 */
#include "composer_ltm_debug.h"

#include <charconv>
#include <system_error>
#include <utility>

#include "debug/debuggable.h"
#include "tavo/ltm/tavo_ltm_stage.h"

namespace composer {

namespace {

constexpr char kOption[] = "--ltm-debug";
constexpr char kHistogramRoot[] = "histogram";
constexpr char kRenderingRoot[] = "rendering";
// The tuning data's file save and the start of its reply when the file was
// written.
constexpr char kSaveAction[] = "Save";
// Has to match the library's wording; if the two differ, a save that worked is reported as failed.
constexpr char kSavedReply[] = "tuning data saved to ";

// The whole text must be digits with an optional minus: "12x" is refused, though id then already
// holds 12.
bool ReadDisplayId(const std::string& text, int64_t& id) {
  const char* end = text.data() + text.size();
  auto [ptr, ec] = std::from_chars(text.data(), end, id);
  return !text.empty() && ec == std::errc() && ptr == end;
}

}  // namespace

const char kLtmDebugUsage[] =
    "       --ltm-debug DISPLAY SELECTOR ACTION [ARG...]\n"
    "           send one debug command to the LTM objects of DISPLAY and print\n"
    "           the reply; SELECTOR starts with the root, histogram or rendering\n"
    "           (e.g. rendering.td.tuning_data[0]); every word after ACTION is an\n"
    "           argument. Must come last.\n";

bool TakeLtmDebugCommand(int& argc, char** argv, LtmDebugCommand& command, std::ostream& err) {
  int at = 1;
  while (at < argc && std::string(argv[at]) != kOption) ++at;
  if (at == argc) return true;
  // The count includes the option itself, so 4 means the option and three words.
  if (argc - at < 4) {
    err << kOption << " needs DISPLAY SELECTOR ACTION\n";
    return false;
  }
  // Filled apart from command, so a failed check leaves the caller's values alone.
  LtmDebugCommand taken;
  taken.requested = true;
  if (!ReadDisplayId(argv[at + 1], taken.display)) {
    err << kOption << ": display must be a decimal id, got [" << argv[at + 1] << "]\n";
    return false;
  }
  const std::string selector = argv[at + 2];
  // "rendering.td.tuning_data[0]" splits into "rendering" and "td.tuning_data[0]". Without a dot
  // the whole word is the root.
  const size_t dot = selector.find('.');
  taken.root = selector.substr(0, dot);
  if (dot != std::string::npos) taken.selector = selector.substr(dot + 1);
  if (taken.root != kHistogramRoot && taken.root != kRenderingRoot) {
    err << kOption << ": unknown LTM root [" << taken.root << "], expected " << kHistogramRoot
        << " or " << kRenderingRoot << "\n";
    return false;
  }
  taken.action = argv[at + 3];
  taken.args.assign(argv + at + 4, argv + argc);
  command = std::move(taken);
  argc = at;
  return true;
}

int RunLtmDebugCommand(lumetra::ILumetraTavo& library, const LtmDebugCommand& command,
                       std::ostream& out, std::ostream& err) {
  const lumetra::ILumetraTavo::IPipelineData* pipeline = library.GetPipelineData(command.display);
  if (pipeline == nullptr) {
    err << "display " << command.display << " is not registered\n";
    return 1;
  }
  const lumetra::ILumetraTavo::IDqe* dqe = pipeline->Dqe();
  if (dqe == nullptr) {
    err << "display " << command.display << " has no DQE\n";
    return 1;
  }
  // A root other than histogram is taken as rendering, which holds because parsing admits just
  // these two.
  android::Debuggable& root =
      command.root == kHistogramRoot
          ? lumetra::tavo::LtmConfigHead<drm_vs_ltm_histogram_config>::FromRecord(
                dqe->LtmHistogramConfig())
          : lumetra::tavo::LtmConfigHead<drm_vs_ltm_rendering_config_v2>::FromRecord(
                dqe->LtmRenderingConfig());
  const std::string reply =
      root.TakeDebugAction(command.root, command.selector, command.action, command.args, nullptr);
  out << reply;
  out.flush();
  // Replies carry no status; a save is known to have worked by its reply.
  if (command.action == kSaveAction && reply.rfind(kSavedReply, 0) != 0) {
    err << kSaveAction << " failed\n";
    return 1;
  }
  return 0;
}

}  // namespace composer
