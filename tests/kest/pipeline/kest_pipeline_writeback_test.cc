// On-device generation on (cal 2.5): the factory file written back after a
// successful generation, in the form the loader reads, and a failed
// write-back that keeps the generated tables in use.
#include <android-base/properties.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "support/log_capture.h"
#include "support/pipeline_fixture.h"
#include "support/temp_dir.h"

namespace lumetra::test {
namespace {

using android::base::ERROR;

// A pipeline whose generation replaces the native gamma-2.2 CGC of the store
// it is given by a recognisable one (every node zero) and reports the smooth
// calibration successful.
class GeneratingPipeline : public tavo::TavoPipeline {
 public:
  using tavo::TavoPipeline::TavoPipeline;

 public:
  std::pair<kest::CalGenResult, kest::CalGenResult> GenerateCal(CalDataPtr store,
                                                                const std::string&, std::string,
                                                                std::string, std::string,
                                                                std::string, bool) override {
    auto cgc = std::make_shared<marl::CgcConfigType>();
    store->AddCgc(BM_NOMINAL, Dataspace::STANDARD_DCI_P3, LUT3D_TARGET_P3_NATIVE_GAMMA22, cgc);
    return {kest::CalGenResult::SKIPPED, kest::CalGenResult::SUCCESSFUL};
  }
};

// A pipeline whose generation finds its calibration done before: both
// steps SKIPPED, the loaded tables untouched.
class SkippingPipeline : public tavo::TavoPipeline {
 public:
  using tavo::TavoPipeline::TavoPipeline;

  std::pair<kest::CalGenResult, kest::CalGenResult> GenerateCal(CalDataPtr, const std::string&,
                                                                std::string, std::string,
                                                                std::string, std::string,
                                                                bool) override {
    return {kest::CalGenResult::SKIPPED, kest::CalGenResult::SKIPPED};
  }
};

using GeneratingLibrary = kest::LumetraKestImpl<ILumetraTavo, GeneratingPipeline>;
using SkippingLibrary = kest::LumetraKestImpl<ILumetraTavo, SkippingPipeline>;

class WriteBackTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    // Read once per process, at the first calibration load.
    ASSERT_TRUE(android::base::SetProperty("debug.hwc.cal2.5", "true"));
  }

  // Writes the sample panel's factory file in the given form and its panel
  // golden file.
  void WriteFactory(bool text) {
    for (const SamplePanelFile& file : BuildSamplePanel(PanelModel::Sample(), 0)) {
      std::string path = file.device_path;
      if (path.find("factory_cal") != std::string::npos) {
        path = "/mnt/vendor/persist/display/factory_cal0" + std::string(text ? ".txt" : ".pb");
        const std::string host = root_.Prepare(path);
        ASSERT_TRUE(text ? WriteTextFile(file.message, host) : WriteBinaryFile(file.message, host));
      }
    }
  }
  std::string Host(const std::string& device_path) const { return root_.root() + device_path; }
  bool Generated(const tavo::TavoPipeline& pipeline) const {
    auto cgc = pipeline.GetCalData()
                   ->GetCgc(BM_NOMINAL, Dataspace::STANDARD_DCI_P3, LUT3D_TARGET_P3_NATIVE_GAMMA22)
                   .lock();
    return cgc != nullptr && *cgc == marl::CgcConfigType{};
  }

  ScopedDeviceRoot root_;
};

TEST_F(WriteBackTest, GeneratedCalibrationReplacesTheTextFormTheLoaderReads) {
  WriteFactory(/*text=*/true);
  const auto before =
      std::filesystem::last_write_time(Host("/mnt/vendor/persist/display/factory_cal0.txt"));
  GeneratingLibrary library({});
  auto pipeline = library.CreatePipeline(0, ModelDisplayInfo(PanelModel::Sample(), 0));
  EXPECT_TRUE(pipeline->GetCalibrationInfo().factory_cal);
  EXPECT_TRUE(Generated(*pipeline));
  // No binary file that the text file would shadow.
  EXPECT_FALSE(std::filesystem::exists(Host("/mnt/vendor/persist/display/factory_cal0.pb")));
  EXPECT_NE(std::filesystem::last_write_time(Host("/mnt/vendor/persist/display/factory_cal0.txt")),
            before);

  // The next boot reads the generated table back from the file.
  SkippingLibrary next({});
  auto reloaded = next.CreatePipeline(0, ModelDisplayInfo(PanelModel::Sample(), 0));
  EXPECT_TRUE(reloaded->GetCalibrationInfo().factory_cal);
  EXPECT_TRUE(Generated(*reloaded));
}

TEST_F(WriteBackTest, BinaryFactoryFileIsWrittenBackAsBinary) {
  WriteFactory(/*text=*/false);
  GeneratingLibrary library({});
  auto pipeline = library.CreatePipeline(0, ModelDisplayInfo(PanelModel::Sample(), 0));
  EXPECT_TRUE(pipeline->GetCalibrationInfo().factory_cal);
  EXPECT_FALSE(std::filesystem::exists(Host("/mnt/vendor/persist/display/factory_cal0.txt")));
  SkippingLibrary next({});
  EXPECT_TRUE(Generated(*next.CreatePipeline(0, ModelDisplayInfo(PanelModel::Sample(), 0))));
}

TEST_F(WriteBackTest, FailedWriteBackKeepsTheGeneratedTables) {
  // No factory directory: the load finds nothing and the write-back fails.
  GeneratingLibrary library({});
  LogCapture log;
  auto pipeline = library.CreatePipeline(0, ModelDisplayInfo(PanelModel::Sample(), 0));
  EXPECT_TRUE(
      log.ContainsSubstr(ERROR, "failed to save /mnt/vendor/persist/display/factory_cal0 error: "));
  EXPECT_TRUE(pipeline->GetCalibrationInfo().factory_cal);
  EXPECT_TRUE(Generated(*pipeline));
  // No file records a serial: the display is not calibrated for the panel.
  EXPECT_EQ(pipeline->GetCalibratedSerialNumber(), "");
}

TEST_F(WriteBackTest, SkippedGenerationWritesNothing) {
  WriteFactory(/*text=*/false);
  SkippingLibrary library({});
  auto pipeline = library.CreatePipeline(0, ModelDisplayInfo(PanelModel::Sample(), 0));
  EXPECT_TRUE(pipeline->GetCalibrationInfo().factory_cal);
  EXPECT_FALSE(Generated(*pipeline));
  EXPECT_FALSE(std::filesystem::exists(Host("/mnt/vendor/persist/display/factory_cal0.txt")));
}

}  // namespace
}  // namespace lumetra::test
