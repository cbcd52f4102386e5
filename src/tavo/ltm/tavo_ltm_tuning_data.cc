/*
 * Loads LTM tuning files and derives the control parameters of the algorithm from them for the
 * current lux, nits and transition ratio. A file is parsed into a protobuf message, converted into
 * one tuning set per mode, and put in place of the earlier sets. Lux and nits serve as integer
 * keys in thousandths, and values between two keys are interpolated on a logarithmic scale.
 * UpdateLtmControlParams picks the set of the active mode, looks up curves and strengths, and
 * blends them during a transition. A dirty flag, raised by a load and cleared by a derivation,
 * forces new parameters even when the light stays the same.
 */
#include "tavo/ltm/tavo_ltm_tuning_data.h"

#include <android-base/logging.h>
#include <google/protobuf/text_format.h>
#include <sys/stat.h>

#include <cerrno>
#include <cmath>
#include <new>
#include <utility>

#include "common/calibration_pb_storage.h"
#include "common/proto_utf8.h"
#include "platform/device_path.h"

namespace lumetra::tavo {
namespace {

namespace ltm_proto = ::lumetra::tavo::ltm::proto;
using ControlParams = TavoLtmTuningData::DispLtmControlAlgoParameters;
using ::hardware::vantix::isp::blocks::disp_ltm::disp_ltm_control_v1::kDefaultSrHighlightX;
using ::hardware::vantix::isp::blocks::disp_ltm::disp_ltm_control_v1::kDefaultSrHighlightY;
using ::hardware::vantix::isp::blocks::disp_ltm::disp_ltm_control_v1::kDefaultSrLowlightX;
using ::hardware::vantix::isp::blocks::disp_ltm::disp_ltm_control_v1::kDefaultSrLowlightY;
using ::hardware::vantix::isp::blocks::disp_ltm::disp_ltm_control_v1::kDefaultSrNormalX;
using ::hardware::vantix::isp::blocks::disp_ltm::disp_ltm_control_v1::kDefaultSrNormalY;
using ::hardware::vantix::isp::blocks::disp_ltm::disp_ltm_control_v1::ToneMappingCurve;

// A real truncated toward zero into 0..2^32-1: NaN and negatives give 0,
// values beyond the range the largest value.
uint32_t SaturatingTruncate(double v) {
  // Written as a negated comparison so that NaN, for which every ordered comparison is false, also
  // ends here. Converting NaN or an out-of-range value to an integer would be undefined.
  if (!(v > 0.0)) return 0;
  if (v >= 4294967295.0) return UINT32_MAX;
  return static_cast<uint32_t>(v);
}

// log10 of a key, 0 for the keys 0 and 1.
double Lg(uint32_t key) { return key >= 2 ? std::log10(static_cast<double>(key)) : 0.0; }

// Position of `key` between the keys `lower` and `upper` on the logarithmic
// scale; 0 when the two keys lie within a tenth of a decade.
float LogRatio(uint32_t key, uint32_t lower, uint32_t upper) {
  // Keys 1000 and 100000 (1 and 100 lux) span two decades, so key 10000 lies at (4 - 3) / 2 = 0.5.
  // The limit below also prevents a division by zero for equal keys.
  const double span = Lg(upper) - Lg(lower);
  if (span <= 0.1) return 0.0f;
  return static_cast<float>((Lg(key) - Lg(lower)) / span);
}

// 256 * v truncated, v limited to at most 1; 0 below 0. A value that is not
// a number counts as the full strength, like a missing intensity.
uint32_t StrengthWeight(float v) {
  if (std::isnan(v)) return 256;
  if (v < 0.0f) return 0;
  // 0.5 gives 128, and 0.3 gives 76 because 76.8 is truncated.
  return static_cast<uint32_t>(256.0f * std::fmin(v, 1.0f));
}

// A switch that is neither ON nor OFF yields no value, and the derivation then leaves the matching
// parameter alone.
std::optional<bool> FromSwitch(ltm_proto::Switch s) {
  if (s == ltm_proto::ON) return true;
  if (s == ltm_proto::OFF) return false;
  return std::nullopt;
}

// The first min(4, count) points of a curve into x and y.
void FillPoints(const ltm_proto::BzCurveParams& curve, std::array<float, 4>& x,
                std::array<float, 4>& y) {
  // A curve with fewer than four points leaves the remaining entries at the values the caller's
  // arrays already hold; further points are ignored.
  for (int i = 0; i < curve.pt_size() && i < 4; ++i) {
    x[i] = curve.pt(i).x();
    y[i] = curve.pt(i).y();
  }
}

// Pulls each y towards its x, the identity line. Intensity 1 keeps the curve and 0 flattens it to
// y = x; with x 0.2, y 0.4 and intensity 0.5 the result is 0.3.
void Weaken(std::array<float, 4>& y, const std::array<float, 4>& x, float intensity) {
  for (size_t i = 0; i < 4; ++i) y[i] = y[i] + (x[i] - y[i]) * (1.0f - intensity);
}

// t = 0 gives a and t = 1 gives b, so the order of the two curves matters to callers.
void Blend(std::array<float, 4>& out, const std::array<float, 4>& a, const std::array<float, 4>& b,
           float t) {
  for (size_t i = 0; i < 4; ++i) out[i] = a[i] + (b[i] - a[i]) * t;
}

// The two forms of a tuning file, in the order they are looked for, with
// the wording of their log lines.
struct TuningFileForm {
  const char* extension;
  bool text;
  const char* errno_label;
  const char* invalid;
};
// The order decides which file wins: when both exist, the text form is read and the binary one is
// ignored.
constexpr TuningFileForm kTuningFileForms[] = {
    {".txt", true, " errno: ", "invalid text format "},
    {".pb", false, " errno:", "invalid pb format "},
};

bool Exists(const std::string& path) {
  struct stat st {};
  // A directory passes this test too; the error then comes from ReadTuningFile.
  return stat(platform::DevicePath(path).c_str(), &st) == 0;
}

// Reads the whole file at the device path `path`, of at most the
// calibration files' bound for its form; on failure returns false with the
// errno to report (EISDIR for a directory).
bool ReadTuningFile(const std::string& path, bool text, std::string* data, int* error) {
  // Cleared first, so that an old error from an unrelated call is not reported below.
  errno = 0;
  const size_t limit =
      text ? proto::kMaxTextCalibrationFileSize : proto::kMaxBinaryCalibrationFileSize;
  const int status =
      proto::storage_internal::ReadFileBounded(platform::DevicePath(path), limit, data);
  // For a failure, status -2 means the cause is in errno, while other codes carry it negated: -21
  // is reported as 21.
  if (status == 0) return true;
  *error = status == -2 ? errno : -status;
  return false;
}

}  // namespace

// Three decimals survive: 2.5 becomes 2500 and 0.0005 becomes 0. Values that truncate to the same
// key share one table entry.
uint32_t TavoLtmTuningData::KeyOf(float value) { return SaturatingTruncate(value * 1000.0f); }

const char* TavoLtmTuningData::ModeName(Mode mode) {
  switch (mode) {
    case Mode::kDefault:
      return "default";
    case Mode::kHdr:
      return "hdr";
    case Mode::kAod:
      return "AOD";
    default:
      return "Invalid";
  }
}

// The comparison is case-sensitive, so "aod" is invalid. FromProto skips entries whose name is not
// known here, so a new mode has to be added both here and in ModeName.
TavoLtmTuningData::Mode TavoLtmTuningData::ModeFromName(std::string_view name) {
  if (name == "default") return Mode::kDefault;
  if (name == "hdr") return Mode::kHdr;
  if (name == "AOD") return Mode::kAod;
  return Mode::kInvalid;
}

bool TavoLtmTuningData::SrCurveParams::operator==(const SrCurveParams& o) const {
  return sr_apl_threshold == o.sr_apl_threshold && sr_lowlight_x == o.sr_lowlight_x &&
         sr_lowlight_y == o.sr_lowlight_y && sr_normal_x == o.sr_normal_x &&
         sr_normal_y == o.sr_normal_y && sr_highlight_x == o.sr_highlight_x &&
         sr_highlight_y == o.sr_highlight_y;
}

bool TavoLtmTuningData::SrCurveIntensityAtLux::operator==(const SrCurveIntensityAtLux& o) const {
  return sr_params == o.sr_params && intensities == o.intensities;
}

bool TavoLtmTuningData::LtmTuningData::operator==(const LtmTuningData& o) const {
  return enable_hist_offset == o.enable_hist_offset && hist_offset == o.hist_offset &&
         enable_hist_redistribution == o.enable_hist_redistribution &&
         hist_redistribution_ratio == o.hist_redistribution_ratio &&
         enable_affine_grid_spatial_smooth == o.enable_affine_grid_spatial_smooth &&
         intensities == o.intensities;
}

bool TavoLtmTuningData::TuningData::operator==(const TuningData& o) const {
  return enable_sr_curve == o.enable_sr_curve && enable_local_curve == o.enable_local_curve &&
         global == o.global && local == o.local;
}

// The default mode exists from the start but has no rows. Until a file is loaded, the ratio
// therefore acts as the global intensity and the local strength is 1.
TavoLtmTuningData::TavoLtmTuningData() { modes_.emplace(Mode::kDefault, TuningData{}); }

TavoLtmTuningData::~TavoLtmTuningData() = default;

std::optional<TavoLtmTuningData::SrCurveParams> TavoLtmTuningData::SrCurveParams::Create(
    const std::optional<SrCurveParams>& p, float intensity) {
  if (!p) return std::nullopt;
  // Works on a copy, because the stored row must keep its full-strength curve for later lookups.
  // The x points and the thresholds are taken over unchanged.
  SrCurveParams out = *p;
  Weaken(out.sr_lowlight_y, out.sr_lowlight_x, intensity);
  Weaken(out.sr_normal_y, out.sr_normal_x, intensity);
  Weaken(out.sr_highlight_y, out.sr_highlight_x, intensity);
  return out;
}

std::optional<TavoLtmTuningData::SrCurveParams> TavoLtmTuningData::SrCurveParams::Create(
    const std::optional<SrCurveParams>& a, const std::optional<SrCurveParams>& b, float t) {
  if (!a || !b) return std::nullopt;
  SrCurveParams out;
  for (size_t i = 0; i < 4; ++i) {
    // Widened to double before subtracting, since an unsigned difference would wrap when the
    // second threshold is smaller. From 100 to 40 at t = 0.5 the result is 70.
    const double lo = a->sr_apl_threshold[i];
    const double hi = b->sr_apl_threshold[i];
    out.sr_apl_threshold[i] = SaturatingTruncate(lo + (hi - lo) * t);
  }
  Blend(out.sr_lowlight_x, a->sr_lowlight_x, b->sr_lowlight_x, t);
  Blend(out.sr_lowlight_y, a->sr_lowlight_y, b->sr_lowlight_y, t);
  Blend(out.sr_normal_x, a->sr_normal_x, b->sr_normal_x, t);
  Blend(out.sr_normal_y, a->sr_normal_y, b->sr_normal_y, t);
  Blend(out.sr_highlight_x, a->sr_highlight_x, b->sr_highlight_x, t);
  Blend(out.sr_highlight_y, a->sr_highlight_y, b->sr_highlight_y, t);
  return out;
}

std::optional<float> TavoLtmTuningData::GetIntensity(const std::map<uint32_t, float>& intensities,
                                                     float nits) {
  if (intensities.empty()) return std::nullopt;
  const uint32_t k = KeyOf(nits);
  // Light at or below the first key takes the first value, with no extrapolation. It also
  // guarantees that lower_bound does not return begin(), so std::prev further down is valid.
  if (k <= intensities.begin()->first) return intensities.begin()->second;
  const auto upper = intensities.lower_bound(k);
  if (upper == intensities.end()) return intensities.rbegin()->second;
  const auto lower = std::prev(upper);
  const float t = LogRatio(k, lower->first, upper->first);
  LOG(DEBUG) << "GetIntensity"
             << ": nits_ratio:" << t << " for " << lower->second << "," << upper->second;
  // With 1.0 at 1 nit and 0.5 at 100 nits, 10 nits gives t = 0.5 and an intensity of 0.75.
  return lower->second + t * (upper->second - lower->second);
}

// Interpolates in two steps: along nits within each of the two neighbouring lux rows, then between
// the two results along lux. Lux outside the table uses the nearest row alone. The result is
// limited to 0..1, and a missing or NaN result counts as full strength.
float TavoLtmTuningData::LtmTuningData::GetLocalIntensity(float lux, float nits) const {
  if (intensities.empty()) return 1.0f;
  const uint32_t k = KeyOf(lux);
  std::optional<float> v;
  if (k <= intensities.begin()->first) {
    v = GetIntensity(intensities.begin()->second, nits);
  } else if (k > intensities.rbegin()->first) {
    v = GetIntensity(intensities.rbegin()->second, nits);
  } else {
    // The key is above the first row and not above the last, so lower_bound finds a row and that
    // row has a predecessor.
    const auto upper = intensities.lower_bound(k);
    const auto lower = std::prev(upper);
    const float t = LogRatio(k, lower->first, upper->first);
    const std::optional<float> a = GetIntensity(lower->second, nits);
    const std::optional<float> b = GetIntensity(upper->second, nits);
    if (a && b) {
      LOG(DEBUG) << "GetIntensity"
                 << ": lux_ratio:" << t << " for " << *a << "," << *b;
      v = *a + t * (*b - *a);
    } else {
      // When one of the rows has no nits entries, the other one decides alone.
      v = a ? a : b;
    }
  }
  if (!v || std::isnan(*v)) return 1.0f;
  if (*v < 0.0f) return 0.0f;
  if (*v > 1.0f) return 1.0f;
  return *v;
}

std::optional<TavoLtmTuningData::SrCurveParams> TavoLtmTuningData::TuningData::GetGtmSrParams(
    float lux, float nits, std::optional<float> forced_intensity) const {
  if (global.empty()) return std::nullopt;
  // An intensity that is not a number counts as none: full strength.
  const auto intensity_of = [&](const SrCurveIntensityAtLux& row) {
    // A forced intensity replaces the table of each row, but the curves themselves still follow
    // lux.
    const float v =
        forced_intensity ? *forced_intensity : GetIntensity(row.intensities, nits).value_or(1.0f);
    return std::isnan(v) ? 1.0f : v;
  };
  const auto create = [&](const SrCurveIntensityAtLux& row) {
    return SrCurveParams::Create(row.sr_params, intensity_of(row));
  };
  const uint32_t k = KeyOf(lux);
  // Outside the table the nearest row is used alone. If it has intensities but no curve, the
  // result is empty.
  if (k <= global.begin()->first) return create(global.begin()->second);
  if (k > global.rbegin()->first) return create(global.rbegin()->second);
  const auto upper = global.lower_bound(k);
  const auto lower = std::prev(upper);
  // Each row is weakened by its own intensity first and the finished curves are blended
  // afterwards, so both the shape and the strength move gradually between the rows.
  const std::optional<SrCurveParams> a = create(lower->second);
  const std::optional<SrCurveParams> b = create(upper->second);
  if (!a) {
    LOG(WARNING) << "GetGtmSrParams"
                 << ": no sr at lux: " << lower->first / 1000;
    // With one curve missing, the neighbour's is used without blending. The division in the log
    // line turns the key back into whole lux.
    return b;
  }
  if (!b) {
    LOG(WARNING) << "GetGtmSrParams"
                 << ": no sr at lux: " << upper->first / 1000;
    return a;
  }
  return SrCurveParams::Create(a, b, LogRatio(k, lower->first, upper->first));
}

// Converts the message into tuning sets keyed by mode. Global rows are assembled from two separate
// lists, curves and intensities, which meet through the same lux key. Nothing is written to the
// object, so the caller can drop the result if the conversion throws.
TavoLtmTuningData::ModeMap TavoLtmTuningData::FromProto(
    const ltm_proto::CorvoLtmTuningData& message) {
  ModeMap modes;
  for (const auto& [name, entry] : message.tuning_data()) {
    const Mode mode = ModeFromName(name);
    if (mode == Mode::kInvalid) continue;
    TuningData& td = modes[mode];
    td.enable_local_curve = FromSwitch(entry.enable_local_curve());
    td.enable_sr_curve = FromSwitch(entry.enable_sr_curve());
    if (entry.has_global()) {
      for (const ltm_proto::SrCurveParamsPerLux& sr : entry.global().sr_curve_params()) {
        SrCurveParams params;
        if (sr.has_sr_apl_thresholds()) {
          const auto& d = sr.sr_apl_thresholds().d();
          for (int i = 0; i < d.size() && i < 4; ++i) params.sr_apl_threshold[i] = d[i];
        }
        if (sr.has_sr_lowlight()) {
          FillPoints(sr.sr_lowlight(), params.sr_lowlight_x, params.sr_lowlight_y);
        }
        if (sr.has_sr_normal()) FillPoints(sr.sr_normal(), params.sr_normal_x, params.sr_normal_y);
        if (sr.has_sr_highlight()) {
          FillPoints(sr.sr_highlight(), params.sr_highlight_x, params.sr_highlight_y);
        }
        // If two entries have the same lux key, the later curve replaces the earlier one.
        td.global[KeyOf(sr.lux())].sr_params = params;
      }
      if (entry.global().has_intensities()) {
        for (const ltm_proto::Intensity& d : entry.global().intensities().d()) {
          // Creates the row when no curve was given for this lux. Such a row has no sr_params,
          // which is why the lookups have to cope with a missing curve.
          td.global[KeyOf(d.lux())].intensities[KeyOf(d.nits())] = d.intensity();
        }
      }
    }
    if (entry.has_local()) {
      const ltm_proto::LocalTmTuningData& local = entry.local();
      td.local.enable_hist_offset = FromSwitch(local.enable_hist_offset());
      td.local.enable_hist_redistribution = FromSwitch(local.enable_hist_redistribution());
      td.local.enable_affine_grid_spatial_smooth =
          FromSwitch(local.enable_affine_grid_spatial_smooth());
      // The offset counts only when its companion flag is set; without a value the derivation
      // leaves the current parameter in place.
      td.local.hist_offset =
          local.hist_offset_valid() ? std::optional<uint32_t>(local.hist_offset()) : std::nullopt;
      td.local.hist_redistribution_ratio =
          local.hist_redistribution_raio_valid()
              ? std::optional<uint32_t>(local.hist_redistribution_ratio())
              : std::nullopt;
      if (local.has_intensities()) {
        for (const ltm_proto::Intensity& d : local.intensities().d()) {
          td.local.intensities[KeyOf(d.lux())][KeyOf(d.nits())] = d.intensity();
        }
      }
    }
  }
  return modes;
}

int TavoLtmTuningData::LoadColorData(const std::string& prefix, const std::string& panel,
                                     bool panel_check) {
  panel_name_ = panel;
  ltm_proto::CorvoLtmTuningData message;
  try {
    const TuningFileForm* form = nullptr;
    for (const TuningFileForm& f : kTuningFileForms) {
      if (Exists(prefix + f.extension)) {
        form = &f;
        break;
      }
    }
    // Having no file is not an error: the present modes stay in use and the dirty flag is not
    // raised.
    if (form == nullptr) return 0;
    const std::string path = prefix + form->extension;
    std::string data;
    int error = 0;
    if (!ReadTuningFile(path, form->text, &data, &error)) {
      LOG(ERROR) << "LoadColorData"
                 << ": failed to read from " << path << form->errno_label << error;
      return -5;
    }
    LOG(INFO) << "LoadColorData"
              << ": " << path << " successfully loaded.";
    const bool parsed = form->text ? google::protobuf::TextFormat::ParseFromString(data, &message)
                                   : message.ParseFromString(data);
    // The binary parser refuses strings that are no UTF-8, the text parser
    // does not: such a text file is refused too, so that a loaded tuning
    // can always be saved.
    const std::string bad_string = parsed && form->text ? proto::FindInvalidUtf8(message) : "";
    if (!bad_string.empty()) {
      LOG(ERROR) << "LoadColorData"
                 << ": " << path << ": " << bad_string << " is not valid UTF-8";
    }
    if (!parsed || !bad_string.empty()) {
      LOG(ERROR) << "LoadColorData"
                 << ": " << form->invalid << path;
      return -22;
    }
    if (panel_check && message.panel_name() != panel) {
      LOG(ERROR) << "LoadColorData"
                 << ": device panel " << panel << " and tuning data panel name "
                 << message.panel_name() << " mismatch";
      return -22;
    }
    // Converted into a local map first, so running out of memory during the conversion leaves
    // modes_ untouched.
    ModeMap modes = FromProto(message);
    modes_ = std::move(modes);
    desc_ = message.desc();
  } catch (const std::bad_alloc&) {
    LOG(ERROR) << "LoadColorData"
               << ": out of memory";
    return -12;
  }
  // Without this the next derivation could return early on unchanged light and keep parameters
  // from the previous tuning.
  NotifyStateChanged();
  return 0;
}

bool TavoLtmTuningData::HasTuningFile(const std::string& prefix) {
  for (const TuningFileForm& f : kTuningFileForms) {
    if (Exists(prefix + f.extension)) return true;
  }
  return false;
}

void TavoLtmTuningData::NotifyStateChanged() { dirty_ = true; }

// Returns a copy made under the lock, which the caller can walk through after the lock is
// released, even while the tuning changes.
TavoLtmTuningData::ModeMap TavoLtmTuningData::Modes() const {
  std::lock_guard lock(lock_);
  return modes_;
}

std::string TavoLtmTuningData::Description() const {
  std::lock_guard lock(lock_);
  return desc_;
}

std::string TavoLtmTuningData::PanelName() const {
  std::lock_guard lock(lock_);
  return panel_name_;
}

bool TavoLtmTuningData::IsDirty() const {
  std::lock_guard lock(lock_);
  return dirty_;
}

// Brings params up to date for the given light. With tuning disabled, built-in curves are set once
// per dirty mark. Otherwise the work is skipped when nothing relevant moved, and else the active
// mode's switches, global curves, local strength and histogram settings are written in turn.
// Settings the tuning leaves out keep what params already holds, so the caller must pass the same
// object each time. The return value is 0 on every path.
int TavoLtmTuningData::UpdateLtmControlParams(float ratio, ControlParams& params, float lux,
                                              float nits, float transition_lux,
                                              float transition_nits) const {
  std::lock_guard lock(lock_);
  if (!enable_) {
    if (!dirty_) return 0;
    params = ControlParams{};
    params.SetSrWithIntensity(kDefaultSrLowlightX, kDefaultSrLowlightY, kDefaultSrNormalX,
                              kDefaultSrNormalY, kDefaultSrHighlightX, kDefaultSrHighlightY,
                              forced_global_intensity_.value_or(1.0f));
    params.local_curve_strength_weight = StrengthWeight(forced_local_intensity_.value_or(1.0f));
    dirty_ = false;
    return 0;
  }

  // Substituted before the comparison below, so that forcing a clearly different value triggers a
  // new derivation by itself.
  if (forced_lux_) lux = *forced_lux_;
  if (forced_nits_) nits = *forced_nits_;
  // Compares with the light of the last derivation, not of the last call, so slow drift adds up.
  // After deriving at 100 lux, 100.05 is skipped but 100.15 is not. The ratio must match exactly,
  // so each step of a transition is followed.
  if (!dirty_ && std::fabs(lux - last_lux_) < 0.1f && std::fabs(nits - last_nits_) < 0.1f &&
      ratio == last_ratio_) {
    return 0;
  }
  last_nits_ = nits;
  last_lux_ = lux;
  last_ratio_ = ratio;
  dirty_ = false;

  // Stands in when neither the active mode nor the default one is present, which can happen after
  // loading a file that lacks both. Having no rows, it leads to the ratio as global intensity.
  static const TuningData kEmpty;
  const TuningData* found = &kEmpty;
  if (auto it = modes_.find(active_mode_); it != modes_.end()) {
    found = &it->second;
  } else if (auto def = modes_.find(Mode::kDefault); def != modes_.end()) {
    found = &def->second;
  }
  const TuningData& td = *found;

  if (td.enable_sr_curve) params.enable_sr_curve = *td.enable_sr_curve;
  if (td.enable_local_curve) params.enable_local_curve = *td.enable_local_curve;

  const bool transition = ratio > 0.0f && ratio < 1.0f;
  // The weight of the current light against the transition pair. With ratio 0.25 it is 0.75 while
  // lux is below transition_lux, and 0.25 otherwise.
  const float w = lux < transition_lux ? 1.0f - ratio : ratio;

  if (td.global.empty()) {
    // Rebuilds the curves only for a visible step: from 0.50, a ratio of 0.505 changes nothing,
    // while 0.52 does.
    if (std::fabs(ratio - params.global_curve_intensity) > 0.01f) {
      params.global_curve_intensity = ratio;
      params.sr_lowlight_curve =
          ToneMappingCurve::CreateFromSR(params.sr_lowlight_x, params.sr_lowlight_y, ratio);
      params.sr_normal_curve =
          ToneMappingCurve::CreateFromSR(params.sr_normal_x, params.sr_normal_y, ratio);
      params.sr_highlight_curve =
          ToneMappingCurve::CreateFromSR(params.sr_highlight_x, params.sr_highlight_y, ratio);
    }
  } else {
    std::optional<SrCurveParams> p = td.GetGtmSrParams(lux, nits, forced_global_intensity_);
    if (transition) {
      const std::optional<SrCurveParams> q =
          td.GetGtmSrParams(transition_lux, transition_nits, forced_global_intensity_);
      if (p && q) {
        // The transition curve goes first because a weight of 0 must give it, and a weight of 1
        // the current one.
        p = SrCurveParams::Create(q, p, w);
      } else {
        // Here p stays as it was found: the curve for the current light without blending, or
        // nothing, in which case params keeps its previous curves and thresholds.
        LOG(WARNING) << "UpdateLtmControlParams"
                     << ": during transition could not find SR for [lux " << lux << ", nits "
                     << nits << "] or [lux " << transition_lux << " nits " << transition_nits
                     << "], check config file!";
      }
    }
    if (p) {
      // The intensity is 1 because SrCurveParams::Create has already worked it into the y points;
      // passing it again would weaken the curves twice.
      params.SetSrWithIntensity(p->sr_lowlight_x, p->sr_lowlight_y, p->sr_normal_x, p->sr_normal_y,
                                p->sr_highlight_x, p->sr_highlight_y, 1.0f);
      params.sr_apl_threshold = p->sr_apl_threshold;
    }
  }

  float v = td.local.GetLocalIntensity(lux, nits);
  if (transition) {
    const float u = td.local.GetLocalIntensity(transition_lux, transition_nits);
    // Uses the same weight as the curves, so both move together: u = 0.4, v = 0.8 and w = 0.75
    // give 0.7.
    v = u + w * (v - u);
  }
  // Applied after the blend, so a forced strength holds through a transition as well.
  // StrengthWeight limits it to 0..256.
  if (forced_local_intensity_) v = *forced_local_intensity_;
  params.local_curve_strength_weight = StrengthWeight(v);

  const LtmTuningData& local = td.local;
  // From here on, a value missing in the tuning leaves the parameter as it is; it is not reset to
  // a default.
  if (local.enable_hist_offset) params.enable_hist_offset = *local.enable_hist_offset;
  if (local.hist_offset) params.hist_offset = *local.hist_offset;
  if (local.enable_hist_redistribution) {
    params.enable_hist_redistribution = *local.enable_hist_redistribution;
  }
  if (local.hist_redistribution_ratio) {
    params.hist_redistribution_ratio = *local.hist_redistribution_ratio;
  }
  if (local.enable_affine_grid_spatial_smooth) {
    params.enable_affine_grid_spatial_smooth = *local.enable_affine_grid_spatial_smooth;
  }
  return 0;
}

}  // namespace lumetra::tavo
