// The per-display pipeline engine of the chip family: the DPP channels, the
// DQE, the panel object, the display's calibration store and the frame
// settings, with the operations that lock stage configurations and the
// calibration file life cycle (kest_pipeline_cal_files.h).
//
// Template arguments: the chip interface, the concrete pipeline type (which
// derives from this base), the calibration store, the DPP channel and DQE
// types and the panel type. The stage sets are built from a reference to the
// concrete pipeline.
//
// Locking: `Mutex()` serialises frames, dumps, calibration swaps, saves and
// changes of locked configurations; it is taken before the calibration
// store's mutex, never after it. The store pointer has its own small lock so
// that queries can read it without the pipeline mutex while the calibration
// service swaps in a new store.
#pragma once

#include <android-base/logging.h>

#include <array>
#include <atomic>
#include <cstdint>
#include <functional>
#include <limits>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "common/ambient_tm_params.h"
#include "common/brightness_table_intf.h"
#include "common/lumetra_generic_intf.h"
#include "common/lumetra_lut1d_xy.h"
#include "common/lumetra_types.h"
#include "kest/incal/kest_xcal_inference.h"
#include "kest/incal/xcal_service_intf.h"
#include "kest/pipeline/kest_cgc_aio.h"
#include "kest/pipeline/kest_stage_updaters.h"
#include "kest/store/kest_calibration_data.h"
#include "platform/graphics_types.h"

namespace lumetra::kest {

// The low-light timestamp of a pipeline that has never switched.
inline constexpr int64_t kNeverSwitched = std::numeric_limits<int64_t>::min();

// Results of an on-device calibration generation step.
enum class CalGenResult : int {
  SUCCESSFUL = 0,
  FAILED = 1,
  SKIPPED = 2,
};

// The storage type of a calibration store type.
template <typename Store>
struct StoreStorage;
template <typename I, typename P, typename S>
struct StoreStorage<CalibrationData<I, P, S>> {
  using type = S;
};

template <typename Intf, typename Pipeline, typename CalData, typename DppT, typename DqeT,
          typename PanelT>
class KestPipelineBase : public Intf::IPipelineData {
 public:
  using ColorModesMap = typename Intf::ColorModesMap;
  using CalDataPtr = std::shared_ptr<CalData>;

  // The seven calibration files of a display, in loading order.
  struct PipelineFiles {
    CalFileDesc factory;
    CalFileDesc golden;
    CalFileDesc panel_golden;
    CalFileDesc color_data;
    CalFileDesc color_data_dev;
    CalFileDesc panel_color_data;
    CalFileDesc panel_config;

    // Entry i of the list above.
    const CalFileDesc& operator[](size_t i) const;
  };

  // The number of DPP channels a new pipeline has.
  static constexpr size_t kInitialDppChannels = 20;

  // The frame settings and the stored scene of a new pipeline. The stage
  // sets refer to the concrete pipeline, which does not exist yet while
  // this constructor runs: the concrete pipeline's constructor builds them
  // with BuildStages.
  KestPipelineBase(int64_t display_id, const DisplayInfo& info);
  ~KestPipelineBase() override = default;
  KestPipelineBase(const KestPipelineBase&) = delete;
  KestPipelineBase& operator=(const KestPipelineBase&) = delete;

  // ---- Pipeline data interface ---------------------------------------------
  std::vector<const typename Intf::IDpp*> Dpp() const override;
  const typename Intf::IDqe* Dqe() const override { return dqe_.get(); }
  const ILumetraGeneric::IPanel* Panel() const override { return panel_.get(); }

  // ---- Stage access ------------------------------------------------------
  // The channel list grows (and never shrinks) under the pipeline mutex
  // during a frame: the count and every channel but the first are read
  // under that mutex. Channel 0 is the same object for the pipeline's whole
  // life and may be reached from any thread.
  size_t DppCount() const { return dpp_.size(); }
  DppT& DppChannel(size_t i) { return i == 0 ? *first_dpp_ : *dpp_[i]; }
  const DppT& DppChannel(size_t i) const { return i == 0 ? *first_dpp_ : *dpp_[i]; }
  DqeT& DqeStages() { return *dqe_; }
  const DqeT& DqeStages() const { return *dqe_; }
  PanelT& PanelObject() { return *panel_; }

  // The stages whose conversions the calibration store uses (the first DPP
  // channel's and the DQE's).
  const auto& EotfStage() const { return first_dpp_->eotf; }
  const auto& GmStage() const { return first_dpp_->gm; }
  const auto& OetfStage() const { return first_dpp_->oetf; }
  const auto& DegammaStage() const { return dqe_->degamma; }
  const auto& LmStage() const { return dqe_->linear_matrix; }
  const auto& CgcStage() const { return dqe_->cgc; }
  const auto& RegammaStage() const { return dqe_->regamma; }
  const auto& DqeCtrlStage() const { return dqe_->dqe_ctrl; }

  // ---- Locking operations ------------------------------------------------
  // Makes `config` (empty: none) the stage's locked configuration under the
  // pipeline mutex, raises the locked-data flag and the pending-update flag,
  // so that the next update applies it.
  template <typename Stage>
  void SetLockedConfig(Stage& stage, typename Stage::ConfigPtr config) {
    std::lock_guard<std::mutex> lock(mutex_);
    SetLockedConfigHeld(stage, std::move(config));
  }
  // The same for a caller that holds the pipeline mutex.
  template <typename Stage>
  void SetLockedConfigHeld(Stage& stage, typename Stage::ConfigPtr config) {
    stage.SetLockedConfig(std::move(config));
    locked_data_dirty_ = true;
    update_needed_.store(true);
  }

  // Sets the stage's force-off flag under the pipeline mutex and raises the
  // locked-data flag (the pending-update flag is left as it is).
  template <typename Stage>
  void SetStageForceOff(Stage& stage, bool force_off) {
    std::lock_guard<std::mutex> lock(mutex_);
    SetStageForceOffHeld(stage, force_off);
  }
  // The same for a caller that holds the pipeline mutex.
  template <typename Stage>
  void SetStageForceOffHeld(Stage& stage, bool force_off) {
    stage.SetForceOff(force_off);
    locked_data_dirty_ = true;
  }
  // The blending format; the caller holds the pipeline mutex.
  void SetBlendingFormat(PixelFormat format) { blending_format_ = format; }
  // Drops everything the all-in-one combiner and the linear-matrix keeper
  // hold (inputs, outputs, cached CGCs, the matrices derived from their
  // inputs), so that the next frame computes what a new pipeline would.
  // The combiner's mode stays. The caller holds the pipeline mutex.
  void ResetCgcAio();
  // The gamma-2.2 3D-LUT setting with the combiner's mode it selects
  // (kGammaIo when on, kLinearIo when off); a change resets the combiner.
  // Returns whether the setting changed. The caller holds the pipeline
  // mutex.
  bool SetGamma22_3dLut(bool on);

  // ---- Frame operations (kest_pipeline_update.h, kest_pipeline_dqe_update.h,
  // kest_pipeline_present.h) ------------------------------------------------
  // Decides what every stage holds for the scene, under the pipeline mutex.
  // 0; -22 when a layer has no DPP channel (the scene is then not stored).
  // A stage whose step fails is logged and keeps what the step left. May
  // set a layer's `valid_cache` and clear its `gain_lut_dirty`.
  int Update(const DisplayScene& scene);
  // The presented state: regamma and LHBM level on a change of refresh
  // rate, operation rate or LHBM state, the LTM kernel images, and DTM from
  // dirty application gain LUTs. 0, or -22 for a layer without a channel.
  // Runs under the pipeline mutex.
  int UpdatePresent(const DisplayScene& scene);
  // Whether the pipeline must be updated even for an unchanged scene: the
  // pending flag, a lux change beyond the ambient band while ambient tone
  // mapping is on, or a due switch of the low-light state. Takes no lock.
  bool CheckUpdateNeeded(const DisplayScene& scene) const;
  // Drops every locked configuration except the gamma matrix's and raises
  // the locked-data flag. The caller holds the pipeline mutex.
  void ResetNative();

  // ---- Tone curves (kest_pipeline_tm.h) ----------------------------------
  // The HDR tone curve of a layer as a 2049-point gain LUT, for the last
  // scene's brightness. 0; -22 for a layer that is not BT2020 with ST2084
  // or HLG (`lut` untouched); otherwise the generator's status.
  int ComputeTmLut(const LayerColorData& layer, std::vector<float>& lut) const;
  // Replaces the service tone-mapping LUT under the pipeline mutex. 0; -22
  // for fewer than two nodes, fewer y than x values, a value that is not a
  // number, a negative first node or (normalised) a last node above 1; or
  // AddNode's status for a node it refuses. The LUT is unchanged on failure.
  int UpdateTmLut(bool normalized, float scale, const std::vector<double>& x,
                  const std::vector<double>& y);
  void ResetTmLut();
  void ResetAmbientParams();
  const colormath::Lut1dXY& TmLut() const { return tm_lut_; }
  float TmCurveLux() const { return tm_curve_lux_.load(std::memory_order_relaxed); }
  bool LowLightActive() const { return low_light_active_.load(std::memory_order_relaxed); }
  // Test and service hooks of the low-light timing and the pending flag.
  void SetLowLightState(bool active, int64_t changed_at_ns) {
    low_light_active_.store(active);
    low_light_changed_at_.store(changed_at_ns);
  }
  void RequestUpdate() { update_needed_.store(true, std::memory_order_release); }
  bool UpdatePending() const { return update_needed_.load(std::memory_order_acquire); }

  // ---- Dump (kest_pipeline_dump.h) ---------------------------------------
  // Appends the pipeline's picture under the pipeline mutex.
  void Dump(std::string& out, bool verbose);

  // ---- Queries -----------------------------------------------------------
  const CalibrationInfo& GetCalibrationInfo() const { return cal_info_; }
  const ColorModesMap& ColorModesAndRenderIntents() const { return color_modes_; }
  // Dataspace = blending standard | adjusted blending transfer | FULL range,
  // format = the blending format, flag = the adjusted render intent is not
  // ENHANCE. Always 0.
  int GetBlendingProperty(PixelFormat& format, Dataspace& dataspace, bool& flag) const;
  const std::string& GetCalibratedSerialNumber() const { return calibrated_serial_; }
  // A copy of the current store's brightness table.
  int GetBrightnessTable(std::unique_ptr<const IBrightnessTable>& table) const;
  // Whether the current store holds refresh-rate compensation regammas of
  // either source.
  bool IsRrCompensationEnabled() const;

  // ---- Calibration file life cycle (kest_pipeline_cal_files.h) -----------
  // Loads the display's files into its store and derives the colour modes,
  // HDR caps, HDR10 OOTF and ambient tuning from them; loads the LTM tuning.
  void InitCalibratedDisplay(const PipelineFiles& files);
  // The fixed calibration of a display without files: natural colour modes
  // and a linear CGC.
  void InitStandardDisplay();
  // Loads one calibration file into `store` (factory flow or golden flow).
  // 0 on success; -1 when factory calibration is disabled; otherwise the
  // load's status. A factory file that loaded stays loaded when the
  // on-device generation fails: `store` is then replaced by a new store
  // holding the file as it loaded (the failed step may have changed the
  // first), and nothing is written back.
  int LoadCal(const CalFileDesc& desc, CalDataPtr& store);
  // Loads one file into a new store and, on success, the display's colour
  // data and panel configuration files into it as at creation (a file that
  // fails is logged and skipped), then swaps it in under the pipeline mutex;
  // the pipeline keeps its store on failure.
  int LoadCal(const CalFileDesc& desc);
  // Loads a colour-data or panel-configuration file into the current store
  // under the pipeline mutex; the load's status.
  int LoadColorData(const CalFileDesc& desc);
  // Save the whole store, or only its colour-data tables, to path + ".txt"
  // (text) or ".pb" under the pipeline mutex; 0 or the save's status. A
  // link at the colour-data file is followed only with `follow_links`.
  int SaveCal(const std::string& path, bool text);
  int SaveColorData(const std::string& path, bool text, bool follow_links = true);
  // Read-modify-write of one calibration file: loads path + ".txt" or ".pb"
  // (or starts from the store's metadata when neither exists), lets `editor`
  // change the message and saves it when the editor returns 0. The form
  // edited is the one the loader reads: text whenever the text file
  // exists, binary when only the binary file exists, and `text` when
  // neither does. The pipeline's store is not changed. 0, the load's or
  // save's status, or the editor's status (nothing saved).
  using Storage = typename StoreStorage<CalData>::type;
  int UpdateCal(const std::string& path, bool text, const std::function<int(Storage&)>& editor);
  // Writes a calibration generated on the device back into the factory file
  // of `desc` as at creation: in the form the loader reads (the text file
  // when it exists, else the binary one), with the tables no non-factory
  // file supplied, under the pipeline mutex. 0 or the save's status (logged
  // "failed to save " + path + " error: " + status).
  int WriteBackFactory(const CalFileDesc& desc, const CalDataPtr& store);

  // ---- Members the life cycle and the queries share ----------------------
  // The current store; never null once creation finished.
  CalDataPtr GetCalData() const {
    std::lock_guard<std::mutex> lock(cal_data_mutex_);
    return cal_data_;
  }
  // Makes `store` the current store; the caller holds the pipeline mutex
  // (or no other thread can reach the pipeline yet).
  void SwapCalData(CalDataPtr store) {
    std::lock_guard<std::mutex> lock(cal_data_mutex_);
    cal_data_ = std::move(store);
  }
  CalDataPtr NewCalData() {
    return std::make_shared<CalData>(static_cast<Pipeline&>(*this), display_info_);
  }

  std::mutex& Mutex() const { return mutex_; }
  int64_t DisplayId() const { return display_id_; }
  const DisplayInfo& GetDisplayInfo() const { return display_info_; }
  const std::string& PanelName() const { return display_info_.panel_name; }
  const std::string& PanelSerial() const { return display_info_.panel_serial; }
  const DisplayScene& LastScene() const { return last_scene_; }
  bool LockedDataDirty() const { return locked_data_dirty_; }
  bool Verbose() const { return verbose_; }
  const colormath::Lut1dXY& Hdr10Ootf() const { return hdr10_ootf_; }
  const colormath::CorvoAmbientTmParams& AmbientParams() const { return ambient_params_; }
  // The ambient tuning for the calibration service; the caller holds the
  // pipeline mutex. The cached tone curves are dropped, as the caller is
  // about to change the tuning they were computed with.
  colormath::CorvoAmbientTmParams& MutableAmbientParams() {
    ++tm_inputs_;
    return ambient_params_;
  }
  const std::string& XcalVer() const { return xcal_ver_; }
  const std::string& ScalVer() const { return scal_ver_; }
  const std::string& DdicOffsetVer() const { return ddic_offset_ver_; }
  const std::string& AicalPluginVer() const { return aical_plugin_ver_; }

  // Frame settings and their creation values.
  struct FrameSettings {
    Dataspace blending_ds = Dataspace::STANDARD_BT709;
    Dataspace blending_tf = Dataspace::TRANSFER_SRGB;
    Dataspace blending_tf_adj = Dataspace::TRANSFER_SRGB;
    RenderIntent render_intent_adj = RenderIntent::COLORIMETRIC;
    float min_hlg_nits_cap = 400.0f;
    float max_hlg_nits_cap = 400.0f;
    float min_st2084_nits_cap = 200.0f;
    float max_st2084_nits_cap = 10000.0f;
    float dim_ratio_override = -1.0f;
    bool cv_enabled = false;
    int16_t cv_target_intensity = 0;
    bool pre_lm_3dlut = true;
    // Features.
    bool adaptive_hdr = true;
    bool allow_degamma_off = false;
    bool linear_tone_mapping = true;
    bool linear_3dlut = false;
    bool report_tm = true;
    bool ambient_tone_mapping = true;
    bool adaptive_saturation = true;
    // Derived from the features at the end of creation.
    bool ambient_tm = false;
    bool adaptive_sat = false;
    bool gamma22_dtm = false;
    bool gamma22_3dlut = false;
  };
  const FrameSettings& Settings() const { return settings_; }
  // The all-in-one CGC combiner; used under the pipeline mutex.
  KestCgcAio<Intf>& CgcAio() { return cgc_aio_; }
  const KestCgcAio<Intf>& CgcAio() const { return cgc_aio_; }
  FrameSettings& MutableSettings() { return settings_; }
  PixelFormat BlendingFormat() const { return blending_format_; }

  // Derives the frame flags from the features and reads the verbose flag.
  void DeriveFrameFlags();

 public:
  // ---- On-device calibration generation (kest_pipeline_generate_cal.h) ----
  // Runs cross-calibration, then smooth calibration, for this display and
  // writes their results into `store` (the pipeline's current store when
  // empty). `serial` and the four versions are those recorded in the file
  // being loaded (empty from the calibration service); a step is SKIPPED
  // when they match the panel and the current versions. Each step reports
  // SUCCESSFUL only when it ran to its end; a failing step keeps what its
  // earlier changes left in the store. Never fails as a whole. The versions
  // are taken by value: the caller may pass the pipeline's own strings,
  // which the run rewrites.
  virtual std::pair<CalGenResult, CalGenResult> GenerateCal(
      CalDataPtr store, const std::string& serial, std::string xcal_ver, std::string scal_ver,
      std::string ddic_offset_ver, std::string aical_plugin_ver, bool debug);
  // Replaces the store's target-0 CGCs of `dataspace` in both modes by the
  // cross-calibration's: 0 (also when it has none, store unchanged), or the
  // encoders' failure with the store unchanged.
  int ApplyXCalCgc(CalData& store, IXcalService& xcal, CalFileSourceType source,
                   Dataspace dataspace);
  // Anchors golden CGCs (and service-form regammas) to the panel; the
  // anchored CGCs are held under `dataspace` for ApplyXCalCgc. The encoder's
  // or AnchorXCal's status.
  int AnchorCgc(KestXCalInference& xcal, const typename CalData::CgcConfig& golden_nbm,
                const typename CalData::CgcConfig& golden_hbm, std::vector<double>& regamma_nbm,
                std::vector<double>& regamma_hbm, Dataspace dataspace = Dataspace::STANDARD_DCI_P3);
  // With cal 2.5, after a golden file loaded into `store`: anchors its DCI-P3
  // and BT90 CGCs and its regammas to this panel and replaces the tables that
  // did not come from a factory file (source Golden). Failures are logged and
  // leave the failing step's tables as loaded.
  void AnchorGolden(const CalDataPtr& store);
  // Replaces every regamma of both modes by the cross-calibration's: 0, or a
  // negative status with the store unchanged.
  int ApplyXCalRegamma(CalData& store, IXcalService& xcal, CalFileSourceType source);
  // 0, or -22 when a colour channel's 257 values are all zero.
  int ValidateRegamma(const typename CalData::RegammaConfig& config) const;
  // The manual RGBW overwrite command for this display's panel.
  int ProcessAiCalRgbwOverwrite(const std::vector<double>& request, std::vector<double>& reply);

  // The generation versions (smooth, cross, DDIC offset, plugin), read under
  // the pipeline mutex.
  std::array<std::string, 4> CalGenVersions() const;

  // The panel's measured RGBW as the pipeline last acquired it (calibration
  // generation, golden anchoring or the service's read); empty before the
  // first. The dump shows it, so that a dump never reads the panel.
  std::optional<KestXCalInference::PanelRgbw> LastPanelRgbw() const;
  void RecordPanelRgbw(const std::optional<KestXCalInference::PanelRgbw>& reading);
  // The service's read of the panel's RGBW (KestXCalInference::
  // GetDdicRgbwData), remembered on success; 0 or the reader's status.
  // Blocks on the panel and the plugin; takes no pipeline lock.
  int ReadPanelRgbw(std::vector<double>& out);

 protected:
  // Second construction step, called once by the concrete pipeline's
  // constructor with itself: the DPP channels, the DQE with its LTM objects
  // and the panel object, each holding a reference to `self`.
  void BuildStages(Pipeline& self);

 private:
  // The regamma X positions of the stage's grey-tracking default; empty
  // without one.
  std::vector<uint32_t> RegammaXPositions() const;
  // Fills a regamma configuration from 1542 service-form values.
  int RegammaFromService(const std::vector<double>& values,
                         typename CalData::RegammaConfig& config) const;
  CalGenResult GenerateXCalStep(CalData& store, bool serial_changed, const std::string& xcal_ver,
                                const std::string& ddic_offset_ver,
                                const std::string& aical_plugin_ver);
  CalGenResult GenerateSmoothCalStep(CalData& store, bool serial_changed,
                                     const std::string& scal_ver, bool debug);

 private:
  void LoadHdrTuning(const CalData& store);
  void BuildColorModes(const CalData& store);
  void LoadLtmTuning();
  // Which colour-data files loaded.
  struct ColorDataLoaded {
    bool common = false;
    bool panel = false;
  };
  // The common, development and panel colour-data files into `store`, with
  // creation's log lines for each that fails.
  ColorDataLoaded LoadColorDataFiles(const PipelineFiles& files, const CalDataPtr& store);
  // One colour-data file into `store`; the caller holds the pipeline mutex
  // when `store` is the current store.
  int LoadColorDataInto(const CalFileDesc& desc, CalData& store);
  // After a failed generation over a factory file that loaded: `store`
  // becomes a new store holding the file as it loads again, the version
  // strings and the calibrated serial those of the file, after a WARNING.
  // False, after an ERROR line and with nothing changed, when the file no
  // longer loads.
  bool KeepLoadedFactory(const CalFileDesc& desc, CalDataPtr& store);

  // ---- Frame update state ------------------------------------------------
  // What a channel's frame steps remember besides its stages.
  struct DtmCache {
    uint32_t tf = 0;
    int32_t tm_in = 0;
    int32_t tm_out = 0;
    float lux = 0.0f;
    // The tone-mapping LUT and ambient tuning the curve was computed with:
    // their generation (`tm_inputs_`) and whether the tuning was applied.
    uint64_t inputs = 0;
    bool ambient = false;
    std::shared_ptr<const ILumetraMARL::IDppData::IDtmData::DtmConfigType> config;
    std::shared_ptr<const std::vector<float>> curve;
  };
  struct DppFrameState {
    explicit DppFrameState(DppT& dpp) : gm_updater(dpp.gm), oetf_updater(dpp.oetf) {}
    void ResetKeepers();
    ManagedMatrixStageUpdater<decltype(DppT::gm)> gm_updater;
    OetfStageUpdater<decltype(DppT::oetf)> oetf_updater;
    DtmCache dtm_cache;
  };
  // Values of one frame the per-layer steps share.
  struct FrameValues {
    bool forced = false;
    bool gamma22 = false;
    bool modified = false;
    float lux = 0.0f;
    RenderIntent prev_render_intent_adj = RenderIntent::COLORIMETRIC;
  };
  // Conditions logged when they start, not on every frame.
  enum class FrameCondition : unsigned {
    kBadLux,
    kBadSceneMatrix,
    kBadRefreshRate,
    kBadBitDepth,
    kBadHistogramRoi,
    kBadRenderingRoi,
    kBadLayer0,
  };
  struct DqeWasOn {
    bool ctrl = false, gamma_matrix = false, degamma = false, lm = false, cgc = false,
         regamma = false;
  };
  // The normalised regamma tables of the regamma chain.
  struct RegammaNorms {
    typename decltype(DqeT::regamma)::NormLut calibration, grey_tracking, lhbm, refresh_rate,
        gamma_domain;
  };
  static constexpr size_t kHpLutSize = 2049;
  // Makes `store` the store of the frame being updated for its lifetime.
  struct FrameStoreScope {
    FrameStoreScope(KestPipelineBase& p, const CalDataPtr& store) : pipeline(p) {
      pipeline.frame_store_ = store.get();
    }
    ~FrameStoreScope() { pipeline.frame_store_ = nullptr; }
    KestPipelineBase& pipeline;
  };

  bool SceneUnchanged(const DisplayScene& scene) const;
  void StoreScene(const DisplayScene& scene);
  void UpdateNative(const DisplayScene& scene, bool matrix_kept);
  void UpdateDppLayer(const DisplayScene& scene, size_t i, const FrameValues& frame);
  void UpdateDppDtm(const DisplayScene& scene, size_t i, const FrameValues& frame, bool hdr,
                    Dataspace transfer, bool was_on);
  // Installs the store's DTM, else `config`, else the built-in default of
  // the transfer (-2 when there is none, the stage untouched). 0 otherwise.
  int UpdateAndEnableDtm(
      DppT& dpp, Dataspace transfer,
      std::shared_ptr<const ILumetraMARL::IDppData::IDtmData::DtmConfigType> config, bool gamma22,
      bool was_on);
  void LogHdrMetadata(const LayerColorData& layer) const;
  // The panel's peak for HDR tone mapping: the calibrated luminance at the
  // DBV (1000 without one) within the transfer's caps.
  float HdrPeakNits(const CalData* store, BrightnessMode bm, uint32_t dbv, bool pq) const;
  bool ConditionStarts(FrameCondition condition, bool active);
  bool RefreshRateValid(float refresh_rate);
  void UpdateDqe(const DisplayScene& scene);
  void UpdateDegamma(const DisplayScene& scene);
  int UpdateLinearMatrix(const DisplayScene& scene);
  // Whether the frame's comfort view has a CGC in the store (no log line).
  bool ComfortViewCgcAvailable(const CvMode& cv_mode) const;
  void InstallKeptRegamma();
  void SetLowLight(bool active, int64_t now);
  int GammaDomainRegamma();
  int CombineRegamma();
  void UpdatePresentLtm(const DisplayScene& scene);

 public:
  // The CGC stage selection: user override, all-in-one combination or a
  // linear CGC. 0, or a negative errno with the stage left as it was. The
  // caller holds the pipeline mutex.
  int UpdateAndEnableCgc(BrightnessMode bm, RenderIntent intent, const CvMode& cv_mode,
                         uint32_t dbv);
  // The regamma chain (calibration or grey tracking, refresh-rate and LHBM
  // compensation) for the level `dbv` of the frame being applied, so that a
  // level change picks its LHBM and refresh-rate ranges in the same frame.
  // 0, or a negative errno with the stage left as it was. The caller holds
  // the pipeline mutex.
  int UpdateAndEnableRegammaLut(BrightnessMode bm, bool lhbm_on, uint32_t op, uint32_t rr,
                                uint32_t temperature, uint32_t dbv);
  // The panel's adjusted brightness level for the frame.
  void UpdateLhbmDbv(ColorMode mode, uint32_t op, uint32_t rr, BrightnessMode bm, bool lhbm_on,
                     uint32_t dbv);

 private:
  std::vector<std::unique_ptr<DppFrameState>> dpp_state_;
  std::unique_ptr<ManagedMatrixStageUpdater<decltype(DqeT::linear_matrix)>> lm_updater_;
  // The runtime matrix the LM keeper was last given (linear-I/O mode).
  std::array<float, 16> lm_runtime_ = kIdentityMatrix4x4;
  std::shared_ptr<typename decltype(DqeT::regamma)::ConfigType> runtime_grey_tracking_;
  RegammaNorms regamma_norm_;
  DqeWasOn dqe_was_on_;
  // The store of the frame being updated (null outside a frame).
  CalData* frame_store_ = nullptr;
  uint32_t logged_conditions_ = 0;
  std::atomic<bool> ambient_tm_{false};
  std::atomic<bool> adaptive_sat_{false};
  std::atomic<bool> adaptive_hdr_{true};
  std::atomic<bool> low_light_active_{false};
  std::atomic<int64_t> low_light_changed_at_{kNeverSwitched};
  mutable std::mutex rgbw_mutex_;
  std::optional<KestXCalInference::PanelRgbw> last_panel_rgbw_;

  std::vector<std::unique_ptr<DppT>> dpp_;
  DppT* first_dpp_ = nullptr;
  std::unique_ptr<DqeT> dqe_;
  std::unique_ptr<PanelT> panel_;
  mutable std::mutex mutex_;
  mutable std::mutex cal_data_mutex_;
  CalDataPtr cal_data_;
  bool locked_data_dirty_ = false;
  ColorModesMap color_modes_;
  DisplayScene last_scene_;
  int64_t display_id_;
  DisplayInfo display_info_;
  std::string calibrated_serial_;
  std::string scal_ver_;
  std::string xcal_ver_;
  std::string ddic_offset_ver_;
  std::string aical_plugin_ver_;
  colormath::Lut1dXY hdr10_ootf_;
  colormath::CorvoAmbientTmParams ambient_params_;
  std::atomic<float> tm_curve_lux_{0.0f};
  colormath::Lut1dXY tm_lut_;
  // Raised by every change of `tm_lut_`, `ambient_params_` or the HDR10
  // OOTF, so that no cached tone curve outlives what it was computed from.
  uint64_t tm_inputs_ = 0;
  KestCgcAio<Intf> cgc_aio_{KestCgcAio<Intf>::kGammaIo};
  FrameSettings settings_;
  std::atomic<bool> update_needed_{false};
  CalibrationInfo cal_info_;
  // The display's files, kept by InitCalibratedDisplay for reloads.
  std::optional<PipelineFiles> files_;
  bool verbose_ = false;
  PixelFormat blending_format_ = PixelFormat::RGBA_8888;
};

}  // namespace lumetra::kest

#include "kest/pipeline/kest_pipeline_base_impl.h"
