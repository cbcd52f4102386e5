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
#include <string>
#include <utility>
#include <vector>

#include "common/ambient_tm_params.h"
#include "common/brightness_table_intf.h"
#include "common/lumetra_generic_intf.h"
#include "common/lumetra_lut1d_xy.h"
#include "common/lumetra_types.h"
#include "kest/kest_calibration_data.h"
#include "kest/kest_cgc_aio.h"
#include "kest/kest_xcal_inference.h"
#include "kest/xcal_service_intf.h"
#include "platform/graphics_types.h"

namespace lumetra::kest {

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

  KestPipelineBase(int64_t display_id, const DisplayInfo& info);
  ~KestPipelineBase() override = default;
  KestPipelineBase(const KestPipelineBase&) = delete;
  KestPipelineBase& operator=(const KestPipelineBase&) = delete;

  // ---- Pipeline data interface ---------------------------------------------
  std::vector<const typename Intf::IDpp*> Dpp() const override;
  const typename Intf::IDqe* Dqe() const override { return dqe_.get(); }
  const ILumetraGeneric::IPanel* Panel() const override { return panel_.get(); }

  // ---- Stage access ------------------------------------------------------
  size_t DppCount() const { return dpp_.size(); }
  DppT& DppChannel(size_t i) { return *dpp_[i]; }
  const DppT& DppChannel(size_t i) const { return *dpp_[i]; }
  DqeT& DqeStages() { return *dqe_; }
  const DqeT& DqeStages() const { return *dqe_; }
  PanelT& PanelObject() { return *panel_; }

  // The stages whose conversions the calibration store uses (the first DPP
  // channel's and the DQE's).
  const auto& EotfStage() const { return dpp_[0]->eotf; }
  const auto& GmStage() const { return dpp_[0]->gm; }
  const auto& OetfStage() const { return dpp_[0]->oetf; }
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
    stage.SetLockedConfig(std::move(config));
    locked_data_dirty_ = true;
    update_needed_.store(true);
  }

  // ---- Frame operations --------------------------------------------------
  // Stores the scene as the last scene under the pipeline mutex. The stages
  // are not computed yet: the records keep what they hold. Always 0.
  int Update(const DisplayScene& scene);
  // Nothing depends on the presented state yet. Always 0.
  int UpdatePresent(const DisplayScene& scene);
  // The pending-update flag (set by the locking operations and the
  // calibration service); read without a lock.
  bool CheckUpdateNeeded(const DisplayScene& scene) const;

  // The HDR tone curve of a layer as a gain LUT. The curve is not computed
  // yet: every layer is answered with -22 and `lut` is left untouched.
  int ComputeTmLut(const LayerColorData& layer, std::vector<float>& lut) const;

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
  // load's status.
  int LoadCal(const CalFileDesc& desc, const CalDataPtr& store);
  // Loads one file into a new store and swaps it in under the pipeline
  // mutex on success; the pipeline keeps its store on failure.
  int LoadCal(const CalFileDesc& desc);
  // Loads a colour-data or panel-configuration file into the current store
  // under the pipeline mutex; the load's status.
  int LoadColorData(const CalFileDesc& desc);
  // Save the whole store, or only its colour-data tables, to path + ".txt"
  // (text) or ".pb" under the pipeline mutex; 0 or the save's status.
  int SaveCal(const std::string& path, bool text);
  int SaveColorData(const std::string& path, bool text);
  // Read-modify-write of one calibration file: loads path + ".txt" or ".pb"
  // (or starts from the store's metadata when neither exists), lets `editor`
  // change the message and saves it when the editor returns 0. The form
  // edited is the one the loader reads: text whenever the text file
  // exists, binary when only the binary file exists, and `text` when
  // neither does. The pipeline's store is not changed. 0, the load's or
  // save's status, or the editor's status (nothing saved).
  using Storage = typename StoreStorage<CalData>::type;
  int UpdateCal(const std::string& path, bool text, const std::function<int(Storage&)>& editor);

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
    bool low_light_active = false;
    int64_t low_light_changed_at = std::numeric_limits<int64_t>::min();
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
  // encoder's or AnchorXCal's status.
  int AnchorCgc(KestXCalInference& xcal, const typename CalData::CgcConfig& golden_nbm,
                const typename CalData::CgcConfig& golden_hbm, std::vector<double>& regamma_nbm,
                std::vector<double>& regamma_hbm);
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
  void AnchorGolden(const CalDataPtr& store);
  int WriteBackFactory(const CalFileDesc& desc, const CalDataPtr& store);

  std::vector<std::unique_ptr<DppT>> dpp_;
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
  float tm_curve_lux_ = 0.0f;
  colormath::Lut1dXY tm_lut_;
  KestCgcAio<Intf> cgc_aio_{KestCgcAio<Intf>::kGammaIo};
  FrameSettings settings_;
  std::atomic<bool> update_needed_{false};
  CalibrationInfo cal_info_;
  bool verbose_ = false;
  PixelFormat blending_format_ = PixelFormat::RGBA_8888;
};

}  // namespace lumetra::kest

#include "kest/kest_pipeline_base_impl.h"
