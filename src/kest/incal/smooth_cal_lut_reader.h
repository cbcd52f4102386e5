// Reader of the smooth-calibration LUT text file of a panel
// ("/vendor/etc/displayconfig/smoothcal_lut_data-" + panel name + ".txt"):
// plain text in named sections, each started by a header line "<Name>".
//
//   <MetaData>              key : value               (blank lines skipped)
//   <VoltageLut>            code(hex) , voltage       (ends at a blank line)
//   <PredictionLut>         blocks: "dbv gray", then "lower upper index" lines
//   <RegammaLut>            blocks: "dbv gray", then "index R G B" lines
//   <AdditionalCompDbvMap>  dbv value value ...       (blank lines skipped)
//   <AdditionalLut>         dbv gray R G B            (blank lines skipped)
//
// Blocks are separated by one blank line; two blank lines, a line starting
// with "<" or the end of the file end the section. A section ends at a line
// starting with "<" or at the end of the file in every case. Sections may
// come in any order; each reader searches the file from its start and uses
// the first header of its name. A section that is not in the file reads as
// empty. There is no comment syntax.
//
// Numbers: every field is trimmed and must be consumed completely. Unsigned
// integers take an optional "+", decimal digits or "0x"/"0X" and hexadecimal
// digits, at most 4294967295; signed integers an optional sign and the same
// digits, within 32 bits; a voltage code is hexadecimal digits without a
// prefix; a float has strtof syntax, must not overflow or underflow and must
// not be infinite (a NaN is read as it is).
//
// Every function is static, keeps no state and reads the file itself, at
// most kMaxFileSize bytes of a regular file (a file that cannot be read
// fails as one that cannot be opened does).
#pragma once

#include <array>
#include <compare>
#include <cstddef>
#include <cstdint>
#include <istream>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace lumetra::kest::smoothcal {

class LutReader {
 public:
  // Largest file read: a real one (prediction and regamma blocks of every
  // band and gray level) is below 100 KiB.
  static constexpr size_t kMaxFileSize = size_t{4} << 20;

  // A (DBV, gray level) key, ordered by DBV, then gray level.
  struct LutKey {
    uint32_t dbv = 0;
    uint32_t gray = 0;
    auto operator<=>(const LutKey&) const = default;
  };

  // One delta range of a prediction key and the regamma row it selects.
  struct PredictionLutEntry {
    float lower = 0;
    float upper = 0;
    int32_t index = 0;
    bool operator==(const PredictionLutEntry&) const = default;
  };

  using Offsets = std::array<int32_t, 3>;  // R, G, B
  using MetaData = std::map<std::string, std::string>;
  using VoltageLut = std::map<uint32_t, float>;
  using PredictionLut = std::map<LutKey, std::vector<PredictionLutEntry>>;
  using RegammaLut = std::map<LutKey, std::map<int32_t, Offsets>>;
  using AdditionalCompDbvMap = std::map<uint32_t, std::vector<uint32_t>>;
  using AdditionalLut = std::map<uint32_t, std::map<uint32_t, Offsets>>;

  // Section readers. Each empties its table, then fills it from its section
  // of the file at `path` (a host path). 0, or -22 after an ERROR line:
  //   "file not found: " + path when the file does not exist;
  //   reader name + ": Section not found" when the file cannot be read
  //     (the two additional sections log this at INFO, add
  //     " Return empty data." and return 0);
  //   entry prefix + ": failed to parse line \"" + line + "\"" for a line
  //     that does not follow the section's grammar;
  //   entry prefix + ": failed to read line" for a stream error.
  // On failure the entries read before the bad line stay in the table.
  //
  // Repeats: MetaData and VoltageLut keep the first value of a key;
  // PredictionLut appends the entries of a repeated key; RegammaLut merges
  // a repeated key's rows, keeping the first of a repeated index;
  // AdditionalCompDbvMap appends the values of a repeated DBV;
  // AdditionalLut keeps the last row of a repeated (dbv, gray).
  static int ReadMetaData(const std::string& path, MetaData& table);
  static int ReadVoltageLut(const std::string& path, VoltageLut& table);
  static int ReadPredictionLut(const std::string& path, PredictionLut& table);
  static int ReadRegammaLut(const std::string& path, RegammaLut& table);
  // Rows of at least two integers; values are stored as unsigned 32-bit.
  static int ReadAdditionalCompDbvMap(const std::string& path, AdditionalCompDbvMap& table);
  // Rows of exactly five integers.
  static int ReadAdditionalLut(const std::string& path, AdditionalLut& table);

  // Stream helpers.
  // Reads lines until the header "<name>" or the end of the file, then skips
  // white space. 1, or -22 on a read error (or a stream that never opened).
  static int ForwardToSection(std::istream& in, const std::string& name);
  // A key line "dbv gray": 1 read, 0 end of section (blank line, "<" line or
  // end of file), -22 malformed line or read error.
  static int ReadLutKey(std::istream& in, LutKey& key);
  // The next non-blank line as signed integers: 1 read, 0 end of section
  // ("<" line or end of file), -22 malformed line or read error.
  static int ReadNextRow(std::istream& in, std::vector<int32_t>& row);
  // One line, untrimmed: 1 not blank, 0 blank or end of file, -22 read error.
  static int ReadLine(std::istream& in, std::string& line);
  // Skips white space and blank lines, then reads the next line, trimmed:
  // 1 read, 0 end of file, -22 read error.
  static int ReadUntilNonemptyLine(std::istream& in, std::string& line);
  // Fields of `line` split at any of the `delimiters` characters, empty
  // fields dropped.
  static std::vector<std::string> split(const std::string& line, const std::string& delimiters);

  // Number fields, trimmed first; nullopt when the field does not convert.
  static std::optional<uint32_t> ParseUnsigned(std::string_view field);
  static std::optional<int32_t> ParseSigned(std::string_view field);
  static std::optional<uint32_t> ParseVoltageCode(std::string_view field);
  static std::optional<float> ParseFloat(std::string_view field);
};

}  // namespace lumetra::kest::smoothcal
