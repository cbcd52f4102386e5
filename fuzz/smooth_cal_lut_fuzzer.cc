// The smooth-calibration LUT text file of the sample panel's second display
// holding the input: every section reader on it, then the smooth
// calibration that uses its tables on the gamma lines the sample's
// persisted DDIC data holds (the simulated panel gives the panel's type and
// revision). A calibration that succeeds gives regamma values within the
// regamma stage's output range.
#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "fuzz_support.h"
#include "kest/incal/kest_smooth_cal.h"
#include "kest/incal/smooth_cal_lut_reader.h"
#include "stages/tavo/tavo_default_tables.h"
#include "stages/tavo/tavo_seg_flex_lut_stage.h"
#include "support/ddic_simulator.h"

namespace {

using namespace lumetra;
using kest::smoothcal::KestSmoothCal;
using kest::smoothcal::LutReader;

constexpr const char* kName = "kalvor-sample-vumo";
constexpr const char* kSerial = "VU1C52E8A0F3B7D41928";
constexpr const char* kLut = "/vendor/etc/displayconfig/smoothcal_lut_data-kalvor-sample-vumo.txt";
constexpr uint32_t kInputMax = 16384;
constexpr uint32_t kOutputMax = 16383;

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

// X positions of the built-in linear regamma, as calibration generation
// takes them.
const std::vector<uint32_t>& RegammaX() {
  static const std::vector<uint32_t>* x = [] {
    const tavo::TavoRegammaLut stage(&tavo::kRegammaDefaultTable, 16384, 14, 16383, 14);
    std::vector<double> service;
    stage.OutputToService(tavo::kRegammaDefaultTable.configs[1], service);
    return new std::vector<uint32_t>(service.begin(), service.begin() + 257);
  }();
  return *x;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  fuzz::FuzzDeviceRoot& root = Root();
  static test::DdicSimulator* driver = [] {
    auto* d = new test::DdicSimulator();
    d->SetExtinfo(true, test::DdicSimulator::ExtinfoText(70, 17));
    return d;
  }();
  (void)driver;
  root.Restore();
  root.WriteFile(kLut, std::string(reinterpret_cast<const char*>(data), size));
  const std::string path = root.Host(kLut);

  LutReader::MetaData metadata;
  LutReader::ReadMetaData(path, metadata);
  LutReader::VoltageLut voltage;
  LutReader::ReadVoltageLut(path, voltage);
  LutReader::PredictionLut prediction;
  LutReader::ReadPredictionLut(path, prediction);
  LutReader::RegammaLut regamma;
  LutReader::ReadRegammaLut(path, regamma);
  LutReader::AdditionalCompDbvMap dbv_map;
  LutReader::ReadAdditionalCompDbvMap(path, dbv_map);
  LutReader::AdditionalLut additional;
  LutReader::ReadAdditionalLut(path, additional);

  KestSmoothCal cal(RegammaX(), kInputMax, kOutputMax);
  if (cal.Init(kName, kSerial) != 0) return 0;
  if (cal.Run(false) != 0) return 0;
  for (const auto& [dbv, out] : cal.Output()) {
    for (const auto* channel : {&out.r, &out.g, &out.b}) {
      fuzz::Require(channel->size() == RegammaX().size());
      for (uint32_t v : *channel) fuzz::Require(v <= kOutputMax);
    }
  }
  std::map<uint32_t, std::vector<double>> exported;
  cal.ExportRegamma(exported);
  return 0;
}
