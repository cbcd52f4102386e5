// Cross-calibration object, its input files, the panel's measured RGBW and
// its dump text.
#include <android-base/logging.h>
#include <android-base/stringprintf.h>

#include <cmath>
#include <cstring>
#include <string>
#include <vector>

#include "common/utils.h"
#include "kest/incal/kest_xcal_inference.h"
#include "platform/bounded_read.h"
#include "platform/device_path.h"

namespace lumetra::kest {
namespace {

// A record is 12 colour values followed by the R, G and B planes, 3132 bytes in all.
constexpr size_t kRegammaRecordFloats = 12 + 3 * XCalInfo::kRegammaPoints;  // 783
// One record takes 59004 bytes, which is why FetchCgcPoolData reads only the colours and
// CgcNeighbour loads the tables on demand.
constexpr size_t kCgcRecordFloats = 12 + 3 * XCalInfo::kCgcNodes;           // 14751
constexpr const char* kDir = "/vendor/etc/displayconfig/display_";

// A file name into the calling getter's process-wide string. thread_local
// keeps two threads that build names at once from overwriting each other.
const char* Build(std::string& slot, const char* kind, const char* panel, const char* ext) {
  // A null panel leaves the name part empty. The returned pointer refers to the slot, so the next
  // call of the same getter on the same thread invalidates it; a caller that needs the name longer
  // must copy it.
  slot = std::string(kDir) + kind + (panel ? panel : "") + ext;
  return slot.c_str();
}

// The record's primaries: X, Y, Z of W, R, G, B at 0-3, 4-7, 8-11.
RgbwLut RecordRgbw(const float* rec) {
  RgbwLut c;
  colormath::Vec3f* colours[4] = {&c.w, &c.r, &c.g, &c.b};
  // The record is stored by axis, not by colour: red (k = 1) is gathered from positions 1, 5 and
  // 9. PutRgbw writes the same layout for the models.
  for (int k = 0; k < 4; ++k) *colours[k] = {rec[k], rec[4 + k], rec[8 + k]};
  return c;
}

// Opens a pool file for reads at offsets; logs `open_error` when it does
// not open or is no regular file.
android::base::unique_fd OpenPool(const std::string& path, const std::string& open_error) {
  // The returned unique_fd owns the descriptor and closes it. On failure it holds none, so callers
  // test get() < 0.
  const int fd = platform::OpenRegularFile(platform::DevicePath(path));
  if (fd < 0) {
    LOG(ERROR) << open_error;
    return android::base::unique_fd();
  }
  return android::base::unique_fd(fd);
}

// Zeroes what a read of `got` bytes left of `bytes` at `dst`.
void ZeroPastEnd(float* dst, size_t bytes, size_t got) {
  // The cast makes `got` count bytes, so a file that ends inside a float is handled too. `got`
  // must not exceed `bytes`, or the unsigned difference wraps.
  std::memset(reinterpret_cast<char*>(dst) + got, 0, bytes - got);
}

// Reads `floats` floats at float offset `at` of the file into `dst`; what
// lies past the end of the file is set to zero, nothing else is written
// twice. False on a read error.
bool ReadFloats(int fd, size_t at, size_t floats, float* dst) {
  const size_t bytes = floats * sizeof(float);
  size_t got = 0;
  // The offset is multiplied in 64 bits, so it cannot wrap where size_t has 32.
  if (platform::ReadRegularFileAt(fd, uint64_t{at} * sizeof(float), dst, bytes, &got) != 0) {
    return false;
  }
  ZeroPastEnd(dst, bytes, got);
  return true;
}

}  // namespace

namespace XCalInfo {

// Input axis shared by all regamma curves: 257 points, dense near black and sparse near white.
// Built on the first call; C++ guarantees that threads arriving together see one finished table.
const std::array<float, kRegammaPoints>& RegammaXTable() {
  static const std::array<float, kRegammaPoints> table = [] {
    std::array<float, kRegammaPoints> t{};
    // Steps per segment, the step width doubling from one to the next: 6 steps of 1 reach 6, 7 of
    // 2 reach 20, 15 of 4 reach 80, and the final 3 of 512 go from 14848 to 16384. The counts must
    // add up to 256, since i starts at 1 behind the zero point and a larger sum would write past
    // the array.
    constexpr int counts[10] = {6, 7, 15, 28, 43, 55, 47, 33, 19, 3};
    int i = 1, step = 1;
    float x = 0;
    for (int count : counts) {
      for (int k = 0; k < count; ++k) t[i++] = (x += static_cast<float>(step));
      step *= 2;
    }
    return t;
  }();
  return table;
}

// Every expansion has its own slot, so names from two different getters can be held side by side,
// as in PredictXCal's model and pool calls.
#define LUMETRA_XCAL_FILE(getter, kind, ext) \
  const char* getter(const char* panel) {    \
    thread_local std::string slot;           \
    return Build(slot, kind, panel, ext);    \
  }
LUMETRA_XCAL_FILE(GetAiCalParamFile, "aical_", ".pb")
LUMETRA_XCAL_FILE(GetRegammaNbmPoolFile, "nbm_regamma_pool_", ".bin")
LUMETRA_XCAL_FILE(GetRegammaHbmPoolFile, "hbm_regamma_pool_", ".bin")
LUMETRA_XCAL_FILE(GetCgcPoolFile, "cgc_pool_", ".bin")
LUMETRA_XCAL_FILE(GetRegammaNbmModelFile, "nbm_regamma_inference_", ".tflite")
LUMETRA_XCAL_FILE(GetRegammaHbmModelFile, "hbm_regamma_inference_", ".tflite")
LUMETRA_XCAL_FILE(GetCgcModelFile, "cgc_inference_", ".tflite")
#undef LUMETRA_XCAL_FILE

}  // namespace XCalInfo

KestXCalInference::KestXCalInference() {
  nbm_cgc_.max_load_factor(1.0f);
  hbm_cgc_.max_load_factor(1.0f);
}

KestXCalInference::~KestXCalInference() = default;

// Looks only under STANDARD_DCI_P3, where RunCgcInference stores its predictions. find() adds no
// entry, and a null result means there is no such table.
const XCalInfo::CgcLut* KestXCalInference::Cgc(bool nbm) const {
  const CgcTables& t = nbm ? nbm_cgc_ : hbm_cgc_;
  auto it = t.find(Dataspace::STANDARD_DCI_P3);
  return it == t.end() ? nullptr : &it->second;
}

// Sets the limits without reading the panel or a file, including regamma_max_in_, which BeginXCal
// leaves alone.
void KestXCalInference::SetGeometry(const Geometry& g) {
  cgc_max_out_ = g.cgc_max_out;
  regamma_max_in_ = g.regamma_max_in;
  regamma_max_out_ = g.regamma_max_out;
  cgc_len_ = g.cgc_len;
  regamma_len_ = g.regamma_len;
}

// Puts colours in place without the reader. They are not tested for finite values here, and
// last_panel_rgbw_ keeps the last real reading.
void KestXCalInference::SetPanel(const std::string& name, const RgbwLut& nbm, const RgbwLut& hbm) {
  panel_name_ = name;
  nbm_rgbw_ = nbm;
  hbm_rgbw_ = hbm;
}

// Copies the values unchecked; CheckCapabilities judges them just before a model uses them. The
// two maxima serve as divisors after the minimum is subtracted.
void KestXCalInference::ParseXCalConfig(XCalInfo::XcalPoolConfig& out,
                                        const aical::proto::XCalPoolConfig& in) {
  out.rgbw_min = in.rgbw_min();
  out.rgbw_max = in.rgbw_max();
  out.pool_min = in.pool_min();
  out.pool_max = in.pool_max();
  LOG(DEBUG) << "rgbw min: " << out.rgbw_min << "rgbw max: " << out.rgbw_max
             << "pool lut min: " << out.pool_min << "pool lut max: " << out.pool_max;
}

// Loads the settings that the distances, anchoring and checks depend on. Every failure comes back
// as -22, whatever the read reported.
int KestXCalInference::FetchAiCalParams(const char* path) {
  std::string bytes;
  const int status = platform::ReadRegularFile(platform::DevicePath(path ? path : ""),
                                               kMaxAiCalParamFileSize, &bytes);
  if (status == -2) {
    LOG(ERROR) << "Error opening aical param file "
               << XCalInfo::GetAiCalParamFile(panel_name_.c_str());
    return -22;
  }
  // Only logs: the parse test below sees the same status, skips the parsing and returns.
  if (status != 0) {
    LOG(ERROR) << "aical param file " << (path ? path : "") << ": "
               << platform::ReadFailureText(status, kMaxAiCalParamFileSize);
  }
  aical::proto::AiCalibrationParameters params;
  if (status != 0 || !params.ParseFromString(bytes)) {
    LOG(ERROR) << "failed to parse binary";
    return -22;
  }
  const aical::proto::XCalInferenceParams& caps = params.xcal_inference_caps();
  LOG(INFO) << "xcal version: " << caps.version();
  xcal_version_ = caps.version();
  ParseXCalConfig(cgc_config_, caps.cgc_inference_params());
  ParseXCalConfig(nbm_regamma_config_, caps.nbm_regamma_params());
  ParseXCalConfig(hbm_regamma_config_, caps.hbm_regamma_params());
  nbm_luminance_max_ = caps.nbm_luminance_max();
  nbm_readout_point_ = caps.nbm_readout_point();
  hbm_luminance_max_ = caps.hbm_luminance_max();
  hbm_readout_point_ = caps.hbm_readout_point();
  const aical::proto::XCalValidationParams& v = caps.validation_params();
  // Zero counts as unset and keeps the current threshold; a NaN fails the comparison and keeps it
  // as well.
  if (v.regamma_prediction_threshold() > 0) {
    regamma_prediction_threshold_ = v.regamma_prediction_threshold();
  }
  LOG(DEBUG) << "regamma_prediction_threshold_: " << regamma_prediction_threshold_;
  // The slope check walks the regamma's points in steps of this share of
  // them; an interval that is not a number or not a whole point would never
  // step, so it keeps the default as an unset one does.
  if (const float interval = v.regamma_slope_interval(); interval > 0 || std::isnan(interval)) {
    // 0.05 * 257 = 12.85 is accepted and walks in steps of 12. 0.003 * 257 = 0.77 would be cut to
    // a step of 0, and the loop in ValidateRegammaPrediction would not advance.
    if (std::isfinite(interval) && interval * XCalInfo::kRegammaPoints >= 1.0f) {
      regamma_slope_interval_ = interval;
    } else {
      LOG(WARNING) << "regamma_slope_interval " << interval << " ignored, keeping "
                   << regamma_slope_interval_;
    }
  }
  LOG(DEBUG) << "regamma_slope_interval_: " << regamma_slope_interval_;

  if (params.has_golden_regamma()) {
    auto copy = [](XCalInfo::RegammaLut& to, const aical::proto::RegammaLut& from) {
      const struct {
        const google::protobuf::RepeatedField<float>& values;
        std::array<float, XCalInfo::kRegammaPoints>& out;
        const char* name;
      } channels[] = {{from.r(), to.r, "r"}, {from.g(), to.g, "g"}, {from.b(), to.b, "b"}};
      for (const auto& c : channels) {
        // The target array is fixed at 257 values, so a longer list would write past it and a
        // shorter one would leave old values at the end.
        if (c.values.size() != XCalInfo::kRegammaPoints) {
          LOG(ERROR) << "operator()"
                     << ": invalid " << c.name << " channel size " << c.values.size()
                     << " found in golden regamma";
          return false;
        }
        std::copy(c.values.begin(), c.values.end(), c.out.begin());
      }
      return true;
    };
    if (!copy(golden_nbm_regamma_, params.golden_regamma().regamma_nbm()) ||
        !copy(golden_hbm_regamma_, params.golden_regamma().regamma_hbm())) {
      return -22;
    }
    std::string dump = "golden regamma nbm:\n";
    for (const XCalInfo::RegammaLut* lut : {&golden_nbm_regamma_, &golden_hbm_regamma_}) {
      if (lut == &golden_hbm_regamma_) dump += "golden regamma hbm:\n";
      utils::StringAppendArrayF(dump, "\tr:", " %f", lut->r);
      utils::StringAppendArrayF(dump, "\tg:", " %f", lut->g);
      utils::StringAppendArrayF(dump, "\tb:", " %f", lut->b);
    }
    LOG(DEBUG) << dump;
    // Raised only after both modes were copied, because AnchorXCal takes this flag as leave to use
    // both tables.
    golden_regamma_loaded_ = true;
    LOG(INFO) << "FetchAiCalParams"
              << ": found golden regamma and loaded successfully";
  }
  return 0;
}

// One scratch buffer shared by the regamma pool loads. It only grows, so the hbm load reuses the
// memory of the nbm load. A larger request frees the old block, so pointers from earlier calls
// must not be kept, and the contents are undefined until filled.
float* KestXCalInference::PoolBuffer(size_t floats) {
  if (floats > pool_buffer_floats_) {
    // Not value-initialised: the read overwrites it.
    pool_buffer_.reset(new float[floats]);
    pool_buffer_floats_ = floats;
  }
  return pool_buffer_.get();
}

// Reads the whole pool in one go and appends its records to `pool`, behind whatever is already
// there. The vector is not touched when the read fails.
int KestXCalInference::FetchRegammaPoolData(const char* path,
                                            std::vector<XCalInfo::RegammaPoolEntry>& pool) {
  const std::string p = path ? path : "";
  const size_t bytes = XCalInfo::kPoolEntries * kRegammaRecordFloats * sizeof(float);
  float* buf = PoolBuffer(bytes / sizeof(float));
  size_t got = 0;
  const int status = platform::ReadRegularFileHead(platform::DevicePath(p), buf, bytes, &got);
  if (status != 0) {
    if (status == -2) {
      LOG(ERROR) << "Error opening regamma pool file!";
    } else {
      LOG(ERROR) << "Error reading regamma pool file " << p;
    }
    return -22;
  }
  // A file shorter than the pool is accepted: the missing records become zeros, which also
  // overwrites leftovers from the buffer's last use.
  ZeroPastEnd(buf, bytes, got);
  pool.reserve(pool.size() + XCalInfo::kPoolEntries);
  for (int k = 0; k < XCalInfo::kPoolEntries; ++k) {
    const float* rec = buf + k * kRegammaRecordFloats;
    XCalInfo::RegammaPoolEntry& e = pool.emplace_back();
    // The id is the record's place in the file and stays with the entry when the pool is sorted.
    e.id = static_cast<uint16_t>(k);
    e.rgbw = RecordRgbw(rec);
    // The three planes start at floats 12, 269 and 526 of the record.
    std::copy_n(rec + 12, XCalInfo::kRegammaPoints, e.lut.r.begin());
    std::copy_n(rec + 12 + XCalInfo::kRegammaPoints, XCalInfo::kRegammaPoints, e.lut.g.begin());
    std::copy_n(rec + 12 + 2 * XCalInfo::kRegammaPoints, XCalInfo::kRegammaPoints, e.lut.b.begin());
    // RgbwToString logs at INFO, so without this test each entry would add four lines to an
    // ordinary log.
    if (debug_trace_) {
      LOG(DEBUG) << "id " << k;
      RgbwToString(e.rgbw);
    }
  }
  return 0;
}

int KestXCalInference::FetchCgcPoolData() {
  // Copied into a string because the getter's buffer is reused by its next call.
  const std::string file = XCalInfo::GetCgcPoolFile(panel_name_.c_str());
  android::base::unique_fd fd = OpenPool(file, "Error opening cgc pool file " + file);
  if (fd.get() < 0) return -22;
  // The colours of every record; the tables stay in the file until the
  // nearest ones are known.
  std::array<float, 12> header[XCalInfo::kPoolEntries];
  // All headers are read before the pool grows, so a read error leaves cgc_pool_ unchanged. Record
  // k starts at float k * 14751.
  for (int k = 0; k < XCalInfo::kPoolEntries; ++k) {
    if (!ReadFloats(fd.get(), k * kCgcRecordFloats, 12, header[k].data())) {
      LOG(ERROR) << "Error reading cgc pool file " << file;
      return -22;
    }
  }
  cgc_pool_.reserve(cgc_pool_.size() + XCalInfo::kPoolEntries);
  for (int k = 0; k < XCalInfo::kPoolEntries; ++k) {
    XCalInfo::CgcPoolEntry& e = cgc_pool_.emplace_back();
    e.id = static_cast<uint16_t>(k);
    e.rgbw = RecordRgbw(header[k].data());
    if (debug_trace_) {
      LOG(DEBUG) << "id " << k;
      RgbwToString(e.rgbw);
    }
  }
  // The file stays open for CgcNeighbour, which reads tables by record number. Assigning closes a
  // file held from an earlier load.
  cgc_pool_file_ = std::move(fd);
  // Tables cached from an earlier file could carry the same ids, so all ranks are marked as not
  // loaded.
  cgc_neighbour_ids_.fill(-1);
  LOG(INFO) << "Loaded cgc pool data successfully";
  return 0;
}

// Gives the table of the pool entry at a sorted position, reading it from the file at first use.
// SortByDistanceCgc must have run, or the rank has no meaning. The pointer leads into
// cgc_neighbours_ and its contents change once that rank loads a different record.
const XCalInfo::CgcLut* KestXCalInference::CgcNeighbour(int rank) {
  if (rank < 0 || rank >= XCalInfo::kNeighbours || static_cast<size_t>(rank) >= cgc_pool_.size() ||
      cgc_pool_file_.get() < 0) {
    LOG(ERROR) << "no cgc pool entry " << rank;
    return nullptr;
  }
  const int32_t id = cgc_pool_[rank].id;
  XCalInfo::CgcLut& table = cgc_neighbours_[rank];
  // After another sort a rank may name another record; comparing ids notices that and keeps a
  // table that still fits.
  if (cgc_neighbour_ids_[rank] != id) {
    // Record 3 has its R plane at float 3 * 14751 + 12 = 44265, G at 49178 and B at 54091.
    const size_t at = id * kCgcRecordFloats + 12;
    const size_t n = XCalInfo::kCgcNodes;
    const int fd = cgc_pool_file_.get();
    if (!ReadFloats(fd, at, n, table.R.data()) || !ReadFloats(fd, at + n, n, table.G.data()) ||
        !ReadFloats(fd, at + 2 * n, n, table.B.data())) {
      LOG(ERROR) << "Error reading cgc pool file " << XCalInfo::GetCgcPoolFile(panel_name_.c_str());
      // A failed read may have replaced part of the table, so the next call must load it again.
      cgc_neighbour_ids_[rank] = -1;
      return nullptr;
    }
    cgc_neighbour_ids_[rank] = id;
  }
  return &table;
}

// Reads the panel into locals and leaves the colours used for calibration alone. `out` and
// `reading` are written only after a successful read.
int KestXCalInference::GetDdicRgbwData(const std::string& name, const std::string& serial,
                                       std::vector<double>& out, PanelRgbw* reading) {
  const DdicReaderInterface::PanelData panel(name, serial);
  RgbwLut nbm, hbm;
  int status = RgbwDdicReaderInterface::Read(panel, nbm, hbm);
  if (status != 0) {
    LOG(ERROR) << "GetDdicRgbwData"
               << ":read ddic data failed!"
               << " error: " << status;
    return status;
  }
  // Appends 24 values, nbm before hbm, each as X of w, r, g, b, then Y, then Z. If `out` was
  // empty, green's Y is at 6 for nbm and at 18 for hbm.
  for (const RgbwLut* m : {&nbm, &hbm}) {
    for (int axis = 0; axis < 3; ++axis) {
      for (const colormath::Vec3f* c : {&m->w, &m->r, &m->g, &m->b}) out.push_back((*c)[axis]);
    }
  }
  if (reading != nullptr) {
    *reading = PanelRgbw{RgbwDdicReaderInterface::HasAiCalRgbwOverwrite(panel), nbm, hbm};
  }
  return 0;
}

// Writes to the log at INFO level and returns no string, so loops over many entries must guard the
// call.
void KestXCalInference::RgbwToString(RgbwLut rgbw) {
  const std::pair<const char*, const colormath::Vec3f*> colours[] = {
      {"w: x:", &rgbw.w}, {"r: x:", &rgbw.r}, {"g: x:", &rgbw.g}, {"b: x:", &rgbw.b}};
  for (const auto& [label, c] : colours) {
    LOG(INFO) << label << (*c)[0] << " y:" << (*c)[1] << " z:" << (*c)[2];
  }
}

// Appends to `out` and works from the reading passed in, not from the object's current colours.
void KestXCalInference::Dump(std::string& out, const PanelRgbw& reading) {
  out += reading.manual_overwrite ? "aical rgbw source: MANUAL_OVERWRITE\n"
                                  : "aical rgbw source: DDIC\n";
  for (const auto& [label, m] : {std::pair{"nbm", &reading.nbm}, std::pair{"hbm", &reading.hbm}}) {
    android::base::StringAppendF(
        &out, "aical %s rgbw: w=(%f, %f, %f), r=(%f, %f, %f), g=(%f, %f, %f), b=(%f, %f, %f)\n",
        label, m->w[0], m->w[1], m->w[2], m->r[0], m->r[1], m->r[2], m->g[0], m->g[1], m->g[2],
        m->b[0], m->b[1], m->b[2]);
  }
}

}  // namespace lumetra::kest
