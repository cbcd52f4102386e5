// The host composer's LTM debug-command mode, end to end: the program loads
// the library with dlopen, registers the sample panel's displays, reaches
// the LTM objects of one display through its pipeline data and prints the
// reply of one command.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdio>
#include <string>

#include "support/run_command.h"
#include "support/temp_dir.h"

namespace lumetra::test {
namespace {

using ::testing::HasSubstr;

// The sample panel as display 0 (it has an LTM tuning file with three modes)
// and a standard display 1 without one.
class LtmDebugCommandTest : public ::testing::Test {
 protected:
  void SetUp() override {
    displays_ = dir_.File("displays.txt");
    WriteWholeFile(displays_,
                   "display 0 0 sample-oled-a1 SA1A0C4F7B2E91D60035\n"
                   "range 0 2 800 4 3199 0 0.5\n"
                   "range 1 800.5 1600 3200 4095 0.5 1 exclusive\n"
                   "display 1 1 plain SERIAL standard\n"
                   "range 0 1 500 1 1000 0 1\n");
  }

  // Runs the program with `options`; `streams` picks what is collected.
  CommandResult Run(const std::string& options, const char* streams = "2>/dev/null") {
    return RunCommand("LUMETRA_DEVICE_ROOT=" LUMETRA_SOURCE_DIR
                      "/data/sample_panel " LUMETRA_COMPOSER " --lib " LUMETRA_SO " --displays " +
                      displays_ + " " + options + " " + streams);
  }

  TempDir dir_;
  std::string displays_;
};

TEST_F(LtmDebugCommandTest, PrintsTheReplyOfOneCommand) {
  struct Case {
    const char* command;
    const char* reply;
  };
  const Case cases[] = {
      // Listings and dumps of both roots and of the tree below them.
      {"0 histogram List", "histogram:{}\n"},
      {"0 rendering List", "rendering:{td:{} }\n"},
      {"0 rendering.td.tuning_data List", "tuning_data[default,hdr,AOD,]"},
      {"1 rendering.td.tuning_data List", "tuning_data[default,]"},
      {"0 histogram Dump", "histogram:{\n  grid_rows:12 grid_cols:12\n}\n"},
      {"0 rendering.td Dump -brief",
       "td:{\n  panel:sample-oled-a1 enable:1 dirty:1 sel_mode:default "
       "desc:LTM\\ tuning\\ of\\ the\\ sample-oled-a1\\ panel\\ model\n}\n"},
      {"0 rendering.td.tuning_data[1] Dump -brief",
       "hdr:{\n  enable_local_curve:1\n  enable_sr_curve:0\n}\n"},
      {"0 histogram Action", "actions:[Action Dump Grid List ]\n"},
      // Commands that change state reply with the new state.
      {"0 histogram Grid 6 8", "rows:6, cols:8\n"},
      {"0 rendering FilterWeight 1024", "af temporoal filter weight:1024\n"},
      {"0 rendering.td ActivateMode hdr", "current mode:hdr\n"},
      // Refused commands.
      {"0 histogram Grid 13 1", "rows must be in [1, 12, cols must be in [1, 12\n"},
      {"0 rendering FilterWeight 0", "weight is in range (0, 1024]\n"},
      {"0 rendering FilterWeight abc", "invalid weight [abc]: not a number\n"},
      {"0 rendering ForceSrCurve 0 0 1 nan", "invalid y1 [nan]: not a number\n"},
      {"0 rendering.td ActivateMode nosuch", "invalid mode\n"},
      {"0 rendering Nope", "unknown action Nope for rendering"},
      {"0 rendering.td.tuning_data[7] List", "7 exceeding size of tuning_data"},
      {"0 rendering.nope List", "unknown subobject nope for rendering"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.command);
    CommandResult run = Run(std::string("--ltm-debug ") + c.command);
    EXPECT_EQ(run.status, 0);
    // Only the reply is on standard output.
    EXPECT_EQ(run.out, c.reply);
  }
}

TEST_F(LtmDebugCommandTest, RefusesCommandsItCannotDeliver) {
  struct Case {
    const char* command;
    int status;
    const char* message;
  };
  const Case cases[] = {
      {"3 histogram List", 1, "display 3 is not registered\n"},
      {"0 td List", 2, "--ltm-debug: unknown LTM root [td], expected histogram or rendering\n"},
      {"0 histogram", 2, "--ltm-debug needs DISPLAY SELECTOR ACTION\n"},
      {"0x1 histogram List", 2, "--ltm-debug: display must be a decimal id, got [0x1]\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.command);
    CommandResult run = Run(std::string("--ltm-debug ") + c.command, "2>&1 >/dev/null");
    EXPECT_EQ(run.status, c.status);
    EXPECT_THAT(run.out, HasSubstr(c.message));
  }
}

// A save that writes its file exits 0; one that does not (no directory to
// write into, no path) prints the library's reply and exits 1.
TEST_F(LtmDebugCommandTest, ASaveThatFailsExitsNonZero) {
  const std::string saved = dir_.File("saved.txt");
  const std::string missing = dir_.File("missing/dir/saved.txt");
  struct Case {
    std::string args;
    int status;
    std::string reply;
  };
  const Case cases[] = {
      {saved + " --text", 0, "tuning data saved to text file [" + saved + "]\n"},
      {missing + " --text", 1, "failed to open text file [" + missing + "] to write\n"},
      {"", 1, "params: pathname [--text]\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.args);
    CommandResult run = Run("--ltm-debug 0 rendering.td Save " + c.args);
    EXPECT_EQ(run.status, c.status);
    EXPECT_EQ(run.out, c.reply);
  }
  EXPECT_FALSE(ReadWholeFile(saved).empty());
}

TEST_F(LtmDebugCommandTest, HelpShowsTheCommandMode) {
  CommandResult run = Run("--help");
  EXPECT_EQ(run.status, 0);
  EXPECT_THAT(run.out, HasSubstr("--ltm-debug DISPLAY SELECTOR ACTION [ARG...]"));
  // Words after the action are arguments, options included.
  run = Run("--ltm-debug 0 histogram Dump --help");
  EXPECT_EQ(run.status, 0);
  EXPECT_EQ(run.out, "histogram:{\n  grid_rows:12 grid_cols:12\n}\n");
}

}  // namespace
}  // namespace lumetra::test
