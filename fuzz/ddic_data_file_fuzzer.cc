// The persisted DDIC data file of the sample panel's second display
// ("kalvor-sample-vumo", type 70 revision 17 from the simulated panel's
// extinfo) holding the input: checked for the panel, its RGBW text decoded,
// its gamma lines read at both refresh rates, and the manual RGBW overwrite
// read, stored, read back and deleted. The simulated panel answers the
// sample model's data for whatever the file does not serve, and every write
// goes to the device root, which is brought back before each input.
//
// Promises kept whatever the file held: decoded RGBW values are finite, a
// stored overwrite reads back as stored and is gone once deleted, and
// everything else the file held for this panel survives both.
#include <google/protobuf/util/message_differencer.h>

#include <filesystem>
#include <string>
#include <vector>

#include "fuzz_support.h"
#include "kest/incal/ddic_reader.h"
#include "kest/incal/kest_rgbw_ddic_reader.h"
#include "kest/incal/smooth_cal_ddic_reader.h"
#include "kest/incal/smooth_cal_ddic_reader_intf.h"
#include "support/ddic_simulator.h"
#include "support/panel_fixture.h"
#include "support/smooth_cal_fixture.h"

namespace {

using namespace lumetra;
using kest::DdicReader;
using kest::KestRgbwDdicReader;
using kest::SmoothCalDdicReader;

constexpr const char* kName = "kalvor-sample-vumo";
constexpr const char* kSerial = "VU1C52E8A0F3B7D41928";
constexpr const char* kFile = "/mnt/vendor/persist/display/ddic_data1.pb";

fuzz::FuzzDeviceRoot& Root() {
  static fuzz::FuzzDeviceRoot* root = [] {
    auto* r = new fuzz::FuzzDeviceRoot();
    r->CopyFrom(fuzz::SourceDir() + "/data/sample_panel");
    std::filesystem::remove_all(r->Host("/sys"));
    r->Snapshot();
    return r;
  }();
  return *root;
}

// The simulated panel of the sample's second display.
struct Panel {
  test::DdicSimulator driver;
  SmoothCalDdicReader::SmoothDdicDescriptor smooth;
  Panel() {
    driver.SetExtinfo(true, test::DdicSimulator::ExtinfoText(70, 17));
    const test::PanelModel model = test::PanelModel::Sample();
    driver.SetRgbwFromModel(true, model, test::RgbwTextLayout());
    const kest::DdicReaderInterface::PanelData panel(kName, kSerial);
    if (SmoothCalDdicReader::DescriptorForPanel(panel, smooth) != 0) abort();
    driver.SetGammaFromModel(true, test::GammaFamily::kSdc, smooth, model);
  }
};

// Whether two records hold the same besides the overwrite.
bool SameBesidesOverwrite(const ddic_data::proto::Data& a, const ddic_data::proto::Data& b) {
  ddic_data::proto::Data x = a;
  ddic_data::proto::Data y = b;
  x.clear_aical_rgbw_overwrite();
  y.clear_aical_rgbw_overwrite();
  return google::protobuf::util::MessageDifferencer::Equals(x, y);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  fuzz::FuzzDeviceRoot& root = Root();
  static Panel* panel_driver = new Panel();
  root.Restore();
  root.WriteFile(kFile, std::string(reinterpret_cast<const char*>(data), size));

  const kest::DdicReaderInterface::PanelData panel(kName, kSerial);
  ddic_data::proto::Data file;
  DdicReader::ReadProtoData(panel, file);
  kest::DdicReaderInterface::PanelReadRequired(panel);
  KestRgbwDdicReader::RgbwLut nbm, hbm;
  if (KestRgbwDdicReader::Read(panel, nbm, hbm) == 0) {
    fuzz::Require(nbm.AllFinite() && hbm.AllFinite());
  }
  for (int rate : {60, 120}) {
    SmoothCalDdicReader::Result result;
    if (kest::SmoothCalDdicReaderInterface::Read(rate, panel, result) == 0) {
      fuzz::Require(SmoothCalDdicReader::IsValid(panel_driver->smooth, result));
    }
  }

  std::vector<double> out;
  KestRgbwDdicReader::ProcessAiCalRgbwOverwrite(panel, {0}, out);
  std::vector<double> command = {1};
  for (int i = 0; i < 24; ++i) command.push_back(0.25 + i);
  ddic_data::proto::Data before;
  const bool valid_before = DdicReader::ReadProtoData(panel, before) == 0;
  out.clear();
  if (KestRgbwDdicReader::ProcessAiCalRgbwOverwrite(panel, command, out) == 0) {
    ddic_data::proto::Data stored;
    fuzz::Require(DdicReader::ReadProtoData(panel, stored) == 0);
    if (valid_before) fuzz::Require(SameBesidesOverwrite(stored, before));
    out.clear();
    fuzz::Require(KestRgbwDdicReader::ProcessAiCalRgbwOverwrite(panel, {0}, out) == 0);
    fuzz::Require(std::vector<double>(command.begin() + 1, command.end()) == out);
    fuzz::Require(KestRgbwDdicReader::ProcessAiCalRgbwOverwrite(panel, {2}, out) == 0);
    fuzz::Require(!KestRgbwDdicReader::HasAiCalRgbwOverwrite(panel));
    ddic_data::proto::Data deleted;
    fuzz::Require(!valid_before || (DdicReader::ReadProtoData(panel, deleted) == 0 &&
                                    SameBesidesOverwrite(deleted, stored)));
  }
  return 0;
}
