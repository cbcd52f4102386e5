// Cross-calibration: predicts a panel's regamma tables (normal and high
// brightness) and its DCI-P3 CGC table from its measured white and
// primaries, with the four nearest of 500 reference panels and a neural
// network per table kind, and anchors tables to the measured colours.
//
// One object serves one run and is then destroyed. Everything runs on the
// caller's thread; the object is never shared. Statuses are 0 or a negative
// errno; every failure is logged at ERROR.
//
// Input files, all per panel name (see the Get*File functions):
//   "/vendor/etc/displayconfig/display_aical_<panel>.pb"
//       AI-calibration parameters (aical::proto::AiCalibrationParameters)
//   ".../display_{nbm,hbm}_regamma_pool_<panel>.bin"  500 x 783 floats
//   ".../display_cgc_pool_<panel>.bin"                500 x 14751 floats
//   ".../display_{nbm_regamma,hbm_regamma,cgc}_inference_<panel>.tflite"
// Pool records: X of W, R, G, B, then their Y, then their Z, then the
// table (regamma r, g, b at the 257 regamma positions; CGC R, G, B planes
// in node order r*289 + g*17 + b).
#pragma once

#include <android-base/unique_fd.h>

#include <array>
#include <cstddef>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <unordered_map>
#include <vector>

#include "kest/incal/aical.pb.h"
#include "kest/incal/rgbw_ddic_reader_intf.h"
#include "kest/incal/xcal_service_intf.h"
#include "platform/graphics_types.h"
#include "platform/tf_wrapper.h"

namespace lumetra::kest {

using RgbwLut = RgbwDdicReaderInterface::RgbwLut;

namespace XCalInfo {

inline constexpr int kRegammaPoints = 257;
inline constexpr int kCgcNodes = 4913;
inline constexpr int kPoolEntries = 500;
inline constexpr int kNeighbours = 4;

// Input normalisation of one model.
struct XcalPoolConfig {
  float rgbw_min = 0;
  float rgbw_max = 0;
  float pool_min = 0;
  float pool_max = 0;
  bool operator==(const XcalPoolConfig&) const = default;
};

// Regamma output at each position of the regamma X table.
struct RegammaLut {
  std::array<float, kRegammaPoints> r{};
  std::array<float, kRegammaPoints> g{};
  std::array<float, kRegammaPoints> b{};
  bool operator==(const RegammaLut&) const = default;
};

// Output of each node of the 17x17x17 CGC grid.
struct CgcLut {
  std::array<float, kCgcNodes> R{};
  std::array<float, kCgcNodes> G{};
  std::array<float, kCgcNodes> B{};
  bool operator==(const CgcLut&) const = default;
};

struct RegammaPoolEntry {
  uint16_t id = 0;  // record position in the pool file
  RgbwLut rgbw;
  RegammaLut lut;
  float distance = 0;
};

// A CGC pool entry holds no table: of the 500 tables (59 KB each) only the
// four nearest entries' are read, once the pool is sorted (see
// KestXCalInference::CgcNeighbour).
struct CgcPoolEntry {
  uint16_t id = 0;
  RgbwLut rgbw;
  float distance = 0;
};

// The 257 regamma input positions, 0 to 16384 in ten segments whose step
// doubles from 1 to 512.
const std::array<float, kRegammaPoints>& RegammaXTable();

// File names built from the panel name, each into a process-wide string of
// its getter (rebuilt on every call; the pointer stays valid until the
// getter's next call on the same thread).
const char* GetAiCalParamFile(const char* panel);
const char* GetRegammaNbmPoolFile(const char* panel);
const char* GetRegammaHbmPoolFile(const char* panel);
const char* GetRegammaNbmModelFile(const char* panel);
const char* GetRegammaHbmModelFile(const char* panel);
const char* GetCgcPoolFile(const char* panel);
const char* GetCgcModelFile(const char* panel);

}  // namespace XCalInfo

class KestXCalInference : public IXcalService {
 public:
  // A model handle and the tensor indices found in it (-1 until the model
  // is configured).
  struct TfliteModelConfig {
    std::unique_ptr<corvo::display::TfWrapper> wrapper;
    int32_t rgbw_index = -1;
    int32_t neighbour_index = -1;
    int32_t output_index = -1;
  };

  KestXCalInference();
  ~KestXCalInference() override;
  KestXCalInference(const KestXCalInference&) = delete;
  KestXCalInference& operator=(const KestXCalInference&) = delete;

  // ---- input files --------------------------------------------------------

  // Largest parameter file read: a real one (configs, validation limits,
  // golden regammas of 6 x 257 floats) is below 8 KiB.
  static constexpr size_t kMaxAiCalParamFileSize = size_t{1} << 20;

  // Loads the parameter file: version, the three model configs, readout
  // points and luminance maxima, validation limits (kept when the file's
  // are not above 0; a slope interval that is not a number or below one
  // point is kept too, with a WARNING), golden regamma (each channel
  // exactly 257 values).
  // 0; -22 when the file does not open, is no regular file, is larger than
  // kMaxAiCalParamFileSize or does not parse, or a golden channel has
  // another size (what was stored before stays).
  int FetchAiCalParams(const char* path);
  static void ParseXCalConfig(XCalInfo::XcalPoolConfig& out,
                              const aical::proto::XCalPoolConfig& in);
  // Appends the 500 records of a regamma pool file (a short file leaves the
  // missing records zero; bytes past the 500th record are not read). The
  // file is read with one read into a buffer the object reuses. 0; -22 when
  // it cannot be opened, is no regular file or cannot be read (pool
  // unchanged).
  int FetchRegammaPoolData(const char* path, std::vector<XCalInfo::RegammaPoolEntry>& pool);
  // The same for the panel's CGC pool file into the CGC pool, whose entries
  // take only the colours of each record; the file stays open for
  // CgcNeighbour.
  int FetchCgcPoolData();
  // A panel's measured RGBW as one acquisition read it.
  struct PanelRgbw {
    bool manual_overwrite = false;  // from the manual overwrite, not the DDIC
    RgbwLut nbm{};
    RgbwLut hbm{};
    bool operator==(const PanelRgbw&) const = default;
  };
  // Appends the panel's measured RGBW (NBM then HBM, each X of W, R, G, B,
  // then Y, then Z: 24 values) to out and, when `reading` is given, stores
  // what was read there. 0 or the reader's status (out and `reading`
  // unchanged).
  static int GetDdicRgbwData(const std::string& name, const std::string& serial,
                             std::vector<double>& out, PanelRgbw* reading = nullptr);
  static void RgbwToString(RgbwLut rgbw);
  // Appends the RGBW source and values of `reading`; reads nothing.
  static void Dump(std::string& out, const PanelRgbw& reading);
  // What the last successful panel read of this object's run gave; empty
  // before one.
  const std::optional<PanelRgbw>& LastPanelRgbw() const { return last_panel_rgbw_; }

  // ---- neighbour search and models -----------------------------------------

  // Sum over W, R, G, B of the CIEDE2000 difference of a and b, both scaled
  // by 100 / readout; a colour whose difference cannot be computed adds
  // nothing. NaN when readout is not a finite positive number or a colour
  // of b is not finite (such an entry cannot be compared).
  static float CalculateDistance(const RgbwLut& a, const RgbwLut& b, float readout);
  // Sets every entry's distance and sorts by it, ascending; entries whose
  // distance is NaN go last. The order (also of equal distances) is that of
  // std::partition and std::sort over the entries, computed on (distance,
  // index) pairs: each entry is moved once.
  void SortByDistanceRegamma(RgbwLut& panel, std::vector<XCalInfo::RegammaPoolEntry>& pool,
                             bool nbm);
  void SortByDistanceCgc();
  // The table of the CGC pool's entry `rank` (0..3) in its current order,
  // read from the pool file at the first call after a sort; entries past
  // the end of a short file are zero. Null (after an ERROR) when there is no
  // such entry or the file cannot be read.
  const XCalInfo::CgcLut* CgcNeighbour(int rank);
  // Loads `model` into `config`, fills its inputs from the panel's RGBW of
  // the mode and the first four pool entries, runs it, de-normalises and
  // checks the prediction into `out` and anchors it. 0; -2 when the model
  // does not load; -22 for a wrong model, missing capabilities, fewer than
  // four usable neighbours, a failed run or an unreliable prediction.
  int RunRegammaInference(const char* model, TfliteModelConfig& config,
                          std::vector<XCalInfo::RegammaPoolEntry>& pool, XCalInfo::RegammaLut& out,
                          bool nbm);
  // The same for the CGC model; the prediction becomes the DCI-P3 table of
  // both modes, anchored to each mode's RGBW.
  int RunCgcInference();
  // The checks of a de-normalised regamma prediction: every channel's end
  // above the prediction threshold, rising from each tested point to the
  // next (tested every slope interval · 257 points), and following a
  // transfer exponent between 1/2.6 and 1/1.8. 0 or -22; a NaN fails.
  int ValidateRegammaPrediction(const XCalInfo::RegammaLut& out) const;
  // The CGC model's output as a table, checked along each channel's axis.
  // 0; -22 for a missing or non-finite output or an unreliable prediction.
  int FetchCgcPredictedLut(XCalInfo::CgcLut& out);
  // 0, or -22 when the 289 lines of 17 values have more than 9
  // non-increasing steps in all.
  int VerifyCgcBlueChannel(const std::array<float, XCalInfo::kCgcNodes>& plane) const;
  // 0, or -22 for a null wrapper or a tensor without buffer.
  template <typename T>
  static int CheckTensor(corvo::display::TfWrapper* wrapper, int index, bool input);
  // The tensor's data and element count; empty on failure.
  template <typename T>
  static std::span<T> GetTensorBuffer(corvo::display::TfWrapper* wrapper, int index, bool input);

  // ---- runs and anchoring ---------------------------------------------------

  // One full cross-calibration of the panel: BeginXCal, then PredictXCal.
  // 0 or the first failing step's status.
  int GenerateXCal(const std::string& name, const std::string& serial, unsigned regamma_max_out,
                   unsigned regamma_len, unsigned cgc_max_out, unsigned cgc_len);
  // Its first steps: the geometry, the panel's measured RGBW and the
  // parameter file (with the cross-calibration version), enough to tell
  // whether a saved calibration is still current. 0 or the failing step's
  // status.
  int BeginXCal(const std::string& name, const std::string& serial, unsigned regamma_max_out,
                unsigned regamma_len, unsigned cgc_max_out, unsigned cgc_len);
  // The rest after BeginXCal: pools, neighbour searches, the three models,
  // checks, anchoring and peaks. 0 or the first failing step's status.
  int PredictXCal();
  // Anchors service-form CGC and regamma tables (or the golden regamma of
  // the parameter file) to the panel; the CGC tables are held (and anchored)
  // under `dataspace`. 0; -2 without both CGC tables; the first failing
  // step's status.
  int AnchorXCal(const std::string& name, const std::string& serial, std::vector<double>& cgc_nbm,
                 std::vector<double>& cgc_hbm, unsigned cgc_len, unsigned cgc_max_out,
                 std::vector<double>& regamma_nbm, std::vector<double>& regamma_hbm,
                 unsigned regamma_len, unsigned regamma_max_in, unsigned regamma_max_out,
                 Dataspace dataspace = Dataspace::STANDARD_DCI_P3);
  // Scales each channel so that the measured white meets the target white.
  // 0; -22 (lut unchanged) when the measured colours give no finite gains.
  int AnchorRegammaLut(RgbwLut& rgbw, XCalInfo::RegammaLut& lut, bool nbm);
  // Rewrites the grey and the three primary axes so that the measured
  // primaries reproduce the target set, and clamps every node to
  // [0, cgc_max_out_]. 0; -22 (lut unchanged) when the primaries give no
  // finite gains.
  int AnchorCgcLut(RgbwLut& rgbw, XCalInfo::CgcLut& lut, float readout);
  // The mode's post-calibration white luminance; out unchanged (after an
  // ERROR) without a DCI-P3 table or with zero measured luminances.
  void ComputePeakBrightness(float& out, bool nbm);
  // A regamma channel's value at input position x of the regamma X table:
  // the first value up to position 0, interpolated between positions, the
  // last value above 16384.
  static float RegammaAt(const std::array<float, XCalInfo::kRegammaPoints>& c, float x);

  // ---- service form ---------------------------------------------------------

  int PopulateRegammaFromService(std::vector<double>& svc, bool nbm);
  // Fills the `dataspace` entry. 0; -22 when svc holds fewer than
  // 3 x cgc_len_ values or cgc_len_ is not the grid's node count.
  int PopulateCgcFromService(std::vector<double>& svc, bool nbm,
                             Dataspace dataspace = Dataspace::STANDARD_DCI_P3);
  int FetchCgcServiceLut(std::vector<double>& out, bool nbm, Dataspace ds) override;
  int GetDisplayGamut(std::vector<double>& out, bool nbm);
  int FetchRegammaServiceLut(std::vector<double>& native, std::vector<double>& grey_tracking,
                             const std::vector<unsigned>& x, unsigned max_in, bool nbm) override;

  // ---- read access ----------------------------------------------------------
  const std::string& XcalVersion() const { return xcal_version_; }
  const XCalInfo::RegammaLut& Regamma(bool nbm) const { return nbm ? nbm_regamma_ : hbm_regamma_; }
  const XCalInfo::CgcLut* Cgc(bool nbm) const;
  float Peak(bool nbm) const { return nbm ? nbm_peak_ : hbm_peak_; }
  const std::vector<XCalInfo::RegammaPoolEntry>& RegammaPool(bool nbm) const {
    return nbm ? nbm_regamma_pool_ : hbm_regamma_pool_;
  }
  const std::vector<XCalInfo::CgcPoolEntry>& CgcPool() const { return cgc_pool_; }
  float RegammaPredictionThreshold() const { return regamma_prediction_threshold_; }
  float RegammaSlopeInterval() const { return regamma_slope_interval_; }
  bool GoldenRegammaLoaded() const { return golden_regamma_loaded_; }
  const XCalInfo::RegammaLut& GoldenRegamma(bool nbm) const {
    return nbm ? golden_nbm_regamma_ : golden_hbm_regamma_;
  }

  // Set-up for callers that drive single steps (tests, tools).
  struct Geometry {
    float cgc_max_out = 16383;
    float regamma_max_in = 16384;
    float regamma_max_out = 16383;
    float cgc_len = XCalInfo::kCgcNodes;
    float regamma_len = XCalInfo::kRegammaPoints;
  };
  void SetGeometry(const Geometry& g);
  void SetPanel(const std::string& name, const RgbwLut& nbm, const RgbwLut& hbm);
  void SetRegamma(bool nbm, const XCalInfo::RegammaLut& lut) {
    (nbm ? nbm_regamma_ : hbm_regamma_) = lut;
  }
  void SetReadoutPoints(float nbm, float hbm) {
    nbm_readout_point_ = nbm;
    hbm_readout_point_ = hbm;
  }
  void SetLuminanceMax(float nbm, float hbm) {
    nbm_luminance_max_ = nbm;
    hbm_luminance_max_ = hbm;
  }

 private:
  using CgcTables = std::unordered_map<Dataspace, XCalInfo::CgcLut>;
  CgcTables& CgcTablesOf(bool nbm) { return nbm ? nbm_cgc_ : hbm_cgc_; }
  int ReadPanelRgbw(const char* caller, const std::string& serial);
  // The buffer of FetchRegammaPoolData, `floats` long; its content is not
  // cleared.
  float* PoolBuffer(size_t floats);
  // Whether the parameters allow the normalisation and distances of a run.
  int CheckCapabilities(const XCalInfo::XcalPoolConfig& config, const char* model) const;
  int ConfigureRegammaTensors(TfliteModelConfig& config,
                              std::vector<XCalInfo::RegammaPoolEntry>& pool, const RgbwLut& panel,
                              const XCalInfo::XcalPoolConfig& norm);
  int ConfigureCgcTensors();

  bool debug_trace_ = false;
  std::string panel_name_;
  std::string xcal_version_ = "1.0";
  RgbwLut nbm_rgbw_{};
  RgbwLut hbm_rgbw_{};
  std::optional<PanelRgbw> last_panel_rgbw_;
  TfliteModelConfig cgc_model_;
  std::vector<XCalInfo::CgcPoolEntry> cgc_pool_;
  // The CGC pool file, open from FetchCgcPoolData on.
  android::base::unique_fd cgc_pool_file_;
  // The tables of the four nearest CGC pool entries and the ids they were
  // read for (-1: not read).
  std::array<XCalInfo::CgcLut, XCalInfo::kNeighbours> cgc_neighbours_{};
  std::array<int32_t, XCalInfo::kNeighbours> cgc_neighbour_ids_{-1, -1, -1, -1};
  std::unique_ptr<float[]> pool_buffer_;
  size_t pool_buffer_floats_ = 0;
  CgcTables nbm_cgc_;
  CgcTables hbm_cgc_;
  TfliteModelConfig nbm_regamma_model_;
  std::vector<XCalInfo::RegammaPoolEntry> nbm_regamma_pool_;
  XCalInfo::RegammaLut nbm_regamma_{};
  TfliteModelConfig hbm_regamma_model_;
  std::vector<XCalInfo::RegammaPoolEntry> hbm_regamma_pool_;
  XCalInfo::RegammaLut hbm_regamma_{};
  float nbm_peak_ = 0;
  float hbm_peak_ = 0;
  XCalInfo::XcalPoolConfig cgc_config_;
  XCalInfo::XcalPoolConfig nbm_regamma_config_;
  XCalInfo::XcalPoolConfig hbm_regamma_config_;
  float nbm_luminance_max_ = 0;
  float nbm_readout_point_ = 0;
  float hbm_luminance_max_ = 0;
  float hbm_readout_point_ = 0;
  float cgc_max_out_ = 0;
  float regamma_max_in_ = 0;
  float regamma_max_out_ = 0;
  float cgc_len_ = 0;
  float regamma_len_ = 0;
  std::array<std::array<float, XCalInfo::kCgcNodes>, 3> cgc_node_levels_{};
  float regamma_prediction_threshold_ = 0.94f;
  float regamma_slope_interval_ = 0.0625f;
  bool golden_regamma_loaded_ = false;
  XCalInfo::RegammaLut golden_nbm_regamma_{};
  XCalInfo::RegammaLut golden_hbm_regamma_{};
};

}  // namespace lumetra::kest
