// Per-panel tuning of local tone mapping (LTM): for each display mode the
// global tuning (shadow-recovery, SR, curve parameters per ambient-lux row,
// with SR intensities by display nits) and the local tuning (histogram
// switches and values, local intensities by lux and nits). It is read once
// from the panel's tuning file and turned into the control parameters of
// the LTM control algorithm before every run (UpdateLtmControlParams).
//
// Lux and nits are kept under integer keys: the value times 1000 truncated
// toward zero to unsigned 32 bits (a negative value or NaN gives 0, a value
// beyond the range the largest key). Every map is ordered by key.
#pragma once

#include <array>
#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "debug/debuggable.h"
#include "tavo/ltm/src/algorithm.h"
#include "tavo/ltm/tavo_ltm_tuning_data.pb.h"

namespace lumetra::tavo {

// The tuning and its parts are debuggable objects: copying one copies its
// data only (see debug/debuggable.h), and equality compares the data.
class TavoLtmTuningData : public android::Debuggable {
 public:
  using DispLtmControlAlgoParameters =
      ::hardware::vantix::isp::blocks::disp_ltm::disp_ltm_control_v1::DispLtmControlAlgoParameters;

  enum class Mode : uint32_t { kDefault = 0, kHdr = 1, kAod = 2, kInvalid = 3 };

  // One set of SR curves: the APL thresholds that select and blend them and
  // the four control points (x, y) of each curve.
  struct SrCurveParams : public android::Debuggable {
    std::array<uint32_t, 4> sr_apl_threshold{};
    std::array<float, 4> sr_lowlight_x{};
    std::array<float, 4> sr_lowlight_y{};
    std::array<float, 4> sr_normal_x{};
    std::array<float, 4> sr_normal_y{};
    std::array<float, 4> sr_highlight_x{};
    std::array<float, 4> sr_highlight_y{};

    // Empty when `p` is empty; otherwise `p` with every y point of the three
    // curves pulled toward its x point: y + (x - y) * (1 - intensity).
    static std::optional<SrCurveParams> Create(const std::optional<SrCurveParams>& p,
                                               float intensity);
    // Empty unless both are present; otherwise a + (b - a) * t for every
    // point and threshold (thresholds computed as reals and truncated).
    static std::optional<SrCurveParams> Create(const std::optional<SrCurveParams>& a,
                                               const std::optional<SrCurveParams>& b, float t);

    // Debug commands "UpdateAplThresholds", "UpdateLowLightX", ...; the
    // state is the thresholds and points on one line.
    void OnDebugRegister() override;
    std::string DumpState(unsigned indent) const override;

    bool operator==(const SrCurveParams& other) const;
  };

  // One lux row of the global tuning.
  struct SrCurveIntensityAtLux : public android::Debuggable {
    std::optional<SrCurveParams> sr_params;
    // Nits key -> SR intensity.
    std::map<uint32_t, float> intensities;

    // Debug getter "sr_params"; the state is the row's intensities.
    void OnDebugRegister() override;
    std::string DumpState(unsigned indent) const override;

    bool operator==(const SrCurveIntensityAtLux& other) const;
  };

  // The local tuning of a mode. An unset value leaves the control parameter
  // of the same name as it is.
  struct LtmTuningData : public android::Debuggable {
    std::optional<bool> enable_hist_offset;
    std::optional<uint32_t> hist_offset;
    std::optional<bool> enable_hist_redistribution;
    std::optional<uint32_t> hist_redistribution_ratio;
    std::optional<bool> enable_affine_grid_spatial_smooth;
    // Lux key -> nits key -> local intensity.
    std::map<uint32_t, std::map<uint32_t, float>> intensities;

    // The local intensity at (lux, nits), interpolated between lux rows on
    // a logarithmic scale and limited to [0, 1]; 1 when nothing is known
    // (no rows, no value at the rows, or a value that is not a number).
    float GetLocalIntensity(float lux, float nits) const;

    // Debug commands "EnableHistOffset", "HistOffset", "EnableHistRedist",
    // "HistRedist" and "EnableAfSmooth".
    void OnDebugRegister() override;
    std::string DumpState(unsigned indent) const override;

    bool operator==(const LtmTuningData& other) const;
  };

  // The tuning of one mode; a new one has everything unset and empty.
  struct TuningData : public android::Debuggable {
    std::optional<bool> enable_sr_curve;
    std::optional<bool> enable_local_curve;
    // Lux key -> lux row.
    std::map<uint32_t, SrCurveIntensityAtLux> global;
    LtmTuningData local;

    // The SR parameters at (lux, nits): the rows' parameters weakened by
    // their intensities (the forced one when given; none, or one that is
    // not a number, counts as 1) and interpolated between the two rows
    // around lux on a logarithmic scale. Empty without lux rows, or when
    // the rows in question carry no parameters.
    std::optional<SrCurveParams> GetGtmSrParams(float lux, float nits,
                                                std::optional<float> forced_intensity) const;

    // Debug sub-object "local", container "global" (rows by lux) and the
    // intensity, SR curve and switch commands.
    void OnDebugRegister() override;
    std::string DumpState(unsigned indent) const override;

    bool operator==(const TuningData& other) const;
  };

  using ModeMap = std::map<Mode, TuningData>;

  // The key of a lux or nits value (see the top of this file).
  static uint32_t KeyOf(float value);
  // "default", "hdr", "AOD", and "Invalid" for anything else.
  static const char* ModeName(Mode mode);
  // The mode of exactly "default", "hdr" or "AOD"; kInvalid otherwise.
  static Mode ModeFromName(std::string_view name);

  // Enabled, clean, one "default" mode with nothing set, no forced values.
  TavoLtmTuningData();
  ~TavoLtmTuningData() override;

  // Loads prefix + ".txt" (text form), or when there is none prefix + ".pb"
  // (wire form). Returns 0 when a file was loaded and also when neither
  // exists (nothing changes then); -5 for a file that cannot be read, -22
  // for one that does not parse (a text file with a string that is no valid
  // UTF-8 included, as the wire form refuses it) or, with `panel_check`,
  // whose panel_name is not `panel`; -12 when memory runs out. On success the mode map and the
  // description are replaced and the tuning is marked changed; the active
  // mode, the enable flag and the forced values stay. `panel` becomes the
  // panel name in every case. Runs before the display's frames and takes no
  // lock.
  int LoadColorData(const std::string& prefix, const std::string& panel, bool panel_check);
  // Whether prefix + ".txt" or prefix + ".pb" exists (device paths).
  static bool HasTuningFile(const std::string& prefix);

  // The mode map of a tuning message: entries under other names than the
  // three modes are skipped, absent thresholds and points stay 0.
  static ModeMap FromProto(const ::lumetra::tavo::ltm::proto::CorvoLtmTuningData& message);

  // The intensity at `nits` of a nits map, interpolated on a logarithmic
  // scale and held at the first and last entries; empty for an empty map.
  static std::optional<float> GetIntensity(const std::map<uint32_t, float>& intensities,
                                           float nits);

  // Refreshes the control parameters from the active mode's tuning (the
  // "default" mode when the active one is missing) for the ambient `lux`
  // and display `nits`, blended with the transition pair while 0 < ratio <
  // 1 (without lux rows `ratio` is the SR intensity). Does nothing while the
  // inputs stay within 0.1 of the last ones, the ratio is unchanged and the
  // tuning did not change. While the tuning is disabled, the first call
  // after a change restores the built-in defaults. Takes the tuning lock;
  // callers holding the rendering lock may call it, never the reverse.
  // Returns 0.
  int UpdateLtmControlParams(float ratio, DispLtmControlAlgoParameters& params, float lux,
                             float nits, float transition_lux, float transition_nits) const;

  // Marks the tuning changed, so that the next derivation recomputes; the
  // report goes no further.
  void NotifyStateChanged() override;

  // Debug commands (Enable, DirtyFlag, ActivateMode, ResetModeData, Desc,
  // Save, Load, ForceLocalIntensity, ForceGlobalIntensity, ForceLux,
  // ForceNits and the container "tuning_data" of the modes). A command runs
  // whole, everything below the tuning included, under the tuning lock, and
  // the tuning never has a parent. DumpState is called with the lock held.
  std::string TakeDebugAction(const std::string& name, const std::string& selector,
                              const std::string& action, const std::vector<std::string>& args,
                              android::Debuggable* parent) override;
  void OnDebugRegister() override;
  std::string DumpState(unsigned indent) const override;

  // name + ":" + the value (a bool as 0 or 1) or "n/a" when unset + "\n".
  static std::string OptionalValue2Str(std::string_view name, const std::optional<bool>& value);
  static std::string OptionalValue2Str(std::string_view name, const std::optional<uint32_t>& value);

  // Copies taken under the tuning lock.
  ModeMap Modes() const;
  std::string Description() const;
  std::string PanelName() const;
  bool IsDirty() const;

 private:
  friend struct TavoLtmTuningDataTestPeer;

  mutable std::mutex lock_;
  // Set when the tuning changed; cleared by the next derivation.
  mutable bool dirty_ = false;
  // False makes the derivation use the built-in defaults.
  bool enable_ = true;
  std::string desc_;
  std::string panel_name_;
  ModeMap modes_;
  Mode active_mode_ = Mode::kDefault;
  std::optional<float> forced_local_intensity_;
  std::optional<float> forced_global_intensity_;
  std::optional<float> forced_nits_;
  std::optional<float> forced_lux_;
  // Inputs of the last derivation.
  mutable float last_nits_ = 0.0f;
  mutable float last_lux_ = 0.0f;
  mutable float last_ratio_ = 1.0f;
};

}  // namespace lumetra::tavo
