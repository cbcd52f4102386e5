// Cross-calibration runs (prediction and anchoring of service tables), the
// anchoring of regamma and CGC tables to the measured colours, and the
// post-calibration peak luminance.
#include <android-base/logging.h>

#include <algorithm>
#include <cmath>
#include <sstream>

#include "common/utils.h"
#include "kest/incal/kest_xcal_inference.h"

namespace lumetra::kest {
namespace {

using Mat3f = std::array<float, 9>;  // row-major
using colormath::Vec3f;

// White chromaticity AnchorRegammaLut aims for. Only its ratios to kTargetY are used there, X/Y =
// 0.9503 and Z/Y = 1.1172, so the luminance comes from the readout point alone.
constexpr float kTargetX = 0.3098f;
constexpr float kTargetY = 0.326f;
constexpr float kTargetZ = 1.0f - kTargetX - kTargetY;  // 0.36419997 in single precision

// Target RGB-to-XYZ matrices (rows X, Y, Z; columns red, green, blue).
constexpr Mat3f kFamilyMatrix{0.47976127f,  0.26717094f,   0.20337452f, 0.22299755f, 0.69565266f,
                              0.081349805f, 0.0007034623f, 0.04536865f, 1.0711058f};
// The Y row sums to 1 here as in the matrix above, so full red, green and blue at a readout of
// 1000 add up to a white of Y = 1000. An edit to either matrix has to keep that sum.
constexpr Mat3f kDefaultMatrix{0.4804446f,  0.2659467f,      0.20360872f,  0.22609158f, 0.69246495f,
                               0.08144349f, -3.9220636e-17f, 0.045160756f, 1.0723393f};
// AnchorCgcLut compares this with the whole panel name, so a name that merely starts this way gets
// the default matrix.
constexpr const char* kFamilyPanel = "kalvor-oplua";

// Each vector becomes a column, so the matrix times three channel weights gives the XYZ of that
// mix, and Solve on it turns an XYZ back into weights.
Mat3f Columns(const Vec3f& a, const Vec3f& b, const Vec3f& c) {
  return {a[0], b[0], c[0], a[1], b[1], c[1], a[2], b[2], c[2]};
}

// m^-1 · v as the adjugate over the determinant; not finite for a singular m.
Vec3f Solve(const Mat3f& m, const Vec3f& v) {
  // With the diagonal 2, 4, 5 and v = (2, 4, 5) the determinant is 40 and the adjugate's diagonal
  // 20, 10, 8, so the result is (1, 1, 1). Nothing tests for a zero determinant here: the division
  // then yields infinities or NaN, and the callers have to check for them.
  const float a = m[0], b = m[1], c = m[2], d = m[3], e = m[4], f = m[5], g = m[6], h = m[7],
              i = m[8];
  const Mat3f adj{e * i - f * h, c * h - b * i, b * f - c * e, f * g - d * i, a * i - c * g,
                  c * d - a * f, d * h - e * g, b * g - a * h, a * e - b * d};
  const float det = a * adj[0] + b * adj[3] + c * adj[6];
  Vec3f out{};
  for (int r = 0; r < 3; ++r)
    out[r] = (adj[r * 3] * v[0] + adj[r * 3 + 1] * v[1] + adj[r * 3 + 2] * v[2]) / det;
  return out;
}

bool Finite(const Vec3f& v) {
  return std::isfinite(v[0]) && std::isfinite(v[1]) && std::isfinite(v[2]);
}

std::string Join(const Vec3f& v) {
  std::ostringstream s;
  s << v[0] << " " << v[1] << " " << v[2];
  return s.str();
}

// The 17 grid steps are 16 apart except the last: index 15 is 240 and index 16 is 255, not 256, so
// that the top node is exactly full scale.
float Level(int index) { return index == 16 ? 255.0f : static_cast<float>(index * 16); }

}  // namespace

// Reads a curve at a position on the RegammaXTable axis. An x of 7 finds the point at 8 (index 7)
// and interpolates halfway between c[6] and c[7]. Past 16384 the last value holds, and at or below
// 0 the first one does, which also covers a NaN, since no table point compares as less than it.
float KestXCalInference::RegammaAt(const std::array<float, XCalInfo::kRegammaPoints>& c, float x) {
  const auto& xt = XCalInfo::RegammaXTable();
  const auto it = std::lower_bound(xt.begin(), xt.end(), x);
  if (it == xt.end()) return c[XCalInfo::kRegammaPoints - 1];
  const size_t i = static_cast<size_t>(it - xt.begin());
  if (i == 0) return c[0];
  return utils::LinearInterpolation(x, xt[i - 1], xt[i], c[i - 1], c[i]);
}

// Scales the three curves so that the measured white moves towards the target white at the mode's
// readout point. The white error is expressed in amounts of the measured primaries, turned into
// one gain per channel, and applied to the curve ends. The readout points come from
// FetchAiCalParams, which must have run before.
int KestXCalInference::AnchorRegammaLut(RgbwLut& rgbw, XCalInfo::RegammaLut& lut, bool nbm) {
  const float readout = nbm ? nbm_readout_point_ : hbm_readout_point_;
  const Vec3f target{readout * kTargetX / kTargetY, readout, readout * kTargetZ / kTargetY};
  const Vec3f diff{rgbw.w[0] - target[0], rgbw.w[1] - target[1], rgbw.w[2] - target[2]};
  // A positive component means the white holds too much of that primary, a negative one too
  // little.
  const Vec3f d = Solve(Columns(rgbw.r, rgbw.g, rgbw.b), diff);
  LOG(DEBUG) << "delta RGB: [" << 255 * d[0] << " " << 255 * d[1] << " " << 255 * d[2] << "]";
  Vec3f gain{};
  // An excess lowers the gain: d = 0.022 gives 255 - 255 * 0.01 = 252.45.
  for (int c = 0; c < 3; ++c) gain[c] = 255.0f + 255.0f * d[c] * -0.45454544f;
  // Dividing by the largest gain puts the strongest channel at 255, so the others are only ever
  // lowered. Gains 252.45, 255 and 257.55 become 249.95, 252.48 and 255. If no gain is positive,
  // all three are set to 255 and the balance stays unchanged. A NaN passes the clamp and is
  // refused in the loop below.
  const float m = std::max({gain[0], gain[1], gain[2]});
  for (int c = 0; c < 3; ++c) {
    gain[c] = m <= 0 ? 255.0f : std::clamp(255.0f * gain[c] / m, 0.0f, 255.0f);
  }
  LOG(DEBUG) << "RGB gain: [" << Join(gain) << "]";
  std::array<float, XCalInfo::kRegammaPoints>* channels[3] = {&lut.r, &lut.g, &lut.b};
  // Work on a copy, so that a failure in a later channel leaves the caller's table as it was.
  XCalInfo::RegammaLut scaled = lut;
  std::array<float, XCalInfo::kRegammaPoints>* out[3] = {&scaled.r, &scaled.g, &scaled.b};
  for (int c = 0; c < 3; ++c) {
    // Each curve is divided by its own end value, so its last point lands on k whatever scale it
    // came in. With regamma_max_out_ 1000 a gain of 249.95 ends the curve at about 980.2. An end
    // value of 0 gives 0 / 0 at the first zero point and is refused.
    const float k = gain[c] / 255.0f * regamma_max_out_;
    const float end = (*channels[c])[XCalInfo::kRegammaPoints - 1];
    for (int i = 0; i < XCalInfo::kRegammaPoints; ++i) {
      const float v = k * (*channels[c])[i] / end;
      if (!std::isfinite(v)) {
        LOG(ERROR) << "regamma anchoring failed: gain " << gain[c] << " end value " << end;
        return -22;
      }
      (*out[c])[i] = v;
    }
  }
  lut = scaled;
  LOG(DEBUG) << "regamma: r channel max: " << lut.r[256];
  LOG(DEBUG) << "regamma: g channel max: " << lut.g[256];
  LOG(DEBUG) << "regamma: b channel max: " << lut.b[256];
  return 0;
}

// Rewrites the grey diagonal and the three single-channel axes of the 17x17x17 table so that pure
// red, green and blue meet the target primaries on this panel. It reads the end values of
// nbm_regamma_, so the regamma must be anchored first, as PredictXCal and AnchorXCal both do.
int KestXCalInference::AnchorCgcLut(RgbwLut& rgbw, XCalInfo::CgcLut& lut, float readout) {
  const Vec3f e{nbm_regamma_.r[256] / 16384.0f, nbm_regamma_.g[256] / 16384.0f,
                nbm_regamma_.b[256] / 16384.0f};
  LOG(DEBUG) << "default ddic data: r.x: " << rgbw.r[0] << "  r.y: " << rgbw.r[1]
             << " r.z:  " << rgbw.r[2] << " g.x:  " << rgbw.g[0] << " g.y:  " << rgbw.g[1]
             << " g.z: " << rgbw.g[2] << "  b.x: " << rgbw.b[0] << " b.y: " << rgbw.b[1]
             << " b.z: " << rgbw.b[2];
  // The measured primaries are scaled down to what the channels still reach once the regamma ends
  // below 16384; an end of 15565 leaves about 0.95 of the channel.
  Vec3f prim[3] = {rgbw.r, rgbw.g, rgbw.b};
  for (int c = 0; c < 3; ++c) {
    for (float& v : prim[c]) v *= e[c];
  }
  LOG(DEBUG) << "adjusted ddic data: r.x: " << prim[0][0] << "  r.y: " << prim[0][1]
             << " r.z:  " << prim[0][2] << " g.x:  " << prim[1][0] << " g.y:  " << prim[1][1]
             << " g.z: " << prim[1][2] << "  b.x: " << prim[2][0] << " b.y: " << prim[2][1]
             << " b.z: " << prim[2][2];
  const bool family = panel_name_ == kFamilyPanel;
  const Mat3f& t = family ? kFamilyMatrix : kDefaultMatrix;
  LOG(INFO) << "using rgb to xyz mat: " << (family ? "Oplutra" : "Default");
  Vec3f target[3];
  for (int c = 0; c < 3; ++c) {
    // The target takes the same factor e as the measured primary. A panel whose primaries equal
    // readout times the matrix columns therefore gets the gains (1, 0, 0), (0, 1, 0) and (0, 0,
    // 1), and its axes stay pure.
    for (int row = 0; row < 3; ++row) target[c][row] = readout * t[row * 3 + c] * e[c];
  }
  LOG(INFO) << "target_color_xyz: x: " << target[0][0] << " y: " << target[0][1]
            << " z: " << target[0][2];
  const Mat3f p = Columns(prim[0], prim[1], prim[2]);
  // a[c] holds the amounts of panel red, green and blue that together show target primary c.
  const Vec3f a[3] = {Solve(p, target[0]), Solve(p, target[1]), Solve(p, target[2])};
  LOG(DEBUG) << "RGB gain: r: [" << Join(a[0]) << "]";
  LOG(DEBUG) << "RGB gain: g: [" << Join(a[1]) << "]";
  LOG(DEBUG) << "RGB gain: b: [" << Join(a[2]) << "]";
  // Checked before the first node is written, so a refused panel leaves the table untouched.
  if (!Finite(a[0]) || !Finite(a[1]) || !Finite(a[2])) {
    LOG(ERROR) << "cgc anchoring failed: the measured primaries give no gains";
    return -22;
  }
  const double max_out = cgc_max_out_;
  for (int r = 0; r < 17; ++r) {
    for (int g = 0; g < 17; ++g) {
      for (int b = 0; b < 17; ++b) {
        // Blue varies fastest. Node 4912 = 16 * 289 + 16 * 17 + 16 is white, the node
        // ComputePeakBrightness reads.
        const int node = r * 289 + g * 17 + b;
        const float lr = Level(r), lg = Level(g), lb = Level(b);
        cgc_node_levels_[0][node] = lr;
        cgc_node_levels_[1][node] = lg;
        cgc_node_levels_[2][node] = lb;
        const Vec3f* gain = nullptr;
        float l = 0;
        bool write = true;
        // Tested first because node 0 also fits the axis tests. Greys get equal channels: the
        // white balance is already in the regamma, and correcting it here would apply it twice.
        if (r == g && g == b) {
          lut.R[node] = lut.G[node] = lut.B[node] = static_cast<float>(lr / 255.0 * max_out);
        } else if (g == 0 && b == 0) {
          gain = &a[0], l = lr;
        } else if (r == 0 && b == 0) {
          gain = &a[1], l = lg;
        } else if (r == 0 && g == 0) {
          gain = &a[2], l = lb;
        } else {
          // Mixed colours keep the value they came with; they only pass through the clamp below.
          write = false;
        }
        if (gain != nullptr) {
          // Node 2312 is red at level 128. With a red gain of 0.98 and a maximum of 4095, R
          // becomes 0.98 * 128 / 255 * 4095, about 2014.
          lut.R[node] = static_cast<float>(static_cast<double>((*gain)[0] * l) / 255.0 * max_out);
          lut.G[node] = static_cast<float>(static_cast<double>((*gain)[1] * l) / 255.0 * max_out);
          lut.B[node] = static_cast<float>(static_cast<double>((*gain)[2] * l) / 255.0 * max_out);
        }
        if (write) {
          LOG(DEBUG) << static_cast<int>(lut.R[node]) << "," << static_cast<int>(lut.G[node]) << ","
                     << static_cast<int>(lut.B[node]) << "," << lr << "," << lg << "," << lb;
        }
        // Gains can be negative or above 1 when the panel cannot show a target primary, so the
        // result is cut to the table's range.
        for (float* v : {&lut.R[node], &lut.G[node], &lut.B[node]}) {
          *v = std::clamp(*v, 0.0f, cgc_max_out_);
        }
      }
    }
  }
  return 0;
}

// Estimates the luminance of full white after calibration. On each early return `out` keeps its
// previous value, and no status tells the caller. The nbm flag picks the tables and the luminance
// maximum.
void KestXCalInference::ComputePeakBrightness(float& out, bool nbm) {
  const XCalInfo::CgcLut* cgc = Cgc(nbm);
  if (cgc == nullptr) {
    LOG(ERROR) << "ComputePeakBrightness: no predicted LUT for STANDARD_DCI_P3";
    return;
  }
  const float yw = nbm_rgbw_.w[1], yr = nbm_rgbw_.r[1], yg = nbm_rgbw_.g[1], yb = nbm_rgbw_.b[1];
  const float ro = nbm_readout_point_;
  const float lum = nbm ? nbm_luminance_max_ : hbm_luminance_max_;
  const XCalInfo::RegammaLut& regamma = nbm ? nbm_regamma_ : hbm_regamma_;
  // These values are divisors below; an unset one ends the run here instead of producing an
  // infinite peak.
  if (yw == 0 || ro == 0 || yr + yg + yb == 0 || cgc_max_out_ == 0 || regamma_max_out_ == 0) {
    LOG(ERROR) << "ComputePeakBrightness: missing luminance values";
    return;
  }
  const float o[3] = {cgc->R[4912], cgc->G[4912], cgc->B[4912]};
  const std::array<float, XCalInfo::kRegammaPoints>* ch[3] = {&regamma.r, &regamma.g, &regamma.b};
  float y[3];
  for (int c = 0; c < 3; ++c) {
    // The CGC white value becomes a position on the regamma's 0 to 16384 axis, and the curve there
    // gives the share of full drive. An anchored white node equals cgc_max_out_, so the lookup
    // lands on the curve's last point.
    y[c] = RegammaAt(*ch[c], o[c] / cgc_max_out_ * 16384.0f) / regamma_max_out_;
  }
  const float s = static_cast<float>(static_cast<double>(yw / (yr + yg + yb)) * 0.996);
  // yw cancels within each term, leaving lum * primary / readout * share. With lum, ro and yw at
  // 1000, primaries of 210, 700 and 90 and full shares, the sum is 1000 and the peak 996; a blue
  // share of 0.9 lowers it to about 987.
  const float peak = (lum * (yr / yw) * (yw / ro) * y[0] + lum * (yg / yw) * (yw / ro) * y[1] +
                      lum * (yb / yw) * (yw / ro) * y[2]) *
                     s;
  if (!std::isfinite(peak)) {
    LOG(ERROR) << "ComputePeakBrightness: peak is not finite";
    return;
  }
  out = peak;
  LOG(INFO) << "post_cal_nits: " << out;
}

// Fills nbm_rgbw_ and hbm_rgbw_ and needs panel_name_ set. `caller` appears only in the log.
int KestXCalInference::ReadPanelRgbw(const char* caller, const std::string& serial) {
  const DdicReaderInterface::PanelData panel(panel_name_, serial);
  int status = RgbwDdicReaderInterface::Read(panel, nbm_rgbw_, hbm_rgbw_);
  if (status != 0) {
    LOG(ERROR) << caller << ":read ddic data failed!"
               << " error: " << status;
    return status;
  }
  // One non-finite value would spread through the distances and gains. last_panel_rgbw_ is set
  // after this test, so it only takes readings that passed.
  for (const RgbwLut* m : {&nbm_rgbw_, &hbm_rgbw_}) {
    if (!m->AllFinite()) {
      LOG(ERROR) << caller << ":read ddic data failed!"
                 << " error: " << -22 << " (a measured value is not finite)";
      return -22;
    }
  }
  last_panel_rgbw_ =
      PanelRgbw{RgbwDdicReaderInterface::HasAiCalRgbwOverwrite(panel), nbm_rgbw_, hbm_rgbw_};
  LOG(INFO) << "panel nbm rgbw data:";
  RgbwToString(nbm_rgbw_);
  LOG(INFO) << "panel hbm rgbw data:";
  RgbwToString(hbm_rgbw_);
  return 0;
}

int KestXCalInference::GenerateXCal(const std::string& name, const std::string& serial,
                                    unsigned regamma_max_out, unsigned regamma_len,
                                    unsigned cgc_max_out, unsigned cgc_len) {
  const int status = BeginXCal(name, serial, regamma_max_out, regamma_len, cgc_max_out, cgc_len);
  return status != 0 ? status : PredictXCal();
}

// Gathers all that PredictXCal relies on: name, table limits, measured colours and the parameters
// with readout points and normalisation. panel_name_ comes first because the reading and the
// parameter file are both looked up by it.
int KestXCalInference::BeginXCal(const std::string& name, const std::string& serial,
                                 unsigned regamma_max_out, unsigned regamma_len,
                                 unsigned cgc_max_out, unsigned cgc_len) {
  panel_name_ = name;
  cgc_max_out_ = static_cast<float>(cgc_max_out);
  regamma_max_out_ = static_cast<float>(regamma_max_out);
  cgc_len_ = static_cast<float>(cgc_len);
  regamma_len_ = static_cast<float>(regamma_len);
  // Kept once per run, so the pool loops need not ask for the log level per entry.
  debug_trace_ = android::base::GetMinimumLogSeverity() <= android::base::DEBUG;
  int status = ReadPanelRgbw("GenerateXCal", serial);
  if (status != 0) return status;
  if ((status = FetchAiCalParams(XCalInfo::GetAiCalParamFile(panel_name_.c_str()))) != 0) {
    LOG(ERROR) << "FetchAiCalParams failed"
               << " error: " << status;
    return status;
  }
  return 0;
}

// Runs after BeginXCal succeeded. Each pool must be sorted before its model runs, since the inputs
// take the first four entries, and the regamma must precede the CGC, whose anchoring reads the
// anchored nbm_regamma_. The first failure ends the run; tables finished by then stay in the
// object.
int KestXCalInference::PredictXCal() {
  auto fail = [](const char* text, int status) {
    LOG(ERROR) << text << " error: " << status;
    return status;
  };
  int status = 0;
  const char* panel = panel_name_.c_str();
  if ((status = FetchRegammaPoolData(XCalInfo::GetRegammaNbmPoolFile(panel), nbm_regamma_pool_)) !=
      0) {
    return fail("FetchRegammaPoolData nbm failed", status);
  }
  SortByDistanceRegamma(nbm_rgbw_, nbm_regamma_pool_, true);
  if ((status = RunRegammaInference(XCalInfo::GetRegammaNbmModelFile(panel), nbm_regamma_model_,
                                    nbm_regamma_pool_, nbm_regamma_, true)) != 0) {
    return fail("RunRegammaInference nbm failed", status);
  }
  if ((status = FetchRegammaPoolData(XCalInfo::GetRegammaHbmPoolFile(panel), hbm_regamma_pool_)) !=
      0) {
    return fail("FetchRegammaPoolData hbm failed", status);
  }
  SortByDistanceRegamma(hbm_rgbw_, hbm_regamma_pool_, false);
  if ((status = RunRegammaInference(XCalInfo::GetRegammaHbmModelFile(panel), hbm_regamma_model_,
                                    hbm_regamma_pool_, hbm_regamma_, false)) != 0) {
    return fail("RunRegammaInference hbm failed", status);
  }
  if ((status = FetchCgcPoolData()) != 0) return fail("FetchCgcPoolData failed", status);
  SortByDistanceCgc();
  if ((status = RunCgcInference()) != 0) return fail("RunCgcInference failed", status);
  // Needs both the anchored CGC and the anchored regamma, hence last.
  ComputePeakBrightness(nbm_peak_, true);
  ComputePeakBrightness(hbm_peak_, false);
  return 0;
}

// Anchors tables supplied by the service instead of predicting them, so no pool or model is
// loaded. The steps share members and keep a fixed order: measurement, parameters, tables, regamma
// anchoring, CGC anchoring.
int KestXCalInference::AnchorXCal(const std::string& name, const std::string& serial,
                                  std::vector<double>& cgc_nbm, std::vector<double>& cgc_hbm,
                                  unsigned cgc_len, unsigned cgc_max_out,
                                  std::vector<double>& regamma_nbm,
                                  std::vector<double>& regamma_hbm, unsigned regamma_len,
                                  unsigned regamma_max_in, unsigned regamma_max_out,
                                  Dataspace dataspace) {
  panel_name_ = name;
  cgc_max_out_ = static_cast<float>(cgc_max_out);
  regamma_max_out_ = static_cast<float>(regamma_max_out);
  regamma_max_in_ = static_cast<float>(regamma_max_in);
  cgc_len_ = static_cast<float>(cgc_len);
  regamma_len_ = static_cast<float>(regamma_len);
  LOG(DEBUG) << "regamma_max_out_: " << regamma_max_out_ << " regamma_max_in_ " << regamma_max_in_
             << " cgc_len_ " << cgc_len_ << " regamma_len_ " << regamma_len_ << " cgc_max_out_ "
             << cgc_max_out_;
  int status = ReadPanelRgbw("AnchorXCal", serial);
  if (status != 0) return status;
  if ((status = FetchAiCalParams(XCalInfo::GetAiCalParamFile(panel_name_.c_str()))) != 0) {
    LOG(ERROR) << "FetchAiCalParams failed"
               << " error: " << status;
    return status;
  }
  if ((status = PopulateCgcFromService(cgc_nbm, true, dataspace)) != 0 ||
      (status = PopulateCgcFromService(cgc_hbm, false, dataspace)) != 0) {
    LOG(ERROR) << "populate cgc from svc failed"
               << " error: " << status;
    return status;
  }
  // Golden curves from the parameter file take precedence over the service's. They are copied
  // because anchoring scales nbm_regamma_ and hbm_regamma_ in place, and the golden ones must stay
  // unscaled for the next run.
  if (golden_regamma_loaded_) {
    nbm_regamma_ = golden_nbm_regamma_;
    hbm_regamma_ = golden_hbm_regamma_;
  } else if ((status = PopulateRegammaFromService(regamma_nbm, true)) != 0 ||
             (status = PopulateRegammaFromService(regamma_hbm, false)) != 0) {
    LOG(ERROR) << "populate regamma from svc failed"
               << " error: " << status;
    return status;
  }
  // The || stops at the first failure, and status then holds that call's code.
  if ((status = AnchorRegammaLut(nbm_rgbw_, nbm_regamma_, true)) != 0 ||
      (status = AnchorRegammaLut(hbm_rgbw_, hbm_regamma_, false)) != 0) {
    return status;
  }
  // Only the tables of the requested dataspace are anchored; others in the maps stay as they are.
  auto nbm = nbm_cgc_.find(dataspace);
  auto hbm = hbm_cgc_.find(dataspace);
  if (nbm == nbm_cgc_.end() || hbm == hbm_cgc_.end()) {
    LOG(ERROR) << "Init: missing predicted CGC LUTs";
    return -2;
  }
  if ((status = AnchorCgcLut(nbm_rgbw_, nbm->second, nbm_readout_point_)) != 0) return status;
  return AnchorCgcLut(hbm_rgbw_, hbm->second, hbm_readout_point_);
}

}  // namespace lumetra::kest
