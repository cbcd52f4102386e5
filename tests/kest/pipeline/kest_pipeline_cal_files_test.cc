// The calibration file life cycle of a pipeline: which files load, in which
// order, the fallbacks, the flags of the calibration info, the colour modes
// and the HDR tuning derived from the loaded store.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "support/log_capture.h"
#include "support/pipeline_fixture.h"
#include "support/temp_dir.h"
#include "tavo/tavo_pipeline.h"

namespace lumetra::test {
namespace {

using android::base::ERROR;
using android::base::INFO;
using android::base::WARNING;

// Which of the sample panel's files a case writes.
struct Files {
  // The order of these flags matters, because the "everything" row of the mode test fills them by
  // position: {true, true, false, true, true} leaves out just the common golden file.
  bool factory = false;
  bool panel_golden = false;
  // Takes the same message as panel_golden, written to the path that carries no panel name, so a
  // case can supply either golden file or both.
  bool common_golden = false;
  bool panel_color_data = false;
  bool panel_config = false;
};

class CalFilesTest : public ::testing::Test {
 protected:
  void Write(const Files& files) { Write(files, root_); }
  // Walks the sample panel's files and picks by a piece of the device path. A file that matches
  // none of the four patterns is left unwritten.
  void Write(const Files& files, const ScopedDeviceRoot& root) {
    for (const SamplePanelFile& file : BuildSamplePanel(PanelModel::Sample(), 0)) {
      const std::string& path = file.device_path;
      bool wanted = false;
      if (path.find("factory_cal") != std::string::npos) wanted = files.factory;
      if (path.find("display_golden_") != std::string::npos) {
        if (files.panel_golden) WriteOne(file, path, root);
        if (files.common_golden) WriteOne(file, "/vendor/etc/display_golden_cal0.pb", root);
        // The golden file has been handled by its own two flags, either of which may write it, so
        // it must not reach the single write at the end of the loop.
        continue;
      }
      if (path.find("lumetradata_") != std::string::npos) wanted = files.panel_color_data;
      if (path.find("panel_config_") != std::string::npos) wanted = files.panel_config;
      if (wanted) WriteOne(file, path, root);
    }
  }
  void WriteOne(const SamplePanelFile& file, const std::string& device_path) {
    WriteOne(file, device_path, root_);
  }
  // An ASSERT in a void helper returns from the helper alone. A failed write marks the test as
  // failed, but the calling test goes on to its next statement.
  void WriteOne(const SamplePanelFile& file, const std::string& device_path,
                const ScopedDeviceRoot& root) {
    const std::string host = root.Prepare(device_path);
    ASSERT_TRUE(file.text ? WriteTextFile(file.message, host)
                          : WriteBinaryFile(file.message, host));
  }
  // The display id is taken from info itself, so the two arguments cannot disagree. Files have to
  // be written before this call, since loading happens while the pipeline is created.
  std::shared_ptr<tavo::TavoPipeline> Create(
      DisplayInfo info = ModelDisplayInfo(PanelModel::Sample(), 0)) {
    return library_.CreatePipeline(info.display_id, info);
  }

  // Declared before library_, so the device root is set up before the library and outlives it at
  // tear-down.
  ScopedDeviceRoot root_;
  TavoLibrary library_{{}};
};

// Keeps the iteration order of the pipeline's map, and the vectors are compared element by
// element, so the expected lists must be in that order too.
std::vector<int> ModeKeys(const tavo::TavoPipeline& pipeline) {
  std::vector<int> keys;
  for (const auto& [mode, intents] : pipeline.ColorModesAndRenderIntents()) {
    keys.push_back(static_cast<int>(mode));
  }
  return keys;
}

TEST_F(CalFilesTest, WhichFilesLoadDecidesTheCalibrationInfoAndTheModes) {
  struct Case {
    std::string name;
    Files files;
    // By the rows below, the first flag follows the factory file, the second follows either golden
    // file, and the fourth needs colour data together with a calibration. The third is false
    // throughout.
    CalibrationInfo info;
    std::vector<int> modes;
    // Empty means that the Display P3 mode is absent, as in the rows whose mode list is just {0}.
    std::vector<int> p3_intents;
  };
  const std::vector<Case> cases = {
      // Without a calibration no colour data is loaded, and none reported.
      {"nothing", {}, {false, false, false, false}, {0}, {}},
      {"common golden only", {.common_golden = true}, {false, true, false, false}, {0, 7, 9}, {0}},
      {"panel golden only", {.panel_golden = true}, {false, true, false, false}, {0, 7, 9}, {0}},
      {"factory only", {.factory = true}, {true, false, false, false}, {0, 7, 9}, {0}},
      {"golden and colour data",
       {.panel_golden = true, .panel_color_data = true},
       {false, true, false, true},
       {0, 7, 9},
       {0, 1, 256}},
      {"colour data without calibration",
       {.panel_color_data = true},
       {false, false, false, false},
       {0},
       {}},
      {"everything",
       {true, true, false, true, true},
       {true, true, false, true},
       {0, 7, 9},
       {0, 1, 256}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A new root for each row keeps the files of earlier rows out of sight. It must stay alive
    // across Create, which is not told which root to use.
    ScopedDeviceRoot root;
    Write(c.files, root);
    auto pipeline = Create();
    ASSERT_NE(pipeline, nullptr);
    EXPECT_EQ(pipeline->GetCalibrationInfo(), c.info);
    EXPECT_EQ(ModeKeys(*pipeline), c.modes);
    const auto& modes = pipeline->ColorModesAndRenderIntents();
    auto p3 = modes.find(ColorMode::DISPLAY_P3);
    std::vector<int> intents;
    if (p3 != modes.end()) {
      for (RenderIntent intent : p3->second) intents.push_back(static_cast<int>(intent));
      // The P3 intents stand for the sRGB ones as well, so the table needs one intent list per
      // row.
      EXPECT_EQ(p3->second, modes.at(ColorMode::SRGB));
    }
    EXPECT_EQ(intents, c.p3_intents);
    // The serial comes from the factory file alone: rows with just a golden file have a
    // calibration but still expect an empty string.
    EXPECT_EQ(pipeline->GetCalibratedSerialNumber(),
              c.files.factory ? PanelModel::Sample().serial : "");
  }
}

TEST_F(CalFilesTest, PanelGoldenFileWinsOverTheCommonOne) {
  // Both golden files, the common one with the linear curve as its sRGB
  // EOTF: the store holds the panel file's sRGB curve.
  for (SamplePanelFile file : BuildSamplePanel(PanelModel::Sample(), 0)) {
    if (file.device_path.find("display_golden_") == std::string::npos) continue;
    // Written before the edit below, so the panel file keeps its real sRGB curve. After the edit
    // both files would be alike and the test could not tell which one was loaded.
    WriteOne(file, file.device_path);
    auto& eotfs = *file.message.mutable_dpp()->mutable_eotfs();
    // Indexing a protobuf map with a missing key inserts an empty entry, so the key is checked
    // before the copy.
    ASSERT_EQ(eotfs.count("TRANSFER_LINEAR"), 1u);
    eotfs["TRANSFER_SRGB"] = eotfs["TRANSFER_LINEAR"];
    WriteOne(file, "/vendor/etc/display_golden_cal0.pb");
  }
  auto pipeline = Create();
  ASSERT_TRUE(pipeline->GetCalibrationInfo().golden_cal);
  auto srgb = pipeline->GetCalData()->GetEotf(Dataspace::TRANSFER_SRGB).lock();
  auto linear = pipeline->GetCalData()->GetEotf(Dataspace::TRANSFER_LINEAR).lock();
  ASSERT_NE(srgb, nullptr);
  ASSERT_NE(linear, nullptr);
  // Had the common file been loaded, both look-ups would yield the same linear curve, so a
  // difference shows that the panel file was used.
  EXPECT_FALSE(*srgb == *linear);
}

TEST_F(CalFilesTest, NoCalibrationFileNamesThreePaths) {
  // The capture has to exist before Create, because the messages are logged during creation.
  // Nothing was written to the root, so all three look-ups miss.
  LogCapture log;
  auto pipeline = Create();
  EXPECT_TRUE(log.Contains(WARNING,
                           "failed to load cal files: /mnt/vendor/persist/display/factory_cal0 and "
                           "/vendor/etc/display_golden_cal0 and /vendor/etc/display_golden_" +
                               PanelModel::Sample().name + "_cal0"));
  EXPECT_TRUE(log.Contains(INFO, "no panel config file"));
  EXPECT_TRUE(
      log.Contains(INFO, "create pipeline for display: 0 serial: " + PanelModel::Sample().serial));
  // No colour data is tried without a calibration.
  EXPECT_FALSE(log.Contains(WARNING, "failed to load common adptive file"));
}

TEST_F(CalFilesTest, MissingColourDataIsLoggedAndSkipped) {
  // A golden file is needed here: without a calibration the colour data is not even tried, and
  // these messages would not appear.
  Write({.panel_golden = true});
  LogCapture log;
  auto pipeline = Create();
  // The text must match the logged message letter for letter, spelling included.
  EXPECT_TRUE(log.Contains(WARNING, "failed to load common adptive file"));
  EXPECT_TRUE(log.Contains(INFO, "no device color data"));
  EXPECT_TRUE(log.Contains(INFO, "no panel color data"));
  EXPECT_TRUE(log.Contains(ERROR, "failed to load proto: /vendor/etc/lumetradata_cal0 error: -2"));
  EXPECT_TRUE(log.Contains(INFO, "natural mode enabled for display 0"));
}

TEST_F(CalFilesTest, FactoryFileOfAnotherPanelIsRefused) {
  Write({.factory = true, .panel_golden = true});
  DisplayInfo info = ModelDisplayInfo(PanelModel::Sample(), 0);
  // Just the serial differs from the one in the factory file. The golden file is still accepted,
  // so the pipeline ends up calibrated but reports no serial.
  info.panel_serial = "SOMEONE-ELSE";
  auto pipeline = Create(info);
  EXPECT_FALSE(pipeline->GetCalibrationInfo().factory_cal);
  EXPECT_TRUE(pipeline->GetCalibrationInfo().golden_cal);
  EXPECT_EQ(pipeline->GetCalibratedSerialNumber(), "");
}

TEST_F(CalFilesTest, PanelConfigurationGivesHdrCapsOotfAndAmbientTuning) {
  Write({.panel_golden = true, .panel_config = true});
  LogCapture log;
  auto pipeline = Create();
  const PanelModel model = PanelModel::Sample();
  const auto& settings = pipeline->Settings();
  EXPECT_EQ(settings.min_hlg_nits_cap, model.hlg_nits_min);
  EXPECT_EQ(settings.max_hlg_nits_cap, model.hlg_nits_max);
  EXPECT_EQ(settings.min_st2084_nits_cap, model.st2084_nits_min);
  EXPECT_EQ(settings.max_st2084_nits_cap, model.st2084_nits_max);
  EXPECT_TRUE(log.Contains(INFO, "hdr10 ootf tuning lut found"));
  EXPECT_TRUE(log.Contains(INFO, "ambient tuning lut found"));
  // The substring covers both refusals, the one for the OOTF table and the one for the ambient
  // tuning table.
  EXPECT_FALSE(log.ContainsSubstr(ERROR, "invalid hdr10"));
  EXPECT_FALSE(pipeline->Hdr10Ootf().Xs().empty());
  EXPECT_FALSE(pipeline->AmbientParams().Empty());
}

TEST_F(CalFilesTest, InvalidHdrTablesAreRefusedWhole) {
  // A panel configuration whose OOTF falls and whose second ambient entry
  // starts below 0.
  Write({.panel_golden = true});
  for (SamplePanelFile file : BuildSamplePanel(PanelModel::Sample(), 0)) {
    if (file.device_path.find("panel_config_") == std::string::npos) continue;
    auto* hdr = file.message.mutable_display()->mutable_hdr_config();
    // Drops the sample's valid entries, so the table holds nothing but the three points added
    // below.
    hdr->clear_hdr10_ootf();
    // The third point steps back from 0.5 to 0.25, and since output equals input, both columns
    // fall there.
    for (float x : {0.0f, 0.5f, 0.25f}) {
      auto* entry = hdr->add_hdr10_ootf();
      entry->set_in(x);
      entry->set_out(x);
    }
    hdr->clear_ambient_tuning_lut();
    for (float first : {0.0f, -1.0f, 0.0f}) {
      auto* ambient = hdr->add_ambient_tuning_lut();
      // The size already counts the entry just added, so the three passes give lux 1, 50 and 3.
      ambient->set_lux(first == 0.0f ? static_cast<float>(hdr->ambient_tuning_lut_size()) : 50.0f);
      ambient->mutable_nits_cap()->set_nits_min(1.0f);
      ambient->mutable_nits_cap()->set_nits_max(500.0f);
      for (float x : {first, 0.5f, 1.0f}) {
        auto* point = ambient->add_tuning_lut_entry();
        point->set_in(x);
        // In the second entry the points become (-1, 0), (0.5, 0.5) and (1, 1), so the input alone
        // is negative, not the output.
        point->set_out(x < 0.0f ? 0.0f : x);
      }
    }
    WriteOne(file, file.device_path);
  }
  LogCapture log;
  auto pipeline = Create();
  EXPECT_TRUE(log.Contains(ERROR, "invalid hdr10 ootf lut"));
  EXPECT_TRUE(log.Contains(ERROR, "invalid hdr10 ambient tuning lut"));
  EXPECT_TRUE(pipeline->Hdr10Ootf().Xs().empty());
  // The first and third entries have curves starting at 0, yet they are dropped along with the
  // second.
  EXPECT_TRUE(pipeline->AmbientParams().Empty());
}

TEST_F(CalFilesTest, LtmTuningComesFromThePanelFileOfTheDisplayId) {
  ASSERT_EQ(WriteSamplePanel(root_.root(), PanelModel::Sample(), 0), 0);
  LogCapture log;
  auto pipeline = Create();
  EXPECT_FALSE(log.ContainsSubstr(WARNING, "LTM data"));
  EXPECT_EQ(pipeline->DqeStages().ltm.rendering.TuningData().PanelName(),
            PanelModel::Sample().name);
}

}  // namespace
}  // namespace lumetra::test

namespace lumetra::test {
namespace {

// UpdateCal edits the form of the file the loader reads.
TEST_F(CalFilesTest, UpdateCalEditsTheFormTheLoaderReads) {
  struct Case {
    std::string name;
    bool text_exists;
    bool binary_exists;
    // Decides the form just when neither file exists. Otherwise an existing text file wins over a
    // binary one, whatever was asked for.
    bool requested_text;
    // Returned by the editor callback and expected back from UpdateCal unchanged. A non-zero value
    // must also keep the edit from reaching the disk.
    int editor_status;
    // The file written (device path suffix), or "" for none.
    std::string written;
  };
  const std::vector<Case> cases = {
      {"text exists, binary asked", true, false, false, 0, ".txt"},
      {"both exist, binary asked", true, true, false, 0, ".txt"},
      {"binary exists, text asked", false, true, true, 0, ".pb"},
      {"neither, text asked", false, false, true, 0, ".txt"},
      {"neither, binary asked", false, false, false, 0, ".pb"},
      {"neither, editor fails", false, false, true, -22, ""},
  };
  const std::string prefix = "/mnt/vendor/persist/display/factory_cal";
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ScopedDeviceRoot root;
    auto pipeline = Create();
    // The pipeline is created while the root is still empty, so -2 confirms that no factory file
    // is there before the row puts its own in place.
    ASSERT_EQ(pipeline->LoadCal(library_.FactoryDesc()), -2);
    SamplePanelFile factory;
    for (SamplePanelFile& file : BuildSamplePanel(PanelModel::Sample(), 0)) {
      if (file.device_path.find("factory_cal") != std::string::npos) factory = file;
    }
    if (c.text_exists) {
      ASSERT_TRUE(WriteTextFile(factory.message, root.Prepare(prefix + "0.txt")));
    }
    if (c.binary_exists) {
      ASSERT_TRUE(WriteBinaryFile(factory.message, root.Prepare(prefix + "0.pb")));
    }
    // Called for its side effect: in the rows with neither file, no earlier Prepare has made the
    // directory that UpdateCal writes into.
    root.Prepare(prefix + "0.x");  // the directory
    // Tells a file that UpdateCal wrote from one the test placed there itself, since both carry
    // otherwise the same message.
    const std::string mark = "edited-by-test";
    // The path goes in without an extension, so UpdateCal chooses between .txt and .pb itself.
    int status = pipeline->UpdateCal(prefix + "0", c.requested_text,
                                     [&](tavo::TavoCalibrationStorage& storage) {
                                       storage.Message().mutable_metadata()->set_sw_build(mark);
                                       return c.editor_status;
                                     });
    EXPECT_EQ(status, c.editor_status);
    for (const std::string ext : {".txt", ".pb"}) {
      const std::string host = root.root() + prefix + "0" + ext;
      tavo::TavoCalibrationStorage read;
      const bool exists = std::filesystem::exists(host);
      // The existence check comes first, so a missing file counts as unedited without a load being
      // tried.
      const bool edited = exists &&
                          (ext == ".txt" ? read.LoadText(host) : read.LoadBinary(host)) == 0 &&
                          read.Message().metadata().sw_build() == mark;
      // Checked for both extensions, so an edit landing in the wrong form, or in both, fails as
      // well.
      EXPECT_EQ(edited, ext == c.written) << ext;
      // With no file to begin with, existence itself is telling: the failing editor must leave
      // neither form behind. In the other rows an unedited file may rightly exist.
      if (!c.text_exists && !c.binary_exists) {
        EXPECT_EQ(exists, ext == c.written) << ext;
      }
    }
  }
}

}  // namespace
}  // namespace lumetra::test
