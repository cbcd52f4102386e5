#include "composer_frames.h"

#include <chrono>
#include <cstdio>
#include <iostream>
#include <map>
#include <sstream>

namespace composer {

namespace {

using lumetra::DisplayScene;
using lumetra::LayerColorData;

// What the composer remembers of one stage record between frames.
struct Seen {
  bool enable = false;
  const void* config = nullptr;
};

// Reads a stage record: prints it when it changed or is dirty, then calls
// its accessed callback for a dirty record as a composer does after
// writing the hardware.
template <typename Stage>
void Visit(const std::string& name, const Stage& stage, std::map<std::string, Seen>& seen,
           std::ostream& out, int& changes) {
  Seen& last = seen[name];
  const bool changed = last.enable != stage.enable || last.config != stage.config;
  if (changed || stage.dirty) {
    out << "    " << name << ": " << (stage.enable ? "on" : "off") << (stage.dirty ? " dirty" : "")
        << (last.config != stage.config ? " new config" : "") << "\n";
    ++changes;
  }
  last.enable = stage.enable;
  last.config = stage.config;
  if (stage.dirty && stage.accessed_callback) stage.accessed_callback();
}

LayerColorData SrgbLayer() {
  LayerColorData layer;
  layer.dataspace = lumetra::Dataspace::STANDARD_BT709 | lumetra::Dataspace::TRANSFER_SRGB |
                    lumetra::Dataspace::RANGE_FULL;
  layer.enabled = true;
  return layer;
}

bool SetField(DisplayScene& s, const std::string& field, std::istringstream& in) {
  double v = 0;
  if (!(in >> v)) return false;
  if (field == "color_mode") {
    s.color_mode = static_cast<lumetra::ColorMode>(static_cast<int>(v));
  } else if (field == "render_intent") {
    s.render_intent = static_cast<lumetra::RenderIntent>(static_cast<int>(v));
  } else if (field == "bm") {
    s.bm = static_cast<lumetra::BrightnessMode>(static_cast<int>(v));
  } else if (field == "dbv") {
    s.dbv = static_cast<uint32_t>(v);
  } else if (field == "nits") {
    s.nits = static_cast<float>(v);
  } else if (field == "lux") {
    s.lux = static_cast<float>(v);
  } else if (field == "refresh_rate") {
    s.refresh_rate = static_cast<float>(v);
  } else if (field == "operation_rate") {
    s.operation_rate = static_cast<uint32_t>(v);
  } else if (field == "lhbm_on") {
    s.lhbm_on = v != 0;
  } else if (field == "hdr_layer_state") {
    s.hdr_layer_state = static_cast<lumetra::HdrLayerState>(static_cast<int>(v));
  } else if (field == "temperature") {
    s.temperature = static_cast<uint32_t>(v);
  } else if (field == "force_hdr") {
    s.force_hdr = v != 0;
  } else if (field == "cv_enabled") {
    s.cv_mode.enabled = v != 0;
  } else if (field == "cv_intensity") {
    s.cv_mode.target_intensity = static_cast<int16_t>(v);
  } else {
    return false;
  }
  return true;
}

bool SetLayer(DisplayScene& s, std::istringstream& in) {
  size_t i = 0;
  std::string field;
  if (!(in >> i >> field) || i >= s.layer_data.size()) return false;
  LayerColorData& layer = s.layer_data[i];
  if (field == "dataspace") {
    unsigned ds = 0;
    if (!(in >> std::hex >> ds >> std::dec)) return false;
    layer.dataspace = static_cast<lumetra::Dataspace>(ds);
  } else if (field == "enabled") {
    int v = 0;
    if (!(in >> v)) return false;
    layer.enabled = v != 0;
  } else if (field == "dim") {
    if (!(in >> layer.dim_ratio)) return false;
  } else if (field == "solid") {
    std::string first;
    if (!(in >> first)) return false;
    if (first == "off") {
      layer.is_solid_color = false;
      return true;
    }
    unsigned c[4] = {0, 0, 0, 0};
    c[0] = static_cast<unsigned>(std::stoul(first));
    if (!(in >> c[1] >> c[2] >> c[3])) return false;
    for (int k = 0; k < 4; ++k) layer.solid_color[k] = static_cast<uint8_t>(c[k]);
    layer.is_solid_color = true;
  } else if (field == "hdr10plus") {
    unsigned maxrgb = 0;
    if (!(in >> maxrgb)) return false;
    auto& d = layer.dynamic_metadata;
    d.is_valid = true;
    d.display_maximum_luminance = 1000;
    d.maxrgb_percentages = {50, 99};
    d.maxrgb_percentiles = {maxrgb / 4, maxrgb};
    d.tm_knee_x = 1000;
    d.tm_knee_y = 1000;
    d.bezier_curve_anchors = {100, 200, 300, 400, 500, 600, 700, 800, 900};
  } else if (field == "gain") {
    size_t n = 0;
    if (!(in >> n)) return false;
    layer.gain_lut.assign(n, 1.0f);
    layer.gain_lut_dirty = true;
  } else {
    return false;
  }
  return true;
}

void RunFrame(lumetra::ILumetraTavo& library, int64_t id, DisplayScene& scene,
              const std::string& label, int number, std::map<std::string, Seen>& seen,
              std::ostream& out, const FrameHooks& hooks) {
  const bool needed = library.CheckUpdateNeeded(id, scene);
  if (hooks.before_update) hooks.before_update(number);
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
  const auto* data = library.GetPipelineData(id);
  if (data == nullptr) return;
  int changes = 0;
  const auto dpps = data->Dpp();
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
  std::string line;
  std::string label;
  int number = 0;
  int line_no = 0;
  while ((hooks.last_frame == 0 || number < hooks.last_frame) && std::getline(lines, line)) {
    ++line_no;
    line = line.substr(0, line.find('#'));
    std::istringstream in(line);
    std::string cmd;
    if (!(in >> cmd)) continue;
    bool ok = true;
    if (cmd == "frame") {
      std::getline(in >> std::ws, label);
      RunFrame(library, id, scene, label, ++number, seen, out, hooks);
    } else if (cmd == "repeat") {
      int n = 0;
      ok = static_cast<bool>(in >> n);
      for (int k = 0; ok && k < n && (hooks.last_frame == 0 || number < hooks.last_frame); ++k) {
        RunFrame(library, id, scene, label + " (again)", ++number, seen, out, hooks);
      }
    } else if (cmd == "set") {
      std::string field;
      ok = (in >> field) && SetField(scene, field, in);
    } else if (cmd == "layers") {
      size_t n = 0;
      ok = static_cast<bool>(in >> n);
      if (ok) scene.layer_data.resize(n, SrgbLayer());
    } else if (cmd == "layer") {
      ok = SetLayer(scene, in);
    } else if (cmd == "matrix") {
      for (float& v : scene.matrix) ok = ok && static_cast<bool>(in >> v);
    } else if (cmd == "roi") {
      int hist = 0, rend = 0;
      ok = static_cast<bool>(in >> scene.display_width >> scene.display_height >> scene.roi_left >>
                             scene.roi_top >> scene.roi_right >> scene.roi_bottom >> hist >> rend);
      scene.ltm_histogram_enable = hist != 0;
      scene.ltm_rendering_enable = rend != 0;
    } else {
      ok = false;
    }
    if (!ok) {
      std::cerr << "scene script line " << line_no << ": cannot read \"" << line << "\"\n";
      return false;
    }
  }
  return true;
}

}  // namespace composer
