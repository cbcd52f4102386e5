// The operation table of the calibration service (included by
// kest_service_impl.h). One function per group of operations; Dispatch picks
// the group by code.
#pragma once

#include <cmath>
#include <optional>
#include <vector>

#include "common/ambient_tm_params.h"

namespace lumetra::kest {
namespace service_ops {

// A family of stage operations over one kind of stage. DPP stages exist per
// channel (locks and force-off flags act on every channel, the first one
// answers); DQE stages once. Update grows the channel list under the
// pipeline mutex, so every walk over the channels holds that mutex.
template <typename P, auto Member, bool kPerChannel>
struct Stages {
  // Picks, at compile time, the stage that speaks for the family: channel 0's for a DPP family,
  // the single one for DQE. `Member` is a pointer to member, so Stages<P, &DppT::gm, true> yields
  // the gm stage of channel 0. The result is a reference into the pipeline, so its lock state is
  // read with the pipeline mutex held.
  static auto& First(P& p) {
    if constexpr (kPerChannel) {
      return p.DppChannel(0).*Member;
    } else {
      return p.DqeStages().*Member;
    }
  }
  // The caller holds the pipeline mutex.
  template <typename F>
  static void ForEach(P& p, F f) {
    // The count is read again on each turn, under the same mutex that guards its growth, so the
    // walk covers the channels that exist at that moment.
    if constexpr (kPerChannel) {
      for (size_t i = 0; i < p.DppCount(); ++i) f(p.DppChannel(i).*Member);
    } else {
      f(p.DqeStages().*Member);
    }
  }
  // Sets one table on every stage of the family within a single hold of the mutex, so no other
  // holder sees channels locked on different tables. A std::mutex cannot be taken twice by one
  // thread, so the caller must not hold it already.
  template <typename Config>
  static void Lock(P& p, const Config& config) {
    std::lock_guard<std::mutex> lock(p.Mutex());
    ForEach(p, [&](auto& stage) { p.SetLockedConfigHeld(stage, config); });
  }
  // After `old` was replaced by `config` in the store: a stage locked on
  // `old` follows the new table.
  template <typename Config>
  static void Relock(P& p, const Config& old, const Config& config) {
    // Null means that the store had no earlier entry under this key. Without this return, null
    // would equal the empty lock of an unlocked stage, and merely adding a table would lock the
    // stage on it.
    if (old == nullptr) return;
    std::lock_guard<std::mutex> lock(p.Mutex());
    // Only the first stage is compared, yet all of them are changed below. This relies on locks
    // being set and cleared for the whole family together, as Lock and LockOp do.
    if (old != First(p).LockedConfig()) return;
    ForEach(p, [&](auto& stage) { p.SetLockedConfigHeld(stage, config); });
  }
  // The first stage's locked configuration, read under the pipeline mutex
  // (locks change under it).
  static auto LockedOfFirst(P& p) {
    // The plain `auto` return type gives the caller its own value and not a reference into the
    // stage, so LockOp can test it after the mutex is released.
    std::lock_guard<std::mutex> lock(p.Mutex());
    return First(p).LockedConfig();
  }
  // [] the flags; [v, ...] set them.
  static int ForceOff(P& p, const Request& request, Reply& reply) {
    std::lock_guard<std::mutex> lock(p.Mutex());
    // The answer has one value per stage: three DPP channels with only the second forced off give
    // [0, 1, 0], a DQE family gives one value.
    if (request.empty()) {
      ForEach(p, [&](auto& stage) { reply.push_back(stage.ForceOff() ? 1 : 0); });
      return 0;
    }
    // Only the first value counts and later ones are ignored. Anything other than zero forces the
    // stages off.
    const bool off = request[0] != 0;
    ForEach(p, [&](auto& stage) { p.SetStageForceOffHeld(stage, off); });
    p.GetCalData()->SetModified();
    return 0;
  }
  // LOCK with a key of `key_size` values after the leading 1; `find` gives
  // the stored configuration (empty when none).
  template <typename Find, typename Output>
  static int LockOp(P& p, const Request& request, Reply& reply, size_t key_size, Find find,
                    Output output, const char* not_found) {
    // Reads the lock: [0] when nothing is locked, otherwise a 1 followed by the table in its
    // service form. The 1 is already in the reply when `output` runs, so it stays there even if
    // `output` returns an error.
    if (request.empty()) {
      auto locked = LockedOfFirst(p);
      if (locked == nullptr) {
        reply.push_back(0);
        return 0;
      }
      reply.push_back(1);
      return output(*locked, reply);
    }
    // A leading 0 unlocks every stage by setting a null configuration; values after it are
    // ignored.
    if (request[0] == 0) {
      std::lock_guard<std::mutex> lock(p.Mutex());
      ForEach(p, [&](auto& stage) { p.SetLockedConfigHeld(stage, nullptr); });
      return 0;
    }
    // The size is checked before `find` runs because `find` indexes the request without a check of
    // its own. With a key of 2 values, [1, a, b] passes (3 values) and [1, a] is refused. With a
    // key of 0, [1] alone is enough.
    if (request[0] != 1 || request.size() < 1 + key_size) return Invalid("invalid request");
    auto config = find(request, 1);
    if (config == nullptr) {
      // A null message keeps a missing table silent; the status is -2 either way.
      if (not_found != nullptr) LOG(ERROR) << not_found;
      return -2;
    }
    // The lookup above ran without the pipeline mutex, which Lock now takes itself.
    Lock(p, config);
    return 0;
  }
};

}  // namespace service_ops

// Runs one operation on the selected pipeline and returns 0 or a negative error; answers are
// appended to `reply`, and `quiet` tells the caller to leave out its log line. The shared lambdas
// come first, the switch after them. Each case takes the pipeline mutex only for the part that
// needs it: LockOp, Relock, ForceOff and the setting lambdas lock it themselves, so calling one of
// them with the mutex held would deadlock.
template <typename I, typename P>
int KestLumetraService<I, P>::Dispatch(uint32_t op, const std::vector<double>& request,
                                       std::vector<double>& reply, const Selection& selection,
                                       bool& quiet) {
  using namespace service_ops;
  P& p = *selection.pipeline;
  auto store = p.GetCalData();
  // The service's refresh-rate regammas carry no temperature range (0..0):
  // they apply when no temperature is known and replace an entry of the same
  // rates and DBV.
  constexpr uint32_t kNoTempLow = 0;
  constexpr uint32_t kNoTempHigh = 0;
  const size_t n = request.size();
  // A reference to the live settings, not a copy. The fields are read and written only with the
  // pipeline mutex held, so this line itself touches none of them.
  auto& settings = p.MutableSettings();

  // A bool setting: [] reads it, [v] sets it (v != 0) and raises the flag.
  auto bool_setting = [&](bool& value, bool reset_aio) -> int {
    if (n == 0) {
      std::lock_guard<std::mutex> lock(p.Mutex());
      reply.push_back(value ? 1 : 0);
      return 0;
    }
    // Longer requests are refused before anything is changed.
    if (n >= 2) return Invalid("invalid request");
    {
      std::lock_guard<std::mutex> lock(p.Mutex());
      value = request[0] != 0;
      // The reset happens in the same hold of the mutex as the change, so no other holder can see
      // the new value together with the state from before the reset.
      if (reset_aio) p.ResetCgcAio();
    }
    p.RequestUpdate();
    return 0;
  };
  // A switch that takes only exactly 0 or 1.
  auto switch_setting = [&](bool& value) -> int {
    if (n == 0) {
      std::lock_guard<std::mutex> lock(p.Mutex());
      reply.push_back(value ? 1 : 0);
      return 0;
    }
    // A NaN or a fraction such as 0.5 differs from both numbers and is refused, where bool_setting
    // would take it as true. Extra values are not refused here: [1, 5] switches on.
    if (request[0] != 0 && request[0] != 1) return Invalid("invalid request");
    {
      std::lock_guard<std::mutex> lock(p.Mutex());
      value = request[0] == 1;
    }
    // Only switching on asks for an update; switching off just stores the value.
    if (request[0] == 1) p.RequestUpdate();
    return 0;
  };

  // Service forms of the stages' configurations.
  auto eotf_out = [&](const auto& c, Reply& r) {
    return p.DppChannel(0).eotf.Encoder().OutputToService(c, r);
  };
  auto oetf_out = [&](const auto& c, Reply& r) {
    return p.DppChannel(0).oetf.Encoder().OutputToService(c, r);
  };
  // LockOp and get_form expect an output function that returns a status. The gm, linear matrix and
  // control stages give none that is used here, so their wrappers answer 0.
  auto gm_out = [&](const auto& c, Reply& r) {
    p.DppChannel(0).gm.OutputToService(c, r);
    return 0;
  };
  auto dtm_out = [&](const auto& c, Reply& r) { return p.DppChannel(0).dtm.OutputToService(c, r); };
  auto degamma_out = [&](const auto& c, Reply& r) {
    return p.DqeStages().degamma.Encoder().OutputToService(c, r);
  };
  auto lm_out = [&](const auto& c, Reply& r) {
    p.DqeStages().linear_matrix.OutputToService(c, r);
    return 0;
  };
  auto cgc_out = [&](const auto& c, Reply& r) { return p.DqeStages().cgc.OutputToService(c, r); };
  auto regamma_out = [&](const auto& c, Reply& r) {
    return p.DqeStages().regamma.OutputToService(c, r);
  };
  auto dqe_ctrl_out = [&](const auto& c, Reply& r) {
    p.DqeStages().dqe_ctrl.OutputToService(c, r);
    return 0;
  };

  // These three convert one request value each and do not check the index, so a case must compare
  // `n` with its key size before it calls them. Lambdas that are passed on, such as `add`, call
  // them later, after lut_set has checked the size.
  auto tf = [&](size_t i) { return svc::HwcTfFromServiceTf(request[i]); };
  auto stdc = [&](size_t i) { return svc::HwcStdFromServiceStd(request[i]); };
  auto bm = [&](size_t i) { return svc::BrightnessModeFromService(request[i]); };

  using DppT = std::remove_reference_t<decltype(p.DppChannel(0))>;
  using DqeT = std::remove_reference_t<decltype(p.DqeStages())>;
  using Eotf = service_ops::Stages<P, &DppT::eotf, true>;
  using Gm = service_ops::Stages<P, &DppT::gm, true>;
  using Dtm = service_ops::Stages<P, &DppT::dtm, true>;
  using Oetf = service_ops::Stages<P, &DppT::oetf, true>;
  using Degamma = service_ops::Stages<P, &DqeT::degamma, false>;
  using Lm = service_ops::Stages<P, &DqeT::linear_matrix, false>;
  using Cgc = service_ops::Stages<P, &DqeT::cgc, false>;
  using Regamma = service_ops::Stages<P, &DqeT::regamma, false>;
  using DqeCtrl = service_ops::Stages<P, &DqeT::dqe_ctrl, false>;

  // A 1D LUT family (EOTF, OETF, degamma): key of `key` values, then x(N),
  // y(N).
  auto lut_set = [&](auto stages, auto& stage, size_t key, size_t points, auto add) -> int {
    using Stage = std::remove_reference_t<decltype(stage)>;
    // The value passed as `stages` serves only for its type, which names the family for Relock.
    // The table is filled completely before `add` puts it in the store, so a refused request
    // leaves the stored table and the locks as they were.
    if (n < key) return Invalid("wrong request size");
    auto config = Stage::AllocConfig();
    if (config == nullptr) return -12;
    // A request that holds only the key stores a linear table under it.
    if (n == key) {
      if (int s = stage.Encoder().PopulateLinear(*config); s != 0) return s;
    } else {
      // For the EOTF, with a key of 1 and 129 points, x starts at index 1 and y at 130, so a
      // complete request has 1 + 2 * 129 = 259 values.
      svc::TransferLut lut{svc::Lut(request, key, points), svc::Lut(request, key + points, points)};
      if (!lut.Valid()) return -22;
      if (int s = stage.Encoder().PopulateFromService(*config, lut); s != 0) return s;
    }
    // Relock deduces a single type from the old and the new table, so the fresh table is first
    // converted to the type in which stages and store keep it.
    typename Stage::ConfigPtr stored = config;
    auto old = add(stored);
    // This must follow `add`, which returns the replaced table: only by that pointer can Relock
    // tell whether the stage was locked on this very entry.
    decltype(stages)::Relock(p, old, stored);
    return 0;
  };
  auto get_form = [&](auto ref, auto output) -> int {
    // Taking the reference once gives a pointer that is tested and then used, so the test and the
    // output concern the same table.
    auto config = ref.lock();
    if (config == nullptr) return -2;
    return output(*config, reply);
  };

  // A fresh regamma from the request's regamma form at `at` (the form must
  // fit in the request; values after it are not read); null after a logged
  // refusal.
  auto regamma_at = [&](size_t at) -> typename decltype(p.DqeStages().regamma)::ConfigPtr {
    using Stage = std::remove_reference_t<decltype(p.DqeStages().regamma)>;
    // A failed allocation and a refused table both come back as null, and the callers answer -22
    // for either.
    auto config = Stage::AllocConfig();
    if (config == nullptr) return nullptr;
    const auto o = static_cast<uint32_t>(at);
    // Three pairs of 257 values follow one another, 1542 in all. With `at` = 2 the last table
    // starts at 2 + 1285 = 1287 and ends at 1543, so a complete request has 1544 values.
    svc::RgbTransferLut lut{{svc::Lut(request, o, 257), svc::Lut(request, o + 257, 257)},
                            {svc::Lut(request, o + 514, 257), svc::Lut(request, o + 771, 257)},
                            {svc::Lut(request, o + 1028, 257), svc::Lut(request, o + 1285, 257)}};
    // The order matters: the stage is given the tables only after they have been found valid.
    if (!lut.Valid() || p.DqeStages().regamma.PopulateFromService(*config, lut) != 0) {
      return nullptr;
    }
    return config;
  };
  auto linear_regamma = [&]() -> typename decltype(p.DqeStages().regamma)::ConfigPtr {
    using Stage = std::remove_reference_t<decltype(p.DqeStages().regamma)>;
    auto config = Stage::AllocConfig();
    if (config == nullptr || p.DqeStages().regamma.PopulateLinear(*config) != 0) return nullptr;
    return config;
  };

  switch (op) {
    case 0: {
      std::lock_guard<std::mutex> lock(p.Mutex());
      p.ResetNative();
      return 0;
    }
    case 2: {
      if (n == 0) {
        std::lock_guard<std::mutex> lock(p.Mutex());
        // The transfer function sits in the dataspace from bit 22 upwards, so the shift gives the
        // small number the service uses: sRGB reads as 2 and gamma 2.2 as 4.
        reply.push_back(static_cast<double>(static_cast<uint32_t>(settings.blending_tf) >> 22));
        return 0;
      }
      if (n >= 2) return Invalid("invalid request");
      const Dataspace value = svc::HwcTfFromServiceTf(request[0]);
      // Only these two transfer functions can be the blending space. The check comes before the
      // lock, so a refused value neither changes the setting nor causes the reset.
      if (value != Dataspace::TRANSFER_SRGB && value != Dataspace::TRANSFER_GAMMA2_2) return -22;
      {
        std::lock_guard<std::mutex> lock(p.Mutex());
        settings.blending_tf = value;
        p.ResetCgcAio();
      }
      store->SetModified();
      return 0;
    }
    case 3: {
      // bool_setting handles just the read and the refusal of long requests. A request of one
      // value goes on below, because this setting must be changed through SetGamma22_3dLut.
      if (n == 0 || n >= 2) return bool_setting(settings.gamma22_3dlut, false);
      {
        // The combiner's mode follows: gamma-I/O when on, linear-I/O when off.
        std::lock_guard<std::mutex> lock(p.Mutex());
        // A false result ends the operation successfully but without an update request.
        if (!p.SetGamma22_3dLut(request[0] != 0)) return 0;
      }
      p.RequestUpdate();
      return 0;
    }
    case 4:
      // Codes 4 and 5 pass true, so ResetCgcAio runs along with the change; code 8 changes its
      // setting without that reset.
      return bool_setting(settings.gamma22_dtm, true);
    case 5:
      return bool_setting(settings.pre_lm_3dlut, true);
    case 6:
      store->DelAll();
      return 0;
    case 7: {
      if (n == 0) {
        std::lock_guard<std::mutex> lock(p.Mutex());
        reply.push_back(static_cast<double>(static_cast<int32_t>(p.BlendingFormat())));
        return 0;
      }
      if (n >= 2) return Invalid("invalid request");
      // The comparison is negated so that NaN, for which every comparison is false, is refused
      // too. The limit also keeps the conversion to int32_t defined: 3e9 would not fit, while 1.7
      // passes and becomes 1.
      if (!(std::fabs(request[0]) <= 2147483647.0)) return Invalid("invalid request");
      {
        std::lock_guard<std::mutex> lock(p.Mutex());
        p.SetBlendingFormat(static_cast<PixelFormat>(static_cast<int32_t>(request[0])));
      }
      p.RequestUpdate();
      return 0;
    }
    case 8:
      return bool_setting(settings.adaptive_hdr, false);
    case 9: {
      std::lock_guard<std::mutex> lock(p.Mutex());
      if (n == 0) {
        // Two records of [transfer, min, max], one for ST 2084 (7) and one for HLG (8). The ST
        // 2084 maximum is the constant 10000 and not a setting.
        reply.insert(reply.end(), {7, settings.min_st2084_nits_cap, 10000, 8,
                                   settings.min_hlg_nits_cap, settings.max_hlg_nits_cap});
        return 0;
      }
      if (n != 1 && n != 3) return Invalid("invalid request");
      if (std::isnan(request[0])) return -22;
      // The value is clamped before the conversion, since a double such as 1e300 does not fit in
      // int64_t. Fractions are cut off, so 7.9 selects 7, while 1e300 becomes 1e9 and is refused
      // below.
      const auto t = static_cast<int64_t>(std::trunc(std::fmax(std::fmin(request[0], 1e9), -1e9)));
      if (t != 7 && t != 8) return -22;
      if (n == 1) {
        if (t == 7)
          reply.insert(reply.end(), {settings.min_st2084_nits_cap, 10000});
        else
          reply.insert(reply.end(), {settings.min_hlg_nits_cap, settings.max_hlg_nits_cap});
        return 0;
      }
      const auto lo = static_cast<float>(request[1]);
      const auto hi = static_cast<float>(request[2]);
      // Written as a negation so that a NaN on either side is refused; equal limits are allowed.
      if (!(lo <= hi)) return -22;
      if (t == 7) {
        // For ST 2084 only the lower limit is kept. The upper one still has to be given and must
        // not be below it, but it is not stored.
        settings.min_st2084_nits_cap = lo;
      } else {
        settings.min_hlg_nits_cap = lo;
        settings.max_hlg_nits_cap = hi;
      }
      p.RequestUpdate();
      return 0;
    }
    case 10: {
      if (n == 0) {
        std::lock_guard<std::mutex> lock(p.Mutex());
        reply.push_back(settings.dim_ratio_override);
        return 0;
      }
      if (n >= 2) return Invalid("invalid request");
      {
        std::lock_guard<std::mutex> lock(p.Mutex());
        // A value outside 0..1, or NaN, is not refused but stored as -1: 0.25 stays 0.25, while
        // 1.5 and -3 both become -1.
        settings.dim_ratio_override =
            request[0] >= 0.0 && request[0] <= 1.0 ? static_cast<float>(request[0]) : -1.0f;
      }
      p.RequestUpdate();
      return 0;
    }
    case 11:
      return switch_setting(settings.adaptive_sat);
    case 231:
      return switch_setting(settings.ambient_tm);

    // ---- DPP EOTF ----
    case 101:
      // Without this check a key would be missing for the lookup. A leading 0 needs no key and
      // passes.
      if (n >= 1 && request[0] == 1 && n < 2) return Invalid("invalid request");
      return Eotf::LockOp(
          p, request, reply, 1,
          [&](const Request& r, size_t at) {
            return store->GetEotf(svc::HwcTfFromServiceTf(r[at])).lock();
          },
          eotf_out, "failed to lock, no such data");
    case 102:
      // tf(0) is evaluated inside the lambda, which lut_set calls only once it knows that the key
      // is present.
      return lut_set(Eotf{}, p.DppChannel(0).eotf, 1, 129,
                     [&](auto c) { return store->AddEotf(tf(0), c); });
    case 103:
      if (n == 0) {
        store->ListEotfTf(reply);
        return 0;
      }
      return get_form(store->GetEotf(tf(0)), eotf_out);
    case 104: {
      if (n == 0) {
        p.DppChannel(0).eotf.ListDefaultTf(reply);
        return 0;
      }
      // The built-in tables are looked up by the plain number of the request, while the store is
      // keyed by the converted transfer function that tf() gives.
      const auto* config = p.DppChannel(0).eotf.GetDefaultConfig(U32(request[0]));
      return config == nullptr ? -2 : eotf_out(*config, reply);
    }
    case 105:
      return Eotf::ForceOff(p, request, reply);
    case 106:
      // An empty request deletes the whole family, so a client that forgets the key clears
      // everything; with one value just that entry goes.
      if (n == 0) {
        store->DelEotf();
        return 0;
      }
      if (n >= 2) return Invalid("wrong request size");
      return store->DelEotf(tf(0));

    // ---- DPP gamut matrix ----
    case 151:
      if (n >= 1 && request[0] == 1 && n < 3) return Invalid("invalid request");
      return Gm::LockOp(
          p, request, reply, 2,
          [&](const Request&, size_t at) { return store->GetGm(stdc(at), stdc(at + 1)).lock(); },
          gm_out, "failed to lock, no such data");
    case 152:
    case 502: {
      const bool dpp = op == 152;
      // The linear matrix has the brightness mode in front of the two standards, which moves all
      // later positions by one.
      const size_t key = dpp ? 2 : 3;
      if (n < key) return Invalid("wrong request size");
      auto set = [&](auto& stage, auto add, auto stages) -> int {
        using Stage = std::remove_reference_t<decltype(stage)>;
        auto config = Stage::AllocConfig();
        if (config == nullptr) return -12;
        // As with the curves, a bare key stores a neutral table.
        if (n == key) {
          // The unit matrix with zero offsets.
          static const Request kUnit = {1, 0, 0, 0, 1, 0, 0, 0, 1, 0, 0, 0};
          svc::Matrix unit{svc::Lut(kUnit, 0, 9), svc::Lut(kUnit, 9, 3)};
          if (int s = stage.PopulateFromService(*config, unit); s != 0) return s;
        } else {
          // Nine coefficients are followed by three offsets. For code 152 they start at 2 and 11,
          // giving 14 values in all; for code 502 at 3 and 12, giving 15.
          svc::Matrix matrix{svc::Lut(request, key, 9), svc::Lut(request, key + 9, 3)};
          if (!matrix.coeffs.Valid() || !matrix.offsets.Valid()) return -22;
          if (int s = stage.PopulateFromService(*config, matrix); s != 0) return s;
        }
        typename Stage::ConfigPtr stored = config;
        auto old = add(stored);
        decltype(stages)::Relock(p, old, stored);
        return 0;
      };
      if (dpp)
        return set(
            p.DppChannel(0).gm, [&](auto c) { return store->AddGm(stdc(0), stdc(1), c); }, Gm{});
      return set(
          p.DqeStages().linear_matrix,
          [&](auto c) { return store->AddLm(bm(0), stdc(1), stdc(2), c); }, Lm{});
    }
    case 153:
      // A single value is not a complete key and is answered with the list, just like an empty
      // request. The other read codes that compare with `<` do the same.
      if (n < 2) {
        store->ListGmStds(reply);
        return 0;
      }
      return get_form(store->GetGm(stdc(0), stdc(1)), gm_out);
    case 154:
    case 504: {
      const size_t key = op == 154 ? 2 : 3;
      // The built-in matrices are chosen by the standards alone, so code 504 skips the brightness
      // mode at index 0.
      const size_t at = op == 154 ? 0 : 1;
      auto answer = [&](auto& s, auto output) -> int {
        if (n < key) {
          s.ListDefaultStds(reply);
          return 0;
        }
        // A standard sits in the dataspace from bit 16 upwards, and the built-in matrices are
        // keyed by the shifted number: BT.709, 1 << 16, becomes 1.
        const uint32_t src = static_cast<uint32_t>(stdc(at)) >> 16;
        const uint32_t tgt = static_cast<uint32_t>(stdc(at + 1)) >> 16;
        const auto* config = s.GetDefaultConfig(src, tgt);
        return config == nullptr ? -2 : output(*config, reply);
      };
      if (op == 154) return answer(p.DppChannel(0).gm, gm_out);
      return answer(p.DqeStages().linear_matrix, lm_out);
    }
    case 155:
      return Gm::ForceOff(p, request, reply);
    case 156:
      if (n == 0) {
        store->DelGm();
        return 0;
      }
      if (n != 2) return Invalid("invalid request size");
      return store->DelGm(stdc(0), stdc(1));

    // ---- DPP DTM ----
    case 201:
      // The store has a single DTM entry, so the key is empty and [1] is a complete lock request.
      if (n >= 1 && request[0] != 0 && request[0] != 1) return Invalid("invalid request");
      return Dtm::LockOp(
          p, request, reply, 0, [&](const Request&, size_t) { return store->GetDtm().lock(); },
          dtm_out, "failed to lock TM, no such data");
    case 202: {
      // Seven single values and at least one value of the tables; whether the tables are complete
      // is decided by Valid() below.
      if (n < 8) return Invalid("wrong request size");
      auto& stage = p.DppChannel(0).dtm;
      auto config = std::remove_reference_t<decltype(stage)>::AllocConfig();
      if (config == nullptr) return -12;
      // The type is written in full because the local alias Dtm names the stage family. The tables
      // lie behind the seven single values, x at 7..39 and y at 40..72, so a complete request has
      // 73 values.
      svc::kest::Dtm dtm{svc::Lut(request, 7, 33),
                         svc::Lut(request, 40, 33),
                         request[0],
                         request[1],
                         request[2],
                         request[3],
                         request[4],
                         request[5],
                         request[6]};
      if (!dtm.posx.Valid() || !dtm.posy.Valid()) return -22;
      if (int s = stage.PopulateFromService(*config, dtm); s != 0) return s;
      typename std::remove_reference_t<decltype(stage)>::ConfigPtr stored = config;
      // There is no key: the new table takes the place of the only stored one, and Relock moves a
      // lock from that one to the new table.
      auto old = store->SetDtm(stored);
      Dtm::Relock(p, old, stored);
      return 0;
    }
    case 203:
      // Exactly one value is required, although it is not read.
      if (n != 1) return Invalid("wrong request size");
      return get_form(store->GetDtm(), dtm_out);
    case 204: {
      if (n != 1) return Invalid("wrong request size");
      const auto* config = p.DppChannel(0).dtm.GetDefaultConfig(svc::DcTfFromServiceTf(request[0]));
      return config == nullptr ? -2 : dtm_out(*config, reply);
    }
    case 205:
      return Dtm::ForceOff(p, request, reply);
    case 206:
      store->DelDtm();
      return 0;

    // ---- DPP OETF ----
    case 251:
      if (n >= 1 && request[0] == 1 && n < 2) return Invalid("invalid request");
      return Oetf::LockOp(
          p, request, reply, 1,
          [&](const Request& r, size_t at) {
            return store->GetOetf(svc::HwcTfFromServiceTf(r[at])).lock();
          },
          oetf_out, "failed to lock, no such data");
    case 252:
      return lut_set(Oetf{}, p.DppChannel(0).oetf, 1, 65,
                     [&](auto c) { return store->AddOetf(tf(0), c); });
    case 253:
      if (n == 0) {
        store->ListOetfTf(reply);
        return 0;
      }
      return get_form(store->GetOetf(tf(0)), oetf_out);
    case 254: {
      if (n == 0) {
        p.DppChannel(0).oetf.ListDefaultTf(reply);
        return 0;
      }
      const auto* config = p.DppChannel(0).oetf.GetDefaultConfig(U32(request[0]));
      return config == nullptr ? -2 : oetf_out(*config, reply);
    }
    case 255:
      return Oetf::ForceOff(p, request, reply);
    case 256:
      if (n == 0) {
        store->DelOetf();
        return 0;
      }
      if (n != 1) return Invalid("invalid request size");
      return store->DelOetf(tf(0));

    // ---- DQE degamma ----
    case 451:
      if (n >= 1 && request[0] == 1 && n < 3) return Invalid("invalid request");
      // Codes other than 0 and 1 are refused here, before LockOp.
      if (n >= 1 && request[0] != 0 && request[0] != 1) return Invalid("invalid request");
      return Degamma::LockOp(
          p, request, reply, 2,
          [&](const Request&, size_t at) { return store->GetDegamma(bm(at), tf(at + 1)).lock(); },
          degamma_out, "failed to lock, no such data");
    case 452:
      if (n < 2) return Invalid("wrong request size");
      // The key is the brightness mode and the transfer function, so x starts at 2 and y at 131,
      // 260 values in all.
      return lut_set(Degamma{}, p.DqeStages().degamma, 2, 129,
                     [&](auto c) { return store->AddDegamma(bm(0), tf(1), c); });
    case 453:
      if (n < 2) {
        store->ListDegammaTf(reply);
        return 0;
      }
      // Only -2 is held back, to add the log line; success and every other error return at once.
      if (int s = get_form(store->GetDegamma(bm(0), tf(1)), degamma_out); s != -2) return s;
      LOG(ERROR) << "degamma not found";
      return -2;
    case 454: {
      if (n < 2) {
        p.DqeStages().degamma.ListDefaultTf(reply);
        return 0;
      }
      // The built-in tables do not depend on the brightness mode, so request[0] must be present
      // but has no effect.
      const auto* config = p.DqeStages().degamma.GetDefaultConfig(U32(request[1]));
      if (config == nullptr) {
        LOG(ERROR) << "degamma not found";
        return -2;
      }
      return degamma_out(*config, reply);
    }
    case 455:
      return Degamma::ForceOff(p, request, reply);
    case 456:
      if (n == 0) {
        store->DelDegamma();
        return 0;
      }
      if (n != 2) return Invalid("invalid request size");
      return store->DelDegamma(bm(0), tf(1));

    // ---- DQE linear matrix ----
    case 501:
      if (n >= 1 && (request[0] != 0 && request[0] != 1)) return Invalid("invalid request");
      if (n >= 1 && request[0] == 1 && n < 4) return Invalid("invalid request");
      return Lm::LockOp(
          p, request, reply, 3,
          [&](const Request&, size_t at) {
            return store->GetLm(bm(at), stdc(at + 1), stdc(at + 2)).lock();
          },
          lm_out, "failed to lock, no such data");
    case 503:
      if (n < 3) {
        store->ListLmStds(reply);
        return 0;
      }
      return get_form(store->GetLm(bm(0), stdc(1), stdc(2)), lm_out);
    case 505:
      return Lm::ForceOff(p, request, reply);
    case 506:
      if (n == 0) {
        store->DelLm();
        return 0;
      }
      if (n != 3) return Invalid("invalid request size");
      return store->DelLm(bm(0), stdc(1), stdc(2));

    // ---- DQE CGC ----
    case 551: {
      if (n >= 1 && (request[0] != 0 && request[0] != 1)) return Invalid("invalid request");
      if (n >= 1 && request[0] == 1 && n < 4) return Invalid("invalid request");
      auto tgt = [&](size_t i) { return svc::Lut3dTargetFromServiceTarget(request[i]); };
      return Cgc::LockOp(
          p, request, reply, 3,
          [&](const Request&, size_t at) {
            return store->GetCgc(bm(at), stdc(at + 1), tgt(at + 2)).lock();
          },
          cgc_out, "failed to lock, no such data");
    }
    case 552: {
      if (n < 3) return Invalid("wrong request size");
      auto& stage = p.DqeStages().cgc;
      using Stage = std::remove_reference_t<decltype(stage)>;
      auto config = Stage::AllocConfig();
      if (config == nullptr) return -12;
      if (n == 3) {
        if (int s = stage.PopulateLinear(*config); s != 0) return s;
      } else {
        // Each colour has 17 * 17 * 17 = 4913 nodes. After the key of three values, red fills
        // 3..4915, green 4916..9828 and blue 9829..14741, so a complete request has 14742 values.
        svc::RgbLut lut{svc::Lut(request, 3, 4913), svc::Lut(request, 4916, 4913),
                        svc::Lut(request, 9829, 4913)};
        if (!lut.r.Valid() || !lut.g.Valid() || !lut.b.Valid()) return -22;
        if (int s = stage.PopulateFromService(*config, lut); s != 0) return s;
      }
      const Lut3dTarget target = svc::Lut3dTargetFromServiceTarget(request[2]);
      typename Stage::ConfigPtr stored = config;
      auto old = store->AddCgc(bm(0), stdc(1), target, stored);
      Cgc::Relock(p, old, stored);
      // This has to come after AddCgc so that the update works on the store with the new table in
      // it. Targets numbered 200 and above do not trigger it.
      if (static_cast<uint32_t>(target) < 200) store->UpdateCombinedCgcs();
      return 0;
    }
    case 553: {
      if (n == 0) {
        // The loops walk the store's own maps, so it is the store's mutex that is held here and
        // not the pipeline's. Each entry adds three values, brightness mode, standard and target,
        // so two entries give six numbers.
        std::lock_guard<std::mutex> lock(store->Mutex());
        for (BrightnessMode mode : {BrightnessMode::BM_NOMINAL, BrightnessMode::BM_HBM}) {
          for (const auto& [standard, targets] : store->CgcTable(mode)) {
            for (const auto& [target, config] : targets) {
              reply.insert(reply.end(), {static_cast<double>(mode),
                                         static_cast<double>(static_cast<uint32_t>(standard) >> 16),
                                         static_cast<double>(static_cast<uint32_t>(target))});
            }
          }
        }
        return 0;
      }
      if (n < 3) return Invalid("invalid request size");
      auto config =
          store->GetCgc(bm(0), stdc(1), svc::Lut3dTargetFromServiceTarget(request[2])).lock();
      if (config == nullptr) {
        LOG(ERROR) << "cgc not found";
        return -2;
      }
      return cgc_out(*config, reply);
    }
    case 555:
      return Cgc::ForceOff(p, request, reply);
    case 556:
      if (n == 0) {
        store->DelCgc();
        return 0;
      }
      if (n != 3) return Invalid("invalid request size");
      return store->DelCgc(bm(0), stdc(1), svc::Lut3dTargetFromServiceTarget(request[2]));

    // ---- DQE regamma ----
    case 601: {
      if (n >= 1 && (request[0] != 0 && request[0] != 1)) return Invalid("invalid request");
      if (n >= 1 && request[0] == 1 && n < 3) return Invalid("invalid request");
      return Regamma::LockOp(
          p, request, reply, 2,
          [&](const Request& r, size_t at) {
            return store->GetRegamma(bm(at), svc::RegammaTargetFromServiceTarget(r[at + 1])).lock();
          },
          regamma_out, "failed to lock, no such data");
    }
    case 602: {
      if (n < 2) return Invalid("wrong request size");
      auto& stage = p.DqeStages().regamma;
      using Stage = std::remove_reference_t<decltype(stage)>;
      auto config = Stage::AllocConfig();
      if (config == nullptr) return -12;
      // This case fills the table itself and does not use regamma_at, so the caller can tell a
      // failed allocation (-12) and the stage's own errors from an invalid table (-22).
      if (n == 2) {
        if (int s = stage.PopulateLinear(*config); s != 0) return s;
      } else {
        svc::RgbTransferLut lut{{svc::Lut(request, 2, 257), svc::Lut(request, 259, 257)},
                                {svc::Lut(request, 516, 257), svc::Lut(request, 773, 257)},
                                {svc::Lut(request, 1030, 257), svc::Lut(request, 1287, 257)}};
        if (!lut.Valid()) return -22;
        if (int s = stage.PopulateFromService(*config, lut); s != 0) return s;
      }
      typename Stage::ConfigPtr stored = config;
      auto old = store->AddRegamma(bm(0), svc::RegammaTargetFromServiceTarget(request[1]), stored);
      Regamma::Relock(p, old, stored);
      return 0;
    }
    case 603: {
      if (n < 2) {
        store->ListRegammaTf(reply);
        return 0;
      }
      auto config =
          store->GetRegamma(bm(0), svc::RegammaTargetFromServiceTarget(request[1])).lock();
      if (config == nullptr) {
        LOG(ERROR) << "regamma not found";
        return -2;
      }
      return regamma_out(*config, reply);
    }
    case 605:
      return Regamma::ForceOff(p, request, reply);
    case 610:
      if (n == 0) {
        store->DelRegamma();
        return 0;
      }
      if (n != 2) return Invalid("invalid request size");
      return store->DelRegamma(bm(0), svc::RegammaTargetFromServiceTarget(request[1]));

    // ---- DQE control ----
    case 701:
      if (n >= 1 && (request[0] != 0 && request[0] != 1)) return Invalid("invalid request");
      if (n >= 1 && request[0] == 1 && n < 2) return Invalid("invalid request");
      // The null message means that a missing table answers -2 without a log line, unlike the
      // other lock codes.
      return DqeCtrl::LockOp(
          p, request, reply, 1,
          [&](const Request&, size_t at) { return store->GetDqeCtrl(bm(at)).lock(); }, dqe_ctrl_out,
          nullptr);
    case 702: {
      // One value for the brightness mode, two dither blocks of 11 and a closing value make 1 + 11
      // + 11 + 1 = 24. As the size is checked here, the tables of three below are complete.
      if (n < 24) return Invalid("wrong request size");
      auto& stage = p.DqeStages().dqe_ctrl;
      using Stage = std::remove_reference_t<decltype(stage)>;
      auto config = Stage::AllocConfig();
      if (config == nullptr) return -12;
      // A block holds five single values and two tables of three. The block at 1 has its tables at
      // 6 and 9 and ends at 11; the next one starts at 12 and ends at 22.
      auto dither = [&](size_t at) {
        return svc::tavo::Dither{request[at],
                                 request[at + 1],
                                 request[at + 2],
                                 request[at + 3],
                                 request[at + 4],
                                 svc::Lut(request, static_cast<uint32_t>(at + 5), 3),
                                 svc::Lut(request, static_cast<uint32_t>(at + 8), 3)};
      };
      svc::tavo::DqeCtrl ctrl{dither(1), dither(12), request[23]};
      if (int s = stage.PopulateFromService(*config, ctrl); s != 0) return s;
      typename Stage::ConfigPtr stored = config;
      auto old = store->AddDqeControl(bm(0), stored);
      DqeCtrl::Relock(p, old, stored);
      return 0;
    }
    case 703: {
      if (n == 0) {
        store->ListDqeCtrl(reply);
        return 0;
      }
      auto config = store->GetDqeCtrl(bm(0)).lock();
      if (config == nullptr) {
        LOG(ERROR) << "dqe ctrl data not found";
        return -2;
      }
      return dqe_ctrl_out(*config, reply);
    }
    case 704: {
      // An empty request succeeds with an empty reply; the content of a longer one is not read.
      if (n == 0) return 0;
      std::lock_guard<std::mutex> lock(p.Mutex());
      // Unlike code 703, which reads the store, this answers with the configuration in the stage's
      // record. The mutex stays held until the output is done, because the plain pointer belongs
      // to that record.
      const auto* config = p.DqeStages().dqe_ctrl.Record().config;
      if (config == nullptr) {
        LOG(ERROR) << "dqe ctrl data not found";
        return -2;
      }
      return dqe_ctrl_out(*config, reply);
    }
    case 706:
      if (n == 0) {
        store->DelDqeControl();
        return 0;
      }
      if (n != 1) return Invalid("invalid request size");
      return store->DelDqeControl(bm(0));

    // ---- LHBM and refresh-rate regamma tables ----
    case 652: {
      if (n < 2) return Invalid("wrong request size");
      svc::LhbmRegammaDbvRange range(request, 0);
      if (!range.valid) return Invalid("invalid range");
      // The two limits of the DBV range come first, so the tables start at 2. There is no linear
      // short form here, unlike in code 682.
      auto config = regamma_at(2);
      if (config == nullptr) return -22;
      // Codes 652, 653 and 656 carry no rates and use 0 for both, so they address the entries that
      // code 682 would address with the rates [0, 0].
      return store->AddLhbmRegamma(0, 0, range.low, range.high, config);
    }
    case 653: {
      if (n == 0) {
        store->ListLhbmRegammaRange(reply);
        return 0;
      }
      if (n != 2) return Invalid("Invalid request");
      svc::LhbmRegammaDbvRange range(request, 0);
      if (!range.valid) return Invalid("invalid range");
      auto config = store->GetLhbmRegamma(0, 0, range.low, range.high).lock();
      if (config == nullptr) {
        LOG(ERROR) << "lhbm regamma not found";
        return -2;
      }
      return regamma_out(*config, reply);
    }
    case 656:
      if (n == 0) {
        store->DelLhbmRegamma();
        return 0;
      }
      if (n != 2) return Invalid("invalid request size");
      return store->DelLhbmRegamma(0, 0, U32(request[0]), U32(request[1]));
    case 682: {
      svc::LhbmRegammaKeyEx key(request);
      if (!key.valid) return Invalid("invalid arguments");
      // The key takes four values: operation rate, refresh rate and the two DBV limits. With
      // nothing behind them a linear table is stored; otherwise the tables start at 4, giving 4 +
      // 1542 = 1546 values.
      auto config = n == 4 ? linear_regamma() : regamma_at(4);
      if (config == nullptr) return -22;
      return store->AddLhbmRegamma(key.operation_rate, key.refresh_rate, key.range.low,
                                   key.range.high, config);
    }
    case 683: {
      if (n == 0) {
        store->ListLhbmRegammaRangeEx(reply);
        return 0;
      }
      svc::LhbmRegammaKeyEx key(request);
      if (!key.valid || n != 4) return Invalid("invalid range");
      auto config =
          store->GetLhbmRegamma(key.operation_rate, key.refresh_rate, key.range.low, key.range.high)
              .lock();
      if (config == nullptr) {
        LOG(ERROR) << "lhbm regamma not found";
        return -2;
      }
      return regamma_out(*config, reply);
    }
    case 686: {
      if (n == 0) {
        // The same call as in code 656, so an empty request to either code deletes the entries
        // with rates as well as those without.
        store->DelLhbmRegamma();
        return 0;
      }
      svc::LhbmRegammaKeyEx key(request);
      if (!key.valid || n != 4) return Invalid("invalid arguments");
      return store->DelLhbmRegamma(key.operation_rate, key.refresh_rate, key.range.low,
                                   key.range.high);
    }
    case 902: {
      if (n < 2) return Invalid("wrong request size");
      auto config = regamma_at(2);
      if (config == nullptr) return -22;
      // The leading 0 is the operation rate, which this short form does not carry. Code 932 takes
      // it from the request as its first value.
      return store->AddRrRegamma(0, U32(request[0]), U32(request[1]), kNoTempLow, kNoTempHigh,
                                 config, RR_REGAMMA_SOURCE_CALIBRATION);
    }
    case 903:
    case 913: {
      // Both codes share the key and the answer and differ only in the source they read. The codes
      // that add entries always use the calibration source.
      const auto origin = op == 903 ? RR_REGAMMA_SOURCE_CALIBRATION : RR_REGAMMA_SOURCE_COLOR_DATA;
      if (n == 0) {
        store->ListRrRegammaKey(reply, origin);
        return 0;
      }
      if (n != 2) return Invalid("Invalid request");
      auto config = store->GetRrRegamma(0, U32(request[0]), U32(request[1]), origin).lock();
      if (config == nullptr) {
        LOG(ERROR) << "refresh rate regamma not found";
        return -2;
      }
      return regamma_out(*config, reply);
    }
    case 906:
      if (n == 0) {
        // Limited to the calibration source, so entries that came from colour data are not
        // addressed by this call.
        store->DelRrRegamma(RR_REGAMMA_SOURCE_CALIBRATION);
        return 0;
      }
      if (n != 2) return Invalid("invalid request size");
      return store->DelRrRegamma(0, U32(request[0]), U32(request[1]),
                                 RR_REGAMMA_SOURCE_CALIBRATION);
    case 932: {
      if (n < 3) return Invalid("invalid key");
      // Three key values alone store a linear table; with more, the regamma form starts at 3 and a
      // complete request has 1545 values.
      auto config = n == 3 ? linear_regamma() : regamma_at(3);
      if (config == nullptr) return -22;
      return store->AddRrRegamma(U32(request[0]), U32(request[1]), U32(request[2]), kNoTempLow,
                                 kNoTempHigh, config, RR_REGAMMA_SOURCE_CALIBRATION);
    }
    case 933:
    case 943: {
      const auto origin = op == 933 ? RR_REGAMMA_SOURCE_CALIBRATION : RR_REGAMMA_SOURCE_COLOR_DATA;
      if (n == 0) {
        store->ListRrRegammaKeyEx(reply, origin);
        return 0;
      }
      // Values after the third are ignored, whereas the short form in code 903 insists on its
      // exact length.
      if (n < 3) return Invalid("invalid key");
      auto config =
          store->GetRrRegamma(U32(request[0]), U32(request[1]), U32(request[2]), origin).lock();
      if (config == nullptr) {
        LOG(ERROR) << "refresh rate regamma not found";
        return -2;
      }
      return regamma_out(*config, reply);
    }
    case 936:
      if (n == 0) {
        store->DelRrRegamma(RR_REGAMMA_SOURCE_CALIBRATION);
        return 0;
      }
      if (n < 3) return Invalid("invalid key");
      return store->DelRrRegamma(U32(request[0]), U32(request[1]), U32(request[2]),
                                 RR_REGAMMA_SOURCE_CALIBRATION);

    // ---- Panel data: gamuts and nits ----
    case 752: {
      if (n < 3) return Invalid("wrong request size");
      // Brightness mode and gamut type are followed by 12 values at 2..13. The value at 14 is
      // optional and counts as 0 when the request has fewer than 15 values.
      svc::DisplayGamut gamut{svc::Lut(request, 2, 12), n >= 15 ? U32(request[14]) : 0};
      if (!gamut.values.Valid()) return Invalid("not enough data");
      const int s = store->GetDisplayData().PopulateFromService(
          bm(0), svc::GamutTypeFromService(request[1]), gamut);
      // The store is marked as changed only when the data was accepted.
      if (s == 0) store->SetModified();
      return s;
    }
    case 753: {
      if (n >= 3) return Invalid("wrong request size");
      // Missing values get defaults: [] asks with BM_MAX and kBoth, [mode] with that mode and
      // kBoth.
      const BrightnessMode mode = n >= 1 ? bm(0) : BrightnessMode::BM_MAX;
      const auto type = n >= 2 ? svc::GamutTypeFromService(request[1]) : svc::DisplayGamut::kBoth;
      return store->GetDisplayData().OutputToService(mode, type, reply);
    }
    case 756:
      if (n == 0) {
        store->GetDisplayData().DelGamut();
        return 0;
      }
      if (n != 2) return Invalid("invalid request size");
      return store->GetDisplayData().DelGamut(bm(0), svc::GamutTypeFromService(request[1]));
    case 802:
    case 832: {
      // Code 832 has two key values in front, so it needs seven values where code 802 needs five,
      // and the shared data starts at 2.
      const size_t at = op == 802 ? 0 : 2;
      if (n < at + 5) return Invalid(op == 802 ? "wrong request size" : "invalid data");
      svc::ContextKey key;
      // Code 802 leaves the key as constructed. The flag set to true here belongs to the keyed
      // codes: 833 and 836 build their keys with it too, while code 806 deletes with a false one.
      if (op == 832) key = {U32(request[0]), U32(request[1]), true};
      svc::DbvNitsData data{U32(request[at]),
                            U32(request[at + 1]),
                            static_cast<float>(request[at + 2]),
                            static_cast<float>(request[at + 3]),
                            static_cast<float>(request[at + 4]),
                            true};
      return store->GetDisplayData().PopulateLhbmNitsFromService(key, data);
    }
    case 803:
      if (n >= 1) return Invalid("wrong request size");
      return store->GetDisplayData().OutputLhbmNitsToService(reply);
    case 806:
      if (n == 0) {
        store->GetDisplayData().DelLhbmNitsData();
        return 0;
      }
      if (n != 2) return Invalid("wrong request size");
      return store->GetDisplayData().DelLhbmNitsData(svc::ContextKey{0, 0, false}, U32(request[0]),
                                                     U32(request[1]));
    case 833: {
      if (n == 0) {
        store->GetDisplayData().ListLhbmNitsKey(reply);
        return 0;
      }
      if (n == 1) return Invalid("invalid key");
      const svc::ContextKey key{U32(request[0]), U32(request[1]), true};
      return store->GetDisplayData().OutputLhbmNitsToServiceEx(key, reply);
    }
    case 836: {
      if (n == 0) {
        store->GetDisplayData().DelLhbmNitsData();
        return 0;
      }
      if (n == 1) return Invalid("invalid key");
      // The accepted forms are nothing (delete all), two values (all data of that key) and four or
      // more (one entry of it). One or three values would leave a pair half given.
      if (n == 3) return Invalid("wrong request size");
      const svc::ContextKey key{U32(request[0]), U32(request[1]), true};
      if (n == 2) return store->GetDisplayData().DelLhbmNitsData(key);
      return store->GetDisplayData().DelLhbmNitsData(key, U32(request[2]), U32(request[3]));
    }
    case 852: {
      if (n < 7) return Invalid("wrong request size");
      svc::RefreshRateDbvNitsData data(request);
      if (!data.data.valid) return Invalid("wrong request size");
      return store->GetDisplayData().PopulateRefreshRateNitsFromService(data);
    }
    case 853:
      if (n >= 1) return Invalid("wrong request size");
      return store->GetDisplayData().OutputRefreshRateNitsToService(reply);
    case 856:
      if (n == 0) {
        store->GetDisplayData().DelRefreshRateNitsData();
        return 0;
      }
      if (n != 4) return Invalid("wrong request size");
      return store->GetDisplayData().DelRefreshRateNitsData(U32(request[0]), U32(request[1]),
                                                            U32(request[2]), U32(request[3]));

    // ---- Tone mapping ----
    case 220: {
      if (n < 4) return Invalid("wrong request size");
      auto config = std::remove_reference_t<decltype(p.DppChannel(0).dtm)>::AllocConfig();
      if (config == nullptr) return -12;
      // Local copies of the curves: they are taken under the mutex, and the computation then works
      // on them after the mutex has been released.
      colormath::Lut1dXY tm_curve;
      colormath::Lut1dXY post_curve;
      std::optional<colormath::CorvoAmbientTmParams> ambient;
      {
        std::lock_guard<std::mutex> lock(p.Mutex());
        tm_curve = p.TmLut();
        post_curve = p.Hdr10Ootf();
        // Filled only while ambient tone mapping is on; otherwise it stays empty and ComputeConfig
        // receives a null pointer.
        if (settings.ambient_tm) ambient = p.AmbientParams();
      }
      const auto nits = [&](size_t i) { return static_cast<float>(U32(request[i])); };
      const int computed = p.DppChannel(0).dtm.ComputeConfig(
          svc::DcTfFromServiceTf(request[0]), nits(1), nits(2), *config, tm_curve, post_curve,
          nullptr, p.TmCurveLux(), ambient ? &*ambient : nullptr);
      if (computed != 0) return computed;
      // The computed table is answered in every case; the fourth value only decides whether it is
      // stored as well.
      const int output = dtm_out(*config, reply);
      if (output != 0) return output;
      // This has to be the last use of `config`, because the move gives the pointer away.
      if (request[3] != 0) store->SetDtm(std::move(config));
      return 0;
    }
    case 221: {
      if (n == 0) {
        p.ResetTmLut();
        return 0;
      }
      // The shortest curve has the leading flag, two x values and two y values.
      if (n < 5) {
        LOG(ERROR) << "not enought data";
        return -22;
      }
      // UpdateTmLut needs this peak, so without a calibrated HBM peak a new curve cannot be
      // accepted.
      const float peak = store->GetDisplayData().PostCalPeakNits(BrightnessMode::BM_HBM);
      if (peak == 0.0f) {
        LOG(ERROR) << "no calibrated hbm peak nit";
        return -22;
      }
      if ((n - 1) % 2 != 0) {
        LOG(ERROR) << "invalid lut data";
        return -22;
      }
      // Half of the values behind the flag are x and half are y. Seven values give k = 3, with x
      // at 1..3 and y at 4..6; six values leave five, which is odd, and were refused above.
      const size_t k = (n - 1) / 2;
      const std::vector<double> x(request.begin() + 1, request.begin() + 1 + k);
      const std::vector<double> y(request.begin() + 1 + k, request.end());
      return p.UpdateTmLut(request[0] != 0, peak, x, y);
    }
    case 230: {
      if (n <= 6) {
        LOG(ERROR) << "not enough data";
        return -22;
      }
      // The old records go before the new ones are parsed, and records are added one at a time. If
      // a later record is refused, the earlier ones of the same request stay.
      p.ResetAmbientParams();
      // Each record is [lux, nits min, nits max, gain factor, k, x(k), y(k)];
      // its length is checked before any of its points is read.
      for (size_t at = 0; n - at > 6;) {
        std::lock_guard<std::mutex> lock(p.Mutex());
        const double count = request[at + 4];
        const size_t rest = n - at - 5;
        // The negation also refuses a NaN count, which would otherwise pass both comparisons and
        // reach the conversion to size_t.
        if (!(count >= 2)) {
          LOG(ERROR) << "insufficient ambient lut nodes";
          return -22;
        }
        // Comparing as doubles, before the conversion, also stops huge and infinite counts. With 8
        // values left `rest` is 3, so at most one node per table fits and a count of 2 is refused.
        if (count > static_cast<double>(rest / 2)) {
          LOG(ERROR) << "invalid request, ambient record of " << count << " nodes exceeds the data";
          return -22;
        }
        const size_t k = static_cast<size_t>(count);
        const size_t x0 = at + 5;
        if (request[x0] < 0 || request[x0 + k] < 0) {
          LOG(ERROR) << "invalid lut data";
          return -22;
        }
        std::vector<float> x(request.begin() + x0, request.begin() + x0 + k);
        std::vector<float> y(request.begin() + x0 + k, request.begin() + x0 + 2 * k);
        p.MutableAmbientParams().AddTuningLut(
            static_cast<float>(request[at]), static_cast<float>(request[at + 1]),
            static_cast<float>(request[at + 2]), static_cast<float>(request[at + 3]), std::move(x),
            std::move(y));
        store->SetModified();
        // Steps over the five leading values and both tables to the start of the next record.
        at = x0 + 2 * k;
      }
      {
        std::lock_guard<std::mutex> lock(p.Mutex());
        // Reached only when all records were accepted; the request thus also switches on the
        // setting that code 231 controls.
        settings.ambient_tm = true;
      }
      p.RequestUpdate();
      return 0;
    }

    // ---- Single tables into the factory file ----
    case 558:
    case 559:
    case 608:
    case 609:
    case 688:
    case 689:
    case 938:
    case 939: {
      // The codes come in pairs, the even one for the text form and the odd one for the binary
      // form.
      const bool text = op % 2 == 0;
      const std::string path = library_->FactoryDesc().prefix + std::to_string(selection.id);
      // The file's enumeration codes, refused unless the schema defines them.
      auto code = [&](size_t i) { return static_cast<int>(U32(request[i])); };
      auto enums_defined = [&](std::initializer_list<bool> defined) {
        // The checks are already evaluated when the list arrives; this loop only finds a false one
        // and logs it once.
        for (bool each : defined) {
          if (!each) {
            LOG(ERROR) << "invalid request, enumeration code not defined";
            return false;
          }
        }
        return true;
      };
      auto& regamma_stage = p.DqeStages().regamma;
      // The three regamma families share this step and differ only in `alloc`, which provides the
      // entry for their key in the file's storage. An error from the conversion is passed back
      // through UpdateCal.
      auto write_regamma = [&](const auto& config, auto alloc) {
        return p.UpdateCal(path, text, [&](auto& storage) -> int {
          auto* entry = alloc(storage);
          if (entry == nullptr) return -12;
          const int s = regamma_stage.OutputToProto(*config, *entry);
          if (s != 0) {
            LOG(ERROR) << (op <= 609 ? "failed to convert regamma to pb format"
                                     : "failed to convert rebamma to pb format")
                       << " error: " << s;
          }
          return s;
        });
      };
      if (op == 558 || op == 559) {
        if (n != 3) return Invalid("invalid request size, expecting nbm|hbm std_src std_tgt");
        // The table must exist in the store, since the file entry is written from it. The request
        // values are used twice: converted for this lookup, and as plain codes for the key in the
        // file.
        auto config =
            store->GetCgc(bm(0), stdc(1), svc::Lut3dTargetFromServiceTarget(request[2])).lock();
        if (config == nullptr) {
          LOG(ERROR) << "data not found";
          return -2;
        }
        if (!enums_defined({proto::BrightnessMode_IsValid(code(0)),
                            proto::Standard_IsValid(code(1)),
                            proto::Lut3dTarget_IsValid(code(2))})) {
          return -22;
        }
        return p.UpdateCal(path, text, [&](auto& storage) -> int {
          auto* entry = storage.AllocCgc(static_cast<proto::BrightnessMode>(code(0)),
                                         static_cast<proto::Standard>(code(1)),
                                         static_cast<proto::Lut3dTarget>(code(2)));
          if (entry == nullptr) return -12;
          const int s = p.DqeStages().cgc.OutputToProto(*config, *entry);
          if (s != 0)
            LOG(ERROR) << "failed to convert cgc to pb format"
                       << " error: " << s;
          return s;
        });
      }
      if (op == 608 || op == 609) {
        if (n != 2) return Invalid("invalid request size");
        auto config =
            store->GetRegamma(bm(0), svc::RegammaTargetFromServiceTarget(request[1])).lock();
        if (config == nullptr) {
          LOG(ERROR) << "regamma not found";
          return -2;
        }
        if (!enums_defined(
                {proto::BrightnessMode_IsValid(code(0)), proto::RegammaTarget_IsValid(code(1))})) {
          return -22;
        }
        return write_regamma(config, [&](auto& storage) {
          return storage.AllocRegamma(static_cast<proto::BrightnessMode>(code(0)),
                                      static_cast<proto::RegammaTarget>(code(1)));
        });
      }
      if (op == 688 || op == 689) {
        svc::LhbmRegammaKeyEx key(request);
        if (!key.valid || n != 4) {
          return Invalid("invalid request, expecting op hz dbv_low dbv_hi");
        }
        auto config = store
                          ->GetLhbmRegamma(key.operation_rate, key.refresh_rate, key.range.low,
                                           key.range.high)
                          .lock();
        if (config == nullptr) {
          LOG(ERROR) << "data not found";
          return -2;
        }
        return write_regamma(config, [&](auto& storage) {
          return storage.AllocLhbmRegamma(key.operation_rate, key.refresh_rate, key.range.low,
                                          key.range.high);
        });
      }
      // Only codes 938 and 939 get this far, as the families above have all returned.
      if (n < 3) return Invalid("invalid request, expecting op rr dbv");
      auto config = store
                        ->GetRrRegamma(U32(request[0]), U32(request[1]), U32(request[2]),
                                       RR_REGAMMA_SOURCE_CALIBRATION)
                        .lock();
      if (config == nullptr) {
        LOG(ERROR) << "data not found";
        return -2;
      }
      return write_regamma(config, [&](auto& storage) {
        // The entry is written with the same 0..0 temperature range under which the service adds
        // its own tables.
        return storage.AllocRrRegamma(U32(request[0]), U32(request[1]), U32(request[2]), kNoTempLow,
                                      kNoTempHigh);
      });
    }

    // ---- Files ----
    case 10001:
    case 10002:
    case 10011:
    case 10012:
    case 10099: {
      // The codes select folder and form: 10001 and 10002 write calibration data, 10011 and 10012
      // colour data, the second of each pair as text. Code 10099 writes the factory file in binary
      // form.
      const bool color_data = op == 10011 || op == 10012;
      const bool text = op == 10002 || op == 10012;
      const std::string id = std::to_string(selection.id);
      // The path ends with the display's id and has no extension yet, which is why the check below
      // has to append one.
      std::string path = (color_data ? ServiceColorDataPrefix() : ServiceCalPrefix()) + id;
      if (op == 10099) {
        // Written once, and only where the loader reads it: a text factory
        // file would shadow a new binary one, so either form counts.
        path = library_->FactoryDesc().prefix + id;
        // Any existing form stops the write with -17, the code for a file that already exists,
        // before anything is saved.
        for (const char* extension : {".pb", ".txt"}) {
          if (access(platform::DevicePath(path + extension).c_str(), F_OK) == 0) {
            LOG(ERROR) << "File " << path << extension << " exists.";
            return -17;
          }
        }
      }
      // The colour-data file lives in a folder other processes can write:
      // a link planted at its name is replaced, never written through.
      return color_data ? p.SaveColorData(path, text, /*follow_links=*/false)
                        : p.SaveCal(path, text);
    }
    case 10003: {
      const CalFileDesc desc{ServiceCalPrefix(), false, CalFileSourceType::ColorData};
      return p.LoadCal(desc);
    }
    case 20001: {
      // The panel's RGBW colours read from the DDIC; a failed read returns at
      // once, without the transaction's INFO line.
      const int status = p.ReadPanelRgbw(reply);
      quiet = status != 0;
      return status;
    }
    case 20002:
      // The manual RGBW overwrite command of the panel's DDIC data file.
      return p.ProcessAiCalRgbwOverwrite(request, reply);
    case 20000: {
      // Empty recorded versions, so that no step is skipped.
      const auto [xcal, scal] = p.GenerateCal(nullptr, "", "", "", "", "", /*debug=*/true);
      using Result = decltype(xcal);
      // One successful step is enough to go on: if xcal was skipped and scal succeeded, the result
      // is still written back.
      if (xcal != Result::SUCCESSFUL && scal != Result::SUCCESSFUL) {
        // Nothing was generated: reported, never answered as a success
        // (results: 1 failed, 2 skipped).
        LOG(ERROR) << "on-device calibration generated nothing: xcal " << static_cast<int>(xcal)
                   << ", scal " << static_cast<int>(scal);
        return -22;
      }
      // The write-back of display creation: the form the loader reads, the
      // factory tables only.
      const int saved = p.WriteBackFactory(library_->FactoryDesc(), p.GetCalData());
      if (saved != 0) {
        LOG(ERROR) << "SaveCal failed"
                   << " error: " << saved;
        return saved;
      }
      return 0;
    }
    default:
      break;
  }
  // Every known code returns inside the switch, so only an unknown one arrives here; the reply is
  // left as it was.
  LOG(ERROR) << "Code " << op << " is not supported";
  return -95;
}

}  // namespace lumetra::kest
