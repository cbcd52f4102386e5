// Every file and node the library reads, replaced by something that is no
// regular file: each reader fails with its own status at once instead of
// waiting on a FIFO for ever or throwing out of a stream, and a huge
// panel_extinfo is refused before it is read.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <functional>
#include <string>
#include <vector>

#include "common/calibration_pb_storage.h"
#include "kest/incal/ddic_reader.h"
#include "kest/incal/kest_rgbw_ddic_reader.h"
#include "kest/incal/kest_xcal_inference.h"
#include "kest/incal/smooth_cal_ddic_reader.h"
#include "kest/incal/smooth_cal_lut_reader.h"
#include "kest/store/kest_pb_storage.h"
#include "platform/device_path.h"
#include "platform/sysfs_node.h"
#include "platform/tf_wrapper.h"
#include "support/child_run.h"
#include "support/log_capture.h"
#include "support/smooth_cal_fixture.h"
#include "support/temp_dir.h"
#include "tavo/ltm/tavo_ltm_tuning_data.h"

namespace lumetra::kest {
namespace {

using namespace std::chrono_literals;
using PanelData = DdicReaderInterface::PanelData;

// A test panel type (1): DDIC reads are supported, sysfs is never read.
const PanelData& TestPanel() {
  static const PanelData panel("test_reader", "SERIAL");
  return panel;
}

struct Reader {
  const char* name;
  std::string device_path;              // the file the reader reads
  std::function<bool()> fails_at_once;  // true when the read failed
};

std::vector<Reader> Readers() {
  const char* panel = "kalvor-reader";
  return {
      {"panel_extinfo", "/sys/class/drm/card0-DSI-1/panel/panel_extinfo",
       [panel] { return PanelData(panel, "S").panel_type == 0; }},
      {"RGBW descriptor", KestRgbwDdicReader::DescriptorPath(TestPanel(), true),
       [] {
         KestRgbwDdicReader::RgbwDdicDescriptor desc;
         return KestRgbwDdicReader::DescriptorForPanel(TestPanel(), desc) != 0;
       }},
      {"smooth-calibration LUT", test::SmoothCalLutDevicePath(panel),
       [panel] {
         smoothcal::LutReader::MetaData meta;
         return smoothcal::LutReader::ReadMetaData(
                    platform::DevicePath(test::SmoothCalLutDevicePath(panel)), meta) == -22;
       }},
      {"AI-calibration parameters", XCalInfo::GetAiCalParamFile(panel),
       [panel] {
         KestXCalInference xcal;
         return xcal.FetchAiCalParams(XCalInfo::GetAiCalParamFile(panel)) == -22;
       }},
      {"regamma pool", XCalInfo::GetRegammaNbmPoolFile(panel),
       [panel] {
         KestXCalInference xcal;
         std::vector<XCalInfo::RegammaPoolEntry> pool;
         return xcal.FetchRegammaPoolData(XCalInfo::GetRegammaNbmPoolFile(panel), pool) == -22 &&
                pool.empty();
       }},
      {"CGC pool", XCalInfo::GetCgcPoolFile(panel),
       [panel] {
         KestXCalInference xcal;
         xcal.SetPanel(panel, {}, {});
         return xcal.FetchCgcPoolData() == -22;
       }},
      {"model", XCalInfo::GetCgcModelFile(panel),
       [panel] {
         corvo::display::TfWrapper model;
         return TfWrapperInit(model.Handle(),
                              platform::DevicePath(XCalInfo::GetCgcModelFile(panel)).c_str()) ==
                -ENOENT;
       }},
      {"DDIC data file", DdicReader::GetDdicDataPbFile(false),
       [] {
         ddic_data::proto::Data data;
         return DdicReader::ReadProtoData(TestPanel(), data) == -5;
       }},
      {"calibration file", "/mnt/vendor/persist/display/factory_cal0.pb",
       [] {
         proto::kest::tavo::TavoPbStorage<proto::tavo::TavoLumetraCalibration> storage;
         return storage.LoadBinary(
                    platform::DevicePath("/mnt/vendor/persist/display/factory_cal0.pb")) == -2;
       }},
      {"LTM tuning file", "/vendor/etc/displayconfig/ltm_td_common.pb",
       [] {
         tavo::TavoLtmTuningData tuning;
         return tuning.LoadColorData("/vendor/etc/displayconfig/ltm_td_common", "p", false) == -5;
       }},
      {"smooth-calibration DDIC text", "/data/ddic_test_data_pellow.txt",
       [] {
         SmoothCalDdicReader::Result result;
         return SmoothCalDdicReaderSDC().ReadFromText(
                    120, platform::DevicePath("/data/ddic_test_data_pellow.txt"),
                    test::SampleSmoothCalDescriptor(), result) == -5;
       }},
  };
}

TEST(InputFilesTest, EveryReaderRefusesFifosAndDirectoriesAtOnce) {
  for (const Reader& reader : Readers()) {
    for (const bool fifo : {true, false}) {
      SCOPED_TRACE(std::string(reader.name) + (fifo ? " as a FIFO" : " as a directory"));
      test::ScopedDeviceRoot root;
      const std::string host = root.Prepare(reader.device_path);
      ASSERT_EQ(fifo ? mkfifo(host.c_str(), 0644) : mkdir(host.c_str(), 0755), 0);
      // In a child: a reader that blocks on the FIFO is killed, and one
      // that throws ends the child, instead of the test.
      const test::ChildRun run =
          test::RunInChild([&] { return reader.fails_at_once() ? 0 : 1; }, 10s);
      EXPECT_TRUE(run.finished);
      EXPECT_EQ(run.result, 0);
    }
  }
}

// A 3 GiB panel_extinfo (sparse) is refused before it is read, with a
// warning, and the panel gets no type.
TEST(InputFilesTest, AHugePanelExtinfoIsRefusedWithAWarning) {
  test::ScopedDeviceRoot root;
  const std::string node = "/sys/class/drm/card0-DSI-1/panel/panel_extinfo";
  ASSERT_TRUE(test::MakeSparseFile(root.Prepare(node), 3LL << 30));
  const test::ChildRun run = test::RunInChild(
      [&] {
        test::LogCapture log;
        const PanelData panel("kalvor-huge", "S");
        const bool warned = log.Contains(
            android::base::WARNING, "cannot read sysfs node " + node + ": larger than " +
                                        std::to_string(platform::kMaxSysfsNodeSize) + " bytes");
        return panel.panel_type == 0 && warned ? 0 : 1;
      },
      10s);
  EXPECT_TRUE(run.finished);
  EXPECT_EQ(run.result, 0);
}

}  // namespace
}  // namespace lumetra::kest
