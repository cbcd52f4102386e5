// The host composer program on the sample panel's second display, whose
// panel carries raw DDIC data only: the first run generates its calibration
// from the persisted DDIC data and writes the factory file, the next run
// loads that file and generates nothing.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <string>

#include "kest/incal/kest_xcal_inference.h"
#include "support/run_command.h"
#include "support/temp_dir.h"
#include "support/xcal_fixture.h"

namespace lumetra::test {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;

struct ComposerRun {
  CommandResult result;
  std::string report;  // standard output before the pipeline dump
  std::string dump;
  std::string log;
};

class ComposerGenerationTest : public ::testing::Test {
 protected:
  // A device root made the way the build makes build/sample_device, with
  // the service socket directory, so that the composer prints the dump.
  void SetUp() override {
    ASSERT_TRUE(MakeServedDeviceRoot(LUMETRA_SOURCE_DIR "/data/sample_panel", root_.path()));
    const CommandResult made =
        RunCommand(LUMETRA_GEN_XCAL_DATA " " + root_.path() + " kalvor-sample-vumo >/dev/null");
    ASSERT_EQ(made.status, 0);
  }

  ComposerRun Compose() {
    const std::string log = root_.File("composer.log");
    ComposerRun run;
    // Bounded in time, so that a composer that hangs fails the test.
    run.result = RunCommand("LUMETRA_DEVICE_ROOT=" + root_.path() +
                            " timeout 120 " LUMETRA_COMPOSER " --lib " LUMETRA_SO
                            " --displays " LUMETRA_SOURCE_DIR
                            "/data/sample_second_display.txt --no-frames 2>" +
                            log);
    run.log = ReadWholeFile(log);
    const size_t dump = run.result.out.find("pipeline dump:\n");
    run.report = run.result.out.substr(0, dump);
    if (dump != std::string::npos) run.dump = run.result.out.substr(dump);
    return run;
  }
  std::string Host(const char* device_path) const { return root_.path() + device_path; }

  TempDir root_;
};

TEST_F(ComposerGenerationTest, GeneratesTheCalibrationThenLoadsTheSavedFile) {
  const std::string factory = Host("/mnt/vendor/persist/display/factory_cal1.pb");
  const std::string ddic = Host("/mnt/vendor/persist/display/ddic_data1.pb");
  const std::string ddic_data = ReadWholeFile(ddic);
  ASSERT_FALSE(ddic_data.empty());
  ASSERT_FALSE(std::filesystem::exists(factory));

  const ComposerRun first = Compose();
  ASSERT_EQ(first.result.status, 0) << first.log;
  const std::string& out = first.report;
  EXPECT_THAT(out, HasSubstr("display 1 (kalvor-sample-vumo)\n"));
  EXPECT_THAT(out, HasSubstr("  calibration files: factory yes, golden no, common color data no, "
                             "panel color data no\n"));
  EXPECT_THAT(out, HasSubstr("  refresh-rate compensation: yes\n"));
  // Calibrated for the panel from the run that generated it.
  EXPECT_THAT(out, HasSubstr("  calibrated serial: VU1C52E8A0F3B7D41928\n"));
  // The dump shows the generation's versions and the generated tables.
  EXPECT_THAT(first.dump, HasSubstr("xcal cal version: xcal-1.0"));
  EXPECT_THAT(first.dump, HasSubstr("ddic offset version: desc-v1"));
  EXPECT_THAT(first.dump, HasSubstr("\t\tCGC\n\t\t\tSource: Factory\n"));
  EXPECT_THAT(first.dump, HasSubstr("\t\tREGAMMA\n\t\t\tSource: Factory\n"));
  EXPECT_THAT(first.dump, HasSubstr("Refresh Rate REGAMMA\n\t\t\tSource: Factory\n"));
  EXPECT_THAT(first.dump, HasSubstr("Source(post_cal): Factory"));
  EXPECT_THAT(first.log, HasSubstr("GenerateCal called"));
  EXPECT_THAT(first.log, HasSubstr("xcal returned status = SUCCESSFUL"));
  EXPECT_THAT(first.log, HasSubstr("smoothcal returned status = SUCCESSFUL"));
  // Everything came from the persisted DDIC data; the file stays as it was.
  EXPECT_THAT(first.log, HasSubstr("Reading RGBW data from proto"));
  EXPECT_THAT(first.log, HasSubstr("Reading smooth data from proto"));
  EXPECT_THAT(first.log, Not(HasSubstr("Reading smooth data from ddic")));
  EXPECT_EQ(ReadWholeFile(ddic), ddic_data);
  ASSERT_TRUE(std::filesystem::exists(factory));
  const std::string saved = ReadWholeFile(factory);
  const auto written = std::filesystem::last_write_time(factory);

  const ComposerRun second = Compose();
  ASSERT_EQ(second.result.status, 0) << second.log;
  EXPECT_THAT(second.log, HasSubstr("GenerateXCal: Calibration is done before. Skip running."));
  EXPECT_THAT(second.log, HasSubstr("xcal returned status = SKIPPED"));
  EXPECT_THAT(second.log, HasSubstr("smoothcal returned status = SKIPPED"));
  EXPECT_THAT(second.log,
              Not(HasSubstr("failed to load /mnt/vendor/persist/display/factory_cal1")));
  EXPECT_EQ(std::filesystem::last_write_time(factory), written);
  EXPECT_EQ(ReadWholeFile(factory), saved);
  // The same display as in the run that generated it.
  EXPECT_EQ(second.report, out);
  EXPECT_THAT(second.dump, HasSubstr("xcal cal version: xcal-1.0"));
  EXPECT_THAT(second.dump, HasSubstr("Source(post_cal): Factory"));
}

// After the calibration was generated, a later start with a spoiled input
// neither aborts nor hangs the composer and keeps the saved calibration: a
// directory where the parameter file should be, a FIFO without a writer as
// the panel's extended-info node.
TEST_F(ComposerGenerationTest, SpoiledInputsNeitherAbortNorHangAndKeepTheSavedFile) {
  ASSERT_EQ(Compose().result.status, 0);
  const std::string factory = ReadWholeFile(Host("/mnt/vendor/persist/display/factory_cal1.pb"));
  ASSERT_FALSE(factory.empty());
  struct Case {
    const char* input;
    const char* device_path;
    bool fifo;  // else a directory
    const char* logged;
  };
  const Case cases[] = {
      {"parameter file", "/vendor/etc/displayconfig/display_aical_kalvor-sample-vumo.pb", false,
       "Error opening aical param file "
       "/vendor/etc/displayconfig/display_aical_kalvor-sample-vumo.pb"},
      {"panel_extinfo", "/sys/class/drm/card0-DSI-2/panel/panel_extinfo", true,
       "invalid extinfo at /sys/class/drm/card0-DSI-2/panel/panel_extinfo: "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.input);
    const std::string host = Host(c.device_path);
    const std::string original = ReadWholeFile(host);
    ASSERT_TRUE(std::filesystem::remove(host));
    ASSERT_EQ(c.fifo ? mkfifo(host.c_str(), 0644) : mkdir(host.c_str(), 0755), 0);
    const ComposerRun run = Compose();
    EXPECT_EQ(run.result.status, 0) << run.log;
    EXPECT_THAT(run.log, HasSubstr(c.logged));
    EXPECT_THAT(run.report, HasSubstr("  calibration files: factory yes,"));
    EXPECT_EQ(ReadWholeFile(Host("/mnt/vendor/persist/display/factory_cal1.pb")), factory);
    std::filesystem::remove(host);
    WriteWholeFile(host, original);
  }
}

// Each of these models once took the composer down with a signal while the
// second display was created; now the model is refused, the cross-calibration
// step fails and the composer carries on.
TEST_F(ComposerGenerationTest, ModelsTheRuntimeCannotTakeFailTheGenerationCleanly) {
  namespace info = kest::XCalInfo;
  const char* panel = "kalvor-sample-vumo";
  const std::string cgc_path = Host(info::GetCgcModelFile(panel));
  const std::string nbm_path = Host(info::GetRegammaNbmModelFile(panel));
  const std::string cgc_model = ReadWholeFile(cgc_path);
  const std::string nbm_model = ReadWholeFile(nbm_path);
  const std::string factory = Host("/mnt/vendor/persist/display/factory_cal1.pb");
  struct Case {
    XcalModelFault fault;
    bool regamma;  // the NBM regamma model, else the CGC model
  } cases[] = {{XcalModelFault::kOpcodeOutOfRange, false},
               {XcalModelFault::kTensorOutOfRange, true},
               {XcalModelFault::kHugePermutation, false},
               {XcalModelFault::kAddShapeMismatch, false},
               {XcalModelFault::kHugeInput, true}};
  for (const Case& c : cases) {
    SCOPED_TRACE(XcalModelFaultName(c.fault));
    XcalModelSpec spec = c.regamma ? RegammaModelSpec() : CgcModelSpec();
    spec.fault = c.fault;
    WriteWholeFile(cgc_path, cgc_model);
    WriteWholeFile(nbm_path, nbm_model);
    const std::string& path = c.regamma ? nbm_path : cgc_path;
    WriteWholeFile(path, BuildXcalModel(spec));
    std::filesystem::remove(factory);  // what a step that did run may have saved
    const ComposerRun run = Compose();
    EXPECT_EQ(run.result.status, 0) << run.log;
    EXPECT_THAT(run.log, HasSubstr("inference: " + path + " is refused: "));
    EXPECT_THAT(run.log,
                HasSubstr(c.regamma ? "Failed to init regamma model" : "Failed to init cgc model"));
    EXPECT_THAT(run.log, HasSubstr("xcal returned status = FAILED"));
    EXPECT_THAT(run.report, HasSubstr("display 1 (kalvor-sample-vumo)\n"));
  }
}

}  // namespace
}  // namespace lumetra::test
