/*
 * Plays a text scene script against the library and reports what each frame changed. RunFrames
 * keeps one scene for the whole run: commands edit it in place, and frame or repeat hands it to
 * RunFrame, which makes the library calls and then walks the pipeline's stage records. A map of
 * last seen states, keyed by record name, lives as long as the run, so a report shows differences
 * from earlier frames. Script values are read through Line, whose first error RunFrames prints
 * before it stops.
 */
#include "composer_frames.h"

#include <array>
#include <charconv>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <iostream>
#include <limits>
#include <map>
#include <sstream>
#include <type_traits>

namespace composer {

namespace {

using lumetra::DisplayScene;
using lumetra::LayerColorData;

// What the composer remembers of one stage record between frames.
struct Seen {
  bool enable = false;
  // Held only to be compared, never dereferenced, so the object it pointed to may be gone. LUT
  // generations and the panel level are kept here too, cast to a pointer. With these defaults, a
  // record first seen off, clean and without a config prints nothing.
  const void* config = nullptr;
};

// Reads a stage record: prints it when it changed or is dirty, then calls
// its accessed callback for a dirty record as a composer does after
// writing the hardware.
template <typename Stage>
void Visit(const std::string& name, const Stage& stage, std::map<std::string, Seen>& seen,
           std::ostream& out, int& changes) {
  Seen& last = seen[name];
  // Compares the config's address, not its contents: a config rewritten in place shows up only
  // through the dirty flag.
  const bool changed = last.enable != stage.enable || last.config != stage.config;
  if (changed || stage.dirty) {
    out << "    " << name << ": " << (stage.enable ? "on" : "off") << (stage.dirty ? " dirty" : "")
        << (last.config != stage.config ? " new config" : "") << "\n";
    ++changes;
  }
  last.enable = stage.enable;
  last.config = stage.config;
  // Runs last, once the record has been printed and remembered, because the callback belongs to
  // the library and may alter the record. A record that changed without being dirty is printed but
  // gets no callback.
  if (stage.dirty && stage.accessed_callback) stage.accessed_callback();
}

// The layer a run starts with and the one `layers` appends. Fields not set here keep the defaults
// of LayerColorData.
LayerColorData SrgbLayer() {
  LayerColorData layer;
  layer.dataspace = lumetra::Dataspace::STANDARD_BT709 | lumetra::Dataspace::TRANSFER_SRGB |
                    lumetra::Dataspace::RANGE_FULL;
  layer.enabled = true;
  return layer;
}

// One line of the scene script, read word by word. Every read checks the
// word whole against its range before anything is converted; the first
// failure is kept as the line's error.
class Line {
 public:
  explicit Line(const std::string& text) : in_(text) {}

  bool Word(const char* what, std::string* out) {
    if (in_ >> *out) return true;
    return Fail(std::string(what) + " missing");
  }
  // A decimal integer (hexadecimal with `hex`, "0x" allowed) in [lo, hi].
  bool Integer(const char* what, int64_t lo, int64_t hi, int64_t* out, bool hex = false) {
    std::string word;
    if (!Word(what, &word)) return false;
    const char* first = word.data();
    const char* last = word.data() + word.size();
    // from_chars takes no "0x" prefix, so it is skipped: 0x88A0000 is parsed as 88A0000. A bare
    // "0x" is not skipped; parsing then stops at the x and the word is refused.
    if (hex && word.size() > 2 && word[0] == '0' && (word[1] == 'x' || word[1] == 'X')) first += 2;
    int64_t v = 0;
    const auto [end, ec] = std::from_chars(first, last, v, hex ? 16 : 10);
    if (ec != std::errc() || end != last || v < lo || v > hi) {
      return Fail(std::string(what) + " must be " + (hex ? "a hexadecimal" : "an") +
                  " integer from " + std::to_string(lo) + " to " + std::to_string(hi) + ", not \"" +
                  word + "\"");
    }
    *out = v;
    return true;
  }
  // 0 or 1.
  bool Flag(const char* what, bool* out) {
    int64_t v = 0;
    if (!Integer(what, 0, 1, &v)) return false;
    *out = v != 0;
    return true;
  }
  // A finite real number that fits a float.
  bool Real(const char* what, float* out) {
    std::string word;
    if (!Word(what, &word)) return false;
    double v = 0;
    const auto [end, ec] = std::from_chars(word.data(), word.data() + word.size(), v);
    // from_chars accepts inf and nan, so a successful parse does not prove the value finite. The
    // float limit is tested on the double because converting a larger one is undefined behaviour.
    if (ec != std::errc() || end != word.data() + word.size() || !std::isfinite(v) ||
        std::fabs(v) > std::numeric_limits<float>::max()) {
      return Fail(std::string(what) + " must be a finite number, not \"" + word + "\"");
    }
    *out = static_cast<float>(v);
    return true;
  }
  // What is left of the line after blanks.
  std::string Rest() {
    std::string rest;
    std::getline(in_ >> std::ws, rest);
    return rest;
  }
  // Nothing may follow the command's values.
  bool End() {
    std::string word;
    if (in_ >> word) return Fail("unexpected \"" + word + "\" after the command");
    return true;
  }
  bool Fail(std::string error) {
    if (error_.empty()) error_ = std::move(error);
    return false;
  }
  const std::string& Error() const { return error_; }

 private:
  std::istringstream in_;
  std::string error_;
};

// The limits of T must fit int64_t, as those of types up to 32 bits do. Going through int64_t also
// makes a uint8_t read as a number: the word 200 gives 200, where stream extraction would take the
// character 2.
template <typename T>
bool ReadInteger(Line& line, const char* what, T* out) {
  int64_t v = 0;
  if (!line.Integer(what, std::numeric_limits<T>::min(), std::numeric_limits<T>::max(), &v)) {
    return false;
  }
  *out = static_cast<T>(v);
  return true;
}

// Checks only the range of the underlying type, so a number without a named enumerator is passed
// on to the library as it is.
template <typename Enum>
bool ReadEnum(Line& line, const char* what, Enum* out) {
  std::underlying_type_t<Enum> v{};
  if (!ReadInteger(line, what, &v)) return false;
  *out = static_cast<Enum>(v);
  return true;
}

bool SetField(DisplayScene& s, Line& line) {
  std::string field;
  if (!line.Word("field", &field)) return false;
  const char* f = field.c_str();
  if (field == "color_mode") return ReadEnum(line, f, &s.color_mode);
  if (field == "render_intent") return ReadEnum(line, f, &s.render_intent);
  if (field == "bm") return ReadEnum(line, f, &s.bm);
  if (field == "dbv") return ReadInteger(line, f, &s.dbv);
  if (field == "nits") return line.Real(f, &s.nits);
  if (field == "lux") return line.Real(f, &s.lux);
  if (field == "refresh_rate") return line.Real(f, &s.refresh_rate);
  if (field == "operation_rate") return ReadInteger(line, f, &s.operation_rate);
  if (field == "lhbm_on") return line.Flag(f, &s.lhbm_on);
  if (field == "hdr_layer_state") return ReadEnum(line, f, &s.hdr_layer_state);
  if (field == "temperature") return ReadInteger(line, f, &s.temperature);
  if (field == "force_hdr") return line.Flag(f, &s.force_hdr);
  if (field == "cv_enabled") return line.Flag(f, &s.cv_mode.enabled);
  if (field == "cv_intensity") return ReadInteger(line, f, &s.cv_mode.target_intensity);
  return line.Fail("unknown field \"" + field + "\"");
}

bool SetLayer(DisplayScene& s, Line& line) {
  int64_t i = 0;
  // Tested first because with no layers the index range below would be 0 to -1.
  if (s.layer_data.empty()) return line.Fail("the scene has no layers");
  if (!line.Integer("layer", 0, static_cast<int64_t>(s.layer_data.size()) - 1, &i)) return false;
  std::string field;
  if (!line.Word("layer field", &field)) return false;
  LayerColorData& layer = s.layer_data[static_cast<size_t>(i)];
  if (field == "dataspace") {
    int64_t ds = 0;
    if (!line.Integer("dataspace", 0, std::numeric_limits<uint32_t>::max(), &ds, true)) {
      return false;
    }
    layer.dataspace = static_cast<lumetra::Dataspace>(static_cast<uint32_t>(ds));
  } else if (field == "enabled") {
    return line.Flag("enabled", &layer.enabled);
  } else if (field == "dim") {
    return line.Real("dim", &layer.dim_ratio);
  } else if (field == "solid") {
    std::string first;
    if (!line.Word("solid colour", &first)) return false;
    if (first == "off") {
      layer.is_solid_color = false;
      return true;
    }
    // The word after solid is either off or the red value, and by now it has been taken from the
    // line. A second Line gives it the same range check as the other channels; its error is copied
    // over because RunFrames reads only the outer one.
    Line red(first);
    std::array<uint8_t, 4> c{};
    if (!ReadInteger(red, "red", &c[0])) return line.Fail(red.Error());
    if (!ReadInteger(line, "green", &c[1]) || !ReadInteger(line, "blue", &c[2]) ||
        !ReadInteger(line, "alpha", &c[3])) {
      return false;
    }
    layer.solid_color = c;
    layer.is_solid_color = true;
  } else if (field == "hdr10plus") {
    uint32_t maxrgb = 0;
    if (!ReadInteger(line, "maxrgb", &maxrgb)) return false;
    auto& d = layer.dynamic_metadata;
    // No layer command clears this again; the metadata stays until a smaller `layers` count drops
    // the layer.
    d.is_valid = true;
    d.display_maximum_luminance = 1000;
    d.maxrgb_percentages = {50, 99};
    // Pairs with the percentages above: maxrgb 800 gives 200 at 50 and 800 at 99. The division
    // drops the remainder, so maxrgb 3 gives 0 and 3.
    d.maxrgb_percentiles = {maxrgb / 4, maxrgb};
    d.tm_knee_x = 1000;
    d.tm_knee_y = 1000;
    d.bezier_curve_anchors = {100, 200, 300, 400, 500, 600, 700, 800, 900};
  } else if (field == "gain") {
    int64_t n = 0;
    if (!line.Integer("gain entries", 0, kMaxGainEntries, &n)) return false;
    layer.gain_lut.assign(static_cast<size_t>(n), 1.0f);
    layer.gain_lut_dirty = true;
  } else {
    return line.Fail("unknown layer field \"" + field + "\"");
  }
  return true;
}

void RunFrame(lumetra::ILumetraTavo& library, int64_t id, DisplayScene& scene,
              const std::string& label, int number, std::map<std::string, Seen>& seen,
              std::ostream& out, const FrameHooks& hooks) {
  // Asked before Update, since afterwards the answer would concern a scene already applied. It is
  // only reported; Update runs either way.
  const bool needed = library.CheckUpdateNeeded(id, scene);
  if (hooks.before_update) hooks.before_update(number);
  // The clock is read between the two hooks so that their own time is not counted.
  const auto t0 = std::chrono::steady_clock::now();
  const int status = library.Update(id, scene);
  const auto t1 = std::chrono::steady_clock::now();
  if (hooks.after_update) hooks.after_update(number);
  const int present = library.UpdatePresent(id, scene);
  const double us = std::chrono::duration<double, std::micro>(t1 - t0).count();
  char time[32];
  std::snprintf(time, sizeof(time), "%.1f", us);
  out << "frame " << number << " (" << label << "): update needed " << (needed ? "yes" : "no")
      << ", Update " << status << " in " << time << " us, UpdatePresent " << present << "\n";
  // The composer has written the new gain LUTs.
  for (auto& layer : scene.layer_data) layer.gain_lut_dirty = false;
  // Fetched after the update so that the records describe this frame. Without pipeline data the
  // frame line is the whole report and seen stays as it was.
  const auto* data = library.GetPipelineData(id);
  if (data == nullptr) return;
  int changes = 0;
  const auto dpps = data->Dpp();
  // Stops at the shorter list because the body reads the layer at the same index. Once layers are
  // removed, the dpp records beyond them are neither visited nor acknowledged, and their entries
  // in seen keep the last state.
  for (size_t i = 0; i < dpps.size() && i < scene.layer_data.size(); ++i) {
    const auto* dpp = dpps[i];
    const std::string p = "dpp[" + std::to_string(i) + "].";
    Visit(p + "eotf", dpp->EotfLut(), seen, out, changes);
    Visit(p + "gm", dpp->Gm(), seen, out, changes);
    Visit(p + "dtm", dpp->Dtm(), seen, out, changes);
    Visit(p + "oetf", dpp->OetfLut(), seen, out, changes);
    if (scene.layer_data[i].is_solid_color) {
      char color[16];
      std::snprintf(color, sizeof(color), "0x%08X", dpp->SolidColor());
      out << "    " << p << "solid color " << color << "\n";
    }
    int64_t generation = 0;
    const auto lut = dpp->GetHpLut(generation);
    const std::string key = p + "hp_lut";
    // The generation number itself is stored as the pointer value. A new entry equals generation
    // 0, so a table still at 0 is not listed.
    if (seen[key].config != reinterpret_cast<const void*>(generation)) {
      out << "    " << key << ": generation " << generation << ", " << lut->size() << " points\n";
      seen[key].config = reinterpret_cast<const void*>(generation);
      ++changes;
    }
  }
  const auto* dqe = data->Dqe();
  Visit("dqe.control", dqe->DqeControl(), seen, out, changes);
  Visit("dqe.ltm_histogram", dqe->LtmHistogramConfig(), seen, out, changes);
  Visit("dqe.ltm_rendering", dqe->LtmRenderingConfig(), seen, out, changes);
  Visit("dqe.gamma_matrix", dqe->GammaMatrix(), seen, out, changes);
  Visit("dqe.degamma", dqe->DegammaLut(), seen, out, changes);
  Visit("dqe.linear_matrix", dqe->LinearMatrix(), seen, out, changes);
  Visit("dqe.cgc", dqe->Cgc(), seen, out, changes);
  Visit("dqe.regamma", dqe->RegammaLut(), seen, out, changes);
  const uint32_t level = data->Panel()->GetAdjustedBrightnessLevel();
  if (seen["panel"].config != reinterpret_cast<const void*>(uintptr_t{level})) {
    out << "    panel: adjusted brightness level " << level << "\n";
    seen["panel"].config = reinterpret_cast<const void*>(uintptr_t{level});
    ++changes;
  }
  if (changes == 0) out << "    no change\n";
}

}  // namespace

// Nothing is reset between frames, so lines depend on those before them: dbv 1000 holds until it
// is set to 2000, and `layers 1` drops layer 1 along with its HDR10+ data. Inserting or moving a
// line can change the scenes after it. `repeat 4` reruns the ambient ramp scene as four frames
// labelled "ambient ramp (again)".
const char* DefaultScript() {
  return R"(# SDR sRGB in sRGB mode
set color_mode 7
set dbv 1000
set refresh_rate 60
set operation_rate 120
set temperature 4294967295
frame srgb
frame srgb unchanged
layers 2
layer 1 dataspace 0x88A0000
frame display-p3 layer
set color_mode 9
frame display-p3 mode
layer 0 dim 0.5
frame dimmed layer
layer 0 dim 1
layer 1 solid 200 100 50 255
frame solid colour
layer 1 solid off
layer 1 dataspace 0x9C60000
set hdr_layer_state 1
frame hdr10 layer
layer 1 dataspace 0xA060000
frame hlg layer
layer 1 dataspace 0x9C60000
layer 1 hdr10plus 800
frame hdr10+ metadata
set dbv 2000
frame brightness change
set bm 1
set dbv 3500
frame hbm
set bm 0
set dbv 1000
set lux 1000
frame ambient ramp
repeat 4
set render_intent 1
frame enhance
set render_intent 0
layers 1
set hdr_layer_state 0
layer 0 gain 2049
frame gain lut
set refresh_rate 120
frame refresh rate 120
set lhbm_on 1
frame lhbm on
set lhbm_on 0
frame lhbm off
roi 1080 2400 0 0 1080 2400 1 1
frame ltm roi full
roi 1080 2400 100 200 980 2200 1 1
frame ltm roi changed
set color_mode 0
frame native
set force_hdr 1
frame native ghbm
set force_hdr 0
set color_mode 7
frame back to srgb
)";
}

bool RunFrames(lumetra::ILumetraTavo& library, int64_t id, const std::string& script,
               std::ostream& out, const FrameHooks& hooks) {
  DisplayScene scene;
  scene.color_mode = lumetra::ColorMode::SRGB;
  scene.layer_data.push_back(SrgbLayer());
  std::map<std::string, Seen> seen;
  std::istringstream lines(script);
  std::string text;
  // Outlives its line because repeat reuses it; a repeat before the first frame prints just "
  // (again)".
  std::string label;
  int number = 0;
  int line_no = 0;
  // The frame limit is tested before reading, so lines after the last wanted frame are not parsed
  // and an error in them goes unreported.
  while ((hooks.last_frame == 0 || number < hooks.last_frame) && std::getline(lines, text)) {
    ++line_no;
    // Without a '#', find gives npos and substr takes the whole line. A label therefore cannot
    // contain '#'.
    Line line(text.substr(0, text.find('#')));
    std::string cmd;
    if (!line.Word("command", &cmd)) continue;
    bool ok = true;
    if (cmd == "frame") {
      label = line.Rest();
      RunFrame(library, id, scene, label, ++number, seen, out, hooks);
    } else if (cmd == "repeat") {
      int64_t n = 0;
      ok = line.Integer("repeat count", 0, kMaxRepeat, &n) && line.End();
      // Tests the limit again on each pass: with last_frame 5 and three frames done, repeat 4 runs
      // two more.
      for (int64_t k = 0; ok && k < n && (hooks.last_frame == 0 || number < hooks.last_frame); ++k) {
        RunFrame(library, id, scene, label + " (again)", ++number, seen, out, hooks);
      }
    } else if (cmd == "set") {
      ok = SetField(scene, line) && line.End();
    } else if (cmd == "layers") {
      int64_t n = 0;
      ok = line.Integer("layer count", 0, kMaxSceneLayers, &n) && line.End();
      if (ok) scene.layer_data.resize(static_cast<size_t>(n), SrgbLayer());
    } else if (cmd == "layer") {
      ok = SetLayer(scene, line) && line.End();
    } else if (cmd == "matrix") {
      std::array<float, 16> m{};
      for (size_t k = 0; ok && k < m.size(); ++k) {
        ok = line.Real(("matrix value " + std::to_string(k)).c_str(), &m[k]);
      }
      ok = ok && line.End();
      if (ok) scene.matrix = m;
    } else if (cmd == "roi") {
      // Reads into a copy so that a bad value halfway leaves the scene whole.
      DisplayScene roi = scene;
      ok = ReadInteger(line, "display width", &roi.display_width) &&
           ReadInteger(line, "display height", &roi.display_height) &&
           ReadInteger(line, "roi left", &roi.roi_left) &&
           ReadInteger(line, "roi top", &roi.roi_top) &&
           ReadInteger(line, "roi right", &roi.roi_right) &&
           ReadInteger(line, "roi bottom", &roi.roi_bottom) &&
           line.Flag("histogram", &roi.ltm_histogram_enable) &&
           line.Flag("rendering", &roi.ltm_rendering_enable) && line.End();
      if (ok) scene = roi;
    } else {
      ok = line.Fail("unknown command \"" + cmd + "\"");
    }
    if (!ok) {
      std::cerr << "scene script line " << line_no << ": " << line.Error() << ": \"" << text
                << "\"\n";
      return false;
    }
  }
  return true;
}

}  // namespace composer
