/*
 * Turns the analytic panel model into DDIC gamma codes, lays those codes out as hex text in either
 * panel family's format, and writes the LUT text that matches them. Codes flow from
 * ModelGammaCodes into GammaLines or GammaTestText, which both place them through PutBand. The
 * voltage table in the LUT uses the same conversion as the codes, so changing one constant moves
 * both sides together.
 */
#include "support/smooth_cal_fixture.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <filesystem>
#include <fstream>

namespace lumetra::test {
namespace {

constexpr double kVoltageMin = 1.5;
constexpr double kVoltageStep = 4.5 / 1023.0;

// Code nearest to voltage v.
uint32_t CodeOf(double v) {
  // The inverse of SmoothCalCodeVoltage: 3.0 V is 1.5 V above the minimum, which is 1.5 * 1023 /
  // 4.5 = code 341.
  const long code = std::lround((v - kVoltageMin) / kVoltageStep);
  // Code 0 is not produced, even for a voltage at or below the minimum; the top is 1023.
  return static_cast<uint32_t>(std::clamp<long>(code, 1, kSmoothCalCodeCount - 1));
}

void PutCode(std::string& line, size_t at, uint32_t code) {
  char text[8];
  // Four upper-case hex digits, so code 341 becomes 0155. Replacing four characters with four
  // keeps the line length and the positions of later codes.
  std::snprintf(text, sizeof(text), "%04X", code & 0xFFFF);
  line.replace(at, 4, text, 4);
}

// Character positions of the codes of channel c in a line starting at 0.
std::vector<size_t> CodePositions(GammaFamily family, const SmoothDesc& desc, int c) {
  std::vector<size_t> at;
  if (family == GammaFamily::kBoe) {
    // Each channel has 100 characters, room for 25 codes of four. Code 2 of green sits at 100 + 8
    // = 108.
    for (size_t i = 0; i < desc.gray_levels.size(); ++i) at.push_back(100 * c + 4 * i);
    return at;
  }
  size_t p = 0;
  for (uint32_t gray : desc.gray_levels) {
    // A channel has 512 characters, so 508 is the last start at which a four-digit code still
    // fits; further gray levels are dropped.
    if (p > 508) break;
    at.push_back(512 * c + p);
    // Gray 0 takes eight characters, of which only the first four are written. Levels 0, 1 and 2
    // would start at 0, 8 and 12.
    p += gray == 0 ? 8 : 4;
  }
  return at;
}

void PutBand(GammaFamily family, const SmoothDesc& desc, const BandCodes& codes, size_t offset,
             std::string& line) {
  // Only SDC codes are stored XORed with the descriptor's mask; a mask of 0 leaves BOE codes as
  // they are.
  const uint32_t mask = family == GammaFamily::kSdc ? desc.xor_mask : 0;
  for (int c = 0; c < 3; ++c) {
    const std::vector<size_t> at = CodePositions(family, desc, c);
    for (size_t i = 0; i < at.size() && i < codes[c].size(); ++i) {
      PutCode(line, offset + at[i], codes[c][i] ^ mask);
    }
  }
}

}  // namespace

double SmoothCalCodeVoltage(uint32_t code) { return kVoltageMin + code * kVoltageStep; }

RateCodes ModelGammaCodes(const PanelModel& model, const SmoothDesc& desc,
                          const BandShifts& shifts) {
  const double gammas[3] = {model.gamma_red, model.gamma_green, model.gamma_blue};
  RateCodes out;
  for (const auto& [dbv, index] : desc.dbv_ddic_index) {
    auto s = shifts.find(dbv);
    const double shift = s == shifts.end() ? 0.0 : s->second;
    // The factor rises from 0.35 at DBV 0 to 1.0 at 4095 and stays there for larger values. Band
    // 685 gets about 0.459.
    const double dim = 0.35 + 0.65 * std::min(dbv, 4095u) / 4095.0;
    BandCodes& band = out[dbv];
    for (int c = 0; c < 3; ++c) {
      for (uint32_t gray : desc.gray_levels) {
        const double level = std::pow(gray / 255.0, 1.0 / gammas[c]);
        // Gray 255 at DBV 4095 gives 1.5 + 4 * 0.98 = 5.42 V, which is code 891.
        const uint32_t base = CodeOf(kVoltageMin + 4.0 * (0.08 + 0.9 * level * dim));
        // The shift scales the voltage of the rounded base code, including the 1.5 V minimum. Code
        // 341 (3.0 V) with +1 % becomes 3.03 V, code 348.
        band[c].push_back(shift == 0 ? base : CodeOf(SmoothCalCodeVoltage(base) * (1 + shift)));
      }
    }
  }
  return out;
}

std::string BandLine(GammaFamily family, const SmoothDesc& desc, const BandCodes& codes) {
  // Three channels of 100 or 512 characters, matching the strides in CodePositions.
  std::string line(family == GammaFamily::kBoe ? 300 : 1536, '0');
  PutBand(family, desc, codes, 0, line);
  return line;
}

std::map<std::string, std::string> GammaLines(GammaFamily family, const SmoothDesc& desc,
                                              const std::map<int, RateCodes>& codes_by_rate) {
  std::map<std::string, std::string> lines;
  for (const auto& [rate, codes] : codes_by_rate) {
    auto offsets = desc.ddic_offsets.find(rate);
    if (offsets == desc.ddic_offsets.end()) continue;
    for (const auto& [dbv, index] : desc.dbv_ddic_index) {
      auto band = codes.find(dbv);
      if (band == codes.end()) continue;
      const std::string command = "1 " + std::to_string(index + offsets->second.index_offset);
      std::string& line = lines[command];
      // Only a new line is filled. When a second rate uses the same command, its codes go into the
      // existing line at its own character offset, and refilling would erase the first rate's
      // codes.
      if (line.empty()) line.assign(desc.line_chars, '0');
      PutBand(family, desc, band->second, offsets->second.char_offset, line);
    }
  }
  return lines;
}

// Unlike GammaLines, this ignores the descriptor's rate offsets, so every rate given appears, with
// its codes starting at character 0.
std::string GammaTestText(GammaFamily family, const SmoothDesc& desc,
                          const std::map<int, RateCodes>& codes_by_rate) {
  std::string text;
  for (const auto& [rate, codes] : codes_by_rate) {
    for (const auto& [dbv, band] : codes) {
      text += std::to_string(rate) + " " + std::to_string(dbv) + "\n";
      text += BandLine(family, desc, band) + "\n\n";
    }
  }
  return text;
}

std::vector<uint32_t> KeyGrays(const SmoothDesc& desc) {
  std::vector<uint32_t> grays;
  const size_t n = desc.gray_levels.size();
  for (size_t i = 3; i < n; i += 4) grays.push_back(desc.gray_levels[i]);
  // The last level is added only when the stride missed it: 12 levels give indices 3, 7 and 11,
  // while 10 levels give 3, 7 and 9.
  if (n > 0 && (grays.empty() || grays.back() != desc.gray_levels.back())) {
    grays.push_back(desc.gray_levels.back());
  }
  return grays;
}

int32_t OffsetStep(int channel, uint32_t gray) {
  static constexpr int32_t kBase[3] = {8, 6, 10};
  static constexpr int32_t kDivisor[3] = {8, 10, 6};
  // Integer division. At gray 255 the steps are 39, 31 and 52, so mixed-up channels show in the
  // result.
  return kBase[channel] + static_cast<int32_t>(gray) / kDivisor[channel];
}

int32_t AdditionalOffset(int channel, uint32_t gray) {
  return (channel + 1) * 3 + static_cast<int32_t>(gray) / 16;
}

std::string BuildSmoothCalLut(const SmoothDesc& desc, const SmoothCalLutOptions& options) {
  std::string text;
  char buf[96];
  text += "<MetaData>\n";
  text += "version : " + options.version + "\n";
  text += "refresh_rate_base : " + std::to_string(options.base_rate) + "\n";
  text += "refresh_rate_target : " + std::to_string(options.target_rate) + "\n";
  text += "\n<VoltageLut>\n";
  for (uint32_t code = 0; code < kSmoothCalCodeCount; ++code) {
    std::snprintf(buf, sizeof(buf), "%X, %.9g\n", code, SmoothCalCodeVoltage(code));
    text += buf;
  }
  const std::vector<uint32_t> grays = KeyGrays(desc);
  text += "\n<PredictionLut>\n";
  for (const auto& [dbv, index] : desc.dbv_ddic_index) {
    for (uint32_t gray : grays) {
      text += std::to_string(dbv) + " " + std::to_string(gray) + "\n";
      text += "-1000 -4.5 -2\n-4.5 -1.5 -1\n-1.5 1.5 0\n1.5 4.5 1\n4.5 1000 2\n\n";
    }
  }
  text += "\n<RegammaLut>\n";
  for (const auto& [dbv, index] : desc.dbv_ddic_index) {
    for (uint32_t gray : grays) {
      text += std::to_string(dbv) + " " + std::to_string(gray) + "\n";
      for (int k = -2; k <= 2; ++k) {
        // The sign is opposite to the row: at gray 255 row 1 holds -39 -31 -52 and row -2 holds 78
        // 62 104.
        std::snprintf(buf, sizeof(buf), "%d %d %d %d\n", k, -k * OffsetStep(0, gray),
                      -k * OffsetStep(1, gray), -k * OffsetStep(2, gray));
        text += buf;
      }
      text += "\n";
    }
  }
  text += "\n<AdditionalCompDbvMap>\n";
  for (const auto& [band, listed] : options.additional) {
    text += std::to_string(band);
    for (uint32_t dbv : listed) text += " " + std::to_string(dbv);
    text += "\n";
  }
  text += "\n<AdditionalLut>\n";
  // A band may be listed under several others, but its rows are written once, at its first
  // appearance.
  std::map<uint32_t, bool> written;
  for (const auto& [band, listed] : options.additional) {
    for (uint32_t dbv : listed) {
      if (written[dbv]) continue;
      written[dbv] = true;
      for (uint32_t gray : grays) {
        std::snprintf(buf, sizeof(buf), "%u %u %d %d %d\n", dbv, gray, AdditionalOffset(0, gray),
                      AdditionalOffset(1, gray), AdditionalOffset(2, gray));
        text += buf;
      }
    }
  }
  return text;
}

std::string SmoothCalLutDevicePath(const std::string& panel_name) {
  return "/vendor/etc/displayconfig/smoothcal_lut_data-" + panel_name + ".txt";
}

SmoothDesc SampleSmoothCalDescriptor() {
  kest::DdicReaderInterface::PanelData panel;
  panel.name = "kalvor-sample";
  panel.panel_type = 68;
  panel.panel_revision = 17;
  SmoothDesc desc;
  kest::SmoothCalDdicReader::DescriptorForPanel(panel, desc);
  return desc;
}

SmoothCalLutOptions SampleSmoothCalLutOptions() {
  SmoothCalLutOptions options;
  options.version = "sample-oled-a1 1.0";
  options.additional = {{685, {685}}};
  return options;
}

std::string BuildSampleSmoothCalLut() {
  return BuildSmoothCalLut(SampleSmoothCalDescriptor(), SampleSmoothCalLutOptions());
}

int WriteSampleSmoothCalLut(const std::string& root, const PanelModel& model) {
  const std::filesystem::path path = root + SmoothCalLutDevicePath(model.name);
  std::error_code ec;
  std::filesystem::create_directories(path.parent_path(), ec);
  if (ec) return -ec.value();
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << BuildSampleSmoothCalLut();
  // Closing flushes the buffer, so a late write error is seen by the stream test below.
  out.close();
  return out ? 0 : -5;
}

}  // namespace lumetra::test
