// The AI-calibration plugin's replies, read the way the library asks the
// plugin for a panel's colours: one "request" exchange and one
// "build_number" exchange, each with a plugin process (a stand-in that
// answers what the input gives, fuzz/aical_replay_plugin.c).
//
//   bytes 0, 1  how the plugin ends after each reply (modulo 3: exit 0,
//               exit 1, killed)
//   then two strings, each a 16-bit length (little endian) and its bytes:
//   the whole reply to "request" (header and payload as the plugin writes
//   them) and the reply to "build_number"
//
// A read that succeeds gives finite colours; every exchange leaves no
// unreaped process and no descriptor behind.
#include <dirent.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <string>

#include "fuzz_support.h"
#include "kest/incal/kest_rgbw_ddic_reader.h"

namespace {

using namespace lumetra;
using kest::KestRgbwDdicReader;

fuzz::FuzzDeviceRoot& Root() {
  static fuzz::FuzzDeviceRoot* root = [] {
    auto* r = new fuzz::FuzzDeviceRoot();
    std::filesystem::create_directories(r->Host("/vendor/bin"));
    std::filesystem::create_directories(r->Host("/replies"));
    std::filesystem::create_symlink(LUMETRA_FUZZ_REPLAY_PLUGIN,
                                    r->Host("/vendor/bin/aical_plugin"));
    setenv("LUMETRA_FUZZ_PLUGIN_DIR", r->Host("/replies").c_str(), 1);
    return r;
  }();
  return *root;
}

size_t OpenDescriptors() {
  size_t count = 0;
  if (DIR* dir = opendir("/proc/self/fd")) {
    while (readdir(dir) != nullptr) ++count;
    closedir(dir);
  }
  return count;
}

std::string Next(const uint8_t* data, size_t size, size_t& at) {
  if (at + 2 > size) {
    at = size;
    return "";
  }
  size_t length = data[at] | (static_cast<size_t>(data[at + 1]) << 8);
  at += 2;
  length = std::min(length, size - at);
  std::string s(reinterpret_cast<const char*>(data + at), length);
  at += length;
  return s;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 2) return 0;
  fuzz::FuzzDeviceRoot& root = Root();
  size_t at = 2;
  const std::string request = Next(data, size, at);
  const std::string build = Next(data, size, at);
  root.WriteFile("/replies/request", std::string(1, static_cast<char>(data[0] % 3)) + request);
  root.WriteFile("/replies/build_number", std::string(1, static_cast<char>(data[1] % 3)) + build);

  const size_t before = OpenDescriptors();
  // A panel whose colours the plugin decodes (type 66 revision 3).
  kest::DdicReaderInterface::PanelData panel;
  panel.name = "kalvor-fuzz-panel";
  panel.serial = "FZ0123456789";
  panel.panel_type = 66;
  panel.panel_revision = 3;
  const std::string text(KestRgbwDdicReader::kRgbwTextLength, '0');
  KestRgbwDdicReader::RgbwLut nbm, hbm;
  if (KestRgbwDdicReader::InvokePluginAndPopulateLuts(panel, text.data(), text.size(), nbm, hbm) ==
      0) {
    fuzz::Require(nbm.AllFinite() && hbm.AllFinite());
  }
  // Every plugin was reaped (no child waits to be; the sanitizers' own
  // symbolizer may live on) and its pipes were closed.
  siginfo_t info{};
  fuzz::Require(waitid(P_ALL, 0, &info, WEXITED | WNOHANG | WNOWAIT) != 0 || info.si_pid == 0);
  fuzz::Require(OpenDescriptors() == before);
  return 0;
}
