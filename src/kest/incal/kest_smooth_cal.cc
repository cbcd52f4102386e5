/*
 * Loads one panel's calibration tables, then turns the gamma codes of two refresh rates into one
 * regamma curve per DBV band. Init must succeed before Run, which passes the data from
 * ReadDdicData through ComputeDeltaTable and ComputeOffsetPoints to PostProcess, the step that
 * fills `output_`. ApplyAdditionalCompensation then sends a second set of points through
 * PostProcess into the same map. A set of refused bands travels along these stages, so one bad
 * band is left out while a failing status ends the whole run. ExportRegamma flattens what the last
 * Run left.
 */
#include "kest/incal/kest_smooth_cal.h"

#include <android-base/logging.h>
#include <android-base/stringprintf.h>

#include <algorithm>
#include <cmath>
#include <limits>

#include "common/utils.h"
#include "kest/incal/smooth_cal_ddic_reader_intf.h"
#include "platform/device_path.h"

namespace lumetra::kest::smoothcal {
namespace {

constexpr const char* kLutFilePrefix = "/vendor/etc/displayconfig/smoothcal_lut_data-";

// Needed because HasValidInput lets NaN bounds through: its tests `lower >= upper` and `lower <
// previous_upper` are both false for NaN.
bool HasNan(const std::vector<LutReader::PredictionLutEntry>& ranges) {
  return std::any_of(ranges.begin(), ranges.end(), [](const LutReader::PredictionLutEntry& e) {
    return std::isnan(e.lower) || std::isnan(e.upper);
  });
}

// Also true for an empty vector; HasValidOutput compares the sizes first.
bool AllZero(const std::vector<uint32_t>& v) {
  return std::all_of(v.begin(), v.end(), [](uint32_t x) { return x == 0; });
}

}  // namespace

KestSmoothCal::KestSmoothCal(const std::vector<uint32_t>& regamma_x, uint32_t regamma_input_max,
                             uint32_t regamma_output_max)
    : regamma_x_(regamma_x),
      regamma_input_max_(regamma_input_max),
      regamma_output_max_(regamma_output_max) {}

int KestSmoothCal::Init(const std::string& panel_name, const std::string& panel_serial) {
  // Cleared first, so that after a failed repeat call Run refuses to work with tables that may be
  // partly replaced.
  initialized_ = false;
  panel_ = PanelData(panel_name, panel_serial);
  if (lut_file_path_.empty()) lut_file_path_ = kLutFilePrefix + panel_name + ".txt";
  LOG(INFO) << "Init"
            << ": Reading config file from " << lut_file_path_ << " ...";
  // Without positions the curves would be empty, and an input maximum of 0 would put the offset
  // points of all gray levels at x = 0.
  if (regamma_x_.empty() || regamma_input_max_ == 0) {
    LOG(ERROR) << "Init"
               << ": invalid regamma geometry: " << regamma_x_.size()
               << " positions, input maximum " << regamma_input_max_ << " error: " << -22;
    return -22;
  }
  const std::string path = platform::DevicePath(lut_file_path_);

  int status = LutReader::ReadMetaData(path, metadata_);
  if (status != 0) {
    LOG(ERROR) << "Init"
               << ":read metadata failed!"
               << " error: " << status;
    return status;
  }
  auto version = metadata_.find("version");
  auto base = metadata_.find("refresh_rate_base");
  auto target = metadata_.find("refresh_rate_target");
  // A rate stays empty both when its key is missing and when its text does not parse, so the
  // single test below covers the two cases.
  std::optional<int32_t> base_rate, target_rate;
  if (base != metadata_.end()) base_rate = LutReader::ParseSigned(base->second);
  if (target != metadata_.end()) target_rate = LutReader::ParseSigned(target->second);
  if (version == metadata_.end() || !base_rate.has_value() || !target_rate.has_value()) {
    LOG(ERROR) << "Init"
               << ":parse metadata failed!"
               << " error: " << -22;
    return -22;
  }
  version_ = version->second;
  base_refresh_rate_ = *base_rate;
  target_refresh_rate_ = *target_rate;

  // One table read and the log text for its failure. Lambdas without captures convert to plain
  // function pointers, and being written inside a member function they may fill the private
  // tables.
  struct Step {
    const char* text;
    int (*read)(KestSmoothCal&, const std::string&);
  };
  static constexpr Step kSteps[] = {
      {":read lut1 failed!",
       [](KestSmoothCal& s, const std::string& p) {
         return LutReader::ReadVoltageLut(p, s.voltage_lut_);
       }},
      {":read prediction lut failed!",
       [](KestSmoothCal& s, const std::string& p) {
         return LutReader::ReadPredictionLut(p, s.prediction_lut_);
       }},
      {":read regamma lut failed!",
       [](KestSmoothCal& s, const std::string& p) {
         return LutReader::ReadRegammaLut(p, s.regamma_lut_);
       }},
      {":read additional compensation dbv map failed!",
       [](KestSmoothCal& s, const std::string& p) {
         return LutReader::ReadAdditionalCompDbvMap(p, s.additional_dbv_map_);
       }},
      {":read additional lut failed!",
       [](KestSmoothCal& s, const std::string& p) {
         return LutReader::ReadAdditionalLut(p, s.additional_lut_);
       }},
  };
  // Stops at the first failing table; the tables of later steps then keep what they held before.
  for (const Step& step : kSteps) {
    status = step.read(*this, path);
    if (status != 0) {
      LOG(ERROR) << "Init" << step.text << " error: " << status;
      return status;
    }
  }
  if (!HasValidInput()) return -22;
  initialized_ = true;
  return 0;
}

bool KestSmoothCal::HasValidInput() const {
  constexpr const char* kPrefix = "HasValidInput";
  if (voltage_lut_.empty()) {
    LOG(ERROR) << kPrefix << ": Invalid VoltageLut";
    return false;
  }
  for (const auto& [code, voltage] : voltage_lut_) {
    // The voltage is a divisor in ComputeDeltaTable. A NaN voltage passes this test and is caught
    // there by the check that the delta is finite.
    if (voltage == 0) {
      LOG(ERROR) << kPrefix << ": Voltage should not be zero in lut1";
      return false;
    }
  }
  if (prediction_lut_.empty()) {
    LOG(ERROR) << kPrefix << ": Invalid Prediction Lut";
    return false;
  }
  if (regamma_lut_.empty()) {
    LOG(ERROR) << kPrefix << ": Invalid Regamma Lut";
    return false;
  }
  for (const auto& [key, ranges] : prediction_lut_) {
    if (ranges.empty()) {
      LOG(ERROR) << kPrefix << ": empty table found in Prediction Lut at dbv=" << key.dbv
                 << ", gray=" << key.gray;
      return false;
    }
    // Starting at the lowest finite float lets the first range go through the same comparison as
    // the later ones.
    float previous_upper = std::numeric_limits<float>::lowest();
    for (const LutReader::PredictionLutEntry& e : ranges) {
      if (e.lower >= e.upper) {
        LOG(ERROR) << kPrefix << ": Bad entry in Prediction Lut at dbv=" << key.dbv
                   << ", gray=" << key.gray << ": upper " << e.upper
                   << " should be greater than lower " << e.lower;
        return false;
      }
      // Ranges must be listed in ascending order, which the binary search in ComputeOffsetPoints
      // relies on. They may touch: (-1, 0) followed by (0, 1) passes, while (-1, 0.5) followed by
      // (0, 1) fails.
      if (e.lower < previous_upper) {
        LOG(ERROR) << kPrefix << ": Bad entry in Prediction Lut at dbv=" << key.dbv
                   << ", gray=" << key.gray << ": dl range overlapped: lower " << e.lower
                   << " < previous upper " << previous_upper;
        return false;
      }
      previous_upper = e.upper;
    }
    // The keys are compared in both directions. Here a prediction key without regamma rows is
    // found; the loop below finds a regamma key that ComputeOffsetPoints would not reach, since it
    // walks the prediction LUT.
    if (regamma_lut_.find(key) == regamma_lut_.end()) {
      LOG(ERROR) << kPrefix << ": prediction LUT key (dbv=" << key.dbv << ", gray=" << key.gray
                 << ") not found in regamma LUT!";
      return false;
    }
  }
  for (const auto& [key, rows] : regamma_lut_) {
    if (rows.empty()) {
      LOG(ERROR) << kPrefix << ": empty table found in Regamma Lut at dbv=" << key.dbv
                 << ", gray=" << key.gray;
      return false;
    }
    if (prediction_lut_.find(key) == prediction_lut_.end()) {
      LOG(ERROR) << kPrefix << ": regamma LUT key (dbv=" << key.dbv << ", gray=" << key.gray
                 << ") not found in prediction LUT!";
      return false;
    }
  }
  return true;
}

int KestSmoothCal::ReadDdicData(bool debug) {
  // The pairs carry pointers, so the reads fill the members directly. The base rate is read first:
  // if the target read then fails, `base_table_` is already the new one.
  for (auto [rate, table] : {std::pair{base_refresh_rate_, &base_table_},
                             std::pair{target_refresh_rate_, &target_table_}}) {
    LOG(INFO) << "ReadDdicData"
              << ": Reading DDIC data at refresh rate " << rate;
    const int status = SmoothCalDdicReaderInterface::Read(rate, panel_, *table);
    if (status != 0) {
      LOG(ERROR) << "ReadDdicData"
                 << ":read ddic data failed!"
                 << " error: " << status;
      return status;
    }
    if (debug) DebugPrint(*table);
  }
  return 0;
}

// Walks the bands of the base table, so a band that exists at the target rate alone gets no delta
// and is not refused here. In a band's table, index 0 lists the gray levels and 1 to 3 hold the R,
// G and B codes.
KestSmoothCal::DeltaTable KestSmoothCal::ComputeDeltaTable(std::set<uint32_t>& refused,
                                                           bool debug) {
  constexpr const char* kPrefix = "ComputeDeltaTable";
  DeltaTable delta;
  for (const auto& [dbv, base] : base_table_) {
    auto target = target_table_.find(dbv);
    const size_t grays = base[0].size();
    std::string refusal;
    if (target == target_table_.end()) {
      refusal = "no table at refresh rate " + std::to_string(target_refresh_rate_);
    } else {
      // Equal gray lists and equal lengths are what make the index `i` below valid, and mean the
      // same gray level, in both tables.
      for (size_t c = 1; c <= 3; ++c) {
        if (base[c].size() != grays || target->second[c].size() != grays ||
            target->second[0] != base[0]) {
          refusal = "gamma tables of the two refresh rates differ";
        }
      }
    }
    std::map<uint32_t, double> band;
    for (size_t i = 0; refusal.empty() && i < grays; ++i) {
      double sum = 0;
      for (size_t c = 1; c <= 3 && refusal.empty(); ++c) {
        const uint32_t base_code = base[c][i];
        const float vb = voltage_lut_[base_code];
        const float vt = voltage_lut_[target->second[c][i]];
        // HasValidInput has excluded zero voltages from the file, so a 0 here stands for a base
        // code without an entry in the LUT.
        if (vb == 0) {
          refusal = android::base::StringPrintf("base voltage 0 for code 0x%04x at gray %u",
                                                base_code, base[0][i]);
          break;
        }
        // Relative change in percent: from 4.0 to 4.1 gives about 2.5. The terms are signed, so
        // channels that move in opposite directions offset each other: 2.5, 0 and -1 sum to 1.5.
        const float term = (vt - vb) / vb * 100.0f;
        sum += term;
      }
      // Catches NaN and infinite voltages, which the zero test lets pass.
      if (refusal.empty() && !std::isfinite(sum)) {
        refusal = "delta is not finite at gray " + std::to_string(base[0][i]);
      }
      band[base[0][i]] = sum;
    }
    // One bad gray level discards the whole band, including the deltas already collected in
    // `band`.
    if (!refusal.empty()) {
      LOG(ERROR) << kPrefix << ": dbv band " << dbv << " refused: " << refusal;
      refused.insert(dbv);
      continue;
    }
    delta[dbv] = std::move(band);
  }
  if (debug) {
    LOG(INFO) << "DebugPrint"
              << ": DdicDeltaTable";
    for (const auto& [dbv, band] : delta) {
      LOG(INFO) << "dbv: " << dbv;
      LOG(INFO) << "\tgray, delta_voltage";
      for (const auto& [gray, d] : band) LOG(INFO) << "\t" << gray << ", " << d;
    }
  }
  return delta;
}

// Produces one point per prediction key of the bands that are not refused, and adds to `refused`
// the bands whose ranges contain NaN.
KestSmoothCal::MtpMap KestSmoothCal::ComputeOffsetPoints(const DeltaTable& delta,
                                                         std::set<uint32_t>& refused, bool debug) {
  MtpMap mtp;
  for (const auto& [key, ranges] : prediction_lut_) {
    if (refused.count(key.dbv) != 0) continue;
    if (HasNan(ranges)) {
      LOG(ERROR) << "ComputeOffsetPoints"
                 << ": dbv band " << key.dbv
                 << " refused: prediction range is not a number at gray " << key.gray;
      refused.insert(key.dbv);
      // Gray levels of this band handled earlier may already have added points. Erasing them,
      // together with the test at the top of the loop for later ones, keeps a partly computed band
      // out of the result.
      mtp.erase(key.dbv);
      continue;
    }
    // Stays 0 when the DDIC tables lack this band or gray level; the key then takes the range that
    // the search finds for 0 and still yields a point.
    double d = 0;
    if (auto band = delta.find(key.dbv); band != delta.end()) {
      if (auto it = band->second.find(key.gray); it != band->second.end()) d = it->second;
    }
    if (debug) {
      LOG(INFO) << "Calibration at dbv=" << key.dbv << ", gray=" << key.gray;
      LOG(INFO) << "Look up delta " << d << " in prediction lut ...";
    }
    // The ranges ascend without overlapping (HasValidInput), so their upper
    // bounds are sorted.
    auto range = std::upper_bound(
        ranges.begin(), ranges.end(), d,
        [](double v, const LutReader::PredictionLutEntry& e) { return v < e.upper; });
    // The search takes the first range whose upper bound is above `d`, without looking at `lower`.
    // With (-2, 0), (0, 2) and (2, 4), a delta of 0 selects (0, 2) and -5 selects (-2, 0), while 4
    // finds none and falls back to (2, 4). HasValidInput guarantees a last range to step back to.
    if (range == ranges.end()) {
      range = std::prev(ranges.end());
      if (debug) {
        LOG(INFO) << "Delta undefined in prediction lut.\nUsing the closest range (" << range->lower
                  << ", " << range->upper << ")";
      }
    }
    // An index without a regamma row leaves the offsets at zero, which counts as zero in
    // ApplyAdditionalCompensation as well.
    LutReader::Offsets offsets{0, 0, 0};
    if (auto rows = regamma_lut_.find(key); rows != regamma_lut_.end()) {
      if (auto row = rows->second.find(range->index); row != rows->second.end()) {
        offsets = row->second;
      }
    }
    // Scales gray 0..255 to the regamma input range: with an input maximum of 1020, gray 64 lands
    // at 256. The double 255.0 prevents an integer division, which would give 0 for grays below
    // 255.
    mtp[key.dbv].push_back(
        MtpEntry{key.gray / 255.0 * regamma_input_max_, static_cast<double>(offsets[0]),
                 static_cast<double>(offsets[1]), static_cast<double>(offsets[2])});
    if (debug) {
      LOG(INFO) << "dl"
                << "=" << range->index << ", offset=(" << offsets[0] << ", " << offsets[1] << ", "
                << offsets[2] << ")";
    }
  }
  return mtp;
}

// Has to run after the PostProcess call on `mtp`, because it replaces curves in `output_` that the
// earlier call would otherwise overwrite.
int KestSmoothCal::ApplyAdditionalCompensation(const MtpMap& mtp, bool debug) {
  for (const auto& [dbv, points] : mtp) {
    auto listed = additional_dbv_map_.find(dbv);
    if (listed == additional_dbv_map_.end()) continue;
    // The point (0, 0, 0, 0) that PostProcess may have put in front does not affect this test. One
    // non-zero offset in one channel is enough to skip the band.
    const bool zero = std::all_of(points.begin(), points.end(), [](const MtpEntry& p) {
      return p.r == 0 && p.g == 0 && p.b == 0;
    });
    if (!zero) continue;
    LOG(INFO) << "ApplyAdditionalCompensation"
              << ": dbv band " << dbv << " needs addional compensation";
    MtpMap extra;
    for (uint32_t target : listed->second) {
      // Created before the lookup: a listed target without a table keeps an empty point list, for
      // which PostProcess returns -22 and the run fails.
      std::vector<MtpEntry>& entries = extra[target];
      auto table = additional_lut_.find(target);
      if (table == additional_lut_.end()) continue;
      for (const auto& [gray, offsets] : table->second) {
        entries.push_back(MtpEntry{gray / 255.0 * regamma_input_max_,
                                   static_cast<double>(offsets[0]), static_cast<double>(offsets[1]),
                                   static_cast<double>(offsets[2])});
      }
    }
    // The curves written belong to the listed targets, which can be other bands than `dbv`. A
    // target listed by several zero bands is computed again for each with the same points.
    const int status = PostProcess(extra, output_, debug);
    if (status != 0) return status;
  }
  return 0;
}

int KestSmoothCal::HasValidOutput() const {
  // Reached with an empty map when no band produced points, for instance when all were refused.
  if (output_.empty()) return -22;
  for (const auto& [dbv, out] : output_) {
    const size_t n = regamma_x_.size();
    if (out.r.size() != n || out.g.size() != n || out.b.size() != n) {
      LOG(ERROR) << "HasValidOutput"
                 << ": incorrect regamma size!";
      return -22;
    }
    // A channel fails if it is zero at all positions; single zeros, as at position 0, are
    // accepted. One such channel in one band fails the whole run, although `output_` stays filled.
    for (auto [channel, values] : {std::pair{"r", &out.r}, {"g", &out.g}, {"b", &out.b}}) {
      if (AllZero(*values)) {
        LOG(ERROR) << "HasValidOutput"
                   << ": regamma " << channel << " is all zero!";
        return -22;
      }
    }
  }
  return 0;
}

int KestSmoothCal::Run(bool debug) {
  LOG(INFO) << "Run"
            << ": entry";
  if (!initialized_) {
    LOG(ERROR) << "Run"
               << ": not initialized!";
    return -22;
  }
  // Cleared before the DDIC reads, so a run that fails there does not leave the previous run's
  // curves and refusals behind.
  output_.clear();
  refused_.clear();
  int status = ReadDdicData(debug);
  if (status != 0) return status;
  std::set<uint32_t> refused;
  const DeltaTable delta = ComputeDeltaTable(refused, debug);
  // Not const, because PostProcess sorts the points and inserts the origin in place;
  // ApplyAdditionalCompensation then reads the changed map.
  MtpMap mtp = ComputeOffsetPoints(delta, refused, debug);
  status = PostProcess(mtp, output_, debug);
  if (status != 0) return status;
  status = ApplyAdditionalCompensation(mtp, debug);
  if (status != 0) return status;
  // Done after the additional compensation, because that step can give a curve to a band refused
  // earlier, which then no longer counts as refused. If a step above fails, `refused_` stays
  // empty.
  for (uint32_t dbv : refused) {
    if (output_.count(dbv) == 0) refused_.insert(dbv);
  }
  if (debug) DebugPrint(output_);
  status = HasValidOutput();
  if (status != 0) return status;
  LOG(INFO) << "Run"
            << ": done successfully";
  return 0;
}

int KestSmoothCal::PostProcess(MtpMap& mtp, OutputMap& output, bool debug) const {
  for (auto& [dbv, points] : mtp) {
    // The origin check and the interpolation below both depend on ascending positions.
    std::stable_sort(points.begin(), points.end(),
                     [](const MtpEntry& a, const MtpEntry& b) { return a.x < b.x; });
  }
  for (auto& [dbv, points] : mtp) {
    if (points.empty()) {
      LOG(ERROR) << "FillLowerGray"
                 << ": empty mtp found at dbv " << dbv;
      return -22;
    }
    if (points.front().x != 0) points.insert(points.begin(), MtpEntry{0, 0, 0, 0});
  }
  // The interpolation runs in single precision: it needs points that are
  // finite there and at distinct positions there.
  auto finite = [](double v) { return std::isfinite(static_cast<float>(v)); };
  for (const auto& [dbv, points] : mtp) {
    for (size_t i = 0; i < points.size(); ++i) {
      const MtpEntry& p = points[i];
      // Tested after narrowing to float: an offset of 1e39 is finite as a double but not in the
      // interpolation.
      if (!finite(p.x) || !finite(p.r) || !finite(p.g) || !finite(p.b)) {
        LOG(ERROR) << "PostProcess"
                   << ": offset point that is not finite at dbv " << dbv;
        return -22;
      }
      // Equal positions would give an interval of zero width. Distinct doubles can meet here:
      // 16777216 and 16777217 are the same float.
      if (i > 0 && static_cast<float>(points[i - 1].x) == static_cast<float>(p.x)) {
        LOG(ERROR) << "PostProcess"
                   << ": two offset points at x=" << p.x << " at dbv " << dbv;
        return -22;
      }
    }
  }
  if (debug) {
    LOG(INFO) << "DebugPrint"
              << ": MtpMap";
    for (const auto& [dbv, points] : mtp) {
      LOG(INFO) << "dbv: " << dbv;
      LOG(INFO) << "x, r, g, b";
      for (const MtpEntry& p : points) {
        LOG(INFO) << p.x << ", " << p.r << ", " << p.g << ", " << p.b;
      }
    }
  }
  const double output_max = regamma_output_max_;
  auto channel_value = [output_max](double xk, float offset) {
    // Rounds halves away from zero, then limits before the cast, so a negative sum does not reach
    // the unsigned type: position 100 with offset 2.5 gives 103, and with offset -105 gives 0.
    const double v = std::round(xk + static_cast<double>(offset));
    return static_cast<uint32_t>(std::clamp(v, 0.0, output_max));
  };
  for (const auto& [dbv, points] : mtp) {
    RegammaOutput& out = output[dbv];
    // The map may already hold a curve for this band, as when the additional compensation replaces
    // one; without the reset the values would be appended to it.
    out = RegammaOutput{};
    for (uint32_t position : regamma_x_) {
      const double xk = position;
      float offsets[3] = {0, 0, 0};
      for (size_t i = 0; i + 1 < points.size(); ++i) {
        const MtpEntry& p = points[i];
        const MtpEntry& q = points[i + 1];
        // Looks for the first segment whose right end reaches the position. With points at 0, 256
        // and 1020, position 256 ends the first segment and gets exactly that point's offsets, and
        // 300 falls into the second. Position 2000 matches none, so its offsets stay 0 and it maps
        // to itself, subject to the output maximum. A band with a single point at 0 has no segment
        // and gives the identity throughout.
        if (q.x < xk) continue;
        if (p.x <= xk) {
          const float x = static_cast<float>(xk);
          const float x1 = static_cast<float>(p.x);
          const float x2 = static_cast<float>(q.x);
          offsets[0] = utils::LinearInterpolation(x, x1, x2, static_cast<float>(p.r),
                                                  static_cast<float>(q.r));
          offsets[1] = utils::LinearInterpolation(x, x1, x2, static_cast<float>(p.g),
                                                  static_cast<float>(q.g));
          offsets[2] = utils::LinearInterpolation(x, x1, x2, static_cast<float>(p.b),
                                                  static_cast<float>(q.b));
        }
        break;
      }
      out.r.push_back(channel_value(xk, offsets[0]));
      out.g.push_back(channel_value(xk, offsets[1]));
      out.b.push_back(channel_value(xk, offsets[2]));
    }
  }
  return 0;
}

int KestSmoothCal::ExportRegamma(std::map<uint32_t, std::vector<double>>& out) const {
  out.clear();
  for (const auto& [dbv, regamma] : output_) {
    std::vector<double>& values = out[dbv];
    // Three channels with n positions and n values each make 6 * n. With positions {0, 512} and
    // red {3, 515}, the vector begins 0, 512, 3, 515, and green follows with the positions
    // repeated.
    values.reserve(6 * regamma_x_.size());
    for (const std::vector<uint32_t>* channel : {&regamma.r, &regamma.g, &regamma.b}) {
      values.insert(values.end(), regamma_x_.begin(), regamma_x_.end());
      values.insert(values.end(), channel->begin(), channel->end());
    }
  }
  return 0;
}

void KestSmoothCal::DebugPrint(const OutputMap& output) const {
  LOG(INFO) << "DebugPrint"
            << ": RegammaMap";
  for (const auto& [dbv, regamma] : output) {
    LOG(INFO) << "dbv: " << dbv;
    LOG(INFO) << "x, r, g, b";
    for (size_t k = 0; k < regamma_x_.size(); ++k) {
      // The argument may be a map that HasValidOutput has not checked, so a channel shorter than
      // the position list prints 0 instead of being read past its end.
      LOG(INFO) << regamma_x_[k] << ", " << (k < regamma.r.size() ? regamma.r[k] : 0) << ", "
                << (k < regamma.g.size() ? regamma.g[k] : 0) << ", "
                << (k < regamma.b.size() ? regamma.b[k] : 0);
    }
  }
}

void KestSmoothCal::DebugPrint(const DdicTable& table) {
  LOG(INFO) << "DebugPrint"
            << ": DdicTable";
  for (const auto& [dbv, t] : table) {
    std::string line = "gray:";
    for (uint32_t gray : t[0]) android::base::StringAppendF(&line, " %06d", gray);
    LOG(INFO) << line;
    const char* names[3] = {"   r:", "   g:", "   b:"};
    // Column 0 was printed above as the gray levels, hence the shift by one between table columns
    // and `names`.
    for (size_t c = 1; c <= 3; ++c) {
      line = names[c - 1];
      for (uint32_t code : t[c]) android::base::StringAppendF(&line, " 0x%04x", code);
      LOG(INFO) << line;
    }
  }
}

}  // namespace lumetra::kest::smoothcal
