// Panel identity of the DDIC readers and the process-wide version strings
// that calibration generation records.
//
// A PanelData is built from the panel name and serial the composer gives;
// for "kalvor-" panels the constructor reads the panel type and revision
// from the panel's "panel_extinfo" node (platform::CurrentSysfsAccess()).
// Nothing caches it: every user builds one when it needs DDIC data.
#pragma once

#include <cstdint>
#include <string>

namespace lumetra::kest {

class DdicReaderInterface {
 public:
  struct PanelData {
    // Builds the identity: secondary panel by name suffix ("vumo", "oplub",
    // "trask"); test type 2 for a "test_" name ending in "sdc", 1 for other
    // "test_" names; type and revision from "panel_extinfo" for "kalvor-"
    // names. Never fails: an unreadable or short extinfo text is logged and
    // leaves type and revision 0.
    PanelData(const std::string& name, const std::string& serial);
    PanelData() = default;
    bool operator==(const PanelData&) const = default;

    std::string name;
    std::string serial;
    uint16_t panel_type = 0;  // a supported type, or 0
    int32_t panel_revision = 0;
    bool is_secondary = false;
  };

  // `raw` when it is a supported panel type, else 0.
  static uint16_t ToPanelType(uint16_t raw);
  // True when the panel reported a supported type.
  static bool PanelSupportsDdicRead(const PanelData& panel);
  // Whether the panel's DDIC colour data still has to be read: false for
  // the test types 1 and 2, otherwise DdicReader::PanelReadRequired(). The
  // composer's early power-on query answers from this.
  static bool PanelReadRequired(const PanelData& panel);

  // The version of the RGBW descriptor loaded last and the build number the
  // AI-calibration plugin reported last; empty until set. Safe to call from
  // any thread.
  static std::string GetDdicOffsetVersion();
  static std::string GetAicalPluginVersion();
  // Setters for the readers that learn the versions.
  static void SetDdicOffsetVersion(const std::string& version);
  static void SetAicalPluginVersion(const std::string& version);
};

}  // namespace lumetra::kest
