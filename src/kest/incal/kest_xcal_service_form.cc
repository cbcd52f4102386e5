// Cross-calibration tables to and from the calibration service's
// double-vector form, and the service-form gamut of a mode's peak.
#include <android-base/logging.h>

#include <algorithm>
#include <cmath>

#include "common/utils.h"
#include "kest/incal/kest_xcal_inference.h"

namespace lumetra::kest {
namespace {

using XCalInfo::kRegammaPoints;

// A whole number toward zero, negatives (and NaN) as 0.
double TruncNonNegative(float v) { return v > 0 ? std::trunc(static_cast<double>(v)) : 0.0; }

// A normalised curve (positions p, values v) evaluated at x.
float CurveAt(const std::vector<float>& p, const std::vector<float>& v, float x) {
  // Positions must ascend and neither vector may be empty. Outside the range the nearest end value
  // is returned, and a NaN x also gives the first value, since no position compares below it. With
  // p = {0, 0.5, 1} and v = {0, 0.2, 1}, x = 0.75 stops at i = 2 and lands halfway between 0.2 and
  // 1, at 0.6.
  const auto it = std::lower_bound(p.begin(), p.end(), x);
  if (it == p.end()) return v.back();
  const size_t i = static_cast<size_t>(it - p.begin());
  if (i == 0) return v.front();
  if (x <= p[i - 1] || p[i] == p[i - 1]) return v[i - 1];
  return utils::LinearInterpolation(x, p[i - 1], p[i], v[i - 1], v[i]);
}

}  // namespace

// svc holds six blocks of regamma_len_ numbers: positions then values for red, the same for green,
// then for blue. They are resampled into the table of the chosen mode, which stays untouched on a
// size mismatch.
int KestXCalInference::PopulateRegammaFromService(std::vector<double>& svc, bool nbm) {
  const size_t n = static_cast<size_t>(regamma_len_);
  if (n < 2 || static_cast<float>(svc.size()) != 6 * regamma_len_) {
    LOG(ERROR) << "service regamma LUT size mismatch";
    return -22;
  }
  // The red position block alone decides the form of all six. Positions ending in 900, 123 with a
  // maximum of 1023 are in step form, because 900 + 123 = 1023, and the last one then becomes
  // 1023.
  const bool step = static_cast<float>(svc[n - 1] + svc[n - 2]) == regamma_max_in_;
  // Step form: the last value of each block becomes absolute for the
  // conversion, and is restored afterwards.
  std::array<double, 6> saved{};
  if (step) {
    for (size_t blk = 0; blk < 6; ++blk) {
      saved[blk] = svc[blk * n + n - 1];
      svc[blk * n + n - 1] += svc[blk * n + n - 2];
    }
  }
  XCalInfo::RegammaLut& lut = nbm ? nbm_regamma_ : hbm_regamma_;
  std::array<float, kRegammaPoints>* channels[3] = {&lut.r, &lut.g, &lut.b};
  const auto& xt = XCalInfo::RegammaXTable();
  std::vector<float> x(n), y(n);
  for (int c = 0; c < 3; ++c) {
    const double* p = svc.data() + (2 * c) * n;
    const double* v = svc.data() + (2 * c + 1) * n;
    for (size_t i = 0; i < n; ++i) {
      // Positions and values share one scale: regamma_max_out_ becomes 16384, the unit of the X
      // table that x is searched with below.
      x[i] = static_cast<float>(p[i]) * 16384.0f / regamma_max_out_;
      y[i] = static_cast<float>(v[i]) * 16384.0f / regamma_max_out_;
    }
    std::array<float, kRegammaPoints>& out = *channels[c];
    // A curve of full length is taken to lie on the X table already, so its positions are not
    // looked at.
    if (n == kRegammaPoints) {
      std::copy(y.begin(), y.end(), out.begin());
      continue;
    }
    for (int j = 0; j < kRegammaPoints; ++j) {
      // The search needs ascending x. Table positions beyond either end take the end value, so
      // nothing is extrapolated.
      const auto it = std::lower_bound(x.begin(), x.end(), xt[j]);
      if (it == x.end()) {
        out[j] = y[n - 1];
      } else if (it == x.begin()) {
        out[j] = y[0];
      } else {
        const size_t i = static_cast<size_t>(it - x.begin());
        out[j] = utils::LinearInterpolation(xt[j], x[i - 1], x[i], y[i - 1], y[i]);
      }
    }
  }
  if (step) {
    // The caller's vector must come back as it was passed, so a return added after the step
    // conversion has to restore it as well.
    for (size_t blk = 0; blk < 6; ++blk) svc[blk * n + n - 1] = saved[blk];
  }
  return 0;
}

int KestXCalInference::PopulateCgcFromService(std::vector<double>& svc, bool nbm,
                                              Dataspace dataspace) {
  const size_t n = static_cast<size_t>(cgc_len_);
  // Checked before the table is looked up, so input of the wrong size leaves the stored tables
  // alone. Numbers after the first three planes are ignored.
  if (n != XCalInfo::kCgcNodes || svc.size() < 3 * n) {
    LOG(ERROR) << "service cgc LUT size mismatch";
    return -22;
  }
  XCalInfo::CgcLut& lut = CgcTablesOf(nbm)[dataspace];
  for (size_t k = 0; k < n; ++k) {
    lut.R[k] = static_cast<float>(svc[k]);
    lut.G[k] = static_cast<float>(svc[n + k]);
    lut.B[k] = static_cast<float>(svc[2 * n + k]);
  }
  return 0;
}

// Writes the plane order that PopulateCgcFromService reads, but in whole numbers: 12.7 goes out as
// 12 and -3 as 0. Without a table for the dataspace, out stays empty.
int KestXCalInference::FetchCgcServiceLut(std::vector<double>& out, bool nbm, Dataspace ds) {
  out.clear();
  const CgcTables& tables = CgcTablesOf(nbm);
  auto it = tables.find(ds);
  if (it == tables.end()) {
    LOG(INFO) << "FetchCgcServiceLut no LUT found for ds 0x" << std::hex
              << static_cast<uint32_t>(ds);
    return -2;
  }
  out.reserve(3 * XCalInfo::kCgcNodes);
  for (const auto* plane : {&it->second.R, &it->second.G, &it->second.B}) {
    for (float v : *plane) out.push_back(TruncNonNegative(v));
  }
  return 0;
}

int KestXCalInference::GetDisplayGamut(std::vector<double>& out, bool nbm) {
  out.assign(12, 0.0);
  out[10] = nbm ? nbm_peak_ : hbm_peak_;
  return 0;
}

// Writes each channel as positions then values, the block order PopulateRegammaFromService reads.
// After a failure in a later channel the outputs still hold the earlier ones, so they count only
// when 0 is returned.
int KestXCalInference::FetchRegammaServiceLut(std::vector<double>& native,
                                              std::vector<double>& grey_tracking,
                                              const std::vector<unsigned>& x, unsigned max_in,
                                              bool nbm) {
  native.clear();
  grey_tracking.clear();
  const size_t n = static_cast<size_t>(regamma_len_);
  if (n < 2 || static_cast<float>(x.size()) != regamma_len_) {
    LOG(ERROR) << "regamma LUT size mismatch";
    return -22;
  }
  const bool absolute = x[n - 1] == max_in;
  // Widened to 64 bits so that the sum cannot wrap round and match max_in by accident.
  const bool step = !absolute && static_cast<uint64_t>(x[n - 2]) + x[n - 1] == max_in;
  if (!absolute && !step) {
    LOG(ERROR) << "regamma LUT range mismatch";
    return -22;
  }
  std::vector<float> s(n);
  for (size_t k = 0; k < n; ++k) s[k] = static_cast<float>(x[k]) / static_cast<float>(max_in);
  if (step) s[n - 1] = s[n - 2] + s[n - 1];

  const auto& xt = XCalInfo::RegammaXTable();
  std::vector<float> norm_pos(xt.begin(), xt.end());
  for (float& p : norm_pos) p /= 16384.0f;
  const XCalInfo::RegammaLut& lut = nbm ? nbm_regamma_ : hbm_regamma_;
  for (const std::array<float, kRegammaPoints>* c : {&lut.r, &lut.g, &lut.b}) {
    for (unsigned pos : x) native.push_back(pos);
    if (n == kRegammaPoints) {
      for (float v : *c) native.push_back(TruncNonNegative(v));
    } else {
      auto at = [&](double pos) {
        return RegammaAt(*c, static_cast<float>(pos * 16384.0 / regamma_max_out_));
      };
      for (size_t k = 0; k < n; ++k) {
        if (step && k == n - 1) {
          // The last value goes out as the rise over the one before it, which the addition in
          // PopulateRegammaFromService undoes. The cast makes the position sum a double, so it
          // cannot wrap.
          native.push_back(at(static_cast<double>(x[n - 2]) + x[n - 1]) - at(x[n - 2]));
        } else {
          native.push_back(at(x[k]));
        }
      }
    }
    if (n >= kRegammaPoints) continue;
    // The table after a 2.2 EOTF, at the stage positions.
    for (unsigned pos : x) grey_tracking.push_back(pos);
    std::vector<float> a(kRegammaPoints), b(kRegammaPoints);
    for (int i = 0; i < kRegammaPoints; ++i) a[i] = (*c)[i] / regamma_max_out_;
    for (int i = 0; i < kRegammaPoints; ++i) {
      // norm_pos[i] is a node of the curve, so CurveAt gives back a[i]: 0.5 becomes about 0.218. A
      // negative a[i] makes pow return NaN, which the check below turns into a failure.
      b[i] =
          static_cast<float>(std::pow(static_cast<double>(CurveAt(norm_pos, a, norm_pos[i])), 2.2));
      if (!std::isfinite(b[i])) {
        LOG(ERROR) << " Failed to combine eotf2.2"
                   << " error: " << -22;
        return -22;
      }
    }
    std::vector<uint32_t> codes(n);
    for (size_t k = 0; k < n; ++k) {
      // A max_in of 0 makes the divisions above yield NaN or infinity; such positions get code 0.
      const float v = std::isfinite(s[k]) ? CurveAt(norm_pos, b, s[k]) : 0.0f;
      codes[k] = utils::TruncateToUint32(static_cast<double>(v) * regamma_max_out_).value_or(0);
    }
    // Both codes are whole by now, so adding them gives the exact end value again: 1000 and 1023
    // go out as 1000 and 23.
    if (step) codes[n - 1] = codes[n - 1] - codes[n - 2];
    for (uint32_t code : codes) grey_tracking.push_back(code);
  }
  return 0;
}

}  // namespace lumetra::kest
