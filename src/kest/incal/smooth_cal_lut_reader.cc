/*
 * Turns the named sections of a LUT text file into maps, with one public reader for each section.
 * A reader empties its map, lets OpenSection load the file into a string stream and move past the
 * header, then pulls lines from that stream and converts their fields with the Parse functions.
 * The line helpers share one convention: 1 for a usable line, 0 for a stop, negative for a
 * failure. Which helper a reader uses decides whether a blank line stops it (ReadLine, ReadLutKey)
 * or is skipped (ReadUntilNonemptyLine, ReadNextRow).
 */
#include "kest/incal/smooth_cal_lut_reader.h"

#include <android-base/logging.h>
#include <android-base/strings.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cmath>
#include <cstdlib>
#include <limits>
#include <sstream>

#include "platform/bounded_read.h"

namespace lumetra::kest::smoothcal {
namespace {

constexpr const char* kWhiteSpace = " \t\n\v\f\r";

// Tests the very first character, so callers pass trimmed text; an indented "  <Name>" would
// otherwise be taken for data.
bool StartsWithAngle(const std::string& text) { return !text.empty() && text[0] == '<'; }

// The result points into the caller's characters and must not outlive them. Blank input gives an
// empty view, which the number parsers turn into nullopt.
std::string_view TrimView(std::string_view s) {
  const size_t first = s.find_first_not_of(kWhiteSpace);
  if (first == std::string_view::npos) return {};
  const size_t last = s.find_last_not_of(kWhiteSpace);
  return s.substr(first, last - first + 1);
}

// Digits of `text` in `base`, all of them, into a 64-bit magnitude.
std::optional<uint64_t> ParseDigits(std::string_view text, int base) {
  if (text.empty()) return std::nullopt;
  uint64_t value = 0;
  const char* end = text.data() + text.size();
  // from_chars takes no white space, no "+", no "0x" and, for an unsigned type, no "-", so the
  // callers strip whatever they allow first. A value beyond 64 bits comes back as an error, and
  // text left over, as in "12a", shows as ptr short of end.
  auto [ptr, ec] = std::from_chars(text.data(), end, value, base);
  if (ec != std::errc() || ptr != end) return std::nullopt;
  return value;
}

// "0x"/"0X" + hexadecimal digits, or decimal digits.
std::optional<uint64_t> ParseMagnitude(std::string_view text) {
  // A bare "0x" leaves no digits and fails in ParseDigits. A leading zero does not mean octal:
  // "010" is 10.
  if (text.size() >= 2 && text[0] == '0' && (text[1] == 'x' || text[1] == 'X')) {
    return ParseDigits(text.substr(2), 16);
  }
  return ParseDigits(text, 10);
}

void ParseFailure(const char* prefix, const std::string& line) {
  LOG(ERROR) << prefix << ": failed to parse line \"" << line << "\"";
}

int ReadFailure(const char* prefix, int status) {
  LOG(ERROR) << prefix << ": failed to read line";
  return status;
}

// Opens the file of a section reader and moves to its section. 1 when the
// section's lines can be read (an absent section reads as empty), 0 when
// the reader is to return `status` at once.
int OpenSection(const std::string& path, const char* section, const char* reader, bool optional,
                std::istringstream& in, int& status) {
  // Checked before the optional flag is looked at, so a file that does not exist is an error even
  // for the two additional sections.
  if (access(path.c_str(), F_OK) != 0) {
    LOG(ERROR) << "file not found: " << path;
    status = -22;
    return 0;
  }
  // The whole file, bounded; a file that cannot be read leaves the stream
  // failed, as a file that cannot be opened does.
  std::string text;
  const int read = platform::ReadRegularFile(path, LutReader::kMaxFileSize, &text);
  if (read == 0) {
    in.str(std::move(text));
  } else {
    LOG(ERROR) << reader << ": cannot read " << path << ": "
               << platform::ReadFailureText(read, LutReader::kMaxFileSize);
    // Setting failbit without eofbit is what makes the line helpers answer -22; with eofbit set as
    // well they would report a plain end of file and the section would pass as empty.
    in.setstate(std::ios::failbit);
  }
  // Negative here means a failed stream. A header that is not found still gives 1, with the stream
  // at its end, so the reader's first read stops and its table stays empty.
  const int found = LutReader::ForwardToSection(in, section);
  if (found < 0) {
    if (optional) {
      LOG(INFO) << reader << ": Section not found. Return empty data.";
      status = 0;
    } else {
      LOG(ERROR) << reader << ": Section not found";
      status = found;
    }
    return 0;
  }
  return 1;
}

// The block loop of "PredictionLut" and "RegammaLut": key lines, each
// handed to `begin` (which makes the key's table entry) and followed by
// entry lines handed to `entry` (which returns 0 or -22).
template <typename BeginFn, typename EntryFn>
int ReadBlocks(std::istream& in, const char* entry_prefix, BeginFn&& begin, EntryFn&& entry) {
  // The blank line after a block is consumed by the inner loop, so the next ReadLutKey sees the
  // following key. With "10 5", an entry, a blank and "10 6", the second key is read normally;
  // with a second blank in place of "10 6", ReadLutKey returns 0 and the outer loop ends.
  LutReader::LutKey key;
  int r = LutReader::ReadLutKey(in, key);
  while (r == 1) {
    // Runs before any entry is read, so a key line without entries still gets an empty element in
    // the table.
    begin(key);
    std::string line;
    for (;;) {
      const int l = LutReader::ReadLine(in, line);
      if (l < 0) return ReadFailure(entry_prefix, l);
      if (l == 0 || StartsWithAngle(android::base::Trim(line))) break;
      const std::vector<std::string> fields = LutReader::split(line, kWhiteSpace);
      if (entry(key, fields) != 0) {
        ParseFailure(entry_prefix, line);
        return -22;
      }
    }
    r = LutReader::ReadLutKey(in, key);
  }
  return r < 0 ? r : 0;
}

}  // namespace

std::optional<uint32_t> LutReader::ParseUnsigned(std::string_view field) {
  std::string_view text = TrimView(field);
  // One "+" is dropped here; a "-", a second "+" or a space after the sign then fails in
  // from_chars.
  if (!text.empty() && text[0] == '+') text.remove_prefix(1);
  std::optional<uint64_t> v = ParseMagnitude(text);
  if (!v.has_value() || *v > std::numeric_limits<uint32_t>::max()) return std::nullopt;
  return static_cast<uint32_t>(*v);
}

std::optional<int32_t> LutReader::ParseSigned(std::string_view field) {
  std::string_view text = TrimView(field);
  bool negative = false;
  if (!text.empty() && (text[0] == '+' || text[0] == '-')) {
    negative = text[0] == '-';
    text.remove_prefix(1);
  }
  std::optional<uint64_t> v = ParseMagnitude(text);
  if (!v.has_value()) return std::nullopt;
  // The magnitude may reach 2147483648 with a minus sign but 2147483647 without. This holds for
  // hexadecimal too: "0xFFFFFFFF" is refused rather than read as -1.
  const uint64_t limit = negative ? uint64_t{1} << 31 : (uint64_t{1} << 31) - 1;
  if (*v > limit) return std::nullopt;
  // Negated in 64 bits, because the magnitude 2147483648 does not fit an int32_t before the sign
  // is applied.
  return negative ? static_cast<int32_t>(-static_cast<int64_t>(*v)) : static_cast<int32_t>(*v);
}

std::optional<uint32_t> LutReader::ParseVoltageCode(std::string_view field) {
  // Base 16 without a prefix: "10" gives 16, while "0x10" stops at the "x" and is refused. No sign
  // is accepted either.
  std::optional<uint64_t> v = ParseDigits(TrimView(field), 16);
  if (!v.has_value() || *v > std::numeric_limits<uint32_t>::max()) return std::nullopt;
  return static_cast<uint32_t>(*v);
}

std::optional<float> LutReader::ParseFloat(std::string_view field) {
  // strtof needs a terminating zero, which a view does not guarantee, hence the copy.
  const std::string text(TrimView(field));
  if (text.empty()) return std::nullopt;
  char* end = nullptr;
  // strtof leaves errno alone on success, so an ERANGE from an earlier call would otherwise be
  // mistaken for this one.
  errno = 0;
  const float v = std::strtof(text.c_str(), &end);
  // The isinf test is needed beside ERANGE because the literal text "inf" converts without a range
  // error.
  if (end != text.c_str() + text.size() || errno == ERANGE || std::isinf(v)) return std::nullopt;
  return v;
}

std::vector<std::string> LutReader::split(const std::string& line, const std::string& delimiters) {
  std::vector<std::string> fields;
  // Split yields an empty string between adjacent delimiters; dropping those lets columns be
  // aligned with several blanks, so "5   7" has two fields.
  for (std::string& f : android::base::Split(line, delimiters)) {
    if (!f.empty()) fields.push_back(std::move(f));
  }
  return fields;
}

int LutReader::ReadLine(std::istream& in, std::string& line) {
  std::getline(in, line);
  // A last line without a newline sets eofbit alone and still counts as read. The following call
  // extracts nothing, sets failbit too, and yields 0.
  if (in.fail() || in.bad()) return in.eof() ? 0 : -22;
  return android::base::Trim(line).empty() ? 0 : 1;
}

int LutReader::ReadUntilNonemptyLine(std::istream& in, std::string& line) {
  in >> std::ws;
  if (in.fail() || in.bad()) return in.eof() ? 0 : -22;
  std::getline(in, line);
  if (in.fail()) return in.eof() ? 0 : -22;
  // Leading white space is already gone; this removes the trailing part, such as the "\r" of a
  // CRLF file, so that a header's last character is ">".
  line = android::base::Trim(line);
  return 1;
}

int LutReader::ForwardToSection(std::istream& in, const std::string& name) {
  std::string line;
  for (;;) {
    const int r = ReadUntilNonemptyLine(in, line);
    if (r < 0) return -22;
    if (r == 0) break;
    // The length test keeps size() - 2 from wrapping on a lone "<". The name must match exactly:
    // "<MetaData>" compares its 8 inner characters, and "< MetaData >" does not match.
    if (line.size() >= 2 && line.front() == '<' && line.back() == '>' &&
        line.compare(1, line.size() - 2, name) == 0) {
      break;
    }
  }
  in >> std::ws;
  // Reached both after a match and at the end of the file. The white space skipped just before
  // lets blank lines follow a header without ending a section whose reader stops at blanks.
  return 1;
}

int LutReader::ReadLutKey(std::istream& in, LutKey& key) {
  std::string line;
  const int r = ReadLine(in, line);
  if (r < 0) return ReadFailure("ReadLutKey", r);
  if (r == 0 || StartsWithAngle(android::base::Trim(line))) return 0;
  const std::vector<std::string> fields = split(line, kWhiteSpace);
  std::optional<uint32_t> dbv, gray;
  // With any other number of fields both values stay empty, so the check below covers a wrong
  // count and a bad number alike. The caller's key is assigned after that check and keeps its old
  // value on failure.
  if (fields.size() == 2) {
    dbv = ParseUnsigned(fields[0]);
    gray = ParseUnsigned(fields[1]);
  }
  if (!dbv.has_value() || !gray.has_value()) {
    ParseFailure("ReadLutKey", line);
    return -22;
  }
  key = LutKey{*dbv, *gray};
  return 1;
}

int LutReader::ReadNextRow(std::istream& in, std::vector<int32_t>& row) {
  std::string line;
  do {
    const int r = ReadUntilNonemptyLine(in, line);
    if (r < 0) return ReadFailure("ReadNextRow", r);
    if (r == 0) return 0;
  } while (line.empty());
  if (StartsWithAngle(line)) return 0;
  // Cleared after the end tests, so on 0 the caller's row still holds the previous line's numbers;
  // on -22 it may hold the fields before the bad one.
  row.clear();
  for (const std::string& field : split(line, kWhiteSpace)) {
    std::optional<int32_t> v = ParseSigned(field);
    if (!v.has_value()) {
      ParseFailure("ReadNextRow", line);
      return -22;
    }
    row.push_back(*v);
  }
  return 1;
}

int LutReader::ReadMetaData(const std::string& path, MetaData& table) {
  table.clear();
  std::istringstream in;
  int status = 0;
  if (!OpenSection(path, "MetaData", "ReadMetaData", false, in, status)) return status;
  std::string line;
  for (;;) {
    const int r = ReadUntilNonemptyLine(in, line);
    if (r < 0) return ReadFailure("ReadMetaDataEntry", r);
    if (r == 0 || StartsWithAngle(line)) return 0;
    // Exactly one colon is required: "a:b:c" splits into three fields and fails, while "a:" is
    // accepted with an empty value.
    const std::vector<std::string> fields = android::base::Split(line, ":");
    if (fields.size() != 2) {
      ParseFailure("ReadMetaDataEntry", line);
      return -22;
    }
    table.emplace(android::base::Trim(fields[0]), android::base::Trim(fields[1]));
  }
}

int LutReader::ReadVoltageLut(const std::string& path, VoltageLut& table) {
  table.clear();
  std::istringstream in;
  int status = 0;
  if (!OpenSection(path, "VoltageLut", "ReadVoltageLut", false, in, status)) return status;
  std::string line;
  for (;;) {
    const int r = ReadLine(in, line);
    if (r < 0) return ReadFailure("ReadVoltageLutEntry", r);
    if (r == 0 || StartsWithAngle(android::base::Trim(line))) return 0;
    // Empty fields are kept here, unlike in split(), so "1A,,3.5" has three fields and is refused.
    // "1A, 3.5" stores 3.5 under key 26, as the field parsers trim the blanks.
    const std::vector<std::string> fields = android::base::Split(line, ",");
    std::optional<uint32_t> code;
    std::optional<float> voltage;
    if (fields.size() == 2) {
      code = ParseVoltageCode(fields[0]);
      voltage = ParseFloat(fields[1]);
    }
    if (!code.has_value() || !voltage.has_value()) {
      ParseFailure("ReadVoltageLutEntry", line);
      return -22;
    }
    table.emplace(*code, *voltage);
  }
}

int LutReader::ReadPredictionLut(const std::string& path, PredictionLut& table) {
  table.clear();
  std::istringstream in;
  int status = 0;
  if (!OpenSection(path, "PredictionLut", "ReadPredictionLut", false, in, status)) return status;
  return ReadBlocks(
      in, "ReadPredictionLutEntry", [&table](const LutKey& key) { table[key]; },
      [&table](const LutKey& key, const std::vector<std::string>& fields) {
        if (fields.size() != 3) return -22;
        std::optional<float> lower = ParseFloat(fields[0]);
        std::optional<float> upper = ParseFloat(fields[1]);
        std::optional<int32_t> index = ParseSigned(fields[2]);
        if (!lower || !upper || !index) return -22;
        // Added once all three fields have converted, so a bad line leaves no partial entry.
        // Entries stay in file order.
        table[key].push_back({*lower, *upper, *index});
        return 0;
      });
}

int LutReader::ReadRegammaLut(const std::string& path, RegammaLut& table) {
  table.clear();
  std::istringstream in;
  int status = 0;
  if (!OpenSection(path, "RegammaLut", "ReadRegammaLut", false, in, status)) return status;
  return ReadBlocks(
      in, "ReadRegammaLutEntry", [&table](const LutKey& key) { table[key]; },
      [&table](const LutKey& key, const std::vector<std::string>& fields) {
        if (fields.size() != 4) return -22;
        std::array<int32_t, 4> v{};
        for (size_t i = 0; i < 4; ++i) {
          std::optional<int32_t> x = ParseSigned(fields[i]);
          if (!x) return -22;
          v[i] = *x;
        }
        // The first field is the row's index and the other three its offsets: "12 -1 0 3" stores
        // {-1, 0, 3} under 12. emplace leaves an existing row untouched.
        table[key].emplace(v[0], Offsets{v[1], v[2], v[3]});
        return 0;
      });
}

int LutReader::ReadAdditionalCompDbvMap(const std::string& path, AdditionalCompDbvMap& table) {
  table.clear();
  std::istringstream in;
  int status = 0;
  if (!OpenSection(path, "AdditionalCompDbvMap", "ReadAdditionalCompDbvMap", true, in, status)) {
    return status;
  }
  std::vector<int32_t> row;
  int r;
  while ((r = ReadNextRow(in, row)) == 1) {
    if (row.size() < 2) {
      LOG(ERROR) << "ReadAdditionalCompDbvMap"
                 << ": There should be least 2 integers for each row!";
      return -22;
    }
    // Rows are parsed as signed, so values above 2147483647 are refused and -1 is stored as
    // 4294967295. "100 3 7" followed by "100 9" gives {3, 7, 9} under 100.
    std::vector<uint32_t>& values = table[static_cast<uint32_t>(row[0])];
    for (size_t i = 1; i < row.size(); ++i) values.push_back(static_cast<uint32_t>(row[i]));
  }
  // The loop leaves r at 0 for the end of the section or negative for a failure, which is already
  // this reader's status.
  return r;
}

int LutReader::ReadAdditionalLut(const std::string& path, AdditionalLut& table) {
  table.clear();
  std::istringstream in;
  int status = 0;
  if (!OpenSection(path, "AdditionalLut", "ReadAdditionalLut", true, in, status)) return status;
  std::vector<int32_t> row;
  int r;
  while ((r = ReadNextRow(in, row)) == 1) {
    if (row.size() != 5) {
      LOG(ERROR) << "ReadAdditionalLut"
                 << ": There should 5 integers for each row but " << row.size()
                 << " integers found!";
      return -22;
    }
    // Plain assignment makes a later row replace an earlier one, where the emplace in
    // ReadRegammaLut keeps the first.
    table[static_cast<uint32_t>(row[0])][static_cast<uint32_t>(row[1])] =
        Offsets{row[2], row[3], row[4]};
  }
  return r;
}

}  // namespace lumetra::kest::smoothcal
