/*
 * Sends debug commands as text to the histogram and rendering configurations and checks both the
 * reply and the state left behind. Each table row gets a new configuration, runs one
 * TakeDebugAction call and then reads the accessors, so rows do not depend on each other or on
 * their order. The rows with bad input show a common rule: a refused command leaves the earlier
 * value in place and the reply says what was wrong. Replies are compared character by character,
 * so a changed message, action name or dump layout needs a matching change here.
 */
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "tavo/ltm/tavo_ltm_histogram_config.h"
#include "tavo/ltm/tavo_ltm_rendering_config.h"

namespace lumetra::tavo {
namespace {

namespace algo = ::hardware::vantix::isp::blocks::disp_ltm::disp_ltm_control_v1;
using Args = std::vector<std::string>;

// Builds the text a curve dump replies with: the entries in order, each followed by a comma and a
// space, the last one included, and no line end.
std::string CurveText(const algo::ToneMappingCurve& curve) {
  std::string out;
  for (int32_t v : curve) out += std::to_string(v) + ", ";
  return out;
}

algo::ToneMappingCurve Curve(const algo::PointList& points) {
  return algo::InterpolateCurve(points);
}

// The same points the commands receive as text, "0 0 1 1" and "0 0 0.5 0.8 1 1". Curves are
// compared for equality, so the parsed numbers must lead to identical entries.
const algo::PointList kRamp = {{0.0f, 0.0f}, {1.0f, 1.0f}};
const algo::PointList kBent = {{0.0f, 0.0f}, {0.5f, 0.8f}, {1.0f, 1.0f}};

TEST(LtmHistogramGrid, Table) {
  struct Case {
    Args args;
    std::string reply;
    uint32_t rows;
    uint32_t cols;
    // Set by an accepted command even if the size stays the same, as the row with 12 and 12 shows;
    // a refused command leaves it false.
    bool changed;
  };
  const std::string range = "rows must be in [1, 12, cols must be in [1, 12\n";
  // Both limits are inclusive, and one bad value leaves rows and columns both at 12. 4294967300 is
  // 2^32 + 4: cut to 32 bits it would pass as 4 rows, so it has to be refused while it is being
  // read.
  const std::vector<Case> cases = {
      {{}, "rows:12, cols:12\n", 12, 12, false},
      {{"12", "12"}, "rows:12, cols:12\n", 12, 12, true},
      {{"3", "5"}, "rows:3, cols:5\n", 3, 5, true},
      {{"1", "1"}, "rows:1, cols:1\n", 1, 1, true},
      {{"0", "5"}, range, 12, 12, false},
      {{"13", "1"}, range, 12, 12, false},
      {{"5", "-1"}, range, 12, 12, false},
      {{"5"}, "parameters: rows cols\n", 12, 12, false},
      {{"1", "2", "3"}, "parameters: rows cols\n", 12, 12, false},
      // Numbers are read strictly: what atoi would turn into 0 or a prefix
      // is refused, naming the argument.
      {{"abc", "5"}, "invalid rows [abc]: not a number\n", 12, 12, false},
      {{"4", "6x"}, "invalid cols [6x]: not a number\n", 12, 12, false},
      {{"4294967300", "1"}, "invalid rows [4294967300]: out of range\n", 12, 12, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::PrintToString(c.args));
    TavoLtmHistogramConfig config;
    EXPECT_EQ(config.TakeDebugAction("hist", "", "Grid", c.args, nullptr), c.reply);
    EXPECT_EQ(config.GridRows(), c.rows);
    EXPECT_EQ(config.GridCols(), c.cols);
    EXPECT_EQ(config.GridChanged(), c.changed);
  }
}

TEST(LtmHistogramGrid, ListDumpAndActions) {
  TavoLtmHistogramConfig config;
  EXPECT_EQ(config.TakeDebugAction("hist", "", "List", {}, nullptr), "hist:{}\n");
  // Names appear in alphabetical order, so a new action belongs at its sorted place in this
  // string.
  EXPECT_EQ(config.TakeDebugAction("hist", "", "Action", {}, nullptr),
            "actions:[Action Dump Grid List ]\n");
  EXPECT_EQ(config.TakeDebugAction("hist", "", "Dump", {}, nullptr),
            "hist:{\n  grid_rows:12 grid_cols:12\n}\n");
}

struct RenderCase {
  std::string action;
  Args args;
  std::string reply;
  // Runs before the command to set a starting state; when empty, the command meets the defaults.
  std::function<void(TavoLtmRenderingConfig&)> setup;
  // Runs after the reply is compared; empty in the dump rows, which test the reply alone.
  std::function<void(TavoLtmRenderingConfig&)> check;
};

void RunTable(const std::vector<RenderCase>& cases) {
  for (const RenderCase& c : cases) {
    SCOPED_TRACE(c.action + " " + testing::PrintToString(c.args));
    TavoLtmRenderingConfig config;
    // A nullptr in a table becomes an empty std::function, and calling one throws
    // std::bad_function_call.
    if (c.setup) c.setup(config);
    EXPECT_EQ(config.TakeDebugAction("render", "", c.action, c.args, nullptr), c.reply);
    if (c.check) c.check(config);
    // None of these commands marks the tuning data changed.
    EXPECT_FALSE(config.TuningData().IsDirty());
  }
}

void ForcedLuma(TavoLtmRenderingConfig& c, std::optional<uint32_t> v) {
  EXPECT_EQ(c.ForcedLumaAverage(), v);
}

TEST(LtmRenderingCommands, ForceLumeAveAndFilterWeight) {
  // Writes through the reference the accessor returns, which lets rows show that a refused value
  // leaves 5 in place and that -1 removes it.
  auto preset = [](TavoLtmRenderingConfig& c) { c.ForcedLumaAverage() = 5u; };
  auto luma = [](std::optional<uint32_t> v) {
    // Captures v by value because the check runs inside RunTable, after this call has returned.
    return [v](TavoLtmRenderingConfig& c) { ForcedLuma(c, v); };
  };
  auto weight = [](uint32_t w) {
    return [w](TavoLtmRenderingConfig& c) { EXPECT_EQ(c.FilterWeight(), w); };
  };
  const std::string range = "weight is in range (0, 1024]\n";
  // For ForceLumeAve, -1 clears the forced value while 0 is a real forced level. Surplus arguments
  // are ignored there, even if they are not numbers, but FilterWeight refuses them. 65536 has only
  // zeros in its low 16 bits, so cutting it would force a level of 0. FilterWeight reads -1 as a
  // valid number and then refuses it by range, as it does 0.
  RunTable({
      {"ForceLumeAve", {}, "force_luma_ave:n/a\n", nullptr, luma(std::nullopt)},
      {"ForceLumeAve", {}, "force_luma_ave:5\n", preset, luma(5u)},
      {"ForceLumeAve", {"300"}, "force_luma_ave:300\n", nullptr, luma(300u)},
      {"ForceLumeAve", {"300", "x"}, "force_luma_ave:300\n", nullptr, luma(300u)},
      {"ForceLumeAve", {"0"}, "force_luma_ave:0\n", nullptr, luma(0u)},
      {"ForceLumeAve", {"-1"}, "force_luma_ave:n/a\n", preset, luma(std::nullopt)},
      {"ForceLumeAve", {"65535"}, "force_luma_ave:65535\n", nullptr, luma(65535u)},
      // The forced value replaces a 16-bit picture level: wider values are
      // refused instead of being cut to their low bits.
      {"ForceLumeAve", {"65536"}, "invalid luma_ave [65536]: out of range\n", preset, luma(5u)},
      {"ForceLumeAve", {"abc"}, "invalid luma_ave [abc]: not a number\n", preset, luma(5u)},
      {"FilterWeight", {}, "af temporoal filter weight:512\n", nullptr, weight(512)},
      {"FilterWeight", {"1024"}, "af temporoal filter weight:1024\n", nullptr, weight(1024)},
      {"FilterWeight", {"1"}, "af temporoal filter weight:1\n", nullptr, weight(1)},
      {"FilterWeight", {"0"}, range, nullptr, weight(512)},
      {"FilterWeight", {"-1"}, range, nullptr, weight(512)},
      {"FilterWeight", {"1025"}, range, nullptr, weight(512)},
      {"FilterWeight", {"abc"}, "invalid weight [abc]: not a number\n", nullptr, weight(512)},
      {"FilterWeight", {"1", "2"}, "params: [weight]\n", nullptr, weight(512)},
  });
}

TEST(LtmRenderingCommands, SrCurve) {
  auto forced = [](std::optional<algo::ToneMappingCurve> v) {
    return [v](TavoLtmRenderingConfig& c) { EXPECT_EQ(c.GetAfComputer().forced_sr_curve, v); };
  };
  auto preset = [](TavoLtmRenderingConfig& c) { c.GetAfComputer().forced_sr_curve = Curve(kBent); };
  const auto none = std::nullopt;
  // Arguments are x y pairs, so an odd count or a single pair gets the "expect" reply. The ends
  // are tested before the order: x values 0, 1, 0.5 are reported for ending at 0.5, not for
  // falling. Equal x values count as not increasing. Error names number the points from zero, so
  // y1 is the fourth argument. In the inf row the curve forced earlier survives.
  RunTable({
      {"ForceSrCurve", {"0", "0", "1", "1"}, "input accepted\n", nullptr, forced(Curve(kRamp))},
      {"ForceSrCurve",
       {"0", "0", "0.5", "0.8", "1", "1"},
       "input accepted\n",
       nullptr,
       forced(Curve(kBent))},
      {"ForceSrCurve",
       {"0", "0", "0.5"},
       "expect: 0 y_first ... 1 y_last\n",
       nullptr,
       forced(none)},
      {"ForceSrCurve", {"0", "0"}, "expect: 0 y_first ... 1 y_last\n", nullptr, forced(none)},
      {"ForceSrCurve",
       {"0", "0", "1", "1", "0.5", "0.5"},
       "x_first must be 0 and x_last must be 1, got 0.000000, 0.500000\n",
       nullptr,
       forced(none)},
      {"ForceSrCurve",
       {"0.1", "0", "1", "1"},
       "x_first must be 0 and x_last must be 1, got 0.100000, 1.000000\n",
       nullptr,
       forced(none)},
      {"ForceSrCurve",
       {"0", "0", "0.5", "1.5", "1", "1"},
       "y should be in [0, 1]\n",
       nullptr,
       forced(none)},
      {"ForceSrCurve",
       {"0", "0", "0", "0.5", "1", "1"},
       "x should be increasing\n",
       nullptr,
       forced(none)},
      // A NaN passes every comparison of the reader; read strictly it is
      // refused before it reaches the curve.
      {"ForceSrCurve",
       {"0", "nan", "1", "1"},
       "invalid y0 [nan]: not a number\n",
       nullptr,
       forced(none)},
      {"ForceSrCurve",
       {"0", "0", "1", "inf"},
       "invalid y1 [inf]: not finite\n",
       preset,
       forced(Curve(kBent))},
      {"ForceSrCurve",
       {"0", "0", "x", "1"},
       "invalid x1 [x]: not a number\n",
       nullptr,
       forced(none)},
      {"ClearForceSrCurve", {"ignored"}, "force sr curve cleared\n", preset, forced(none)},
      {"DumpForceSrCurve", {}, "", nullptr, nullptr},
      {"DumpForceSrCurve", {"x"}, CurveText(Curve(kBent)), preset, nullptr},
  });
}

TEST(LtmRenderingCommands, LocalCurves) {
  using Forced = algo::AfComputer::ForcedLocalCurves;
  // Uses two different rows, so clearing row 1 can be seen to leave row 3 alone.
  auto two_cells = [](TavoLtmRenderingConfig& c) {
    c.GetAfComputer().forced_local_curves[1][2] = Curve(kRamp);
    c.GetAfComputer().forced_local_curves[3][4] = Curve(kBent);
  };
  auto forced = [](Forced expected) {
    return [expected](TavoLtmRenderingConfig& c) {
      EXPECT_EQ(c.GetAfComputer().forced_local_curves, expected);
    };
  };
  // Smaller than the default grid, so 3 2 is the last cell accepted while 4 0 and 3 3 fall
  // outside.
  auto small_grid = [](TavoLtmRenderingConfig& c) {
    c.GridRows() = 4;
    c.GridCols() = 3;
  };
  // A grid the present-time update never copies from the histogram
  // configuration; cells beyond the kernel's 12 x 12 stay refused.
  auto oversized_grid = [](TavoLtmRenderingConfig& c) {
    // Row 12 and column 15 lie inside this grid, so the fixed limit is what refuses them.
    c.GridRows() = 20;
    c.GridCols() = 20;
  };
  const Args ramp = {"0", "0", "1", "1"};
  auto with_cell = [&](std::string row, std::string col) {
    Args a = {row, col};
    a.insert(a.end(), ramp.begin(), ramp.end());
    return a;
  };
  const Forced both = {{1, {{2, Curve(kRamp)}}}, {3, {{4, Curve(kBent)}}}};
  // Clearing a whole row erases its outer key, but clearing cell 1 2 erases just the inner entry
  // and leaves row 1 with an empty map, so code that walks the maps must accept empty rows.
  // Clearing a cell that was not forced still replies "updated" and must not add a key for row 5,
  // as operator[] would. Dumping a valid cell without a curve gives an empty reply, while a cell
  // outside the grid gives a range message.
  RunTable({
      {"ForceLocalCurve", with_cell("0", "0"), "input accepted\n", nullptr,
       forced({{0, {{0, Curve(kRamp)}}}})},
      {"ForceLocalCurve", with_cell("11", "11"), "input accepted\n", nullptr,
       forced({{11, {{11, Curve(kRamp)}}}})},
      {"ForceLocalCurve", with_cell("12", "0"), "row out of range\n", nullptr, forced({})},
      {"ForceLocalCurve", with_cell("-1", "0"), "row out of range\n", nullptr, forced({})},
      {"ForceLocalCurve", with_cell("0", "12"), "col out of range\n", nullptr, forced({})},
      // The row is tested before the points are read.
      {"ForceLocalCurve", {"12", "0", "x"}, "row out of range\n", nullptr, forced({})},
      {"ForceLocalCurve",
       {"0", "0", "0", "0"},
       "expect: 0 y_first ... 1 y_last\n",
       nullptr,
       forced({})},
      {"ForceLocalCurve", with_cell("4", "0"), "row out of range\n", small_grid, forced({})},
      {"ForceLocalCurve", with_cell("3", "3"), "col out of range\n", small_grid, forced({})},
      {"ForceLocalCurve", with_cell("3", "2"), "input accepted\n", small_grid,
       forced({{3, {{2, Curve(kRamp)}}}})},
      {"ForceLocalCurve", with_cell("12", "0"), "row out of range\n", oversized_grid, forced({})},
      {"ForceLocalCurve", with_cell("0", "15"), "col out of range\n", oversized_grid, forced({})},
      {"ForceLocalCurve", with_cell("r", "0"), "invalid row [r]: not a number\n", nullptr,
       forced({})},
      {"ForceLocalCurve", {"0"}, "params: row col ...\n", nullptr, forced({})},
      {"ClearForceLocalCurve", {}, "force local curve updated\n", two_cells, forced({})},
      {"ClearForceLocalCurve",
       {"1"},
       "force local curve updated\n",
       two_cells,
       forced({{3, {{4, Curve(kBent)}}}})},
      {"ClearForceLocalCurve",
       {"1", "2", "extra"},
       "force local curve updated\n",
       two_cells,
       forced({{1, {}}, {3, {{4, Curve(kBent)}}}})},
      {"ClearForceLocalCurve", {"5"}, "force local curve updated\n", two_cells, forced(both)},
      {"ClearForceLocalCurve", {"5", "5"}, "force local curve updated\n", two_cells, forced(both)},
      {"ClearForceLocalCurve", {"12"}, "row out of range\n", two_cells, forced(both)},
      {"ClearForceLocalCurve", {"1", "12"}, "col out of range\n", two_cells, forced(both)},
      {"ClearForceLocalCurve",
       {"1.0"},
       "invalid row [1.0]: not a number\n",
       two_cells,
       forced(both)},
      {"DumpForceLocalCurve", {}, "[1 2] [3 4] ", two_cells, nullptr},
      {"DumpForceLocalCurve", {}, "", nullptr, nullptr},
      {"DumpForceLocalCurve", {"3", "4"}, CurveText(Curve(kBent)), two_cells, nullptr},
      {"DumpForceLocalCurve", {"0", "0"}, "", two_cells, nullptr},
      {"DumpForceLocalCurve", {"1"}, "param: [row col]\n", two_cells, nullptr},
      {"DumpForceLocalCurve", {"1", "2", "3"}, "param: [row col]\n", two_cells, nullptr},
      {"DumpForceLocalCurve", {"12", "0"}, "row out of range\n", two_cells, nullptr},
      {"DumpLocalCurve", {"0"}, "param: row col\n", nullptr, nullptr},
      {"DumpLocalCurve", {"0", "0"}, "", nullptr, nullptr},
      {"DumpLocalCurve", {"0", "12"}, "col out of range\n", nullptr, nullptr},
  });
}

TEST(LtmRenderingCommands, DumpLocalCurveReadsTheCellOfTheGrid) {
  TavoLtmRenderingConfig config;
  config.GridRows() = 2;
  config.GridCols() = 3;
  // Bound by reference, as filling a copy would leave the configuration's own curves untouched.
  auto& curves = config.GetAfComputer().local_curves;
  curves.assign(6, algo::ToneMappingCurve());
  // Cells are stored row by row, so cell 1 2 is index 1 * 3 + 2 = 5. The width is the configured
  // column count; using 12 would give 14, past the six curves.
  curves[1 * 3 + 2] = Curve(kBent);
  EXPECT_EQ(config.TakeDebugAction("render", "", "DumpLocalCurve", {"1", "2"}, nullptr),
            CurveText(Curve(kBent)));
  EXPECT_EQ(config.TakeDebugAction("render", "", "DumpLocalCurve", {"2", "0"}, nullptr),
            "row out of range\n");
}

TEST(LtmRenderingCommands, TreeReachesTheTuningData) {
  TavoLtmRenderingConfig config;
  EXPECT_EQ(config.TakeDebugAction("render", "", "List", {}, nullptr), "render:{td:{} }\n");
  EXPECT_EQ(config.TakeDebugAction("render", "", "Action", {}, nullptr),
            "actions:[Action ClearForceLocalCurve ClearForceSrCurve Dump DumpForceLocalCurve "
            "DumpForceSrCurve DumpLocalCurve FilterWeight ForceLocalCurve ForceLumeAve "
            "ForceSrCurve List ]\n");
  // The second argument is a path below the named node, and an empty one means the node itself.
  // Changing a value in the tuning data sets its dirty flag, unlike the commands run through
  // RunTable.
  EXPECT_EQ(config.TakeDebugAction("render", "td", "Enable", {"0"}, nullptr), "enable:0\n");
  EXPECT_TRUE(config.TuningData().IsDirty());
  // Index 0 in the path is the default mode, which the lookup by Mode::kDefault below confirms.
  EXPECT_EQ(
      config.TakeDebugAction("render", "td.tuning_data[0].local", "HistOffset", {"7"}, nullptr),
      "hist_offset:7\n");
  EXPECT_EQ(config.TuningData().Modes().at(TavoLtmTuningData::Mode::kDefault).local.hist_offset,
            7u);
  const std::string dump = config.TakeDebugAction("render", "", "Dump", {}, nullptr);
  // rfind with position 0 is a prefix test: it gives 0 on a match and npos otherwise.
  EXPECT_EQ(dump.rfind("render:{\n  enable:", 0), 0u) << dump;
  const size_t td = dump.find("  td:{\n");
  // Ends the test on failure, because substr with npos would throw std::out_of_range.
  ASSERT_NE(td, std::string::npos) << dump;
  // Compares the dump from td to its end, so the rendering fields printed before it are not fixed
  // by this string. enable:0, dirty:1 and hist_offset:7 result from the two commands above, while
  // n/a stands for values that were not set.
  EXPECT_EQ(dump.substr(td),
            "  td:{\n"
            "    panel:EMPTY enable:0 dirty:1 sel_mode:default desc:EMPTY\n"
            "    tuning_data:[\n"
            "      default:{\n"
            "        enable_local_curve:n/a\n"
            "        enable_sr_curve:n/a\n"
            "        local:{\n"
            "          enable_hist_offset:n/a\n"
            "          hist_offset:7\n"
            "          enable_hist_redistribution:n/a\n"
            "          hist_redistribution_ratio:n/a\n"
            "          enable_affine_grid_spatial_smooth:n/a\n"
            "          intensities:{\n"
            "          }\n"
            "        }\n"
            "        global:[\n"
            "        ] /* global */\n"
            "      }\n"
            "    ] /* tuning_data */\n"
            "  }\n"
            "}\n");
}

}  // namespace
}  // namespace lumetra::tavo
