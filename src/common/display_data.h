// Panel data of a display's calibration store: measured gamuts before and
// after calibration, LHBM and refresh-rate luminance records, the DBV ranges
// of refresh rates, the brightness table and the HDR configuration.
#pragma once

#include <array>
#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "common/brightness_table_intf.h"
#include "common/config_source_manager.h"
#include "common/lumetra_types.h"
#include "common/service_data.h"

namespace lumetra {

namespace proto {
class BrightnessProfile;
class Display;
class RgbwGamut;
}  // namespace proto

// The tables are public so that the owning calibration store, the pipeline
// and the calibration service can read and change them; every access goes
// under `mutex_` (the brightness table's own conversions excepted).
class DisplayData {
 public:
  struct CieXyz {
    float x = 0.0f;
    float y = 0.0f;
    float z = 0.0f;
    bool operator==(const CieXyz&) const = default;
  };

  // Measured primaries and white; the white Y is the panel luminance at the
  // measurement. A gamut without a DBV counts as measured at the maximum DBV.
  struct RgbwGamut {
    CieXyz r;
    CieXyz g;
    CieXyz b;
    CieXyz w;
    std::optional<uint32_t> dbv;
    bool operator==(const RgbwGamut&) const = default;
    // All twelve values 0 and no DBV: nothing was measured.
    bool IsUnset() const;
  };

  // Ordered by operation rate, then refresh rate.
  struct DisplayContextKey {
    uint32_t operation_rate = 0;
    uint32_t refresh_rate = 0;
    auto operator<=>(const DisplayContextKey&) const = default;
  };

  struct DbvNitsData {
    uint32_t dbv = 0;
    uint32_t grey_level = 0;
    float cond1_nit = 0.0f;  // normal luminance
    float cond2_nit = 0.0f;  // LHBM luminance
    float adj_nit = 0.0f;    // adjusted luminance
    bool operator==(const DbvNitsData&) const = default;
  };

  struct RefreshRateNitsData {
    uint32_t refresh_rate1 = 0;
    uint32_t refresh_rate2 = 0;
    uint32_t dbv = 0;
    uint32_t grey_level = 0;
    float cond1_nit = 0.0f;
    float cond2_nit = 0.0f;
    float adj_nit = 0.0f;
    bool operator==(const RefreshRateNitsData&) const = default;
  };

  // Always dbv_low <= dbv_high.
  struct RrDbvRange {
    uint32_t rr = 0;
    uint32_t dbv_low = 0;
    uint32_t dbv_high = 0;
    bool operator==(const RrDbvRange&) const = default;
  };

  // One point of the HDR10 OOTF.
  struct OotfEntry {
    float in = 0.0f;
    float out = 0.0f;
    bool operator==(const OotfEntry&) const = default;
  };

  struct AmbientTuningLut {
    float lux = 0.0f;
    float nits_min = 0.0f;
    float nits_max = 0.0f;
    float gain_factor_10plus = 0.0f;
    // The tuning curve; both lists have the same length.
    std::vector<float> in;
    std::vector<float> out;
    bool operator==(const AmbientTuningLut&) const = default;
  };

  struct HdrNitsCap {
    float min_hlg_nits_cap = 0.0f;
    float max_hlg_nits_cap = 0.0f;
    float min_st2084_nits_cap = 0.0f;
    float max_st2084_nits_cap = 0.0f;
    bool operator==(const HdrNitsCap&) const = default;
  };

  struct HdrConfig {
    std::optional<HdrNitsCap> hdr_nits_cap;
    std::vector<OotfEntry> hdr10_ootf;
    std::vector<AmbientTuningLut> ambient_tuning_lut;
    bool operator==(const HdrConfig&) const = default;
  };

  struct BrightnessCurvePoint {
    uint32_t dbv = 0;
    float nits = 0.0f;
    bool operator==(const BrightnessCurvePoint&) const = default;
  };

  // The range of one brightness mode and its DBV-to-nits curve. The curve
  // rises in both DBV and nits; an empty curve stands for the straight line
  // from (dbv_min, nits_min) to (dbv_max, nits_max).
  struct BrightnessProfile {
    DisplayBrightnessRange range{};
    std::vector<BrightnessCurvePoint> curve;

    // Refills the profile from a panel configuration.
    void PopulateFromProto(const proto::BrightnessProfile& profile);
  };

  class BrightnessTable : public IBrightnessTable {
   public:
    using ProfileMap = std::map<BrightnessMode, BrightnessProfile>;

    explicit BrightnessTable(const std::map<BrightnessMode, DisplayBrightnessRange>& ranges);
    BrightnessTable(const BrightnessTable&) = default;
    BrightnessTable& operator=(const BrightnessTable&) = default;
    ~BrightnessTable() override = default;

    std::optional<std::reference_wrapper<const DisplayBrightnessRange>> GetBrightnessRange(
        BrightnessMode bm) const override;
    std::optional<uint32_t> BrightnessToDbv(float brightness) const override;
    std::optional<float> BrightnessToNits(float brightness, BrightnessMode& bm) const override;
    std::optional<uint32_t> NitsToDbv(BrightnessMode bm, float nits) const override;
    std::optional<float> DbvToNits(BrightnessMode bm, uint32_t dbv) const override;
    std::optional<float> NitsToBrightness(float nits) const override;
    std::optional<float> DbvToBrightness(uint32_t dbv) const override;

    bool IsValid() const { return valid_; }
    void SetValid(bool valid) { valid_ = valid; }
    const ProfileMap& Profiles() const { return profiles_; }
    ProfileMap& Profiles() { return profiles_; }

   private:
    // The first profile, in mode order, whose range holds the value.
    const ProfileMap::value_type* SelectByBrightness(float brightness) const;
    const ProfileMap::value_type* SelectByNits(float nits) const;
    const ProfileMap::value_type* SelectByDbv(uint32_t dbv) const;

    bool valid_ = false;
    ProfileMap profiles_;
  };

  using LhbmNitsTable = std::map<DisplayContextKey, std::vector<DbvNitsData>>;
  using GamutType = svc::DisplayGamut::GamutType;

  explicit DisplayData(const std::map<BrightnessMode, DisplayBrightnessRange>& brightness_ranges);
  DisplayData(const DisplayData&) = delete;
  DisplayData& operator=(const DisplayData&) = delete;

  // Loading and saving a calibration file's Display message. A load sorts
  // its LHBM and refresh-rate nits entries before it takes `mutex_` and
  // merges them under it in one pass (the same tables as adding them one by
  // one in file order).
  void PopulateFromProto(const proto::Display& display, CalFileSourceType source);
  // Writes the gamuts, the nits tables, the brightness table (when it came
  // from a file) and the HDR configuration; never the refresh-rate DBV
  // ranges, which every load appends. Always 0.
  int OutputToProto(proto::Display& display) const;
  static void OutputGamutToProto(const RgbwGamut& gamut, proto::RgbwGamut& out);

  // The caller holds `mutex_`.
  void AddLhbmNitsData(uint32_t operation_rate, uint32_t refresh_rate, const DbvNitsData& data);
  void AddRefreshRateNitsData(const RefreshRateNitsData& data);

  // Calibrated luminance at the top of the mode's DBV range; the caller holds
  // `mutex_`.
  float CalculatePostCalPeakNits(BrightnessMode bm) const;
  // Calibrated luminance of a DBV. Takes no lock; the peak luminances it
  // reads are atomic.
  std::optional<float> GetPostCalNits(BrightnessMode bm, uint32_t dbv) const;
  // The stored calibrated peak luminance of BM_NOMINAL or BM_HBM (0 when
  // none, and for any other mode). Takes no lock.
  float PostCalPeakNits(BrightnessMode bm) const {
    const auto i = static_cast<size_t>(bm);
    return i < post_cal_peak_nits_.size() ? post_cal_peak_nits_[i].load(std::memory_order_relaxed)
                                          : 0.0f;
  }
  // The DBV that gives in LHBM the luminance `dbv` gives normally.
  uint32_t AdjustLhbmDbv(BrightnessMode bm, uint32_t operation_rate, uint32_t refresh_rate,
                         uint32_t dbv) const;

  // The LHBM nits list of (operation rate, refresh rate), falling back to
  // (0, refresh rate) and (0, 0); null when none exists. The caller holds
  // `mutex_`.
  const std::vector<DbvNitsData>* FindLhbmDbvNits(uint32_t operation_rate,
                                                  uint32_t refresh_rate) const {
    for (const DisplayContextKey& key :
         {DisplayContextKey{operation_rate, refresh_rate}, DisplayContextKey{0, refresh_rate},
          DisplayContextKey{0, 0}}) {
      auto it = lhbm_nits_.find(key);
      if (it != lhbm_nits_.end()) return &it->second;
    }
    LogNoLhbmMatch(operation_rate, refresh_rate);
    return nullptr;
  }

  void Dump(std::string& out, bool verbose) const;
  // The caller holds `mutex_`.
  static void DumpGamut(std::string& out, uint32_t mode, const std::string& name,
                        const RgbwGamut& gamut);

  // Calibration service access.
  int PopulateFromService(BrightnessMode bm, GamutType type, const svc::DisplayGamut& gamut);
  int OutputToService(BrightnessMode bm, GamutType type, std::vector<double>& out) const;
  static void OutputGamutToService(uint32_t mode, uint32_t type, const RgbwGamut& gamut,
                                   std::vector<double>& out);
  static void OutputCieXyzToService(const CieXyz& xyz, std::vector<double>& out);
  static void DbvDataToSvc(const DbvNitsData& data, std::vector<double>& out);
  int PopulateLhbmNitsFromService(const svc::ContextKey& key, const svc::DbvNitsData& data);
  int OutputLhbmNitsToService(std::vector<double>& out) const;
  int OutputLhbmNitsToServiceEx(const svc::ContextKey& key, std::vector<double>& out) const;
  void ListLhbmNitsKey(std::vector<double>& out) const;
  void DelLhbmNitsData();
  int DelLhbmNitsData(const svc::ContextKey& key);
  int DelLhbmNitsData(const svc::ContextKey& key, uint32_t dbv, uint32_t grey_level);
  int PopulateRefreshRateNitsFromService(const svc::RefreshRateDbvNitsData& data);
  int OutputRefreshRateNitsToService(std::vector<double>& out) const;
  void DelRefreshRateNitsData();
  int DelRefreshRateNitsData(uint32_t refresh_rate1, uint32_t refresh_rate2, uint32_t dbv,
                             uint32_t grey_level);
  void DelGamut();
  int DelGamut(BrightnessMode bm, GamutType type);

  // Which kinds of calibration file supplied post-calibration gamuts.
  ConfigSourceManager config_sources_;
  // Indexed by BrightnessMode (BM_NOMINAL, BM_HBM).
  std::array<RgbwGamut, 2> pre_cal_gamuts_{};
  std::array<RgbwGamut, 2> post_cal_gamuts_{};
  // Each list sorted by (dbv, grey_level), no two entries with the same pair.
  LhbmNitsTable lhbm_nits_;
  // Sorted by (refresh_rate1, refresh_rate2, dbv, grey_level), no duplicates.
  std::vector<RefreshRateNitsData> refresh_rate_nits_;
  // In load order; only ever appended to.
  std::vector<RrDbvRange> rr_dbv_ranges_;
  BrightnessTable brightness_table_;
  // Absent until a loaded file carries one.
  std::unique_ptr<HdrConfig> hdr_config_;
  mutable std::mutex mutex_;
  // Calibrated peak luminance per mode; 0 stands for no value. Written under
  // `mutex_`, read without it by GetPostCalNits: atomic, relaxed order (each
  // value stands alone).
  std::array<std::atomic<float>, 2> post_cal_peak_nits_{};

 private:
  static void LogNoLhbmMatch(uint32_t operation_rate, uint32_t refresh_rate);
};

}  // namespace lumetra
