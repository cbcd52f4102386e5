// The cross-calibration input files of the sample panel's second display
// ("kalvor-sample-vumo"): the AI-calibration parameter file and the NBM
// regamma, HBM regamma and CGC pools, as the fixture library writes them
// for the sample panel model (tests/support/xcal_fixture.h), with one of
// them changed by the input, then a whole cross-calibration run on the
// panel's persisted RGBW data with the fixture's models.
//
//   byte 0  bits 0-1: the file changed (parameter file, NBM pool, HBM pool,
//           CGC pool); bit 2: the file ends after the input's bytes; bit 3:
//           the CGC pool is there although another file is changed (else
//           the run ends where it would read it: its 29 MB take most of a
//           whole run's time)
//   pools   bytes 1-2: the record (little endian, modulo 500) where the
//           input's bytes replace the file's; the parameter file is
//           replaced whole by bytes 1 on
//
// A run that succeeds gives tables of finite values within their codes'
// ranges (regamma values as the codes they are served as) and finite peak
// luminances.
#include <cmath>
#include <filesystem>
#include <string>

#include "fuzz_support.h"
#include "kest/incal/kest_xcal_inference.h"
#include "stages/marl/marl_cgc.h"
#include "support/ddic_simulator.h"
#include "support/panel_fixture.h"
#include "support/xcal_fixture.h"

namespace {

using namespace lumetra;
using kest::KestXCalInference;

constexpr const char* kName = "kalvor-sample-vumo";
constexpr const char* kSerial = "VU1C52E8A0F3B7D41928";
constexpr unsigned kRegammaMaxOut = 16383;
constexpr unsigned kRegammaLen = 257;
constexpr unsigned kCgcLen = 4913;
constexpr unsigned kCgcMaxOut = marl::MarlCgc::kPipelineMaxValue;
constexpr size_t kRecords = 500;
constexpr size_t kRegammaRecordBytes = 4 * (12 + 3 * 257);
constexpr size_t kCgcRecordBytes = 4 * (12 + 3 * 4913);

std::string CgcPoolCopy(const fuzz::FuzzDeviceRoot& root) { return root.path() + "/cgc_pool.bin"; }

fuzz::FuzzDeviceRoot& Root() {
  static fuzz::FuzzDeviceRoot* root = [] {
    auto* r = new fuzz::FuzzDeviceRoot();
    r->CopyFrom(fuzz::SourceDir() + "/data/sample_panel");
    std::filesystem::remove_all(r->Host("/sys"));
    test::PanelModel model = test::PanelModel::Sample();
    model.name = kName;
    if (!test::WriteXcalData(r->path(), model)) abort();
    // The CGC pool is linked into place for the inputs that read it.
    std::filesystem::rename(r->Host(kest::XCalInfo::GetCgcPoolFile(kName)), CgcPoolCopy(*r));
    r->Snapshot();
    return r;
  }();
  return *root;
}

bool Within(const float* values, size_t count, float max) {
  for (size_t i = 0; i < count; ++i) {
    if (!(values[i] >= 0.0f && values[i] <= max)) return false;
  }
  return true;
}

// Regamma values are served truncated to their codes, so a value is in
// range when its code is (the anchoring's k * end / end may land one float
// step above the largest code).
bool CodesWithin(const float* values, size_t count, float max) {
  for (size_t i = 0; i < count; ++i) {
    if (!(values[i] >= 0.0f && values[i] < max + 1.0f)) return false;
  }
  return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  fuzz::FuzzDeviceRoot& root = Root();
  static test::DdicSimulator* driver = [] {
    auto* d = new test::DdicSimulator();
    d->SetExtinfo(true, test::DdicSimulator::ExtinfoText(70, 17));
    return d;
  }();
  (void)driver;
  root.Restore();

  const int file = data[0] & 3;
  const bool cut = (data[0] & 4) != 0;
  std::string path;
  switch (file) {
    case 0:
      path = kest::XCalInfo::GetAiCalParamFile(kName);
      break;
    case 1:
      path = kest::XCalInfo::GetRegammaNbmPoolFile(kName);
      break;
    case 2:
      path = kest::XCalInfo::GetRegammaHbmPoolFile(kName);
      break;
    default:
      path = kest::XCalInfo::GetCgcPoolFile(kName);
      break;
  }
  const std::string host = root.Host(path);
  if (file == 3) {
    std::filesystem::copy_file(CgcPoolCopy(root), host);
  } else if ((data[0] & 8) != 0) {
    std::filesystem::create_hard_link(CgcPoolCopy(root),
                                      root.Host(kest::XCalInfo::GetCgcPoolFile(kName)));
  }
  if (file == 0) {
    root.WriteFile(path, std::string(reinterpret_cast<const char*>(data + 1), size - 1));
  } else if (size >= 3) {
    const size_t record = (data[1] | (static_cast<size_t>(data[2]) << 8)) % kRecords;
    const size_t at = record * (file == 3 ? kCgcRecordBytes : kRegammaRecordBytes);
    FILE* f = fopen(host.c_str(), "r+b");
    if (f == nullptr) abort();
    fseek(f, static_cast<long>(at), SEEK_SET);
    fwrite(data + 3, 1, size - 3, f);
    fclose(f);
    if (cut) std::filesystem::resize_file(host, at + size - 3);
  }

  KestXCalInference xcal;
  if (xcal.GenerateXCal(kName, kSerial, kRegammaMaxOut, kRegammaLen, kCgcMaxOut, kCgcLen) != 0) {
    return 0;
  }
  for (bool nbm : {true, false}) {
    const kest::XCalInfo::RegammaLut& regamma = xcal.Regamma(nbm);
    for (const auto* channel : {&regamma.r, &regamma.g, &regamma.b}) {
      fuzz::Require(CodesWithin(channel->data(), channel->size(), kRegammaMaxOut));
    }
    const kest::XCalInfo::CgcLut* cgc = xcal.Cgc(nbm);
    fuzz::Require(cgc != nullptr);
    for (const auto* plane : {&cgc->R, &cgc->G, &cgc->B}) {
      fuzz::Require(Within(plane->data(), plane->size(), kCgcMaxOut));
    }
    fuzz::Require(std::isfinite(xcal.Peak(nbm)));
  }
  return 0;
}
