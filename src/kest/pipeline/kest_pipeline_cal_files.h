// The calibration file life cycle of a pipeline: which files a display
// loads, in which order, what it falls back to, and what it derives from the
// loaded store. Included by kest_pipeline_base_impl.h only.
#pragma once

#include <android-base/logging.h>
#include <android-base/properties.h>

#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "common/display_data.h"
#include "kest/incal/ddic_reader_intf.h"
#include "kest/pipeline/kest_pipeline_base.h"
#include "platform/device_path.h"

namespace lumetra::kest {

namespace pipeline_settings {

// On-device generation and golden anchoring: "debug.hwc.cal2.5" (default
// false), or else whether the panel of the first caller can have its DDIC
// read. Settled once per process; every later display uses the same value.
inline bool Cal25Enabled(const DisplayInfo& info) {
  // The initialiser runs once even if threads race here. When the property is true, the panel is
  // not queried at all.
  static const bool enabled =
      android::base::GetBoolProperty("debug.hwc.cal2.5", false) ||
      DdicReaderInterface::PanelSupportsDdicRead(
          DdicReaderInterface::PanelData(info.panel_name, info.panel_serial));
  return enabled;
}

// "debug.hwc.disable_factory_cal", read once per process (default false).
inline bool FactoryCalDisabled() {
  static const bool disabled =
      android::base::GetBoolProperty("debug.hwc.disable_factory_cal", false);
  return disabled;
}

// The colour-mode render intents beyond ENHANCE.
inline constexpr RenderIntent kRenderIntentBoost = static_cast<RenderIntent>(256);
inline constexpr RenderIntent kRenderIntentExperiment = static_cast<RenderIntent>(257);

}  // namespace pipeline_settings

#include "kest/pipeline/kest_pipeline_template.h"  // defines KEST_PIPELINE_TEMPLATE, KEST_PIPELINE

// Calibration is loaded into a store on the side and becomes current only if a factory or golden
// file loads. Otherwise the empty store installed first stays current, and colour modes and tuning
// are derived from that plus any panel configuration.
KEST_PIPELINE_TEMPLATE
void KEST_PIPELINE::InitCalibratedDisplay(const PipelineFiles& files) {
  const int index = static_cast<int>(display_id_);
  LOG(INFO) << "create pipeline for display: " << display_id_
            << " serial: " << display_info_.panel_serial;

  SwapCalData(NewCalData());
  CalDataPtr loaded = NewCalData();
  // Kept so that a later LoadCal of a single file can load the same colour data into its new
  // store.
  files_ = files;

  // Factory goes first because a golden load may run AnchorGolden, which checks the same store for
  // tables of factory source.
  if (LoadCal(files.factory, loaded) == 0) cal_info_.factory_cal = true;
  // The general golden file is tried only when the panel's own golden file fails to load.
  if (LoadCal(files.panel_golden, loaded) == 0 || LoadCal(files.golden, loaded) == 0) {
    cal_info_.golden_cal = true;
  }

  if (cal_info_.factory_cal || cal_info_.golden_cal) {
    {
      // The lock must end before the colour data is loaded. The store is current by then, so
      // LoadColorDataFiles goes through LoadColorData, which takes mutex_ itself.
      std::lock_guard<std::mutex> lock(mutex_);
      SwapCalData(loaded);
    }
    const ColorDataLoaded colour = LoadColorDataFiles(files, loaded);
    cal_info_.common_color_data = colour.common;
    cal_info_.panel_color_data = colour.panel;
  } else {
    // No colour data is loaded without a calibration, and none is reported.
    LOG(WARNING) << "failed to load cal files: " << files.factory.GetPath(index) << " and "
                 << files.golden.GetPath(index) << " and " << files.panel_golden.GetPath(index);
  }

  // Loaded into whichever store is current, with or without calibration. Failure is not an error
  // here.
  if (LoadColorData(files.panel_config) != 0) LOG(INFO) << "no panel config file";

  // The derived settings come last because they read tables that the loads above put into the
  // store.
  CalDataPtr store = GetCalData();
  BuildColorModes(*store);
  LoadHdrTuning(*store);
  LoadLtmTuning();
}

// Reads no files: the three modes get the colorimetric intent only, and a linear table takes the
// place of a calibrated one.
KEST_PIPELINE_TEMPLATE
void KEST_PIPELINE::InitStandardDisplay() {
  CalDataPtr store = NewCalData();
  SwapCalData(store);
  for (ColorMode mode : {ColorMode::NATIVE, ColorMode::DISPLAY_P3, ColorMode::SRGB}) {
    color_modes_.emplace(mode, std::vector<RenderIntent>{RenderIntent::COLORIMETRIC});
  }
  LOG(DEBUG) << "natural mode enabled for display " << display_id_;
  std::shared_ptr<typename CalData::CgcConfig> cgc = dqe_->cgc.AllocConfig();
  // If allocation or filling fails, the store simply has no CGC and the colour modes remain.
  if (cgc != nullptr && dqe_->cgc.PopulateLinear(*cgc) == 0) {
    store->AddCgc(BM_NOMINAL, Dataspace::STANDARD_DCI_P3, LUT3D_TARGET_P3_NATIVE, std::move(cgc));
  }
}

// Loads one file into the given store and returns 0 on success. The store is passed by reference
// because KeepLoadedFactory may replace it with a freshly loaded one. Callers must not hold
// mutex_, since the factory path locks it further down.
KEST_PIPELINE_TEMPLATE
int KEST_PIPELINE::LoadCal(const CalFileDesc& desc, CalDataPtr& store) {
  const bool cal25 = pipeline_settings::Cal25Enabled(display_info_);
  const uint32_t index = static_cast<uint32_t>(display_id_);
  if (!desc.is_factory) {
    int status = store->LoadFromProto(desc, false, index);
    if (status != 0) return status;
    // Anchoring reports no result, so a golden file that loaded counts as loaded even if anchoring
    // fails.
    if (cal25) AnchorGolden(store);
    return 0;
  }

  // Leaves before calibrated_serial_ is touched. InitCalibratedDisplay then carries on with the
  // golden files.
  if (pipeline_settings::FactoryCalDisabled()) {
    LOG(INFO) << "LoadCal"
              << " factory calibration disabled";
    return -1;
  }
  std::string serial;
  int status = 0;
  if (!cal25) {
    status = store->LoadFromProto(desc, false, index, &serial);
  } else {
    // The loaded versions are the pipeline's until a step runs, so that a
    // write-back after a skipped step records what the file recorded.
    const int loaded = store->LoadFromProto(desc, false, index, &serial, &xcal_ver_, &scal_ver_,
                                            &ddic_offset_ver_, &aical_plugin_ver_);
    // Runs even when the file did not load. From here the generation result decides the status,
    // not the load.
    const auto [xcal, scal] = GenerateCal(store, serial, xcal_ver_, scal_ver_, ddic_offset_ver_,
                                          aical_plugin_ver_, false);
    const bool failed = xcal == CalGenResult::FAILED || scal == CalGenResult::FAILED;
    // For example, if the file loaded, xcal succeeded and scal failed, the half-changed store is
    // dropped and the file's own tables are used. The early return skips the assignment at the end
    // because KeepLoadedFactory has already set calibrated_serial_.
    if (failed && loaded == 0 && KeepLoadedFactory(desc, store)) return 0;
    status = failed ? -22 : 0;
    // A failed write-back is logged; the generated tables stay in use for
    // this boot. A saved file records the panel's serial, so the display is
    // calibrated for it from this boot on, not only from the next one.
    if (xcal == CalGenResult::SUCCESSFUL || scal == CalGenResult::SUCCESSFUL) {
      if (WriteBackFactory(desc, store) == 0) serial = PanelSerial();
    }
  }
  calibrated_serial_ = serial;
  return status;
}

// Replaces the whole store from one file. The new one is filled out of sight, so on failure the
// current store stays in place.
KEST_PIPELINE_TEMPLATE
int KEST_PIPELINE::LoadCal(const CalFileDesc& desc) {
  CalDataPtr store = NewCalData();
  int status = LoadCal(desc, store);
  if (status != 0) return status;
  // The new store gets the display's colour data and panel configuration as
  // at creation, before anyone sees it.
  if (files_.has_value()) {
    // Missing colour data does not fail the reload; the results are only logged. Before
    // InitCalibratedDisplay has run, files_ is empty and this is skipped.
    LoadColorDataFiles(*files_, store);
    LoadColorDataInto(files_->panel_config, *store);
  }
  // Taken only for the swap. Holding it earlier would deadlock, because KeepLoadedFactory and
  // WriteBackFactory lock mutex_ themselves.
  std::lock_guard<std::mutex> lock(mutex_);
  SwapCalData(std::move(store));
  return 0;
}

// Changes the current store in place and holds mutex_ for the whole load, so callers must not hold
// it already.
KEST_PIPELINE_TEMPLATE
int KEST_PIPELINE::LoadColorData(const CalFileDesc& desc) {
  std::lock_guard<std::mutex> lock(mutex_);
  return LoadColorDataInto(desc, *GetCalData());
}

// Takes no pipeline lock. The caller either holds mutex_ or passes a store that nobody else can
// reach yet.
KEST_PIPELINE_TEMPLATE
int KEST_PIPELINE::LoadColorDataInto(const CalFileDesc& desc, CalData& store) {
  int status = store.LoadFromProto(desc, true, static_cast<uint32_t>(display_id_));
  if (status != 0) {
    LOG(ERROR) << "failed to load proto: " << desc.GetPath(static_cast<int>(display_id_))
               << " error: " << status;
  }
  return status;
}

// The files are independent: one that fails does not stop the next. The panel flag needs only one
// of the device and panel files, so a missing device file with a good panel file still reports
// true.
KEST_PIPELINE_TEMPLATE
auto KEST_PIPELINE::LoadColorDataFiles(const PipelineFiles& files, const CalDataPtr& store)
    -> ColorDataLoaded {
  // The current store is loaded under the pipeline mutex; a store no one
  // sees yet needs no lock.
  const auto load = [&](const CalFileDesc& desc) {
    // Compares identity, not content: only the very store in use takes the locked path.
    if (store == GetCalData()) return LoadColorData(desc);
    return LoadColorDataInto(desc, *store);
  };
  ColorDataLoaded loaded;
  if (load(files.color_data) == 0) {
    loaded.common = true;
  } else {
    LOG(WARNING) << "failed to load common adptive file";
  }
  if (load(files.color_data_dev) == 0) {
    loaded.panel = true;
  } else {
    LOG(INFO) << "no device color data";
  }
  if (load(files.panel_color_data) == 0) {
    loaded.panel = true;
  } else {
    LOG(INFO) << "no panel color data";
  }
  return loaded;
}

KEST_PIPELINE_TEMPLATE
bool KEST_PIPELINE::KeepLoadedFactory(const CalFileDesc& desc, CalDataPtr& store) {
  // The failed step may have changed the store before it failed: the file
  // is loaded again, into a new store, with the versions it records.
  const int index = static_cast<int>(display_id_);
  // Everything is read into locals first, so a failed reload leaves the caller's store and the
  // pipeline's versions as they were.
  CalDataPtr reloaded = NewCalData();
  std::string serial, xcal_ver, scal_ver, ddic_offset_ver, plugin_ver;
  const int status = reloaded->LoadFromProto(desc, false, static_cast<uint32_t>(index), &serial,
                                             &xcal_ver, &scal_ver, &ddic_offset_ver, &plugin_ver);
  if (status != 0) {
    LOG(ERROR) << "LoadCal"
               << ": calibration generation failed and " << desc.GetPath(index)
               << " no longer loads error: " << status;
    return false;
  }
  LOG(WARNING) << "LoadCal"
               << ": calibration generation failed, keeping the loaded calibration "
               << desc.GetPath(index);
  {
    // The four versions change under the mutex that the save methods hold, so a save cannot write
    // a mix of old and new ones.
    std::lock_guard<std::mutex> lock(mutex_);
    xcal_ver_ = std::move(xcal_ver);
    scal_ver_ = std::move(scal_ver);
    ddic_offset_ver_ = std::move(ddic_offset_ver);
    aical_plugin_ver_ = std::move(plugin_ver);
  }
  calibrated_serial_ = serial;
  // Redirects the caller's store as well, which drops the tables the failed step may have altered.
  store = std::move(reloaded);
  return true;
}

KEST_PIPELINE_TEMPLATE
int KEST_PIPELINE::WriteBackFactory(const CalFileDesc& desc, const CalDataPtr& store) {
  // The form the loader reads is replaced: the text file when it exists, so
  // that the next boot reads what was generated and does not generate again.
  const std::string path = desc.GetPath(static_cast<int>(display_id_));
  // Only the text form is looked for. If it is absent, binary is written, whether or not a binary
  // file exists yet.
  const bool text = calibration_store::FileExists(platform::DevicePath(path + ".txt"));
  // The save copies the store's tables under the store's mutex; the
  // pipeline mutex keeps the version strings it writes steady.
  std::lock_guard<std::mutex> lock(mutex_);
  int status = store->SaveToProto(path, text, false, SaveScope::kFactoryTables);
  if (status != 0) LOG(ERROR) << "failed to save " << path << " error: " << status;
  return status;
}

// Saves the current store under mutex_, so a swap made under that mutex waits for the save. The
// last argument, false here and true in SaveColorData, selects calibration or colour data.
KEST_PIPELINE_TEMPLATE
int KEST_PIPELINE::SaveCal(const std::string& path, bool text) {
  std::lock_guard<std::mutex> lock(mutex_);
  int status = GetCalData()->SaveToProto(path, text, false);
  if (status != 0) LOG(ERROR) << "failed to save " << path << " error: " << status;
  return status;
}

KEST_PIPELINE_TEMPLATE
int KEST_PIPELINE::SaveColorData(const std::string& path, bool text, bool follow_links) {
  std::lock_guard<std::mutex> lock(mutex_);
  int status = GetCalData()->SaveToProto(path, text, true, SaveScope::kAllTables, follow_links);
  if (status != 0) LOG(ERROR) << "failed to save " << path << " error: " << status;
  return status;
}

// Edits a file on disk, not the store in use; the running display sees no change until the file is
// loaded. An error at any step before the save leaves the file as it was.
KEST_PIPELINE_TEMPLATE
int KEST_PIPELINE::UpdateCal(const std::string& path, bool text,
                             const std::function<int(Storage&)>& editor) {
  const bool text_exists = calibration_store::FileExists(platform::DevicePath(path + ".txt"));
  const bool binary_exists = calibration_store::FileExists(platform::DevicePath(path + ".pb"));
  // An existing file overrides the requested form, and text wins over binary. With text false and
  // both files present, the .txt file is edited.
  if (text_exists) {
    text = true;
  } else if (binary_exists) {
    text = false;
  }
  const std::string file = path + (text ? ".txt" : ".pb");
  const std::string host_file = platform::DevicePath(file);
  Storage storage;
  if (text_exists || binary_exists) {
    LOG(INFO) << "file " << file << " exists. loading...";
    int status = text ? storage.LoadText(host_file) : storage.LoadBinary(host_file);
    if (status != 0) {
      LOG(ERROR) << (text ? "failed to load text file for update"
                          : "failed to load pb file for update")
                 << " error: " << status;
      return status;
    }
  } else {
    LOG(INFO) << "creating " << file;
    // A new file starts from the current store's metadata, so the editor does not begin with an
    // empty Storage.
    int status = GetCalData()->OutputMetaToProto(storage);
    if (status != 0) return status;
  }
  // A nonzero result from the editor cancels the update before anything is written.
  int status = editor(storage);
  if (status != 0) return status;
  return text ? storage.SaveText(host_file) : storage.SaveBinary(host_file);
}

// Adjusts golden tables to this panel using a panel reading. Tables of factory source are never
// replaced: with both kinds from the factory nothing is done, and with one of them only the other
// kind is written.
KEST_PIPELINE_TEMPLATE
void KEST_PIPELINE::AnchorGolden(const CalDataPtr& store) {
  const auto& sources = store->ConfigSources();
  const bool cgc_factory = sources.Sources(ConfigTypeID::Cgc).count(CalFileSourceType::Factory) > 0;
  const bool regamma_factory =
      sources.Sources(ConfigTypeID::Regamma).count(CalFileSourceType::Factory) > 0;
  if (cgc_factory && regamma_factory) {
    LOG(INFO) << "Skip color anchoring for factory color data";
    return;
  }
  // Both brightness modes are needed, since each CGC pair is anchored against the nominal and the
  // HBM regamma together.
  auto nominal = store->GetRegamma(BM_NOMINAL, REGAMMA_TARGET_NATIVE).lock();
  auto hbm = store->GetRegamma(BM_HBM, REGAMMA_TARGET_NATIVE).lock();
  if (nominal == nullptr || hbm == nullptr) {
    LOG(ERROR) << "Failed to get golden regamma data for anchoring";
    return;
  }
  std::vector<double> nominal_svc;
  std::vector<double> hbm_svc;
  if (dqe_->regamma.OutputToService(*nominal, nominal_svc) != 0 ||
      dqe_->regamma.OutputToService(*hbm, hbm_svc) != 0) {
    LOG(ERROR) << "AnchorCal"
               << ": OutputToService failed for regamma";
    return;
  }
  // Each standard's anchored CGCs are held under that standard, so that
  // anchoring BT90 does not replace what DCI-P3's anchoring left.
  auto xcal = std::make_unique<KestXCalInference>();
  std::vector<Dataspace> anchored;
  for (Dataspace standard : {Dataspace::STANDARD_DCI_P3, Dataspace::VENDOR_STANDARD_BT90}) {
    auto cgc_nbm = store->GetCgc(BM_NOMINAL, standard, LUT3D_TARGET_P3_NATIVE).lock();
    auto cgc_hbm = store->GetCgc(BM_HBM, standard, LUT3D_TARGET_P3_NATIVE).lock();
    // A standard without both tables is passed over and does not count as a failure.
    if (cgc_nbm == nullptr || cgc_hbm == nullptr) continue;
    if (AnchorCgc(*xcal, *cgc_nbm, *cgc_hbm, nominal_svc, hbm_svc, standard) == 0) {
      anchored.push_back(standard);
    } else {
      LOG(ERROR) << "Failed to anchor CGC for dataspace: " << static_cast<uint32_t>(standard);
    }
  }
  // Recorded even if no standard could be anchored. If no reading was made, RecordPanelRgbw keeps
  // the previous one.
  RecordPanelRgbw(xcal->LastPanelRgbw());
  // Without this return, regamma would be applied from an inference that anchored nothing.
  if (anchored.empty()) {
    LOG(INFO) << "No dataspaces anchored, preserving loaded calibration file data.";
    return;
  }
  int status = 0;
  if (!cgc_factory) {
    for (Dataspace standard : anchored) {
      status = ApplyXCalCgc(*store, *xcal, CalFileSourceType::Golden, standard);
      // Stops at the first failure; standards applied before it stay applied.
      if (status != 0) break;
    }
  }
  // Still attempted after a CGC failure. The OR keeps an earlier error: -22 | 0 is -22, so success
  // is logged only when every step returned 0.
  if (!regamma_factory) status |= ApplyXCalRegamma(*store, *xcal, CalFileSourceType::Golden);
  if (status == 0) LOG(INFO) << "applied anchoring for golden color data";
}

// NATIVE is offered in every case. DISPLAY_P3 and SRGB appear only when the nominal P3 native
// table exists, and they share one list of intents. With native and boost tables but no adaptive
// one, that list is colorimetric and boost.
KEST_PIPELINE_TEMPLATE
void KEST_PIPELINE::BuildColorModes(const CalData& store) {
  color_modes_.clear();
  color_modes_.emplace(ColorMode::NATIVE, std::vector<RenderIntent>{RenderIntent::COLORIMETRIC});
  std::lock_guard<std::mutex> lock(store.Mutex());
  const auto& table = store.CgcTable(BM_NOMINAL);
  auto it = table.find(Dataspace::STANDARD_DCI_P3);
  if (it == table.end()) return;
  // An entry holding a null pointer counts as absent. The lambda refers into the store's table, so
  // it may be used only while the store's mutex is held.
  auto has = [&targets = it->second](uint32_t target) {
    auto entry = targets.find(static_cast<Lut3dTarget>(target));
    return entry != targets.end() && entry->second != nullptr;
  };
  if (!has(LUT3D_TARGET_P3_NATIVE)) return;
  std::vector<RenderIntent> intents{RenderIntent::COLORIMETRIC};
  LOG(INFO) << "natural mode enabled for display " << display_id_;
  // The key is the target plus 100. An entry under the plain target does not enable the intent.
  if (has(LUT3D_TARGET_P3_ADAPTIVE + 100)) {
    intents.push_back(RenderIntent::ENHANCE);
    LOG(INFO) << "adaptive mode enabled for display " << display_id_;
  }
  if (has(LUT3D_TARGET_P3_BOOST + 100)) {
    intents.push_back(pipeline_settings::kRenderIntentBoost);
    LOG(INFO) << "boost mode enabled for display " << display_id_;
  }
  if (has(LUT3D_TARGET_P3_EXPERIMENT + 100)) {
    intents.push_back(pipeline_settings::kRenderIntentExperiment);
  }
  color_modes_[ColorMode::DISPLAY_P3] = intents;
  color_modes_[ColorMode::SRGB] = intents;
}

KEST_PIPELINE_TEMPLATE
void KEST_PIPELINE::LoadHdrTuning(const CalData& store) {
  std::unique_ptr<DisplayData::HdrConfig> hdr;
  {
    const DisplayData& data = store.GetDisplayData();
    std::lock_guard<std::mutex> lock(data.mutex_);
    // Without an HDR configuration the caps, the OOTF and the ambient tuning all keep their
    // present values.
    if (data.hdr_config_ == nullptr) return;
    // Copied so that the data's mutex is free before mutex_ is taken below, and so that the arrays
    // can be moved out without emptying the store.
    hdr = std::make_unique<DisplayData::HdrConfig>(*data.hdr_config_);
  }
  // The caps are optional as a group: either all four are replaced or none.
  if (hdr->hdr_nits_cap.has_value()) {
    settings_.min_hlg_nits_cap = hdr->hdr_nits_cap->min_hlg_nits_cap;
    settings_.max_hlg_nits_cap = hdr->hdr_nits_cap->max_hlg_nits_cap;
    settings_.min_st2084_nits_cap = hdr->hdr_nits_cap->min_st2084_nits_cap;
    settings_.max_st2084_nits_cap = hdr->hdr_nits_cap->max_st2084_nits_cap;
  }

  LOG(INFO) << "hdr10 ootf tuning lut found";
  // Counted up even if the LUT proves invalid, because the old curve is cleared either way.
  ++tm_inputs_;
  hdr10_ootf_.Clear();
  const auto& ootf = hdr->hdr10_ootf;
  // Checks only that the curve is not empty and starts at no negative value. The remaining entries
  // are judged by AddNode.
  bool ootf_valid = !ootf.empty() && ootf.front().in >= 0.0f && ootf.front().out >= 0.0f;
  if (ootf_valid) {
    for (const auto& entry : ootf) {
      if (hdr10_ootf_.AddNode(entry.in, entry.out) != 0) {
        // All or nothing: one rejected node discards those already added, so a partial curve is
        // never left in use.
        hdr10_ootf_.Clear();
        ootf_valid = false;
        break;
      }
    }
  }
  if (!ootf_valid) LOG(ERROR) << "invalid hdr10 ootf lut";

  LOG(INFO) << "ambient tuning lut found";
  {
    std::lock_guard<std::mutex> lock(mutex_);
    ambient_params_.Reset();
    GetCalData()->SetModified();
  }
  for (auto& entry : hdr->ambient_tuning_lut) {
    // The empty check must come before the front() calls below. A mismatch ends the loop but keeps
    // the entries added so far, whereas a negative first value clears them all.
    if (entry.in.empty() || entry.in.size() != entry.out.size()) {
      LOG(ERROR) << "invalid hdr10 ambient tuning lut";
      break;
    }
    if (entry.in.front() < 0.0f || entry.out.front() < 0.0f) {
      LOG(ERROR) << "invalid hdr10 ambient tuning lut";
      ambient_params_.Reset();
      break;
    }
    ambient_params_.AddTuningLut(entry.lux, entry.nits_min, entry.nits_max,
                                 entry.gain_factor_10plus, std::move(entry.in),
                                 std::move(entry.out));
  }
}

// Uses dqe_, so BuildStages must have run.
KEST_PIPELINE_TEMPLATE
void KEST_PIPELINE::LoadLtmTuning() {
  dqe_->ltm.rendering.LoadColorData(display_info_.panel_name, display_info_.display_id);
}

#undef KEST_PIPELINE
#undef KEST_PIPELINE_TEMPLATE

}  // namespace lumetra::kest
