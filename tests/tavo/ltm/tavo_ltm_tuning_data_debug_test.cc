/*
 * Drives TavoLtmTuningData through its text commands and compares the reply, the dirty flag and
 * the resulting state. In the command tables RunTable gives every row a fresh object, runs an
 * optional setup, clears the dirty flag, sends one command and then inspects the object. The file
 * tests fill a tuning with commands, save or load it in a temporary directory and compare the
 * modes and description. Lux and nits are given as decimal text but are map keys in thousandths,
 * so the commands say 100 where the checks look up 100000.
 */
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "common/calibration_pb_storage.h"
#include "support/log_capture.h"
#include "support/panel_fixture.h"
#include "support/temp_dir.h"
#include "tavo/ltm/tavo_ltm_tuning_data.h"

namespace lumetra::tavo {
namespace {

using Args = std::vector<std::string>;
using Mode = TavoLtmTuningData::Mode;
using TuningData = TavoLtmTuningData::TuningData;

// An empty selector addresses the tuning data itself; a dotted or indexed one such as
// "tuning_data.default.local" walks down to a mode, a row or its parameters. Errors come back as
// reply text too, so a setup that drops the result does not notice a command that was refused.
std::string Cmd(TavoLtmTuningData& td, const std::string& selector, const std::string& action,
                const Args& args = {}) {
  return td.TakeDebugAction("td", selector, action, args, nullptr);
}

// A copy of the mode's tuning; a new one when the mode is absent.
TuningData ModeOf(const TavoLtmTuningData& td, Mode mode) {
  // One local map serves both find() and end(), so the two iterators belong to the same container.
  const auto modes = td.Modes();
  auto it = modes.find(mode);
  // An absent mode and a freshly reset one give equal results here. A check that must tell them
  // apart has to count the key in Modes().
  return it == modes.end() ? TuningData() : it->second;
}

TuningData Default(const TavoLtmTuningData& td) { return ModeOf(td, Mode::kDefault); }

// The 29 arguments of "AddGlobalSrCurve": lux, thresholds, then the 24
// points 0.01, 0.02, ...
Args SrCurveArgs(const std::string& lux, const std::array<std::string, 4>& thresholds) {
  // That is 1 lux + 4 thresholds + 24 points. The points fill six groups of four in order: 0.01 to
  // 0.04 is lowlight x, 0.05 to 0.08 lowlight y, then normal x and y, then highlight x and y. Each
  // value therefore tells which group and position it came from.
  Args a = {lux};
  a.insert(a.end(), thresholds.begin(), thresholds.end());
  // The divisor must be a floating-point number: with 100 the integer division would make all 24
  // points zero.
  for (int i = 1; i <= 24; ++i) a.push_back(std::to_string(i / 100.0));
  return a;
}

// One command with its expected outcome. The reply is compared whole, so a trailing newline, or
// the lack of one, is part of the expectation.
struct Case {
  std::string selector;
  std::string action;
  Args args;
  std::string reply;
  bool dirty;  // the tuning is marked changed afterwards
  // Commands that bring the object into the state the row needs. Whatever they do to the dirty
  // flag is cleared before the tested command runs.
  std::function<void(TavoLtmTuningData&)> setup = nullptr;
  // Runs last, after the reply and the dirty flag are compared, so it may send further commands
  // without disturbing those two results.
  std::function<void(TavoLtmTuningData&)> check = nullptr;
};

void RunTable(const std::vector<Case>& cases) {
  for (const Case& c : cases) {
    SCOPED_TRACE(c.selector + " " + c.action + " " + testing::PrintToString(c.args));
    // A new object for each row keeps rows independent: they can be reordered or removed without
    // changing what the others see.
    TavoLtmTuningData td;
    if (c.setup) {
      c.setup(td);
      // Setup commands usually mark the tuning changed. Without this reset a row expecting `dirty`
      // false would fail, and one expecting true would pass even if its own command reported
      // nothing.
      Cmd(td, "", "DirtyFlag", {"0"});
    }
    EXPECT_EQ(Cmd(td, c.selector, c.action, c.args), c.reply);
    EXPECT_EQ(td.IsDirty(), c.dirty);
    if (c.check) c.check(td);
  }
}

// Cuts the frame off a brief dump and returns the line of state inside. The frame is 7 characters
// in front and 3 behind, so a dump of 50 characters yields 40. The lengths are subtracted without
// comparing the text, so the dump must have this form.
std::string StateOf(TavoLtmTuningData& td) {
  const std::string dump = Cmd(td, "", "Dump", {"-brief"});
  return dump.substr(std::string("td:{\n  ").size(),
                     dump.size() - std::string("td:{\n  ").size() - std::string("\n}\n").size());
}

// Resetting a mode that has no entry creates one, which makes "hdr" the second mode beside the
// default one.
void WithHdr(TavoLtmTuningData& td) { Cmd(td, "", "ResetModeData", {"hdr"}); }

TEST(LtmTuningCommands, SwitchesModesAndDescription) {
  // Builds a check from an expected state line. The inner lambda copies the string because it runs
  // later, from the table, when the parameter of the outer one is gone.
  auto state = [](const std::string& expected) {
    return [expected](TavoLtmTuningData& td) { EXPECT_EQ(StateOf(td), expected); };
  };
  // Gives the default mode both a switch and an intensity row, so the reset that follows has
  // something to remove.
  auto with_data = [](TavoLtmTuningData& td) {
    Cmd(td, "tuning_data.default", "EnableSrCurve", {"1"});
    Cmd(td, "tuning_data.default", "AddGlobalIntensity", {"100", "200", "0.5"});
  };
  auto default_is_new = [](TavoLtmTuningData& td) { EXPECT_EQ(Default(td), TuningData()); };
  // A command without arguments reads the value and leaves the flag alone, while writing sets it
  // even if the value stays the same, as "Enable 1" does on a new object. "true" counts as 0. Mode
  // names are case-sensitive: "hdr" and "AOD" are known, "HDR" and "aod" are not. "Desc" keeps its
  // first argument, drops "c", and does not mark the tuning changed.
  RunTable({
      {"", "Enable", {}, "enable:1\n", false},
      {"", "Enable", {"0"}, "enable:0\n", true},
      {"", "Enable", {"true"}, "enable:0\n", true},
      {"", "Enable", {"1"}, "enable:1\n", true},
      {"", "DirtyFlag", {}, "dirty flag:0\n", false},
      {"", "DirtyFlag", {"1"}, "dirty flag:1\n", true},
      {"", "ActivateMode", {}, "current mode:default\n", false},
      {"",
       "ActivateMode",
       {"hdr"},
       "current mode:hdr\n",
       true,
       nullptr,
       [](TavoLtmTuningData& td) {
         // The mode is active although the map has no entry for it.
         EXPECT_EQ(td.Modes().count(Mode::kHdr), 0u);
         // Asking again shows that the choice was stored and not just echoed in the first reply.
         EXPECT_EQ(Cmd(td, "", "ActivateMode"), "current mode:hdr\n");
       }},
      {"", "ActivateMode", {"HDR"}, "invalid mode\n", false},
      {"", "ActivateMode", {"Invalid"}, "invalid mode\n", false},
      {"",
       "ResetModeData",
       {},
       "reset tuning data for mode:default\n",
       true,
       with_data,
       default_is_new},
      {"",
       "ResetModeData",
       {"AOD"},
       "reset tuning data for mode:AOD\n",
       true,
       nullptr,
       [](TavoLtmTuningData& td) { EXPECT_EQ(td.Modes().count(Mode::kAod), 1u); }},
      {"", "ResetModeData", {"aod"}, "invalid mode\n", false},
      {"", "Desc", {}, "\n", false},
      {"",
       "Desc",
       {"a b", "c"},
       "a b\n",
       false,
       nullptr,
       state("panel:EMPTY enable:1 dirty:0 sel_mode:default desc:a\\ b")},
      {"", "Save", {}, "params: pathname [--text]\n", false},
      {"", "Load", {}, "param: pathname [--text]\n", false},
  });
}

TEST(LtmTuningCommands, ForcedValues) {
  auto state = [](const std::string& expected) {
    return [expected](TavoLtmTuningData& td) { EXPECT_EQ(StateOf(td), expected); };
  };
  // The state line for a changed tuning without forced values. Forced values follow it when set,
  // in the fixed order lux, nits, local, global; `clean` is the same line for a command that was
  // refused.
  const std::string base = "panel:EMPTY enable:1 dirty:1 sel_mode:default desc:EMPTY";
  const std::string clean = "panel:EMPTY enable:1 dirty:0 sel_mode:default desc:EMPTY";
  // Forces all four values, so a row that clears one of them also shows that the other three stay.
  auto forced_all = [](TavoLtmTuningData& td) {
    Cmd(td, "", "ForceLux", {"100"});
    Cmd(td, "", "ForceNits", {"0.35"});
    Cmd(td, "", "ForceLocalIntensity", {"0.5"});
    Cmd(td, "", "ForceGlobalIntensity", {"1"});
  };
  // An out-of-range number is a valid way to stop forcing: intensities outside 0 to 1, such as 1.5
  // or -0.1, and negative lux or nits clear the value and mark the tuning changed. Zero is a real
  // forced value. Text that is no finite float is refused instead and leaves the old value; 1e39
  // is refused because the largest float is about 3.4e38.
  RunTable({
      {"", "ForceLocalIntensity", {}, "force_local_intensity:n/a\n", false},
      {"",
       "ForceLocalIntensity",
       {"0.5"},
       "force_local_intensity:0.500000\n",
       true,
       nullptr,
       state(base + " force_local_intensity:0.5")},
      {"",
       "ForceLocalIntensity",
       {"1.5"},
       "force_local_intensity:n/a\n",
       true,
       forced_all,
       state(base + " force_lux:100 force_nits:0.35 force_global_intensity:1")},
      {"",
       "ForceGlobalIntensity",
       {"-0.1"},
       "force_global_intensity:n/a\n",
       true,
       forced_all,
       state(base + " force_lux:100 force_nits:0.35 force_local_intensity:0.5")},
      {"", "ForceGlobalIntensity", {"0"}, "force_global_intensity:0.000000\n", true},
      {"", "ForceLux", {}, "use system lux\n", false},
      {"",
       "ForceLux",
       {"-1"},
       "use system lux\n",
       true,
       forced_all,
       state(base + " force_nits:0.35 force_local_intensity:0.5 force_global_intensity:1")},
      {"", "ForceLux", {"0"}, "lux set to 0.000000\n", true, nullptr, state(base + " force_lux:0")},
      {"",
       "ForceLux",
       {"1e6"},
       "lux set to 1000000.000000\n",
       true,
       nullptr,
       state(base + " force_lux:1e+06")},
      {"", "ForceNits", {}, "nits set to 0.350000\n", false, forced_all},
      {"", "ForceNits", {"-5"}, "use system nits\n", true},
      // Strict numbers: atof would have forced 0 lux or a NaN intensity.
      {"",
       "ForceLux",
       {"bright"},
       "invalid lux [bright]: not a number\n",
       false,
       forced_all,
       state(clean + " force_lux:100 force_nits:0.35 force_local_intensity:0.5 "
                     "force_global_intensity:1")},
      {"", "ForceNits", {"1e39"}, "invalid nits [1e39]: out of range\n", false},
      {"", "ForceLocalIntensity", {"nan"}, "invalid intensity [nan]: not a number\n", false},
      {"", "ForceGlobalIntensity", {"inf"}, "invalid intensity [inf]: not finite\n", false},
  });
}

TEST(LtmTuningCommands, ModeContainer) {
  // A child can be picked by name, as in ".hdr" or "[hdr]", or by its position in the list, as in
  // "[1]". With "hdr" added, position 1 is that mode; without it the same selector is past the
  // end. Names must match in case.
  RunTable({
      {"tuning_data", "List", {}, "tuning_data[default,]", false},
      {"tuning_data", "List", {}, "tuning_data[default,hdr,]", false, WithHdr},
      {"tuning_data[1]", "EnableSrCurve", {}, "enable_sr_curve:n/a\n", false, WithHdr},
      {"tuning_data[hdr]",
       "EnableSrCurve",
       {"1"},
       "enable_sr_curve:1\n",
       true,
       WithHdr,
       [](TavoLtmTuningData& td) {
         // Both modes are read, so a selector that reached the wrong one would show up here.
         EXPECT_EQ(ModeOf(td, Mode::kHdr).enable_sr_curve, true);
         EXPECT_EQ(Default(td).enable_sr_curve, std::nullopt);
       }},
      {"tuning_data[1]", "List", {}, "1 exceeding size of tuning_data", false},
      {"tuning_data.hdr", "List", {}, "key hdr not found in tuning_data", false},
      {"tuning_data.HDR", "List", {}, "key HDR not found in tuning_data", false, WithHdr},
      {"tuning_data", "Dump", {}, "action Dump not support on container tuning_data", false},
      {"tuning_data.default", "List", {}, "default:{local:{} global:[] }\n", false},
      {"tuning_data.default.global.100",
       "List",
       {},
       "100:{sr_params:{} }\n",
       false,
       [](TavoLtmTuningData& td) {
         // Removing a curve from a lux that has no row creates the row and leaves it empty, which
         // is what this row needs to have a target at 100.
         Cmd(td, "tuning_data.default", "RemoveGlobalSrCurve", {"100"});
       }},
  });
}

TEST(LtmTuningModeCommands, IntensitiesTable) {
  using Intensities = std::map<uint32_t, float>;
  // Compares the intensities of all rows, including rows without any, so an unexpected empty row
  // fails the check. Curve parameters are left out of the comparison.
  auto global_rows = [](std::map<uint32_t, Intensities> expected) {
    return [expected](TavoLtmTuningData& td) {
      std::map<uint32_t, Intensities> rows;
      for (const auto& [lux, row] : Default(td).global) rows[lux] = row.intensities;
      EXPECT_EQ(rows, expected);
    };
  };
  auto local_rows = [](std::map<uint32_t, Intensities> expected) {
    return
        [expected](TavoLtmTuningData& td) { EXPECT_EQ(Default(td).local.intensities, expected); };
  };
  // The global and local tables share lux and nits but differ in their intensities (0.5 and 0.7
  // against 0.25 and 0.75), so a command that touched the wrong table would be noticed.
  auto preset = [](TavoLtmTuningData& td) {
    Cmd(td, "tuning_data.default", "AddGlobalIntensity", {"100", "200", "0.5", "300", "0.7"});
    Cmd(td, "tuning_data.default", "AddLocalIntensity", {"100", "200", "0.25", "300", "0.75"});
  };
  const std::string m = "tuning_data.default";
  // Lux 100 with nits 200 and 300 becomes key 100000 with the inner keys 200000 and 300000.
  const std::map<uint32_t, Intensities> two = {{100000, {{200000, 0.5f}, {300000, 0.7f}}}};
  const std::map<uint32_t, Intensities> two_local = {{100000, {{200000, 0.25f}, {300000, 0.75f}}}};
  // Adding merges into a row: 0.9 at 200 nits replaces 0.5 and leaves the entry at 300. In {"0.5",
  // "-2", "3"} lux becomes key 500, the negative nits become 0, and intensity 3 is stored as
  // given. A lux alone adds no row. Removing with a lux alone empties the row but keeps it,
  // unknown nits such as 250 are ignored, and an unknown lux gains an empty row.
  RunTable({
      {m, "AddGlobalIntensity", {"100"}, "intensity added\n", true, nullptr, global_rows({})},
      {m,
       "AddGlobalIntensity",
       {"100", "200", "0.5", "300", "0.7"},
       "intensity added\n",
       true,
       nullptr,
       global_rows(two)},
      {m,
       "AddGlobalIntensity",
       {"100", "200", "0.9"},
       "intensity added\n",
       true,
       preset,
       global_rows({{100000, {{200000, 0.9f}, {300000, 0.7f}}}})},
      {m,
       "AddGlobalIntensity",
       {"0.5", "-2", "3"},
       "intensity added\n",
       true,
       nullptr,
       global_rows({{500, {{0, 3.0f}}}})},
      {m, "AddGlobalIntensity", {}, "params: lux nit0 intensity0 nit1 intensity 1 ...\n", false},
      {m, "AddGlobalIntensity", {"100", "200"}, "must specify pair of [nits, intensity]\n", false},
      // Every number is read before anything is stored.
      {m,
       "AddGlobalIntensity",
       {"100", "200", "0.5", "300", "nan"},
       "invalid intensity [nan]: not a number\n",
       false,
       nullptr,
       global_rows({})},
      {m,
       "AddGlobalIntensity",
       {"lux", "200", "0.5"},
       "invalid lux [lux]: not a number\n",
       false,
       nullptr,
       global_rows({})},
      {m,
       "RemoveGlobalIntensity",
       {"100"},
       "global intensity updated\n",
       true,
       preset,
       global_rows({{100000, {}}})},
      {m,
       "RemoveGlobalIntensity",
       {"100", "200", "250"},
       "global intensity updated\n",
       true,
       preset,
       global_rows({{100000, {{300000, 0.7f}}}})},
      {m,
       "RemoveGlobalIntensity",
       {"50"},
       "global intensity updated\n",
       true,
       preset,
       [](TavoLtmTuningData& td) {
         // The listing shows that the removal added row 50 beside the existing row 100.
         EXPECT_EQ(Cmd(td, "tuning_data.default.global", "List"), "global[50,100,]");
       }},
      {m, "RemoveGlobalIntensity", {}, "params: lux [nit0 [nit1 ...]]", false},
      {m,
       "RemoveGlobalIntensity",
       {"100", "x"},
       "invalid nits [x]: not a number\n",
       false,
       preset,
       global_rows(two)},
      {m, "AddLocalIntensity", {"100"}, "local intensity added\n", true, nullptr, local_rows({})},
      {m,
       "AddLocalIntensity",
       {"100", "200", "0.25", "300", "0.75"},
       "local intensity added\n",
       true,
       nullptr,
       local_rows(two_local)},
      {m, "AddLocalIntensity", {}, "params: lux nit0 intensity0, nit1 intensity 1 ...\n", false},
      {m,
       "AddLocalIntensity",
       {"1", "2", "3", "4"},
       "must specify pair of [nits, intensity]\n",
       false},
      {m,
       "RemoveLocalIntensity",
       {"100"},
       "local intensity updated\n",
       true,
       preset,
       local_rows({{100000, {}}})},
      {m,
       "RemoveLocalIntensity",
       {"100", "300"},
       "local intensity updated\n",
       true,
       preset,
       local_rows({{100000, {{200000, 0.25f}}}})},
      {m,
       "RemoveLocalIntensity",
       {"7"},
       "local intensity updated\n",
       true,
       preset,
       local_rows({{7000, {}}, {100000, {{200000, 0.25f}, {300000, 0.75f}}}})},
      {m, "RemoveLocalIntensity", {}, "params: lux [nit0 [nit1 ...]]\n", false},
  });
}

TEST(LtmTuningModeCommands, SrCurvesAndSwitchesTable) {
  const std::string m = "tuning_data.default";
  // Gives nullopt both for a missing row and for a row without parameters. A check that depends on
  // the difference has to look at the row itself as well.
  auto sr_of = [](TavoLtmTuningData& td, uint32_t key) {
    const auto global = Default(td).global;
    auto it = global.find(key);
    return it == global.end() ? std::nullopt : it->second.sr_params;
  };
  auto with_curve = [m](TavoLtmTuningData& td) {
    Cmd(td, m, "AddGlobalSrCurve", SrCurveArgs("100", {"1", "2", "3", "4"}));
  };
  const std::string usage =
      "params: lux i0 ... i3 f0 .. f23\n4 ints for apl_threshold, 4 floats for lowlight_x, 4 "
      "floats for lowlight_y then repeat floats for normal_x, normal_y, highlight_x and "
      "highlight_y\n";
  // The reply expected for thresholds -5, 70000, 7 and 65536: they are limited to 0 through 65536,
  // so the first becomes 0 and the second 65536. The points appear in argument order, four to a
  // group.
  const std::string state =
      "sr_apl_threshold:[0 65536 7 65536 ] sr_lowlight_x:[0.01 0.02 0.03 0.04 ] "
      "sr_lowlight_y:[0.05 0.06 0.07 0.08 ] sr_normal_x:[0.09 0.1 0.11 0.12 ] "
      "sr_normal_y:[0.13 0.14 0.15 0.16 ] sr_highlight_x:[0.17 0.18 0.19 0.2 ] "
      "sr_highlight_y:[0.21 0.22 0.23 0.24 ]\n";
  // 28 arguments are one short of the required 29 and bring the usage text. Thresholds are whole
  // numbers, so "3.5" is refused, and the name threshold2 in the reply counts from zero. The
  // histogram offset has the same limits as the thresholds: 70000 becomes 65536 and -3 becomes 0.
  // A switch given "yes" is turned off, not refused.
  RunTable({
      {m, "AddGlobalSrCurve", SrCurveArgs("100", {"-5", "70000", "7", "65536"}), state, true,
       nullptr,
       [&](TavoLtmTuningData& td) {
         const auto p = sr_of(td, 100000);
         ASSERT_TRUE(p.has_value());
         EXPECT_EQ(p->sr_apl_threshold, (std::array<uint32_t, 4>{0, 65536, 7, 65536}));
         EXPECT_EQ(p->sr_normal_x, (std::array<float, 4>{0.09f, 0.1f, 0.11f, 0.12f}));
         EXPECT_EQ(p->sr_highlight_y, (std::array<float, 4>{0.21f, 0.22f, 0.23f, 0.24f}));
       }},
      {m, "AddGlobalSrCurve", Args(28, "1"), usage, false},
      {m, "AddGlobalSrCurve", SrCurveArgs("100", {"1", "2", "3.5", "4"}),
       "invalid threshold2 [3.5]: not a number\n", false, nullptr,
       [&](TavoLtmTuningData& td) { EXPECT_TRUE(Default(td).global.empty()); }},
      {m,
       "RemoveGlobalSrCurve",
       {"100"},
       "global sr curve updated\n",
       true,
       with_curve,
       [&](TavoLtmTuningData& td) {
         // The row has to remain after its curve is removed; checking the parameters alone would
         // also pass if the whole row had gone.
         EXPECT_EQ(Default(td).global.count(100000), 1u);
         EXPECT_FALSE(sr_of(td, 100000).has_value());
       }},
      {m, "RemoveGlobalSrCurve", {}, "params: lux\n", false},
      {m, "RemoveGlobalSrCurve", {"1", "2"}, "params: lux\n", false},
      {m, "EnableLocalCurve", {"1"}, "enable_local_curve:1\n", true},
      {m, "EnableLocalCurve", {"yes"}, "enable_local_curve:0\n", true},
      {m, "EnableLocalCurve", {}, "enable_local_curve:n/a\n", false},
      {m, "EnableSrCurve", {}, "enable_sr_curve:n/a\n", false},
      {m + ".local", "EnableHistOffset", {"1"}, "enable_hist_offset:1\n", true},
      {m + ".local", "HistOffset", {"70000"}, "hist_offset:65536\n", true},
      {m + ".local", "HistOffset", {"-3"}, "hist_offset:0\n", true},
      {m + ".local", "HistOffset", {}, "hist_offset:n/a\n", false},
      {m + ".local", "HistOffset", {"12abc"}, "invalid hist_offset [12abc]: not a number\n", false},
      {m + ".local", "EnableHistRedist", {"0"}, "enable_hist_redistribution:0\n", true},
      {m + ".local", "HistRedist", {"40"}, "hist_redistribution_ratio:40\n", true},
      {m + ".local", "EnableAfSmooth", {"1"}, "enable_affine_grid_spatial_smooth:1\n", true},
      {m + ".local", "EnableAfSmooth", {}, "enable_affine_grid_spatial_smooth:n/a\n", false},
  });
}

TEST(LtmTuningModeCommands, SrParamsTable) {
  // The path names the row by its lux as printed, 100, although the map key is 100000.
  const std::string sr = "tuning_data.default.global.100.sr_params";
  auto with_curve = [](TavoLtmTuningData& td) {
    Cmd(td, "tuning_data.default", "AddGlobalSrCurve", SrCurveArgs("100", {"1", "2", "3", "4"}));
  };
  // Needs a row at lux 100 that has a curve: at() throws for a missing row, and dereferencing an
  // empty optional is undefined. Rows using it therefore set up with with_curve.
  auto params = [](TavoLtmTuningData& td) { return *Default(td).global.at(100000).sr_params; };
  RunTable({
      {sr,
       "UpdateLowLightX",
       {"1.5", "-0.2", "0.3", "0.4"},
       "config updated\n",
       true,
       with_curve,
       [&](TavoLtmTuningData& td) {
         // Points are limited to 0 through 1, so 1.5 becomes 1 and -0.2 becomes 0, while the
         // values in between are kept.
         EXPECT_EQ(params(td).sr_lowlight_x, (std::array<float, 4>{1, 0, 0.3f, 0.4f}));
       }},
      // The change is reported before the arguments are checked.
      {sr,
       "UpdateLowLightX",
       {"0.1", "0.2", "0.3"},
       "invalid input, need 4 numbers\n",
       true,
       with_curve,
       [&](TavoLtmTuningData& td) {
         // The old points 0.01 to 0.04 remain although the tuning is marked changed, so the dirty
         // flag alone does not prove that a value differs.
         EXPECT_EQ(params(td).sr_lowlight_x, (std::array<float, 4>{0.01f, 0.02f, 0.03f, 0.04f}));
       }},
      {sr,
       "UpdateHighLightY",
       {"0", "nan", "1", "1"},
       "invalid point1 [nan]: not a number\n",
       true,
       with_curve,
       [&](TavoLtmTuningData& td) {
         // The first argument, 0, is valid but is not stored either: all four numbers have to be
         // read before the group is replaced.
         EXPECT_EQ(params(td).sr_highlight_y, (std::array<float, 4>{0.21f, 0.22f, 0.23f, 0.24f}));
       }},
      {sr,
       "UpdateNormalY",
       {"0", "0.25", "0.5", "1"},
       "config updated\n",
       true,
       with_curve,
       [&](TavoLtmTuningData& td) {
         EXPECT_EQ(params(td).sr_normal_y, (std::array<float, 4>{0, 0.25f, 0.5f, 1}));
       }},
      {sr,
       "UpdateAplThresholds",
       {"-1", "10", "100", "99999"},
       "config updated\n",
       true,
       with_curve,
       [&](TavoLtmTuningData& td) {
         // The thresholds follow the same limits as when a curve is added: -1 becomes 0 and 99999
         // becomes 65536.
         EXPECT_EQ(params(td).sr_apl_threshold, (std::array<uint32_t, 4>{0, 10, 100, 65536}));
       }},
      {sr, "UpdateAplThresholds", {"1"}, "invalid input, need 4 numbers\n", true, with_curve},
      {"tuning_data.default.global.100", "List", {}, "100:{sr_params:{} }\n", false, with_curve},
      {"tuning_data.default.global.100",
       "Dump",
       {"-brief"},
       "100:{\n  intensities:[]\n}\n",
       false,
       with_curve},
      {sr,
       "Dump",
       {},
       "sr_params:{\n  sr_apl_threshold:[1 2 3 4 ] sr_lowlight_x:[0.01 0.02 0.03 0.04 ] "
       "sr_lowlight_y:[0.05 0.06 0.07 0.08 ] sr_normal_x:[0.09 0.1 0.11 0.12 ] "
       "sr_normal_y:[0.13 0.14 0.15 0.16 ] sr_highlight_x:[0.17 0.18 0.19 0.2 ] "
       "sr_highlight_y:[0.21 0.22 0.23 0.24 ]\n}\n",
       false,
       with_curve},
      {"tuning_data.default.global.100.sr_params",
       "List",
       {},
       "sr_params not found",
       false,
       [](TavoLtmTuningData& td) {
         // Creates the row without a curve, so the path gets as far as row 100 and fails at its
         // last step.
         Cmd(td, "tuning_data.default", "RemoveGlobalIntensity", {"100"});
       }},
      // A key that is not a number names no row (atof would have read it
      // as lux 0).
      {"tuning_data.default.global.abc",
       "List",
       {},
       "key abc not found in global",
       false,
       [](TavoLtmTuningData& td) {
         // A row at lux 0 has to exist here: if "abc" were read as zero, the lookup would find
         // this row and the expected error would not appear.
         Cmd(td, "tuning_data.default", "AddGlobalIntensity", {"0", "100", "1"});
       }},
      {"tuning_data.default.global.0",
       "List",
       {},
       "0:{sr_params:{} }\n",
       false,
       [](TavoLtmTuningData& td) {
         // The same row as in the case before, now reached by its proper name, which shows that it
         // can be found at all.
         Cmd(td, "tuning_data.default", "AddGlobalIntensity", {"0", "100", "1"});
       }},
  });
}

// Rows are listed under their lux printed with six significant digits and
// found again within one thousandth of a lux.
TEST(LtmTuningModeCommands, GlobalRowsInDumps) {
  TavoLtmTuningData td;
  const std::string m = "tuning_data.default";
  // Six digits turn 1000.001 into "1000", close enough to find the row again. The next row,
  // 1234.567, prints as "1234.57", which is 0.003 away and too far.
  Cmd(td, m, "AddGlobalIntensity", {"1000.001", "100", "0.5"});
  Cmd(td, m, "AddGlobalIntensity", {"1234.567", "100", "0.25"});
  Cmd(td, m, "AddLocalIntensity", {"50", "100.5", "0.75", "200", "1"});
  EXPECT_EQ(Cmd(td, m + ".global", "List"), "global[1000,1234.57,]");
  EXPECT_EQ(Cmd(td, m + ".global[0]", "List"), "1000:{sr_params:{} }\n");
  // Selecting by position also goes through the printed name, so the second row is listed but
  // cannot be reached by its index.
  EXPECT_EQ(Cmd(td, m + ".global[1]", "List"), "key 1234.57 not found in global");
  // "-spaces 2" indents the whole dump by two more spaces. Values that were not set print as n/a,
  // and the second global row appears as an empty pair of braces because its printed name does not
  // lead back to it.
  EXPECT_EQ(Cmd(td, m, "Dump", {"-spaces", "2"}),
            "  default:{\n"
            "    enable_local_curve:n/a\n"
            "    enable_sr_curve:n/a\n"
            "    local:{\n"
            "      enable_hist_offset:n/a\n"
            "      hist_offset:n/a\n"
            "      enable_hist_redistribution:n/a\n"
            "      hist_redistribution_ratio:n/a\n"
            "      enable_affine_grid_spatial_smooth:n/a\n"
            "      intensities:{\n"
            "        @50:[\n"
            "          @100.5:{nits:100.5 val:0.75} @200:{nits:200 val:1} \n"
            "        ]\n"
            "      }\n"
            "    }\n"
            "    global:[\n"
            "      1000:{\n"
            "        intensities:[@100:{nits:100 val:0.5} ]\n"
            "        sr_params:{}\n"
            "      }\n"
            "      1234.57:{}\n"
            "    ] /* global */\n"
            "  }\n");
}

// A command below the tuning data reports its change up to it, also when
// the mode object was replaced since its last command.
TEST(LtmTuningModeCommands, ChangesReachTheTuningDataAfterReload) {
  TavoLtmTuningData td;
  const std::string m = "tuning_data.default";
  EXPECT_EQ(Cmd(td, m + ".local", "HistOffset", {"3"}), "hist_offset:3\n");
  EXPECT_TRUE(td.IsDirty());
  // Without an argument this resets the active mode, here the default one, and so discards the
  // offset 3 set above.
  Cmd(td, "", "ResetModeData");
  // Clearing the flag after the reset makes sure that the last dirty check can be satisfied only
  // by the command sent to the new mode object.
  Cmd(td, "", "DirtyFlag", {"0"});
  EXPECT_EQ(Cmd(td, m + ".local", "HistOffset"), "hist_offset:n/a\n");
  EXPECT_EQ(Cmd(td, m + ".local", "HistOffset", {"4"}), "hist_offset:4\n");
  EXPECT_TRUE(td.IsDirty());
  EXPECT_EQ(Default(td).local.hist_offset, 4u);
}

// Provides a well-filled tuning and a directory for files. GoogleTest builds a new fixture for
// each test, so they share neither.
class LtmTuningFiles : public ::testing::Test {
 protected:
  // Two modes, rows with and without SR parameters, local values.
  void Populate(TavoLtmTuningData& td) {
    Cmd(td, "", "Desc", {"tuned by hand"});
    // The mode has to exist before the commands for it further down, which would otherwise find no
    // "hdr" and change nothing.
    Cmd(td, "", "ResetModeData", {"hdr"});
    const std::string d = "tuning_data.default";
    Cmd(td, d, "EnableLocalCurve", {"1"});
    // An explicit 0 differs from a switch that was not set, so a file has to keep on, off and
    // unset apart. The default mode uses on and off, while "hdr" leaves its local curve switch
    // unset.
    Cmd(td, d, "EnableSrCurve", {"0"});
    Cmd(td, d, "AddGlobalSrCurve", SrCurveArgs("100", {"10", "20", "30", "40"}));
    // This row has a curve and no intensities, row 30 has intensities and no curve, and row 100
    // has both. None is entirely empty: such a row is not written to a file, and the modes would
    // then differ after loading.
    Cmd(td, d, "AddGlobalSrCurve", SrCurveArgs("0.5", {"1", "2", "3", "4"}));
    Cmd(td, d, "AddGlobalIntensity", {"100", "200", "0.5", "1000", "0.9"});
    Cmd(td, d, "AddGlobalIntensity", {"30", "200", "0.25"});
    Cmd(td, d + ".local", "EnableHistOffset", {"1"});
    Cmd(td, d + ".local", "HistOffset", {"21"});
    Cmd(td, d + ".local", "HistRedist", {"30"});
    Cmd(td, d + ".local", "EnableAfSmooth", {"0"});
    Cmd(td, d, "AddLocalIntensity", {"10", "100", "0.5", "500", "0.75"});
    Cmd(td, "tuning_data.hdr", "EnableSrCurve", {"1"});
    Cmd(td, "tuning_data.hdr", "AddGlobalIntensity", {"5", "50", "1"});
  }

  test::TempDir dir_;
};

TEST_F(LtmTuningFiles, SaveThenLoadRoundTripsInBothForms) {
  TavoLtmTuningData source;
  Populate(source);
  for (const bool text : {true, false}) {
    SCOPED_TRACE(text ? "text" : "binary");
    const std::string path = dir_.File(text ? "td.txt" : "td.pb");
    // The same arguments serve "Save" and "Load", as both take a path and an optional "--text".
    Args save = {path};
    if (text) save.push_back("--text");
    EXPECT_EQ(Cmd(source, "", "Save", save), std::string("tuning data saved to ") +
                                                 (text ? "text" : "binary") + " file [" + path +
                                                 "]\n");
    TavoLtmTuningData loaded;
    EXPECT_EQ(Cmd(loaded, "", "Load", save), "successfully load config from [" + path + "]\n");
    EXPECT_EQ(loaded.Modes(), source.Modes());
    EXPECT_EQ(loaded.Description(), "tuned by hand");
    // A successful load counts as a change to the tuning, even on a new object.
    EXPECT_TRUE(loaded.IsDirty());
  }
}

// The lux and nits keys of the default mode's intensities, as text.
std::string IntensityKeys(const TavoLtmTuningData& td) {
  // Writes the integer keys as text, so a key that is off by one thousandth can be seen in the
  // failure message.
  std::string out;
  const TuningData d = Default(td);
  for (const auto& [lux, row] : d.global) {
    out += "global " + std::to_string(lux) + ":";
    for (const auto& [nits, v] : row.intensities) out += " " + std::to_string(nits);
    out += "\n";
  }
  for (const auto& [lux, row] : d.local.intensities) {
    out += "local " + std::to_string(lux) + ":";
    for (const auto& [nits, v] : row) out += " " + std::to_string(nits);
    out += "\n";
  }
  return out;
}

// Lux 0.251 and nits 1.004 as the keys 251 and 1004: written as 0.251f and
// 1.004f they would load as 250 and 1003 (0.251f is 0.250999987).
TEST_F(LtmTuningFiles, SaveThenLoadKeepsKeysWhoseThousandthsRoundDown) {
  TavoLtmTuningData source;
  // The inputs lie one float step above the wanted thousandths, so they give 251 and 1004 when cut
  // to whole thousandths. Plain "0.251" would become a float just below and give 250.
  Cmd(source, "tuning_data.default", "AddGlobalIntensity", {"0.25100002", "1.0040001", "0.5"});
  Cmd(source, "tuning_data.default", "AddLocalIntensity", {"2.0310001", "0.25100002", "0.75"});
  // Fixes the starting keys first. If these were already wrong, the comparison after loading could
  // pass without covering the case at all.
  ASSERT_EQ(IntensityKeys(source), "global 251: 1004\nlocal 2031: 251\n");
  for (const bool text : {true, false}) {
    SCOPED_TRACE(text ? "text" : "binary");
    Args save = {dir_.File(text ? "td.txt" : "td.pb")};
    if (text) save.push_back("--text");
    Cmd(source, "", "Save", save);
    TavoLtmTuningData loaded;
    Cmd(loaded, "", "Load", save);
    EXPECT_EQ(IntensityKeys(loaded), IntensityKeys(source));
    EXPECT_TRUE(loaded.Modes() == source.Modes());
  }
}

TEST_F(LtmTuningFiles, SavedFileContent) {
  TavoLtmTuningData td;
  // There is no such file; the call serves to give the tuning its panel name, which the saved
  // message must then contain.
  td.LoadColorData(dir_.File("none"), "panelA", false);
  Cmd(td, "tuning_data.default", "AddGlobalSrCurve", SrCurveArgs("100", {"1", "2", "3", "4"}));
  Cmd(td, "tuning_data.default", "AddGlobalIntensity", {"100", "200", "0.5"});
  // Creates an empty row at lux 30, which must not reach the file.
  Cmd(td, "tuning_data.default", "RemoveGlobalIntensity", {"30"});
  Cmd(td, "tuning_data.default.local", "HistOffset", {"21"});
  const std::string path = dir_.File("td.txt");
  Cmd(td, "", "Save", {path, "--text"});
  ::lumetra::tavo::ltm::proto::CorvoLtmTuningData message;
  // Parses the file straight into the message instead of using "Load", so a mistake that saving
  // and loading had in common would still be found.
  ASSERT_TRUE(proto::storage_internal::ParseText(test::ReadWholeFile(path), &message));
  EXPECT_EQ(message.panel_name(), "panelA");
  ASSERT_EQ(message.tuning_data().size(), 1u);
  const auto& m = message.tuning_data().at("default");
  EXPECT_EQ(m.enable_local_curve(), ltm::proto::NA);
  EXPECT_EQ(m.enable_sr_curve(), ltm::proto::NA);
  ASSERT_EQ(m.global().sr_curve_params_size(), 1);
  const auto& p = m.global().sr_curve_params(0);
  EXPECT_EQ(p.lux(), 100.0f);
  EXPECT_EQ(p.sr_apl_thresholds().d_size(), 4);
  // Each stored point pairs an x with a y from two argument groups: point 1 takes 0.02, the second
  // lowlight x, and 0.06, the second lowlight y.
  EXPECT_EQ(p.sr_lowlight().pt(1).x(), 0.02f);
  EXPECT_EQ(p.sr_lowlight().pt(1).y(), 0.06f);
  EXPECT_EQ(p.sr_highlight().pt(3).y(), 0.24f);
  // The row of lux 30 has neither parameters nor intensities: not written.
  ASSERT_EQ(m.global().intensities().d_size(), 1);
  EXPECT_EQ(m.global().intensities().d(0).nits(), 200.0f);
  // A separate flag tells a set number from an unset one. The offset was set to 21 and has its
  // flag; the redistribution ratio was not set and has none.
  EXPECT_TRUE(m.local().hist_offset_valid());
  EXPECT_EQ(m.local().hist_offset(), 21u);
  EXPECT_FALSE(m.local().hist_redistribution_raio_valid());
  EXPECT_TRUE(m.has_local() && m.local().has_intensities());

  TavoLtmTuningData loaded;
  Cmd(loaded, "", "Load", {path, "--text"});
  EXPECT_EQ(Default(loaded).global.count(30000), 0u);
}

TEST_F(LtmTuningFiles, FormIsTextOnlyForExactlyPathAndFlag) {
  TavoLtmTuningData td;
  Populate(td);
  const std::string path = dir_.File("td");
  // With a third argument the list is no longer exactly path and flag, so "--text" has no effect
  // and the binary form is written.
  EXPECT_EQ(Cmd(td, "", "Save", {path, "--text", "x"}),
            "tuning data saved to binary file [" + path + "]\n");
  TavoLtmTuningData loaded;
  EXPECT_EQ(Cmd(loaded, "", "Load", {path, "--text"}),
            "failed to parse text file [" + path + "]\n");
  // The failed load leaves the modes of a new object as they were.
  EXPECT_EQ(loaded.Modes(), TavoLtmTuningData().Modes());
  // An unknown flag also selects the binary form, which matches the file saved above.
  EXPECT_EQ(Cmd(loaded, "", "Load", {path, "--binary"}),
            "successfully load config from [" + path + "]\n");
  EXPECT_EQ(loaded.Modes(), td.Modes());
}

TEST_F(LtmTuningFiles, LoadReplacesModesAndKeepsTheRest) {
  // A file of another panel with only the "hdr" mode.
  ::lumetra::tavo::ltm::proto::CorvoLtmTuningData message;
  message.set_panel_name("otherPanel");
  (*message.mutable_tuning_data())["hdr"].set_enable_sr_curve(ltm::proto::ON);
  const std::string path = dir_.File("hdr.txt");
  ASSERT_TRUE(test::WriteTextFile(message, path));

  TavoLtmTuningData td;
  // Sets the panel name to "panelA", so the check below can tell whether the name in the file
  // replaces it.
  td.LoadColorData(dir_.File("none"), "panelA", false);
  Cmd(td, "", "Desc", {"old"});
  Cmd(td, "", "Enable", {"0"});
  Cmd(td, "", "ForceLux", {"10"});
  Cmd(td, "", "ActivateMode", {"AOD"});
  Cmd(td, "", "DirtyFlag", {"0"});
  EXPECT_EQ(Cmd(td, "", "Load", {path, "--text"}),
            "successfully load config from [" + path + "]\n");
  // Modes and description come from the file, which has no description, so "old" becomes EMPTY.
  // The panel name, the enable switch, the selected mode and the forced lux stay, and the load
  // marks the tuning changed.
  EXPECT_EQ(StateOf(td), "panel:panelA enable:0 dirty:1 sel_mode:AOD desc:EMPTY force_lux:10");
  EXPECT_EQ(Cmd(td, "tuning_data", "List"), "tuning_data[hdr,]");
  // The removed mode is no target any more.
  EXPECT_EQ(Cmd(td, "tuning_data.default", "EnableSrCurve", {"1"}),
            "key default not found in tuning_data");
  // Position 0 now belongs to "hdr", and the reply shows the switch that was on in the file.
  EXPECT_EQ(Cmd(td, "tuning_data[0]", "EnableSrCurve"), "enable_sr_curve:1\n");
}

TEST_F(LtmTuningFiles, FailuresLeaveTheTuningUnchanged) {
  TavoLtmTuningData td;
  Populate(td);
  // Starting unchanged lets the checks below show that a failed command does not set the flag.
  Cmd(td, "", "DirtyFlag", {"0"});
  const auto modes = td.Modes();
  // The directory does not exist either, so the path fails for writing as well as for reading.
  const std::string missing = dir_.File("missing/td.txt");
  const std::string garbage = dir_.File("garbage.txt");
  test::WriteWholeFile(garbage, "this is { not a tuning");
  const std::string big = dir_.File("big.pb");
  {
    // A sparse file just above the binary calibration bound.
    const int fd = open(big.c_str(), O_CREAT | O_WRONLY, 0600);
    ASSERT_GE(fd, 0);
    // Extending the file this way gives it the size without writing the data; the added bytes read
    // as zeros.
    ASSERT_EQ(ftruncate(fd, static_cast<off_t>(proto::kMaxBinaryCalibrationFileSize) + 1), 0);
    close(fd);
  }
  const std::string at_limit = dir_.File("limit.pb");
  {
    // One byte smaller than the file before, this one must pass the size check and fail later in
    // the parser, which pins the limit from both sides.
    const int fd = open(at_limit.c_str(), O_CREAT | O_WRONLY, 0600);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(ftruncate(fd, static_cast<off_t>(proto::kMaxBinaryCalibrationFileSize)), 0);
    close(fd);
  }
  const std::string big_text = dir_.File("big.txt");
  {
    const int fd = open(big_text.c_str(), O_CREAT | O_WRONLY, 0600);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(ftruncate(fd, static_cast<off_t>(proto::kMaxTextCalibrationFileSize) + 1), 0);
    close(fd);
  }
  struct Row {
    Args args;
    std::string reply;
  };
  // The sizes in the replies are written out, 2 MiB as 2097152 and 6 MiB as 6291456 bytes, so a
  // change of either limit has to be repeated here. A directory is refused like a file that cannot
  // be opened.
  const std::vector<Row> rows = {
      {{missing, "--text"}, "failed to open text file [" + missing + "] to read\n"},
      {{missing}, "failed to open binary file [" + missing + "] to read\n"},
      {{dir_.path()}, "failed to open binary file [" + dir_.path() + "] to read\n"},
      {{garbage, "--text"}, "failed to parse text file [" + garbage + "]\n"},
      {{big}, "binary file [" + big + "] is larger than 2097152 bytes\n"},
      {{big_text, "--text"}, "text file [" + big_text + "] is larger than 6291456 bytes\n"},
      // At the bound the file is read (and its zeros do not parse).
      {{at_limit}, "failed to parse binary file [" + at_limit + "]\n"},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.reply);
    EXPECT_EQ(Cmd(td, "", "Load", r.args), r.reply);
    EXPECT_EQ(td.Modes(), modes);
    EXPECT_EQ(td.Description(), "tuned by hand");
    EXPECT_FALSE(td.IsDirty());
  }
  // Saving must fail both where the directory is missing and where the target is itself a
  // directory.
  EXPECT_EQ(Cmd(td, "", "Save", {missing, "--text"}),
            "failed to open text file [" + missing + "] to write\n");
  EXPECT_EQ(Cmd(td, "", "Save", {missing}),
            "failed to open binary file [" + missing + "] for write\n");
  EXPECT_EQ(Cmd(td, "", "Save", {dir_.path()}),
            "failed to open binary file [" + dir_.path() + "] for write\n");
  EXPECT_FALSE(td.IsDirty());
}

TEST_F(LtmTuningFiles, SaveReplacesTheFileAndNotALinkedOne) {
  TavoLtmTuningData td;
  Populate(td);
  const std::string victim = dir_.File("victim");
  test::WriteWholeFile(victim, "keep me");
  const std::string path = dir_.File("td.txt");
  // The save target starts out as a link to the other file. Writing through it would overwrite the
  // victim's content.
  ASSERT_EQ(symlink(victim.c_str(), path.c_str()), 0);
  EXPECT_EQ(Cmd(td, "", "Save", {path, "--text"}),
            "tuning data saved to text file [" + path + "]\n");
  EXPECT_EQ(test::ReadWholeFile(victim), "keep me");
  struct stat st {};
  // lstat() looks at the path itself. stat() would follow a link to the victim, also a regular
  // file, and the check would pass even if the link were still there.
  ASSERT_EQ(lstat(path.c_str(), &st), 0);
  EXPECT_TRUE(S_ISREG(st.st_mode));

  // Saving again replaces the file whole and leaves nothing beside it.
  Cmd(td, "", "ResetModeData", {"hdr"});
  Cmd(td, "", "Save", {path, "--text"});
  TavoLtmTuningData loaded;
  Cmd(loaded, "", "Load", {path, "--text"});
  // The reset left "hdr" as a mode without values. It still comes back from the file, unlike an
  // empty row inside a mode.
  EXPECT_EQ(loaded.Modes(), td.Modes());
  size_t entries = 0;
  for (const auto& e : std::filesystem::directory_iterator(dir_.path())) {
    (void)e;
    ++entries;
  }
  // The two entries are the victim and the saved file; a temporary file left by saving would be a
  // third.
  EXPECT_EQ(entries, 2u);
}

// The text parser takes strings that are no valid UTF-8, the binary parser
// refuses them: a text file holding one is refused by both loaders, and a
// tuning holding one is not saved, so that no save replaces a good file by
// one the loaders refuse.
TEST_F(LtmTuningFiles, StringsThatAreNoUtf8NeitherLoadNorSave) {
  // Errors name the field by its full path in the message type. A map key is reported as the key
  // of the entry type that protobuf generates for the map.
  const std::string root = "lumetra.tavo.ltm.proto.CorvoLtmTuningData.";
  struct Bad {
    std::string text;
    std::string field;
  } bad[] = {
      {"desc: \"\\xf0\"", root + "desc"},                         // a lead byte alone
      {"panel_name: \"a\\355\\240\\200\"", root + "panel_name"},  // a surrogate
      {"tuning_data { key: \"\\377\" value {} }", root + "TuningDataEntry.key"},
  };
  // LoadColorData gets the path without its ending and finds the text file as this prefix plus
  // ".txt".
  const std::string prefix = dir_.File("ltm_td_p0");
  const std::string path = prefix + ".txt";
  for (const Bad& b : bad) {
    SCOPED_TRACE(b.text);
    // The backslashes are doubled, so the file holds plain ASCII escapes and the invalid bytes
    // arise when the text parser decodes them.
    test::WriteWholeFile(path, b.text);
    TavoLtmTuningData td;
    Populate(td);
    const auto modes = td.Modes();
    // Has to exist before the load, whose two error lines it is meant to catch: one names the
    // field, the other the file.
    test::LogCapture log;
    EXPECT_EQ(td.LoadColorData(prefix, "p", false), -22);
    EXPECT_TRUE(log.Contains(android::base::ERROR,
                             "LoadColorData: " + path + ": " + b.field + " is not valid UTF-8"));
    EXPECT_TRUE(log.Contains(android::base::ERROR, "LoadColorData: invalid text format " + path));
    EXPECT_EQ(Cmd(td, "", "Load", {path, "--text"}),
              "failed to parse text file [" + path + "]: " + b.field + " is not valid UTF-8\n");
    // Neither of the two refused loads may have replaced any part of the filled tuning.
    EXPECT_EQ(td.Modes(), modes);
    EXPECT_EQ(td.Description(), "tuned by hand");
  }

  // "Desc" takes any bytes; "Save" then refuses and keeps the file it would
  // have replaced, in either form.
  TavoLtmTuningData td;
  Populate(td);
  for (const bool text : {true, false}) {
    SCOPED_TRACE(text ? "text" : "binary");
    const std::string file = dir_.File(text ? "td.txt" : "td.pb");
    Args args = {file};
    if (text) args.push_back("--text");
    // The first round ends with an invalid description in the tuning. Without setting a good one
    // again, the save of the second form would be refused.
    Cmd(td, "", "Desc", {"tuned by hand"});
    // rfind() with start 0 can match only at the beginning, so this tests for a prefix. The rest
    // of the round needs the file, hence the assertion.
    ASSERT_EQ(Cmd(td, "", "Save", args).rfind("tuning data saved", 0), 0u);
    const std::string saved = test::ReadWholeFile(file);
    // 0x92 is a continuation byte in UTF-8 and is invalid without a lead byte before it.
    Cmd(td, "", "Desc", {"\x92"});
    EXPECT_EQ(Cmd(td, "", "Save", args), std::string("failed to write data to ") +
                                             (text ? "text" : "binary") + " file [" + file +
                                             "]: " + root + "desc is not valid UTF-8\n");
    EXPECT_EQ(test::ReadWholeFile(file), saved);
    // Loading the kept file shows that it is still usable and holds the earlier description.
    TavoLtmTuningData loaded;
    EXPECT_EQ(Cmd(loaded, "", "Load", args), "successfully load config from [" + file + "]\n");
    EXPECT_EQ(loaded.Description(), "tuned by hand");
  }
}

}  // namespace
}  // namespace lumetra::tavo
