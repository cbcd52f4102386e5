// Saving the calibration store into a calibration file that the loaders read
// again: the metadata, and in the calibration flow the panel data, the DPP
// tables, the DQE tables of both brightness modes and the calibration-file
// refresh-rate regammas; in the colour-data flow the adaptive CGCs, the
// comfort-view CGC the levels are made from and the compensation regammas
// of the colour data. Part of kest_calibration_data.h.
//
// Only entries that load back are written: an entry whose key (target,
// standard or transfer) has no name in the file's enumerations is skipped
// with a WARNING naming it. The tables are copied in one hold of the store's
// mutex and written from the copy.
#pragma once

#include <android-base/logging.h>
#include <android-base/properties.h>

#include <cmath>
#include <new>
#include <string>

#include "common/calibration_pb_storage.h"
#include "kest/store/kest_calibration_data.h"
#include "platform/device_path.h"

namespace lumetra::kest {

namespace calibration_store {

// The file's name of an enumeration value; "" when it has none.
template <typename E>
std::string FileName(int value) {
  // An enumeration value without a name comes back as an empty string, which callers test before
  // they allocate anything in the message. A nameless entry is then passed over and does not fail
  // the save.
  return proto::storage_internal::EnumName(google::protobuf::GetEnumDescriptor<E>(), value);
}

// Logs a failed conversion step and passes its status on.
inline int SaveStepFailed(const char* step, int status) {
  // Handing the status back lets a caller log and leave in a single return statement; `step` tells
  // the log which table's conversion broke off.
  LOG(ERROR) << step << " error: " << status;
  return status;
}

// True, after a WARNING naming the table, when the file cannot name the
// standard of `ds`: such an entry would load back under another key.
inline bool SkipUnnamedStandard(const char* table, Dataspace ds) {
  // A true result means the entry must be left out. Callers ask this after their null and scope
  // checks, so an entry that would not be saved anyway gives no warning.
  if (calibration_values::FileNamesStandard(ds)) return false;
  LOG(WARNING) << "skip " << table << " of standard "
               << (DataspaceBits(ds) >> static_cast<uint32_t>(Dataspace::STANDARD_SHIFT))
               << ": no file key";
  return true;
}
// The same for the transfer of `ds`.
inline bool SkipUnnamedTransfer(const char* table, Dataspace ds) {
  if (calibration_values::FileNamesTransfer(ds)) return false;
  // The shift drops the bits below the transfer field, so the log shows a small number near the
  // enumeration value and not the whole dataspace word.
  LOG(WARNING) << "skip " << table << " of transfer "
               << (DataspaceBits(ds) >> static_cast<uint32_t>(Dataspace::TRANSFER_SHIFT))
               << ": no file key";
  return true;
}

}  // namespace calibration_store

// Remembers configs of a staged load by object identity, not by key. TakeSaveSnapshot turns the
// list into a set of addresses, and a save with kFactoryTables leaves those objects out. An object
// that later replaces one of them under the same key is therefore saved again, unless it is
// recorded here too. Takes mutex_, so a caller must not already hold it.
template <typename I, typename P, typename S>
void CalibrationData<I, P, S>::RecordNonFactoryConfigs(const Staged& staged) {
  std::lock_guard<std::mutex> lock(mutex_);
  const auto keep = [this](const auto& config) {
    // The list keeps weak references, so recording a config does not keep it in memory once the
    // tables drop it. Going through a pointer to const void lets one list hold configs of
    // different types.
    if (config) non_factory_configs_.push_back(std::shared_ptr<const void>(config));
  };
  // Forget what no table holds any more.
  std::erase_if(non_factory_configs_, [](const auto& w) { return w.expired(); });
  // The config's position depends on the table: second in the pairs, third in the tuples of gms,
  // degammas and regammas, fourth in those of lms and cgcs.
  for (const auto& e : staged.eotfs) keep(e.second);
  for (const auto& e : staged.gms) keep(std::get<2>(e));
  for (const auto& e : staged.oetfs) keep(e.second);
  for (const auto& e : staged.dqe_ctrls) keep(e.second);
  for (const auto& e : staged.degammas) keep(std::get<2>(e));
  for (const auto& e : staged.lms) keep(std::get<3>(e));
  for (const auto& e : staged.cgcs) keep(std::get<3>(e));
  for (const auto& e : staged.regammas) keep(std::get<2>(e));
  for (const auto& e : staged.rr) keep(e.regamma);
}

// Copies the maps under one lock, so the saved tables belong to the same moment. The copies share
// the configs through their pointers, which keeps the configs alive while the conversions run
// without the mutex. On -12 the snapshot may be half filled and must not be used; SaveToProto then
// skips the conversion.
template <typename I, typename P, typename S>
int CalibrationData<I, P, S>::TakeSaveSnapshot(SaveSnapshot& snapshot) const {
  std::lock_guard<std::mutex> lock(mutex_);
  try {
    snapshot.eotfs = eotfs_;
    snapshot.gms = gms_;
    snapshot.oetfs = oetfs_;
    snapshot.degammas = degammas_;
    snapshot.lms = lms_;
    snapshot.cgcs = cgcs_;
    snapshot.regammas = regammas_;
    for (const auto& [key, config] : cv_cgcs_) {
      // Only intensity 10 is taken: a level stored with intensity 9, for example, stays out of the
      // snapshot and so out of the file.
      if (config && key.intensity == 10) snapshot.strongest_cv_cgcs.emplace_back(key, config);
    }
    snapshot.lhbm_regammas = lhbm_regammas_;
    snapshot.rr_regammas = rr_regammas_;
    snapshot.default_rr_regammas = default_rr_regammas_;
    snapshot.dqe_ctrls = dqe_ctrls_;
    for (const auto& loaded : non_factory_configs_) {
      // An expired reference locks to null and is passed over. The addresses stay meaningful after
      // the temporary pointer is gone, because the tables copied above keep their own configs
      // alive: an address in the set that matches a config in the snapshot means the same object.
      if (auto config = loaded.lock()) snapshot.non_factory.insert(config.get());
    }
  } catch (const std::bad_alloc&) {
    return -12;
  }
  return 0;
}

// Fills the metadata from scratch: clearing first leaves no field of an earlier message behind.
// Both flows run this before their tables, and its failure ends the save.
template <typename I, typename P, typename S>
int CalibrationData<I, P, S>::OutputMetaToProto(S& storage) const {
  proto::tavo::TavoLumetraCalibration& msg = storage.Message();
  msg.clear_metadata();
  proto::Metadata* meta = nullptr;
  // An allocation that throws and one that yields null end in the same -12, so the setters below
  // have a valid message to work on.
  try {
    meta = msg.mutable_metadata();
  } catch (const std::bad_alloc&) {
    meta = nullptr;
  }
  if (meta == nullptr) return -12;
  meta->set_soc(proto::Metadata::SOC_MARL);
  meta->set_ver_major(1);
  meta->set_ver_minor(1);
  meta->set_ver_patch(0);
  // A missing panel name does not stop the save; the file gets a placeholder and the log a
  // warning.
  if (pipeline_.PanelName().empty()) {
    LOG(WARNING) << "failed to get panel name when save color data";
    meta->set_panel("UNKNOWN PANEL");
  } else {
    meta->set_panel(pipeline_.PanelName());
  }
  meta->set_panel_serial(pipeline_.PanelSerial());
  meta->set_scal_ver(pipeline_.ScalVer());
  meta->set_xcal_ver(pipeline_.XcalVer());
  meta->set_ddic_offset_ver(pipeline_.DdicOffsetVer());
  meta->set_aical_plugin_ver(pipeline_.AicalPluginVer());
  meta->set_desc("generated by lumetra library");
  meta->set_sw_build(android::base::GetProperty("ro.build.fingerprint", "unknown"));
  return 0;
}

// Writes the CGCs of one mode whose target lies in the half-open range from `first` up to but not
// including `end`. The calibration flow passes P3_NATIVE to P3_ADAPTIVE and the colour-data flow
// P3_ADAPTIVE to 200, so no target is written by both. Entries without a file key are skipped and
// the loop goes on, while a failed allocation or conversion ends it at once.
template <typename I, typename P, typename S>
int CalibrationData<I, P, S>::OutputCgcToProto(const SaveSnapshot& tables, BrightnessMode bm,
                                               S& storage, Lut3dTarget first, Lut3dTarget end,
                                               SaveScope scope) const {
  // The mode indexes the tables below, so a value such as BM_MAX has to be turned away first.
  if (!calibration_store::CheckMode(bm)) return -22;
  const int lo = static_cast<int>(first);
  const int hi = static_cast<int>(end);
  for (const auto& [ds, targets] : tables.cgcs[bm]) {
    for (const auto& [target, config] : targets) {
      const int t = static_cast<int>(static_cast<uint32_t>(target));
      if (!config || t < lo || t >= hi) continue;
      // Membership is decided by the config's address, so the same key may be skipped or written
      // depending on which object is in the table now.
      if (scope == SaveScope::kFactoryTables && tables.non_factory.count(config.get()) != 0) {
        continue;
      }
      if (calibration_store::SkipUnnamedStandard("cgc", ds)) continue;
      int file_target = t;
      // Targets from LUT3D_TARGET_UNKNOWN up are mapped to the file's MAX value before the name
      // check. Whether such an entry is written thus depends on that value having a name in the
      // file's enumeration.
      if (t >= static_cast<int>(LUT3D_TARGET_UNKNOWN)) {
        LOG(WARNING) << "unrecognized lut3d target" << t;
        file_target = proto::LUT3D_TARGET_MAX;
      }
      if (calibration_store::FileName<proto::Lut3dTarget>(file_target).empty()) {
        LOG(WARNING) << "skip cgc of target " << t << " (mode " << static_cast<int>(bm)
                     << "): no file key";
        continue;
      }
      proto::GmLut3dRgb* lut =
          storage.AllocCgc(static_cast<proto::BrightnessMode>(bm), ProtoStdFromHwcStd(ds),
                           static_cast<proto::Lut3dTarget>(file_target));
      if (lut == nullptr) return -12;
      // On failure the message already holds some entries, but SaveToProto returns before writing,
      // so no partly filled message reaches the file.
      const int status = pipeline_.CgcStage().OutputToProto(*config, *lut);
      if (status != 0) return calibration_store::SaveStepFailed("cgc to pb failed", status);
    }
  }
  return 0;
}

// The common last step for panel, refresh-rate and LHBM regammas. `step` is the caller's log text,
// since the status alone does not tell which of these tables failed.
template <typename I, typename P, typename S>
int CalibrationData<I, P, S>::OutputRegammaToProto(const RegammaConfig& config,
                                                   proto::FlexTransferLutRgb& lut,
                                                   const char* step) const {
  const int status = pipeline_.RegammaStage().OutputToProto(config, lut);
  return status == 0 ? 0 : calibration_store::SaveStepFailed(step, status);
}

// Writes what the file keeps per brightness mode: DQE control, degammas, linear matrices by
// standard pair, CGCs below the adaptive range and regammas, then the refresh-rate regammas. The
// first nonzero status ends the method, and OutputCalToProto adds the mode to the log.
template <typename I, typename P, typename S>
int CalibrationData<I, P, S>::OutputCalDqeToProto(const SaveSnapshot& tables, BrightnessMode bm,
                                                  S& storage, SaveScope scope) const {
  if (!calibration_store::CheckMode(bm)) return -22;
  // Null configs are skipped under any scope. Recorded non-factory configs are skipped under
  // kFactoryTables and written under kAllTables.
  const auto skipped = [&tables, scope](const auto& config) {
    return !config ||
           (scope == SaveScope::kFactoryTables && tables.non_factory.count(config.get()) != 0);
  };
  proto::tavo::TavoLumetraCalibration& msg = storage.Message();
  const std::string mode_name = proto::BrightnessMode_Name(static_cast<proto::BrightnessMode>(bm));

  // The dqes entry is created by operator[], so it is touched after the check. Moving that access
  // up would put an empty entry for the mode into the file.
  if (!skipped(tables.dqe_ctrls[bm])) {
    proto::tavo::Dqe& dqe = (*msg.mutable_dqes())[mode_name];
    dqe.clear_dqe_ctrl();
    const int status =
        pipeline_.DqeCtrlStage().OutputToProto(*tables.dqe_ctrls[bm], *dqe.mutable_dqe_ctrl());
    if (status != 0) return calibration_store::SaveStepFailed("dqe contrl to pb failed", status);
  }
  for (const auto& [ds, config] : tables.degammas[bm]) {
    // The order of the tests matters: `skipped` comes first, so that null or out-of-scope configs
    // cause no missing-key warning.
    if (skipped(config) || calibration_store::SkipUnnamedTransfer("degamma", ds)) continue;
    const std::string key = calibration_store::FileName<proto::Transfer>(ProtoTfFromHwcTf(ds));
    auto& degammas = *(*msg.mutable_dqes())[mode_name].mutable_degammas();
    // Dataspaces that differ outside the transfer can give the same name. Erasing first makes
    // operator[] build an empty message, so the later entry replaces the earlier one and repeated
    // fields cannot pile up.
    degammas.erase(key);
    const int status = pipeline_.DegammaStage().Encoder().OutputToProto(*config, degammas[key]);
    if (status != 0) return calibration_store::SaveStepFailed("degamma to pb failed", status);
  }
  for (const auto& [from, targets] : tables.lms[bm]) {
    for (const auto& [to, config] : targets) {
      // Both standards need a name, because the key is built from the pair; one nameless side is
      // enough to drop the entry.
      if (skipped(config) || calibration_store::SkipUnnamedStandard("lm", from) ||
          calibration_store::SkipUnnamedStandard("lm", to)) {
        continue;
      }
      std::string key;
      storage.StandardPairName(ProtoStdFromHwcStd(from), ProtoStdFromHwcStd(to), key);
      auto& lms = *(*msg.mutable_dqes())[mode_name].mutable_lms();
      lms.erase(key);
      const int status = pipeline_.LmStage().OutputToProto(*config, lms[key]);
      if (status != 0) return calibration_store::SaveStepFailed("lm to pb failed", status);
    }
  }
  // The upper bound keeps the adaptive CGCs out of calibration files; OutputColorDataToProto
  // writes those.
  int status = OutputCgcToProto(tables, bm, storage, LUT3D_TARGET_P3_NATIVE,
                                LUT3D_TARGET_P3_ADAPTIVE, scope);
  if (status != 0) return status;
  for (const auto& [target, config] : tables.regammas[bm]) {
    if (skipped(config)) continue;
    uint32_t file_target = static_cast<uint32_t>(target);
    if (file_target >= REGAMMA_TARGET_MAX) {
      LOG(WARNING) << "unrecognized regamma target" << file_target;
      file_target = REGAMMA_TARGET_MAX;
    }
    // The name check uses the mapped target, but the warning prints the stored one, so the log
    // still leads back to the entry in the table.
    if (calibration_store::FileName<proto::RegammaTarget>(static_cast<int>(file_target)).empty()) {
      LOG(WARNING) << "skip regamma of target " << static_cast<uint32_t>(target) << " (mode "
                   << static_cast<int>(bm) << "): no file key";
      continue;
    }
    proto::FlexTransferLutRgb* lut = storage.AllocRegamma(
        static_cast<proto::BrightnessMode>(bm), static_cast<proto::RegammaTarget>(file_target));
    if (lut == nullptr) return -12;
    status = OutputRegammaToProto(*config, *lut, "regamma to pb failed");
    if (status != 0) return status;
  }
  // Calibration files keep no temperature range: both modes write the same
  // entries, the second run replacing the first.
  for (const auto& [key, list] : tables.rr_regammas) {
    for (const RrRegamma& e : list) {
      if (skipped(e.regamma)) continue;
      proto::FlexTransferLutRgb* lut =
          storage.AllocRrRegamma(key.operation_rate, key.refresh_rate, e.dbv, 0, 0);
      if (lut == nullptr) return -12;
      status = OutputRegammaToProto(*e.regamma, *lut, "rr_regamma to pb failed");
      if (status != 0) return status;
    }
  }
  return 0;
}

// Guards mutable_display(), which would mark the display message as present even with nothing to
// put in it. It locks the display data's own mutex and has released it by the time OutputToProto
// is called.
template <typename I, typename P, typename S>
bool CalibrationData<I, P, S>::PanelDataHoldsAnything() const {
  const DisplayData& d = display_data_;
  std::lock_guard<std::mutex> lock(d.mutex_);
  for (size_t m = 0; m < 2; ++m) {
    if (!d.pre_cal_gamuts_[m].IsUnset() || !d.post_cal_gamuts_[m].IsUnset()) return true;
  }
  if (!d.lhbm_nits_.empty() || !d.refresh_rate_nits_.empty()) return true;
  // The brightness table and HDR configuration of a panel configuration are
  // saved as well (a later panel configuration replaces them on load).
  if (d.hdr_config_ != nullptr) return true;
  // A profile counts when its curve has points; a table of profiles with empty curves still reads
  // as holding nothing.
  for (const auto& [bm, profile] : d.brightness_table_.Profiles()) {
    if (!profile.curve.empty()) return true;
  }
  return false;
}

// Builds the calibration flow's message: panel data first, then the tables shared by both modes,
// then the DQE part of each mode. Tables come from the snapshot, but the panel data is read from
// display_data_ at this point and is not covered by the snapshot's lock.
template <typename I, typename P, typename S>
int CalibrationData<I, P, S>::OutputCalToProto(const SaveSnapshot& tables, S& storage,
                                               SaveScope scope) const {
  proto::tavo::TavoLumetraCalibration& msg = storage.Message();
  const auto skipped = [&tables, scope](const auto& config) {
    return !config ||
           (scope == SaveScope::kFactoryTables && tables.non_factory.count(config.get()) != 0);
  };
  if (PanelDataHoldsAnything()) {
    proto::Display* display = nullptr;
    try {
      display = msg.mutable_display();
    } catch (const std::bad_alloc&) {
      display = nullptr;
    }
    if (display == nullptr) return -12;
    const int status = display_data_.OutputToProto(*display);
    if (status != 0) return status;
  }
  for (const auto& [ds, config] : tables.eotfs) {
    if (skipped(config) || calibration_store::SkipUnnamedTransfer("eotf", ds)) continue;
    const std::string key = calibration_store::FileName<proto::Transfer>(ProtoTfFromHwcTf(ds));
    // mutable_dpp() is called inside the loop, after the skip, so a store without a writable EOTF,
    // GM or OETF leaves the dpp message unset.
    auto& eotfs = *msg.mutable_dpp()->mutable_eotfs();
    eotfs.erase(key);
    const int status = pipeline_.EotfStage().Encoder().OutputToProto(*config, eotfs[key]);
    if (status != 0) return calibration_store::SaveStepFailed("eotf to pb failed", status);
  }
  for (const auto& [from, targets] : tables.gms) {
    for (const auto& [to, config] : targets) {
      if (skipped(config) || calibration_store::SkipUnnamedStandard("gm", from) ||
          calibration_store::SkipUnnamedStandard("gm", to)) {
        continue;
      }
      std::string key;
      storage.StandardPairName(ProtoStdFromHwcStd(from), ProtoStdFromHwcStd(to), key);
      auto& gms = *msg.mutable_dpp()->mutable_gms();
      gms.erase(key);
      const int status = pipeline_.GmStage().OutputToProto(*config, gms[key]);
      if (status != 0) return calibration_store::SaveStepFailed("gm to pb failed", status);
    }
  }
  for (const auto& [ds, config] : tables.oetfs) {
    if (skipped(config) || calibration_store::SkipUnnamedTransfer("oetf", ds)) continue;
    const std::string key = calibration_store::FileName<proto::Transfer>(ProtoTfFromHwcTf(ds));
    auto& oetfs = *msg.mutable_dpp()->mutable_oetfs();
    oetfs.erase(key);
    const int status = pipeline_.OetfStage().Encoder().OutputToProto(*config, oetfs[key]);
    if (status != 0) return calibration_store::SaveStepFailed("oetf to pb failed", status);
  }
  // The modes run one after the other into the same message, and a failure in nominal mode means
  // HBM is not tried.
  for (BrightnessMode bm : {BM_NOMINAL, BM_HBM}) {
    const int status = OutputCalDqeToProto(tables, bm, storage, scope);
    if (status != 0) {
      LOG(ERROR) << "sdr dqe to proto failed for bm:" << static_cast<int>(bm)
                 << " error: " << status;
      return status;
    }
  }
  LOG(INFO) << "calib data to pb successfully";
  return 0;
}

// Builds the colour-data flow's message. It takes no scope: non-factory configs are written like
// the others, and of the tables it reads, the null entries and those without a file key are left
// out.
template <typename I, typename P, typename S>
int CalibrationData<I, P, S>::OutputColorDataToProto(const SaveSnapshot& tables, S& storage) const {
  for (BrightnessMode bm : {BM_NOMINAL, BM_HBM}) {
    // The adaptive CGCs under their own targets. The pre-combined CGCs
    // (targets 200 and up) have no file key; a load makes them again.
    const int status = OutputCgcToProto(tables, bm, storage, LUT3D_TARGET_P3_ADAPTIVE,
                                        static_cast<Lut3dTarget>(200), SaveScope::kAllTables);
    if (status != 0) return status;
  }
  // The strongest comfort-view level, from which a load makes the others.
  for (const auto& [key, config] : tables.strongest_cv_cgcs) {
    if (calibration_store::SkipUnnamedStandard("comfort view cgc", key.dataspace)) continue;
    // A comfort-view level travels in the CGC table under the P3_EXPERIMENT target, since its own
    // key, with an intensity, has no counterpart in AllocCgc's arguments.
    proto::GmLut3dRgb* lut =
        storage.AllocCgc(static_cast<proto::BrightnessMode>(key.bm),
                         ProtoStdFromHwcStd(key.dataspace), proto::LUT3D_TARGET_P3_EXPERIMENT);
    if (lut == nullptr) return -12;
    const int status = pipeline_.CgcStage().OutputToProto(*config, *lut);
    if (status != 0) return calibration_store::SaveStepFailed("cgc to pb failed", status);
  }
  for (const auto& [key, list] : tables.lhbm_regammas) {
    for (const LhbmRegamma& e : list) {
      if (!e.regamma) continue;
      // The entry is addressed by both rates and the brightness range, so regammas for the same
      // rates but different DBV ranges are requested separately.
      proto::FlexTransferLutRgb* lut =
          storage.AllocLhbmRegamma(key.operation_rate, key.refresh_rate, e.dbv_low, e.dbv_high);
      if (lut == nullptr) return -12;
      const int status = OutputRegammaToProto(*e.regamma, *lut, "regamma to pb failed");
      if (status != 0) return status;
    }
  }
  // The colour data's refresh-rate regammas keep their temperature ranges.
  for (const auto& [key, list] : tables.default_rr_regammas) {
    for (const RrRegamma& e : list) {
      if (!e.regamma) continue;
      proto::FlexTransferLutRgb* lut = storage.AllocRrRegamma(key.operation_rate, key.refresh_rate,
                                                              e.dbv, e.temp_low, e.temp_high);
      if (lut == nullptr) return -12;
      const int status = OutputRegammaToProto(*e.regamma, *lut, "rr_regamma to pb failed");
      if (status != 0) return status;
    }
  }
  return 0;
}

// Snapshot, metadata, tables, file: each step runs only if the ones before it returned 0, and the
// file is not touched until the whole message is built. `color_data` chooses the flow; `scope`
// matters to the calibration flow alone.
template <typename I, typename P, typename S>
int CalibrationData<I, P, S>::SaveToProto(const std::string& path, bool text, bool color_data,
                                          SaveScope scope, bool follow_links) const {
  S storage;
  SaveSnapshot tables;
  int status = TakeSaveSnapshot(tables);
  if (status == 0) status = OutputMetaToProto(storage);
  if (status == 0) {
    status = color_data ? OutputColorDataToProto(tables, storage)
                        : OutputCalToProto(tables, storage, scope);
  }
  if (status != 0) {
    LOG(ERROR) << "failed to convert to pb: " << path << " error: " << status;
    return status;
  }
  // `path` comes without an extension. For example, "dir/cal" becomes "dir/cal.txt" as text and
  // "dir/cal.pb" as binary, and DevicePath is applied to the full name.
  const std::string file = platform::DevicePath(path + (text ? ".txt" : ".pb"));
  status = text ? storage.SaveText(file, follow_links) : storage.SaveBinary(file, follow_links);
  if (status != 0) {
    LOG(ERROR) << "failed to save to pb, err:" << status;
    return status;
  }
  LOG(INFO) << "save to " << path << " successfully";
  return 0;
}

}  // namespace lumetra::kest
