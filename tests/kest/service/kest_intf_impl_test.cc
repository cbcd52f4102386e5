// The display registry of the library object: id rules at start-up and for
// added displays, replacement, removal, and the answers for ids that are not
// registered.
#include "kest/service/kest_intf_impl.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "kest/incal/ddic_reader_intf.h"
#include "platform/binder.h"
#include "support/log_capture.h"
#include "support/pipeline_fixture.h"
#include "support/temp_dir.h"

namespace lumetra::test {
namespace {

using android::base::ERROR;
using android::base::WARNING;
using ::testing::ElementsAre;
using ::testing::IsEmpty;

// Builds a standard display from the sample panel. The type comes as a plain number and is cast,
// so a test can pass any value, such as 4. The panel name does not affect the id; tests set it to
// tell two displays with the same id apart.
DisplayInfo StandardDisplay(int64_t id, uint32_t type, const std::string& panel = "std") {
  DisplayInfo info = ModelDisplayInfo(PanelModel::Sample(), id, static_cast<DisplayType>(type));
  info.panel_name = panel;
  info.is_standard_display = true;
  return info;
}

// gtest makes a new fixture for each test, so every test has a device root of its own. As a
// member, it is set up before the test body creates a library and outlives that library.
class RegistryTest : public ::testing::Test {
 protected:
  ScopedDeviceRoot root_;
};

// An entry with a negative id takes its type as the id, while an id of zero or more is kept. So
// (-1, type 1) gives 1, (5, type 0) gives 5, (7, type 4) gives 7 and (-3, type 2) gives 2. The
// number in the expected warning is the position of the skipped entry in the list, not its type.
TEST_F(RegistryTest, StartUpIdsFollowTheRules) {
  // Position 2: type 4 without an id is skipped; type 4 with id 7 registers.
  std::vector<DisplayInfo> displays = {StandardDisplay(-1, 1), StandardDisplay(5, 0),
                                       StandardDisplay(-1, 4), StandardDisplay(7, 4),
                                       StandardDisplay(-3, 2)};
  // The capture has to exist before the library, because the messages checked below are logged
  // while it is constructed.
  LogCapture log;
  TavoLibrary library(displays);
  EXPECT_THAT(library.GetPipelineIds(), ElementsAre(1, 2, 5, 7));
  EXPECT_TRUE(log.Contains(WARNING, "invalid display type 2"));
  EXPECT_TRUE(log.Contains(android::base::INFO, "library info: "));
}

// The two entries collide only after the id rule is applied: the first has no id and gets 0 from
// its type, the second names 0 itself. The entries are taken in list order, so the panel name left
// is that of the second.
TEST_F(RegistryTest, LaterEntryWithTheSameIdReplacesTheEarlier) {
  TavoLibrary library({StandardDisplay(-1, 0, "first"), StandardDisplay(0, 1, "second")});
  auto pipeline = library.GetPipelineImpl(0);
  ASSERT_NE(pipeline, nullptr);
  EXPECT_EQ(pipeline->PanelName(), "second");
  EXPECT_THAT(library.GetPipelineIds(), ElementsAre(0));
}

TEST_F(RegistryTest, AddAndRemoveDisplays) {
  TavoLibrary library({StandardDisplay(0, 0)});
  // A negative id is kept as it is.
  EXPECT_EQ(library.AddDisplay(StandardDisplay(-1, 1)), 0);
  EXPECT_EQ(library.AddDisplay(StandardDisplay(9, 2, "old")), 0);
  // Adding an id that is already registered succeeds and replaces the pipeline, so 9 appears once
  // in the ids and carries the new panel name.
  EXPECT_EQ(library.AddDisplay(StandardDisplay(9, 2, "new")), 0);
  EXPECT_THAT(library.GetPipelineIds(), ElementsAre(-1, 0, 9));
  EXPECT_EQ(library.GetPipelineImpl(9)->PanelName(), "new");

  auto kept = library.GetPipelineImpl(0);
  library.RemoveDisplay(0);
  library.RemoveDisplay(42);  // not registered: ignored
  EXPECT_THAT(library.GetPipelineIds(), ElementsAre(-1, 9));
  EXPECT_EQ(library.GetPipelineImpl(0), nullptr);
  // A reference taken before the removal keeps the pipeline alive.
  EXPECT_EQ(kept->DisplayId(), 0);
}

TEST_F(RegistryTest, TypeFormsReachTheIdForms) {
  TavoLibrary library({StandardDisplay(2, 2)});
  const ILumetraTavo& intf = library;
  EXPECT_EQ(intf.GetPipelineData(DISPLAY_EXTERNAL), intf.GetPipelineData(int64_t{2}));
  EXPECT_NE(intf.GetPipelineData(DISPLAY_EXTERNAL), nullptr);
  // Only id 2 is registered, so the primary type must find nothing rather than fall back to the
  // one display there is.
  EXPECT_EQ(intf.GetPipelineData(DISPLAY_PRIMARY), nullptr);
  // Comparing addresses shows that both forms return a reference to the same stored object, not
  // merely equal contents.
  EXPECT_EQ(&intf.ColorModesAndRenderIntents(DISPLAY_EXTERNAL),
            &intf.ColorModesAndRenderIntents(int64_t{2}));
}

TEST_F(RegistryTest, UnknownIdsAnswerEveryOperationWithItsLog) {
  TavoLibrary library({StandardDisplay(0, 0)});
  ILumetraTavo& intf = library;
  DisplayScene scene;
  const int64_t id = -1;  // low 32 bits: 4294967295 unsigned, -1 signed

  // One operation on an unregistered id, with the complete list of ERROR messages it may log. An
  // empty list means the operation has to stay silent at that level.
  struct Case {
    std::string name;
    std::function<void()> call;
    std::vector<std::string> errors;
  };
  // These start values are unlike any real answer, so the checks after the failed calls can tell
  // that the outputs were left untouched.
  PixelFormat format = static_cast<PixelFormat>(77);
  Dataspace dataspace = static_cast<Dataspace>(88);
  bool flag = false;
  auto table = std::unique_ptr<const IBrightnessTable>(
      new DisplayData::BrightnessTable(StandardDisplay(0, 0).brightness_ranges));
  // Kept only to compare identity: a failed GetBrightnessTable must neither reset nor replace the
  // table the caller already owns.
  const IBrightnessTable* before = table.get();
  std::vector<float> lut{1.0f};
  // The lambdas capture by reference, so everything they use is declared above and lives until the
  // loop has run them.
  std::vector<Case> cases = {
      {"Update", [&] { EXPECT_EQ(intf.Update(id, scene), -22); }, {"Invalid display -1"}},
      {"UpdatePresent",
       [&] { EXPECT_EQ(intf.UpdatePresent(id, scene), -22); },
       {"Invalid display type 4294967295"}},
      {"IsRrCompensationEnabled",
       [&] { EXPECT_FALSE(intf.IsRrCompensationEnabled(id)); },
       {"Invalid display type 4294967295"}},
      {"GetCalibrationInfo",
       [&] { EXPECT_EQ(intf.GetCalibrationInfo(id), CalibrationInfo{}); },
       {"invalid display -1, no calibration info"}},
      {"ColorModesAndRenderIntents",
       [&] { EXPECT_THAT(intf.ColorModesAndRenderIntents(id), IsEmpty()); },
       {"invalid display -1 no color modes info"}},
      {"GetBlendingProperty",
       [&] {
         EXPECT_EQ(intf.GetBlendingProperty(id, format, dataspace, flag), -22);
         EXPECT_EQ(format, static_cast<PixelFormat>(77));
         EXPECT_EQ(dataspace, static_cast<Dataspace>(88));
       },
       {}},
      {"GetCalibratedSerialNumber",
       [&] { EXPECT_EQ(intf.GetCalibratedSerialNumber(id), ""); },
       {"invalid display -1, no calibrated serial number"}},
      {"GetBrightnessTable",
       [&] {
         EXPECT_EQ(intf.GetBrightnessTable(id, table), -22);
         EXPECT_EQ(table.get(), before);
       },
       {"no pipeline found for display -1"}},
      {"CheckUpdateNeeded",
       [&] { EXPECT_FALSE(intf.CheckUpdateNeeded(id, scene)); },
       {"invalid display -1"}},
      {"Debug", [&] { EXPECT_EQ(intf.Debug(id, "a", "b", "c", {"d"}), ""); }, {}},
      {"ComputeTmLut",
       [&] {
         EXPECT_EQ(intf.ComputeTmLut(id, LayerColorData{}, lut), -22);
         EXPECT_THAT(lut, ElementsAre(1.0f));
       },
       {"invalid display -1"}},
      {"GetPipelineData", [&] { EXPECT_EQ(intf.GetPipelineData(id), nullptr); }, {}},
      {"RemoveDisplay", [&] { intf.RemoveDisplay(id); }, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A new capture for each case keeps the messages of earlier operations out of the comparison,
    // which is on the whole list: an extra message fails it just as a missing one does.
    LogCapture log;
    c.call();
    EXPECT_EQ(log.Messages(ERROR), c.errors);
  }
  EXPECT_THAT(library.GetPipelineIds(), ElementsAre(0));
}

TEST_F(RegistryTest, SecondLibraryObjectFindsTheServiceRegistered) {
  // The first library object of the process registered the service; every
  // later one is told so and works on.
  TavoLibrary first({});
  // Started after the first library, so the message found below can only come from the second one.
  // Creating the first here also makes the test hold when it is run alone. The status -17 is
  // -EEXIST.
  LogCapture log;
  TavoLibrary second({StandardDisplay(0, 0)});
  EXPECT_TRUE(log.Contains(ERROR, "impl: vendor service failed to initialize. error: -17"));
  auto service = android::defaultServiceManager()->checkService(android::String16("lumetra"));
  ASSERT_NE(service, nullptr);
  EXPECT_EQ(service->getInterfaceDescriptor(), android::String16("android.vendor.lumetra"));
  // The refused registration concerns the service only; this library's own display registry still
  // accepts additions.
  EXPECT_EQ(second.AddDisplay(StandardDisplay(1, 1)), 0);
}

TEST_F(RegistryTest, EarlyPowerOnAnswersFromTheRecordWithoutALookup) {
  TavoLibrary library({StandardDisplay(0, 0)});
  for (const char* panel : {"test_panel", "test_panel_sdc", "sample-oled-a1"}) {
    SCOPED_TRACE(panel);
    DisplayInfo info = StandardDisplay(99, 0, panel);
    // The expected answer is computed from the panel name and serial in the record, so the loop
    // checks that the library passes on both without needing display 99 to be registered.
    const bool expected = kest::DdicReaderInterface::PanelReadRequired(
        kest::DdicReaderInterface::PanelData(info.panel_name, info.panel_serial));
    LogCapture log;
    EXPECT_EQ(library.IsEarlyPowerOnNeeded(int64_t{99}, info), expected);
    EXPECT_EQ(library.IsEarlyPowerOnNeeded(DISPLAY_SECONDARY, info), expected);
    EXPECT_EQ(log.Count(ERROR), 0u);
  }
  // The test panel types never need an early read.
  EXPECT_FALSE(library.IsEarlyPowerOnNeeded(int64_t{99}, StandardDisplay(99, 0, "test_panel")));
}

TEST_F(RegistryTest, UpdateReportsAnUnsupportedBitDepthAndGoesOn) {
  TavoLibrary library({StandardDisplay(0, 0)});
  DisplayScene scene;
  scene.dpu_bit_depth = DPU_BIT_DEPTH_8;
  LogCapture log;
  EXPECT_EQ(library.Update(int64_t{0}, scene), 0);
  EXPECT_TRUE(log.Contains(ERROR, "hwc bpc 0 not supported by lumetra 1"));
}

}  // namespace
}  // namespace lumetra::test
