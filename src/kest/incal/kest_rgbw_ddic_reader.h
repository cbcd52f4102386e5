// RGBW colour data of a panel: the per-panel descriptor and the decoding of
// the 96-character RGBW text read from the DDIC, the AI-calibration plugin
// for the panels decoded outside the library, the manual overwrite a
// calibration tool can store, and the acquisition that picks between them.
//
// RGBW text: 8 groups of 12 hexadecimal characters, each group three 4-digit
// values. Descriptor file: "/vendor/etc/displayconfig/lumetracal_desc_data_"
// + panel name + ".txt" (text form) or, when that is not readable, the same
// + ".pb" (wire form), a ddic_data.proto.XcalDesc.
//
// Every operation is static, runs on the caller's thread and reads its files
// anew on every call (no cache).
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "common/lumetra_vec3f.h"
#include "kest/incal/ddic_reader_intf.h"
#include "kest/incal/rgbw_ddic_reader_intf.h"

namespace lumetra::kest {

class KestRgbwDdicReader {
 public:
  using PanelData = DdicReaderInterface::PanelData;
  using RgbwLut = RgbwDdicReaderInterface::RgbwLut;
  using Vec3f = colormath::Vec3f;

  // Characters of the RGBW text.
  static constexpr size_t kRgbwTextLength = 96;
  // Panel reads before the acquisition gives up on decoding.
  static constexpr int kMaxPanelReads = 4;

  struct RgbwDdicDescriptor {
    bool is_secondary = false;  // not used by the decoding
    // Group (0..7) of NBM W, R, G, B, then HBM W, R, G, B.
    std::array<uint32_t, 8> color_read_idx{};
    // Which of a group's three values (0..2) is the first, second, third
    // coordinate.
    std::array<uint32_t, 3> coord_order{};
    // Chromaticity bounds of R (0-3), G (4-7), B (8-11), W (12-15), each x
    // minimum, x maximum, y minimum, y maximum.
    std::array<float, 16> optical_req{};
    // Triple k multiplies X, Y, Z of group color_read_idx[k]; a triple whose
    // first factor is 0 is not applied.
    std::array<float, 24> sw_offset{};
    bool operator==(const RgbwDdicDescriptor&) const = default;
  };

  // Device path of the panel's descriptor file in text (".txt") or wire
  // (".pb") form.
  static std::string DescriptorPath(const PanelData& panel, bool text);

  // Largest descriptor file read (text or binary). A real one (indices,
  // coordinate orders, bounds and factors of seven build stages) is a few
  // KiB.
  static constexpr size_t kMaxDescriptorSize = size_t{1} << 20;

  // Loads the panel's descriptor. 0; -22 for an unsupported panel or a
  // descriptor whose lists hold fewer values than the decoding takes (8
  // read indices, 3 coordinates, 16 bounds, 24 factors); -2 when the file
  // cannot be opened or is no regular file; -27 when it is larger than
  // kMaxDescriptorSize; another negative errno of a failed read; -61 when
  // it does not parse. On success the DDIC
  // offset version becomes the file's version. `desc` is untouched on
  // failure.
  static int DescriptorForPanel(const PanelData& panel, RgbwDdicDescriptor& desc);

  // Decodes the 96 characters at `text` (nothing beyond them is read; a
  // zero byte among them fails the conversion). 0; -22 when the descriptor
  // cannot be loaded or holds an index out of range (outputs untouched);
  // -5 when the data is invalid: a value that is not four hexadecimal
  // digits, a failed group, a chromaticity out of bounds or not finite.
  // For -5 after the conversion, nbm and hbm hold the decoded values.
  static int ReadDescThenParseRgbwData(const char* text, RgbwLut& nbm, RgbwLut& hbm,
                                       const PanelData& panel);

  // X = x·Y/y, Y, Z = (1 - x - y)·Y/y; y is not checked.
  static void ConvertCieXyyToXyz(float x, float y, float Y, Vec3f& out);

  // True for the panel types whose text the library decodes (53, 64, 66,
  // 68, 69, 70, 72); every other type goes to the plugin.
  static bool DecodedInLibrary(uint16_t panel_type);

  // Asks the AI-calibration plugin to decode `length` characters of RGBW
  // text for the panel. 0 with nbm and hbm set; -71 when the plugin could
  // not be run, its reply lacks a table or holds a value that is not
  // finite; the plugin's own non-zero status (outputs untouched). On
  // success the plugin's build number becomes the plugin version.
  static int InvokePluginAndPopulateLuts(const PanelData& panel, const char* text, size_t length,
                                         RgbwLut& nbm, RgbwLut& hbm);

  // Whether the panel's DDIC data file holds a manual overwrite stored for
  // this panel (the file's panel name and serial are the panel's).
  static bool HasAiCalRgbwOverwrite(const PanelData& panel);
  // 0 with the stored values; -22 when the file does not open, does not
  // parse, holds no overwrite or was stored for another panel (outputs
  // untouched).
  static int ReadAiCalRgbwOverwrite(const PanelData& panel, RgbwLut& nbm, RgbwLut& hbm);
  // Stores 24 values (NBM W, R, G, B as X, Y, Z, then the same for HBM)
  // with the panel's name and serial, keeping everything else a record of
  // this panel holds (another panel's record is dropped). 0; -22 for
  // another count, a value that is not finite as a float or a failed
  // serialisation; -5 when the file cannot be written. The file is replaced
  // atomically.
  static int InjectAiCalRgbwOverwrite(const PanelData& panel, const std::vector<double>& values);
  // Removes a stored overwrite, keeping everything else. 0 (also when none
  // is stored: the file is then untouched); -22 when the file does not
  // open or parse; -5 when it cannot be written.
  static int DeleteAiCalRgbwOverwrite(const PanelData& panel);
  // in[0] truncated: 0 reads (appending 24 values to out when an overwrite
  // is stored; 0 either way), 1 stores in[1..24] (exactly 25 values), 2
  // deletes. -22 for an empty `in`, another command or a wrong count.
  static int ProcessAiCalRgbwOverwrite(const PanelData& panel, const std::vector<double>& in,
                                       std::vector<double>& out);

  // The panel's RGBW values: the overwrite when one is stored; else the
  // persisted text (decoder's status); else up to four panel reads, then
  // persisted. 0; -5 when the panel cannot be read; -22 when no panel read
  // decodes; the decoder's status for a persisted text that no longer
  // decodes; the overwrite reader's status; the file write's status.
  // `last_decode`, when given, receives the status of the last decode (0
  // when none ran); a decode's failure leaves the values it decoded.
  static int GetRgbwData(const PanelData& panel, RgbwLut& nbm, RgbwLut& hbm,
                         int* last_decode = nullptr);

  // GetRgbwData with the corrections for panel types 69 (normal brightness
  // recovered from high brightness when the last decode found invalid data,
  // from the persisted text or after the panel reads, and only from finite
  // high-brightness values; a failed recovery returns GetRgbwData's status)
  // and 72 (white luminance normalised).
  static int Read(const PanelData& panel, RgbwLut& nbm, RgbwLut& hbm);
};

}  // namespace lumetra::kest
