// Acquisition of a panel's RGBW values: overwrite, persisted text or panel,
// decoded in the library or by the AI-calibration plugin.
#include "kest/incal/kest_rgbw_ddic_reader.h"

#include <android-base/logging.h>

#include <cmath>
#include <mutex>

#include "kest/incal/aical_plugin_client.h"
#include "kest/incal/ddic_data.pb.h"
#include "kest/incal/ddic_reader.h"

namespace lumetra::kest {
namespace {

using RgbwLut = KestRgbwDdicReader::RgbwLut;

// Picks the source of a panel's RGBW values, has them decoded and corrects the result for two
// panel types. GetRgbwData tries a stored overwrite, then the persisted text, then the panel
// itself; text goes through Decode to either the library decoder or the plugin. Read wraps this,
// repairing type 69 values after a decode that found invalid data and normalising type 72 ones.
// The decode status reaches Read separately from the return value, because -5 and -22 also stand
// for failed reads and writes. The data file mutex is taken just to persist freshly read text.
constexpr float kHbmWhiteEstimate = 0.95736f;
constexpr float kHbmWhiteX = 0.3097f;
constexpr float kHbmWhiteY = 0.3246f;
constexpr float kNbmFromHbm = 0.5f;
constexpr float kNbmWhiteNits = 800.0f;
constexpr float kHbmWhiteNits = 1600.0f;

// One factor for X, Y and Z of all four colours changes luminance but keeps chromaticity and the
// ratios between colours. The factor is passed by value, so a caller can derive it from lut.w[1],
// which the first pass overwrites.
void Scale(RgbwLut& lut, float factor) {
  for (colormath::Vec3f* v : {&lut.w, &lut.r, &lut.g, &lut.b}) {
    for (float& f : *v) f *= factor;
  }
}

// Both paths take 96 characters from text, so the caller must supply at least that many.
int Decode(const DdicReaderInterface::PanelData& panel, const char* text, RgbwLut& nbm,
           RgbwLut& hbm) {
  if (KestRgbwDdicReader::DecodedInLibrary(panel.panel_type)) {
    return KestRgbwDdicReader::ReadDescThenParseRgbwData(text, nbm, hbm, panel);
  }
  return KestRgbwDdicReader::InvokePluginAndPopulateLuts(
      panel, text, KestRgbwDdicReader::kRgbwTextLength, nbm, hbm);
}

}  // namespace

int KestRgbwDdicReader::InvokePluginAndPopulateLuts(const PanelData& panel, const char* text,
                                                    size_t length, RgbwLut& nbm, RgbwLut& hbm) {
  aical::plugin::Request request;
  request.panel_type = panel.panel_type;
  request.panel_revision = panel.panel_revision;
  request.panel_serial = panel.serial;
  request.rgbw_data = std::string(text, length);
  aical::plugin::Response response;
  if (!aical::plugin::AicalPluginClient::Invoke("", request, response)) {
    LOG(ERROR) << "AicalPluginClient::Invoke failed. Message: " << response.msg;
    return -71;
  }
  if (response.status != 0) {
    LOG(ERROR) << "AICal plugin returned error status " << response.status
               << ". Message: " << response.msg;
    return response.status;
  }
  if (!response.rgbw_lut_nbm.has_value() || !response.rgbw_lut_hbm.has_value()) {
    LOG(ERROR) << "AICal plugin response missing LUTs. Message: " << response.msg;
    return -71;
  }
  if (!response.rgbw_lut_nbm->AllFinite() || !response.rgbw_lut_hbm->AllFinite()) {
    LOG(ERROR) << "AICal plugin response holds values that are not finite. Message: "
               << response.msg;
    return -71;
  }
  // The outputs are assigned after the last check, so each failure above leaves the caller's
  // tables untouched. Failing to get the build number below is logged but does not fail the
  // decode.
  nbm = *response.rgbw_lut_nbm;
  hbm = *response.rgbw_lut_hbm;
  std::string build;
  if (aical::plugin::AicalPluginClient::GetBuildNumber("", build)) {
    DdicReaderInterface::SetAicalPluginVersion(build);
    LOG(INFO) << "AICal plugin build number: " << build;
  } else {
    LOG(ERROR) << "Failed to get AICal plugin build number";
  }
  LOG(INFO) << "Successfully populated LUTs from AICal plugin";
  return 0;
}

int KestRgbwDdicReader::GetRgbwData(const PanelData& panel, RgbwLut& nbm, RgbwLut& hbm,
                                    int* last_decode) {
  int unused = 0;
  int& decoded = last_decode != nullptr ? *last_decode : unused;
  decoded = 0;
  if (HasAiCalRgbwOverwrite(panel)) {
    LOG(INFO) << "Using manually overwritten RGBW data for AICAL (bypassing DDIC & plugin).";
    // The decode status stays 0 here, so Read attempts no type 69 repair on an overwrite; its type
    // 72 scaling still applies.
    return ReadAiCalRgbwOverwrite(panel, nbm, hbm);
  }
  {
    ddic_data::proto::Data data;
    // Persisted text that fails to decode returns its status without falling back to the panel.
    // The panel is read when the file is not valid or its text is shorter than 96 characters.
    if (DdicReader::ReadProtoData(panel, data) == 0 && data.rgbw_data().size() >= kRgbwTextLength) {
      LOG(INFO) << "Reading RGBW data from proto";
      decoded = Decode(panel, data.rgbw_data().data(), nbm, hbm);
      return decoded;
    }
  }

  const std::string node = DdicReader::PanelSysfsDir(panel.is_secondary) + "color_data";
  char text[kRgbwTextLength + 1] = {};
  int tries = 0;
  for (;;) {
    ++tries;
    // A failed exchange ends the loop at once, while a failed decode is retried until the fourth
    // try returns -22. The caller's last_decode keeps the latest decode status, so Read can still
    // see a -5 behind that -22 or behind an exchange that fails on a later try.
    if (!DdicReader::WriteThenReadFromSysfsNode(node, "0 0", text, kRgbwTextLength)) return -5;
    const int status = Decode(panel, text, nbm, hbm);
    decoded = status;
    if (status == 0) break;
    LOG(WARNING) << "GetPanelRgbwData try " << tries << " parse xcal data failed error: " << status;
    if (tries == kMaxPanelReads) return -22;
  }
  if (tries > 1) LOG(INFO) << "Successfully read RGBW data after " << tries << " tries";

  // The panel was read without the lock, so another thread may have stored a file meanwhile; this
  // second check and the write must share one lock. A valid file is kept, because WriteProtoData
  // replaces the whole file and this record holds just the text, so gamma lines or an overwrite
  // would be lost.
  std::lock_guard lock(DdicReader::DataFileMutex());
  ddic_data::proto::Data existing;
  if (DdicReader::ReadProtoData(panel, existing) == 0) return 0;
  if (panel.name.empty() || panel.serial.empty()) {
    // A file written now could not be told from another panel's; whatever
    // file is there stays.
    LOG(INFO) << "Not persisting RGBW data while the panel identity is unknown";
    return 0;
  }
  ddic_data::proto::Data record;
  record.set_rgbw_data(std::string(text, kRgbwTextLength));
  LOG(DEBUG) << "rgbw_buffer = " << text;
  // A failed write is returned even though nbm and hbm already hold decoded values.
  return DdicReader::WriteProtoData(panel, record);
}

int KestRgbwDdicReader::Read(const PanelData& panel, RgbwLut& nbm, RgbwLut& hbm) {
  int last_decode = 0;
  const int status = GetRgbwData(panel, nbm, hbm, &last_decode);
  // The decoder's -5 (invalid DDIC data) leaves the values it decoded, from
  // the persisted text or from the last of the panel reads.
  if (last_decode == -5 && (status == -5 || status == -22) && panel.panel_type == 69) {
    RgbwDdicDescriptor desc;
    const int32_t r = panel.panel_revision;
    // Just the load result matters here; the contents of desc are not used. Revisions 64 to 67
    // inclusive qualify.
    if (DescriptorForPanel(panel, desc) != 0 || r < 64 || r > 67) return status;
    const auto invalid_hbm = [&hbm, status] {
      LOG(WARNING) << "Could not recover RGBW data due to invalid HBM data. W.Y=" << hbm.w[1]
                   << " R.Y=" << hbm.r[1] << " G.Y=" << hbm.g[1] << " B.Y=" << hbm.b[1];
      return status;
    };
    if (hbm.r[1] == 0 || hbm.g[1] == 0 || hbm.b[1] == 0) return invalid_hbm();
    if (hbm.w[1] == 0) {
      // With R, G and B luminances adding up to 1000, the white luminance becomes 957.36, and the
      // fixed chromaticity gives X of about 913.4 and Z of about 1078.6.
      const float estimate = (hbm.r[1] + hbm.g[1] + hbm.b[1]) * kHbmWhiteEstimate;
      ConvertCieXyyToXyz(kHbmWhiteX, kHbmWhiteY, estimate, hbm.w);
      LOG(INFO) << "Estimating HBM W.Y=" << estimate << " from RGB data";
    }
    // Values that are not finite are no data to recover from.
    if (!hbm.AllFinite()) return invalid_hbm();
    // Four non-zero NBM luminances mean the decode failed for another reason, so its status
    // stands. Otherwise the whole NBM table, including its non-zero colours, is replaced by half
    // the HBM table.
    if (nbm.w[1] != 0 && nbm.r[1] != 0 && nbm.g[1] != 0 && nbm.b[1] != 0) return status;
    nbm = hbm;
    Scale(nbm, kNbmFromHbm);
    LOG(INFO) << "Used normalized HBM RGBW data for NBM W.Y=" << nbm.w[1];
    return 0;
  }
  if (status != 0) return status;
  if (panel.panel_type == 72) {
    RgbwDdicDescriptor desc;
    const int loaded = DescriptorForPanel(panel, desc);
    // This comes before the revision test, so a descriptor that does not load fails type 72 panels
    // of any revision, even when the values came from an overwrite.
    if (loaded != 0) return loaded;
    if (panel.panel_revision <= 4) {
      if (nbm.w[1] == 0 || hbm.w[1] == 0) {
        // Normalising a white without luminance would fill the tables
        // with infinities.
        LOG(ERROR) << "Cannot normalize RGBW data with NBM W.Y=" << nbm.w[1]
                   << ", HBM W.Y=" << hbm.w[1];
        return -5;
      }
      // An NBM white of 640 gives a factor of 1.25, so a red luminance of 160 becomes 200.
      Scale(nbm, kNbmWhiteNits / nbm.w[1]);
      Scale(hbm, kHbmWhiteNits / hbm.w[1]);
      LOG(DEBUG) << "Normalized RGBW data to NBM W.Y=" << kNbmWhiteNits
                 << ", HBM W.Y=" << kHbmWhiteNits;
    }
  }
  return 0;
}

int RgbwDdicReaderInterface::Read(const PanelData& panel, RgbwLut& nbm, RgbwLut& hbm) {
  return KestRgbwDdicReader::Read(panel, nbm, hbm);
}

bool RgbwDdicReaderInterface::HasAiCalRgbwOverwrite(const PanelData& panel) {
  return KestRgbwDdicReader::HasAiCalRgbwOverwrite(panel);
}

int RgbwDdicReaderInterface::ProcessAiCalRgbwOverwrite(const PanelData& panel,
                                                       const std::vector<double>& in,
                                                       std::vector<double>& out) {
  return KestRgbwDdicReader::ProcessAiCalRgbwOverwrite(panel, in, out);
}

}  // namespace lumetra::kest
