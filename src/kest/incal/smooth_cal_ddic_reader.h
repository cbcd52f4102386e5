// Smooth-calibration DDIC gamma readout: the per-panel descriptors that say
// where a panel's DDIC keeps the gamma code tables of each DBV band and
// refresh rate, the two line parsers (BOE and SDC layouts) and the readers
// that take the tables from the persisted DDIC data file, the panel or a
// test text file.
//
// A gamma line is the reply to the command "1 " + decimal DDIC index written
// to the panel's "color_data" node: hexadecimal codes of 4 characters for
// red, green and blue at the descriptor's gray levels.
//   BOE: from the rate's character offset, channel c at 100·c, the code of
//        the i-th gray level at 100·c + 4·i.
//   SDC: channel c at 512·c; codes follow each other, except that four more
//        characters are skipped after gray level 0; no code lies beyond
//        position 508 of a channel. Every code is XORed with the
//        descriptor's xor_mask.
// Lines read from the panel are added to the persisted DDIC data file
// (DdicReader) under their read index, and served from there next time.
//
// The descriptor tables are built once, before the library is first used,
// and never change. Every reader runs on the caller's thread; the panel
// reads block on the sysfs node.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include "kest/incal/ddic_data.pb.h"
#include "kest/incal/ddic_reader_intf.h"

namespace lumetra::kest {

class SmoothCalDdicReader {
 public:
  using PanelData = DdicReaderInterface::PanelData;
  // One DBV band: [0] gray levels, [1] red, [2] green, [3] blue codes, one
  // code per gray level.
  using GammaTable = std::array<std::vector<uint32_t>, 4>;
  // A read: the band tables by DBV.
  using Result = std::map<uint32_t, GammaTable>;

  // Characters a reply may hold; the reply buffer has one more zero byte.
  static constexpr size_t kMaxLineChars = 1537;

  // Where one refresh rate's codes are: characters from the start of the
  // line, and an offset added to the DDIC index of every band.
  struct DdicOffsets {
    uint32_t char_offset = 0;
    int32_t index_offset = 0;
    bool operator==(const DdicOffsets&) const = default;
  };

  struct SmoothDdicDescriptor {
    bool is_secondary = false;   // reads go to the DSI-2 panel directory
    uint64_t channel_chars = 0;  // a multiple of 4
    uint64_t line_chars = 0;     // characters read per command, at most 1537
    std::vector<uint32_t> gray_levels;
    std::vector<std::pair<uint32_t, uint32_t>> dbv_ddic_index;  // (DBV, DDIC index)
    std::map<int32_t, DdicOffsets> ddic_offsets;                // by refresh rate (Hz)
    uint32_t xor_mask = 0;                                      // XORed into every SDC code
    bool operator==(const SmoothDdicDescriptor&) const = default;
  };

  // Largest test text file read: two rates of a dozen bands, lines of at
  // most 1537 characters, are below 64 KiB.
  static constexpr size_t kMaxTextFileSize = size_t{4} << 20;

  virtual ~SmoothCalDdicReader() = default;

  // Parses the codes of one line. `line` holds at least `length` readable
  // characters; nothing beyond them is read. `out` is replaced: out[0] by
  // the gray levels, out[1..3] by the codes of red, green and blue.
  //   -22 after ERROR "Tried to parse gamma but only received " + length +
  //       " chars" when `length` is below 3·channel_chars or does not reach
  //       the last code of the layout;
  //   -22 after an ERROR naming the character when a code is not four
  //       hexadecimal digits;
  //   -22 after ERROR "Invalid smooth cal data read error: -22" when a
  //       channel holds no code or only zeros.
  // `out` may hold part of the line after a failure.
  virtual int ParseGammaFromLine(const SmoothDdicDescriptor& desc, const char* line, size_t length,
                                 GammaTable& out) const = 0;
  // Characters of a line, from a rate's character offset, that the layout
  // reads: the larger of 3·channel_chars and the end of its last code.
  virtual size_t LayoutChars(const SmoothDdicDescriptor& desc) const = 0;
  // Characters from the start of a line that the layout reads at any of the
  // descriptor's rates: the largest char_offset + LayoutChars. A persisted
  // line holds this many characters.
  size_t StoredLineChars(const SmoothDdicDescriptor& desc) const;

  // Copies the panel's descriptor into `desc`. 0, or -22 after ERROR
  // "Unsupported panel for smooth cal data read: " + name for a panel type
  // without one (`desc` untouched).
  static int DescriptorForPanel(const PanelData& panel, SmoothDdicDescriptor& desc);
  // The descriptor the test-file read of test panel type 1 (false) or 2
  // (true) uses.
  static const SmoothDdicDescriptor& TestFileDescriptor(bool sdc);

  // Whether `desc` can be read with: channel_chars a multiple of 4,
  // line_chars at most 1537, gray levels, bands and rate offsets present,
  // and for every rate an index offset >= 0 and line_chars >= 3·
  // channel_chars + char_offset. Logs nothing.
  static bool CheckDescriptor(const SmoothDdicDescriptor& desc);

  // The panel's tables at `refresh_rate`: from the persisted DDIC data file
  // when it serves them (INFO "Reading smooth data from proto"), else from
  // the panel (INFO "Reading smooth data from ddic"), whose lines are then
  // added to the file. 0; -22 for an unsupported panel or invalid
  // descriptor (ERROR "Invalid smooth cal DDIC desc"); otherwise the panel
  // read's status.
  int Read(int refresh_rate, const PanelData& panel, Result& result) const;

  // Reads every band of `desc` from the panel's "color_data" node, putting
  // what the layout reads of each reply (up to its first zero byte, at most
  // StoredLineChars) into raw[read index]. 0; -22 for an invalid
  // descriptor, a rate without offsets ("Invalid refresh rate " + rate), a
  // reply whose part the layout reads is not hexadecimal text (ERROR
  // "Invalid gamma line at index " + index + ...) or an invalid result
  // ("Invalid ddic data"); -5 when an exchange fails; or the parse status.
  int ReadFromPanel(int refresh_rate, const SmoothDdicDescriptor& desc,
                    std::map<uint32_t, std::string>& raw, Result& result) const;

  // Parses the persisted lines of `data`. 0; -22 for an invalid descriptor,
  // a rate without offsets, a missing or too short line (shorter than
  // char_offset + LayoutChars, what the layout reads at the rate), or an
  // invalid result; or the parse status.
  int ReadFromProto(int refresh_rate, const SmoothDdicDescriptor& desc,
                    const ddic_data::proto::Data& data, Result& result) const;

  // Reads a test text file: sections headed by a line "<rate> <dbv>" (a
  // line shorter than the number of gray levels), each followed by gamma
  // lines parsed from their first character; lines of other rates are
  // skipped, a line that does not parse is logged and skipped, and a later
  // line of a section replaces an earlier one. A header that is not two
  // decimal numbers, or one of the requested rate with DBV 0, is logged and
  // its section ignored. 0; -22 for an invalid descriptor; minus errno when
  // the file is not readable; -5 when it cannot be opened, is no regular
  // file or is larger than kMaxTextFileSize. The result is not checked for
  // validity.
  int ReadFromText(int refresh_rate, const std::string& path, const SmoothDdicDescriptor& desc,
                   Result& result) const;

  // True when `result` holds exactly the descriptor's DBVs, each with one
  // gray level and three codes per descriptor gray level. Logs the first
  // mismatch at ERROR.
  static bool IsValid(const SmoothDdicDescriptor& desc, const Result& result);

  // Adds the raw lines to the panel's persisted DDIC data file (an entry
  // with the same index is replaced). Only a file that is valid for the
  // panel is changed; otherwise ERROR "failed to read ddic proto data" and
  // nothing is written.
  static void WriteSmoothToProto(const PanelData& panel,
                                 const std::map<uint32_t, std::string>& raw);
};

// Layout of BOE panels.
class SmoothCalDdicReaderBOE : public SmoothCalDdicReader {
 public:
  int ParseGammaFromLine(const SmoothDdicDescriptor& desc, const char* line, size_t length,
                         GammaTable& out) const override;
  size_t LayoutChars(const SmoothDdicDescriptor& desc) const override;
};

// Layout of SDC panels. A descriptor with fewer than 2 gray levels is
// logged ("Invalid gray level table size " + count + " in desc") and parsed
// anyway.
class SmoothCalDdicReaderSDC : public SmoothCalDdicReader {
 public:
  int ParseGammaFromLine(const SmoothDdicDescriptor& desc, const char* line, size_t length,
                         GammaTable& out) const override;
  size_t LayoutChars(const SmoothDdicDescriptor& desc) const override;
};

}  // namespace lumetra::kest
