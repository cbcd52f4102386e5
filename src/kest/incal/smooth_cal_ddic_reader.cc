// The readers of the smooth-calibration DDIC gamma tables: persisted file,
// panel and test text file.
#include "kest/incal/smooth_cal_ddic_reader.h"

#include <android-base/logging.h>
#include <android-base/strings.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstring>
#include <mutex>
#include <optional>
#include <sstream>

#include "kest/incal/ddic_reader.h"
#include "kest/incal/smooth_cal_ddic_reader_intf.h"
#include "platform/bounded_read.h"

namespace lumetra::kest {
namespace {

constexpr const char* kInvalidDesc = "Invalid smooth cal DDIC desc";

// The read index of a band at a rate.
uint32_t ReadIndex(uint32_t ddic_index, const SmoothCalDdicReader::DdicOffsets& offsets) {
  return ddic_index + static_cast<uint32_t>(offsets.index_offset);
}

// A whole decimal number of `text`; nothing else may follow.
template <typename T>
std::optional<T> ParseDecimal(std::string_view text) {
  // from_chars accepts no leading space or plus sign and reports overflow, so "12a", "+5" and an
  // empty field all give nullopt, as does "-5" for an unsigned type.
  T value{};
  const char* end = text.data() + text.size();
  auto [ptr, ec] = std::from_chars(text.data(), end, value, 10);
  if (ec != std::errc() || ptr != end || text.empty()) return std::nullopt;
  return value;
}

// A test-file section header: "<rate> <dbv>" separated by white space.
bool ParseSectionHeader(const std::string& line, int32_t& rate, uint32_t& dbv) {
  std::vector<std::string> fields;
  // Runs of separators produce empty fields, which are dropped; splitting at \r also lets files
  // with CRLF line ends parse. "60 382" gives rate 60 and dbv 382, and the outputs are written
  // only on success.
  for (std::string& f : android::base::Split(line, " \t\r\v\f")) {
    if (!f.empty()) fields.push_back(std::move(f));
  }
  if (fields.size() != 2) return false;
  std::optional<int32_t> r = ParseDecimal<int32_t>(fields[0]);
  std::optional<uint32_t> d = ParseDecimal<uint32_t>(fields[1]);
  if (!r.has_value() || !d.has_value()) return false;
  rate = *r;
  dbv = *d;
  return true;
}

// Parses one band's line of a panel or file read into `table`.
int ParseBand(const SmoothCalDdicReader& reader,
              const SmoothCalDdicReader::SmoothDdicDescriptor& desc, const char* line,
              size_t length, SmoothCalDdicReader::GammaTable& table) {
  // The reader passed in decides the layout, so the panel and file paths share this step for both
  // families.
  const int status = reader.ParseGammaFromLine(desc, line, length, table);
  if (status != 0)
    LOG(ERROR) << "Failed to parse smooth ddic data"
               << " error: " << status;
  return status;
}

// The end of a panel or file read: 0 for a valid result.
int CheckResult(const SmoothCalDdicReader::SmoothDdicDescriptor& desc,
                const SmoothCalDdicReader::Result& result) {
  if (SmoothCalDdicReader::IsValid(desc, result)) return 0;
  LOG(ERROR) << "Invalid ddic data";
  return -22;
}

}  // namespace

// Tries the persisted data first and asks the panel only if that is missing or unusable. A bad
// persisted entry is therefore no error for the caller, as ReadFromPanel clears the partial result
// and starts again.
int SmoothCalDdicReader::Read(int refresh_rate, const PanelData& panel, Result& result) const {
  SmoothDdicDescriptor desc;
  if (DescriptorForPanel(panel, desc) != 0 || !CheckDescriptor(desc)) {
    LOG(ERROR) << kInvalidDesc;
    return -22;
  }
  ddic_data::proto::Data data;
  if (DdicReader::ReadProtoData(panel, data) == 0 && data.smooth_data_size() > 0) {
    LOG(INFO) << "Reading smooth data from proto";
    if (ReadFromProto(refresh_rate, desc, data, result) == 0) return 0;
  }
  LOG(INFO) << "Reading smooth data from ddic";
  std::map<uint32_t, std::string> raw;
  const int status = ReadFromPanel(refresh_rate, desc, raw, result);
  // Stored only after the whole read has passed IsValid, so a failed read never reaches the file.
  // A failure to store does not change the status, because the result itself is good.
  if (status == 0) WriteSmoothToProto(panel, raw);
  return status;
}

int SmoothCalDdicReader::ReadFromPanel(int refresh_rate, const SmoothDdicDescriptor& desc,
                                       std::map<uint32_t, std::string>& raw, Result& result) const {
  if (!CheckDescriptor(desc)) {
    LOG(ERROR) << kInvalidDesc;
    return -22;
  }
  result.clear();
  const std::string node = DdicReader::PanelSysfsDir(desc.is_secondary) + "color_data";
  // CheckDescriptor has limited line_chars to kMaxLineChars, so the reply fits with one byte to
  // spare.
  std::array<char, kMaxLineChars + 1> reply{};
  for (const auto& [dbv, ddic_index] : desc.dbv_ddic_index) {
    // Looked up before the first command is sent, so an unsupported rate fails without touching
    // the panel.
    auto offsets = desc.ddic_offsets.find(refresh_rate);
    if (offsets == desc.ddic_offsets.end()) {
      LOG(ERROR) << "Invalid refresh rate " << refresh_rate;
      return -22;
    }
    const uint32_t index = ReadIndex(ddic_index, offsets->second);
    const std::string command = "1 " + std::to_string(index);
    if (!DdicReader::WriteThenReadFromSysfsNode(node, command.c_str(), reply.data(),
                                                desc.line_chars)) {
      LOG(ERROR) << "Failed to read color data with command \"" << command << "\"";
      return -5;
    }
    // The reply ends at its first zero byte; only what it holds is parsed,
    // and only what the layout reads of it is kept, after checking that it
    // is hexadecimal text (a stray byte would make the persisted file
    // unreadable).
    const size_t received = strnlen(reply.data(), desc.line_chars);
    std::string text(reply.data(), std::min(received, StoredLineChars(desc)));
    LOG(DEBUG) << "smooth_data[" << index << "] = " << text;
    for (size_t k = 0; k < text.size(); ++k) {
      if (DdicReader::HexDigit(text[k]) < 0) {
        LOG(ERROR) << "Invalid gamma line at index " << index << ": character " << k
                   << " is not a hexadecimal digit";
        return -22;
      }
    }
    // Keyed by read index, not by dbv, because ReadFromProto looks entries up by the same index.
    // The text is kept unshifted, with the characters before char_offset still in it.
    raw[index] = text;
    const size_t char_offset = offsets->second.char_offset;
    const size_t kept = text.size();
    // A reply shorter than char_offset must not move the pointer past the text. With 250
    // characters kept and an offset of 300, the pointer stops at the end and the length is 0,
    // which the parser refuses as too short.
    const int status = ParseBand(*this, desc, text.data() + std::min(char_offset, kept),
                                 kept > char_offset ? kept - char_offset : 0, result[dbv]);
    if (status != 0) return status;
  }
  return CheckResult(desc, result);
}

// Follows the same bands and indices as ReadFromPanel but takes the lines from data. A failure
// here makes Read fall back to the panel.
int SmoothCalDdicReader::ReadFromProto(int refresh_rate, const SmoothDdicDescriptor& desc,
                                       const ddic_data::proto::Data& data, Result& result) const {
  if (!CheckDescriptor(desc)) {
    LOG(ERROR) << kInvalidDesc;
    return -22;
  }
  result.clear();
  for (const auto& [dbv, ddic_index] : desc.dbv_ddic_index) {
    auto offsets = desc.ddic_offsets.find(refresh_rate);
    if (offsets == desc.ddic_offsets.end()) {
      LOG(ERROR) << "ReadFromProto: Invalid refresh rate " << refresh_rate;
      return -22;
    }
    const uint32_t index = ReadIndex(ddic_index, offsets->second);
    auto entry = data.smooth_data().find(index);
    // Expected when the data was stored at another rate whose index offset differs, since one read
    // stores the lines of its own rate only.
    if (entry == data.smooth_data().end()) {
      LOG(ERROR) << "ReadFromProto: no entry found at expected index " << index;
      return -22;
    }
    const std::string& text = entry->second;
    // Long enough when it holds what the layout reads at this rate.
    const size_t char_offset = offsets->second.char_offset;
    const size_t expected = char_offset + LayoutChars(desc);
    // Also keeps the subtraction of char_offset below from wrapping, as the text is then at least
    // that long.
    if (text.size() < expected) {
      LOG(ERROR) << "ReadFromProto: read string of length " << text.size() << " at index " << index
                 << " is too short, expected " << expected;
      return -22;
    }
    LOG(DEBUG) << "smooth_data[" << index << "] = " << text;
    const int status =
        ParseBand(*this, desc, text.data() + char_offset, text.size() - char_offset, result[dbv]);
    if (status != 0) return status;
  }
  return CheckResult(desc, result);
}

// Reads sections of a "<rate> <dbv>" header followed by gamma lines, and keeps those of the
// requested rate. Bad lines are logged and skipped and IsValid is not run, so 0 means that the
// file was read, not that each band was found. Gamma lines are parsed from their first character,
// without char_offset.
int SmoothCalDdicReader::ReadFromText(int refresh_rate, const std::string& path,
                                      const SmoothDdicDescriptor& desc, Result& result) const {
  if (!CheckDescriptor(desc)) {
    LOG(ERROR) << kInvalidDesc;
    return -22;
  }
  if (access(path.c_str(), R_OK) != 0) {
    // Saved first, because logging may change errno.
    const int error = errno;
    LOG(ERROR) << "file not found: " << path;
    return -error;
  }
  result.clear();
  std::string text;
  const int read = platform::ReadRegularFile(path, kMaxTextFileSize, &text);
  if (read != 0) {
    LOG(ERROR) << "could not open file: " << path << ": "
               << platform::ReadFailureText(read, kMaxTextFileSize);
    return -5;
  }
  std::istringstream in(std::move(text));
  std::string line;
  size_t line_number = 0;
  // The current section, when it is one of the requested rate to be read.
  std::optional<uint32_t> section_dbv;
  while (std::getline(in, line)) {
    ++line_number;
    if (line.empty()) continue;
    // Length alone tells a header from gamma data: a line with fewer characters than there are
    // gray levels is a header. With 24 levels "120 1004" counts as one, while a gamma line needs
    // at least 300 characters.
    if (line.size() < desc.gray_levels.size()) {
      // Reset before the header is parsed, so that an invalid header or one for another rate also
      // ends the previous section. Otherwise the lines after it would be stored under the old dbv.
      section_dbv.reset();
      int32_t rate = 0;
      uint32_t dbv = 0;
      if (!ParseSectionHeader(line, rate, dbv)) {
        LOG(ERROR) << "Invalid section header at line " << line_number;
        continue;
      }
      if (rate != refresh_rate) continue;
      if (dbv == 0) {
        LOG(ERROR) << "Invalid dbv at line " << line_number;
        continue;
      }
      LOG(DEBUG) << "Start section for freq " << rate << " dbv " << dbv;
      section_dbv = dbv;
      continue;
    }
    if (!section_dbv.has_value()) continue;
    // Parsed into a local table so that a bad line does not damage one already stored for this
    // dbv.
    GammaTable table;
    if (ParseGammaFromLine(desc, line.data(), line.size(), table) != 0) {
      LOG(ERROR) << "Failed to parse ddic data at line " << line_number;
      continue;
    }
    // The section stays open, so a later good line for the same dbv replaces this one.
    result[*section_dbv] = std::move(table);
  }
  LOG(INFO) << "Read " << path << " for " << line_number << "lines";
  return 0;
}

bool SmoothCalDdicReader::IsValid(const SmoothDdicDescriptor& desc, const Result& result) {
  if (!CheckDescriptor(desc)) {
    LOG(ERROR) << "Invalid smooth cal: Invalid descriptor";
    return false;
  }
  // Equal counts together with the lookup of each dbv below mean that the result holds exactly the
  // bands of the descriptor, with no extra ones.
  if (result.size() != desc.dbv_ddic_index.size()) {
    LOG(ERROR) << "Invalid smooth cal: Table size " << result.size()
               << " does not match expected DBV count";
    return false;
  }
  const size_t grays = desc.gray_levels.size();
  for (const auto& [dbv, ddic_index] : desc.dbv_ddic_index) {
    auto it = result.find(dbv);
    if (it == result.end()) {
      LOG(ERROR) << "Invalid smooth cal: DBV not found " << dbv;
      return false;
    }
    const GammaTable& t = it->second;
    // The gray levels and the three channels must have equal lengths, so that one index is valid
    // in all four lists.
    if (t[0].size() != grays || t[1].size() != grays || t[2].size() != grays ||
        t[3].size() != grays) {
      LOG(ERROR) << "Invalid smooth cal: Table sizes don't match [" << t[0].size() << ","
                 << t[1].size() << "," << t[2].size() << "," << t[3].size() << "," << grays << "]";
      return false;
    }
  }
  return true;
}

void SmoothCalDdicReader::WriteSmoothToProto(const PanelData& panel,
                                             const std::map<uint32_t, std::string>& raw) {
  // Held over the whole read, change and write, so that another holder of this mutex cannot update
  // the file in between and have its change overwritten.
  std::lock_guard lock(DdicReader::DataFileMutex());
  ddic_data::proto::Data data;
  if (DdicReader::ReadProtoData(panel, data) != 0) {
    LOG(ERROR) << "failed to read ddic proto data";
    return;
  }
  auto& smooth = *data.mutable_smooth_data();
  // Merges into what is stored: lines under other indices, such as those of another rate, remain,
  // and equal indices are replaced.
  for (const auto& [index, text] : raw) smooth[index] = text;
  LOG(DEBUG) << "Writing " << raw.size() << " elements into smooth data proto";
  DdicReader::WriteProtoData(panel, data);
}

// Types 1 and 2 read text files relative to the working directory; the others use the persisted
// data or the panel. The reader chosen here must match the layout family that DescriptorForPanel
// returns, so a new panel type has to be added to both switches.
int SmoothCalDdicReaderInterface::Read(int refresh_rate, const PanelData& panel, Result& result) {
  switch (panel.panel_type) {
    case 1:
      return SmoothCalDdicReaderBOE().ReadFromText(refresh_rate, "data/ddic_test_data.txt",
                                                   SmoothCalDdicReader::TestFileDescriptor(false),
                                                   result);
    case 2:
      return SmoothCalDdicReaderSDC().ReadFromText(refresh_rate, "data/ddic_test_data_pellow.txt",
                                                   SmoothCalDdicReader::TestFileDescriptor(true),
                                                   result);
    case 53:
    case 69:
    case 101:
      return SmoothCalDdicReaderBOE().Read(refresh_rate, panel, result);
    case 68:
    case 70:
    case 100:
    case 106:
      return SmoothCalDdicReaderSDC().Read(refresh_rate, panel, result);
    default:
      LOG(ERROR) << "Unsupported panel for smooth cal data read: " << panel.name;
      return -22;
  }
}

}  // namespace lumetra::kest
