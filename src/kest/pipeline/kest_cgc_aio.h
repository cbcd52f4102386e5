// The all-in-one CGC combiner of a pipeline: folds the colour chain of a frame
// (decode gamma 2.2, the display's linear matrix, the adaptive CGC, the
// comfort-view CGC, the composer's scene matrix, the calibration CGC, encode
// gamma 2.2) into the one 17x17x17 LUT of the DQE's CGC stage, produces the
// matching degamma, and keeps generated CGCs in a least-recently-used cache.
//
// The combiner has no lock: every operation runs under the owning pipeline's
// lock.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

#include "common/lumetra_3dlut.h"
#include "common/lumetra_generic_intf.h"
#include "kest/pipeline/kest_cgc_aio_cache.h"
#include "stages/marl/lumetra_marl_intf.h"
#include "stages/marl/marl_cgc.h"
#include "stages/marl/marl_matrix.h"
#include "stages/tavo/lumetra_tavo_intf.h"
#include "stages/tavo/tavo_seg_flex_lut_stage.h"

namespace lumetra::kest {

// The process-wide settings of the combiners.
struct CgcAioSettings {
  // "debug.hwc.cgc_aio_cache.enable".
  bool cache_enabled = true;
  // "debug.hwc.3dlut_matrix_delta_threshold": a non-identity scene matrix is
  // adopted only when an element moves by more than this.
  float matrix_delta_threshold = 0.01f;

  bool operator==(const CgcAioSettings&) const = default;
};

// The threshold property's value: the number strtof reads at the start of
// `value` when it reads one and it lies in [0, 1] (text after it is
// ignored); otherwise, and for an empty value, 0.01.
float ParseMatrixDeltaThreshold(const std::string& value);
// Reads both properties now.
CgcAioSettings ReadCgcAioSettings();
// The settings read once when the library is loaded.
const CgcAioSettings& CgcAioProcessSettings();

template <typename Intf>
class KestCgcAio {
 public:
  using CgcConfigType = ILumetraMARL::IDqeData::ICgcData::CgcConfigType;
  using CgcPtr = std::shared_ptr<const CgcConfigType>;
  using DegammaConfigType =
      typename Intf::template FlexSegLutConfigType<uint32_t, uint32_t, Intf::kFlexSegLutMaxSegments,
                                                   129>;
  using DegammaStage = tavo::TavoSegFlexLutStage<ILumetraGeneric::DisplayStage<DegammaConfigType>>;
  using RegammaConfigType = typename Intf::IDqeData::IRegammaLutData::RegammaConfigType;
  using LmConfigType = ILumetraMARL::MatrixConfigType<uint16_t, 3>;
  using LmStage = marl::MarlMatrix<ILumetraGeneric::DisplayStage<LmConfigType>>;
  using Lut = colormath::Lut3d<float, 17>;
  using Matrix = std::array<float, 16>;
  using CgcAioCacheKey = kest::CgcAioCacheKey;
  using CgcAioCacheKeyHasher = kest::CgcAioCacheKeyHasher;
  using CgcAioCacheKeyEqual = kest::CgcAioCacheKeyEqual;
  using CgcAioCacheManager = kest::CgcAioCacheManager;

  static constexpr uint32_t kGammaIo = 0;
  static constexpr uint32_t kLinearIo = 1;
  static constexpr Matrix kIdentity = kIdentityMatrix4x4;

  // The inputs of the pipeline's regamma combination.
  struct RegammaInputs {
    std::shared_ptr<const RegammaConfigType> calibration;
    std::shared_ptr<const RegammaConfigType> grey_tracking;
    std::shared_ptr<const RegammaConfigType> lhbm;
    std::shared_ptr<const RegammaConfigType> refresh_rate;
  };

  // Both matrices the identity, no inputs, an empty cache, the degamma-2.2
  // LUT built (on the 3D-LUT pool when it is free). The pipeline builds its
  // combiner in kGammaIo; any mode other than kGammaIo and kLinearIo makes
  // every generation fail with -22.
  explicit KestCgcAio(uint32_t mode = kGammaIo,
                      const CgcAioSettings& settings = CgcAioProcessSettings());
  KestCgcAio(const KestCgcAio&) = delete;
  KestCgcAio& operator=(const KestCgcAio&) = delete;

  // Releases every input and output (degamma, linear matrix, CGCs, regamma)
  // and the cache's entries, sets the scene matrix and the colour-space
  // matrix (derived from the released linear-matrix inputs) to the identity,
  // clears the linear-ready flag and marks the combiner dirty, so the next
  // frame generates what a new combiner would. The LUTs and the mode stay.
  void Reset();
  // The mode (kGammaIo or kLinearIo); the caller resets the combiner when
  // it changes, so that no input or output of the other mode is kept.
  void SetMode(uint32_t mode) { mode_ = mode; }

  // Input updates of the pipeline's CGC update, called in this order before
  // EnableCgcAio. An input equal (same object) to the stored one changes
  // nothing; a new one is stored, converted into its normalised LUT and
  // marks the combiner dirty.
  //
  // The pre-combined CGC (adaptive composed with calibration). Always 0.
  int SetCgcConfig(const marl::MarlCgc& stage, CgcPtr cgc_config);
  // The adaptive and comfort-view CGCs; a change of either rebuilds the
  // degamma-2.2 LUT composed with them. 0, or the status of a failed
  // composition, after which neither input is held (the next call with them
  // retries).
  int SetPreLmCgcs(const marl::MarlCgc& stage, CgcPtr pre_lm, CgcPtr comfort_view);
  // The calibration CGC. Always 0.
  int SetPostLmCgc(const marl::MarlCgc& stage, CgcPtr post_lm);

  // The linear-matrix inputs, at most one of them set; the colour-space
  // matrix becomes the chosen one in the composer's layout (the identity
  // when neither is set) and a change of it marks the combiner dirty. 0, or
  // -22 with an ERROR line when both are set (nothing changed).
  int SetLinearMatrix(const LmStage& stage, std::shared_ptr<const LmConfigType> lm_default,
                      const LmConfigType* lm_runtime);
  // Hands over the composer's colour matrix. The identity is adopted when
  // the stored matrix is not the identity; any other matrix only when one of
  // its elements differs from the stored one by more than the threshold.
  // An adopted matrix marks the combiner dirty. Returns whether it was
  // adopted.
  bool SetSceneMatrix(const Matrix& matrix);
  // Set by the pipeline's update; a change marks the combiner dirty.
  void SetLinearReady(bool ready);

  // Chooses the CGC stage's configuration. `gamma22_factory` is the
  // calibration CGC of the gamma-2.2 target when the pipeline's gamma-2.2
  // 3D-LUT setting is on. The stage takes, in this order of precedence:
  // - in kGammaIo, that factory CGC when both matrices are the identity and
  //   no adaptive or comfort-view CGC is set (a factory CGC in another mode
  //   is refused with -22);
  // - in kLinearIo, when no comfort-view CGC is held: without the
  //   linear-ready flag the calibration CGC (-22 when there is none), with
  //   it and an identity scene matrix the pre-combined CGC (-22 when there
  //   is none);
  // - otherwise the generated CGC: when the combiner is dirty it is taken
  //   from the cache or generated (a failure is returned and the combiner
  //   stays dirty); -2 when there is none.
  // The stage is enabled and its record marked dirty when its configuration
  // pointer changed, it was off, or the configuration was just produced.
  // On failure the stage is left as it was.
  int EnableCgcAio(marl::MarlCgc& stage, CgcPtr gamma22_factory);

  // Generation in the two modes into a new output configuration (with the
  // cache disabled an existing output is overwritten). 0, or the status of
  // the failing step after ERROR lines, the output left as it was. The
  // linear one composes the adaptive CGC, the comfort-view CGC and the scene
  // matrix (each when there is one) with the calibration CGC, which it
  // needs; it refuses (-22) when none of the three is to be applied.
  template <typename CgcStage>
  int UpdateGammaCgcAio(const CgcStage& stage);
  template <typename CgcStage>
  int UpdateLinearCgcAio(const CgcStage& stage);

  // The degamma for the gamma-2.2 CGC: the chosen input (default, else
  // runtime; both set is -22) with its outputs raised to the power 1/2.2,
  // recomputed when an input changed. The degamma stage then takes the
  // result (dirty when an input changed) and is enabled. With both inputs
  // empty nothing happens and 0 is returned. -22 outside kGammaIo, -2 when
  // no degamma was generated, -12 when it cannot be allocated, or a
  // conversion status; on failure the stage is left as it was and the
  // inputs are not recorded, so the next call retries.
  int UpdateAndEnableDegammaLut(DegammaStage& stage,
                                std::shared_ptr<const DegammaConfigType> degamma_default,
                                const DegammaConfigType* degamma_runtime);

  // Appends the combiner's block (mode, cache statistics and, when verbose,
  // every cache entry), then sets the cache's hit and miss counts and the
  // process-wide hash and compare counts to zero.
  void Dump(std::string& out, bool verbose);
  // "kGammaIo", "kLinearIo" or "unknown".
  static const char* ModeName(uint32_t mode);

  uint32_t Mode() const { return mode_; }
  bool Dirty() const { return dirty_; }
  bool LinearReady() const { return linear_ready_; }
  const Matrix& ColorspaceMatrix() const { return colorspace_matrix_; }
  const Matrix& SceneMatrix() const { return scene_matrix_; }
  const CgcAioSettings& Settings() const { return settings_; }
  const CgcAioCacheManager& Cache() const { return cache_; }
  const Lut& Degamma2p2() const { return degamma2p2_; }
  const Lut& DegammaPreLmCv() const { return degamma_pre_lm_cv_; }
  const CgcPtr& CgcConfig() const { return cgc_config_; }
  const CgcPtr& PreLmCgc() const { return cgc_pre_lm_; }
  const CgcPtr& ComfortViewCgc() const { return cgc_comfort_view_; }
  const CgcPtr& PostLmCgc() const { return cgc_post_lm_; }
  const std::shared_ptr<CgcConfigType>& CgcAio() const { return cgc_aio_; }
  const std::shared_ptr<DegammaConfigType>& DegammaAio() const { return degamma_aio_; }
  const std::shared_ptr<const DegammaConfigType>& DegammaDefault() const {
    return degamma_default_;
  }
  const DegammaConfigType* DegammaRuntime() const { return degamma_runtime_; }
  const std::shared_ptr<const LmConfigType>& LmDefault() const { return lm_default_; }
  const LmConfigType* LmRuntime() const { return lm_runtime_; }
  // The regamma combination's inputs and output, kept for the pipeline.
  RegammaInputs& Regamma() { return regamma_; }
  std::shared_ptr<RegammaConfigType>& RegammaAio() { return regamma_aio_; }

 private:
  // One input CGC: a new object is held, converted into `norm` and marks
  // the combiner dirty.
  int StoreInput(const marl::MarlCgc& stage, CgcPtr input, CgcPtr& held, Lut& norm,
                 const char* what);
  template <typename CgcStage>
  int Generate(const CgcStage& stage);
  // Fills the output from `lut`: a new configuration with the cache
  // enabled or without an output, the existing one otherwise.
  template <typename CgcStage>
  int PopulateOutput(const CgcStage& stage, const Lut& lut, const char* failure);

  CgcAioSettings settings_;
  CgcAioCacheManager cache_;
  std::shared_ptr<const DegammaConfigType> degamma_default_;
  const DegammaConfigType* degamma_runtime_ = nullptr;
  std::shared_ptr<const LmConfigType> lm_default_;
  const LmConfigType* lm_runtime_ = nullptr;
  Matrix colorspace_matrix_ = kIdentity;
  Matrix scene_matrix_ = kIdentity;
  CgcPtr cgc_config_;
  RegammaInputs regamma_;
  Lut degamma2p2_;
  Lut cgc_config_norm_;
  Lut cgc_pre_lm_norm_;
  Lut cgc_cv_norm_;
  Lut cgc_post_lm_norm_;
  Lut degamma_pre_lm_cv_;
  // Where a generation builds its chain.
  Lut work_;
  CgcPtr cgc_pre_lm_;
  CgcPtr cgc_comfort_view_;
  CgcPtr cgc_post_lm_;
  std::shared_ptr<DegammaConfigType> degamma_aio_;
  std::shared_ptr<CgcConfigType> cgc_aio_;
  std::shared_ptr<RegammaConfigType> regamma_aio_;
  bool dirty_ = false;
  uint32_t mode_;
  bool linear_ready_ = false;
};

extern template class KestCgcAio<ILumetraTavo>;

}  // namespace lumetra::kest
