// Body of KestPipelineBase::Dump: the last scene, the frame settings, every
// DPP channel and DQE stage with its keeper state, the calibration store's
// tables and the combiner. Included by kest_pipeline_base_impl.h only.
#pragma once

#include <android-base/stringprintf.h>

#include <array>
#include <string>
#include <type_traits>

#include "common/utils.h"
#include "kest/incal/kest_xcal_inference.h"
#include "kest/pipeline/kest_pipeline_base.h"

namespace lumetra::kest {

namespace pipeline_dump {

using android::base::StringAppendF;

// The enable/dirty line and the pointer line of a stage.
template <typename Stage>
void StageLines(std::string& out, const Stage& stage) {
  // A bool passed to a printf-style call becomes an int, so each flag is turned into 1u or 0u to
  // agree with %u.
  StringAppendF(&out, "\t\t\tenable: %u, dirty: %u\n", stage.Record().enable ? 1u : 0u,
                stage.Dirty() ? 1u : 0u);
  // Only addresses are printed here and nothing is dereferenced, so a null config does no harm.
  // They can be matched by eye with the @ addresses of the calibration tables further down to see
  // which table entry a stage is using.
  StringAppendF(&out, "\t\t\traw config: %p, config_ptr: %p, locked_config_ptr: %p\n",
                static_cast<const void*>(stage.Record().config),
                static_cast<const void*>(stage.Config().get()),
                static_cast<const void*>(stage.LockedConfig().get()));
}

// A matrix keeper's state.
template <typename Keeper>
void KeeperLines(std::string& out, const Keeper& keeper, bool verbose) {
  // last_dft_cal_ is a plain pointer while the other two are smart pointers, hence the get() calls
  // on those only.
  StringAppendF(&out, "\t\t\tlast_dft_cal_: %p, last_cal_: %p last_stage_config_: %p\n",
                static_cast<const void*>(keeper.last_dft_cal_),
                static_cast<const void*>(keeper.last_cal_.get()),
                static_cast<const void*>(keeper.last_stage_config_.get()));
  if (verbose) {
    // The parameter is a deduced pointer type, so the plain pointer and the two get() results go
    // through the same code even if their config types differ.
    auto one = [&](const char* label, const auto* config) {
      // A config that was not set leaves out its label too, so a missing label in a verbose dump
      // means a null pointer above.
      if (!config) return;
      utils::StringAppendArrayF(out, label, " %u", config->coeffs);
      utils::StringAppendArrayF(out, "\t\t\toffsets:", " %u", config->offsets);
    };
    one("\t\t\tlast_dft_cal coeffs:", keeper.last_dft_cal_);
    one("\t\t\tlast_cal coeffs:", keeper.last_cal_.get());
    one("\t\t\tlast_stage_config coeffs:", keeper.last_stage_config_.get());
  }
  // Printed without verbose as well, unlike the coefficients and offsets, so that the short dump
  // still shows the matrix the keeper last worked with.
  utils::StringAppendArrayF(out, "\t\tlast_cal_mat:", " %f", keeper.last_cal_mat);
}

}  // namespace pipeline_dump

#include "kest/pipeline/kest_pipeline_template.h"  // defines KEST_PIPELINE_TEMPLATE, KEST_PIPELINE

// Appends to out and clears nothing, so the caller may already have text in it. mutex_ is held
// from start to end, and the store's own mutex is taken inside it section by section. Code that
// already holds the store's mutex must therefore not go on to lock mutex_, or the two threads
// could block each other.
KEST_PIPELINE_TEMPLATE
void KEST_PIPELINE::Dump(std::string& out, bool verbose) {
  using android::base::StringAppendF;
  using namespace pipeline_dump;
  // mutex_ is a plain std::mutex and cannot be locked twice by one thread. What is called below
  // must not lock it again; CalGenVersions() does, which is why the version strings are read
  // directly as members further down.
  std::lock_guard<std::mutex> lock(mutex_);
  // A reference, not a copy: it stays consistent only because the lock above is held for the whole
  // dump.
  const DisplayScene& s = last_scene_;
  using EotfTf = typename std::remove_cvref_t<decltype(dpp_[0]->eotf)>::Tf;
  using OetfTf = typename std::remove_cvref_t<decltype(dpp_[0]->oetf)>::Tf;
  using DegammaTf = typename std::remove_cvref_t<decltype(dqe_->degamma)>::Tf;
  // The cast to long makes the argument fit %ld whatever integer type the id has.
  StringAppendF(&out, "\tpid %ld, locked_data_dirty_: %u, ", static_cast<long>(display_id_),
                locked_data_dirty_ ? 1u : 0u);
  StringAppendF(&out, "display name: %s, serial: %s\n", PanelName().c_str(), PanelSerial().c_str());
  StringAppendF(&out, "\tdisplay scene: ");
  // There are only two outcomes: a depth other than DPU_BIT_DEPTH_10 is shown as 8bpc.
  StringAppendF(&out, "dpu_bit_depth: %s, ",
                s.dpu_bit_depth == DPU_BIT_DEPTH_10 ? "10bpc" : "8bpc");
  StringAppendF(&out, "color_mode: %u, ", static_cast<uint32_t>(s.color_mode));
  StringAppendF(&out, "force_hdr: %u, ", s.force_hdr ? 1u : 0u);
  StringAppendF(&out, "hdr_layer_state: %u, ", static_cast<uint32_t>(s.hdr_layer_state));
  StringAppendF(&out, "brightness mode: %u, ", static_cast<uint32_t>(s.bm));
  // Two lux values are shown side by side: the one that came with the scene and the one
  // TmCurveLux() returns for the tone mapping curve. They need not be equal.
  StringAppendF(&out, "dbv: %u, lux: %.1f, tm curve lux: %.1f, lhbm_on: %u, ", s.dbv,
                static_cast<double>(s.lux), static_cast<double>(TmCurveLux()), s.lhbm_on ? 1u : 0u);
  StringAppendF(&out, "render_intent: %u\n", static_cast<uint32_t>(s.render_intent));
  StringAppendF(&out, "\trender_intent_adj: %u, ",
                static_cast<uint32_t>(settings_.render_intent_adj));
  StringAppendF(&out, "\tcv mode enabled: %u, ", settings_.cv_enabled ? 1u : 0u);
  StringAppendF(&out, "\tcv mode target intensity: %u, ",
                static_cast<uint32_t>(settings_.cv_target_intensity));
  StringAppendF(&out, "blending_ds: 0x%x, ", DataspaceBits(settings_.blending_ds));
  StringAppendF(&out, "blending_tf: 0x%x, ", DataspaceBits(settings_.blending_tf));
  StringAppendF(&out, "blending_tf_adj_: 0x%x, ", DataspaceBits(settings_.blending_tf_adj));
  StringAppendF(&out, "gamma22 dtm: %u, ", settings_.gamma22_dtm ? 1u : 0u);
  StringAppendF(&out, "gamma22_3dlut: %u, ", settings_.gamma22_3dlut ? 1u : 0u);
  StringAppendF(&out, "ambient_tm: %u, ", settings_.ambient_tm ? 1u : 0u);
  StringAppendF(&out, "adaptive_sat: %u, ", settings_.adaptive_sat ? 1u : 0u);
  // The generation steps write these strings under mutex_ and only at the end of a successful run,
  // so they name the last calibration that completed, not the last one tried.
  StringAppendF(&out, "smooth cal version: %s, ", scal_ver_.c_str());
  StringAppendF(&out, "xcal cal version: %s", xcal_ver_.c_str());
  StringAppendF(&out, "ddic offset version: %s", ddic_offset_ver_.c_str());
  StringAppendF(&out, "aical plugin version: %s\n", aical_plugin_ver_.c_str());
  // The RGBW values last acquired: the panel itself is never read here (a
  // read can take the plugin's deadline several times over, and a panel
  // without DDIC reads has no node to ask).
  if (auto rgbw = LastPanelRgbw()) KestXCalInference::Dump(out, *rgbw);
  StringAppendF(&out,
                "\tfeatures: adaptive hdr: %u, allow degamma off: %u, linear tone mapping: %u, "
                "linear 3dlut: %u, report_tm: %u, ambient tone mapping: %u, adaptive "
                "saturation: %u\n",
                settings_.adaptive_hdr ? 1u : 0u, settings_.allow_degamma_off ? 1u : 0u,
                settings_.linear_tone_mapping ? 1u : 0u, settings_.linear_3dlut ? 1u : 0u,
                settings_.report_tm ? 1u : 0u, settings_.ambient_tone_mapping ? 1u : 0u,
                settings_.adaptive_saturation ? 1u : 0u);
  StringAppendF(&out, "\tst2084 cap: [%.1f, %.1f] hlg cap: [%.1f, %.1f]\n",
                static_cast<double>(settings_.min_st2084_nits_cap),
                static_cast<double>(settings_.max_st2084_nits_cap),
                static_cast<double>(settings_.min_hlg_nits_cap),
                static_cast<double>(settings_.max_hlg_nits_cap));
  StringAppendF(&out, "\trefresh rate: %.1f, ", static_cast<double>(s.refresh_rate));
  StringAppendF(&out, "operation rate: %u, ", s.operation_rate);
  StringAppendF(&out, "display temperature: %u\n", s.temperature);
  utils::StringAppendArrayF(out, "\tmatrix:", " %f", s.matrix);

  out += "\tLayerColorData:\n";
  // The index is printed with each layer, so an entry keeps its position in layer_data even when
  // it is disabled; disabled layers are not left out.
  for (size_t u = 0; u < s.layer_data.size(); ++u) {
    const LayerColorData& l = s.layer_data[u];
    StringAppendF(&out, "\tlayer_data[%u]: enabled %d, ", static_cast<unsigned>(u),
                  l.enabled ? 1 : 0);
    StringAppendF(&out, "dataspace: 0x%x, ", DataspaceBits(l.dataspace));
    // A layer that is not a solid colour leaves the second field blank rather than printing a word
    // for it.
    StringAppendF(&out, "dim: %f %s, ", static_cast<double>(l.dim_ratio),
                  l.is_solid_color ? "solid color" : "");
    StringAppendF(&out, "valid_cache: %d\n", l.valid_cache ? 1 : 0);
    utils::StringAppendArrayF(out, "\t\tmatrix:", " %f", l.matrix);
    // The values below are printed whatever is_valid says, so they carry meaning only when that
    // flag reads 1. The same goes for the dynamic metadata.
    const auto& m = l.static_metadata;
    StringAppendF(&out, "\t\tstatic_metadata: is_valid: %u\n", m.is_valid ? 1u : 0u);
    StringAppendF(&out, "\t\t\tprimaries r(%u, %u), g(%u, %u), b(%u, %u)\n",
                  m.display_primary_red_x, m.display_primary_red_y, m.display_primary_green_x,
                  m.display_primary_green_y, m.display_primary_blue_x, m.display_primary_blue_y);
    StringAppendF(&out,
                  "\t\t\twhite point (%u, %u), max luminance: %u, min luminance: %u, maxcll: %u, "
                  "maxfall: %u\n",
                  m.white_point_x, m.white_point_y, m.max_luminance, m.min_luminance,
                  m.max_content_light_level, m.max_frame_average_light_level);
    const auto& d = l.dynamic_metadata;
    StringAppendF(&out, "\t\tdynamic_metadata: is_valid: %u\n", d.is_valid ? 1u : 0u);
    StringAppendF(&out, "\t\t\tdisplay_maximum_luminance: %u\n", d.display_maximum_luminance);
    StringAppendF(&out, "\t\t\tmaxscl: %u, %u, %u\n", d.maxscl[0], d.maxscl[1], d.maxscl[2]);
    // The span is spelled out with its element type so that the template sees a span and not the
    // member's own array type.
    utils::StringAppendArrayF(out, "\t\t\tmaxrgb_percentages:", " %d",
                              std::span<const uint8_t>(d.maxrgb_percentages));
    utils::StringAppendArrayF(out, "\t\t\tmaxrgb_percentiles:", " %d",
                              std::span<const uint32_t>(d.maxrgb_percentiles));
    StringAppendF(&out, "\t\t\ttm_flag: %u, tm_knee_x: %u, tm_knee_y: %u\n", d.tm_flag, d.tm_knee_x,
                  d.tm_knee_y);
    utils::StringAppendArrayF(out, "\t\t\tbezier_curve_anchors:", " %u",
                              std::span<const uint16_t>(d.bezier_curve_anchors));
    // No newline yet: the first gains may follow on the same line, and the line is closed after
    // the test below.
    StringAppendF(&out, "\t\tgain_lut_dirty: %u, size %zu", l.gain_lut_dirty ? 1u : 0u,
                  l.gain_lut.size());
    // A table of more than three gains shows the first three and an ellipsis. With 3 gains or
    // fewer only the size is printed, so indexes 0 to 2 are never read from a table that lacks
    // them.
    if (l.gain_lut.size() > 3) {
      StringAppendF(&out, " %f %f %f ...", static_cast<double>(l.gain_lut[0]),
                    static_cast<double>(l.gain_lut[1]), static_cast<double>(l.gain_lut[2]));
    }
    out += "\n";
  }

  out += "\tdpps\n";
  // dpp_ and dpp_state_ are walked with one index, so entry u of both must describe the same
  // channel and dpp_state_ must be at least as long as dpp_.
  for (size_t u = 0; u < dpp_.size(); ++u) {
    const DppT& dpp = *dpp_[u];
    const DppFrameState& st = *dpp_state_[u];
    StringAppendF(&out, "\tdpp[%u]:\n", static_cast<unsigned>(u));
    out += "\t\tEOTF\n";
    // The EOTF and DTM stages print themselves and take verbose along. GM and OETF go through
    // StageLines, with their config added here.
    dpp.eotf.Dump(out, verbose);
    out += "\t\tGM & updater\n";
    StageLines(out, dpp.gm);
    // StageLines prints the record's config pointer without following it; this line does follow
    // it, so it must test for null first.
    if (verbose && dpp.gm.Record().config) dpp.gm.DumpConfig(out, *dpp.gm.Record().config);
    // The keeper lives in the channel's frame state, not in the stage, so its last matrix can be
    // compared with the stage's config above.
    KeeperLines(out, st.gm_updater, verbose);
    out += "\t\tDTM\n";
    dpp.dtm.Dump(out, verbose);
    out += "\t\tOETF\n";
    StageLines(out, dpp.oetf);
    if (verbose && dpp.oetf.Record().config) {
      // Called through the Tf type taken from the stage's declaration at the top, so no object is
      // needed and the stored tables below can be printed in the same way.
      OetfTf::DumpConfig(out, "", *dpp.oetf.Record().config);
    }
    // The cache's config and curve are separate pointers and are tested one by one: either may be
    // unset while the line of scalars is still printed.
    const auto& c = st.dtm_cache;
    StringAppendF(&out, "\t\tDtm Cache: tm in %d, out %d, tf %d, lux %.1f\n", c.tm_in, c.tm_out,
                  static_cast<int>(c.tf), static_cast<double>(c.lux));
    if (verbose && c.config) {
      utils::StringAppendArrayF(out, "\t\t\tposx:", " %u", c.config->posx);
      utils::StringAppendArrayF(out, "\t\t\tposy:", " %u", c.config->posy);
    }
    if (verbose && c.curve) {
      utils::StringAppendArrayF(out, "\t\t\tlut:", " %f", std::span<const float>(*c.curve));
    }
  }

  const DqeT& q = *dqe_;
  out += "\tdqe\n";
  out += "\t\tDQE CTRL\n";
  StageLines(out, q.dqe_ctrl);
  // Unlike the other stages, DQE CTRL prints its config without verbose too; only the null test
  // guards it.
  if (q.dqe_ctrl.Record().config) q.dqe_ctrl.DumpConfig(out, *q.dqe_ctrl.Record().config);
  out += "\t\tGAMMA MATRIX\n";
  StageLines(out, q.gamma_matrix);
  if (verbose && q.gamma_matrix.Record().config) {
    q.gamma_matrix.DumpConfig(out, *q.gamma_matrix.Record().config);
  }
  out += "\t\tDEGAMMA\n";
  q.degamma.Dump(out, verbose);
  out += "\t\tLINEAR MATRIX & updater\n";
  StageLines(out, q.linear_matrix);
  if (verbose && q.linear_matrix.Record().config) {
    q.linear_matrix.DumpConfig(out, *q.linear_matrix.Record().config);
  }
  // There is one linear matrix keeper for the whole pipeline, held by the pipeline itself, where
  // the GM keepers exist once per channel.
  KeeperLines(out, *lm_updater_, verbose);
  out += "\t\tCGC\n";
  q.cgc.Dump(out, verbose);
  out += "\t\tREGAMMA\n";
  StageLines(out, q.regamma);
  if (verbose && q.regamma.Record().config) {
    q.regamma.DumpConfig(out, *q.regamma.Record().config);
  }
  out += "\n";

  // The store is fetched once and this same one is used for all the tables below. It may be null:
  // the header lines are then printed with dirty_: 0 and the tables are left out.
  CalDataPtr store = GetCalData();
  out += "\tcalibration data:\n";
  // The three version numbers are constants written here, so this always reads 1.1.0 and says
  // nothing about the loaded data.
  StringAppendF(&out, "\t\tver %u.%u.%u, ", 1u, 1u, 0u);
  StringAppendF(&out, "dirty_: %u\n", store && store->IsModified() ? 1u : 0u);
  if (store) {
    const ConfigSourceManager& sources = store->ConfigSources();
    // Each call below is made with the store's mutex held, and a new call should keep to that.
    const auto source = [&](ConfigTypeID type) { sources.DumpSource(out, "\t\t\tSource:", type); };
    {
      // The store's mutex is taken again for each section and released in between. A section is
      // consistent in itself, but the dump as a whole is not one snapshot: a swap between two
      // sections shows in the later one only.
      std::lock_guard<std::mutex> store_lock(store->Mutex());
      out += "\t\tEOTF\n";
      source(ConfigTypeID::Eotf);
      for (const auto& [ds, config] : store->EotfTable()) {
        // A key may be present with no config behind it; such entries are passed over.
        if (!config) continue;
        StringAppendF(&out, "\t\t\tTransfer 0x%x @%p\n", DataspaceBits(ds),
                      static_cast<const void*>(config.get()));
        if (verbose) EotfTf::DumpConfig(out, "", *config);
      }
    }
    {
      std::lock_guard<std::mutex> store_lock(store->Mutex());
      out += "\t\tGM\n";
      source(ConfigTypeID::Gm);
      // Two levels: the outer key is the source standard and the inner one the target, so each
      // pair gives one line.
      for (const auto& [from, targets] : store->GmTable()) {
        for (const auto& [to, config] : targets) {
          if (!config) continue;
          StringAppendF(&out, "\t\t\tStandard Transform 0x%x to 0x%x @%p:\n", DataspaceBits(from),
                        DataspaceBits(to), static_cast<const void*>(config.get()));
          // The config comes from the store, and the first channel's stage serves only to format
          // it. This needs at least one channel in dpp_.
          if (verbose) dpp_[0]->gm.DumpConfig(out, *config);
        }
      }
    }
    // The store hands out a weak reference. lock() turns it into an owning one, so the config
    // cannot be freed while it is printed, even though the store's mutex is not held here.
    auto dtm = store->GetDtm().lock();
    StringAppendF(&out, "\t\tDTM @%p\n", static_cast<const void*>(dtm.get()));
    if (dtm) {
      if (verbose) {
        dpp_[0]->dtm.DumpConfig(out, *dtm);
      } else {
        out += "\t\t\tDTM set\n";
      }
    }
    {
      std::lock_guard<std::mutex> store_lock(store->Mutex());
      out += "\t\tOETF\n";
      source(ConfigTypeID::Oetf);
      for (const auto& [ds, config] : store->OetfTable()) {
        if (!config) continue;
        StringAppendF(&out, "\t\t\tTransfer 0x%x @%p\n", DataspaceBits(ds),
                      static_cast<const void*>(config.get()));
        if (verbose) OetfTf::DumpConfig(out, "", *config);
      }
    }
    out += "\t\tDQE CTRL\n";
    {
      // Held for the source line only: GetDqeCtrl() below is called after the mutex is released.
      std::lock_guard<std::mutex> store_lock(store->Mutex());
      source(ConfigTypeID::DqeCtrl);
    }
    for (BrightnessMode bm : {BM_NOMINAL, BM_HBM}) {
      // A brightness mode without a control config gives a null pointer here and prints nothing.
      if (auto ctrl = store->GetDqeCtrl(bm).lock()) {
        StringAppendF(&out, "\t\t\tBM: %u @%p\n", static_cast<uint32_t>(bm),
                      static_cast<const void*>(ctrl.get()));
        q.dqe_ctrl.DumpConfig(out, *ctrl);
      }
    }
    {
      std::lock_guard<std::mutex> store_lock(store->Mutex());
      out += "\t\tDEGAMMA\n";
      source(ConfigTypeID::Degamma);
      // Both modes are read under one lock, so their tables belong to the same state of the store.
      for (BrightnessMode bm : {BM_NOMINAL, BM_HBM}) {
        for (const auto& [ds, config] : store->DegammaTable(bm)) {
          if (!config) continue;
          StringAppendF(&out, "\t\t\tBM: %u, Transfer 0x%x @%p\n", static_cast<uint32_t>(bm),
                        DataspaceBits(ds), static_cast<const void*>(config.get()));
          if (verbose) DegammaTf::DumpConfig(out, "", *config);
        }
      }
    }
    {
      std::lock_guard<std::mutex> store_lock(store->Mutex());
      out += "\t\tLINEAR MATRIX\n";
      source(ConfigTypeID::Lm);
      for (BrightnessMode bm : {BM_NOMINAL, BM_HBM}) {
        for (const auto& [from, targets] : store->LmTable(bm)) {
          for (const auto& [to, config] : targets) {
            if (!config) continue;
            StringAppendF(&out, "\t\t\tBM: %u, Standard 0x%x to 0x%x @%p:\n",
                          static_cast<uint32_t>(bm), DataspaceBits(from), DataspaceBits(to),
                          static_cast<const void*>(config.get()));
            if (verbose) q.linear_matrix.DumpConfig(out, *config);
          }
        }
      }
    }
    {
      std::lock_guard<std::mutex> store_lock(store->Mutex());
      out += "\t\tCGC\n";
      source(ConfigTypeID::Cgc);
      for (BrightnessMode bm : {BM_NOMINAL, BM_HBM}) {
        // The outer key is a standard and goes through DataspaceBits; the inner key is a LUT
        // target and is printed as its plain number, though both appear in hex.
        for (const auto& [standard, targets] : store->CgcTable(bm)) {
          for (const auto& [target, config] : targets) {
            if (!config) continue;
            StringAppendF(&out, "\t\t\tBM: %u, Standard 0x%x to 0x%x @%p:\n",
                          static_cast<uint32_t>(bm), DataspaceBits(standard),
                          static_cast<uint32_t>(target), static_cast<const void*>(config.get()));
            if (verbose) q.cgc.DumpConfig(out, *config);
          }
        }
      }
    }
    {
      std::lock_guard<std::mutex> store_lock(store->Mutex());
      out += "\t\tREGAMMA\n";
      source(ConfigTypeID::Regamma);
      for (BrightnessMode bm : {BM_NOMINAL, BM_HBM}) {
        // The number after "Transfer" is the table's target key cast as it is, not dataspace bits
        // as in the degamma section.
        for (const auto& [target, config] : store->RegammaTable(bm)) {
          if (!config) continue;
          StringAppendF(&out, "\t\t\tBM: %u, Transfer 0x%x @%p\n", static_cast<uint32_t>(bm),
                        static_cast<uint32_t>(target), static_cast<const void*>(config.get()));
          if (verbose) q.regamma.DumpConfig(out, *config);
        }
      }
    }
    {
      std::lock_guard<std::mutex> store_lock(store->Mutex());
      out += "\t\tLHBM REGAMMA\n";
      // Each pair of operation and refresh rate holds a list of dbv ranges. The rate line is
      // printed even when none of its entries has a regamma, and this section prints no source
      // line.
      for (const auto& [key, list] : store->LhbmTable()) {
        StringAppendF(&out, "\t\t<operation rate: %u, refresh rate: %u>\n", key.operation_rate,
                      key.refresh_rate);
        for (const auto& e : list) {
          if (!e.regamma) continue;
          StringAppendF(&out, "\t\t\tdbv_low: %u, dbv_high: %u @%p\n", e.dbv_low, e.dbv_high,
                        static_cast<const void*>(e.regamma.get()));
          if (verbose) q.regamma.DumpConfig(out, *e.regamma);
        }
      }
    }
    // Called with the store's mutex released. The first call prints the tables that
    // GenerateSmoothCalStep replaces, the second those that came with the colour data.
    store->DumpRrRegamma(out, verbose, RR_REGAMMA_SOURCE_CALIBRATION);
    store->DumpRrRegamma(out, verbose, RR_REGAMMA_SOURCE_COLOR_DATA);
    out += "\t\tDisplay\n";
    store->GetDisplayData().Dump(out, verbose);
  }

  out += "\tother data:\n";
  // A curve needs at least two points. A LUT of size 0 or 1 is reported as valid 0 and its
  // positions are not printed.
  const bool tm_valid = tm_lut_.Size() > 1;
  StringAppendF(&out, "\t\tTM lut, valid %u:\n", tm_valid ? 1u : 0u);
  if (tm_valid) {
    utils::StringAppendArrayF(out, "\t\t\tposx:", " %f", std::span<const double>(tm_lut_.Xs()));
    utils::StringAppendArrayF(out, "\t\t\tposy:", " %f", std::span<const double>(tm_lut_.Ys()));
  }
  // Outside the store test above, so the combiner is printed even when there is no calibration
  // store.
  cgc_aio_.Dump(out, verbose);
}

#undef KEST_PIPELINE
#undef KEST_PIPELINE_TEMPLATE

}  // namespace lumetra::kest
