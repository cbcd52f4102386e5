// The host composer program on the bundled sample panel: it loads the
// library with dlopen and prints the display report.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <array>
#include <cstdio>
#include <memory>
#include <string>

namespace lumetra::test {
namespace {

using ::testing::HasSubstr;

struct CommandResult {
  std::string out;
  int status = -1;
};

CommandResult RunCommand(const std::string& command) {
  CommandResult run;
  FILE* pipe = popen(command.c_str(), "r");
  if (pipe == nullptr) return run;
  std::array<char, 4096> buffer;
  size_t n;
  while ((n = fread(buffer.data(), 1, buffer.size(), pipe)) > 0) run.out.append(buffer.data(), n);
  run.status = pclose(pipe);
  return run;
}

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
}

TEST(LumetraComposerTest, LibraryLogsGoToStandardError) {
  CommandResult run = RunCommand("LUMETRA_DEVICE_ROOT=" LUMETRA_SOURCE_DIR
                                 "/data/sample_panel " LUMETRA_COMPOSER " --lib " LUMETRA_SO
                                 " 2>&1 >/dev/null");
  ASSERT_EQ(run.status, 0);
  EXPECT_THAT(run.out, HasSubstr("created."));
  EXPECT_THAT(run.out, HasSubstr("create pipeline for display: 0 serial: SA1A0C4F7B2E91D60035"));
  EXPECT_THAT(run.out, ::testing::Not(HasSubstr("display 0 (sample-oled-a1)")));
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
  EXPECT_THAT(run.out, HasSubstr("  calibrated serial: \n"));
  EXPECT_THAT(run.out, HasSubstr("    brightness 1: nits 500 mode 0 dbv 1000\n"));

  f = fopen(list.c_str(), "w");
  fputs("range 0 1 500 1 1000 0 1\n", f);
  fclose(f);
  run = RunCommand(LUMETRA_COMPOSER " --lib " LUMETRA_SO " --displays " + list + " 2>&1");
  EXPECT_NE(run.status, 0);
  EXPECT_THAT(run.out, HasSubstr(":1: malformed range line"));
}

}  // namespace
}  // namespace lumetra::test
