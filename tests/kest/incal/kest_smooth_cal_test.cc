/*
 * Takes KestSmoothCal from a LUT text file and gamma codes to the regamma curves it exports. Init
 * reads and checks the file; Run turns codes into voltages, compares the base and target refresh
 * rates, selects offsets by the size of the change and makes curves for each band; ExportRegamma
 * hands them out. SmoothCalTest feeds this from a simulated panel, SmoothCalTablesTest from a text
 * file with chosen codes, and one test calls PostProcess directly. The LUT file has to be in place
 * before Init, the gamma data before Run.
 */
#include "kest/incal/kest_smooth_cal.h"

#include <android-base/file.h>
#include <gtest/gtest.h>

#include <cmath>
#include <filesystem>

#include "common/service_data.h"
#include "kest/incal/ddic_reader.h"
#include "stages/tavo/tavo_default_tables.h"
#include "stages/tavo/tavo_seg_flex_lut_stage.h"
#include "support/ddic_simulator.h"
#include "support/log_capture.h"
#include "support/smooth_cal_fixture.h"
#include "support/temp_dir.h"

namespace lumetra::kest::smoothcal {
namespace {

using android::base::ERROR;
using android::base::INFO;
using test::GammaFamily;
using Desc = SmoothCalDdicReader::SmoothDdicDescriptor;

// Inputs reach 16384 but outputs stop at 16383, so an identity curve ends at 16383 for x 16384.
constexpr uint32_t kInputMax = 16384;
constexpr uint32_t kOutputMax = 16383;

// The regamma stage's encoder, as calibration generation uses it.
const tavo::TavoRegammaLut& RegammaStage() {
  static const tavo::TavoRegammaLut stage(&tavo::kRegammaDefaultTable, 16384, 14, 16383, 14);
  return stage;
}

// X positions of the built-in linear regamma.
std::vector<uint32_t> RegammaX() {
  // The first 257 numbers of the service form are x positions. The status is checked with
  // EXPECT_EQ because ASSERT_EQ returns void and does not compile in a function that returns a
  // vector.
  std::vector<double> service;
  EXPECT_EQ(RegammaStage().OutputToService(tavo::kRegammaDefaultTable.configs[1], service), 0);
  return std::vector<uint32_t>(service.begin(), service.begin() + 257);
}

class SmoothCalTest : public ::testing::Test {
 protected:
  void WriteLut(const std::string& panel, const std::string& text) {
    ASSERT_TRUE(
        android::base::WriteStringToFile(text, root_.Prepare(test::SmoothCalLutDevicePath(panel))));
  }

  // The file gets RGBW text but no gamma lines, so a first run has to fetch those from the
  // simulated panel. Prepare goes first because writing needs the directory.
  void CreateDataFile(bool secondary, const std::string& name, const std::string& serial) {
    root_.Prepare(DdicReader::GetDdicDataPbFile(secondary));
    DdicReaderInterface::PanelData panel;
    panel.name = name;
    panel.serial = serial;
    panel.is_secondary = secondary;
    ddic_data::proto::Data data;
    data.set_rgbw_data(std::string(96, '1'));
    ASSERT_EQ(DdicReader::WriteProtoData(panel, data), 0);
  }

  test::ScopedDeviceRoot root_;
  test::DdicSimulator sim_;
  const test::PanelModel model_ = test::PanelModel::Sample();
};

// The regamma a band should get from offsets at the key gray levels: linear
// between the points, (0, 0) added in front, identity beyond the last.
std::vector<double> ExpectedChannel(const std::vector<uint32_t>& x,
                                    const std::vector<std::pair<double, double>>& points) {
  std::vector<std::pair<double, double>> p = points;
  if (p.front().first != 0) p.insert(p.begin(), {0.0, 0.0});
  std::vector<double> out;
  // With points (0, 0) and (100, -10), x 50 is halfway, gets the offset -5 and becomes 45; x 101
  // is past the last point and stays 101.
  for (uint32_t xk : x) {
    double offset = 0;
    for (size_t i = 0; i + 1 < p.size(); ++i) {
      // Segments that end before xk are skipped. The first one left holds xk, hence the break
      // after it; if none is left, the offset stays 0. At a shared point the left segment is used,
      // which gives the same offset as the right one.
      if (p[i + 1].first < xk) continue;
      if (p[i].first <= xk) {
        offset = p[i].second + (xk - p[i].first) / (p[i + 1].first - p[i].first) *
                                   (p[i + 1].second - p[i].second);
      }
      break;
    }
    out.push_back(std::clamp(std::round(xk + offset), 0.0, double{kOutputMax}));
  }
  return out;
}

TEST_F(SmoothCalTest, RunOnTheSimulatedPanelsFollowsTheVoltageShifts) {
  struct Family {
    GammaFamily family;
    int type, revision;
    int base, target;
    test::BandShifts shifts;  // at the target rate
  } families[] = {
      {GammaFamily::kSdc, 68, 17, 60, 120, {{365, 0.01}, {500, -0.01}, {938, 0.02}}},
      {GammaFamily::kBoe, 69, 16, 120, 60, {{159, 0.01}, {476, -0.01}, {1111, -0.02}}},
  };
  const std::vector<uint32_t> x = RegammaX();
  for (const Family& f : families) {
    SCOPED_TRACE(f.type);
    const std::string name = "kalvor-" + std::to_string(f.type);
    // The simulated extinfo carries type and revision, so it is set before the descriptor lookup
    // and Init.
    sim_.SetExtinfo(false, test::DdicSimulator::ExtinfoText(f.type, f.revision));
    const Desc desc = [&] {
      Desc d;
      DdicReaderInterface::PanelData p(name, "SN");
      EXPECT_EQ(SmoothCalDdicReader::DescriptorForPanel(p, d), 0);
      return d;
    }();
    const uint32_t zero_band = desc.dbv_ddic_index[2].first;  // not shifted
    const uint32_t first_band = desc.dbv_ddic_index[0].first;
    test::SmoothCalLutOptions options;
    options.base_rate = f.base;
    options.target_rate = f.target;
    // The zero band takes the additional offsets; the first band is listed
    // too, but its offsets are not zero, so it keeps them.
    options.additional = {{zero_band, {zero_band}}, {first_band, {first_band}}};
    WriteLut(name, test::BuildSmoothCalLut(desc, options));
    sim_.SetGammaFromModel(false, f.family, desc, model_, {{f.target, f.shifts}});
    CreateDataFile(false, name, "SN");

    KestSmoothCal cal(x, kInputMax, kOutputMax);
    ASSERT_EQ(cal.Init(name, "SN"), 0);
    EXPECT_EQ(cal.Version(), "1.0");
    EXPECT_EQ(cal.TargetRefreshRate(), f.target);
    test::LogCapture log;
    ASSERT_EQ(cal.Run(false), 0);
    EXPECT_TRUE(log.Contains(INFO, "ApplyAdditionalCompensation: dbv band " +
                                       std::to_string(zero_band) + " needs addional compensation"));
    EXPECT_FALSE(log.ContainsSubstr(ERROR, "refused"));

    std::map<uint32_t, std::vector<double>> exported;
    ASSERT_EQ(cal.ExportRegamma(exported), 0);
    ASSERT_EQ(exported.size(), desc.dbv_ddic_index.size());
    const std::vector<uint32_t> grays = test::KeyGrays(desc);
    for (const auto& [dbv, values] : exported) {
      SCOPED_TRACE(dbv);
      ASSERT_EQ(values.size(), 1542u);
      auto s = f.shifts.find(dbv);
      // A shift of 0.01 is one LUT row: 0.02 gives row 2, -0.01 gives row -1, and a band without a
      // shift gives row 0. Rounding keeps a product just below a whole number from being cut to
      // the row before.
      const int row = s == f.shifts.end() ? 0 : static_cast<int>(std::lround(s->second * 100));
      for (int c = 0; c < 3; ++c) {
        std::vector<std::pair<double, double>> points;
        for (uint32_t gray : grays) {
          const double offset =
              dbv == zero_band ? test::AdditionalOffset(c, gray) : -row * test::OffsetStep(c, gray);
          // Gray levels are spread over the whole input range: gray 51 lands on 3276.8 and gray
          // 255 on 16384.
          points.emplace_back(gray / 255.0 * kInputMax, offset);
        }
        const std::vector<double> expected = ExpectedChannel(x, points);
        for (size_t k = 0; k < x.size(); ++k) {
          // Channel c starts at 514 * c with 257 x positions, followed by 257 outputs: green has
          // its x positions from 514 and its outputs from 771. Three channels make the 1542
          // numbers.
          ASSERT_EQ(values[514 * c + k], x[k]);
          const double v = values[514 * c + 257 + k];
          // Both sides are whole numbers, so a tiny difference before rounding can grow to a full
          // step.
          ASSERT_NEAR(v, expected[k], 1.0) << "channel " << c << " x " << x[k];
          // Higher voltages at the target rate pull the regamma down,
          // lower ones push it up.
          if (row > 0) {
            EXPECT_LE(v, x[k]);
          } else if (row < 0) {
            EXPECT_GE(v, std::min(x[k], kOutputMax));
          }
        }
      }
      // The regamma stage's encoder takes the exported curves.
      svc::RgbTransferLut lut;
      lut.r = {{values, 0, 257}, {values, 257, 257}};
      lut.g = {{values, 514, 257}, {values, 771, 257}};
      lut.b = {{values, 1028, 257}, {values, 1285, 257}};
      tavo::TavoRegammaLut::ConfigType config;
      EXPECT_EQ(RegammaStage().PopulateFromService(config, lut), 0);
    }
  }
}

TEST_F(SmoothCalTest, PersistedGammaLinesServeTheSecondRun) {
  const std::string name = "kalvor-persisted";
  sim_.SetExtinfo(false, test::DdicSimulator::ExtinfoText(100, 0));  // S2
  const Desc desc = test::SampleSmoothCalDescriptor();
  WriteLut(name, test::BuildSmoothCalLut(desc));
  sim_.SetGammaFromModel(false, GammaFamily::kSdc, desc, model_, {{120, {{500, 0.01}}}});
  CreateDataFile(false, name, "SN9");

  std::map<uint32_t, std::vector<double>> first, second;
  {
    KestSmoothCal cal(RegammaX(), kInputMax, kOutputMax);
    ASSERT_EQ(cal.Init(name, "SN9"), 0);
    ASSERT_EQ(cal.Run(false), 0);
    cal.ExportRegamma(first);
  }
  EXPECT_EQ(sim_.Commands(false).size(), 8u);  // four bands at two rates
  // The capture starts after the first run, so its messages come from the second one. That run
  // must find the gamma lines in the data file, and the command count stays at 8.
  test::LogCapture log;
  KestSmoothCal cal(RegammaX(), kInputMax, kOutputMax);
  ASSERT_EQ(cal.Init(name, "SN9"), 0);
  ASSERT_EQ(cal.Run(false), 0);
  cal.ExportRegamma(second);
  EXPECT_EQ(sim_.Commands(false).size(), 8u);
  EXPECT_TRUE(log.Contains(INFO, "Reading smooth data from proto"));
  EXPECT_FALSE(log.Contains(INFO, "Reading smooth data from ddic"));
  EXPECT_EQ(second, first);
  // Band 500 is shifted and band 365 is not. Without this check, two runs that both gave identity
  // curves would also pass as equal.
  EXPECT_NE(first.at(500), first.at(365));
}

// A test panel ("test_..." name, BOE layout, descriptor B1) reads its
// tables from "data/ddic_test_data.txt", which lets a test give any codes.
class SmoothCalTablesTest : public SmoothCalTest {
 protected:
  static constexpr const char* kPanel = "test_panel";

  // Base and target codes of one band: every code `base`, except the red
  // codes at the target rate, which `red` gives by gray level.
  static test::BandCodes Band(uint32_t code, const std::map<uint32_t, uint32_t>& red = {}) {
    const Desc& desc = SmoothCalDdicReader::TestFileDescriptor(false);
    test::BandCodes band;
    for (int c = 0; c < 3; ++c) band[c].assign(desc.gray_levels.size(), code);
    for (size_t i = 0; i < desc.gray_levels.size(); ++i) {
      auto it = red.find(desc.gray_levels[i]);
      if (it != red.end()) band[0][i] = it->second;
    }
    return band;
  }

  // The rates 60 and 120 are fixed here and have to agree with the metadata written by Lut, where
  // 0x78 is 120. The relative path leads into the temporary working directory.
  void WriteTables(const test::RateCodes& base, const test::RateCodes& target) {
    ASSERT_TRUE(android::base::WriteStringToFile(
        test::GammaTestText(GammaFamily::kBoe, SmoothCalDdicReader::TestFileDescriptor(false),
                            {{60, base}, {120, target}}),
        "data/ddic_test_data.txt"));
  }

  static std::string Lut(const std::string& voltage, const std::string& prediction,
                         const std::string& regamma, const std::string& extra = "") {
    return "<MetaData>\nversion: v7\nrefresh_rate_base: 60\nrefresh_rate_target: 0x78\n\n"
           "<VoltageLut>\n" +
           voltage + "\n<PredictionLut>\n" + prediction + "\n\n<RegammaLut>\n" + regamma + "\n\n" +
           extra;
  }

  // The test panels read their gamma tables from "data/" below the
  // working directory.
  test::ScopedWorkingDir cwd_;
  // Members are initialized in declaration order, so cwd_ has to stay above this one: the
  // directory is created inside it.
  const bool data_dir_ = std::filesystem::create_directory(cwd_.File("data"));
};

TEST_F(SmoothCalTablesTest, DeltasSelectTheirRanges) {
  // Voltages: 1 -> 100, 2 -> 99, 3 -> 105, 4 -> 107, 5 -> 91, 6 -> 2.0, 7 -> 2.1.
  const std::string voltage = "1, 100\n2, 99\n3, 105\n4, 107\n5, 91\n6, 2.0\n7, 2.1\n";
  std::string prediction, regamma;
  // A prediction row is lower bound, upper bound and dl; a regamma row is dl and the red, green
  // and blue offsets. Both are keyed by band and gray, and only band 1 is listed.
  for (uint32_t gray : {1, 3, 5, 7, 9}) {
    prediction += "1 " + std::to_string(gray) + "\n-5 0 1\n0 5 2\n\n";
    regamma += "1 " + std::to_string(gray) + "\n1 10 10 10\n2 20 20 20\n\n";
  }
  WriteLut(kPanel, Lut(voltage, prediction, regamma));
  // Red deltas -1, 0, 5, 7, -9 at gray 1, 3, 5, 7, 9; band 311 changes
  // from 2.0 V to 2.1 V in every channel.
  WriteTables({{1, Band(1)}, {311, Band(6)}},
              {{1, Band(1, {{1, 2}, {3, 1}, {5, 3}, {7, 4}, {9, 5}})}, {311, Band(7)}});

  KestSmoothCal cal(RegammaX(), kInputMax, kOutputMax);
  ASSERT_EQ(cal.Init(kPanel, ""), 0);
  EXPECT_EQ(cal.BaseRefreshRate(), 60);
  EXPECT_EQ(cal.TargetRefreshRate(), 120);  // "0x78"
  test::LogCapture log;
  ASSERT_EQ(cal.Run(true), 0);
  std::vector<std::string> selected;
  for (const std::string& m : log.Messages(INFO)) {
    if (m.rfind("dl=", 0) == 0) selected.push_back(m);
  }
  // Delta 0 ends (-5, 0) and starts (0, 5), and it takes the second, so a range includes its lower
  // bound but not its upper one. 7 and -9 lie outside both and use the closest range, dl 2 and dl
  // 1. Band 311 adds no line because the LUTs have no key for it.
  EXPECT_EQ(selected,
            (std::vector<std::string>{"dl=1, offset=(10, 10, 10)", "dl=2, offset=(20, 20, 20)",
                                      "dl=2, offset=(20, 20, 20)", "dl=2, offset=(20, 20, 20)",
                                      "dl=1, offset=(10, 10, 10)"}));
  // (The logger writes the two lines of the message as two lines.)
  EXPECT_TRUE(log.Contains(INFO, "Delta undefined in prediction lut."));
  EXPECT_TRUE(log.Contains(INFO, "Using the closest range (0, 5)"));
  EXPECT_TRUE(log.Contains(INFO, "Look up delta -9 in prediction lut ..."));
  EXPECT_TRUE(log.Contains(INFO, "DebugPrint: DdicDeltaTable"));
  // Three channels of 2.0 V -> 2.1 V: about 3 × 5 %.
  bool found = false;
  bool in_311 = false;
  for (const std::string& m : log.Messages(INFO)) {
    // Rows follow the line that names their band, so the flag goes on at 311 and off at the next
    // band. Otherwise a row of band 1 could match.
    if (m.rfind("dbv: ", 0) == 0) in_311 = m == "dbv: 311";
    if (in_311 && m.rfind("\t11, ", 0) == 0) {
      // (2.1 - 2.0) / 2.0 is 5 %, and the delta is the sum over three channels, 15. The five
      // characters dropped are the tab, the gray level, the comma and the space.
      EXPECT_NEAR(std::stod(m.substr(5)), 15.0, 1e-4);
      found = true;
    }
  }
  EXPECT_TRUE(found);
  EXPECT_TRUE(log.Contains(INFO, "DebugPrint: MtpMap"));
  EXPECT_TRUE(log.Contains(INFO, "DebugPrint: RegammaMap"));
  EXPECT_TRUE(log.ContainsSubstr(INFO, "   r: 0x0001 0x0001"));
}

TEST_F(SmoothCalTablesTest, BandsWithoutAFiniteDeltaAreRefused) {
  // Code 0x3FF has no voltage (reads as 0), code 9 has a NaN voltage.
  const std::string voltage = "1, 2\n2, 2.02\n9, nan\n";
  std::string prediction, regamma;
  for (uint32_t dbv : {1, 311, 637, 1004, 2000}) {
    for (uint32_t gray : {7, 255}) {
      const std::string key = std::to_string(dbv) + " " + std::to_string(gray) + "\n";
      // Band 1004 gets NaN as its upper bound, which Init accepts and Run refuses. For the other
      // bands, a delta from -100 to 1 means dl 0 and one from 1 to 100 means dl 1.
      prediction += key + (dbv == 1004 ? "-100 nan 0\n" : "-100 1 0\n1 100 1\n") + "\n";
      regamma += key + "0 0 0 0\n1 -40 -30 -20\n\n";
    }
  }
  WriteLut(kPanel, Lut(voltage, prediction, regamma));
  const test::BandCodes shifted = Band(2);
  // Band 1 goes from 2 V to 2.02 V, +1 % per channel and 3 in sum, so dl 1 applies. The others
  // fail in different ways: no base voltage (311), no target table (637), a NaN bound (1004) and a
  // NaN target voltage (2000).
  WriteTables({{1, Band(1)}, {311, Band(0x3FF)}, {637, Band(9)}, {1004, Band(1)}, {2000, Band(1)}},
              {{1, shifted}, {311, shifted}, {1004, shifted}, {2000, Band(9)}});

  KestSmoothCal cal(RegammaX(), kInputMax, kOutputMax);
  ASSERT_EQ(cal.Init(kPanel, ""), 0);
  test::LogCapture log;
  ASSERT_EQ(cal.Run(false), 0);
  // Order matters: 1004 comes after 2000 because the delta step is done before offset points are
  // computed. Refused bands do not fail the run as long as another band is left.
  EXPECT_EQ(log.Messages(ERROR),
            (std::vector<std::string>{
                "ComputeDeltaTable: dbv band 311 refused: base voltage 0 for code 0x03ff at gray 0",
                "ComputeDeltaTable: dbv band 637 refused: no table at refresh rate 120",
                "ComputeDeltaTable: dbv band 2000 refused: delta is not finite at gray 0",
                "ComputeOffsetPoints: dbv band 1004 refused: prediction range is not a number at "
                "gray 7"}));
  std::map<uint32_t, std::vector<double>> exported;
  cal.ExportRegamma(exported);
  ASSERT_EQ(exported.size(), 1u);
  for (double v : exported.at(1)) ASSERT_TRUE(std::isfinite(v));
  // +1 % in three channels selects row 1 everywhere.
  const std::vector<uint32_t> x = RegammaX();
  ASSERT_EQ(x.back(), 16384u);  // gray 255
  // Index 257 + 256 is the last red output, at x 16384, where the offset of gray 255 applies in
  // full. 16384 - 40 = 16344 is below the output limit, so clamping cannot hide an error.
  EXPECT_EQ(exported.at(1)[257 + 256], 16384 - 40);
  EXPECT_EQ(exported.at(1)[514 + 257 + 256], 16384 - 30);
  EXPECT_EQ(exported.at(1)[1028 + 257 + 256], 16384 - 20);

  // With every band refused nothing is left to export.
  WriteLut(kPanel, Lut(voltage, "311 7\n-100 100 0\n", "311 7\n0 1 1 1\n"));
  // The same object is initialized again and reads the changed file. The LUTs now list only band
  // 311, which has no base voltage, and the failed run must not leave the earlier curves in
  // Output.
  ASSERT_EQ(cal.Init(kPanel, ""), 0);
  EXPECT_EQ(cal.Run(false), -22);
  EXPECT_TRUE(cal.Output().empty());
}

TEST_F(SmoothCalTablesTest, InitRefusesBadFiles) {
  const std::string meta =
      "<MetaData>\nversion: v7\nrefresh_rate_base: 60\nrefresh_rate_target: 120\n";
  const std::string good =
      "<VoltageLut>\n1, 2\n\n<PredictionLut>\n1 7\n-1 1 0\n\n\n<RegammaLut>\n1 7\n0 1 2 3\n\n\n";
  // Reading errors come before those of HasValidInput. An absent section is not a reading error,
  // so a broken prediction table is reported even without a voltage table. Rates have to be plain
  // ints: 120hz has trailing letters, and 2147483648 is one above the int maximum.
  struct Case {
    std::string text;  // empty: no file
    int status;
    std::string error;
  } cases[] = {
      {"", -22, "Init:read metadata failed! error: -22"},
      {"<MetaData>\nversion: 1: 2\n", -22, "Init:read metadata failed! error: -22"},
      {"<MetaData>\nrefresh_rate_base: 60\nrefresh_rate_target: 120\n" + good, -22,
       "Init:parse metadata failed! error: -22"},
      {"<MetaData>\nversion: 1\nrefresh_rate_base: 120hz\nrefresh_rate_target: 120\n" + good, -22,
       "Init:parse metadata failed! error: -22"},
      {"<MetaData>\nversion: 1\nrefresh_rate_base: 60\nrefresh_rate_target: 2147483648\n" + good,
       -22, "Init:parse metadata failed! error: -22"},
      {"<MetaData>\nversion: 1\nrefresh_rate_base: 60\n" + good, -22,
       "Init:parse metadata failed! error: -22"},
      {meta + "<VoltageLut>\n1, x\n", -22, "Init:read lut1 failed! error: -22"},
      {meta + "<PredictionLut>\n1 7\n1 2\n", -22, "Init:read prediction lut failed! error: -22"},
      {meta + "<RegammaLut>\n1 7\n1 2\n", -22, "Init:read regamma lut failed! error: -22"},
      {meta + good + "<AdditionalCompDbvMap>\n1\n", -22,
       "Init:read additional compensation dbv map failed! error: -22"},
      {meta + good + "<AdditionalLut>\n1 2\n", -22, "Init:read additional lut failed! error: -22"},
      {meta + "<PredictionLut>\n1 7\n-1 1 0\n", -22, "HasValidInput: Invalid VoltageLut"},
      {meta + "<VoltageLut>\n1, 2\n2, 0\n", -22,
       "HasValidInput: Voltage should not be zero in lut1"},
      {meta + "<VoltageLut>\n1, 2\n", -22, "HasValidInput: Invalid Prediction Lut"},
      {meta + "<VoltageLut>\n1, 2\n\n<PredictionLut>\n1 7\n-1 1 0\n", -22,
       "HasValidInput: Invalid Regamma Lut"},
      {meta + good + "<PredictionLut>\n", 0, ""},  // the first header counts
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.error);
    const std::string path = root_.Prepare(test::SmoothCalLutDevicePath(kPanel));
    // The cases share one path, so the previous file is removed; with an empty text Init then
    // finds no file.
    std::filesystem::remove(path);
    if (!c.text.empty()) {
      ASSERT_TRUE(android::base::WriteStringToFile(c.text, path));
    }
    KestSmoothCal cal(RegammaX(), kInputMax, kOutputMax);
    test::LogCapture log;
    EXPECT_EQ(cal.Init(kPanel, ""), c.status);
    if (!c.error.empty()) {
      EXPECT_TRUE(log.Contains(ERROR, c.error));
    }
    // A run goes on only after a successful Init (here it then finds no
    // gamma tables).
    EXPECT_NE(cal.Run(false), 0);
    // Run fails either way, so this log line tells the two situations apart: it appears exactly
    // when Init failed.
    EXPECT_EQ(log.Contains(ERROR, "Run: not initialized!"), c.status != 0);
  }
}

TEST_F(SmoothCalTablesTest, PredictionAndRegammaKeysMustMatch) {
  const std::string meta =
      "<MetaData>\nversion: v7\nrefresh_rate_base: 60\nrefresh_rate_target: 120\n"
      "<VoltageLut>\n1, 2\n\n";
  // Keys are checked in both directions: prediction key (1, 7) needs a regamma table, and regamma
  // key (2, 7) needs a prediction table. In a prediction table the upper bound must exceed the
  // lower one, and a range may not start below the end of the previous one: after -1 to 1, a start
  // at 0.5 is refused.
  struct Case {
    std::string prediction;
    std::string regamma;
    std::string error;
  } cases[] = {
      {"1 7\n", "1 7\n0 1 1 1\n",
       "HasValidInput: empty table found in Prediction Lut at dbv=1, gray=7"},
      {"1 7\n1 1 0\n", "1 7\n0 1 1 1\n",
       "HasValidInput: Bad entry in Prediction Lut at dbv=1, gray=7: upper 1 should be greater "
       "than "
       "lower 1"},
      {"1 7\n-1 1 0\n0.5 2 1\n", "1 7\n0 1 1 1\n",
       "HasValidInput: Bad entry in Prediction Lut at dbv=1, gray=7: dl range overlapped: lower "
       "0.5 "
       "< previous upper 1"},
      {"1 7\n-1 1 0\n", "1 8\n0 1 1 1\n",
       "HasValidInput: prediction LUT key (dbv=1, gray=7) not found in regamma LUT!"},
      {"1 7\n-1 1 0\n", "1 7\n0 1 1 1\n\n1 9\n\n",
       "HasValidInput: empty table found in Regamma Lut at dbv=1, gray=9"},
      {"1 7\n-1 1 0\n", "1 7\n0 1 1 1\n\n2 7\n0 1 1 1\n",
       "HasValidInput: regamma LUT key (dbv=2, gray=7) not found in prediction LUT!"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.error);
    WriteLut(kPanel, meta + "<PredictionLut>\n" + c.prediction + "\n\n<RegammaLut>\n" + c.regamma);
    KestSmoothCal cal(RegammaX(), kInputMax, kOutputMax);
    test::LogCapture log;
    EXPECT_EQ(cal.Init(kPanel, ""), -22);
    // The whole list is compared, so validation has to stop at the first problem.
    EXPECT_EQ(log.Messages(ERROR), std::vector<std::string>{c.error});
  }
}

TEST_F(SmoothCalTablesTest, InitNeedsAUsableRegammaGeometry) {
  WriteLut(kPanel, Lut("1, 2\n", "1 7\n-1 1 0\n", "1 7\n0 1 1 1\n"));
  // The LUT file is valid here, so only the geometry can fail. Gray levels are scaled by the input
  // maximum, and 0 would put every offset point at x 0.
  for (auto [x, input_max] :
       {std::pair{std::vector<uint32_t>{}, kInputMax}, std::pair{RegammaX(), 0u}}) {
    KestSmoothCal cal(x, input_max, kOutputMax);
    test::LogCapture log;
    EXPECT_EQ(cal.Init(kPanel, ""), -22);
    EXPECT_TRUE(log.ContainsSubstr(ERROR, "Init: invalid regamma geometry"));
  }
  KestSmoothCal cal(RegammaX(), kInputMax, kOutputMax);
  EXPECT_EQ(cal.Init(kPanel, ""), 0);
  EXPECT_EQ(cal.LutFilePath(), "/vendor/etc/displayconfig/smoothcal_lut_data-test_panel.txt");
  // The path is fixed by the first call.
  EXPECT_EQ(cal.Init("test_other", ""), 0);
  // No file exists for test_other, so the second Init can succeed only by reading the first one
  // again. Another panel therefore needs its own KestSmoothCal object.
  EXPECT_EQ(cal.LutFilePath(), "/vendor/etc/displayconfig/smoothcal_lut_data-test_panel.txt");
}

TEST(SmoothCalPostProcessTest, OffsetPointsBecomeCurves) {
  const std::vector<uint32_t> x = {0, 1024, 2048, 3000, 4095, 5000};
  KestSmoothCal cal(x, 4095, 4095);
  using M = KestSmoothCal::MtpEntry;
  // An entry is x followed by the red, green and blue offsets. PostProcess changes this map in
  // place: it sorts the points by x and adds a zero point in front if none lies at 0.
  KestSmoothCal::MtpMap mtp = {
      {1, {M{4095, -8, 100, 10}, M{2048, 20, -10, 0}}},  // unsorted
      {2, {M{0, 10.5, -5, 9000}}},                       // one point at 0
  };
  KestSmoothCal::OutputMap out = {{9, {}}};
  ASSERT_EQ(cal.PostProcess(mtp, out, false), 0);
  EXPECT_EQ(mtp.at(1).front(), (M{0, 0, 0, 0}));  // added in front
  EXPECT_EQ(mtp.at(1)[1].x, 2048);
  EXPECT_EQ(mtp.at(2).size(), 1u);
  // Half of the first point's offsets at 1024; above 4095 the identity;
  // at 4095 the green value is limited to the output maximum.
  EXPECT_EQ(out.at(1).r, (std::vector<uint32_t>{0, 1034, 2068, 3007, 4087, 4095}));
  // At x 3000 the offset is 952 / 2047 of the way from -10 to 100, about 41.2, which gives 3041.
  // At 4095 the sum would be 4195.
  EXPECT_EQ(out.at(1).g, (std::vector<uint32_t>{0, 1019, 2038, 3041, 4095, 4095}));
  // A single point gives no pair: offsets 0 everywhere.
  EXPECT_EQ(out.at(2).r, (std::vector<uint32_t>{0, 1024, 2048, 3000, 4095, 4095}));
  EXPECT_EQ(out.count(9), 1u);  // other bands are left alone

  // 10.5 rounds to 11; a negative result gives 0.
  KestSmoothCal::MtpMap halves = {{1, {M{0, 10.5, -3, 0}, M{100, 10.5, -3, 0}}}};
  KestSmoothCal small({0, 1}, 255, 4095);
  ASSERT_EQ(small.PostProcess(halves, out, false), 0);
  // Both points have the same offset, so it is constant between them: 0 + 10.5 gives 11 and 1 +
  // 10.5 gives 12.
  EXPECT_EQ(out.at(1).r, (std::vector<uint32_t>{11, 12}));
  EXPECT_EQ(out.at(1).g, (std::vector<uint32_t>{0, 0}));

  // Two points at the same x would leave a segment of width zero to divide by. 1e300 is finite as
  // a double, yet it is refused with the same message as NaN.
  struct Bad {
    KestSmoothCal::MtpMap mtp;
    std::string error;
  } bad[] = {
      {{{3, {}}}, "FillLowerGray: empty mtp found at dbv 3"},
      {{{3, {M{5, 1, 1, 1}, M{5, 2, 2, 2}}}}, "PostProcess: two offset points at x=5 at dbv 3"},
      {{{3, {M{5, NAN, 1, 1}}}}, "PostProcess: offset point that is not finite at dbv 3"},
      {{{3, {M{1e300, 1, 1, 1}}}}, "PostProcess: offset point that is not finite at dbv 3"},
  };
  for (Bad& b : bad) {
    SCOPED_TRACE(b.error);
    test::LogCapture log;
    EXPECT_EQ(cal.PostProcess(b.mtp, out, false), -22);
    EXPECT_EQ(log.Messages(ERROR), std::vector<std::string>{b.error});
  }
}

TEST_F(SmoothCalTablesTest, AllZeroRegammasAreRefused) {
  // Both rates use the same code, so the delta is 0 and selects the offset -100000. Gray 1 lies
  // near x 64 and has the full offset already, so no output gets above 0 and clamping makes the
  // curves all zero.
  WriteLut(kPanel, Lut("1, 2\n", "1 1\n-1 1 0\n\n1 255\n-1 1 0\n",
                       "1 1\n0 -100000 -100000 -100000\n\n1 255\n0 -100000 -100000 -100000\n"));
  WriteTables({{1, Band(1)}}, {{1, Band(1)}});
  KestSmoothCal cal(RegammaX(), kInputMax, kOutputMax);
  ASSERT_EQ(cal.Init(kPanel, ""), 0);
  test::LogCapture log;
  EXPECT_EQ(cal.Run(false), -22);
  EXPECT_TRUE(log.Contains(ERROR, "HasValidOutput: regamma r is all zero!"));
  EXPECT_FALSE(log.Contains(INFO, "Run: done successfully"));
}

}  // namespace
}  // namespace lumetra::kest::smoothcal
