// The LTM tuning file of display 0 of the sample panel holding the input,
// in text form when built with LUMETRA_FUZZ_TEXT and in wire form
// otherwise, loaded the way a display loads it (with the panel check). A tuning that loads is then
// used: its control parameters are derived in every mode at ambient levels
// and brightnesses around the tuning's keys, a frame's histogram runs
// through the control algorithm, and the dump is written. Last, the debug
// command "Save" writes it in both forms into the device root and "Load"
// reads each back into new tuning data, which must then save exactly as
// the original does.
//
// One exception is tolerated: a tuning whose description is not valid
// UTF-8 loads from text but its saved file does not load (the tuning save
// and the text loader are being changed, so that such a description is
// refused when it is read).
#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

#include "fuzz_support.h"
#include "support/ltm_frames.h"
#include "tavo/ltm/tavo_ltm_rendering_config.h"

namespace {

using namespace lumetra;
using tavo::TavoLtmRenderingConfig;
using tavo::TavoLtmTuningData;

constexpr const char* kPanel = "sample-oled-a1";
constexpr const char* kPrefix = "/vendor/etc/displayconfig/ltm_td_sample-oled-a10";

fuzz::FuzzDeviceRoot& Root() {
  static fuzz::FuzzDeviceRoot* root = [] {
    auto* r = new fuzz::FuzzDeviceRoot();
    std::filesystem::create_directories(r->path() + "/saved");
    return r;
  }();
  return *root;
}

bool ValidUtf8(const std::string& s) {
  size_t i = 0;
  while (i < s.size()) {
    const auto c = static_cast<unsigned char>(s[i]);
    if (c < 0x80) {
      ++i;
      continue;
    }
    size_t n = 0;
    uint32_t cp = 0;
    if ((c >> 5) == 0x6) {
      n = 1;
      cp = c & 0x1f;
    } else if ((c >> 4) == 0xe) {
      n = 2;
      cp = c & 0x0f;
    } else if ((c >> 3) == 0x1e) {
      n = 3;
      cp = c & 0x07;
    } else {
      return false;
    }
    if (i + n >= s.size()) return false;
    for (size_t k = 1; k <= n; ++k) {
      const auto t = static_cast<unsigned char>(s[i + k]);
      if ((t >> 6) != 0x2) return false;
      cp = (cp << 6) | (t & 0x3f);
    }
    const bool overlong =
        (n == 1 && cp < 0x80) || (n == 2 && cp < 0x800) || (n == 3 && cp < 0x10000);
    if (overlong || cp > 0x10ffff || (cp >= 0xd800 && cp <= 0xdfff)) return false;
    i += n + 1;
  }
  return true;
}

std::string Act(TavoLtmTuningData& td, const std::string& action,
                const std::vector<std::string>& args) {
  return td.TakeDebugAction("td", "", action, args, nullptr);
}

bool StartsWith(const std::string& s, const char* prefix) { return s.rfind(prefix, 0) == 0; }

// The tuning's text save, as bytes ("" when it cannot be saved).
std::string TextSave(TavoLtmTuningData& td, const std::string& path) {
  if (!StartsWith(Act(td, "Save", {path, "--text"}), "tuning data saved")) return "";
  std::string bytes;
  if (FILE* f = fopen(path.c_str(), "rb")) {
    char chunk[4096];
    size_t n;
    while ((n = fread(chunk, 1, sizeof(chunk), f)) > 0) bytes.append(chunk, n);
    fclose(f);
  }
  return bytes;
}

void RoundTrip(TavoLtmTuningData& td) {
  const std::string dir = Root().path() + "/saved/";
  const std::string original = TextSave(td, dir + "original.txt");
  for (bool text : {true, false}) {
    const std::string path = dir + (text ? "saved.txt" : "saved.pb");
    std::vector<std::string> args = {path};
    if (text) args.push_back("--text");
    if (!StartsWith(Act(td, "Save", args), "tuning data saved")) continue;
    TavoLtmTuningData back;
    back.LoadColorData(dir + "none", kPanel, false);  // takes the panel name only
    if (!StartsWith(Act(back, "Load", args), "successfully load config")) {
      if (!ValidUtf8(td.Description())) continue;  // the exception above
      fprintf(stderr, "a saved %s tuning file does not load\n", text ? "text" : "binary");
      __builtin_trap();
    }
    if (TextSave(back, dir + "back.txt") != original) {
      fprintf(stderr, "a tuning read back from its %s save saves otherwise\n",
              text ? "text" : "binary");
      __builtin_trap();
    }
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  fuzz::FuzzDeviceRoot& root = Root();
#ifdef LUMETRA_FUZZ_TEXT
  const std::string file = std::string(kPrefix) + ".txt";
#else
  const std::string file = std::string(kPrefix) + ".pb";
#endif
  root.WriteFile(file, std::string(reinterpret_cast<const char*>(data), size));

  TavoLtmRenderingConfig rendering;
  TavoLtmTuningData& td = rendering.TuningData();
  // The display's load of its panel's file (without the common file it
  // falls back to).
  if (td.LoadColorData(kPrefix, kPanel, true) != 0) return 0;

  // Derivations in every mode, around the keys the tuning holds.
  std::vector<float> luxes = {0.0f, 250.0f, 100000.0f};
  std::vector<float> nits = {2.0f, 500.0f, 1600.0f};
  for (const auto& [mode, tuning] : td.Modes()) {
    for (const auto& [key, row] : tuning.global) luxes.push_back(static_cast<float>(key) / 1000);
    if (luxes.size() > 8) break;
  }
  const std::vector<uint16_t> counts = test::BandLtmHistogram(8, 40, 40);
  for (const char* mode : {"default", "hdr", "AOD"}) {
    Act(td, "ActivateMode", {mode});
    for (float lux : luxes) {
      for (float n : nits) {
        for (float ratio : {0.0f, 0.5f, 1.0f}) {
          TavoLtmTuningData::DispLtmControlAlgoParameters params = rendering.ControlParams();
          td.UpdateLtmControlParams(ratio, params, lux, n, 100.0f, 300.0f);
        }
      }
    }
    rendering.Lux() = luxes.back();
    rendering.Nits() = nits[1];
    drm_vs_ltm_histogram_data hist{};
    hist.apl = 600;
    hist.hist = const_cast<uint16_t*>(counts.data());
    TavoLtmRenderingConfig::AlgoParameters hw = test::FullGridLtmParameters();
    drm_vs_ltm_af_filter_v2 filter{};
    drm_vs_ltm_tone_adj tone_adj{};
    rendering.ComputeLtmTmData(hw, 0.5f, hist, filter, tone_adj);
  }
  rendering.TakeDebugAction("rendering", "", "Dump", {}, nullptr);
  RoundTrip(td);
  return 0;
}
