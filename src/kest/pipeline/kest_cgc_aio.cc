/*
 * Folds the colour steps of a frame into one 3D LUT and installs it on the CGC stage, with a
 * matching degamma LUT in gamma mode. The setters hold the inputs, keep normalised copies of the
 * CGCs and raise a shared dirty flag when something changed. EnableCgcAio then installs a stored
 * CGC that already covers the chain, or takes the combined one from the cache or generates it. The
 * setters therefore have to run before EnableCgcAio in a frame. Gamma mode wraps the chain in a
 * 2.2 decode and encode; linear mode combines linear values directly.
 */
#include "kest/pipeline/kest_cgc_aio.h"

#include <android-base/logging.h>
#include <android-base/properties.h>
#include <android-base/stringprintf.h>

#include <cmath>
#include <cstdlib>
#include <new>
#include <utility>

#include "platform/trace.h"

namespace lumetra::kest {
namespace {

constexpr float kDefaultMatrixDeltaThreshold = 0.01f;

float Decode2p2(float x) { return powf(x, 2.2f); }
// The exponent is 1/2.2 in double precision, converted at each call.
constexpr float kEncodeExponent = static_cast<float>(1.0 / 2.2);
float Encode2p2(float x) { return powf(x, kEncodeExponent); }

// An element of the composer's matrix moved: by more than the threshold, or
// it became or stopped being a NaN.
bool Moved(float now, float before, float threshold) {
  // A NaN makes the comparison below false, so a change into or out of NaN has to be caught first.
  // Two NaNs count as unmoved, and so does a difference of exactly the threshold.
  if (std::isnan(now) != std::isnan(before)) return true;
  return std::fabs(now - before) > threshold;
}

// Points the stage's record at `config` and enables it (unless forced off).
// The record is marked dirty when its pointer changed, it was off, or the
// configuration was just produced.
template <typename Stage, typename Ptr>
void Install(Stage& stage, Ptr config, bool produced) {
  // Read before SetEnable below, which would hide that the stage had been off.
  const bool was_off = !stage.Record().enable;
  bool changed = false;
  stage.SetConfig(typename Stage::ConfigPtr(std::move(config)), changed);
  // The pointer alone is not enough: with the cache disabled a new result is written into the same
  // object, and only `produced` tells that its content changed.
  if (changed || produced || was_off) stage.MarkDirty();
  stage.SetEnable(true);
}

// Node (r, g, b) holds (r/16, g/16, b/16).
const colormath::Lut3d<float, 17>& IdentityLut() {
  // Built on first use and shared; it gives the linear chain a start when a matrix is its first
  // step.
  static const colormath::Lut3d<float, 17> lut([](float v) { return v; });
  return lut;
}

template <typename Lut>
int Normalise(const marl::MarlCgc& stage, const marl::CgcConfigType& config, Lut& lut,
              const char* what) {
  LOG(DEBUG) << what;
  return stage.OutputToNormalizedLut3d(config, lut);
}

}  // namespace

// A leading number is enough: "0.05x" gives 0.05, while "x" and "1.5" give the default 0.01.
float ParseMatrixDeltaThreshold(const std::string& value) {
  if (value.empty()) return kDefaultMatrixDeltaThreshold;
  const char* begin = value.c_str();
  char* end = nullptr;
  const float v = std::strtof(begin, &end);
  // The range test is negated so that a parsed NaN, which fails both comparisons, also ends in the
  // default.
  if (end == begin || !(v >= 0.0f && v <= 1.0f)) return kDefaultMatrixDeltaThreshold;
  return v;
}

CgcAioSettings ReadCgcAioSettings() {
  CgcAioSettings settings;
  settings.cache_enabled = android::base::GetBoolProperty("debug.hwc.cgc_aio_cache.enable", true);
  settings.matrix_delta_threshold = ParseMatrixDeltaThreshold(
      android::base::GetProperty("debug.hwc.3dlut_matrix_delta_threshold", ""));
  return settings;
}

// The first call fixes the settings for the life of the process; changing either property later
// has no effect on what this returns.
const CgcAioSettings& CgcAioProcessSettings() {
  static const CgcAioSettings settings = ReadCgcAioSettings();
  return settings;
}

namespace {
// Reads the settings when the library is loaded.
[[maybe_unused]] const CgcAioSettings& g_loaded_settings = CgcAioProcessSettings();
}  // namespace

// The decode table is computed once here because every gamma chain starts from it, directly or
// through degamma_pre_lm_cv_. A node at 8/16 holds about 0.2176, which is 0.5 to the power 2.2.
template <typename Intf>
KestCgcAio<Intf>::KestCgcAio(uint32_t mode, const CgcAioSettings& settings)
    : settings_(settings), degamma2p2_(Lut::Function(Decode2p2)), mode_(mode) {}

template <typename Intf>
const char* KestCgcAio<Intf>::ModeName(uint32_t mode) {
  switch (mode) {
    case kGammaIo:
      return "kGammaIo";
    case kLinearIo:
      return "kLinearIo";
    default:
      return "unknown";
  }
}

// Releases the inputs and results and puts the matrices and the linear-ready flag back to their
// neutral values. The normalised LUTs may keep old content, since each is read only while the
// configuration it came from is held.
template <typename Intf>
void KestCgcAio<Intf>::Reset() {
  degamma_default_.reset();
  degamma_runtime_ = nullptr;
  lm_default_.reset();
  lm_runtime_ = nullptr;
  cgc_config_.reset();
  regamma_ = RegammaInputs{};
  cgc_pre_lm_.reset();
  cgc_comfort_view_.reset();
  cgc_post_lm_.reset();
  degamma_aio_.reset();
  cgc_aio_.reset();
  regamma_aio_.reset();
  scene_matrix_ = kIdentity;
  // Derived from the linear-matrix inputs just released: a frame that brings
  // none must not combine the old matrix.
  colorspace_matrix_ = kIdentity;
  linear_ready_ = false;
  // Entries generated before the reset must not come back after it, and the
  // next frame must generate even when it brings no input at all.
  cache_.Clear();
  dirty_ = true;
}

// Inputs are compared by pointer, so changed values have to arrive in a new configuration object;
// the same pointer is taken as unchanged and costs no conversion.
template <typename Intf>
int KestCgcAio<Intf>::StoreInput(const marl::MarlCgc& stage, CgcPtr input, CgcPtr& held, Lut& norm,
                                 const char* what) {
  if (input == held) return 0;
  held = std::move(input);
  if (held) {
    const int status = Normalise(stage, *held, norm, what);
    if (status != 0) {
      // Forgetting the input keeps the half-written LUT from being used and lets the next call
      // with the same pointer convert it again instead of returning early.
      held.reset();
      return status;
    }
  }
  // A null input gets here too, because removing a CGC changes the chain as much as adding one.
  dirty_ = true;
  return 0;
}

// This CGC holds the adaptive and the calibration CGC in one. Gamma generation uses it to save a
// combination, and linear mode can install it as it is.
template <typename Intf>
int KestCgcAio<Intf>::SetCgcConfig(const marl::MarlCgc& stage, CgcPtr cgc_config) {
  return StoreInput(stage, std::move(cgc_config), cgc_config_, cgc_config_norm_,
                    "Convert cgc config to norm");
}

// Prepares degamma_pre_lm_cv_, the decode followed by whichever of the two CGCs are given. Both
// are compared together because they share that LUT, so a change of either rebuilds it from the
// decode. The prepared LUT serves only an identity colourspace matrix, since any other matrix
// belongs between the decode and these CGCs.
template <typename Intf>
int KestCgcAio<Intf>::SetPreLmCgcs(const marl::MarlCgc& stage, CgcPtr pre_lm, CgcPtr comfort_view) {
  if (pre_lm == cgc_pre_lm_ && comfort_view == cgc_comfort_view_) return 0;
  cgc_pre_lm_ = std::move(pre_lm);
  cgc_comfort_view_ = std::move(comfort_view);
  // The inputs now differ from what was generated for, whatever happens
  // below.
  dirty_ = true;
  int status = 0;
  const char* failure = nullptr;
  if (cgc_pre_lm_) {
    status =
        Normalise(stage, *cgc_pre_lm_, cgc_pre_lm_norm_, "Convert cgc pre linear matrix to norm");
    if (status == 0) status = degamma2p2_.Combine(cgc_pre_lm_norm_, degamma_pre_lm_cv_);
    if (status != 0) failure = "failed to combine degamma 2p2 and cgc_pre_lm";
  }
  if (status == 0 && cgc_comfort_view_) {
    status = Normalise(stage, *cgc_comfort_view_, cgc_cv_norm_,
                       "Convert cgc pre linear matrix cv to norm");
    if (status == 0) {
      // With an adaptive CGC held, the source and the output are the same LUT, so Combine has to
      // allow that.
      const Lut& first = cgc_pre_lm_ ? degamma_pre_lm_cv_ : degamma2p2_;
      status = first.Combine(cgc_cv_norm_, degamma_pre_lm_cv_);
    }
    if (status != 0) {
      failure = cgc_pre_lm_ ? "failed to combine degamma 2p2 and cgc_cv"
                            : "failed to combine degamma 2p2 and cgc_pre_lm_comfort_view";
    }
  }
  // With both inputs gone the LUT goes back to the bare decode, so nothing of an earlier comfort
  // view remains in it.
  if (status == 0 && !cgc_pre_lm_ && !cgc_comfort_view_) degamma_pre_lm_cv_ = degamma2p2_;
  if (status != 0) {
    LOG(ERROR) << failure << " error: " << status;
    // The composed LUT is incomplete: hold neither input, so that the next
    // call with them builds it again.
    cgc_pre_lm_.reset();
    cgc_comfort_view_.reset();
    return status;
  }
  return 0;
}

template <typename Intf>
int KestCgcAio<Intf>::SetPostLmCgc(const marl::MarlCgc& stage, CgcPtr post_lm) {
  return StoreInput(stage, std::move(post_lm), cgc_post_lm_, cgc_post_lm_norm_,
                    "Convert cgc post lm to norm");
}

// Two sources at once give -22 before anything is stored, so the earlier matrix stays in force; no
// source means the identity. The converted matrix is compared, not the pointers: an equal matrix
// in a new object triggers no generation, and a runtime configuration rewritten in place is still
// noticed. The runtime pointer is borrowed, not owned.
template <typename Intf>
int KestCgcAio<Intf>::SetLinearMatrix(const LmStage& stage,
                                      std::shared_ptr<const LmConfigType> lm_default,
                                      const LmConfigType* lm_runtime) {
  if (lm_default && lm_runtime != nullptr) {
    LOG(ERROR) << "LM error: both default and runtime configured";
    return -22;
  }
  lm_default_ = std::move(lm_default);
  lm_runtime_ = lm_runtime;
  Matrix m = kIdentity;
  const LmConfigType* chosen = lm_default_ ? lm_default_.get() : lm_runtime_;
  if (chosen != nullptr) stage.OutputToHalMatrix(*chosen, m);
  if (m != colorspace_matrix_) {
    colorspace_matrix_ = m;
    dirty_ = true;
  }
  return 0;
}

// Returns whether the held matrix changed. The comparison is with the last accepted matrix, not
// the last one offered, so slow drift adds up: at threshold 0.01, an element moving by 0.004 a
// call is ignored at 0.004 and 0.008 and accepted at 0.012.
template <typename Intf>
bool KestCgcAio<Intf>::SetSceneMatrix(const Matrix& matrix) {
  // The identity bypasses the threshold. Otherwise a fade could stop just short of it, and
  // EnableCgcAio would keep generating where a stored CGC would do.
  if (IsIdentity4x4(matrix)) {
    if (IsIdentity4x4(scene_matrix_)) return false;
    scene_matrix_ = kIdentity;
    dirty_ = true;
    return true;
  }
  bool moved = false;
  for (size_t i = 0; i < matrix.size() && !moved; ++i) {
    moved = Moved(matrix[i], scene_matrix_[i], settings_.matrix_delta_threshold);
  }
  if (!moved) return false;
  scene_matrix_ = matrix;
  dirty_ = true;
  return true;
}

// The flag helps decide whether a stored CGC suffices, but it does not alter the values of a
// generated LUT, so the cache key can leave it out.
template <typename Intf>
void KestCgcAio<Intf>::SetLinearReady(bool ready) {
  if (ready == linear_ready_) return;
  linear_ready_ = ready;
  dirty_ = true;
}

// Tries the cheapest source first: the factory CGC, then a stored linear CGC, then the generated
// one. The stored paths leave dirty_ as it is, so changes made meanwhile still cause a generation
// once the combined LUT is needed. A missing or misplaced CGC gives -22 and leaves the stage
// untouched.
template <typename Intf>
int KestCgcAio<Intf>::EnableCgcAio(marl::MarlCgc& stage, CgcPtr gamma22_factory) {
  if (gamma22_factory) {
    if (mode_ != kGammaIo) {
      LOG(ERROR) << "Invalid gamma22 factory cgc in linear 3d lut mode";
      return -22;
    }
    // The factory CGC holds the calibration alone: it stands for the whole
    // chain only when nothing else is to be applied.
    if (IsIdentity4x4(colorspace_matrix_) && IsIdentity4x4(scene_matrix_) && !cgc_pre_lm_ &&
        !cgc_comfort_view_) {
      LOG(DEBUG) << "use factory gamma space cgc";
      // Stored CGCs are not rewritten here, so a new pointer or a stage that was off is reason
      // enough to mark the record dirty.
      Install(stage, std::move(gamma22_factory), false);
      return 0;
    }
  } else if (mode_ == kLinearIo && !cgc_comfort_view_) {
    // A stored CGC stands for the whole chain only when no comfort view is
    // to be applied; the linear-matrix stage carries the scene matrix while
    // the linear-ready flag is clear.
    if (!linear_ready_) {
      LOG(DEBUG) << "use factory linear 3d lut";
      if (!cgc_post_lm_) {
        LOG(ERROR) << "factory linear 3d lut missing";
        return -22;
      }
      Install(stage, cgc_post_lm_, false);
      return 0;
    }
    // With no scene matrix to insert, the adaptive and calibration CGCs are adjacent, and the
    // pre-combined CGC is the whole chain.
    if (IsIdentity4x4(scene_matrix_)) {
      LOG(DEBUG) << "use pre-combined cgc";
      if (!cgc_config_) {
        LOG(ERROR) << "pre-combined cgc missing";
        return -22;
      }
      Install(stage, cgc_config_, false);
      return 0;
    }
  }

  bool produced = false;
  if (dirty_) {
    if (settings_.cache_enabled) {
      const CgcAioCacheKey key(colorspace_matrix_, scene_matrix_, cgc_config_, cgc_pre_lm_,
                               cgc_comfort_view_, cgc_post_lm_);
      if (std::shared_ptr<CgcConfigType> cached = cache_.Get(key)) {
        cgc_aio_ = std::move(cached);
      } else {
        // A failure returns with dirty_ still set, so the next call tries again even if no input
        // changes, and the stage keeps its present configuration.
        const int status = Generate(stage);
        if (status != 0) {
          LOG(ERROR) << "failed to generate cgc_aio"
                     << " error: " << status;
          return status;
        }
        cache_.Set(key, cgc_aio_);
      }
    } else {
      const int status = Generate(stage);
      if (status != 0) {
        LOG(ERROR) << "failed to generate cgc_aio"
                   << " error: " << status;
        return status;
      }
    }
    dirty_ = false;
    // Set after a cache hit as well, so the record is marked dirty even if the cache returns the
    // object already installed.
    produced = true;
  }
  if (!cgc_aio_) {
    LOG(ERROR) << "cgc_aio is not generated";
    return -2;
  }
  Install(stage, cgc_aio_, produced);
  return 0;
}

template <typename Intf>
template <typename CgcStage>
int KestCgcAio<Intf>::Generate(const CgcStage& stage) {
  switch (mode_) {
    case kGammaIo:
      return UpdateGammaCgcAio(stage);
    case kLinearIo:
      return UpdateLinearCgcAio(stage);
    default:
      return -22;
  }
}

// Converts the finished chain to the stage's format and makes it the current result; -12 when no
// memory is left, otherwise the stage's status.
template <typename Intf>
template <typename CgcStage>
int KestCgcAio<Intf>::PopulateOutput(const CgcStage& stage, const Lut& lut, const char* failure) {
  std::shared_ptr<CgcConfigType> out = cgc_aio_;
  // With the cache on, the current object may also belong to a cache entry, and writing into it
  // would change the result stored under another key. Each generation then gets its own object;
  // with the cache off the one object is reused.
  if (settings_.cache_enabled || !out) {
    try {
      out = std::make_shared<CgcConfigType>();
    } catch (const std::bad_alloc&) {
      return -12;
    }
  }
  LOG(DEBUG) << "convert to HW";
  const int status = stage.PopulateFromNormalizedLut3d(*out, lut);
  if (status != 0) {
    LOG(ERROR) << failure << " error: " << status;
    return status;
  }
  cgc_aio_ = std::move(out);
  return 0;
}

// Combines the gamma-mode chain, whose input and output are both 2.2-encoded. The branches differ
// in how many steps they can take ready-made. For example, with a colourspace matrix, an adaptive
// CGC, the pre-combined CGC and no scene matrix, the chain is decode, matrix, pre-combined CGC,
// encode: the adaptive and calibration CGCs cost one combination instead of two.
template <typename Intf>
template <typename CgcStage>
int KestCgcAio<Intf>::UpdateGammaCgcAio(const CgcStage& stage) {
  platform::TraceSection trace("UpdateGammaCgcAio");
  LOG(DEBUG) << "Generate gamma_cgc_aio: enter";
  const bool m_identity = IsIdentity4x4(colorspace_matrix_);
  const bool s_identity = IsIdentity4x4(scene_matrix_);
  const bool has_pre_lm = cgc_pre_lm_ != nullptr;
  const bool has_cv = cgc_comfort_view_ != nullptr;
  const bool has_post_lm = cgc_post_lm_ != nullptr;

  // The chain so far; every step writes work_.
  const Lut* cur = &degamma2p2_;
  const auto then_lut = [this, &cur](const Lut& next, const char* failure) {
    // Only the first step reads a held LUT; later ones read and write work_, so the inputs stay
    // intact for the next generation. The chain moves on to work_ even after a failure, which is
    // why callers test the status before adding a step.
    const int status = cur->Combine(next, work_);
    cur = &work_;
    if (status != 0) LOG(ERROR) << failure << " error: " << status;
    return status;
  };
  const auto then_matrix = [this, &cur](const Matrix& m) {
    cur->Combine(m, work_);
    cur = &work_;
  };

  int status = 0;
  if (has_pre_lm || has_cv) {
    // Decode, linear matrix, adaptive CGC, comfort-view CGC, scene matrix,
    // calibration CGC.
    if (!has_post_lm) LOG(WARNING) << "no post-LM cgc, device not calibrated?";
    // Without a matrix after the decode, the LUT from SetPreLmCgcs already contains the adaptive
    // and comfort-view CGCs. The steps below that require !m_identity are skipped then, as they
    // would apply those CGCs twice.
    if (m_identity) {
      cur = &degamma_pre_lm_cv_;
    } else {
      LOG(DEBUG) << "combining colorspace matrix";
      then_matrix(colorspace_matrix_);
    }
    // An adaptive CGC is certain to be present in this branch, and nothing separates it from the
    // calibration CGC, so the pre-combined CGC can replace the pair.
    if (s_identity && !has_cv) {
      if (!m_identity && cgc_config_ && has_post_lm) {
        // The pre-combined CGC holds the adaptive and the calibration CGC.
        LOG(DEBUG) << "combining cgc_config_";
        status = then_lut(cgc_config_norm_, "failed to combine cgc_config_");
      } else {
        if (!m_identity) {
          if (has_post_lm) LOG(WARNING) << "no precombined { cgc_adpt --> cgc_cal }";
          LOG(DEBUG) << "combining pre-Linear Matrix cgc";
          status = then_lut(cgc_pre_lm_norm_, "failed to combine pre-LM cgc");
        }
        if (status == 0 && has_post_lm) {
          LOG(DEBUG) << "combining post-LM cgc";
          status = then_lut(cgc_post_lm_norm_, "failed to combine post-LM cgc");
        }
      }
    } else {
      if (!m_identity) {
        if (has_pre_lm) {
          LOG(DEBUG) << "combining pre-Linear Matrix cgc";
          status = then_lut(cgc_pre_lm_norm_, "failed to combine pre-Linear Matrix cgc");
        } else {
          LOG(WARNING) << "pre-LM cgc not provided";
        }
        if (status == 0 && has_cv) {
          LOG(DEBUG) << "combining pre-Linear Matrix CV cgc";
          status = then_lut(cgc_cv_norm_, "failed to combine pre-Linear Matrix CV cgc");
        }
      }
      if (status == 0) {
        LOG(DEBUG) << "combing secene matrix";
        // The scene matrix sits between the adaptive and calibration CGCs, so the pre-combined CGC
        // cannot be used on this path. When only a comfort view led here, the matrix is the
        // identity.
        then_matrix(scene_matrix_);
        if (has_post_lm) {
          LOG(DEBUG) << "combining post-LM cgc";
          status = then_lut(cgc_post_lm_norm_, "failed to combine post-LM cgc");
        }
      }
    }
  } else {
    // Neither adaptive nor comfort-view CGC: the two matrices as one, then
    // the calibration CGC.
    const Matrix n = colormath::Mat4x4Util::Mul(colorspace_matrix_, scene_matrix_);
    // Nothing lies between the two matrices here, so one product saves a pass over the LUT, and
    // matrices that cancel each other need no pass at all.
    if (!IsIdentity4x4(n)) {
      LOG(DEBUG) << "combing LM";
      then_matrix(n);
    }
    if (has_post_lm) {
      LOG(DEBUG) << "combing cgc_post_lm_norm";
      status = then_lut(cgc_post_lm_norm_, "failed to combine cgc_post_lm_norm");
    } else {
      // Generation goes on without calibration. If there is no matrix either, the result is just
      // decode and encode: 0.5 becomes about 0.2176 and then 0.5 again.
      LOG(WARNING) << "no post-LM cgc";
    }
  }
  if (status != 0) return status;

  LOG(DEBUG) << "combing oetf gamma 2p2";
  // The chain may still be the shared decode table at this point; writing to work_ keeps that
  // table unchanged.
  cur->CombinePower(kEncodeExponent, work_);
  status = PopulateOutput(stage, work_, "failed to populate cgc_aio");
  if (status != 0) return status;
  LOG(DEBUG) << "Generate cgc_aio: exit";
  return 0;
}

// Combines the linear-mode chain, which has no decode or encode and leaves the colourspace matrix
// out. The calibration CGC is mandatory here, whereas gamma mode only warns without it. A null
// `cur` means that no step has been taken yet.
template <typename Intf>
template <typename CgcStage>
int KestCgcAio<Intf>::UpdateLinearCgcAio(const CgcStage& stage) {
  platform::TraceSection trace("UpdateLinearCgcAio");
  LOG(DEBUG) << "Generate linear_cgc_aio: enter";
  // Nothing to combine: a stored CGC is installed instead (EnableCgcAio).
  if ((!linear_ready_ || IsIdentity4x4(scene_matrix_)) && !cgc_comfort_view_) {
    LOG(ERROR) << "invalid linear_cgc_aio update";
    return -22;
  }
  if (!cgc_post_lm_) {
    LOG(ERROR) << "missing calibration 3d lut";
    return -22;
  }
  // The adaptive CGC, the comfort-view CGC and the scene matrix, each when
  // there is one, then the calibration CGC.
  const Lut* cur = cgc_pre_lm_ ? &cgc_pre_lm_norm_ : nullptr;
  if (cgc_comfort_view_) {
    if (cur == nullptr) {
      // A single CGC is used where it lies; work_ is written only once two steps have to be
      // combined.
      cur = &cgc_cv_norm_;
    } else {
      LOG(DEBUG) << "combining pre-Linear Matrix cgcs Adaptive & CV";
      const int status = cur->Combine(cgc_cv_norm_, work_);
      if (status != 0) {
        LOG(ERROR) << "failed to combine pre-Linear Matrix cgc"
                   << " error: " << status;
        return status;
      }
      cur = &work_;
    }
  }
  // A matrix needs a LUT to act on, so a chain that is still empty starts from the identity, whose
  // node at 8/16 passes 0.5 into the matrix.
  if (!IsIdentity4x4(scene_matrix_)) {
    (cur != nullptr ? *cur : IdentityLut()).Combine(scene_matrix_, work_);
    cur = &work_;
  }
  int status = cur != nullptr ? cur->Combine(cgc_post_lm_norm_, work_) : 0;
  if (cur == nullptr) work_ = cgc_post_lm_norm_;
  if (status != 0) {
    LOG(ERROR) << "failed to combine cal 3d lut"
               << " error: " << status;
    return status;
  }
  status = PopulateOutput(stage, work_, "failed to populate linear_cgc_aio");
  if (status != 0) return status;
  LOG(DEBUG) << "Generate linear_cgc_aio: exit";
  return 0;
}

template <typename Intf>
int KestCgcAio<Intf>::UpdateAndEnableDegammaLut(
    DegammaStage& stage, std::shared_ptr<const DegammaConfigType> degamma_default,
    const DegammaConfigType* degamma_runtime) {
  if (mode_ != kGammaIo) {
    LOG(WARNING) << "degamma aio is only used in kGammaIo mode, mode: " << ModeName(mode_);
    return -22;
  }
  bool changed = false;
  if (degamma_default != degamma_default_) {
    degamma_default_ = std::move(degamma_default);
    changed = true;
  }
  if (degamma_runtime != degamma_runtime_) {
    degamma_runtime_ = degamma_runtime;
    changed = true;
  }
  // A failure forgets the inputs, so the next call sees them as new.
  const auto fail = [this](int status) {
    degamma_default_.reset();
    degamma_runtime_ = nullptr;
    return status;
  };
  // With no configuration the stage is left alone. The null pointers were stored above, so the
  // next configuration counts as new.
  if (!degamma_default_ && degamma_runtime_ == nullptr) return 0;
  if (degamma_default_ && degamma_runtime_ != nullptr) {
    LOG(ERROR) << "both default and runtime degamma config are not null";
    return fail(-22);
  }
  if (changed) {
    platform::TraceSection trace("UpdateDegammaAio");
    const DegammaConfigType& chosen = degamma_default_ ? *degamma_default_ : *degamma_runtime_;
    typename DegammaStage::Tf::NormLut norm;
    int status = stage.Encoder().OutputToNormalizedLut(chosen, norm);
    if (status != 0) {
      LOG(ERROR) << "failed to get norm lut from degamma config"
                 << " error: " << status;
    } else {
      // Only the outputs are encoded; the curve's input positions stay as the encoder delivered
      // them.
      for (float& y : norm.y) y = Encode2p2(y);
      // A new configuration each time: the one the stage shows is never
      // rewritten, so a failure below leaves it whole.
      std::shared_ptr<DegammaConfigType> out;
      try {
        out = std::make_shared<DegammaConfigType>();
      } catch (const std::bad_alloc&) {
        return fail(-12);
      }
      status = stage.Encoder().PopulateFromNormalizedLut(*out, norm);
      if (status != 0) {
        LOG(ERROR) << "failed to populate normalized degamma_aio"
                   << " error: " << status;
      } else {
        degamma_aio_ = std::move(out);
      }
    }
    if (status != 0) {
      LOG(ERROR) << "failed to update degamma aio"
                 << " error: " << status;
      return fail(status);
    }
  }
  if (!degamma_aio_) {
    LOG(ERROR) << "degamma_aio not generated";
    return -2;
  }
  // When the inputs are unchanged, the record is marked dirty only if the stage was off or held
  // another configuration.
  Install(stage, degamma_aio_, changed);
  return 0;
}

template <typename Intf>
void KestCgcAio<Intf>::Dump(std::string& out, bool verbose) {
  out += "\t\tCgcAio:\n";
  android::base::StringAppendF(&out, "\t\t\tMode: %s\n", ModeName(mode_));
  out += "\t\t\tCgcAioCache:\n";
  android::base::StringAppendF(
      &out,
      "\t\t\t\t Since last dump, cache size: %zu, hit %lu, miss %lu, hash times %lu, compare "
      "times %lu\n",
      cache_.Size(), static_cast<unsigned long>(cache_.Hits()),
      static_cast<unsigned long>(cache_.Misses()),
      static_cast<unsigned long>(CgcAioCacheManager::HashCount()),
      static_cast<unsigned long>(CgcAioCacheManager::CompareCount()));
  if (verbose) cache_.DumpEntries(out);
  // Clearing the counters makes each dump cover the time since the previous one. The hash and
  // compare counts belong to the whole process, so dumping one object restarts them for the others
  // too.
  cache_.ResetStats();
  CgcAioCacheManager::ResetProcessStats();
}

template class KestCgcAio<ILumetraTavo>;
// Instantiating the class does not instantiate its member templates, so each stage type needed by
// other sources has to be named here.
template int KestCgcAio<ILumetraTavo>::UpdateGammaCgcAio<marl::MarlCgc>(const marl::MarlCgc&);
template int KestCgcAio<ILumetraTavo>::UpdateLinearCgcAio<marl::MarlCgc>(const marl::MarlCgc&);

}  // namespace lumetra::kest
