// Loading a calibration or colour-data file into the calibration store: the
// header test, the DPP and DQE readers, the compensation regammas, the
// adaptive CGCs and the comfort-view levels generated from the strongest one.
// Part of kest_calibration_data.h.
//
// A load converts every table of the file into a staging set first and
// stores nothing until all of them converted; only then are the panel data,
// the tables and the configuration-source record changed, in the order of the
// file's parts. So a file refused part-way leaves the store as it was.
#pragma once

#include <sys/stat.h>

#include <map>
#include <memory>
#include <new>
#include <optional>
#include <string>
#include <tuple>
#include <utility>
#include <vector>

#include "common/calibration_pb_storage.h"
#include "common/lumetra_3dlut.h"
#include "common/lumetra_3dlut_threadpool.h"
#include "common/lumetra_rgb_hsv.h"
#include "kest/store/kest_calibration_data.h"
#include "kest/store/kest_comfort_view.h"
#include "platform/device_path.h"

namespace lumetra::kest {

namespace calibration_store {

// Exact value name of a file enumeration.
template <typename E>
bool ParseEnumName(const std::string& key, E& value) {
  // The lookup fills a local first, so a refused key leaves the caller's value as it was.
  int v = 0;
  if (!proto::storage_internal::EnumValue(google::protobuf::GetEnumDescriptor<E>(), key, &v)) {
    return false;
  }
  value = static_cast<E>(v);
  return true;
}

// A heap array, or null when memory runs out.
template <typename T>
std::unique_ptr<T> NewArray() {
  // Turning the exception into null lets callers report an allocation failure as status -12, like
  // the other failures of a load, instead of unwinding through it.
  try {
    return std::make_unique<T>();
  } catch (const std::bad_alloc&) {
    return nullptr;
  }
}

// Any failure of stat counts as absent, not just a missing file, and a directory counts as
// present. LoadFromProto uses the answer to choose between the text and the binary file.
inline bool FileExists(const std::string& path) {
  struct stat st;
  return ::stat(path.c_str(), &st) == 0;
}

// The dataspace of a key that names a file Transfer.
inline std::optional<Dataspace> ParseTransferKey(const std::string& key) {
  proto::Transfer tf = proto::TRANSFER_UNSPECIFIED;
  // An empty result makes ConvertKeyedTables skip this one key; it does not fail the file.
  if (!ParseEnumName(key, tf)) return std::nullopt;
  return calibration_values::HwcTfFromProtoTf(tf);
}

// The dataspaces of a key that names a pair of file Standards.
template <typename Storage>
std::optional<std::pair<Dataspace, Dataspace>> ParseStandardPairKey(const Storage& storage,
                                                                    const std::string& key) {
  proto::Standard from = proto::STANDARD_UNSPECIFIED;
  proto::Standard to = proto::STANDARD_UNSPECIFIED;
  // Zero means the key was parsed. Both standards are filled by the one call, and the order from,
  // to carries over into the returned pair.
  if (storage.StandardPairParse(key, from, to) != 0) return std::nullopt;
  return std::pair{calibration_values::HwcStdFromProtoStd(from),
                   calibration_values::HwcStdFromProtoStd(to)};
}

// Converts every table of a calibration-file map, in the map's order, into a
// new configuration of type Config with `convert`. A key that `parse`
// refuses is skipped with WARNING "skip invalid <name> " + key; the first
// table that does not convert ends the walk with ERROR "<name> pb load
// failed" and its status. `keep` receives each parsed key with its
// configuration.
template <typename Config, typename Map, typename Parse, typename Convert, typename Keep>
int ConvertKeyedTables(const Map& map, const char* name, const Parse& parse, const Convert& convert,
                       const Keep& keep) {
  for (const auto& [key, table] : map) {
    const auto parsed = parse(key);
    if (!parsed) {
      LOG(WARNING) << "skip invalid " << name << " " << key;
      continue;
    }
    // A configuration that cannot be allocated takes the same path as one that cannot be
    // converted, with -12 as its status.
    std::shared_ptr<Config> config = NewConfig<Config>();
    const int status = config ? convert(*config, table) : -12;
    if (status != 0) {
      LOG(ERROR) << name << " pb load failed"
                 << " error: " << status;
      return status;
    }
    // Reached only with a fully converted configuration. Tables kept before a later one fails stay
    // with the receiver, so a caller must drop its whole staging set when the status is not zero.
    keep(*parsed, std::move(config));
  }
  return 0;
}

}  // namespace calibration_store

// What one load converted, stored only once the whole file converted.
template <typename I, typename P, typename S>
struct CalibrationData<I, P, S>::Staged {
  // One refresh-rate regamma with its key. The source tells the two families apart: entries from
  // calibration files carry 0 for both temperatures, those from colour-data files keep the range
  // of the file.
  struct Rr {
    uint32_t op_hz, hz, dbv, temp_low, temp_high;
    Ptr<RegammaConfig> regamma;
    RrRegammaSourceType source;
  };
  // One regamma that is keyed by a DBV range instead of a single DBV. Colour-data files alone fill
  // these.
  struct Lhbm {
    uint32_t op_hz, hz, dbv_low, dbv_high;
    Ptr<RegammaConfig> regamma;
  };

  // Kinds with at least one staged table, which ConvertFile later records against the file's
  // source. The colour-data regammas, both rr and lhbm, add nothing here.
  Kinds kinds;
  // The lists are vectors, not maps, so they keep the order of conversion. CommitTables replays
  // that order, and of two entries with the same key the later one is added last.
  std::vector<std::pair<Dataspace, Ptr<EotfConfig>>> eotfs;
  std::vector<std::tuple<Dataspace, Dataspace, Ptr<GmConfig>>> gms;
  std::vector<std::pair<Dataspace, Ptr<OetfConfig>>> oetfs;
  std::vector<std::pair<BrightnessMode, Ptr<DqeCtrlConfig>>> dqe_ctrls;
  std::vector<std::tuple<BrightnessMode, Dataspace, Ptr<DegammaConfig>>> degammas;
  std::vector<std::tuple<BrightnessMode, Dataspace, Dataspace, Ptr<LmConfig>>> lms;
  std::vector<std::tuple<BrightnessMode, Dataspace, Lut3dTarget, Ptr<CgcConfig>>> cgcs;
  std::vector<std::tuple<BrightnessMode, RegammaTarget, Ptr<RegammaConfig>>> regammas;
  std::vector<Rr> rr;
  std::vector<Lhbm> lhbm;
  // Comfort-view levels in the order they were made: 10 first, then 1 to 9.
  std::vector<std::tuple<BrightnessMode, Dataspace, int16_t, Ptr<CgcConfig>>> cv;
};

// Finds the file, reads it into a local storage object and hands it to ConvertFile. For prefix
// "cal_" and index 2 it looks for cal_2.txt and, if that is absent, takes cal_2.pb; a text file
// therefore wins over a binary one beside it. Every failure returns before the output strings are
// touched.
template <typename I, typename P, typename S>
int CalibrationData<I, P, S>::LoadFromProto(const CalFileDesc& desc, bool color_data,
                                            uint32_t index, std::string* panel_serial,
                                            std::string* xcal_ver, std::string* scal_ver,
                                            std::string* ddic_offset_ver,
                                            std::string* aical_plugin_ver) {
  S storage;
  std::string path = desc.prefix + std::to_string(index) + ".txt";
  const bool text = calibration_store::FileExists(platform::DevicePath(path));
  if (!text) path = desc.prefix + std::to_string(index) + ".pb";
  LOG(INFO) << "loading " << path;
  const std::string host_path = platform::DevicePath(path);
  // Only the text name was tested for existence. A missing binary file is left for LoadBinary to
  // report.
  int status = text ? storage.LoadText(host_path) : storage.LoadBinary(host_path);
  if (status != 0) {
    LOG(ERROR) << "failed to load " << path;
    return status;
  }
  status = ConvertFile(storage, desc, color_data);
  if (status != 0) {
    LOG(ERROR) << "failed to convert calibration data"
               << " error: " << status;
    return status;
  }
  const proto::Metadata& meta = storage.Message().metadata();
  const std::pair<std::string*, const std::string*> outs[] = {
      {panel_serial, &meta.panel_serial()},
      {xcal_ver, &meta.xcal_ver()},
      {scal_ver, &meta.scal_ver()},
      {ddic_offset_ver, &meta.ddic_offset_ver()},
      {aical_plugin_ver, &meta.aical_plugin_ver()}};
  // Callers may pass null for strings they don't want. The values are copied because the metadata
  // belongs to `storage`, which ends with this call.
  for (const auto& [out, value] : outs) {
    if (out != nullptr) *out = *value;
  }
  LOG(INFO) << "import to memory successfully";
  return 0;
}

// Decides whether a file fits this device: 0 accepts it and -22 refuses it. The chip and version
// tests apply to every file, the panel serial and name tests to factory files alone.
template <typename I, typename P, typename S>
int CalibrationData<I, P, S>::CheckMetaFromProto(const proto::Metadata& metadata,
                                                 bool factory) const {
  if (metadata.soc() != proto::Metadata::SOC_MARL) {
    LOG(ERROR) << "unsupported soc" << static_cast<int>(metadata.soc());
    return -22;
  }
  LOG(INFO) << "ver: " << metadata.ver_major() << "." << metadata.ver_minor() << "."
            << metadata.ver_patch();
  LOG(DEBUG) << "panel: " << metadata.panel();
  LOG(INFO) << "panel serial: " << metadata.panel_serial();
  LOG(INFO) << "description: " << metadata.desc();
  LOG(INFO) << "sw_build: " << metadata.sw_build();
  // The patch number plays no part. 1.1.7 passes, as does any version with major 0, while 1.2.0
  // and 2.0.0 are refused.
  if (metadata.ver_major() > 1 || (metadata.ver_major() == 1 && metadata.ver_minor() >= 2)) {
    LOG(ERROR) << "version not match " << 1 << "." << 1 << "." << 0;
    return -22;
  }
  if (!factory) return 0;
  const std::string& device_serial = pipeline_.PanelSerial();
  const std::string& file_serial = metadata.panel_serial();
  // A device that reports no serial skips this test, which leaves the panel name below to decide.
  if (!device_serial.empty() && device_serial != file_serial) {
    LOG(WARNING) << "device panel serial [" << device_serial << "] "
                 << "and cal panel serial [" << file_serial << "] mismatches";
    // For this one panel the file may hold just the first 16 characters of the serial. A device
    // serial of 20 characters passes if its first 16 equal the file's; a file serial of 15 or 17
    // characters does not qualify.
    const bool prefix_exception = metadata.panel() == "kalvor-qm5r" && file_serial.size() == 16 &&
                                  device_serial.size() >= 16 &&
                                  device_serial.compare(0, 16, file_serial) == 0;
    if (!prefix_exception) return -22;
  }
  const std::string& device_name = pipeline_.PanelName();
  if (metadata.panel() != device_name) {
    // With a device serial at hand the serial test above has already accepted the file, so a
    // different name is only worth a warning. Without one the name is the sole link between file
    // and panel, and a mismatch refuses the file.
    if (!device_serial.empty()) {
      LOG(WARNING) << "device panel name [" << device_name << "] mismatches";
    } else {
      LOG(ERROR) << "device panel name [" << device_name << "] mismatches";
      return -22;
    }
  }
  return 0;
}

// True when a non-factory file has to leave a kind alone because a factory file already provided
// it. For a factory file it is false, so such a file can be loaded again over its own tables. The
// test works on whole kinds: a single factory EOTF shuts out all EOTFs of a later non-factory
// file.
template <typename I, typename P, typename S>
bool CalibrationData<I, P, S>::FactorySupplied(CalFileSourceType source, ConfigTypeID kind) const {
  return source != CalFileSourceType::Factory &&
         config_sources_.Sources(kind).count(CalFileSourceType::Factory) != 0;
}

// Writes the record that FactorySupplied consults on later loads. It belongs after the tables are
// stored, since a kind recorded for a file that then failed would block other files for nothing.
template <typename I, typename P, typename S>
void CalibrationData<I, P, S>::RecordKinds(const Kinds& kinds, CalFileSourceType source) {
  for (ConfigTypeID kind : kinds) config_sources_.AddConfigSource(kind, source);
}

// Converts the three channels with one shared encoder and stops at the first that fails. `out` is
// assigned only when all three succeeded, so no caller sees a configuration with a channel
// missing. Nothing is logged here; the caller gets the bare status.
template <typename I, typename P, typename S>
int CalibrationData<I, P, S>::ConvertRegamma(const proto::FlexTransferLutRgb& lut,
                                             Ptr<RegammaConfig>& out) const {
  std::shared_ptr<RegammaConfig> config = calibration_store::NewConfig<RegammaConfig>();
  if (!config) return -12;
  const auto& encoder = pipeline_.RegammaStage().Encoder();
  int status = encoder.PopulateFromProto(config->r, lut.r());
  if (status == 0) status = encoder.PopulateFromProto(config->g, lut.g());
  if (status == 0) status = encoder.PopulateFromProto(config->b, lut.b());
  if (status != 0) return status;
  out = std::move(config);
  return 0;
}

// Converts one 3D LUT into a new configuration and leaves `out` alone on failure. Unlike
// ConvertRegamma it logs the error itself, so callers just pass the status on.
template <typename I, typename P, typename S>
int CalibrationData<I, P, S>::ConvertCgc(const proto::GmLut3dRgb& lut, Ptr<CgcConfig>& out) const {
  std::shared_ptr<CgcConfig> config = calibration_store::NewConfig<CgcConfig>();
  const int status = config ? pipeline_.CgcStage().PopulateFromProto(*config, lut) : -12;
  if (status != 0) {
    LOG(ERROR) << "cgc pb load failed"
               << " error: " << status;
    return status;
  }
  out = std::move(config);
  return 0;
}

// Converts a file LUT and passes it straight to the overload that takes a finished configuration.
// There is no staging here, and the record of configuration sources is not updated.
template <typename I, typename P, typename S>
int CalibrationData<I, P, S>::AddCgc(proto::BrightnessMode bm, proto::Standard standard,
                                     proto::Lut3dTarget target, const proto::GmLut3dRgb& lut) {
  Ptr<CgcConfig> config;
  const int status = ConvertCgc(lut, config);
  if (status != 0) return status;
  AddCgc(static_cast<BrightnessMode>(bm), HwcStdFromProtoStd(standard),
         Lut3dTargetFromProtoTarget(target), std::move(config));
  return 0;
}

// A zero return says that the curves converted. Whether the overload below accepted the entry is
// not passed back, as with the regammas that CommitTables adds.
template <typename I, typename P, typename S>
int CalibrationData<I, P, S>::AddRrRegamma(uint32_t op_hz, uint32_t hz, uint32_t dbv,
                                           uint32_t temp_low, uint32_t temp_high,
                                           const proto::FlexTransferLutRgb& lut,
                                           RrRegammaSourceType source) {
  Ptr<RegammaConfig> regamma;
  const int status = ConvertRegamma(lut, regamma);
  if (status != 0) return status;
  AddRrRegamma(op_hz, hz, dbv, temp_low, temp_high, std::move(regamma), source);
  return 0;
}

// Works like AddRrRegamma above, with a DBV range as part of the key. Here too a zero return
// speaks for the conversion alone.
template <typename I, typename P, typename S>
int CalibrationData<I, P, S>::AddLhbmRegamma(uint32_t op_hz, uint32_t hz, uint32_t dbv_low,
                                             uint32_t dbv_high,
                                             const proto::FlexTransferLutRgb& lut) {
  Ptr<RegammaConfig> regamma;
  const int status = ConvertRegamma(lut, regamma);
  if (status != 0) return status;
  AddLhbmRegamma(op_hz, hz, dbv_low, dbv_high, std::move(regamma));
  return 0;
}

// Converts the file's EOTF, GM and OETF tables into `staged` and changes nothing in the store.
// Kinds that a factory file already supplied are passed over before any of their tables is
// converted, so a bad table of such a kind cannot fail the load. A file without this part succeeds
// with nothing staged.
template <typename I, typename P, typename S>
int CalibrationData<I, P, S>::StageDpp(const S& storage, CalFileSourceType source,
                                       Staged& staged) const {
  const proto::tavo::TavoLumetraCalibration& msg = storage.Message();
  if (!msg.has_dpp()) return 0;
  const proto::marl::Dpp& dpp = msg.dpp();
  const auto transfer_key = calibration_store::ParseTransferKey;
  // Parsing a pair needs the storage object, so the lambda holds a reference to it and must not
  // outlive this call.
  const auto standard_pair = [&storage](const std::string& key) {
    return calibration_store::ParseStandardPairKey(storage, key);
  };
  int status = 0;
  if (!FactorySupplied(source, ConfigTypeID::Eotf)) {
    status = calibration_store::ConvertKeyedTables<EotfConfig>(
        dpp.eotfs(), "eotf", transfer_key,
        [this](EotfConfig& c, const auto& lut) {
          return pipeline_.EotfStage().Encoder().PopulateFromProto(c, lut);
        },
        [&staged](Dataspace ds, Ptr<EotfConfig> c) {
          staged.eotfs.emplace_back(ds, std::move(c));
          // Inserted per kept table, not per map. A map that is empty or has nothing but invalid
          // keys leaves the kind unrecorded and therefore open for a later file.
          staged.kinds.insert(ConfigTypeID::Eotf);
        });
    if (status != 0) return status;
  }
  if (!FactorySupplied(source, ConfigTypeID::Gm)) {
    status = calibration_store::ConvertKeyedTables<GmConfig>(
        dpp.gms(), "gm", standard_pair,
        [this](GmConfig& c, const auto& t) { return pipeline_.GmStage().PopulateFromProto(c, t); },
        [&staged](const std::pair<Dataspace, Dataspace>& key, Ptr<GmConfig> c) {
          staged.gms.emplace_back(key.first, key.second, std::move(c));
          staged.kinds.insert(ConfigTypeID::Gm);
        });
    if (status != 0) return status;
  }
  if (!FactorySupplied(source, ConfigTypeID::Oetf)) {
    status = calibration_store::ConvertKeyedTables<OetfConfig>(
        dpp.oetfs(), "oetf", transfer_key,
        [this](OetfConfig& c, const auto& lut) {
          return pipeline_.OetfStage().Encoder().PopulateFromProto(c, lut);
        },
        [&staged](Dataspace ds, Ptr<OetfConfig> c) {
          staged.oetfs.emplace_back(ds, std::move(c));
          staged.kinds.insert(ConfigTypeID::Oetf);
        });
  }
  return status;
}

// Converts the DQE part of one brightness mode; a file without that mode succeeds with nothing
// staged. The tables differ in how they treat trouble: a control block that fails is dropped, a
// degamma, LM, CGC or regamma that fails ends the load. They also differ in precedence, which is
// judged by kind except for CGCs.
template <typename I, typename P, typename S>
int CalibrationData<I, P, S>::StageCalDqe(proto::BrightnessMode file_bm, const S& storage,
                                          CalFileSourceType source, Staged& staged) const {
  const proto::tavo::Dqe* dqe = storage.GetDqe(file_bm);
  if (dqe == nullptr) return 0;
  // The file's mode number is taken over unchanged, so the two enumerations have to number their
  // modes alike.
  const auto bm = static_cast<BrightnessMode>(file_bm);

  if (!FactorySupplied(source, ConfigTypeID::DqeCtrl) && dqe->has_dqe_ctrl()) {
    std::shared_ptr<DqeCtrlConfig> config = calibration_store::NewConfig<DqeCtrlConfig>();
    const int status =
        config ? pipeline_.DqeCtrlStage().PopulateFromProto(*config, dqe->dqe_ctrl()) : -12;
    if (status != 0) {
      // Not a failure of the file; the kind stays open for a later file.
      LOG(ERROR) << "dqe ctrl load failed"
                 << " error: " << status;
    } else {
      staged.dqe_ctrls.emplace_back(bm, std::move(config));
      staged.kinds.insert(ConfigTypeID::DqeCtrl);
    }
  }

  if (!FactorySupplied(source, ConfigTypeID::Degamma)) {
    const int status = calibration_store::ConvertKeyedTables<DegammaConfig>(
        dqe->degammas(), "degamma", calibration_store::ParseTransferKey,
        [this](DegammaConfig& c, const auto& lut) {
          return pipeline_.DegammaStage().Encoder().PopulateFromProto(c, lut);
        },
        [&staged, bm](Dataspace ds, Ptr<DegammaConfig> c) {
          // The map key names just the transfer. The brightness mode comes from the DQE part that
          // holds the map.
          staged.degammas.emplace_back(bm, ds, std::move(c));
          staged.kinds.insert(ConfigTypeID::Degamma);
        });
    if (status != 0) return status;
  }

  if (!FactorySupplied(source, ConfigTypeID::Lm)) {
    const int status = calibration_store::ConvertKeyedTables<LmConfig>(
        dqe->lms(), "lm",
        [&storage](const std::string& key) {
          return calibration_store::ParseStandardPairKey(storage, key);
        },
        [this](LmConfig& c, const auto& t) { return pipeline_.LmStage().PopulateFromProto(c, t); },
        [&staged, bm](const std::pair<Dataspace, Dataspace>& key, Ptr<LmConfig> c) {
          staged.lms.emplace_back(bm, key.first, key.second, std::move(c));
          staged.kinds.insert(ConfigTypeID::Lm);
        });
    if (status != 0) return status;
  }

  // No FactorySupplied test guards this loop. A non-factory file may fill any native slot that is
  // still empty, even when a factory file supplied other CGCs.
  for (const auto& [standard, target, lut] : storage.GetCgcs(file_bm)) {
    // Target 99 is still taken and 100 is skipped. StageColorDataCgcs draws the line at the same
    // place from the other side, so each kind of file contributes its own range.
    if (static_cast<int>(target) >= 100) {
      LOG(WARNING) << "ignore non native 3d lut " << static_cast<int>(target);
      continue;
    }
    // The lookup that follows sees the store, not `staged`. Two entries of this file with the same
    // key both get through, and the later one is added last.
    const Dataspace ds = HwcStdFromProtoStd(standard);
    const Lut3dTarget mem_target = Lut3dTargetFromProtoTarget(target);
    // A non-factory file never replaces a stored native CGC.
    if (source != CalFileSourceType::Factory && !GetCgc(bm, ds, mem_target).expired()) continue;
    Ptr<CgcConfig> config;
    const int status = ConvertCgc(lut, config);
    if (status != 0) return status;
    staged.cgcs.emplace_back(bm, ds, mem_target, std::move(config));
    staged.kinds.insert(ConfigTypeID::Cgc);
  }

  if (!FactorySupplied(source, ConfigTypeID::Regamma)) {
    // Version 100 files key their regammas by transfer name, other files by regamma target name,
    // so the same key text needs a different parser.
    const bool v100 = storage.IsVersion100File();
    for (const auto& [key, lut] : dqe->regammas()) {
      // A version 100 file keeps this 0: the one transfer it may name, gamma 2.2, is stored under
      // target 0.
      uint32_t target = 0;
      if (v100) {
        proto::Transfer tf = proto::TRANSFER_UNSPECIFIED;
        if (!calibration_store::ParseEnumName(key, tf)) {
          LOG(WARNING) << "skip invalid regamma " << key;
          continue;
        }
        if (tf != proto::TRANSFER_GAMMA2_2) {
          LOG(WARNING) << "skip unsupported regamma " << key;
          continue;
        }
      } else {
        proto::RegammaTarget file_target = proto::REGAMMA_TARGET_NATIVE;
        if (!calibration_store::ParseEnumName(key, file_target)) {
          LOG(WARNING) << "skip invalid regamma " << key;
          continue;
        }
        target = static_cast<uint32_t>(file_target);
      }
      Ptr<RegammaConfig> config;
      const int status = ConvertRegamma(lut, config);
      if (status != 0) return status;
      // Target 101 passes and 102 becomes REGAMMA_TARGET_MAX. The table is still staged, so
      // several unknown targets of one mode end up under the same key. The warning comes first
      // because it prints the number from the file.
      if (target > 101) {
        LOG(WARNING) << "unrecognized proto regamma target" << target;
        target = REGAMMA_TARGET_MAX;
      }
      staged.regammas.emplace_back(bm, static_cast<RegammaTarget>(target), std::move(config));
      staged.kinds.insert(ConfigTypeID::Regamma);
    }
  }
  return 0;
}

// Stages the refresh-rate regammas of a calibration file, unless a factory file already supplied
// that kind. The plain and the extended list go through the same lambda and the same `seen` map,
// so a clash between the two lists is noticed as well.
template <typename I, typename P, typename S>
int CalibrationData<I, P, S>::StageCalRrRegammas(const S& storage, CalFileSourceType source,
                                                 Staged& staged) const {
  if (FactorySupplied(source, ConfigTypeID::RrRegamma)) return 0;
  // Calibration files keep no temperature range: entries that differ only
  // in theirs land on one key, and the later one replaces the earlier.
  std::map<std::tuple<uint32_t, uint32_t, uint32_t>, std::pair<uint32_t, uint32_t>> seen;
  const auto stage = [&](uint32_t op_hz, uint32_t hz, uint32_t dbv, uint32_t temp_low,
                         uint32_t temp_high, const proto::FlexTransferLutRgb& lut) {
    Ptr<RegammaConfig> regamma;
    const int status = ConvertRegamma(lut, regamma);
    if (status != 0) return status;
    // try_emplace leaves an existing entry untouched, so `it` still shows the earlier temperature
    // range for the warning. With key (60,120,500) given first for 0 to 20 and then for 20 to 40,
    // the second call finds 0 to 20 and then stores 20 to 40 for a possible third.
    auto [it, inserted] = seen.try_emplace({op_hz, hz, dbv}, temp_low, temp_high);
    if (!inserted) {
      LOG(WARNING) << "rr regamma (op_hz,hz,dbv)=(" << op_hz << "," << hz << "," << dbv
                   << ") of temperature range [" << it->second.first << "," << it->second.second
                   << "] replaced by the one of temperature range [" << temp_low << "," << temp_high
                   << "]: calibration files keep no temperature range";
      it->second = {temp_low, temp_high};
    }
    // Both temperatures are staged as 0 whatever the file says, which is what brings entries of
    // different ranges onto one key. The earlier entry is not removed here; the replacement
    // happens when CommitTables adds them in order.
    staged.rr.push_back({op_hz, hz, dbv, 0, 0, std::move(regamma), RR_REGAMMA_SOURCE_CALIBRATION});
    staged.kinds.insert(ConfigTypeID::RrRegamma);
    return 0;
  };
  // These entries have no op_hz and use 0 for it. Running them first means that an extended entry
  // with op_hz 0 and the same hz and dbv comes later and wins.
  for (const auto& [hz, dbv, lut] : storage.GetRrRegammas()) {
    const int status = stage(0, static_cast<uint32_t>(hz), static_cast<uint32_t>(dbv), 0, 0, lut);
    if (status != 0) return status;
  }
  for (const auto& [op_hz, hz, dbv, temp_low, temp_high, lut] : storage.GetExtRrRegammas()) {
    const int status = stage(op_hz, hz, dbv, temp_low, temp_high, lut);
    if (status != 0) return status;
  }
  return 0;
}

// Stages both regamma families of a colour-data file. In contrast to StageCalRrRegammas it keeps
// the temperature ranges, makes no check for factory tables and leaves staged.kinds alone.
template <typename I, typename P, typename S>
int CalibrationData<I, P, S>::StageColorDataRegammas(const S& storage, Staged& staged) const {
  const auto rr = [&](uint32_t op_hz, uint32_t hz, uint32_t dbv, uint32_t temp_low,
                      uint32_t temp_high, const proto::FlexTransferLutRgb& lut) {
    Ptr<RegammaConfig> regamma;
    const int status = ConvertRegamma(lut, regamma);
    if (status == 0) {
      staged.rr.push_back(
          {op_hz, hz, dbv, temp_low, temp_high, std::move(regamma), RR_REGAMMA_SOURCE_COLOR_DATA});
    }
    return status;
  };
  const auto lhbm = [&](uint32_t op_hz, uint32_t hz, uint32_t low, uint32_t high,
                        const proto::FlexTransferLutRgb& lut) {
    Ptr<RegammaConfig> regamma;
    const int status = ConvertRegamma(lut, regamma);
    if (status == 0) staged.lhbm.push_back({op_hz, hz, low, high, std::move(regamma)});
    return status;
  };
  // The plain lists lack the extra key fields, and zeros stand in for them. They are read before
  // the extended list of the same family, which fixes the order in which CommitTables adds the
  // entries.
  for (const auto& [hz, dbv, lut] : storage.GetRrRegammas()) {
    const int status = rr(0, static_cast<uint32_t>(hz), static_cast<uint32_t>(dbv), 0, 0, lut);
    if (status != 0) return status;
  }
  for (const auto& [low, high, lut] : storage.GetLhbmRegammas()) {
    const int status = lhbm(0, 0, static_cast<uint32_t>(low), static_cast<uint32_t>(high), lut);
    if (status != 0) return status;
  }
  for (const auto& [op_hz, hz, dbv, temp_low, temp_high, lut] : storage.GetExtRrRegammas()) {
    const int status = rr(op_hz, hz, dbv, temp_low, temp_high, lut);
    if (status != 0) return status;
  }
  for (const auto& [op_hz, hz, low, high, lut] : storage.GetExtLhbmRegammas()) {
    const int status = lhbm(op_hz, hz, low, high, lut);
    if (status != 0) return status;
  }
  return 0;
}

// Stages the 3D LUTs of a colour-data file for both brightness modes. Native targets are ignored,
// the P3 experiment target is expanded into comfort-view levels, and the rest are converted one to
// one. Any failed conversion ends the walk with its status.
template <typename I, typename P, typename S>
int CalibrationData<I, P, S>::StageColorDataCgcs(const S& storage, Staged& staged) const {
  for (proto::BrightnessMode file_bm : {proto::BM_NOMINAL, proto::BM_HBM}) {
    for (const auto& [standard, target, lut] : storage.GetCgcs(file_bm)) {
      const int t = static_cast<int>(target);
      // The mirror image of the test in StageCalDqe: 99 is skipped here and 100 goes on.
      if (t >= 0 && t <= 99) {
        LOG(WARNING) << "Ignore native 3dlut in adaptive file";
        continue;
      }
      if (t == proto::LUT3D_TARGET_P3_EXPERIMENT) {
        const int status = StageComfortView(file_bm, standard, lut, staged);
        if (status != 0) return status;
        // StageComfortView fills only staged.cv, so the kind has to be noted here for the record
        // to include it.
        staged.kinds.insert(ConfigTypeID::Cgc);
        continue;
      }
      Ptr<CgcConfig> config;
      const int status = ConvertCgc(lut, config);
      if (status != 0) return status;
      staged.cgcs.emplace_back(static_cast<BrightnessMode>(file_bm), HwcStdFromProtoStd(standard),
                               Lut3dTargetFromProtoTarget(target), std::move(config));
      staged.kinds.insert(ConfigTypeID::Cgc);
    }
  }
  return 0;
}

// Builds ten comfort-view levels from one LUT. Level 10 is the file's LUT itself. For levels 1 to
// 9 that LUT and an identity LUT are read back as normalized RGB, turned into HSV, mixed node by
// node for the level, turned back into RGB and converted into a configuration. Any step that fails
// ends the whole load.
template <typename I, typename P, typename S>
int CalibrationData<I, P, S>::StageComfortView(proto::BrightnessMode file_bm,
                                               proto::Standard standard,
                                               const proto::GmLut3dRgb& lut, Staged& staged) const {
  namespace hsv = colormath::hsv;
  const auto failed = [](const char* step, int status) {
    LOG(ERROR) << step << " error: " << status;
    return status;
  };
  const auto& stage = pipeline_.CgcStage();
  const auto bm = static_cast<BrightnessMode>(file_bm);
  std::shared_ptr<CgcConfig> strongest = calibration_store::NewConfig<CgcConfig>();
  std::shared_ptr<CgcConfig> identity = calibration_store::NewConfig<CgcConfig>();
  if (!strongest || !identity) return -12;
  int status = stage.PopulateFromProto(*strongest, lut);
  if (status != 0) return failed("cv cgc max pb load failed", status);
  status = stage.PopulateLinear(*identity);
  if (status != 0) return failed("cv cgc bypass pb creation failed", status);
  const Dataspace ds = HwcStdFromProtoStd(standard);
  // The pointer is copied, not moved, because `strongest` is read again below. If a later step
  // fails, this entry goes away with the rest of the staging set.
  staged.cv.emplace_back(bm, ds, int16_t{10}, strongest);

  colormath::Lut3d<float, 17> strongest_lut;
  colormath::Lut3d<float, 17> identity_lut;
  // Both ends are read back from converted configurations, not from the file's message, so they
  // share one form and both carry whatever rounding the stage applies.
  status = stage.OutputToNormalizedLut3d(*strongest, strongest_lut);
  if (status != 0) return failed("cv cgc max cgc config to normalized lut3d output failed", status);
  status = stage.OutputToNormalizedLut3d(*identity, identity_lut);
  if (status != 0) {
    return failed("cv cgc bypass cgc config to normalized lut3d output failed", status);
  }
  // About 59 KB each: on the heap, never on the loading thread's stack.
  std::unique_ptr<hsv::FlattenedHsvLut> strongest_hsv =
      calibration_store::NewArray<hsv::FlattenedHsvLut>();
  std::unique_ptr<hsv::FlattenedHsvLut> identity_hsv =
      calibration_store::NewArray<hsv::FlattenedHsvLut>();
  if (!strongest_hsv || !identity_hsv) return -12;
  // Both LUTs in HSV, a red plane a piece, on the 3D-LUT pool.
  constexpr size_t kPlanes = colormath::Lut3d<float, 17>::kPlaneCount;
  constexpr size_t kPlaneNodes = colormath::Lut3d<float, 17>::kPlaneNodes;
  // The first half of the pieces belongs to the strongest LUT, the second half to the identity.
  // With 17 planes of 17 x 17 = 289 nodes, piece 20 is plane 3 of the identity and covers nodes
  // 867 to 1155. No two pieces write the same node, so they need no lock.
  status = colormath::Lut3dThreadPool::RunPieces(2 * kPlanes, [&](size_t piece) {
    const bool strong = piece < kPlanes;
    const size_t begin = (piece % kPlanes) * kPlaneNodes;
    return hsv::GenerateFlattenedHsvNodes(strong ? *strongest_hsv : *identity_hsv,
                                          strong ? strongest_lut : identity_lut, begin,
                                          begin + kPlaneNodes) != 0
               ? (strong ? -1 : -2)
               : 0;
  });
  // -1 and -2 merely tell which LUT failed so that the message can name it. Callers get -22 in
  // either case.
  if (status == -1) return failed("cv cgc max rgb to hsv conversion failed", -22);
  if (status != 0) return failed("cv cgc bypass rgb to hsv conversion failed", -22);

  // Levels 1..9, a level's red plane a piece, on the 3D-LUT pool; then each
  // level's configuration.
  std::vector<colormath::Lut3d<float, 17>> level_luts;
  try {
    // All nine LUTs must exist before the pool starts, since the pieces write into them by index
    // and growing the vector meanwhile would move them.
    level_luts.resize(9);
  } catch (const std::bad_alloc&) {
    return -12;
  }
  status = colormath::Lut3dThreadPool::RunPieces(9 * kPlanes, [&](size_t piece) {
    // Pieces run level by level. With 17 planes there are 153 of them: 0 to 16 make level 1, and
    // piece 152 gives 152 / 17 + 1 = 9 with plane 16, the last plane of level 9.
    const auto level = static_cast<int16_t>(piece / kPlanes + 1);
    const size_t begin = (piece % kPlanes) * kPlaneNodes;
    float* values = level_luts[level - 1].Data();
    for (size_t i = begin; i < begin + kPlaneNodes; ++i) {
      const std::optional<hsv::HsvColorNormalized> mixed =
          comfortview::InterpolateComfortViewHsvValues((*strongest_hsv)[i], (*identity_hsv)[i],
                                                       level);
      // A failed mix and a failed conversion back to RGB both leave this empty, and a single such
      // node fails the piece.
      const std::optional<hsv::RgbColorNormalized> rgb =
          mixed ? hsv::GetNormRgbFromNormHsv(*mixed) : std::nullopt;
      if (!rgb) return -22;
      // Three floats per node, red, green, blue: node 289 starts at value 867.
      values[3 * i] = rgb->Red();
      values[3 * i + 1] = rgb->Green();
      values[3 * i + 2] = rgb->Blue();
    }
    return 0;
  });
  if (status != 0) return failed("cv cgc populate via interpolation failed", -22);
  // Back on the loading thread and in sequence, because staged.cv is a plain vector that pool
  // pieces could not append to without a lock.
  for (int16_t level = 1; level <= 9; ++level) {
    std::shared_ptr<CgcConfig> config = calibration_store::NewConfig<CgcConfig>();
    if (!config) return -12;
    status = stage.PopulateFromNormalizedLut3d(*config, level_luts[level - 1]);
    if (status != 0) return failed("cv cgc populate from normalized lut3d failed", status);
    staged.cv.emplace_back(bm, ds, level, std::move(config));
  }
  return 0;
}

// Replays a staging set into the store through the Add methods, one table type after another. The
// set is const and the pointers are copied, so ConvertFile can still read it afterwards. No status
// comes back, which is why everything that can fail has to happen while staging.
template <typename I, typename P, typename S>
void CalibrationData<I, P, S>::CommitTables(const Staged& staged) {
  for (const auto& [ds, config] : staged.eotfs) AddEotf(ds, config);
  for (const auto& [from, to, config] : staged.gms) AddGm(from, to, config);
  for (const auto& [ds, config] : staged.oetfs) AddOetf(ds, config);
  for (const auto& [bm, config] : staged.dqe_ctrls) AddDqeControl(bm, config);
  for (const auto& [bm, ds, config] : staged.degammas) AddDegamma(bm, ds, config);
  for (const auto& [bm, from, to, config] : staged.lms) AddLm(bm, from, to, config);
  for (const auto& [bm, ds, target, config] : staged.cgcs) AddCgc(bm, ds, target, config);
  for (const auto& [bm, target, config] : staged.regammas) AddRegamma(bm, target, config);
  // Refusals of the regamma tables (overlapping ranges) are logged there and
  // leave the entry out without failing the load.
  for (const auto& e : staged.rr) {
    AddRrRegamma(e.op_hz, e.hz, e.dbv, e.temp_low, e.temp_high, e.regamma, e.source);
  }
  for (const auto& e : staged.lhbm) AddLhbmRegamma(e.op_hz, e.hz, e.dbv_low, e.dbv_high, e.regamma);
  for (const auto& [bm, ds, level, config] : staged.cv) {
    AddComfortViewCgcStageConfig(bm, ds, level, config);
  }
}

// Loads the DPP part alone, with a staging set of its own. On success the kinds are merged into
// the caller's set, while the source record stays unchanged until someone passes them to
// RecordKinds. On failure neither the store nor `kinds` changes.
template <typename I, typename P, typename S>
int CalibrationData<I, P, S>::PopulateDppFromProto(const S& storage, CalFileSourceType source,
                                                   Kinds& kinds) {
  Staged staged;
  const int status = StageDpp(storage, source, staged);
  if (status != 0) return status;
  CommitTables(staged);
  kinds.insert(staged.kinds.begin(), staged.kinds.end());
  return 0;
}

// The same for the DQE part of a single brightness mode. Because each call commits by itself, a
// failure in a second mode does not take back the first; ConvertFile stages both modes together to
// avoid that.
template <typename I, typename P, typename S>
int CalibrationData<I, P, S>::PopulateCalDqeFromProto(proto::BrightnessMode bm, const S& storage,
                                                      CalFileSourceType source, Kinds& kinds) {
  Staged staged;
  const int status = StageCalDqe(bm, storage, source, staged);
  if (status != 0) return status;
  CommitTables(staged);
  kinds.insert(staged.kinds.begin(), staged.kinds.end());
  return 0;
}

// Runs the whole load for one file that has been read: check, stage, commit, record. `color_data`
// chooses the readers, and desc.source decides which tables yield to those of a factory file. A
// non-zero status can come only from the check or the staging.
template <typename I, typename P, typename S>
int CalibrationData<I, P, S>::ConvertFile(const S& storage, const CalFileDesc& desc,
                                          bool color_data) {
  const proto::tavo::TavoLumetraCalibration& msg = storage.Message();
  const CalFileSourceType source = desc.source;
  int status = CheckMetaFromProto(msg.metadata(), desc.is_factory);
  if (status != 0) return status;
  Staged staged;
  // Both sorts of file may carry DPP tables, so this runs ahead of the split.
  status = StageDpp(storage, source, staged);
  if (status != 0) return status;
  if (color_data) {
    status = StageColorDataRegammas(storage, staged);
    if (status != 0) return status;
    status = StageColorDataCgcs(storage, staged);
    if (status != 0) return status;
  } else {
    // Both modes go into the same staging set, so a failure in the second also discards the first.
    for (proto::BrightnessMode bm : {proto::BM_NOMINAL, proto::BM_HBM}) {
      status = StageCalDqe(bm, storage, source, staged);
      if (status != 0) {
        LOG(ERROR) << "load sdr dqe data failed for bm: " << static_cast<int>(bm)
                   << " error: " << status;
        return status;
      }
    }
    status = StageCalRrRegammas(storage, source, staged);
    if (status != 0) return status;
  }

  // Everything converted: from here on nothing fails.
  if (msg.has_display()) display_data_.PopulateFromProto(msg.display(), source);
  // The file's panel data may have brought refresh-rate DBV ranges.
  if (color_data) UpdateRrRegammaRange(RR_REGAMMA_SOURCE_CALIBRATION);
  CommitTables(staged);
  if (color_data) {
    // This range update has to follow CommitTables, as it concerns the source the file just added
    // to. The one for calibration regammas could run earlier because a colour-data file stages
    // none of those.
    UpdateRrRegammaRange(RR_REGAMMA_SOURCE_COLOR_DATA);
    UpdateCombinedCgcs();
  }
  // Still reads the staged entries after the commit, which works because CommitTables leaves them
  // in place.
  if (source != CalFileSourceType::Factory) RecordNonFactoryConfigs(staged);
  // Recording comes last, so the FactorySupplied tests made while staging saw the state before
  // this file. A factory file that held just EOTFs marks that kind alone and leaves GM and OETF
  // open to the next file.
  RecordKinds(staged.kinds, source);
  LOG(INFO) << (color_data ? "calib adpt data load from pb successfully"
                           : "calib factory data load from pb successfully");
  return 0;
}

}  // namespace lumetra::kest
