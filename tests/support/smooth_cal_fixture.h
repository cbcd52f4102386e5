// Smooth-calibration data of the analytic panel model (panel_fixture.h), for
// the smooth-calibration tests, the simulated panel (ddic_simulator.h), the
// benchmark and the sample panel: DDIC gamma codes per DBV band and refresh
// rate, the gamma lines of both panel families that carry them, and a
// smooth-calibration LUT file that fits them.
//
// Model. A gamma code is a 10-bit code of a linear code-to-voltage table,
// 1.5 V at code 0 to 6.0 V at code 1023 (the LUT file's "VoltageLut"). At
// the base rate the voltage of channel c at gray level g in the band of DBV
// d is 1.5 + 4·(0.08 + 0.9·(g/255)^(1/gamma_c)·(0.35 + 0.65·d/4095)) V, with
// the channel's native gamma of the panel model. At another rate the
// voltage is the base code's voltage times (1 + shift), rounded to the
// nearest code, so the delta the calibration measures is about 300·shift
// per gray level (within 0.4 for the model's codes).
//
// LUT file. Every band of the descriptor gets prediction and regamma blocks
// at KeyGrays(): delta ranges (-1000, -4.5), (-4.5, -1.5), (-1.5, 1.5),
// (1.5, 4.5), (4.5, 1000) select the rows -2, -1, 0, 1, 2, and row k holds
// the offsets -k·OffsetStep(c, gray). A shift of +1 % therefore selects row
// 1, -1 % row -1 and 0 row 0 (all offsets zero).
#pragma once

#include <array>
#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "kest/incal/smooth_cal_ddic_reader.h"
#include "support/panel_fixture.h"

namespace lumetra::test {

using SmoothDesc = kest::SmoothCalDdicReader::SmoothDdicDescriptor;

enum class GammaFamily { kBoe, kSdc };

// Codes of one band: R, G, B, one per gray level of the descriptor.
using BandCodes = std::array<std::vector<uint32_t>, 3>;
// Codes of every band of a descriptor at one rate, by DBV.
using RateCodes = std::map<uint32_t, BandCodes>;
// Voltage shift of each band (by DBV) at one rate; a band not listed is not
// shifted.
using BandShifts = std::map<uint32_t, double>;

inline constexpr uint32_t kSmoothCalCodeCount = 1024;
double SmoothCalCodeVoltage(uint32_t code);

// Codes of every band of `desc`: the base rate's with `shifts` applied.
RateCodes ModelGammaCodes(const PanelModel& model, const SmoothDesc& desc,
                          const BandShifts& shifts = {});

// The gamma lines of `desc` that carry `codes_by_rate` (rates the
// descriptor has no offsets for are left out): read command ("1 " + index)
// -> line of line_chars characters. Unused characters are '0'. BOE lines of
// two rates with the same read index share one line.
std::map<std::string, std::string> GammaLines(GammaFamily family, const SmoothDesc& desc,
                                              const std::map<int, RateCodes>& codes_by_rate);

// One band's codes as a line of the layout, starting at character 0.
std::string BandLine(GammaFamily family, const SmoothDesc& desc, const BandCodes& codes);

// A test text file of the test panels: per rate and band the header
// "<rate> <dbv>" and the band's line.
std::string GammaTestText(GammaFamily family, const SmoothDesc& desc,
                          const std::map<int, RateCodes>& codes_by_rate);

// Gray levels of `desc` with prediction and regamma blocks: every fourth
// level from the fourth, and the last.
std::vector<uint32_t> KeyGrays(const SmoothDesc& desc);
// Offset of regamma row 1 of channel c (0 R, 1 G, 2 B) at `gray`, negated:
// row k holds -k·OffsetStep(c, gray).
int32_t OffsetStep(int channel, uint32_t gray);

struct SmoothCalLutOptions {
  std::string version = "1.0";
  int base_rate = 60;
  int target_rate = 120;
  // Bands whose zero offsets are replaced: band -> bands it lists in
  // "AdditionalCompDbvMap"; each listed band gets "AdditionalLut" rows at
  // KeyGrays() with the offsets AdditionalOffset().
  std::map<uint32_t, std::vector<uint32_t>> additional;
};
// Offsets of the "AdditionalLut" rows at `gray` for channel c.
int32_t AdditionalOffset(int channel, uint32_t gray);

// The LUT file text for `desc`.
std::string BuildSmoothCalLut(const SmoothDesc& desc, const SmoothCalLutOptions& options = {});

// Device path of a panel's LUT file.
std::string SmoothCalLutDevicePath(const std::string& panel_name);

// The sample panel's DDIC layout: the SDC family's descriptor of panel
// type 68 from revision 17 (DBV bands 365, 500, 685 and 938).
SmoothDesc SampleSmoothCalDescriptor();
// The sample panel's LUT options: band 685 lists itself for additional
// compensation.
SmoothCalLutOptions SampleSmoothCalLutOptions();
// The sample panel's LUT file text.
std::string BuildSampleSmoothCalLut();
// Writes it below `root` at SmoothCalLutDevicePath(model.name), creating
// directories. 0 or a negative errno.
int WriteSampleSmoothCalLut(const std::string& root, const PanelModel& model);

}  // namespace lumetra::test
