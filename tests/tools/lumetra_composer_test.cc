// The host composer program on the bundled sample panel: it loads the
// library with dlopen, prints the display report, drives its frames and
// prints the pipeline dump read from the library's service.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <vector>

#include "support/run_command.h"
#include "support/temp_dir.h"

namespace lumetra::test {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;

TEST(LumetraComposerTest, ReportsTheSamplePanel) {
  CommandResult run =
      RunCommand("LUMETRA_DEVICE_ROOT=" LUMETRA_SOURCE_DIR "/data/sample_panel " LUMETRA_COMPOSER
                 " --lib " LUMETRA_SO " 2>/dev/null");
  ASSERT_EQ(run.status, 0) << run.out;
  const std::string& out = run.out;
  EXPECT_THAT(out, HasSubstr("liblumetra.so interface version 7\n"));
  EXPECT_THAT(out, HasSubstr("display 0 (sample-oled-a1)\n"));
  // Natural modes with the adaptive and boost intents of the colour data.
  EXPECT_THAT(out, HasSubstr("    mode 0: intents 0\n"
                             "    mode 7: intents 0 1 256\n"
                             "    mode 9: intents 0 1 256\n"));
  EXPECT_THAT(out, HasSubstr("  blending: format 1 dataspace 0x8810000 flag true\n"));
  EXPECT_THAT(out, HasSubstr("  calibrated serial: SA1A0C4F7B2E91D60035\n"));
  EXPECT_THAT(out, HasSubstr("  calibration files: factory yes, golden yes, common color data no, "
                             "panel color data yes\n"));
  EXPECT_THAT(out, HasSubstr("  refresh-rate compensation: yes\n"));
  EXPECT_THAT(out, HasSubstr("    brightness 0: nits 2 mode 0 dbv 4\n"));
  EXPECT_THAT(out, HasSubstr("    brightness 1: nits 1600 mode 1 dbv 4095\n"));
  EXPECT_THAT(out, HasSubstr("  pipeline: 20 DPP channels\n"));
  // The source tree's sample panel has no service socket directory.
  EXPECT_THAT(out, HasSubstr("pipeline dump:\n  not available: no service socket directory for " +
                             std::string(LUMETRA_SOURCE_DIR) +
                             "/data/sample_panel/dev/socket/lumetra_services\n"));
}

// The lines of frame `number`'s record: its heading up to the next frame.
std::string Frame(const std::string& out, int number) {
  // The " (" after the number is part of the search, so number 2 finds "frame 2 (" and not "frame
  // 20 (".
  const std::string heading = "frame " + std::to_string(number) + " (";
  const size_t begin = out.find(heading);
  if (begin == std::string::npos) return "";
  // The end + 1 below keeps the newline before the next heading, so that the record's last line
  // still matches with its "\n". The last frame has no next heading, and its record runs to the
  // end of the output, dump included.
  const size_t end = out.find("\nframe ", begin);
  return out.substr(begin, end == std::string::npos ? std::string::npos : end + 1 - begin);
}

TEST(LumetraComposerTest, DrivesTheDefaultFramesAndPrintsTheDumpAfterThem) {
  TempDir root;
  // Unlike the source tree used above, this root has the service socket directory, without which
  // the dump would be one line saying that it is not available.
  ASSERT_TRUE(MakeServedDeviceRoot(LUMETRA_SOURCE_DIR "/data/sample_panel", root.path()));
  const std::string run_in =
      "LUMETRA_DEVICE_ROOT=" + root.path() + " " LUMETRA_COMPOSER " --lib " LUMETRA_SO;
  CommandResult run = RunCommand(run_in + " 2>/dev/null");
  ASSERT_EQ(run.status, 0) << run.out;
  // This is a reference to run.out, and the verbose run below assigns to run. Checks on the frames
  // have to come before that assignment, as out shows the second run's text from then on.
  const std::string& out = run.out;

  // Per frame: whether the library asks for another frame, Update's status
  // and time, and every stage that changed.
  const struct {
    int frame;
    // Matched only as the start of the record. The headings that go as far as "in " stop before
    // the time, which differs from run to run.
    std::string heading;
    // Each must appear somewhere in the record, in any order; other changed stages may be listed
    // beside them.
    std::vector<std::string> lines;
  } frames[] = {
      {1,
       "frame 1 (srgb): update needed no, Update 0 in ",
       {"    dqe.control: on dirty new config\n", "    dqe.cgc: on dirty new config\n",
        "    dqe.regamma: on dirty new config\n", "    panel: adjusted brightness level 1000\n"}},
      {2, "frame 2 (srgb unchanged): update needed no, Update 0 in ", {"    no change\n"}},
      {3, "frame 3 (display-p3 layer): ", {"    dpp[1].eotf: on dirty new config\n"}},
      {6, "frame 6 (solid colour): ", {"    dpp[1].solid color 0xFF3264C8\n"}},
      {7,
       "frame 7 (hdr10 layer): ",
       {"    dpp[1].dtm: on dirty new config\n", "    dpp[1].hp_lut: generation 1, 2049 points\n"}},
      {11, "frame 11 (hbm): ", {"    panel: adjusted brightness level 3500\n"}},
      {12,
       "frame 12 (ambient ramp): update needed yes, ",
       {"    dpp[1].dtm: on dirty new config\n"}},
      {20, "frame 20 (lhbm on): ", {"    panel: adjusted brightness level 984\n"}},
      {24, "frame 24 (native): ", {"    dpp[0].eotf: off\n", "    dqe.cgc: off\n"}},
      {26, "frame 26 (back to srgb): ", {"    dqe.cgc: on dirty new config\n"}},
  };
  for (const auto& f : frames) {
    const std::string record = Frame(out, f.frame);
    // rfind with position 0 can match only at the start, so it works as a prefix test. A missing
    // frame gives an empty record and fails here.
    EXPECT_EQ(record.rfind(f.heading, 0), 0u) << record;
    for (const std::string& line : f.lines) EXPECT_THAT(record, HasSubstr(line)) << f.frame;
  }
  EXPECT_EQ(Frame(out, 27), "");

  // The dump follows the frames and shows the state the last one left.
  const size_t dump = out.find(
      "pipeline dump:\nDump of LumetraKestImpl:\ndisplay 0\n"
      "\tpid 0, locked_data_dirty_: 0, display name: sample-oled-a1, "
      "serial: SA1A0C4F7B2E91D60035\n"
      "\tdisplay scene: dpu_bit_depth: 10bpc, color_mode: 7, force_hdr: 0,");
  // This has to be an ASSERT, since substr below throws when dump is npos.
  ASSERT_NE(dump, std::string::npos) << out;
  EXPECT_GT(dump, out.find("frame 26 ("));
  EXPECT_THAT(out.substr(dump), Not(HasSubstr("posx: seg_count")));

  // The verbose form lists the tables.
  run = RunCommand(run_in + " --no-frames --verbose-dump 2>/dev/null");
  ASSERT_EQ(run.status, 0) << run.out;
  EXPECT_THAT(run.out, HasSubstr("pipeline dump:\nDump of LumetraKestImpl:\ndisplay 0\n"));
  EXPECT_THAT(run.out, HasSubstr("posx: seg_count"));
}

TEST(LumetraComposerTest, LibraryLogsGoToStandardError) {
  // The shell applies redirections from left to right: standard error first takes over the
  // captured output, then standard output goes to /dev/null. In the reverse order both would be
  // lost.
  CommandResult run =
      RunCommand("LUMETRA_DEVICE_ROOT=" LUMETRA_SOURCE_DIR "/data/sample_panel " LUMETRA_COMPOSER
                 " --lib " LUMETRA_SO " 2>&1 >/dev/null");
  ASSERT_EQ(run.status, 0);
  EXPECT_THAT(run.out, HasSubstr("created."));
  EXPECT_THAT(run.out, HasSubstr("create pipeline for display: 0 serial: SA1A0C4F7B2E91D60035"));
  EXPECT_THAT(run.out, ::testing::Not(HasSubstr("display 0 (sample-oled-a1)")));
  // The default frames' gain curve is one the tone mapping takes.
  EXPECT_THAT(run.out, Not(HasSubstr("ComputeAppLut")));
}

TEST(LumetraComposerTest, ReadsADisplayList) {
  const std::string list = ::testing::TempDir() + "/displays.txt";
  FILE* f = fopen(list.c_str(), "w");
  ASSERT_NE(f, nullptr);
  fputs(
      "# a standard external display\n"
      "display 2 -1 plain SERIAL standard\n"
      "range 0 1 500 1 1000 0 1\n",
      f);
  fclose(f);
  CommandResult run =
      RunCommand("LUMETRA_DEVICE_ROOT=" LUMETRA_SOURCE_DIR "/data/sample_panel " LUMETRA_COMPOSER
                 " --lib " LUMETRA_SO " --displays " +
                 list + " 2>/dev/null");
  ASSERT_EQ(run.status, 0) << run.out;
  EXPECT_THAT(run.out, HasSubstr("display 2 (plain)\n"));
  EXPECT_THAT(run.out, HasSubstr("    mode 7: intents 0\n"));
  // The newline straight after the space pins an empty serial, although the display line holds the
  // word SERIAL.
  EXPECT_THAT(run.out, HasSubstr("  calibrated serial: \n"));
  // The 500 and 1000 of the range line come back as nits and dbv at brightness 1.
  EXPECT_THAT(run.out, HasSubstr("    brightness 1: nits 500 mode 0 dbv 1000\n"));

  f = fopen(list.c_str(), "w");
  fputs("range 0 1 500 1 1000 0 1\n", f);
  fclose(f);
  run = RunCommand(LUMETRA_COMPOSER " --lib " LUMETRA_SO " --displays " + list + " 2>&1");
  EXPECT_NE(run.status, 0);
  EXPECT_THAT(run.out, HasSubstr(":1: malformed range line"));
}

// A scene script line that cannot be run stops the program with an error
// naming the line and its number. Counts have bounds a real scene never
// reaches (each of these once ran away, asked for gigabytes, threw out of
// the program or converted a value beyond its type); values at the bounds
// run.
TEST(LumetraComposerTest, ABadSceneLineStopsTheRunWithItsNumber) {
  TempDir dir;
  const std::string scene = dir.File("scene.txt");
  // Each call overwrites the scene file and err.txt, so the errors of a run must be read before
  // the next call. The timeout command ends a run after 60 seconds with status 124, which fails
  // the check for status 1 instead of hanging the test.
  auto compose = [&](const std::string& script) {
    WriteWholeFile(scene, script);
    return RunCommand("LUMETRA_DEVICE_ROOT=" LUMETRA_SOURCE_DIR
                      "/data/sample_panel timeout 60 " LUMETRA_COMPOSER " --lib " LUMETRA_SO
                      " --scene " +
                      scene + " 2>" + dir.File("err.txt"));
  };
  // Several values are chosen for the types they overflow: 99999999999999999999 is beyond 64 bits,
  // 4000000000 beyond a signed 32-bit integer, 1e39 beyond a float though not a double, and
  // 5294967295 cut to 32 bits would pass as 999999999. Layer 1 is refused with the range 0 to 0
  // because the script has no layers command and starts with one layer.
  const struct {
    std::string line;
    std::string error;
  } cases[] = {
      {"layer 0 solid x", "red must be an integer from 0 to 255, not \"x\""},
      {"layer 0 solid 99999999999999999999",
       "red must be an integer from 0 to 255, not \"99999999999999999999\""},
      {"layer 0 solid 1 2 3", "alpha missing"},
      {"layers 4611686018427387904",
       "layer count must be an integer from 0 to 32, not \"4611686018427387904\""},
      {"layer 0 gain 4000000000",
       "gain entries must be an integer from 0 to 2049, not \"4000000000\""},
      {"repeat 2000000000", "repeat count must be an integer from 0 to 10000, not \"2000000000\""},
      {"set temperature 5294967295",
       "temperature must be an integer from 0 to 4294967295, not \"5294967295\""},
      {"set lux 1e39", "lux must be a finite number, not \"1e39\""},
      {"set dbv 10 20", "unexpected \"20\" after the command"},
      {"layer 1 enabled 1", "layer must be an integer from 0 to 0, not \"1\""},
      {"flip", "unknown command \"flip\""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.line);
    const CommandResult run = compose("# header\nframe first\n" + c.line + "\nframe never\n");
    EXPECT_EQ(run.status, 1);
    EXPECT_THAT(run.out, HasSubstr("frame 1 (first)"));
    EXPECT_THAT(run.out, Not(HasSubstr("(never)")));
    EXPECT_THAT(ReadWholeFile(dir.File("err.txt")),
                HasSubstr("scene script line 3: " + c.error + ": \"" + c.line + "\"\n"));
  }
  // Layer numbers start at 0, so 31 is the last of 32 layers, and 4294967295 is the largest
  // unsigned 32-bit value.
  const CommandResult run = compose(
      "layers 32\nlayer 31 gain 2049\nlayer 31 solid 255 0 0 255\nset temperature 4294967295\n"
      "frame at the bounds\nrepeat 2\n");
  EXPECT_EQ(run.status, 0) << ReadWholeFile(dir.File("err.txt"));
  // The repeat adds two frames to the one already shown, so the last is number 3.
  EXPECT_THAT(run.out, HasSubstr("frame 3 (at the bounds (again))"));
  EXPECT_THAT(run.out, HasSubstr("    dpp[31].solid color 0xFF0000FF\n"));
}

}  // namespace
}  // namespace lumetra::test
