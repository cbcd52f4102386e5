// The calibration store of one display: every calibrated stage configuration
// under the key the pipeline chooses it by, the display's panel data, the
// LHBM and refresh-rate regamma tables and the comfort-view CGCs. It also
// holds the conversions between the calibration files' enumerations (colour
// standard, transfer function, 3D-LUT target) and the keys of its in-memory
// tables (dataspace bits, in-memory 3D-LUT targets).
//
// The class template is spread over several headers by purpose, all pulled
// in by this one:
//   kest_calibration_data.h      data model and the simple tables
//   kest_regamma_tables.h        LHBM and refresh-rate regamma tables
//   kest_combined_cgcs.h         pre-combined and comfort-view CGCs
//   kest_calibration_listings.h  service listings and DelAll
//   kest_calibration_loading.h   loading calibration and colour-data files
//   kest_calibration_save.h      saving the tables into a calibration file
//
// The pipeline type gives the store its panel identity and the stage objects
// whose conversions turn file tables into configurations. It provides:
//   const std::string& PanelName() const;
//   const std::string& PanelSerial() const;
//   EotfStage(), GmStage(), OetfStage()     the first DPP channel's EOTF
//                                           (129 points), gamut-matrix
//                                           (32-bit) and OETF (65 points)
//                                           stages;
//   DegammaStage(), LmStage(), CgcStage(),  the DQE's degamma (129 points),
//   RegammaStage(), DqeCtrlStage()          linear-matrix (16-bit), CGC
//                                           (marl::MarlCgc), regamma and DQE
//                                           control stages;
// each a const member returning a const reference, and for the saver the
// version strings of a calibration generated on the device (empty otherwise):
//   ScalVer(), XcalVer(), DdicOffsetVer(), AicalPluginVer()
// each a const member returning a const std::string&. Only the stages'
// conversions are used; their configurations are never touched.
//
// Locking: `mutex_` guards every table; each operation takes it for its own
// duration and never holds it together with another lock. Look-ups hand out
// weak references: lock them once and keep the shared pointer while working
// with the configuration. Stored configurations are never changed in place.
// Loads must not run concurrently with each other; the pipeline serialises
// them with the store's other users.
#pragma once

#include <android-base/logging.h>

#include <array>
#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <tuple>
#include <unordered_map>
#include <utility>
#include <vector>

#include "common/config_source_manager.h"
#include "common/display_data.h"
#include "common/lumetra.pb.h"
#include "common/lumetra_types.h"
#include "kest/store/kest_comfort_view.h"
#include "platform/graphics_types.h"
#include "stages/marl/lumetra_marl_intf.h"
#include "stages/tavo/lumetra_tavo.pb.h"
#include "stages/tavo/lumetra_tavo_intf.h"

namespace lumetra {

// Which refresh-rate regamma table an operation works on: the one filled by
// colour-data files (0) or the one filled by calibration files (1). Any value
// other than 0 selects the calibration-file table.
enum RrRegammaSourceType : uint32_t {
  RR_REGAMMA_SOURCE_COLOR_DATA = 0,
  RR_REGAMMA_SOURCE_CALIBRATION = 1,
};

}  // namespace lumetra

namespace lumetra::kest {

// The conversions themselves; they depend on no instance of the store.
namespace calibration_values {

// Standard s (0..63, the width of the dataspace standard field) shifted into
// the standard bits; otherwise a WARNING and 0.
Dataspace HwcStdFromProtoStd(proto::Standard s);
// Transfer t (0..31, the width of the dataspace transfer field) shifted into
// the transfer bits; otherwise a WARNING and 0.
Dataspace HwcTfFromProtoTf(proto::Transfer t);
// A file target below LUT3D_TARGET_MAX as it is; otherwise a WARNING and
// LUT3D_TARGET_UNKNOWN (256).
Lut3dTarget Lut3dTargetFromProtoTarget(proto::Lut3dTarget t);
// The standard bits of ds when the file's Standard names them; otherwise a
// WARNING naming the whole dataspace and STANDARD_UNSPECIFIED.
proto::Standard ProtoStdFromHwcStd(Dataspace ds);
// The transfer bits of ds when the file's Transfer names them; otherwise a
// WARNING naming the whole dataspace and TRANSFER_UNSPECIFIED.
proto::Transfer ProtoTfFromHwcTf(Dataspace ds);
// Whether the file's Standard, respectively Transfer, names the standard or
// transfer bits of ds (the two conversions above then need no fallback).
bool FileNamesStandard(Dataspace ds);
bool FileNamesTransfer(Dataspace ds);

}  // namespace calibration_values

// Helpers of the store that do not depend on its template arguments.
namespace calibration_store {

// True for BM_NOMINAL and BM_HBM; otherwise ERROR "invalid brighness mode: "
// followed by the mode.
bool CheckMode(BrightnessMode bm);

// Transfer and standard codes as the service listings give them.
inline double TransferCode(Dataspace ds) {
  return static_cast<double>(DataspaceBits(ds) >> static_cast<uint32_t>(Dataspace::TRANSFER_SHIFT));
}
inline double StandardCode(Dataspace ds) {
  return static_cast<double>(DataspaceBits(ds) >> static_cast<uint32_t>(Dataspace::STANDARD_SHIFT));
}

// Orders 32-bit keys as signed integers.
template <typename K>
struct SignedKeyLess {
  bool operator()(K a, K b) const {
    return static_cast<int32_t>(static_cast<uint32_t>(a)) <
           static_cast<int32_t>(static_cast<uint32_t>(b));
  }
};

// A new default-initialised configuration, or empty when memory runs out.
template <typename T>
std::shared_ptr<T> NewConfig() {
  try {
    return std::make_shared<T>();
  } catch (const std::bad_alloc&) {
    return nullptr;
  }
}

}  // namespace calibration_store

// Which tables a save in the calibration flow writes.
enum class SaveScope {
  // Every table: what the calibration service asks for.
  kAllTables,
  // Every table except those a non-factory file (golden, colour data, panel
  // configuration) supplied: for writing a calibration generated on the
  // device back into the factory file without passing golden tables off as
  // factory-calibrated.
  kFactoryTables,
};

template <typename Intf, typename Pipeline, typename Storage>
class CalibrationData {
 public:
  // Configuration types of the tables.
  template <size_t N>
  using FlexLutConfig =
      typename Intf::template FlexSegLutConfigType<uint32_t, uint32_t, Intf::kFlexSegLutMaxSegments,
                                                   N>;
  using EotfConfig = FlexLutConfig<129>;
  using OetfConfig = FlexLutConfig<65>;
  using DegammaConfig = FlexLutConfig<129>;
  using GmConfig = ILumetraMARL::MatrixConfigType<uint32_t, 3>;
  using LmConfig = ILumetraMARL::MatrixConfigType<uint16_t, 3>;
  using CgcConfig = ILumetraMARL::IDqeData::ICgcData::CgcConfigType;
  using RegammaConfig = typename Intf::IDqeData::IRegammaLutData::RegammaConfigType;
  using DqeCtrlConfig = typename Intf::IDqeData::IDqeControlData::DqeControlConfigType;
  using DtmConfig = ILumetraMARL::IDppData::IDtmData::DtmConfigType;

  // Stored configurations are shared and never changed in place.
  template <typename T>
  using Ptr = std::shared_ptr<const T>;
  template <typename T>
  using Ref = std::weak_ptr<const T>;

  using DisplayContextKey = DisplayData::DisplayContextKey;
  using ComfortViewConfigKey = comfortview::ComfortViewConfigKey;
  using Kinds = std::set<ConfigTypeID>;

  // One LHBM regamma: an inclusive DBV range (dbv_low <= dbv_high).
  struct LhbmRegamma {
    uint32_t dbv_low = 0;
    uint32_t dbv_high = 0;
    Ptr<RegammaConfig> regamma;
  };

  // One refresh-rate regamma. `range_id` is the position in the panel
  // data's refresh-rate DBV ranges of the first range of the entry's refresh
  // rate that holds `dbv` (any range for refresh rate 0), or -2. A
  // temperature range whose bounds are both 0 is unset: the entry applies
  // when no temperature is known.
  struct RrRegamma {
    int32_t range_id = -2;
    uint32_t dbv = 0;
    uint32_t temp_low = 0;
    uint32_t temp_high = 0;
    Ptr<RegammaConfig> regamma;
  };

  using LhbmRegammaList = std::vector<LhbmRegamma>;
  using RrRegammaList = std::vector<RrRegamma>;
  using LhbmRegammaTable = std::map<DisplayContextKey, LhbmRegammaList>;
  using RrRegammaTable = std::map<DisplayContextKey, RrRegammaList>;

  template <typename Config>
  using TransferMap = std::map<Dataspace, Ptr<Config>>;
  template <typename Config>
  using StandardPairMap = std::map<Dataspace, std::map<Dataspace, Ptr<Config>>>;
  using CgcTargetMap =
      std::map<Lut3dTarget, Ptr<CgcConfig>, calibration_store::SignedKeyLess<Lut3dTarget>>;
  using CgcMap = std::map<Dataspace, CgcTargetMap>;
  using RegammaMap =
      std::map<RegammaTarget, Ptr<RegammaConfig>, calibration_store::SignedKeyLess<RegammaTarget>>;
  using ComfortViewMap = std::unordered_map<ComfortViewConfigKey, Ptr<CgcConfig>,
                                            comfortview::ComfortViewConfigKeyHash>;

  // Temperature meaning "not known" in the refresh-rate look-up.
  static constexpr uint32_t kNoTemperature = 0xFFFFFFFFu;

  // The static conversions between file enumerations and table keys.
  static Dataspace HwcStdFromProtoStd(proto::Standard s) {
    return calibration_values::HwcStdFromProtoStd(s);
  }
  static Dataspace HwcTfFromProtoTf(proto::Transfer t) {
    return calibration_values::HwcTfFromProtoTf(t);
  }
  static Lut3dTarget Lut3dTargetFromProtoTarget(proto::Lut3dTarget t) {
    return calibration_values::Lut3dTargetFromProtoTarget(t);
  }
  static proto::Standard ProtoStdFromHwcStd(Dataspace ds) {
    return calibration_values::ProtoStdFromHwcStd(ds);
  }
  static proto::Transfer ProtoTfFromHwcTf(Dataspace ds) {
    return calibration_values::ProtoTfFromHwcTf(ds);
  }

  // An empty store of `pipeline`'s display; the panel data starts from the
  // display's brightness ranges. The pipeline outlives the store.
  CalibrationData(Pipeline& pipeline, const DisplayInfo& display);
  CalibrationData(const CalibrationData&) = delete;
  CalibrationData& operator=(const CalibrationData&) = delete;

  // ---- Simple tables ------------------------------------------------------
  // Add<table> stores the configuration under the key in place of what was
  // there, sets the modified flag and returns the configuration it replaced
  // (empty when none). Get<table> returns a weak reference to the stored
  // configuration, empty when none. Del<table>(key) returns -2 when the key
  // holds no configuration (nothing changes), else 0. Del<table>() empties
  // the table (both modes of a per-mode table). Transfer keys keep only the
  // dataspace's transfer field, standard keys only its standard field.
  //
  // Per-mode operations accept BM_NOMINAL and BM_HBM only: any other mode is
  // refused with ERROR "invalid brighness mode: " + mode, an add then stores
  // nothing and returns empty, a getter returns empty and a deletion -22.
  Ptr<EotfConfig> AddEotf(Dataspace ds, Ptr<EotfConfig> config);
  Ref<EotfConfig> GetEotf(Dataspace ds) const;
  int DelEotf(Dataspace ds);
  void DelEotf();

  Ptr<GmConfig> AddGm(Dataspace source, Dataspace target, Ptr<GmConfig> config);
  Ref<GmConfig> GetGm(Dataspace source, Dataspace target) const;
  int DelGm(Dataspace source, Dataspace target);
  void DelGm();

  Ptr<OetfConfig> AddOetf(Dataspace ds, Ptr<OetfConfig> config);
  Ref<OetfConfig> GetOetf(Dataspace ds) const;
  int DelOetf(Dataspace ds);
  void DelOetf();

  Ptr<DegammaConfig> AddDegamma(BrightnessMode bm, Dataspace ds, Ptr<DegammaConfig> config);
  Ref<DegammaConfig> GetDegamma(BrightnessMode bm, Dataspace ds) const;
  int DelDegamma(BrightnessMode bm, Dataspace ds);
  void DelDegamma();

  Ptr<LmConfig> AddLm(BrightnessMode bm, Dataspace source, Dataspace target, Ptr<LmConfig> config);
  Ref<LmConfig> GetLm(BrightnessMode bm, Dataspace source, Dataspace target) const;
  int DelLm(BrightnessMode bm, Dataspace source, Dataspace target);
  void DelLm();

  Ptr<CgcConfig> AddCgc(BrightnessMode bm, Dataspace ds, Lut3dTarget target, Ptr<CgcConfig> config);
  // The file form: converts `lut` with the pipeline's CGC stage (without the
  // lock) and stores it under (bm, HwcStdFromProtoStd(standard),
  // Lut3dTargetFromProtoTarget(target)). 0, or the conversion's status after
  // ERROR "cgc pb load failed" (nothing changes).
  int AddCgc(proto::BrightnessMode bm, proto::Standard standard, proto::Lut3dTarget target,
             const proto::GmLut3dRgb& lut);
  Ref<CgcConfig> GetCgc(BrightnessMode bm, Dataspace ds, Lut3dTarget target) const;
  // A successful deletion sets the modified flag. Deleting a calibration CGC
  // (target 0) or an adaptive CGC (100..199) also deletes the pre-combined
  // CGCs made from it; an HBM adaptive CGC's pre-combined CGC is then made
  // again from the BM_NOMINAL adaptive CGC of the same key when there is one.
  int DelCgc(BrightnessMode bm, Dataspace ds, Lut3dTarget target);
  // Empties both modes and sets the modified flag.
  void DelCgc();

  Ptr<RegammaConfig> AddRegamma(BrightnessMode bm, RegammaTarget target, Ptr<RegammaConfig> config);
  // Empties the regamma tables of both modes and stores `entries` (mode,
  // target, configuration; a mode other than BM_NOMINAL or BM_HBM is
  // skipped with the mode ERROR) in one hold of the mutex, so that no reader
  // finds the tables empty. Sets the modified flag.
  void ReplaceRegammas(
      const std::vector<std::tuple<BrightnessMode, RegammaTarget, Ptr<RegammaConfig>>>& entries);
  Ref<RegammaConfig> GetRegamma(BrightnessMode bm, RegammaTarget target) const;
  int DelRegamma(BrightnessMode bm, RegammaTarget target);
  void DelRegamma();

  Ptr<DqeCtrlConfig> AddDqeControl(BrightnessMode bm, Ptr<DqeCtrlConfig> config);
  Ref<DqeCtrlConfig> GetDqeCtrl(BrightnessMode bm) const;
  int DelDqeControl(BrightnessMode bm);
  void DelDqeControl();

  Ptr<DtmConfig> SetDtm(Ptr<DtmConfig> config);
  Ref<DtmConfig> GetDtm() const;
  void DelDtm();

  // ---- Modified flag ------------------------------------------------------
  // Set by every store, by CGC deletions and DelAll; the calibration service
  // sets it after changes the next frame must pick up.
  void SetModified() { modified_.store(true); }
  bool IsModified() const { return modified_.load(); }
  // The pipeline's read-and-clear, one atomic exchange: a change that lands
  // after it is seen by the next call.
  bool TakeModified() { return modified_.exchange(false); }

  // ---- LHBM and refresh-rate regammas (kest_regamma_tables.h) -------------
  // 0, or -22 when low > high (no line) or the range has an end inside a
  // stored range of the same rates (ERROR "lhbm regamma range overlapped").
  // The same range again replaces the regamma.
  int AddLhbmRegamma(uint32_t op_hz, uint32_t hz, uint32_t dbv_low, uint32_t dbv_high,
                     Ptr<RegammaConfig> regamma);
  // 0, or -22 when the temperature range conflicts with a stored one of the
  // same rates and DBV (ERROR "rr regamma range overlapped") or there is no
  // regamma. The same temperature range again replaces the regamma.
  int AddRrRegamma(uint32_t op_hz, uint32_t hz, uint32_t dbv, uint32_t temp_low, uint32_t temp_high,
                   Ptr<RegammaConfig> regamma, RrRegammaSourceType source);
  // Rate-pair search: (op, hz), then, unless `exact`, (0, hz) and (0, 0).
  // The caller holds `mutex_`; the pointer is valid while it does.
  const LhbmRegammaList* FindLhbmRegammas(uint32_t op_hz, uint32_t hz, bool exact) const;
  const RrRegammaList* FindRrRegammas(uint32_t op_hz, uint32_t hz, RrRegammaSourceType source,
                                      bool exact) const;
  Ref<RegammaConfig> GetLhbmRegamma(uint32_t op_hz, uint32_t hz, uint32_t dbv_low,
                                    uint32_t dbv_high) const;
  // The run-time LHBM pick: the first range holding `dbv`.
  Ref<RegammaConfig> GetLhbmRegamma(uint32_t op_hz, uint32_t hz, uint32_t dbv) const;
  Ref<RegammaConfig> GetRrRegamma(uint32_t op_hz, uint32_t hz, uint32_t dbv,
                                  RrRegammaSourceType source) const;
  // The run-time refresh-rate pick by DBV range and temperature
  // (kNoTemperature: none known).
  Ref<RegammaConfig> GetRrRegammaForRange(uint32_t op_hz, uint32_t hz, uint32_t dbv,
                                          uint32_t temperature, RrRegammaSourceType source) const;
  void ListLhbmRegammaRange(std::vector<double>& out) const;
  void ListLhbmRegammaRangeEx(std::vector<double>& out) const;
  void ListRrRegammaKey(std::vector<double>& out, RrRegammaSourceType source) const;
  void ListRrRegammaKeyEx(std::vector<double>& out, RrRegammaSourceType source) const;
  void DumpRrRegamma(std::string& out, bool verbose, RrRegammaSourceType source) const;
  int DelLhbmRegamma(uint32_t op_hz, uint32_t hz, uint32_t dbv_low, uint32_t dbv_high);
  void DelLhbmRegamma();
  int DelRrRegamma(uint32_t op_hz, uint32_t hz, uint32_t dbv, RrRegammaSourceType source);
  void DelRrRegamma(RrRegammaSourceType source);
  // Recomputes the range index of every entry of the source's table.
  void UpdateRrRegammaRange(RrRegammaSourceType source);
  // One refresh-rate regamma to store.
  struct RrRegammaEntry {
    uint32_t op_hz = 0;
    uint32_t hz = 0;
    uint32_t dbv = 0;
    uint32_t temp_low = 0;
    uint32_t temp_high = 0;
    Ptr<RegammaConfig> regamma;
  };
  // Replaces the source's table, in one hold of the mutex, by the entries
  // of DBVs in `keep_dbvs` it holds now and then `entries`, added as by
  // AddRrRegamma. 0, or the first refusal's status (the entries before it
  // and every kept entry stored).
  int ReplaceRrRegammas(RrRegammaSourceType source, const std::vector<RrRegammaEntry>& entries,
                        const std::set<uint32_t>& keep_dbvs);

  // ---- Combined and comfort-view CGCs (kest_combined_cgcs.h) --------------
  // Composes every adaptive CGC (targets 100..199) with the calibration CGC
  // of its mode (and a BM_NOMINAL one also with the BM_HBM calibration CGC)
  // into target + 100. Failures are logged as warnings.
  void UpdateCombinedCgcs();
  // One composition: `adaptive` first, then the calibration CGC of
  // (bm, ds, 0). 0 (also when there is nothing to combine) or the first
  // failing conversion's status; nothing is stored on failure.
  int UpdateCombinedCgc(BrightnessMode bm, Dataspace ds, Lut3dTarget target,
                        const Ptr<CgcConfig>& adaptive);
  // Replaces the calibration CGCs (target 0) of `ds` of both modes (an
  // empty one deletes that mode's) together with the pre-combined CGCs made
  // from them, in one hold of the mutex: every adaptive CGC of `ds` is
  // composed with the new calibration CGC of its mode (a BM_NOMINAL one also
  // with BM_HBM's, unless HBM has its own) before the swap, all at once on
  // the 3D-LUT pool, so that no reader finds one without the other. A
  // composition that fails is logged as in UpdateCombinedCgcs and its
  // pre-combined CGC left out. Sets the modified flag.
  void ReplaceCalibrationCgcs(Dataspace ds, Ptr<CgcConfig> nbm, Ptr<CgcConfig> hbm);
  // Keys keep only the dataspace's standard field.
  Ptr<CgcConfig> AddComfortViewCgcStageConfig(BrightnessMode bm, Dataspace ds, int16_t intensity,
                                              Ptr<CgcConfig> config);
  Ptr<CgcConfig> GetComfortViewCgcStageConfig(BrightnessMode bm, Dataspace ds,
                                              int16_t intensity) const;
  // The same look-up without a log line: no value when the table holds no
  // such key, else the entry's configuration (empty for an entry without
  // one).
  std::optional<Ptr<CgcConfig>> FindComfortViewCgcStageConfig(BrightnessMode bm, Dataspace ds,
                                                              int16_t intensity) const;

  // ---- Service listings (kest_calibration_listings.h) ---------------------
  // Each appends, without clearing `out`, the keys of the entries that hold
  // a configuration in key order, BM_NOMINAL before BM_HBM.
  void ListEotfTf(std::vector<double>& out) const;
  void ListOetfTf(std::vector<double>& out) const;
  void ListGmStds(std::vector<double>& out) const;
  void ListDegammaTf(std::vector<double>& out) const;
  void ListLmStds(std::vector<double>& out) const;
  void ListRegammaTf(std::vector<double>& out) const;
  void ListDqeCtrl(std::vector<double>& out) const;
  // Empties every table (comfort-view CGCs excepted), the panel data's
  // gamuts and nits tables, and sets the modified flag.
  void DelAll();

  // ---- Loading (kest_calibration_loading.h) -------------------------------
  // Loads the file prefix + index + ".txt" (or ".pb" when there is no text
  // file) into the store, in the calibration flow (`color_data` false) or
  // the colour-data flow. Every table of the file is converted before
  // anything is stored, so a refused file changes nothing: no table, no
  // panel data, no source record. 0, or the first failing status. The out
  // strings (each may be null) receive the file's panel serial,
  // cross-calibration, smooth-calibration, DDIC-offset and AI-calibration
  // plugin versions on success only.
  int LoadFromProto(const CalFileDesc& desc, bool color_data, uint32_t index,
                    std::string* panel_serial = nullptr, std::string* xcal_ver = nullptr,
                    std::string* scal_ver = nullptr, std::string* ddic_offset_ver = nullptr,
                    std::string* aical_plugin_ver = nullptr);
  // The header test: soc, version and, for the factory file, serial and
  // panel name. 0 or -22.
  int CheckMetaFromProto(const proto::Metadata& metadata, bool factory) const;
  // The DPP tables of a loaded file: all of them are converted first and
  // stored only when every one converted. 0 or the first failing status;
  // the kinds stored are added to `kinds`.
  int PopulateDppFromProto(const Storage& storage, CalFileSourceType source, Kinds& kinds);
  // The DQE tables of one mode of a loaded calibration file, all or nothing
  // as above.
  int PopulateCalDqeFromProto(proto::BrightnessMode bm, const Storage& storage,
                              CalFileSourceType source, Kinds& kinds);
  // File forms of the compensation regamma adders: convert and hand to the
  // table. 0, or the conversion's status (nothing stored); a refusal of the
  // table is logged there and gives 0.
  int AddRrRegamma(uint32_t op_hz, uint32_t hz, uint32_t dbv, uint32_t temp_low, uint32_t temp_high,
                   const proto::FlexTransferLutRgb& lut, RrRegammaSourceType source);
  int AddLhbmRegamma(uint32_t op_hz, uint32_t hz, uint32_t dbv_low, uint32_t dbv_high,
                     const proto::FlexTransferLutRgb& lut);

  // ---- Saving (kest_calibration_save.h) ----------------------------------
  // Writes the tables into a new file at path + ".txt" (text) or path +
  // ".pb", in the calibration flow (`color_data` false; `scope` chooses the
  // tables) or the colour-data flow. The tables are taken in one hold of the
  // store's mutex and written from that copy, so other threads may change
  // the store meanwhile; the panel data is read under its own mutex. The
  // pipeline's version strings are read without a lock: the caller holds
  // the pipeline mutex (or no other thread reaches the pipeline yet). A link
  // at the file is followed unless `follow_links` is false (then the link is
  // replaced and its target left alone). 0; -12 when the copy cannot be
  // made; the status of a failed conversion (nothing written) or of the
  // failed write.
  int SaveToProto(const std::string& path, bool text, bool color_data,
                  SaveScope scope = SaveScope::kAllTables, bool follow_links = true) const;
  // Replaces the message's metadata: soc, version 1.1.0, panel identity,
  // the pipeline's version strings, description and build. 0 or -12.
  int OutputMetaToProto(Storage& storage) const;

  // ---- Access for the pipeline, the service and the saver -----------------
  Pipeline& GetPipeline() const { return pipeline_; }
  DisplayData& GetDisplayData() { return display_data_; }
  const DisplayData& GetDisplayData() const { return display_data_; }
  std::mutex& Mutex() const { return mutex_; }
  // The CGC table of a mode (an empty one for a mode without a table); read
  // it only while holding Mutex().
  const CgcMap& CgcTable(BrightnessMode bm) const {
    static const CgcMap kNone;
    return bm == BM_NOMINAL || bm == BM_HBM ? cgcs_[bm] : kNone;
  }
  // The remaining tables, for the pipeline's dump; read them only while
  // holding Mutex(). A mode without a table gives an empty one.
  const TransferMap<EotfConfig>& EotfTable() const { return eotfs_; }
  const StandardPairMap<GmConfig>& GmTable() const { return gms_; }
  const TransferMap<OetfConfig>& OetfTable() const { return oetfs_; }
  const TransferMap<DegammaConfig>& DegammaTable(BrightnessMode bm) const {
    static const TransferMap<DegammaConfig> kNone;
    return bm == BM_NOMINAL || bm == BM_HBM ? degammas_[bm] : kNone;
  }
  const StandardPairMap<LmConfig>& LmTable(BrightnessMode bm) const {
    static const StandardPairMap<LmConfig> kNone;
    return bm == BM_NOMINAL || bm == BM_HBM ? lms_[bm] : kNone;
  }
  const RegammaMap& RegammaTable(BrightnessMode bm) const {
    static const RegammaMap kNone;
    return bm == BM_NOMINAL || bm == BM_HBM ? regammas_[bm] : kNone;
  }
  const LhbmRegammaTable& LhbmTable() const { return lhbm_regammas_; }
  const ConfigSourceManager& ConfigSources() const { return config_sources_; }
  // Records `source` for `type` under the store's mutex: 0, or -22 for a
  // type the store does not track.
  int AddConfigSource(ConfigTypeID type, CalFileSourceType source) {
    std::lock_guard<std::mutex> lock(mutex_);
    return config_sources_.AddConfigSource(type, source);
  }

 private:
  struct Staged;

  // The range index of `dbv` for entries of refresh rate `hz`; reads the
  // panel data's ranges without its mutex.
  int32_t RangeIndex(uint32_t hz, uint32_t dbv) const;
  RrRegammaTable& RrTable(RrRegammaSourceType source) {
    return source == RR_REGAMMA_SOURCE_COLOR_DATA ? default_rr_regammas_ : rr_regammas_;
  }
  const RrRegammaTable& RrTable(RrRegammaSourceType source) const {
    return source == RR_REGAMMA_SOURCE_COLOR_DATA ? default_rr_regammas_ : rr_regammas_;
  }
  // AddRrRegamma with the mutex held.
  int AddRrRegammaLocked(uint32_t op_hz, uint32_t hz, uint32_t dbv, uint32_t temp_low,
                         uint32_t temp_high, Ptr<RegammaConfig> regamma,
                         RrRegammaSourceType source);
  const typename RrRegammaTable::value_type* FindRrEntry(uint32_t op_hz, uint32_t hz,
                                                         RrRegammaSourceType source,
                                                         bool exact) const;
  // Composition of `adaptive` with the calibration CGC of (bm, ds, 0),
  // stored at target + 100 only when, at the moment of storing, the
  // calibration CGC is unchanged and (with `adaptive_bm` a mode) the
  // adaptive CGC is still stored at (adaptive_bm, ds, target).
  int CombineCgc(BrightnessMode bm, Dataspace ds, Lut3dTarget target,
                 const Ptr<CgcConfig>& adaptive, BrightnessMode adaptive_bm);
  // One composition: `adaptive` first, then `cal`, as a new configuration.
  // Takes no lock and logs nothing, so that several can run at once;
  // LogComposition writes its outcome's lines.
  struct ComposedCgc {
    int status = 0;                 // 0 or the first failing conversion's status
    const char* failure = nullptr;  // the failing step's ERROR text
    Ptr<CgcConfig> combined;        // set when status is 0
  };
  ComposedCgc ComposeCgc(const CgcConfig& adaptive, const CgcConfig& cal) const;
  // The ERROR of a failed composition, or the WARNING of an adaptive target
  // that is none of the known four; the composition's status.
  static int LogComposition(const ComposedCgc& composed, Lut3dTarget target);
  // CombineCgc's second half: logs the composition of `adaptive` with `cal`
  // and stores it at target + 100 under the conditions CombineCgc says.
  int StoreCombinedCgc(BrightnessMode bm, Dataspace ds, Lut3dTarget target,
                       const Ptr<CgcConfig>& adaptive, BrightnessMode adaptive_bm,
                       const Ptr<CgcConfig>& cal, ComposedCgc composed);
  // One composition to make, `adaptive` (stored in `adaptive_bm`) then
  // `cal` (the calibration CGC of `native_bm`), and its result.
  struct CompositionJob {
    BrightnessMode native_bm;
    BrightnessMode adaptive_bm;
    Dataspace ds;
    Lut3dTarget target;  // the adaptive target
    Ptr<CgcConfig> adaptive;
    Ptr<CgcConfig> cal;
    ComposedCgc composed;
  };
  // Makes every job's composition, all at once on the 3D-LUT pool.
  void ComposeAll(std::vector<CompositionJob>& jobs) const;

  // Loading steps (kest_calibration_loading.h).
  // A calibration-file table as a new configuration: 0 or the conversion's
  // status (the CGC form logs ERROR "cgc pb load failed").
  int ConvertRegamma(const proto::FlexTransferLutRgb& lut, Ptr<RegammaConfig>& out) const;
  int ConvertCgc(const proto::GmLut3dRgb& lut, Ptr<CgcConfig>& out) const;
  int StageDpp(const Storage& storage, CalFileSourceType source, Staged& staged) const;
  int StageCalDqe(proto::BrightnessMode bm, const Storage& storage, CalFileSourceType source,
                  Staged& staged) const;
  int StageCalRrRegammas(const Storage& storage, CalFileSourceType source, Staged& staged) const;
  int StageColorDataRegammas(const Storage& storage, Staged& staged) const;
  int StageColorDataCgcs(const Storage& storage, Staged& staged) const;
  int StageComfortView(proto::BrightnessMode bm, proto::Standard standard,
                       const proto::GmLut3dRgb& lut, Staged& staged) const;
  void CommitTables(const Staged& staged);
  // Converts every table of a loaded file of either flow, then stores them.
  int ConvertFile(const Storage& storage, const CalFileDesc& desc, bool color_data);
  // Saving steps (kest_calibration_save.h).
  void RecordNonFactoryConfigs(const Staged& staged);
  // The tables a save writes, copied in one hold of `mutex_` (the
  // configurations are shared, not copied).
  struct SaveSnapshot {
    TransferMap<EotfConfig> eotfs;
    StandardPairMap<GmConfig> gms;
    TransferMap<OetfConfig> oetfs;
    std::array<TransferMap<DegammaConfig>, 2> degammas;
    std::array<StandardPairMap<LmConfig>, 2> lms;
    std::array<CgcMap, 2> cgcs;
    std::array<RegammaMap, 2> regammas;
    std::vector<std::pair<ComfortViewConfigKey, Ptr<CgcConfig>>> strongest_cv_cgcs;
    LhbmRegammaTable lhbm_regammas;
    RrRegammaTable rr_regammas;
    RrRegammaTable default_rr_regammas;
    std::array<Ptr<DqeCtrlConfig>, 2> dqe_ctrls;
    // The configurations non-factory files supplied.
    std::set<const void*> non_factory;
  };
  // 0, or -12 when the copy cannot be made.
  int TakeSaveSnapshot(SaveSnapshot& snapshot) const;
  bool PanelDataHoldsAnything() const;
  int OutputCalToProto(const SaveSnapshot& tables, Storage& storage, SaveScope scope) const;
  int OutputColorDataToProto(const SaveSnapshot& tables, Storage& storage) const;
  // The mode's DQE control, degammas, linear matrices, native CGCs and
  // regammas, and the calibration-file refresh-rate regammas. 0 or the
  // first failing status.
  int OutputCalDqeToProto(const SaveSnapshot& tables, BrightnessMode bm, Storage& storage,
                          SaveScope scope) const;
  // The mode's CGCs whose in-memory target lies in [first, end).
  int OutputCgcToProto(const SaveSnapshot& tables, BrightnessMode bm, Storage& storage,
                       Lut3dTarget first, Lut3dTarget end, SaveScope scope) const;
  int OutputRegammaToProto(const RegammaConfig& config, proto::FlexTransferLutRgb& lut,
                           const char* step) const;
  bool FactorySupplied(CalFileSourceType source, ConfigTypeID kind) const;
  void RecordKinds(const Kinds& kinds, CalFileSourceType source);

  ConfigSourceManager config_sources_;
  TransferMap<EotfConfig> eotfs_;
  StandardPairMap<GmConfig> gms_;
  TransferMap<OetfConfig> oetfs_;
  std::array<TransferMap<DegammaConfig>, 2> degammas_;
  std::array<StandardPairMap<LmConfig>, 2> lms_;
  std::array<CgcMap, 2> cgcs_;
  std::array<RegammaMap, 2> regammas_;
  ComfortViewMap cv_cgcs_;
  LhbmRegammaTable lhbm_regammas_;
  RrRegammaTable rr_regammas_;
  RrRegammaTable default_rr_regammas_;
  Ptr<DtmConfig> dtm_;
  std::array<Ptr<DqeCtrlConfig>, 2> dqe_ctrls_;
  DisplayData display_data_;
  Pipeline& pipeline_;
  std::atomic<bool> modified_{false};
  mutable std::mutex mutex_;
  // The configurations non-factory files supplied (kFactoryTables leaves
  // them out).
  std::vector<std::weak_ptr<const void>> non_factory_configs_;
};

// ---- Simple-table bodies ----------------------------------------------------

namespace calibration_store {

// Stores `value` under `key`, returning what it replaced.
template <typename Map, typename Key, typename Value>
Value ReplaceEntry(Map& map, const Key& key, Value value) {
  Value& slot = map[key];
  std::swap(slot, value);
  return value;
}

// The configuration stored under `key`, as a weak reference.
template <typename Map, typename Key>
auto FindEntry(const Map& map, const Key& key)
    -> std::weak_ptr<typename Map::mapped_type::element_type> {
  auto it = map.find(key);
  if (it == map.end()) return {};
  return it->second;
}

// Erases the entry of `key`: 0, or -2 when it holds no configuration.
template <typename Map, typename Key>
int EraseEntry(Map& map, const Key& key) {
  auto it = map.find(key);
  if (it == map.end() || !it->second) return -2;
  map.erase(it);
  return 0;
}

// The same in a map of maps; an outer key left without entries goes too.
template <typename Map, typename Key1, typename Key2>
int EraseNestedEntry(Map& map, const Key1& outer, const Key2& inner) {
  auto it = map.find(outer);
  if (it == map.end()) return -2;
  int status = EraseEntry(it->second, inner);
  if (status == 0 && it->second.empty()) map.erase(it);
  return status;
}

template <typename Map, typename Key1, typename Key2>
auto FindNestedEntry(const Map& map, const Key1& outer, const Key2& inner) {
  auto it = map.find(outer);
  using Inner = typename Map::mapped_type;
  if (it == map.end()) return std::weak_ptr<typename Inner::mapped_type::element_type>{};
  return FindEntry(it->second, inner);
}

}  // namespace calibration_store

template <typename I, typename P, typename S>
CalibrationData<I, P, S>::CalibrationData(P& pipeline, const DisplayInfo& display)
    : config_sources_({ConfigTypeID::Cgc, ConfigTypeID::Regamma, ConfigTypeID::DqeCtrl,
                       ConfigTypeID::RrRegamma, ConfigTypeID::Eotf, ConfigTypeID::Gm,
                       ConfigTypeID::Oetf, ConfigTypeID::Degamma, ConfigTypeID::Lm}),
      display_data_(display.brightness_ranges),
      pipeline_(pipeline) {}

template <typename I, typename P, typename S>
auto CalibrationData<I, P, S>::AddEotf(Dataspace ds, Ptr<EotfConfig> config) -> Ptr<EotfConfig> {
  std::lock_guard<std::mutex> lock(mutex_);
  modified_ = true;
  return calibration_store::ReplaceEntry(eotfs_, DataspaceTransfer(ds), std::move(config));
}
template <typename I, typename P, typename S>
auto CalibrationData<I, P, S>::GetEotf(Dataspace ds) const -> Ref<EotfConfig> {
  std::lock_guard<std::mutex> lock(mutex_);
  return calibration_store::FindEntry(eotfs_, DataspaceTransfer(ds));
}
template <typename I, typename P, typename S>
int CalibrationData<I, P, S>::DelEotf(Dataspace ds) {
  std::lock_guard<std::mutex> lock(mutex_);
  return calibration_store::EraseEntry(eotfs_, DataspaceTransfer(ds));
}
template <typename I, typename P, typename S>
void CalibrationData<I, P, S>::DelEotf() {
  std::lock_guard<std::mutex> lock(mutex_);
  eotfs_.clear();
}

template <typename I, typename P, typename S>
auto CalibrationData<I, P, S>::AddGm(Dataspace source, Dataspace target, Ptr<GmConfig> config)
    -> Ptr<GmConfig> {
  std::lock_guard<std::mutex> lock(mutex_);
  modified_ = true;
  return calibration_store::ReplaceEntry(gms_[DataspaceStandard(source)], DataspaceStandard(target),
                                         std::move(config));
}
template <typename I, typename P, typename S>
auto CalibrationData<I, P, S>::GetGm(Dataspace source, Dataspace target) const -> Ref<GmConfig> {
  std::lock_guard<std::mutex> lock(mutex_);
  return calibration_store::FindNestedEntry(gms_, DataspaceStandard(source),
                                            DataspaceStandard(target));
}
template <typename I, typename P, typename S>
int CalibrationData<I, P, S>::DelGm(Dataspace source, Dataspace target) {
  std::lock_guard<std::mutex> lock(mutex_);
  return calibration_store::EraseNestedEntry(gms_, DataspaceStandard(source),
                                             DataspaceStandard(target));
}
template <typename I, typename P, typename S>
void CalibrationData<I, P, S>::DelGm() {
  std::lock_guard<std::mutex> lock(mutex_);
  gms_.clear();
}

template <typename I, typename P, typename S>
auto CalibrationData<I, P, S>::AddOetf(Dataspace ds, Ptr<OetfConfig> config) -> Ptr<OetfConfig> {
  std::lock_guard<std::mutex> lock(mutex_);
  modified_ = true;
  return calibration_store::ReplaceEntry(oetfs_, DataspaceTransfer(ds), std::move(config));
}
template <typename I, typename P, typename S>
auto CalibrationData<I, P, S>::GetOetf(Dataspace ds) const -> Ref<OetfConfig> {
  std::lock_guard<std::mutex> lock(mutex_);
  return calibration_store::FindEntry(oetfs_, DataspaceTransfer(ds));
}
template <typename I, typename P, typename S>
int CalibrationData<I, P, S>::DelOetf(Dataspace ds) {
  std::lock_guard<std::mutex> lock(mutex_);
  return calibration_store::EraseEntry(oetfs_, DataspaceTransfer(ds));
}
template <typename I, typename P, typename S>
void CalibrationData<I, P, S>::DelOetf() {
  std::lock_guard<std::mutex> lock(mutex_);
  oetfs_.clear();
}

template <typename I, typename P, typename S>
auto CalibrationData<I, P, S>::AddDegamma(BrightnessMode bm, Dataspace ds,
                                          Ptr<DegammaConfig> config) -> Ptr<DegammaConfig> {
  if (!calibration_store::CheckMode(bm)) return {};
  std::lock_guard<std::mutex> lock(mutex_);
  modified_ = true;
  return calibration_store::ReplaceEntry(degammas_[bm], DataspaceTransfer(ds), std::move(config));
}
template <typename I, typename P, typename S>
auto CalibrationData<I, P, S>::GetDegamma(BrightnessMode bm, Dataspace ds) const
    -> Ref<DegammaConfig> {
  if (!calibration_store::CheckMode(bm)) return {};
  std::lock_guard<std::mutex> lock(mutex_);
  return calibration_store::FindEntry(degammas_[bm], DataspaceTransfer(ds));
}
template <typename I, typename P, typename S>
int CalibrationData<I, P, S>::DelDegamma(BrightnessMode bm, Dataspace ds) {
  if (!calibration_store::CheckMode(bm)) return -22;
  std::lock_guard<std::mutex> lock(mutex_);
  return calibration_store::EraseEntry(degammas_[bm], DataspaceTransfer(ds));
}
template <typename I, typename P, typename S>
void CalibrationData<I, P, S>::DelDegamma() {
  std::lock_guard<std::mutex> lock(mutex_);
  for (auto& table : degammas_) table.clear();
}

template <typename I, typename P, typename S>
auto CalibrationData<I, P, S>::AddLm(BrightnessMode bm, Dataspace source, Dataspace target,
                                     Ptr<LmConfig> config) -> Ptr<LmConfig> {
  if (!calibration_store::CheckMode(bm)) return {};
  std::lock_guard<std::mutex> lock(mutex_);
  modified_ = true;
  return calibration_store::ReplaceEntry(lms_[bm][DataspaceStandard(source)],
                                         DataspaceStandard(target), std::move(config));
}
template <typename I, typename P, typename S>
auto CalibrationData<I, P, S>::GetLm(BrightnessMode bm, Dataspace source, Dataspace target) const
    -> Ref<LmConfig> {
  if (!calibration_store::CheckMode(bm)) return {};
  std::lock_guard<std::mutex> lock(mutex_);
  return calibration_store::FindNestedEntry(lms_[bm], DataspaceStandard(source),
                                            DataspaceStandard(target));
}
template <typename I, typename P, typename S>
int CalibrationData<I, P, S>::DelLm(BrightnessMode bm, Dataspace source, Dataspace target) {
  if (!calibration_store::CheckMode(bm)) return -22;
  std::lock_guard<std::mutex> lock(mutex_);
  return calibration_store::EraseNestedEntry(lms_[bm], DataspaceStandard(source),
                                             DataspaceStandard(target));
}
template <typename I, typename P, typename S>
void CalibrationData<I, P, S>::DelLm() {
  std::lock_guard<std::mutex> lock(mutex_);
  for (auto& table : lms_) table.clear();
}

template <typename I, typename P, typename S>
auto CalibrationData<I, P, S>::AddCgc(BrightnessMode bm, Dataspace ds, Lut3dTarget target,
                                      Ptr<CgcConfig> config) -> Ptr<CgcConfig> {
  if (!calibration_store::CheckMode(bm)) return {};
  std::lock_guard<std::mutex> lock(mutex_);
  modified_ = true;
  return calibration_store::ReplaceEntry(cgcs_[bm][DataspaceStandard(ds)], target,
                                         std::move(config));
}
template <typename I, typename P, typename S>
auto CalibrationData<I, P, S>::GetCgc(BrightnessMode bm, Dataspace ds, Lut3dTarget target) const
    -> Ref<CgcConfig> {
  if (!calibration_store::CheckMode(bm)) return {};
  std::lock_guard<std::mutex> lock(mutex_);
  return calibration_store::FindNestedEntry(cgcs_[bm], DataspaceStandard(ds), target);
}
template <typename I, typename P, typename S>
void CalibrationData<I, P, S>::DelCgc() {
  std::lock_guard<std::mutex> lock(mutex_);
  for (auto& table : cgcs_) table.clear();
  modified_ = true;
}

template <typename I, typename P, typename S>
auto CalibrationData<I, P, S>::AddRegamma(BrightnessMode bm, RegammaTarget target,
                                          Ptr<RegammaConfig> config) -> Ptr<RegammaConfig> {
  if (!calibration_store::CheckMode(bm)) return {};
  std::lock_guard<std::mutex> lock(mutex_);
  modified_ = true;
  return calibration_store::ReplaceEntry(regammas_[bm], target, std::move(config));
}
template <typename I, typename P, typename S>
void CalibrationData<I, P, S>::ReplaceRegammas(
    const std::vector<std::tuple<BrightnessMode, RegammaTarget, Ptr<RegammaConfig>>>& entries) {
  std::lock_guard<std::mutex> lock(mutex_);
  for (auto& table : regammas_) table.clear();
  for (const auto& [bm, target, config] : entries) {
    if (calibration_store::CheckMode(bm)) regammas_[bm][target] = config;
  }
  modified_ = true;
}
template <typename I, typename P, typename S>
auto CalibrationData<I, P, S>::GetRegamma(BrightnessMode bm, RegammaTarget target) const
    -> Ref<RegammaConfig> {
  if (!calibration_store::CheckMode(bm)) return {};
  std::lock_guard<std::mutex> lock(mutex_);
  return calibration_store::FindEntry(regammas_[bm], target);
}
template <typename I, typename P, typename S>
int CalibrationData<I, P, S>::DelRegamma(BrightnessMode bm, RegammaTarget target) {
  if (!calibration_store::CheckMode(bm)) return -22;
  std::lock_guard<std::mutex> lock(mutex_);
  return calibration_store::EraseEntry(regammas_[bm], target);
}
template <typename I, typename P, typename S>
void CalibrationData<I, P, S>::DelRegamma() {
  std::lock_guard<std::mutex> lock(mutex_);
  for (auto& table : regammas_) table.clear();
}

template <typename I, typename P, typename S>
auto CalibrationData<I, P, S>::AddDqeControl(BrightnessMode bm, Ptr<DqeCtrlConfig> config)
    -> Ptr<DqeCtrlConfig> {
  if (!calibration_store::CheckMode(bm)) return {};
  std::lock_guard<std::mutex> lock(mutex_);
  modified_ = true;
  std::swap(dqe_ctrls_[bm], config);
  return config;
}
template <typename I, typename P, typename S>
auto CalibrationData<I, P, S>::GetDqeCtrl(BrightnessMode bm) const -> Ref<DqeCtrlConfig> {
  if (!calibration_store::CheckMode(bm)) return {};
  std::lock_guard<std::mutex> lock(mutex_);
  return dqe_ctrls_[bm];
}
template <typename I, typename P, typename S>
int CalibrationData<I, P, S>::DelDqeControl(BrightnessMode bm) {
  if (!calibration_store::CheckMode(bm)) return -22;
  std::lock_guard<std::mutex> lock(mutex_);
  if (!dqe_ctrls_[bm]) return -2;
  dqe_ctrls_[bm].reset();
  return 0;
}
template <typename I, typename P, typename S>
void CalibrationData<I, P, S>::DelDqeControl() {
  std::lock_guard<std::mutex> lock(mutex_);
  for (auto& config : dqe_ctrls_) config.reset();
}

template <typename I, typename P, typename S>
auto CalibrationData<I, P, S>::SetDtm(Ptr<DtmConfig> config) -> Ptr<DtmConfig> {
  std::lock_guard<std::mutex> lock(mutex_);
  modified_ = true;
  std::swap(dtm_, config);
  return config;
}
template <typename I, typename P, typename S>
auto CalibrationData<I, P, S>::GetDtm() const -> Ref<DtmConfig> {
  std::lock_guard<std::mutex> lock(mutex_);
  return dtm_;
}
template <typename I, typename P, typename S>
void CalibrationData<I, P, S>::DelDtm() {
  std::lock_guard<std::mutex> lock(mutex_);
  dtm_.reset();
}

}  // namespace lumetra::kest

#include "kest/store/kest_calibration_listings.h"
#include "kest/store/kest_calibration_loading.h"
#include "kest/store/kest_calibration_save.h"
#include "kest/store/kest_combined_cgcs.h"
#include "kest/store/kest_regamma_tables.h"
