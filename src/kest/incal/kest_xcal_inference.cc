// Cross-calibration neighbour search and model inference: CIEDE2000
// distances to the reference panels, the tensor protocol with the
// inference library, input normalisation, de-normalisation of the
// predictions and the checks that decide whether a prediction is used.
#include "kest/incal/kest_xcal_inference.h"

#include <android-base/logging.h>
#include <android-base/stringprintf.h>

#include <algorithm>
#include <cmath>
#include <tuple>
#include <type_traits>

#include "common/lumetra_colormath.h"
#include "platform/device_path.h"
#include "platform/trace.h"

namespace lumetra::kest {
namespace {

using android::base::StringPrintf;
using XCalInfo::kCgcNodes;
using XCalInfo::kNeighbours;
using XCalInfo::kRegammaPoints;

// Twelve values for the panel itself and twelve for each of the four neighbours.
constexpr size_t kRgbwFloats = 12 * (1 + kNeighbours);                         // 60
constexpr size_t kRegammaTableFloats = 3 * kRegammaPoints;                     // 771
constexpr size_t kRegammaNeighbourFloats = kNeighbours * kRegammaTableFloats;  // 3084
constexpr size_t kCgcTableFloats = 3 * kCgcNodes;                              // 14739
constexpr size_t kCgcNeighbourFloats = kNeighbours * kCgcTableFloats;          // 58956
// Bounds for the exponent of a predicted curve in ValidateRegammaPrediction: 1 / 2.6 = 0.385 up to
// 1 / 1.8 = 0.556. A curve that follows x^(1/2.2) measures 0.4545 and passes.
constexpr double kRatioLow = 1.0 / 2.6;
constexpr double kRatioHigh = 0.5555555555555556;

// The CIE Lab transfer function. The two pieces meet at the threshold, where both give 0.2069; the
// straight piece avoids the cube root's infinite slope at zero and also takes negative inputs.
float LabF(float t) { return t > 0.008856452f ? std::cbrt(t) : t / 0.12841856f + 0.13793103f; }

// k scales the colour so that the readout luminance becomes 100. The divisors are the white that
// AnchorRegammaLut aims for, so a panel white exactly on target gives L = 100, a = 0, b = 0.
colormath::CieLab ToLab(const colormath::Vec3f& xyz, float k) {
  const float fx = LabF(k * xyz[0] / 95.03067f);
  const float fy = LabF(k * xyz[1] / 100.0f);
  const float fz = LabF(k * xyz[2] / 111.71778f);
  return {116.0f * fy - 16.0f, 500.0f * (fx - fy), 200.0f * (fy - fz)};
}

// Writes one RGBW record (X row, Y row, Z row of W, R, G, B), normalised.
void PutRgbw(float* dst, const RgbwLut& c, const XCalInfo::XcalPoolConfig& n) {
  // The order is the one the pool files use: green's Y goes to 1 * 4 + 2 = 6. With a minimum of 0
  // and a maximum of 1000, a value of 250 becomes 0.25.
  const colormath::Vec3f* colours[4] = {&c.w, &c.r, &c.g, &c.b};
  for (int axis = 0; axis < 3; ++axis) {
    for (int k = 0; k < 4; ++k) dst[axis * 4 + k] = ((*colours[k])[axis] - n.rgbw_min) / n.rgbw_max;
  }
}

// Sorts a pool by distance, entries that cannot be compared (NaN) last, and
// logs the nearest four. The order is the one std::partition and std::sort
// give over the entries themselves; they run on (distance, position) pairs,
// whose moves are the same, and each entry is then moved once into place.
template <typename Entry>
void SortPool(std::vector<Entry>& pool) {
  struct Key {
    float distance;
    uint32_t position;
  };
  std::vector<Key> keys(pool.size());
  for (size_t i = 0; i < pool.size(); ++i) keys[i] = {pool[i].distance, static_cast<uint32_t>(i)};
  // A NaN is neither less than nor greater than any number, which breaks the strict order
  // std::sort requires, so such keys are set aside first.
  auto finite_end = std::partition(keys.begin(), keys.end(),
                                   [](const Key& k) { return !std::isnan(k.distance); });
  // Not a stable sort: entries at equal distance may come out in either order.
  std::sort(keys.begin(), finite_end,
            [](const Key& a, const Key& b) { return a.distance < b.distance; });
  std::vector<Entry> sorted;
  sorted.reserve(pool.size());
  // Every position occurs once among the keys, so no entry is moved from twice.
  for (const Key& k : keys) sorted.push_back(std::move(pool[k.position]));
  pool.swap(sorted);
  for (size_t i = 0; i < pool.size() && i < kNeighbours; ++i) {
    LOG(INFO) << "id: " << pool[i].id << "distance " << pool[i].distance;
  }
}

// Fewer than four comparable entries cannot feed a model.
template <typename Entry>
bool HasNeighbours(const std::vector<Entry>& pool) {
  // Relies on SortPool having run: incomparable entries are at the end, so testing the first four
  // is enough.
  if (pool.size() < kNeighbours) return false;
  for (int i = 0; i < kNeighbours; ++i) {
    if (!std::isfinite(pool[i].distance)) return false;
  }
  return true;
}

// An empty span counts as finite, so callers compare the size first.
bool AllFinite(std::span<const float> v) {
  return std::all_of(v.begin(), v.end(), [](float x) { return std::isfinite(x); });
}

}  // namespace

// Sum of the four colour differences between panel and reference, all with equal weight:
// differences of 1, 2, 0.5 and 0.5 give 4. Smaller means more alike.
float KestXCalInference::CalculateDistance(const RgbwLut& a, const RgbwLut& b, float readout) {
  // NaN marks an entry as not comparable and SortPool puts it last. !(readout > 0) also catches a
  // NaN readout, and the isfinite test an infinite one that would make k zero.
  if (!(readout > 0) || !std::isfinite(readout) || !b.AllFinite()) return NAN;
  const float k = 100.0f / readout;
  float sum = 0;
  const std::pair<const colormath::Vec3f*, const colormath::Vec3f*> pairs[] = {
      {&a.w, &b.w}, {&a.r, &b.r}, {&a.g, &b.g}, {&a.b, &b.b}};
  for (const auto& [ca, cb] : pairs) {
    float d = 0;
    if (ToLab(*ca, k).De2000(ToLab(*cb, k), d) == 0) sum += d;
  }
  return sum;
}

// The caller passes the panel colours of the same mode as `nbm`, since that flag picks the readout
// used for scaling. Distances are stored in the entries and the pool is reordered in place.
void KestXCalInference::SortByDistanceRegamma(RgbwLut& panel,
                                              std::vector<XCalInfo::RegammaPoolEntry>& pool,
                                              bool nbm) {
  const float readout = nbm ? nbm_readout_point_ : hbm_readout_point_;
  for (XCalInfo::RegammaPoolEntry& e : pool) {
    e.distance = CalculateDistance(panel, e.rgbw, readout);
    LOG(DEBUG) << "id " << e.id << "distance " << e.distance;
  }
  SortPool(pool);
}

// Uses the nbm colours only: the CGC model runs once, and its prediction serves both modes.
// Afterwards CgcNeighbour's ranks refer to the new order.
void KestXCalInference::SortByDistanceCgc() {
  for (XCalInfo::CgcPoolEntry& e : cgc_pool_) {
    e.distance = CalculateDistance(nbm_rgbw_, e.rgbw, nbm_readout_point_);
    LOG(DEBUG) << "id " << e.id << "distance " << e.distance;
  }
  SortPool(cgc_pool_);
}

// Views a tensor's memory inside the library without owning it; the span is void once the wrapper
// is replaced. An empty span reports every kind of failure, so callers need a single test.
template <typename T>
std::span<T> KestXCalInference::GetTensorBuffer(corvo::display::TfWrapper* wrapper, int index,
                                                bool input) {
  if (wrapper == nullptr) {
    LOG(ERROR) << "get tensor buffer failed: wrapper is null";
    return {};
  }
  TfWrapperHandle* h = wrapper->Handle();
  T* data = nullptr;
  if (input) {
    // Outputs can be had only through a const type. A request for a writable output leaves data
    // null and ends in the empty span below.
    data = TfWrapperGetInputTensorData(h, index);
  } else if constexpr (std::is_const_v<T>) {
    data = TfWrapperGetOutputTensorData(h, index);
  }
  const size_t size = TfWrapperGetTensorSize(h, index);
  if (data == nullptr || size == 0) {
    LOG(ERROR) << "get tensor buffer failed for index " << index;
    return {};
  }
  // The library reports bytes while the span counts floats, so 240 bytes make 60 elements.
  return std::span<T>(data, size / sizeof(float));
}

// Asks for a const view, so the same test works for inputs and outputs.
template <typename T>
int KestXCalInference::CheckTensor(corvo::display::TfWrapper* wrapper, int index, bool input) {
  if (wrapper == nullptr) {
    LOG(ERROR) << "invalid wrapper";
    return -22;
  }
  if (GetTensorBuffer<const T>(wrapper, index, input).empty()) {
    LOG(ERROR) << "No buffer for tensor " << index;
    return -22;
  }
  return 0;
}

// The templates are defined in this source file, so the forms other sources may link against have
// to be listed here; another element type needs another line.
template std::span<float> KestXCalInference::GetTensorBuffer<float>(corvo::display::TfWrapper*, int,
                                                                    bool);
template std::span<const float> KestXCalInference::GetTensorBuffer<const float>(
    corvo::display::TfWrapper*, int, bool);
template int KestXCalInference::CheckTensor<float>(corvo::display::TfWrapper*, int, bool);

// Run before any input is normalised. The maxima are divisors in PutRgbw and FillModelInputs, so a
// zero, as from an unset field, is refused. A minimum of zero is valid.
int KestXCalInference::CheckCapabilities(const XCalInfo::XcalPoolConfig& c,
                                         const char* model) const {
  const bool ok = std::isfinite(c.rgbw_min) && std::isfinite(c.pool_min) &&
                  std::isfinite(c.rgbw_max) && std::isfinite(c.pool_max) && c.rgbw_max != 0 &&
                  c.pool_max != 0;
  if (!ok) {
    LOG(ERROR) << model << " normalisation missing: rgbw max " << c.rgbw_max << " pool max "
               << c.pool_max;
    return -22;
  }
  return 0;
}

namespace {

// Steps 1-6 of a model's configuration, shared by both kinds: finds the two
// inputs by size and the output, and checks every tensor and its size.
struct TensorPlan {
  const char* kind;      // "Regamma" / "CGC" in messages
  const char* lower;     // "regamma" / "cgc"
  const char* nb_name;   // neighbour tensor name
  const char* out_name;  // output tensor name
  // Both sizes count floats. ConfigureModel multiplies by 4 where the library speaks of bytes:
  // 3084 floats are 12336 bytes.
  size_t nb_floats;
  size_t out_floats;
};

// Fills the three tensor indices in `config` by matching sizes, because a model may list its two
// inputs in either order. No tensor data is written here.
int ConfigureModel(KestXCalInference::TfliteModelConfig& config, const TensorPlan& plan) {
  if (!config.wrapper) {
    LOG(ERROR) << plan.kind << " wrapper not initialized";
    return -22;
  }
  corvo::display::TfWrapper* w = config.wrapper.get();
  TfWrapperHandle* h = w->Handle();
  const int inputs = TfWrapperGetInputTensorCount(h);
  if (inputs != 2) {
    LOG(ERROR) << "invalid input count " << inputs;
    return -22;
  }
  int32_t idx[2] = {-1, -1};
  if (TfWrapperGetInputTensorIndices(h, idx, 2) != 0) {
    LOG(ERROR) << "invalid input count " << inputs;
    return -22;
  }
  const size_t s0 = TfWrapperGetTensorSize(h, idx[0]);
  const size_t s1 = TfWrapperGetTensorSize(h, idx[1]);
  const size_t rgbw_bytes = kRgbwFloats * sizeof(float);
  const size_t nb_bytes = plan.nb_floats * sizeof(float);
  // With equal sizes the two inputs could not be told apart.
  if (s0 == s1) {
    LOG(ERROR) << plan.kind << " input tensors have unexpected matching size " << s0;
    return -22;
  }
  // The colour input has 240 bytes for both kinds; the neighbour input has 12336 for regamma and
  // 235824 for CGC. Any other pair means the model does not fit this code.
  if (s0 == rgbw_bytes && s1 == nb_bytes) {
    config.rgbw_index = idx[0];
    config.neighbour_index = idx[1];
  } else if (s0 == nb_bytes && s1 == rgbw_bytes) {
    config.rgbw_index = idx[1];
    config.neighbour_index = idx[0];
  } else {
    LOG(ERROR) << "Failed to identify " << plan.kind << " input tensors by size";
    return -22;
  }
  if (TfWrapperGetOutputTensorCount(h) != 1) {
    LOG(ERROR) << "invalid output count";
    return -22;
  }
  int32_t out = -1;
  if (TfWrapperGetOutputTensorIndices(h, &out, 1) != 0) {
    LOG(ERROR) << "invalid output count";
    return -22;
  }
  config.output_index = out;
  const struct {
    int index;
    bool input;
    std::string what;
  } checks[] = {{config.rgbw_index, true, std::string(plan.lower) + " input_rgbw"},
                {config.neighbour_index, true, plan.nb_name},
                {config.output_index, false, plan.out_name}};
  // Each tensor must have memory behind it before its size is compared below.
  for (const auto& c : checks) {
    int status = KestXCalInference::CheckTensor<float>(w, c.index, c.input);
    if (status != 0) {
      LOG(ERROR) << c.what << " tensor invalid"
                 << " error: " << status;
      return status;
    }
  }
  const size_t rgbw_n =
      KestXCalInference::GetTensorBuffer<float>(w, config.rgbw_index, true).size();
  const size_t nb_n =
      KestXCalInference::GetTensorBuffer<float>(w, config.neighbour_index, true).size();
  const size_t out_n =
      KestXCalInference::GetTensorBuffer<const float>(w, config.output_index, false).size();
  // The inputs were already matched by bytes; for the output this is the first size check.
  if (rgbw_n != kRgbwFloats || nb_n != plan.nb_floats || out_n != plan.out_floats) {
    LOG(ERROR) << "invalid tensor sizes";
    if (std::string(plan.lower) == "cgc") {
      LOG(ERROR) << "input_rgbw: "
                 << "expected " << kRgbwFloats << "actual " << rgbw_n;
      LOG(ERROR) << "input_cgc_neighbors: "
                 << "expected " << plan.nb_floats << "actual " << nb_n;
      LOG(ERROR) << "output_pred_cgc: "
                 << "expected " << plan.out_floats << "actual " << out_n;
    }
    return -22;
  }
  return 0;
}

// The values follow TensorPlan's field order. The names appear in log messages, and `lower` is
// also compared in ConfigureModel.
constexpr TensorPlan kRegammaPlan{"Regamma",
                                  "regamma",
                                  "input_regamma_neighbors",
                                  "output_pred_regamma",
                                  kRegammaNeighbourFloats,
                                  kRegammaTableFloats};
constexpr TensorPlan kCgcPlan{
    "CGC", "cgc", "input_cgc_neighbors", "output_pred_cgc", kCgcNeighbourFloats, kCgcTableFloats};

}  // namespace

namespace {

// Steps 1-7 of a model's configuration for one table kind: the model's
// tensors are checked first, then the normalisation and the neighbours,
// then the RGBW input gets the panel's and the four nearest entries'
// colours and the neighbour input their tables (node after node, r g b),
// all normalised. `planes` gives the three channel planes of the table of
// the entry at a position (0..3), or three nulls when it cannot; `check`
// refuses missing capabilities.
template <typename Entry, typename Check, typename Planes>
int FillModelInputs(KestXCalInference::TfliteModelConfig& config, const TensorPlan& plan,
                    const std::vector<Entry>& pool, const RgbwLut& panel,
                    const XCalInfo::XcalPoolConfig& norm, Check check, Planes planes) {
  // The order matters: nothing is written until the model, the normalisation and the pool have all
  // been accepted. A null plane can still end the filling halfway, so the model must not be run
  // after a non-zero status.
  int status = ConfigureModel(config, plan);
  if (status != 0) return status;
  if ((status = check()) != 0) return status;
  if (!HasNeighbours(pool)) {
    LOG(ERROR) << plan.lower << " pool holds fewer than " << kNeighbours << " usable entries";
    return -22;
  }
  corvo::display::TfWrapper* w = config.wrapper.get();
  std::span<float> rgbw = KestXCalInference::GetTensorBuffer<float>(w, config.rgbw_index, true);
  std::span<float> nb = KestXCalInference::GetTensorBuffer<float>(w, config.neighbour_index, true);
  // Floats per neighbour table: 771 for regamma, 14739 for CGC.
  const size_t table = plan.nb_floats / kNeighbours;
  PutRgbw(rgbw.data(), panel, norm);
  for (int e = 0; e < kNeighbours; ++e) {
    // The panel takes floats 0 to 11, the nearest entry 12 to 23 and the fourth 48 to 59.
    PutRgbw(rgbw.data() + 12 * (e + 1), pool[e].rgbw, norm);
    float* dst = nb.data() + e * table;
    const auto [r, g, b] = planes(e);
    // The CGC planes come from a file read, which may fail at each neighbour.
    if (r == nullptr) return -22;
    // Turns separate planes into interleaved values: node 5 goes to positions 15, 16 and 17.
    // Predictions are read back in the same order.
    for (size_t n = 0; n < table / 3; ++n) {
      dst[3 * n] = (r[n] - norm.pool_min) / norm.pool_max;
      dst[3 * n + 1] = (g[n] - norm.pool_min) / norm.pool_max;
      dst[3 * n + 2] = (b[n] - norm.pool_min) / norm.pool_max;
    }
  }
  return 0;
}

}  // namespace

// The tables are already in memory with their entries, so the plane callback cannot fail here. The
// pool must be sorted and must not change during the call.
int KestXCalInference::ConfigureRegammaTensors(TfliteModelConfig& config,
                                               std::vector<XCalInfo::RegammaPoolEntry>& pool,
                                               const RgbwLut& panel,
                                               const XCalInfo::XcalPoolConfig& norm) {
  LOG(DEBUG) << "ConfigureRegammaTensors";
  return FillModelInputs(
      config, kRegammaPlan, pool, panel, norm, [&] { return CheckCapabilities(norm, "regamma"); },
      [&pool](int e) {
        const XCalInfo::RegammaLut& l = pool[e].lut;
        return std::tuple{l.r.data(), l.g.data(), l.b.data()};
      });
}

// Takes its tables through CgcNeighbour, so only the four nearest records are read in full.
int KestXCalInference::ConfigureCgcTensors() {
  return FillModelInputs(
      cgc_model_, kCgcPlan, cgc_pool_, nbm_rgbw_, cgc_config_,
      [this] { return CheckCapabilities(cgc_config_, "cgc"); },
      [this](int e) {
        const XCalInfo::CgcLut* l = CgcNeighbour(e);
        using Plane = const float*;
        // Both branches must have the same tuple type, hence the explicit pointer types for the
        // nulls.
        return l ? std::tuple{l->R.data(), l->G.data(), l->B.data()}
                 : std::tuple<Plane, Plane, Plane>{nullptr, nullptr, nullptr};
      });
}

// Decides whether a predicted curve may be used: its end must be high enough, it must rise, and it
// must bend like a power curve. It expects values already scaled to regamma_max_out_. A single
// failing point rejects the prediction.
int KestXCalInference::ValidateRegammaPrediction(const XCalInfo::RegammaLut& out) const {
  // The threshold is a share of full scale: 0.5 with a maximum of 1000 asks for ends above 500.
  const float t = regamma_prediction_threshold_ * regamma_max_out_;
  // Negated comparisons: a NaN fails every test.
  if (!(out.r[256] > t) || !(out.g[256] > t) || !(out.b[256] > t)) {
    LOG(ERROR) << "regamma curve range is too low";
    return -22;
  }
  // An interval beyond the table checks no slope (and must not overflow).
  const int step = static_cast<int>(
      std::min(regamma_slope_interval_ * 257, static_cast<float>(kRegammaPoints)));
  const auto& x_table = XCalInfo::RegammaXTable();
  // An interval of 0.05 gives a step of 12 and checks points 12, 24 and so on up to 252. A step of
  // 257 skips the loop. The step is at least 1 only because FetchAiCalParams refuses smaller
  // intervals.
  for (int idx = step; idx < kRegammaPoints; idx += step) {
    const int prev = idx - step;
    if (!(out.r[idx] > out.r[prev]) || !(out.g[idx] > out.g[prev]) || !(out.b[idx] > out.b[prev])) {
      LOG(ERROR) << "negative slope detected in regamma curve entry: " << idx
                 << "current: r: " << out.r[idx] << " g: " << out.g[idx] << " b: " << out.b[idx]
                 << " prev: r: " << out.r[prev] << " g: " << out.g[prev] << " b: " << out.b[prev];
      return -22;
    }
    const double lx = std::log10(x_table[idx] / 16384.0f);
    if (lx == 0) continue;  // the last point: 0 / 0, never a failure
    // The ratio of the logarithms is the exponent that links input share and output share. At x =
    // 4096 the input share is 0.25; an output share of 0.53 gives 0.458 and passes, while a
    // straight line gives 1 and is refused.
    const double ratio[3] = {std::log10(out.r[idx] / out.r[256]) / lx,
                             std::log10(out.g[idx] / out.g[256]) / lx,
                             std::log10(out.b[idx] / out.b[256]) / lx};
    for (double r : ratio) {
      // Written as a negated range, so that a NaN ratio is refused too.
      if (!(r >= kRatioLow && r <= kRatioHigh)) {
        LOG(ERROR) << "regamma curve not following expected transfer behavior within "
                   << StringPrintf("%g", kRatioLow) << " and " << StringPrintf("%g", kRatioHigh)
                   << " predicted_ratio_r: " << ratio[0] << " predicted_ratio_g: " << ratio[1]
                   << " predicted_ratio_b: " << ratio[2];
        return -22;
      }
    }
  }
  return 0;
}

// Loads the model, feeds it the panel and its four nearest references, then scales, checks and
// anchors the predicted curves. `out` is written before the checks, so after a failure it may hold
// a rejected prediction and only the status tells.
int KestXCalInference::RunRegammaInference(const char* model, TfliteModelConfig& config,
                                           std::vector<XCalInfo::RegammaPoolEntry>& pool,
                                           XCalInfo::RegammaLut& out, bool nbm) {
  platform::TraceSection trace("RunRegammaInference");
  // A new wrapper for each run; the old one is released, and tensor indices are found again by
  // ConfigureModel.
  config.wrapper = std::make_unique<corvo::display::TfWrapper>();
  if (config.wrapper->Handle() == nullptr) {
    LOG(ERROR) << "Failed to create regamma wrapper";
    return -22;
  }
  if (TfWrapperInit(config.wrapper->Handle(), platform::DevicePath(model ? model : "").c_str()) !=
      0) {
    LOG(ERROR) << "Failed to init regamma model";
    return -2;
  }
  LOG(DEBUG) << "regamma model loaded successfully";
  // Colours and normalisation must belong to the same mode as the pool and model the caller
  // passed.
  RgbwLut& panel = nbm ? nbm_rgbw_ : hbm_rgbw_;
  int status =
      ConfigureRegammaTensors(config, pool, panel, nbm ? nbm_regamma_config_ : hbm_regamma_config_);
  if (status != 0) {
    LOG(ERROR) << " Failed to allocate/configure regamma model"
               << " error: " << status;
    return status;
  }
  if (TfWrapperRun(config.wrapper->Handle()) != 0) {
    LOG(ERROR) << "Failed to invoke regamma model";
    return -22;
  }
  auto reject = [](int s) {
    LOG(ERROR) << "predicted LUT is not reliable"
               << " error: " << s;
    LOG(ERROR) << " Failed to get infer regamma lut"
               << " error: " << s;
    return s;
  };
  std::span<const float> o =
      GetTensorBuffer<const float>(config.wrapper.get(), config.output_index, false);
  // The size is tested first: o[768] to o[770] are read next, and AllFinite would accept an empty
  // span.
  if (o.size() != kRegammaTableFloats || !AllFinite(o)) return reject(-22);
  // The last point's three channels start at 256 * 3 = 768. The strongest becomes full scale, and
  // one common divisor keeps the balance between channels.
  const float m = std::max({o[768], o[769], o[770]});
  if (!(m > 0)) return reject(-22);
  std::array<float, kRegammaPoints>* channels[3] = {&out.r, &out.g, &out.b};
  std::string dump = "r        g          b\n";
  // Black is fixed at zero whatever the model says for point 0.
  for (int c = 0; c < 3; ++c) (*channels[c])[0] = 0;
  // A prediction of 0.45 with m = 0.9 and a maximum of 1000 gives 500. Values above m are held at
  // full scale.
  for (int i = 1; i < kRegammaPoints; ++i) {
    for (int c = 0; c < 3; ++c) {
      (*channels[c])[i] = std::clamp(o[3 * i + c] / m, 0.0f, 1.0f) * regamma_max_out_;
    }
  }
  // The text has 257 lines, so it is built only when it will be logged.
  if (android::base::GetMinimumLogSeverity() <= android::base::DEBUG) {
    for (int i = 0; i < kRegammaPoints; ++i) {
      android::base::StringAppendF(&dump, "%f %f %f\n", out.r[i], out.g[i], out.b[i]);
    }
    LOG(DEBUG) << dump;
  }
  // Checked before anchoring, so that the end values judged are the model's own and not yet
  // lowered by the white gains.
  if (ValidateRegammaPrediction(out) != 0) return reject(-22);
  LOG(DEBUG) << "regamma end: r: " << out.r[256] << " g: " << out.g[256] << " b: " << out.b[256];
  return AnchorRegammaLut(panel, out, nbm);
}

// One model run on the nbm colours supplies both modes. The two tables start out equal and differ
// only through AnchorCgcLut, which gets each mode's own colours and readout. The regamma inference
// must have finished before.
int KestXCalInference::RunCgcInference() {
  platform::TraceSection trace("RunCgcInference");
  cgc_model_.wrapper = std::make_unique<corvo::display::TfWrapper>();
  if (cgc_model_.wrapper->Handle() == nullptr) {
    LOG(ERROR) << "Failed to create cgc wrapper";
    return -22;
  }
  const std::string model = platform::DevicePath(XCalInfo::GetCgcModelFile(panel_name_.c_str()));
  if (TfWrapperInit(cgc_model_.wrapper->Handle(), model.c_str()) != 0) {
    LOG(ERROR) << "Failed to init cgc model";
    return -2;
  }
  LOG(DEBUG) << "cgc model loaded successfully";
  int status = ConfigureCgcTensors();
  if (status != 0) {
    LOG(ERROR) << " Failed to allocate/configure cgc model"
               << " error: " << status;
    return status;
  }
  if (TfWrapperRun(cgc_model_.wrapper->Handle()) != 0) {
    LOG(ERROR) << "Failed to invoke cgc model";
    return -22;
  }
  // operator[] creates the entry, so it exists even when the fetch below fails; whether it is
  // usable follows from the returned status.
  XCalInfo::CgcLut& nbm = nbm_cgc_[Dataspace::STANDARD_DCI_P3];
  if ((status = FetchCgcPredictedLut(nbm)) != 0) {
    LOG(ERROR) << " Failed to get infer nbm cgc lut"
               << " error: " << status;
    return status;
  }
  XCalInfo::CgcLut& hbm = hbm_cgc_[Dataspace::STANDARD_DCI_P3];
  if ((status = FetchCgcPredictedLut(hbm)) != 0) {
    LOG(ERROR) << " Failed to get infer hbm cgc lut"
               << " error: " << status;
    return status;
  }
  if ((status = AnchorCgcLut(nbm_rgbw_, nbm, nbm_readout_point_)) != 0) return status;
  return AnchorCgcLut(hbm_rgbw_, hbm, hbm_readout_point_);
}

// Copies the model output into a table and tests all three channels. The values are written first
// and judged afterwards, so a non-zero status means `out` must not be used.
int KestXCalInference::FetchCgcPredictedLut(XCalInfo::CgcLut& out) {
  std::span<const float> o =
      GetTensorBuffer<const float>(cgc_model_.wrapper.get(), cgc_model_.output_index, false);
  LOG(DEBUG) << "r        g          b";
  if (o.size() != kCgcTableFloats || !AllFinite(o)) {
    LOG(ERROR) << "predicted cgc LUT is not reliable"
               << " error: " << -22;
    return -22;
  }
  out.R[0] = out.G[0] = out.B[0] = 0;
  // Predictions are taken as shares of full scale and cut to 0..1. Unlike the regamma, they are
  // not divided by their own maximum.
  for (int n = 1; n < kCgcNodes; ++n) {
    out.R[n] = std::clamp(o[3 * n], 0.0f, 1.0f) * cgc_max_out_;
    out.G[n] = std::clamp(o[3 * n + 1], 0.0f, 1.0f) * cgc_max_out_;
    out.B[n] = std::clamp(o[3 * n + 2], 0.0f, 1.0f) * cgc_max_out_;
  }
  if (android::base::GetMinimumLogSeverity() <= android::base::DEBUG) {
    for (int n = 0; n < kCgcNodes; ++n)
      LOG(DEBUG) << out.R[n] << " " << out.G[n] << " " << out.B[n];
  }
  // The check reads runs of 17 neighbouring values in which only one level changes. Blue is stored
  // that way already; red and green are rearranged so that their own level varies fastest. Node
  // (1, 2, 3) is 326 in the table, 630 in `red` and 342 in `green`.
  std::array<float, kCgcNodes> red{}, green{};
  for (int r = 0; r < 17; ++r) {
    for (int g = 0; g < 17; ++g) {
      for (int b = 0; b < 17; ++b) {
        const int node = r * 289 + g * 17 + b;
        red[g * 289 + b * 17 + r] = out.R[node];
        green[r * 289 + b * 17 + g] = out.G[node];
      }
    }
  }
  const std::pair<const std::array<float, kCgcNodes>*, const char*> planes[] = {
      {&red, "r"}, {&green, "g"}, {&out.B, "b"}};
  for (const auto& [plane, name] : planes) {
    int status = VerifyCgcBlueChannel(*plane);
    if (status != 0) {
      LOG(ERROR) << name << " channel verification failed"
                 << " error: " << status;
      LOG(ERROR) << "predicted cgc LUT is not reliable"
                 << " error: " << status;
      return status;
    }
  }
  return 0;
}

// Serves all three channels despite its name, as long as the channel's own level varies fastest in
// the plane. The result depends only on how many steps fail to rise.
int KestXCalInference::VerifyCgcBlueChannel(const std::array<float, kCgcNodes>& plane) const {
  int non_increasing = 0;
  // There are 289 lines, one for each pair of the other two channels' levels.
  for (int line = 0; line < 289; ++line) {
    const float* l = plane.data() + line * 17;
    if (l[0] > 0.3f * cgc_max_out_ || l[16] < 0.7f * cgc_max_out_) {
      LOG(ERROR) << "cgc predicted LUT segments not in expected range";
    }
    // The step from 15 to 16 is left out, so 15 steps per line and 4335 per channel are tested. A
    // flat step counts like a falling one.
    for (int j = 1; j <= 15; ++j) {
      if (!(l[j] - l[j - 1] > 0)) {
        LOG(ERROR) << "negative slopes in cgc prediction. nth entry: " << l[j]
                   << "n-1th entry: " << l[j - 1];
        ++non_increasing;
      }
    }
  }
  // Up to nine such steps in a channel are tolerated; the tenth rejects the prediction.
  return non_increasing > 9 ? -22 : 0;
}

}  // namespace lumetra::kest
