// What a panel's driver answers through the sysfs seam, read the way the
// library reads a panel: its identity from "panel_extinfo", the RGBW text
// decoded with the panel's descriptor file (the library's decoding, the
// type 69 recovery and the type 72 normalisation), and the smooth
// calibration's gamma lines of both refresh rates. A simulated panel
// (tests/support/ddic_simulator.h) answers from the input:
//
//   byte 0   bit 0: the secondary panel "kalvor-sample-vumo" of the sample
//            panel (its descriptor file is the sample's), else a primary
//            panel "kalvor-fuzz-panel" without a descriptor; bit 1: a
//            descriptor from the input is written in wire form (else text)
//   then strings, each a 16-bit length (little endian) and its bytes:
//     extinfo text; RGBW reply to "0 0"; descriptor file (empty: none
//     written); faults of the next exchanges (a byte each, DdicFault);
//     then replies to the gamma commands, in the order the panel's smooth
//     descriptor asks them (the others answer the sample model's lines)
//
// Reads that succeed keep their promises: RGBW values are finite, gamma
// tables hold every band of the descriptor. The persisted DDIC file the
// readers write lands in the device root, brought back before each input.
#include <cstdio>
#include <filesystem>
#include <map>
#include <memory>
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
using kest::DdicReaderInterface;
using kest::KestRgbwDdicReader;
using kest::SmoothCalDdicReader;

constexpr const char* kSecondaryName = "kalvor-sample-vumo";
constexpr const char* kPrimaryName = "kalvor-fuzz-panel";
constexpr const char* kSerial = "VU1C52E8A0F3B7D41928";

fuzz::FuzzDeviceRoot& Root() {
  static fuzz::FuzzDeviceRoot* root = [] {
    auto* r = new fuzz::FuzzDeviceRoot();
    r->CopyFrom(fuzz::SourceDir() + "/data/sample_panel");
    // No persisted DDIC data and no panel nodes: the simulated panel is
    // asked.
    std::filesystem::remove(r->Host("/mnt/vendor/persist/display/ddic_data1.pb"));
    std::filesystem::remove_all(r->Host("/sys"));
    r->Snapshot();
    return r;
  }();
  return *root;
}

class Strings {
 public:
  Strings(const uint8_t* data, size_t size) : data_(data), size_(size) {}
  bool Empty() const { return at_ >= size_; }
  std::string Next() {
    if (at_ + 2 > size_) {
      at_ = size_;
      return "";
    }
    size_t length = data_[at_] | (static_cast<size_t>(data_[at_ + 1]) << 8);
    at_ += 2;
    length = std::min(length, size_ - at_);
    std::string s(reinterpret_cast<const char*>(data_ + at_), length);
    at_ += length;
    return s;
  }

 private:
  const uint8_t* data_;
  size_t size_;
  size_t at_ = 0;
};

// The gamma commands of the panel's smooth descriptor, both rates.
std::vector<std::string> GammaCommands(const SmoothCalDdicReader::SmoothDdicDescriptor& desc) {
  std::vector<std::string> out;
  for (const auto& [rate, offsets] : desc.ddic_offsets) {
    for (const auto& [dbv, index] : desc.dbv_ddic_index) {
      out.push_back("1 " + std::to_string(static_cast<int64_t>(index) + offsets.index_offset));
    }
  }
  return out;
}

bool IsSdc(uint16_t type) { return type == 68 || type == 70 || type == 100 || type == 106; }

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  fuzz::FuzzDeviceRoot& root = Root();
  root.Restore();
  const bool secondary = (data[0] & 1) != 0;
  const bool binary_desc = (data[0] & 2) != 0;
  const std::string name = secondary ? kSecondaryName : kPrimaryName;
  Strings strings(data + 1, size - 1);

  test::DdicSimulator panel_driver;
  panel_driver.SetExtinfo(secondary, strings.Next());
  panel_driver.SetRgbwText(secondary, strings.Next());
  if (std::string desc = strings.Next(); !desc.empty()) {
    const std::string path = "/vendor/etc/displayconfig/lumetracal_desc_data_" + name;
    std::filesystem::remove(root.Host(path + ".txt"));
    root.WriteFile(path + (binary_desc ? ".pb" : ".txt"), desc);
  }
  std::vector<test::DdicFault> faults;
  for (char c : strings.Next()) {
    faults.push_back(static_cast<test::DdicFault>(static_cast<uint8_t>(c) % 7));
  }
  panel_driver.QueueFaults(secondary, faults);

  const DdicReaderInterface::PanelData panel(name, kSerial);
  SmoothCalDdicReader::SmoothDdicDescriptor smooth;
  const bool has_smooth = SmoothCalDdicReader::DescriptorForPanel(panel, smooth) == 0 &&
                          SmoothCalDdicReader::CheckDescriptor(smooth);
  if (has_smooth) {
    panel_driver.SetGammaFromModel(
        secondary, IsSdc(panel.panel_type) ? test::GammaFamily::kSdc : test::GammaFamily::kBoe,
        smooth, test::PanelModel::Sample());
    for (const std::string& command : GammaCommands(smooth)) {
      if (strings.Empty()) break;
      panel_driver.SetReply(secondary, command, strings.Next());
    }
  }

  DdicReaderInterface::PanelReadRequired(panel);
  KestRgbwDdicReader::RgbwLut nbm, hbm;
  if (KestRgbwDdicReader::Read(panel, nbm, hbm) == 0) {
    fuzz::Require(nbm.AllFinite() && hbm.AllFinite());
  }
  for (int rate : {60, 120}) {
    SmoothCalDdicReader::Result result;
    if (kest::SmoothCalDdicReaderInterface::Read(rate, panel, result) == 0 && has_smooth) {
      fuzz::Require(SmoothCalDdicReader::IsValid(smooth, result));
    }
  }
  // A second read is served from what the first one persisted.
  if (KestRgbwDdicReader::Read(panel, nbm, hbm) == 0) {
    fuzz::Require(nbm.AllFinite() && hbm.AllFinite());
  }
  return 0;
}
