/*
 * Tests the calibration run from stored pools, models and parameters to anchored tables and peaks,
 * and then its steps one by one. A run reads the panel's colours, sorts the pool by distance to
 * them, feeds the nearest four entries to a model, checks the prediction, anchors it and computes
 * the peaks. The fixture writes these inputs under a temporary device root and stores the colours
 * as a manual overwrite, while the last test lets a simulated DDIC answer instead. Step tests must
 * load parameters and sort a pool before inference, and failing steps are expected to leave their
 * output table as it was.
 */
#include "kest/incal/kest_xcal_inference.h"

#include <android-base/logging.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <string>
#include <vector>

#include "kest/incal/kest_rgbw_ddic_reader.h"
#include "support/ddic_fixture.h"
#include "support/ddic_simulator.h"
#include "support/log_capture.h"
#include "support/proto_test_util.h"
#include "support/temp_dir.h"
#include "support/xcal_fixture.h"

namespace lumetra::kest {
namespace {

using android::base::ERROR;
using android::base::INFO;
using colormath::Vec3f;
using XCalInfo::CgcLut;
using XCalInfo::RegammaLut;
using XCalInfo::RegammaPoolEntry;

constexpr const char* kDdicFile = "/mnt/vendor/persist/display/ddic_data0.pb";

RgbwLut ToLut(const test::RgbwXyz& m) {
  auto v = [](const test::Xyz& x) {
    return Vec3f{static_cast<float>(x[0]), static_cast<float>(x[1]), static_cast<float>(x[2])};
  };
  return {v(m.w), v(m.r), v(m.g), v(m.b)};
}

// The panel's measured colours stored as the manual overwrite, so every
// read of its RGBW answers them.
void StoreRgbw(const test::PanelModel& model, const test::MeasuredRgbw& m) {
  // Writes 24 values, NBM before HBM, colour by colour with X, Y and Z together. GetDdicRgbwData
  // returns them in another order, axis by axis.
  std::vector<double> values;
  for (const test::RgbwXyz* mode : {&m.nbm, &m.hbm}) {
    for (int c = 0; c < 4; ++c) {
      for (int axis = 0; axis < 3; ++axis) values.push_back((*mode)[c][axis]);
    }
  }
  ASSERT_EQ(KestRgbwDdicReader::InjectAiCalRgbwOverwrite(
                DdicReaderInterface::PanelData(model.name, model.serial), values),
            0);
}

// A regamma curve x^(1/gamma) scaled to `end`.
RegammaLut PowerCurve(float end, double gamma = 2.2) {
  RegammaLut lut;
  const auto& x = XCalInfo::RegammaXTable();
  for (int i = 0; i < 257; ++i) {
    const float v = static_cast<float>(end * std::pow(x[i] / 16384.0, 1.0 / gamma));
    lut.r[i] = lut.g[i] = lut.b[i] = v;
  }
  return lut;
}

class XcalDataTest : public ::testing::Test {
 protected:
  // The colours are measured once and shared by the whole suite, so a test must not change them;
  // the files under `root_` are set up again for each test.
  static void SetUpTestSuite() {
    model_ = test::PanelModel::Sample();
    measured_ = test::MeasureRgbw(model_);
  }
  void SetUp() override {
    root_.Prepare(kDdicFile);
    root_.Prepare("/vendor/etc/displayconfig/x");
    StoreRgbw(model_, measured_);
  }
  void WriteAll() { ASSERT_TRUE(test::WriteXcalData(root_.root(), model_)); }
  std::string Host(const char* device_path) const { return root_.root() + device_path; }
  void WriteModel(const char* device_path, const test::XcalModelSpec& spec) {
    test::WriteWholeFile(Host(device_path), test::BuildXcalModel(spec));
  }
  // Replaces the parameter file only. An object sees the new values when it loads them, so call
  // this before Prepare.
  void WriteParams(const aical::proto::AiCalibrationParameters& p) {
    std::string bytes;
    ASSERT_TRUE(p.SerializeToString(&bytes));
    test::WriteWholeFile(Host(XCalInfo::GetAiCalParamFile(model_.name.c_str())), bytes);
  }
  // An object with the parameters loaded and the panel's colours set.
  void Prepare(KestXCalInference& x) {
    // The parameter file must already be there, which means WriteAll comes first.
    x.SetGeometry({});
    x.SetPanel(model_.name, ToLut(measured_.nbm), ToLut(measured_.hbm));
    ASSERT_EQ(x.FetchAiCalParams(XCalInfo::GetAiCalParamFile(model_.name.c_str())), 0);
  }

  // The NBM pool, sorted by distance to the panel's NBM colours.
  void SortedNbmPool(KestXCalInference& x, std::vector<RegammaPoolEntry>& pool) {
    // A failed ASSERT returns from this helper only, so callers wrap it in
    // ASSERT_NO_FATAL_FAILURE; otherwise they would go on with an unsorted pool.
    ASSERT_EQ(x.FetchRegammaPoolData(XCalInfo::GetRegammaNbmPoolFile(model_.name.c_str()), pool),
              0);
    RgbwLut panel = ToLut(measured_.nbm);
    x.SortByDistanceRegamma(panel, pool, true);
  }

  static test::PanelModel model_;
  static test::MeasuredRgbw measured_;
  test::ScopedDeviceRoot root_;
};
test::PanelModel XcalDataTest::model_;
test::MeasuredRgbw XcalDataTest::measured_;

// Recomputes the expected result from the object's own pool: after the run the pool is still
// sorted, so its first four entries are the neighbours the model averaged. The sizes passed in are
// the 257 points of a regamma channel and the 17 * 17 * 17 = 4913 nodes of a CGC plane.
TEST_F(XcalDataTest, GenerateXCalPredictsAnchorsAndReportsPeaks) {
  WriteAll();
  KestXCalInference x;
  test::LogCapture log;
  ASSERT_EQ(x.GenerateXCal(model_.name, model_.serial, 16383, 257, 16383, 4913), 0);
  EXPECT_EQ(x.XcalVersion(), "xcal-1.0");
  EXPECT_TRUE(log.Contains(INFO, "Loaded cgc pool data successfully"));
  for (bool nbm : {true, false}) {
    SCOPED_TRACE(nbm);
    // The model averages the four nearest tables; anchoring scales each
    // channel but keeps its shape.
    const auto& pool = x.RegammaPool(nbm);
    ASSERT_EQ(pool.size(), 500u);
    // Holds only if every distance is a number, since a comparison with NaN is false; it also
    // backs the use of entries 0 to 3 below.
    for (size_t i = 1; i < pool.size(); ++i) ASSERT_LE(pool[i - 1].distance, pool[i].distance);
    const RegammaLut& out = x.Regamma(nbm);
    const std::array<float, 257> RegammaLut::*ch[3] = {&RegammaLut::r, &RegammaLut::g,
                                                       &RegammaLut::b};
    for (auto c : ch) {
      auto mean = [&](int i) {
        double s = 0;
        for (int e = 0; e < 4; ++e) s += (pool[e].lut.*c)[i];
        return s / 4;
      };
      // Dividing by the end point removes the channel's anchoring gain, so the plain mean of the
      // tables can be compared with the anchored curve.
      for (int i : {16, 100, 200}) {
        EXPECT_NEAR((out.*c)[i] / (out.*c)[256], mean(i) / mean(256), 1e-4) << i;
      }
      EXPECT_GT((out.*c)[256], 0.9f * 16383);
      EXPECT_LE((out.*c)[256], 16383.0f);
    }
    ASSERT_NE(x.Cgc(nbm), nullptr);
    EXPECT_GT(x.Peak(nbm), 0.0f);
    std::vector<double> gamut;
    EXPECT_EQ(x.GetDisplayGamut(gamut, nbm), 0);
    ASSERT_EQ(gamut.size(), 12u);
    EXPECT_FLOAT_EQ(gamut[10], x.Peak(nbm));
    std::vector<double> cgc;
    EXPECT_EQ(x.FetchCgcServiceLut(cgc, nbm, Dataspace::STANDARD_DCI_P3), 0);
    // Three planes of 4913 nodes.
    EXPECT_EQ(cgc.size(), 14739u);
  }
  // Peaks near each mode's luminance maximum.
  EXPECT_NEAR(x.Peak(true), model_.nominal.nits_max, 0.1 * model_.nominal.nits_max);
  EXPECT_NEAR(x.Peak(false), model_.hbm.nits_max, 0.1 * model_.hbm.nits_max);
  // Off-axis CGC nodes are the mean of the four nearest reference tables.
  const int node = 3 * 289 + 5 * 17 + 7;
  // The node lies at red 3, green 5, blue 7, which is index 867 + 85 + 7 = 959. Being off the axes
  // it is not moved by anchoring, so the model's average is still visible there.
  double mean = 0;
  for (int e = 0; e < 4; ++e) {
    const XCalInfo::CgcLut* table = x.CgcNeighbour(e);
    ASSERT_NE(table, nullptr);
    mean += table->G[node] / 4;
  }
  EXPECT_NEAR(x.Cgc(true)->G[node], mean, 0.01);
}

TEST_F(XcalDataTest, MeasuredColoursForTheServiceAndTheDump) {
  // Two values are put in first to show that the call appends and does not clear the vector; every
  // index below is therefore shifted by 2.
  std::vector<double> out{1.0, 2.0};
  KestXCalInference::PanelRgbw reading;
  ASSERT_EQ(KestXCalInference::GetDdicRgbwData(model_.name, model_.serial, out, &reading), 0);
  ASSERT_EQ(out.size(), 26u);                                        // appended
  // The returned order is mode, then axis, then colour (white, red, green, blue), so the position
  // is mode * 12 + axis * 4 + colour. Y of red in NBM is 0 + 4 + 1 = 5, at out[7] here, and Z of
  // blue in HBM is 12 + 8 + 3 = 23, at out[25].
  EXPECT_FLOAT_EQ(out[2], static_cast<float>(measured_.nbm.w[0]));   // NBM X of white
  EXPECT_FLOAT_EQ(out[7], static_cast<float>(measured_.nbm.r[1]));   // NBM Y of red
  EXPECT_FLOAT_EQ(out[25], static_cast<float>(measured_.hbm.b[2]));  // HBM Z of blue
  EXPECT_TRUE(reading.manual_overwrite);
  EXPECT_FLOAT_EQ(reading.nbm.w[0], static_cast<float>(measured_.nbm.w[0]));
  EXPECT_FLOAT_EQ(reading.hbm.b[2], static_cast<float>(measured_.hbm.b[2]));
  std::string dump;
  KestXCalInference::Dump(dump, reading);
  // Searching backwards from position 0 can match only at the start, so this requires the dump to
  // begin with the source line.
  EXPECT_EQ(dump.rfind("aical rgbw source: MANUAL_OVERWRITE\naical nbm rgbw: w=(", 0), 0u) << dump;
  EXPECT_NE(dump.find("\naical hbm rgbw: w=("), std::string::npos);
}

TEST_F(XcalDataTest, GenerateXCalStepFailures) {
  WriteAll();
  const std::string name = model_.name;
  {
    // No HBM pool: the NBM regamma is predicted and anchored, the peaks
    // stay 0.
    std::remove(Host(XCalInfo::GetRegammaHbmPoolFile(name.c_str())).c_str());
    KestXCalInference x;
    test::LogCapture log;
    EXPECT_EQ(x.GenerateXCal(name, model_.serial, 16383, 257, 16383, 4913), -22);
    EXPECT_TRUE(log.Contains(ERROR, "FetchRegammaPoolData hbm failed error: -22"));
    // NBM is finished before the HBM pool is opened, so its curve survives the failure. Peaks come
    // after both modes, so even the NBM peak is still 0.
    EXPECT_GT(x.Regamma(true).r[256], 0.0f);
    EXPECT_EQ(x.Peak(true), 0.0f);
  }
  {
    // A model whose bias is absent does not load.
    test::XcalModelSpec spec = test::RegammaModelSpec();
    spec.fault = test::XcalModelFault::kBiasAbsent;
    WriteModel(XCalInfo::GetRegammaNbmModelFile(name.c_str()), spec);
    KestXCalInference x;
    test::LogCapture log;
    // The HBM pool removed above is still absent, yet the status is that of the model: NBM
    // inference runs, and stops the run, before the HBM pool is looked for.
    EXPECT_EQ(x.GenerateXCal(name, model_.serial, 16383, 257, 16383, 4913), -2);
    EXPECT_TRUE(log.Contains(ERROR, "Failed to init regamma model"));
    EXPECT_TRUE(log.Contains(ERROR, "RunRegammaInference nbm failed error: -2"));
  }
}

// The input tensors are told apart by their byte size and not by their position. Reversed inputs
// must therefore work, while a size that fits neither input, or two inputs of the same size, must
// be refused with the output untouched.
TEST_F(XcalDataTest, ModelTensorsAreCheckedBeforeAnyCopy) {
  WriteAll();
  const char* path = "/vendor/etc/displayconfig/display_test_model.tflite";
  struct Case {
    std::string what;
    test::XcalModelSpec spec;
    int status;
    std::string log;
  };
  test::XcalModelSpec reversed = test::RegammaModelSpec();
  reversed.neighbour_input_first = true;
  test::XcalModelSpec short_table = test::RegammaModelSpec();
  // One float short of a full table of 3 * 257 = 771.
  short_table.table_floats = 770;
  test::XcalModelSpec cgc = test::CgcModelSpec();
  test::XcalModelSpec one_neighbour = test::RegammaModelSpec();
  // One neighbour table is 771 floats, or 3084 bytes. Giving the colour input 771 floats too makes
  // the sizes equal, so neither tensor can be recognised.
  one_neighbour.neighbours = 1;
  one_neighbour.rgbw_floats = 771;  // as large as the neighbour input
  const Case cases[] = {
      {"neighbour input first", reversed, 0, ""},
      {"table of 770", short_table, -22, "Failed to identify Regamma input tensors by size"},
      {"cgc model", cgc, -22, "Failed to identify Regamma input tensors by size"},
      {"equal sizes", one_neighbour, -22,
       "Regamma input tensors have unexpected matching size 3084"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    WriteModel(path, c.spec);
    KestXCalInference x;
    Prepare(x);
    std::vector<RegammaPoolEntry> pool;
    ASSERT_NO_FATAL_FAILURE(SortedNbmPool(x, pool));
    KestXCalInference::TfliteModelConfig config;
    RegammaLut out;
    test::LogCapture log;
    EXPECT_EQ(x.RunRegammaInference(path, config, pool, out, true), c.status);
    if (!c.log.empty()) {
      EXPECT_TRUE(log.ContainsSubstr(ERROR, c.log));
      EXPECT_TRUE(log.Contains(ERROR, " Failed to allocate/configure regamma model error: -22"));
      // Still the default table, so a refused model wrote nothing into it.
      EXPECT_EQ(out, RegammaLut{});
    }
  }
}

// Pool entries at known distances from the panel's colours.
TEST_F(XcalDataTest, NeighbourSearch) {
  KestXCalInference x;
  WriteAll();
  Prepare(x);
  const RgbwLut panel = ToLut(measured_.nbm);
  // `dy` is a relative change: 0.02 raises the white luminance by 2 percent and leaves the
  // chromatic axes X and Z as they are.
  auto shifted = [&](float dy) {
    RgbwLut c = panel;
    c.w[1] *= 1 + dy;  // white luminance only
    return c;
  };
  const float readout = static_cast<float>(measured_.nbm.w[1]);
  EXPECT_EQ(KestXCalInference::CalculateDistance(panel, panel, readout), 0.0f);
  EXPECT_GT(KestXCalInference::CalculateDistance(panel, shifted(0.02f), readout), 0.5f);
  // Distances are relative to the readout luminance, so a zero readout gives NaN and not a
  // distance of 0, which would look like a perfect match.
  EXPECT_TRUE(std::isnan(KestXCalInference::CalculateDistance(panel, panel, 0.0f)));
  RgbwLut negative = panel;
  negative.r[1] = -1;  // the red pair has no difference: adds nothing
  EXPECT_EQ(KestXCalInference::CalculateDistance(panel, negative, readout), 0.0f);
  RgbwLut nan = panel;
  // Unlike the negative luminance above, a NaN component makes the whole distance NaN, so this
  // entry must sort behind all the others.
  nan.g[0] = NAN;

  struct Case {
    std::vector<RgbwLut> entries;
    std::vector<uint16_t> first;  // ids expected first, in order (ties as sets below)
  };
  std::vector<RegammaPoolEntry> pool;
  const std::vector<RgbwLut> colours = {
      shifted(0.08f), nan, shifted(0.01f), shifted(0.04f), panel, shifted(0.04f), negative};
  // The id records the position before sorting, so the ids read back later show where each colour
  // went.
  for (size_t i = 0; i < colours.size(); ++i) {
    RegammaPoolEntry e;
    e.id = static_cast<uint16_t>(i);
    e.rgbw = colours[i];
    pool.push_back(e);
  }
  RgbwLut p = panel;
  x.SortByDistanceRegamma(p, pool, true);
  // 4 and 6 at distance 0 (either order), then 2, then 3 and 5 (a tie),
  // then 0; the entry that cannot be compared last.
  std::vector<uint16_t> ids;
  for (const auto& e : pool) ids.push_back(e.id);
  EXPECT_TRUE((ids[0] == 4 && ids[1] == 6) || (ids[0] == 6 && ids[1] == 4));
  EXPECT_EQ(ids[2], 2);
  EXPECT_TRUE((ids[3] == 3 && ids[4] == 5) || (ids[3] == 5 && ids[4] == 3));
  EXPECT_EQ(ids[5], 0);
  EXPECT_EQ(ids[6], 1);
  EXPECT_TRUE(std::isnan(pool[6].distance));
  EXPECT_EQ(pool[3].distance, pool[4].distance);

  // Fewer than four usable entries never feed a model.
  const char* model = XCalInfo::GetRegammaNbmModelFile(model_.name.c_str());
  // Two ways to have only three usable entries: a pool of three, and a pool of seven in which just
  // the first three can be compared. The size of the pool alone must not decide.
  for (size_t keep : {size_t{3}, size_t{7}}) {
    SCOPED_TRACE(keep);
    std::vector<RegammaPoolEntry> small(pool.begin(), pool.begin() + keep);
    if (keep == 7) {
      // Slot 6 holds NaN since the sort, so marking slots 3 to 5 leaves ids 4, 6 and 2 at the
      // front as the usable ones. The rotation only reorders the four NaN entries behind them.
      for (size_t i = 3; i < 6; ++i) small[i].distance = NAN;  // only three comparable
      std::rotate(small.begin() + 3, small.begin() + 6, small.end());
    }
    KestXCalInference::TfliteModelConfig config;
    RegammaLut out;
    test::LogCapture log;
    EXPECT_EQ(x.RunRegammaInference(model, config, small, out, true), -22);
    EXPECT_TRUE(log.Contains(ERROR, "regamma pool holds fewer than 4 usable entries"));
  }
}

// The pool's order after a sort is the one std::partition and std::sort
// give over the whole entries (as the entries were once sorted), equal
// distances and entries that cannot be compared included.
TEST_F(XcalDataTest, SortedPoolKeepsTheOrderOfSortingTheEntries) {
  KestXCalInference x;
  WriteAll();
  Prepare(x);
  const RgbwLut panel = ToLut(measured_.nbm);
  std::vector<RegammaPoolEntry> pool(500);
  for (size_t i = 0; i < pool.size(); ++i) {
    RegammaPoolEntry& e = pool[i];
    e.id = static_cast<uint16_t>(i);
    e.rgbw = panel;
    // Seven distances (many ties), every 37th entry not comparable.
    e.rgbw.w[1] *= 1.0f + 0.01f * static_cast<float>((i * 5) % 7);
    // Entries 3, 40, 77 and so on up to 484, 14 in all, which leaves 486 to be ordered.
    if (i % 37 == 3) e.rgbw.g[0] = NAN;
    // Marks the table with its entry's number; an order applied to the ids but not to the tables
    // would show up in the comparison below.
    e.lut.r[0] = static_cast<float>(i);
  }
  std::vector<RegammaPoolEntry> expected = pool;
  for (RegammaPoolEntry& e : expected) {
    e.distance =
        KestXCalInference::CalculateDistance(panel, e.rgbw, static_cast<float>(measured_.nbm.w[1]));
  }
  // Neither std::partition nor std::sort keeps the order of equal elements, so the order of ties
  // depends on the starting sequence and on the comparisons made. The pool must go through the
  // same steps from the same start to match; a stable sort, for example, could place the ties
  // differently.
  auto finite_end = std::partition(expected.begin(), expected.end(), [](const RegammaPoolEntry& e) {
    return !std::isnan(e.distance);
  });
  std::sort(expected.begin(), finite_end, [](const RegammaPoolEntry& a, const RegammaPoolEntry& b) {
    return a.distance < b.distance;
  });
  // The NBM readout has to be the value given to CalculateDistance above, or the two orders would
  // rest on different distances.
  x.SetReadoutPoints(static_cast<float>(measured_.nbm.w[1]), 1.0f);
  RgbwLut p = panel;
  x.SortByDistanceRegamma(p, pool, true);
  ASSERT_EQ(pool.size(), expected.size());
  for (size_t i = 0; i < pool.size(); ++i) {
    ASSERT_EQ(pool[i].id, expected[i].id) << i;
    ASSERT_EQ(pool[i].lut.r[0], static_cast<float>(expected[i].id)) << i;  // moved whole
  }
  EXPECT_TRUE(std::isnan(pool.back().distance));
}

TEST_F(XcalDataTest, NormalisationRoundTripsAndMissingRanges) {
  WriteAll();
  const char* path = "/vendor/etc/displayconfig/display_test_model.tflite";
  // The nearest neighbour alone: the de-normalised prediction is its table
  // with the end scaled to the largest channel.
  test::XcalModelSpec nearest = test::RegammaModelSpec();
  nearest.weights = {1, 0, 0, 0};
  WriteModel(path, nearest);
  KestXCalInference x;
  Prepare(x);
  std::vector<RegammaPoolEntry> pool;
  ASSERT_NO_FATAL_FAILURE(SortedNbmPool(x, pool));
  KestXCalInference::TfliteModelConfig config;
  RegammaLut out;
  ASSERT_EQ(x.RunRegammaInference(path, config, pool, out, true), 0);
  // The caller's config is filled in by the run: it holds the tensor indices found for this model,
  // which is why each object here gets a config of its own.
  EXPECT_GE(config.rgbw_index, 0);
  EXPECT_GE(config.neighbour_index, 0);
  EXPECT_GE(config.output_index, 0);
  const RegammaLut& n0 = pool[0].lut;
  // The weights 1, 0, 0, 0 pass only the nearest table through. Its end is rescaled, so the curves
  // are compared as ratios to entry 256; a mistake in normalising or undoing it that bends the
  // curve would show.
  for (int i : {1, 7, 64, 128, 255}) {
    EXPECT_NEAR(out.r[i] / out.r[256], n0.r[i] / n0.r[256], 1e-5) << i;
    EXPECT_NEAR(out.b[i] / out.b[256], n0.b[i] / n0.b[256], 1e-5) << i;
  }
  EXPECT_EQ(out.g[0], 0.0f);

  // A zero range or a missing parameter message is refused before any
  // division.
  for (int which : {0, 1, 2}) {
    SCOPED_TRACE(which);
    // Starts from valid parameters each time, so just one thing is wrong per pass: the colour
    // range, the pool range, or the whole NBM message.
    aical::proto::AiCalibrationParameters p = test::BuildAiCalParams(model_);
    auto* c = p.mutable_xcal_inference_caps()->mutable_nbm_regamma_params();
    if (which == 0) c->set_rgbw_max(0);
    if (which == 1) c->set_pool_max(0);
    if (which == 2) p.mutable_xcal_inference_caps()->clear_nbm_regamma_params();
    WriteParams(p);
    KestXCalInference y;
    // Loads the file just written. The pool sorted by `x` can be reused because both objects have
    // the same panel colours.
    Prepare(y);
    KestXCalInference::TfliteModelConfig cfg;
    RegammaLut o;
    test::LogCapture log;
    EXPECT_EQ(y.RunRegammaInference(path, cfg, pool, o, true), -22);
    EXPECT_TRUE(log.ContainsSubstr(ERROR, "regamma normalisation missing"));
    EXPECT_EQ(o, RegammaLut{});
  }
}

TEST_F(XcalDataTest, NonFinitePredictionsNeverReachATable) {
  WriteAll();
  KestXCalInference x;
  Prepare(x);
  std::vector<RegammaPoolEntry> pool;
  ASSERT_NO_FATAL_FAILURE(SortedNbmPool(x, pool));
  // Entry 2 is among the four neighbours and its distance stays finite, so it counts as usable.
  // The infinity is therefore caught only in the prediction.
  pool[2].lut.g[40] = INFINITY;  // a neighbour's table
  KestXCalInference::TfliteModelConfig config;
  RegammaLut out;
  test::LogCapture log;
  EXPECT_EQ(x.RunRegammaInference(XCalInfo::GetRegammaNbmModelFile(model_.name.c_str()), config,
                                  pool, out, true),
            -22);
  EXPECT_TRUE(log.Contains(ERROR, "predicted LUT is not reliable error: -22"));
  EXPECT_EQ(out, RegammaLut{});

  // Anchoring with colours that give no finite gains leaves the table.
  RegammaLut lut = PowerCurve(16000);
  const RgbwLut panel = ToLut(measured_.nbm);
  RgbwLut bad = panel;
  bad.w[0] = NAN;
  EXPECT_EQ(x.AnchorRegammaLut(bad, lut, true), -22);
  // Compares the whole table exactly: the gains have to be checked before the first value is
  // scaled.
  EXPECT_EQ(lut, PowerCurve(16000));
  CgcLut cgc;
  cgc.R.fill(5);
  RgbwLut flat = panel;
  // With two equal primaries the matrix has a determinant of 0 and cannot be inverted, so no drive
  // for the target colours can be found.
  flat.g = flat.r;  // singular primaries
  // Provides the regamma table that CGC anchoring builds on, so that the singular primaries are
  // what gets refused.
  x.SetRegamma(true, PowerCurve(16383));
  EXPECT_EQ(x.AnchorCgcLut(flat, cgc, 500), -22);
  EXPECT_EQ(cgc.R[4912], 5.0f);
}

TEST(XcalPredictionChecks, RegammaTable) {
  KestXCalInference x;
  x.SetGeometry({});
  struct Case {
    std::string what;
    RegammaLut lut;
    int status;
    std::string log;
  };
  std::vector<Case> cases;
  cases.push_back({"power 2.2", PowerCurve(16383), 0, ""});
  // The end must lie above 0.94 * 16383, about 15400; a value equal to the limit is refused, as
  // the next case shows.
  cases.push_back({"end just above the threshold", PowerCurve(0.941f * 16383), 0, ""});
  cases.push_back(
      {"end at the threshold", PowerCurve(0.94f * 16383), -22, "regamma curve range is too low"});
  RegammaLut nan_end = PowerCurve(16383);
  // NaN compares false with any limit, so the check has to be one that a value must pass, not one
  // that catches low values.
  nan_end.b[256] = NAN;
  cases.push_back({"NaN end", nan_end, -22, "regamma curve range is too low"});
  RegammaLut flat = PowerCurve(16383);
  // The curve does not rise from entry 16 to entry 32, and the message names the later one. A NaN
  // at 48 has to be reported in the same way.
  flat.g[32] = flat.g[16];
  cases.push_back({"flat step", flat, -22, "negative slope detected in regamma curve entry: 32"});
  RegammaLut nan_mid = PowerCurve(16383);
  nan_mid.r[48] = NAN;
  cases.push_back(
      {"NaN point", nan_mid, -22, "negative slope detected in regamma curve entry: 48"});
  // The limits are 1 / 2.6 = 0.384615 and 1 / 1.8 = 0.555556. Gamma 2.2 gives 0.4545 and passes,
  // gamma 3 gives 0.3333 and is too low, gamma 1.7 gives 0.5882 and is too high.
  cases.push_back({"gamma 3", PowerCurve(16383, 3.0), -22,
                   "regamma curve not following expected transfer behavior within 0.384615 and "
                   "0.555556"});
  cases.push_back({"gamma 1.7", PowerCurve(16383, 1.7), -22, "not following expected"});
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    test::LogCapture log;
    EXPECT_EQ(x.ValidateRegammaPrediction(c.lut), c.status);
    if (!c.log.empty()) {
      EXPECT_TRUE(log.ContainsSubstr(ERROR, c.log));
    }
  }
}

TEST(XcalPredictionChecks, CgcLines) {
  KestXCalInference x;
  x.SetGeometry({});
  // Rising lines from 0 to the maximum.
  std::array<float, 4913> plane{};
  // Blue varies fastest, so a plane is 17 * 17 = 289 lines of 17 values. Each line rises by 16383
  // / 16, about 1023.9, per step.
  for (int line = 0; line < 289; ++line)
    for (int j = 0; j < 17; ++j) plane[line * 17 + j] = j / 16.0f * 16383;
  EXPECT_EQ(x.VerifyCgcBlueChannel(plane), 0);
  auto with_flat_steps = [&](int count) {
    std::array<float, 4913> p = plane;
    // Makes the step from 4 to 5 flat, one failed step per line; the step from 5 to 6 still rises,
    // by twice the usual amount.
    for (int k = 0; k < count; ++k) p[k * 17 + 5] = p[k * 17 + 4];
    return p;
  };
  // Up to 9 failed steps are tolerated in the plane as a whole, and the tenth makes it fail, even
  // though no line has more than one.
  EXPECT_EQ(x.VerifyCgcBlueChannel(with_flat_steps(9)), 0);
  EXPECT_EQ(x.VerifyCgcBlueChannel(with_flat_steps(10)), -22);
  // The step into the last value is not tested.
  std::array<float, 4913> last = plane;
  for (int line = 0; line < 289; ++line) last[line * 17 + 16] = 0;
  test::LogCapture log;
  // All 289 lines end at 0 here, which is logged as an error but does not change the status.
  EXPECT_EQ(x.VerifyCgcBlueChannel(last), 0);
  EXPECT_TRUE(log.Contains(ERROR, "cgc predicted LUT segments not in expected range"));
  std::array<float, 4913> nan = plane;
  // A NaN breaks the steps into it and out of it, so ten lines give 20 failed steps, well over the
  // 9 allowed.
  for (int k = 0; k < 10; ++k) nan[k * 17 + 3] = NAN;  // two failed steps each
  EXPECT_EQ(x.VerifyCgcBlueChannel(nan), -22);
}

}  // namespace
}  // namespace lumetra::kest

namespace lumetra::kest {
namespace {

// The whole run with the colours read from the simulated panel's DDIC.
TEST(XcalSimulatedPanel, GenerateXCalReadsThePanel) {
  // No overwrite is stored under this root, unlike in the fixture above, so the colours have to
  // come from the simulator.
  test::ScopedDeviceRoot root;
  test::DdicSimulator sim;
  test::PanelModel model = test::PanelModel::Sample();
  model.name = "kalvor-sim";
  const test::MeasuredRgbw measured = test::MeasureRgbw(model);
  const test::RgbwTextLayout layout;
  sim.SetExtinfo(false, test::DdicSimulator::ExtinfoText(64, 0));
  // The same layout goes into the simulated text and into the descriptor written below; the reader
  // finds the colours by the descriptor, so the two must agree.
  sim.SetRgbwFromModel(false, model, layout);
  root.Prepare(kDdicFile);
  const DdicReaderInterface::PanelData panel(model.name, model.serial);
  // The type must match the 64 given to ExtinfoText before the descriptor is written, since its
  // path is derived from this panel data.
  ASSERT_EQ(panel.panel_type, 64);
  ASSERT_TRUE(test::WriteTextFile(test::BuildXcalDesc(measured, layout),
                                  root.Prepare(KestRgbwDdicReader::DescriptorPath(panel, true))));
  ASSERT_TRUE(test::WriteXcalData(root.root(), model));

  KestXCalInference x;
  ASSERT_EQ(x.GenerateXCal(model.name, model.serial, 16383, 257, 16383, 4913), 0);
  // Commands sent to the simulator show that the panel itself was read.
  EXPECT_FALSE(sim.Commands(false).empty());
  EXPECT_NEAR(x.Peak(true), model.nominal.nits_max, 0.1 * model.nominal.nits_max);
  std::vector<double> rgbw;
  ASSERT_EQ(KestXCalInference::GetDdicRgbwData(model.name, model.serial, rgbw), 0);
  ASSERT_EQ(rgbw.size(), 24u);
  // Four X values come first, so index 4 is Y of white. The vector started empty, so nothing
  // shifts the index.
  EXPECT_NEAR(rgbw[4], measured.nbm.w[1], 0.01 * measured.nbm.w[1]);  // NBM white Y
  // The run keeps what it read, for the pipeline's dump.
  ASSERT_TRUE(x.LastPanelRgbw().has_value());
  EXPECT_FALSE(x.LastPanelRgbw()->manual_overwrite);
  EXPECT_NEAR(x.LastPanelRgbw()->nbm.w[1], measured.nbm.w[1], 0.01 * measured.nbm.w[1]);
  std::string dump;
  KestXCalInference::Dump(dump, *x.LastPanelRgbw());
  EXPECT_EQ(dump.rfind("aical rgbw source: DDIC\naical nbm rgbw: w=(", 0), 0u) << dump;
}

}  // namespace
}  // namespace lumetra::kest
