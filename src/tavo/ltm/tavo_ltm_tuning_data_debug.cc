// Debug commands of the LTM tuning data and of its per-mode objects.
//
// Numbers in arguments are read strictly (debug/debug_args.h): a value that
// is not a number, not finite or beyond its type is refused with a reply
// naming the argument and nothing changes. Limits the commands apply to
// accepted values (thresholds to 0..65536, curve points to 0..1) stay.
//
// "Save" never destroys the file it replaces and never writes through a
// link planted at the path: the data goes to a new file beside it, which is
// renamed over the path. It writes only what loads back: a tuning with a
// string that is no valid UTF-8 (a description set by "Desc", the panel
// name) is refused and the old file kept. "Load" of a text file refuses such
// strings as the binary form does. "Load" refuses files larger than the calibration
// loader's bound for the form (proto::kMaxTextCalibrationFileSize or
// proto::kMaxBinaryCalibrationFileSize).

#include <android-base/stringprintf.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <limits>
#include <map>
#include <new>
#include <optional>
#include <utility>

#include "common/calibration_pb_storage.h"
#include "common/proto_utf8.h"
#include "debug/debug_args.h"
#include "tavo/ltm/tavo_ltm_tuning_data.h"

namespace lumetra::tavo {
namespace {

namespace ltm_proto = ::lumetra::tavo::ltm::proto;
namespace storage = ::lumetra::proto::storage_internal;
using Args = std::vector<std::string>;
using debug::FloatText;
using debug::IsFlagOn;
using debug::ParseFloatArg;
using debug::ParseInt32Arg;
using Mode = TavoLtmTuningData::Mode;

// Largest SR APL threshold and histogram value a command stores.
constexpr int32_t kMaxTuningValue = 65536;

std::string Spaces(unsigned n) { return std::string(n, ' '); }

// The value a key is written as: key / 1000, or the nearest float above it
// when the key of that one is lower (0.251f times 1000 truncates to 250), so
// that a saved tuning loads with the keys it was saved with.
float KeyValue(uint32_t key) {
  // The quotient may truncate back to the key below, so it is only the first candidate. For key
  // 251 it is 0.251f, whose key is 250, and the loop then moves on to the next float up.
  const float value = static_cast<float>(key) / 1000.0f;
  float up = value;
  // Four candidates are tried: the quotient itself and the three floats above it. Only upward
  // steps make sense here, because truncation can lower a key but not raise it.
  for (int i = 0; i < 4; ++i) {
    if (TavoLtmTuningData::KeyOf(up) == key) return up;
    up = std::nextafter(up, std::numeric_limits<float>::infinity());
  }
  // Reached when no candidate gives the key back. A float has 24 significant bits, so above
  // 16777216 not every integer key can be represented and the cast itself may already have
  // rounded; the plain quotient is then the closest answer available.
  return value;
}
// Keys are printed through KeyValue rather than divided directly, so that the lux or nits shown in
// a dump lead back to the stored entry when typed into a command.
std::string KeyText(uint32_t key) { return FloatText(KeyValue(key)); }

// The three states stay distinct in the text: unset gives "n/a", while a switch that was
// explicitly turned off gives "0". The first leaves the control parameter alone, the second
// overrides it.
std::string OptionalText(const std::optional<bool>& v) {
  return v ? std::string(*v ? "1" : "0") : std::string("n/a");
}
std::string OptionalText(const std::optional<uint32_t>& v) {
  return v ? std::to_string(*v) : std::string("n/a");
}

// The clamp runs on the signed value before the cast. In the other order a negative argument would
// wrap to a huge unsigned number and end at the upper limit: -5 becomes 0 here, and 70000 becomes
// 65536.
uint32_t LimitTuningValue(int32_t v) {
  return static_cast<uint32_t>(std::clamp(v, 0, kMaxTuningValue));
}

// Six decimals, as "%f" prints.
std::string Fixed6(float v) { return android::base::StringPrintf("%f", v); }

// "@<nits>:{nits:<nits> val:<intensity>} " for every entry.
std::string IntensityText(const std::map<uint32_t, float>& intensities) {
  // The map is ordered by key, so entries come out by rising nits. Each entry ends with a space,
  // the last one too, and an empty map gives an empty string.
  std::string out;
  for (const auto& [nits, value] : intensities) {
    const std::string n = KeyText(nits);
    out += "@" + n + ":{nits:" + n + " val:" + FloatText(value) + "} ";
  }
  return out;
}

// The lux (args[0]) and the (nits, intensity) pairs after it, all read
// before anything is stored.
struct IntensityArgs {
  // Holds the values as typed, not yet turned into keys; the command that uses them applies KeyOf
  // when it stores.
  float lux = 0;
  std::vector<std::pair<float, float>> pairs;
};

// Needs at least one argument, which the caller checks. The arguments "100 2 0.5 500 0.8" give lux
// 100 and the pairs (2, 0.5) and (500, 0.8). On a bad number the result is empty and `reply` holds
// the text to return.
std::optional<IntensityArgs> ReadIntensityArgs(const Args& args, std::string* reply) {
  IntensityArgs out;
  const std::optional<float> lux = ParseFloatArg(args[0], "lux", reply);
  if (!lux) return std::nullopt;
  out.lux = *lux;
  // Steps over whole pairs. The i + 1 bound keeps the read of the intensity inside the list; an
  // unpaired last argument would be left out silently, so the caller refuses an even argument
  // count first.
  for (size_t i = 1; i + 1 < args.size(); i += 2) {
    const std::optional<float> nits = ParseFloatArg(args[i], "nits", reply);
    if (!nits) return std::nullopt;
    const std::optional<float> value = ParseFloatArg(args[i + 1], "intensity", reply);
    if (!value) return std::nullopt;
    out.pairs.emplace_back(*nits, *value);
  }
  return out;
}

// The nits keys of args[1..], read before anything is removed.
std::optional<std::vector<uint32_t>> ReadNitsKeys(const Args& args, std::string* reply) {
  // With the lux alone the list stays empty, which is a valid result and differs from nullopt, the
  // sign of a bad number. The remove command takes the empty list as "every nits entry of this
  // row".
  std::vector<uint32_t> keys;
  for (size_t i = 1; i < args.size(); ++i) {
    const std::optional<float> nits = ParseFloatArg(args[i], "nits", reply);
    if (!nits) return std::nullopt;
    keys.push_back(TavoLtmTuningData::KeyOf(*nits));
  }
  return keys;
}

// Exactly four reals, limited to [0, 1].
std::optional<std::array<float, 4>> ReadUnitPoints(const Args& args, std::string* reply) {
  // The caller must have checked that there are four arguments, since they are indexed without a
  // bound. Points are collected in a local array, so a bad fourth number leaves the curve with its
  // old four points rather than a mix.
  std::array<float, 4> out{};
  for (size_t i = 0; i < 4; ++i) {
    const std::optional<float> v = ParseFloatArg(args[i], "point" + std::to_string(i), reply);
    if (!v) return std::nullopt;
    // A finite value outside the range is accepted and moved to the nearer end: 1.5 is stored as 1
    // and -0.2 as 0.
    out[i] = std::clamp(*v, 0.0f, 1.0f);
  }
  return out;
}

// `first` is the index of the first threshold: 1 when a lux comes before them, as in
// AddGlobalSrCurve, and 0 when they stand alone, as in UpdateAplThresholds. The caller guarantees
// first + 4 arguments.
std::optional<std::array<uint32_t, 4>> ReadThresholds(const Args& args, size_t first,
                                                      std::string* reply) {
  std::array<uint32_t, 4> out{};
  for (size_t i = 0; i < 4; ++i) {
    const std::optional<int32_t> v =
        ParseInt32Arg(args[first + i], "threshold" + std::to_string(i), reply);
    if (!v) return std::nullopt;
    out[i] = LimitTuningValue(*v);
  }
  return out;
}

// A switch command: with an argument the switch := the flag and the change
// is reported; the reply is the switch's line either way.
android::Debuggable::Action SwitchAction(android::Debuggable* owner, std::optional<bool>& value,
                                         const char* name) {
  // The action keeps a reference to the switch and a raw pointer to its owner, so both must live
  // at the same address for as long as the action can run. The callers pass members of the object
  // that holds the action. `name` is kept as a pointer too and has to be a string literal.
  return [owner, &value, name](const std::string&, const Args& args) {
    if (!args.empty()) {
      value = IsFlagOn(args[0]);
      owner->NotifyStateChanged();
    }
    return TavoLtmTuningData::OptionalValue2Str(name, value);
  };
}

// Unset needs a value of its own in the file. Written as OFF, it would load back as a switch that
// overrides the control parameter.
ltm_proto::Switch ToSwitch(const std::optional<bool>& v) {
  if (!v) return ltm_proto::NA;
  return *v ? ltm_proto::ON : ltm_proto::OFF;
}

// Appends four points without clearing the curve, so `curve` must be a fresh message; a second
// call on the same one would leave eight points. The position in the list is what identifies a
// control point, so the order has to be kept.
void FillCurve(const std::array<float, 4>& x, const std::array<float, 4>& y,
               ltm_proto::BzCurveParams* curve) {
  for (size_t i = 0; i < 4; ++i) {
    ltm_proto::Point* pt = curve->add_pt();
    pt->set_x(x[i]);
    pt->set_y(y[i]);
  }
}

// The list is flat: each entry carries its own lux and nits, and the nested maps are rebuilt from
// these on loading. Both go through KeyValue so that they land on the same keys again.
void AddIntensity(uint32_t lux, uint32_t nits, float value, ltm_proto::Intensities* out) {
  ltm_proto::Intensity* d = out->add_d();
  d->set_lux(KeyValue(lux));
  d->set_nits(KeyValue(nits));
  d->set_intensity(value);
}

// The tuning file message of a mode map. Throws std::bad_alloc when memory
// runs out.
ltm_proto::CorvoLtmTuningData ToProto(const TavoLtmTuningData::ModeMap& modes,
                                      const std::string& desc, const std::string& panel) {
  // Unset values and empty rows have no direct form in the message. A lux row with neither SR
  // parameters nor intensities leaves no trace in it and is gone after a save and load.
  ltm_proto::CorvoLtmTuningData message;
  message.set_desc(desc);
  message.set_panel_name(panel);
  for (const auto& [mode, td] : modes) {
    // The mode's name is the map key in the file, so ModeName and ModeFromName must stay inverse
    // to each other for the three modes, or a saved mode would be skipped on loading.
    ltm_proto::TuningData& out =
        (*message.mutable_tuning_data())[TavoLtmTuningData::ModeName(mode)];
    out.set_enable_local_curve(ToSwitch(td.enable_local_curve));
    out.set_enable_sr_curve(ToSwitch(td.enable_sr_curve));
    ltm_proto::GlobalTmTuningData* global = out.mutable_global();
    for (const auto& [lux, row] : td.global) {
      // Such a row exists when only intensities were added for its lux. Writing zero curves for it
      // would turn "no parameters" into real ones on the next load; its intensities are still
      // saved by the loop further down.
      if (!row.sr_params) continue;
      const TavoLtmTuningData::SrCurveParams& p = *row.sr_params;
      ltm_proto::SrCurveParamsPerLux* params = global->add_sr_curve_params();
      params->set_lux(KeyValue(lux));
      // Thresholds are appended in index order, as their position alone tells them apart.
      for (uint32_t t : p.sr_apl_threshold) params->mutable_sr_apl_thresholds()->add_d(t);
      FillCurve(p.sr_lowlight_x, p.sr_lowlight_y, params->mutable_sr_lowlight());
      FillCurve(p.sr_normal_x, p.sr_normal_y, params->mutable_sr_normal());
      FillCurve(p.sr_highlight_x, p.sr_highlight_y, params->mutable_sr_highlight());
    }
    ltm_proto::Intensities* global_intensities = global->mutable_intensities();
    // A separate pass over the same rows, because here the rows without SR parameters count as
    // well.
    for (const auto& [lux, row] : td.global) {
      for (const auto& [nits, value] : row.intensities) {
        AddIntensity(lux, nits, value, global_intensities);
      }
    }
    ltm_proto::LocalTmTuningData* local = out.mutable_local();
    local->set_enable_hist_offset(ToSwitch(td.local.enable_hist_offset));
    // The valid flag is what tells a stored 0 from an unset value, so the flag and the number have
    // to be written together.
    if (td.local.hist_offset) {
      local->set_hist_offset_valid(true);
      local->set_hist_offset(*td.local.hist_offset);
    }
    local->set_enable_hist_redistribution(ToSwitch(td.local.enable_hist_redistribution));
    // Same pairing of flag and number as for the histogram offset. The flag's field is spelled
    // "raio" in the message definition and must be used in that form.
    if (td.local.hist_redistribution_ratio) {
      local->set_hist_redistribution_raio_valid(true);
      local->set_hist_redistribution_ratio(*td.local.hist_redistribution_ratio);
    }
    local->set_enable_affine_grid_spatial_smooth(
        ToSwitch(td.local.enable_affine_grid_spatial_smooth));
    ltm_proto::Intensities* local_intensities = local->mutable_intensities();
    // A lux row whose nits map is empty, as left by RemoveLocalIntensity, adds no entry here and
    // therefore does not come back after loading.
    for (const auto& [lux, row] : td.local.intensities) {
      for (const auto& [nits, value] : row) AddIntensity(lux, nits, value, local_intensities);
    }
  }
  return message;
}

// Works in a fixed order: check the strings, build the bytes in memory, parse them back, and only
// then touch the path. Every failure before ReplaceFile returns with the file system unchanged.
std::string SaveReply(const ltm_proto::CorvoLtmTuningData& message, const std::string& path,
                      bool text) {
  const std::string kind = text ? "text" : "binary";
  const std::string failed = "failed to write data to " + kind + " file [" + path + "]";
  // What is written must load again, in either form, or the old file would
  // be replaced by one that no loader takes: a string that is no UTF-8 does
  // not read back in binary form, and the text loaders refuse it as well.
  const std::string bad_string = proto::FindInvalidUtf8(message);
  // Checked ahead of the conversion so that the reply can name the offending string instead of
  // reporting a general failure.
  if (!bad_string.empty()) return failed + ": " + bad_string + " is not valid UTF-8\n";
  std::string data;
  bool ok = false;
  try {
    // The form chosen here must be used again for the parse below, as the two forms cannot read
    // each other.
    ok = text ? storage::PrintText(message, &data) : storage::SerializeBinary(message, &data);
    if (ok) {
      // A separate message takes the parsed copy, so `message` stays as it was. Only success of
      // the parse is tested; the contents are not compared.
      ltm_proto::CorvoLtmTuningData check;
      ok = text ? storage::ParseText(data, &check) : storage::ParseBinary(data, &check);
      if (!ok) return failed + ": the written data would not load back\n";
    }
  } catch (const std::bad_alloc&) {
    // Running out of memory while converting or checking is reported as an ordinary write failure,
    // and the path is not touched.
    ok = false;
  }
  if (!ok) return failed + "\n";
  bool created = false;
  // `created` separates two replies: when it is still false the failure is reported as one of
  // opening the file, otherwise as one of writing the data.
  if (storage::ReplaceFile(path, data, &created) != 0) {
    if (!created) {
      return text ? "failed to open text file [" + path + "] to write\n"
                  : "failed to open binary file [" + path + "] for write\n";
    }
    return failed + "\n";
  }
  return "tuning data saved to " + kind + " file [" + path + "]\n";
}

// Reads and parses the file; an empty reply on success.
std::string LoadMessage(const std::string& path, bool text,
                        ltm_proto::CorvoLtmTuningData* message) {
  // `message` is filled only as far as the parse gets, so the caller must not use it unless the
  // returned text is empty.
  const std::string kind = text ? "text" : "binary";
  std::string data;
  const size_t limit =
      text ? proto::kMaxTextCalibrationFileSize : proto::kMaxBinaryCalibrationFileSize;
  const int status = storage::ReadFileBounded(path, limit, &data);
  // The size limit has a status of its own, so that the reply can state the bound for the chosen
  // form. Every other nonzero status is reported as a failure to open.
  if (status == -27) {
    return kind + " file [" + path + "] is larger than " + std::to_string(limit) + " bytes\n";
  }
  if (status != 0) return "failed to open " + kind + " file [" + path + "] to read\n";
  const bool parsed =
      text ? storage::ParseText(data, message) : storage::ParseBinary(data, message);
  if (!parsed) return "failed to parse " + kind + " file [" + path + "]\n";
  // The text parser takes strings that are no UTF-8; the binary one, and so
  // a later save, would not.
  const std::string bad_string = text ? proto::FindInvalidUtf8(*message) : "";
  if (!bad_string.empty()) {
    return "failed to parse " + kind + " file [" + path + "]: " + bad_string +
           " is not valid UTF-8\n";
  }
  // Empty text stands for success, so any failure added to this function has to return text that
  // is not empty.
  return std::string();
}

}  // namespace

// The text ends in a newline because it serves as a whole command reply; the dumps use
// OptionalText instead and place their own line breaks.
std::string TavoLtmTuningData::OptionalValue2Str(std::string_view name,
                                                 const std::optional<bool>& value) {
  return std::string(name) + ":" + OptionalText(value) + "\n";
}

// The overload is picked by the type of the optional, so a number must be passed as
// optional<uint32_t>; a stored 1 prints the same as a switch that is on.
std::string TavoLtmTuningData::OptionalValue2Str(std::string_view name,
                                                 const std::optional<uint32_t>& value) {
  return std::string(name) + ":" + OptionalText(value) + "\n";
}

std::string TavoLtmTuningData::TakeDebugAction(const std::string& name, const std::string& selector,
                                               const std::string& action, const Args& args,
                                               android::Debuggable* /*parent*/) {
  // The mutex is not recursive and stays held while the action runs. Actions, and the
  // NotifyStateChanged they call, must therefore read members directly and never use Modes(),
  // Description() or another method that takes the lock.
  std::lock_guard lock(lock_);
  // The caller's parent is dropped and nullptr passed on, so change reports from the objects below
  // end at this tuning.
  return Debuggable::TakeDebugAction(name, selector, action, args, nullptr);
}

std::string TavoLtmTuningData::DumpState(unsigned /*indent*/) const {
  std::string out = "panel:" + PreprocessStringBeforeDump(panel_name_) +
                    " enable:" + (enable_ ? "1" : "0") + " dirty:" + (dirty_ ? "1" : "0") +
                    " sel_mode:" + ModeName(active_mode_) +
                    " desc:" + PreprocessStringBeforeDump(desc_);
  // Forced values are listed only when set, so a dump without them means that the inputs of the
  // caller are in use.
  if (forced_lux_) out += " force_lux:" + FloatText(*forced_lux_);
  if (forced_nits_) out += " force_nits:" + FloatText(*forced_nits_);
  if (forced_local_intensity_)
    out += " force_local_intensity:" + FloatText(*forced_local_intensity_);
  if (forced_global_intensity_) {
    out += " force_global_intensity:" + FloatText(*forced_global_intensity_);
  }
  return out;
}

void TavoLtmTuningData::OnDebugRegister() {
  RegisterDebuggableContainer(
      "tuning_data",
      [this] {
        // The keys are collected anew at each request, so modes added by "Load" or "ResetModeData"
        // appear without registering again.
        std::vector<std::string> keys;
        for (const auto& [mode, _] : modes_) keys.push_back(ModeName(mode));
        return keys;
      },
      [this](const std::string& key) -> Debuggable* {
        // An unknown name becomes kInvalid, which is not a key the commands or FromProto put in
        // the map, so the lookup ends in nullptr. The returned pointer refers to a map node and is
        // good only until that node is removed, for example by "Load".
        auto it = modes_.find(ModeFromName(key));
        return it == modes_.end() ? nullptr : &it->second;
      });

  actions_["Enable"] = [this](const std::string&, const Args& args) {
    if (!args.empty()) {
      // Without an argument the command only reports. A change has to be marked, because with
      // steady lux and nits the next derivation would otherwise return early and keep the old
      // control parameters.
      enable_ = IsFlagOn(args[0]);
      NotifyStateChanged();
    }
    return std::string("enable:") + (enable_ ? "1" : "0") + "\n";
  };

  actions_["DirtyFlag"] = [this](const std::string&, const Args& args) {
    // Writes the flag directly, so it works both ways: on forces a recomputation at the next
    // derivation, off withdraws one that is pending.
    if (!args.empty()) dirty_ = IsFlagOn(args[0]);
    return std::string("dirty flag:") + (dirty_ ? "1" : "0") + "\n";
  };

  actions_["ActivateMode"] = [this](const std::string&, const Args& args) -> std::string {
    if (!args.empty()) {
      const Mode mode = ModeFromName(args[0]);
      // Refused before anything is stored, so active_mode_ keeps naming a real mode. The mode need
      // not have an entry in modes_; the derivation then falls back to the "default" mode.
      if (mode == Mode::kInvalid) return "invalid mode\n";
      NotifyStateChanged();
      active_mode_ = mode;
    }
    return std::string("current mode:") + ModeName(active_mode_) + "\n";
  };

  actions_["ResetModeData"] = [this](const std::string&, const Args& args) -> std::string {
    // Without an argument the active mode is reset, so unlike most commands here this one changes
    // data even when called bare.
    Mode mode = active_mode_;
    if (!args.empty()) {
      mode = ModeFromName(args[0]);
      if (mode == Mode::kInvalid) return "invalid mode\n";
    }
    NotifyStateChanged();
    // Creates the mode when it is missing. This matters for an active mode without an entry: after
    // the reset it has its own empty tuning and no longer falls back to "default".
    modes_[mode] = TuningData();
    return std::string("reset tuning data for mode:") + ModeName(mode) + "\n";
  };

  actions_["Desc"] = [this](const std::string&, const Args& args) {
    // No change is marked, since the description is only shown and saved and the control
    // parameters do not depend on it.
    if (!args.empty()) desc_ = args[0];
    return desc_ + "\n";
  };

  actions_["Save"] = [this](const std::string&, const Args& args) -> std::string {
    if (args.empty()) return "params: pathname [--text]\n";
    const std::string& path = args[0];
    // Text form needs exactly two arguments with "--text" second; any other combination, including
    // extra arguments after it, gives the binary form.
    const bool text = args.size() == 2 && args[1] == "--text";
    try {
      // The message is built from the live members, which the tuning lock held by TakeDebugAction
      // keeps steady for the duration of the save.
      return SaveReply(ToProto(modes_, desc_, panel_name_), path, text);
    } catch (const std::bad_alloc&) {
      return "failed to convert data to protobuffer, error:-12\n";
    }
  };

  actions_["Load"] = [this](const std::string&, const Args& args) -> std::string {
    if (args.empty()) return "param: pathname [--text]\n";
    const std::string& path = args[0];
    const bool text = args.size() == 2 && args[1] == "--text";
    try {
      ltm_proto::CorvoLtmTuningData message;
      const std::string failure = LoadMessage(path, text, &message);
      if (!failure.empty()) return failure;
      // The new map and description are completed in locals first. If memory runs out while they
      // are built, the tuning in use is still whole; the moves that follow only hand over finished
      // data.
      ModeMap modes = FromProto(message);
      std::string desc = message.desc();
      modes_ = std::move(modes);
      // The file's panel name is neither compared nor taken over: panel_name_ stays, and a later
      // "Save" writes that one. The active mode and the forced values stay as well.
      desc_ = std::move(desc);
    } catch (const std::bad_alloc&) {
      return "failed to load config from [" + path + "]: out of memory\n";
    }
    // Reached only after a complete load; each failure above returns without marking a change.
    NotifyStateChanged();
    return "successfully load config from [" + path + "]\n";
  };

  // The forced intensities: kept while within [0, 1], unset otherwise.
  auto force_intensity = [this](std::optional<float>& forced, const char* label) {
    // `forced` refers to a member of the tuning, so the inner action may keep the reference after
    // this helper has returned. Copying it instead would make the command set a private value that
    // the derivation never sees.
    return [this, &forced, label](const std::string&, const Args& args) -> std::string {
      if (!args.empty()) {
        std::string reply;
        const std::optional<float> v = ParseFloatArg(args[0], "intensity", &reply);
        if (!v) return reply;
        // An accepted number outside the range is the way to drop the override: "0.5" forces the
        // intensity and replies with 0.500000, "-1" or "2" clears it and replies with "n/a".
        if (*v >= 0.0f && *v <= 1.0f) {
          forced = *v;
        } else {
          forced.reset();
        }
        // Set for clearing as well as for forcing, since both change the result while lux and nits
        // may stand still.
        dirty_ = true;
      }
      return std::string(label) + ":" + (forced ? Fixed6(*forced) : std::string("n/a")) + "\n";
    };
  };
  actions_["ForceLocalIntensity"] =
      force_intensity(forced_local_intensity_, "force_local_intensity");
  actions_["ForceGlobalIntensity"] =
      force_intensity(forced_global_intensity_, "force_global_intensity");

  // The forced lux and nits: kept while not negative, unset otherwise.
  auto force_input = [this](std::optional<float>& forced, const char* what) {
    return [this, &forced, what](const std::string&, const Args& args) -> std::string {
      if (!args.empty()) {
        std::string reply;
        const std::optional<float> v = ParseFloatArg(args[0], what, &reply);
        if (!v) return reply;
        // There is no upper limit, and 0 is a valid forced input. "250" given to ForceLux replies
        // "lux set to 250.000000"; "-1" returns to the caller's value and replies "use system
        // lux".
        if (*v < 0.0f) {
          forced.reset();
        } else {
          forced = *v;
        }
        dirty_ = true;
      }
      if (!forced) return std::string("use system ") + what + "\n";
      return std::string(what) + " set to " + Fixed6(*forced) + "\n";
    };
  };
  actions_["ForceLux"] = force_input(forced_lux_, "lux");
  actions_["ForceNits"] = force_input(forced_nits_, "nits");
}

// ---- Per-mode objects ----

void TavoLtmTuningData::TuningData::OnDebugRegister() {
  // The address of a member is registered, so it belongs to this very object. A copy needs its own
  // registration and must not share this pointer.
  sub_objects_["local"] = &local;
  RegisterDebuggableContainer(
      "global",
      [this] {
        std::vector<std::string> keys;
        for (const auto& [lux, _] : global) keys.push_back(KeyText(lux));
        return keys;
      },
      [this](const std::string& key) -> Debuggable* {
        // The lookup has no reply to fill, so the parser's message is dropped and a key that is
        // not a number simply names no row.
        std::string ignored;
        const std::optional<float> lux = ParseFloatArg(key, "lux", &ignored);
        if (!lux) return nullptr;
        const uint32_t k = KeyOf(*lux);
        // A key printed with six digits may miss the stored one by a unit.
        for (auto& [row_key, row] : global) {
          if (row_key == k - 1 || row_key == k || row_key == k + 1) return &row;
        }
        return nullptr;
      });

  auto add_intensity = [this](bool to_global) {
    return [this, to_global](const std::string&, const Args& args) -> std::string {
      if (args.empty()) {
        return to_global ? "params: lux nit0 intensity0 nit1 intensity 1 ...\n"
                         : "params: lux nit0 intensity0, nit1 intensity 1 ...\n";
      }
      // The lux plus whole pairs always makes an odd count. The lux alone passes this test with no
      // pairs: nothing is stored and no row is created.
      if (args.size() % 2 == 0) return "must specify pair of [nits, intensity]\n";
      std::string reply;
      const std::optional<IntensityArgs> in = ReadIntensityArgs(args, &reply);
      if (!in) return reply;
      const uint32_t lux = KeyOf(in->lux);
      // Both numbers are turned to keys by truncation, so "10 2 0.5" stores 0.5 under lux key
      // 10000 and nits key 2000. Of two pairs that share a nits key the later one wins, and
      // missing rows are created on the way.
      for (const auto& [nits, value] : in->pairs) {
        if (to_global) {
          // A row created here has no SR parameters until AddGlobalSrCurve supplies them for the
          // same lux.
          global[lux].intensities[KeyOf(nits)] = value;
        } else {
          local.intensities[lux][KeyOf(nits)] = value;
        }
      }
      NotifyStateChanged();
      return to_global ? "intensity added\n" : "local intensity added\n";
    };
  };
  actions_["AddGlobalIntensity"] = add_intensity(true);
  actions_["AddLocalIntensity"] = add_intensity(false);

  auto remove_intensity = [this](bool from_global) {
    return [this, from_global](const std::string&, const Args& args) -> std::string {
      if (args.empty()) {
        return from_global ? "params: lux [nit0 [nit1 ...]]" : "params: lux [nit0 [nit1 ...]]\n";
      }
      std::string reply;
      const std::optional<float> lux = ParseFloatArg(args[0], "lux", &reply);
      if (!lux) return reply;
      // Read before the row is looked up, because the subscript below inserts a row for an unknown
      // lux and a refused command must not do that.
      const std::optional<std::vector<uint32_t>> nits = ReadNitsKeys(args, &reply);
      if (!nits) return reply;
      std::map<uint32_t, float>& row =
          from_global ? global[KeyOf(*lux)].intensities : local.intensities[KeyOf(*lux)];
      // The lux alone empties the row's nits map but leaves the row, and for the global tuning its
      // SR parameters, in place. With nits given, only those keys go, and a key that is not there
      // is ignored.
      if (nits->empty()) row.clear();
      for (uint32_t k : *nits) row.erase(k);
      NotifyStateChanged();
      return from_global ? "global intensity updated\n" : "local intensity updated\n";
    };
  };
  actions_["RemoveGlobalIntensity"] = remove_intensity(true);
  actions_["RemoveLocalIntensity"] = remove_intensity(false);

  actions_["AddGlobalSrCurve"] = [this](const std::string&, const Args& args) -> std::string {
    // 29 is one lux, four thresholds and six groups of four curve numbers. All later indexing
    // relies on this count.
    if (args.size() != 29) {
      return "params: lux i0 ... i3 f0 .. f23\n4 ints for apl_threshold, 4 floats for "
             "lowlight_x, 4 floats for lowlight_y then repeat floats for normal_x, normal_y, "
             "highlight_x and highlight_y\n";
    }
    std::string reply;
    const std::optional<float> lux = ParseFloatArg(args[0], "lux", &reply);
    if (!lux) return reply;
    const std::optional<std::array<uint32_t, 4>> thresholds = ReadThresholds(args, 1, &reply);
    if (!thresholds) return reply;
    std::array<float, 24> reals{};
    // The curve numbers begin at args[5], after the lux and the four thresholds. They are gathered
    // first so that the row is not created or half filled when one of them is refused.
    for (size_t i = 0; i < reals.size(); ++i) {
      const std::optional<float> v = ParseFloatArg(args[5 + i], "f" + std::to_string(i), &reply);
      if (!v) return reply;
      reals[i] = *v;
    }
    SrCurveIntensityAtLux& row = global[KeyOf(*lux)];
    // Only the parameters are created or overwritten; intensities already stored for this lux
    // stay.
    if (!row.sr_params) row.sr_params = SrCurveParams{};
    SrCurveParams& p = *row.sr_params;
    p.sr_apl_threshold = *thresholds;
    // The order of these pointers is the argument order stated in the usage text, x before y for
    // each curve. Changing one without the other would put numbers into the wrong curve.
    std::array<std::array<float, 4>*, 6> targets = {&p.sr_lowlight_x,  &p.sr_lowlight_y,
                                                    &p.sr_normal_x,    &p.sr_normal_y,
                                                    &p.sr_highlight_x, &p.sr_highlight_y};
    // Each group of four goes to one target: f5 lands in targets[1] at index 1, which is
    // sr_lowlight_y[1].
    for (size_t i = 0; i < reals.size(); ++i) (*targets[i / 4])[i % 4] = reals[i];
    NotifyStateChanged();
    return p.DumpState(0) + "\n";
  };

  actions_["RemoveGlobalSrCurve"] = [this](const std::string&, const Args& args) -> std::string {
    if (args.size() != 1) return "params: lux\n";
    std::string reply;
    const std::optional<float> lux = ParseFloatArg(args[0], "lux", &reply);
    if (!lux) return reply;
    // Drops the parameters but keeps the row and its intensities, so a curve added later for the
    // same lux is weakened by them again.
    global[KeyOf(*lux)].sr_params.reset();
    NotifyStateChanged();
    return "global sr curve updated\n";
  };

  actions_["EnableLocalCurve"] = SwitchAction(this, enable_local_curve, "enable_local_curve");
  actions_["EnableSrCurve"] = SwitchAction(this, enable_sr_curve, "enable_sr_curve");
}

std::string TavoLtmTuningData::TuningData::DumpState(unsigned indent) const {
  // The first line carries no indent while the second is indented here, so the caller has to place
  // the start of the text. There is no newline at the end.
  return "enable_local_curve:" + OptionalText(enable_local_curve) + "\n" + Spaces(indent + 2) +
         "enable_sr_curve:" + OptionalText(enable_sr_curve);
}

void TavoLtmTuningData::LtmTuningData::OnDebugRegister() {
  // Builds the command for a numeric setting. Like the switch commands it holds a reference to the
  // member and only reports when called without an argument; once set, the value cannot be
  // returned to unset through it.
  auto number = [this](std::optional<uint32_t>& value, const char* name) {
    return [this, &value, name](const std::string&, const Args& args) -> std::string {
      if (!args.empty()) {
        std::string reply;
        const std::optional<int32_t> v = ParseInt32Arg(args[0], name, &reply);
        if (!v) return reply;
        // The reply below prints the stored value, so the limit is visible at once: an argument of
        // 70000 answers with 65536.
        value = LimitTuningValue(*v);
        NotifyStateChanged();
      }
      return OptionalValue2Str(name, value);
    };
  };
  actions_["EnableHistOffset"] = SwitchAction(this, enable_hist_offset, "enable_hist_offset");
  actions_["HistOffset"] = number(hist_offset, "hist_offset");
  actions_["EnableHistRedist"] =
      SwitchAction(this, enable_hist_redistribution, "enable_hist_redistribution");
  actions_["HistRedist"] = number(hist_redistribution_ratio, "hist_redistribution_ratio");
  actions_["EnableAfSmooth"] =
      SwitchAction(this, enable_affine_grid_spatial_smooth, "enable_affine_grid_spatial_smooth");
}

std::string TavoLtmTuningData::LtmTuningData::DumpState(unsigned indent) const {
  const std::string s2 = Spaces(indent + 2);
  const std::string s4 = Spaces(indent + 4);
  std::string out = "enable_hist_offset:" + OptionalText(enable_hist_offset) + "\n";
  out += s2 + "hist_offset:" + OptionalText(hist_offset) + "\n";
  out += s2 + "enable_hist_redistribution:" + OptionalText(enable_hist_redistribution) + "\n";
  out += s2 + "hist_redistribution_ratio:" + OptionalText(hist_redistribution_ratio) + "\n";
  out += s2 +
         "enable_affine_grid_spatial_smooth:" + OptionalText(enable_affine_grid_spatial_smooth) +
         "\n";
  out += s2 + "intensities:{\n";
  for (const auto& [lux, row] : intensities) {
    out += s4 + "@" + KeyText(lux) + ":[\n";
    // A row with no entries still gets its line, which then holds only the indent.
    out += Spaces(indent + 6) + IntensityText(row) + "\n";
    out += s4 + "]\n";
  }
  return out + s2 + "}";
}

void TavoLtmTuningData::SrCurveIntensityAtLux::OnDebugRegister() {
  // The optional is looked at on each access, so parameters added or removed by the global SR
  // curve commands are seen at once. The pointer leads into the optional and must not be kept past
  // a reset of it.
  getters_["sr_params"] = [this]() -> Debuggable* { return sr_params ? &*sr_params : nullptr; };
}

std::string TavoLtmTuningData::SrCurveIntensityAtLux::DumpState(unsigned /*indent*/) const {
  return "intensities:[" + IntensityText(intensities) + "]";
}

void TavoLtmTuningData::SrCurveParams::OnDebugRegister() {
  actions_["UpdateAplThresholds"] = [this](const std::string&, const Args& args) -> std::string {
    NotifyStateChanged();
    if (args.size() != 4) return "invalid input, need 4 numbers\n";
    std::string reply;
    const std::optional<std::array<uint32_t, 4>> thresholds = ReadThresholds(args, 0, &reply);
    if (!thresholds) return reply;
    // Stored in one assignment once all four numbers were read, so the thresholds never mix old
    // and new values.
    sr_apl_threshold = *thresholds;
    return "config updated\n";
  };
  const std::pair<const char*, std::array<float, 4>*> curves[] = {
      {"UpdateLowLightX", &sr_lowlight_x},   {"UpdateLowLightY", &sr_lowlight_y},
      {"UpdateNormalX", &sr_normal_x},       {"UpdateNormalY", &sr_normal_y},
      {"UpdateHighLightX", &sr_highlight_x}, {"UpdateHighLightY", &sr_highlight_y}};
  // The table is local to this function, so each action takes its own copy of the target pointer.
  // The init-capture is needed because C++17 does not let a lambda capture a structured binding by
  // name.
  for (const auto& [action, target] : curves) {
    actions_[action] = [this, target = target](const std::string&,
                                               const Args& args) -> std::string {
      NotifyStateChanged();
      if (args.size() != 4) return "invalid input, need 4 numbers\n";
      std::string reply;
      // The points pass through the [0, 1] limit here, so the reply "config updated" does not mean
      // that they were stored exactly as typed.
      const std::optional<std::array<float, 4>> points = ReadUnitPoints(args, &reply);
      if (!points) return reply;
      *target = *points;
      return "config updated\n";
    };
  }
}

std::string TavoLtmTuningData::SrCurveParams::DumpState(unsigned /*indent*/) const {
  std::string out = "sr_apl_threshold:[";
  // Each number is followed by a space, the last included, so four zero thresholds print as "[0 0
  // 0 0 ]". The text stays on one line, and AddGlobalSrCurve adds the newline when it uses it as a
  // reply.
  for (uint32_t t : sr_apl_threshold) out += std::to_string(t) + " ";
  out += "]";
  const std::pair<const char*, const std::array<float, 4>*> curves[] = {
      {" sr_lowlight_x", &sr_lowlight_x},   {" sr_lowlight_y", &sr_lowlight_y},
      {" sr_normal_x", &sr_normal_x},       {" sr_normal_y", &sr_normal_y},
      {" sr_highlight_x", &sr_highlight_x}, {" sr_highlight_y", &sr_highlight_y}};
  for (const auto& [label, values] : curves) {
    out += std::string(label) + ":[";
    for (float v : *values) out += FloatText(v) + " ";
    out += "]";
  }
  return out;
}

}  // namespace lumetra::tavo
