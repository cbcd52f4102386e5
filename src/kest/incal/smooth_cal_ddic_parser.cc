// The two gamma line layouts of the smooth-calibration DDIC readout.
#include <android-base/logging.h>

#include <algorithm>
#include <string_view>

#include "kest/incal/ddic_reader.h"
#include "kest/incal/smooth_cal_ddic_reader.h"

namespace lumetra::kest {
namespace {

using Desc = SmoothCalDdicReader::SmoothDdicDescriptor;
using GammaTable = SmoothCalDdicReader::GammaTable;

constexpr size_t kCodeChars = 4;
constexpr size_t kBoeChannelStride = 100;
constexpr size_t kSdcChannelStride = 512;
constexpr size_t kSdcLastPosition = 508;

// Positions of one channel's codes, relative to the channel's start; one per
// gray level the layout reads.
using Positions = std::vector<size_t>;

// Codes follow each other without gaps. The 24 levels of either gray list take 96 characters,
// which fits the stride of 100.
Positions BoePositions(const Desc& desc) {
  Positions p(desc.gray_levels.size());
  for (size_t i = 0; i < p.size(); ++i) p[i] = kCodeChars * i;
  return p;
}

// One code is skipped after gray level 0, so level 0 sits at 0, level 1 at 8, level 2 at 12 and
// level 126 at 508.
Positions SdcPositions(const Desc& desc) {
  Positions p;
  size_t position = 0;
  for (uint32_t gray : desc.gray_levels) {
    // Keeps the codes inside their own channel. A longer gray list would get fewer codes than
    // levels, and IsValid rejects such a table.
    if (position > kSdcLastPosition) break;
    p.push_back(position);
    position += kCodeChars;
    if (gray == 0) position += kCodeChars;
  }
  return p;
}

// Characters a layout reads from its start: 3·channel_chars at least, and up
// to the end of the last code.
size_t Extent(const Desc& desc, size_t stride, const Positions& positions) {
  // The last code of the third channel sets the end. For 127 levels at stride 512 this is 1024 +
  // 508 + 4 = 1536; for 24 levels at stride 100 it is 296, so 3 * 100 = 300 wins.
  const size_t codes = positions.empty() ? 0 : 2 * stride + positions.back() + kCodeChars;
  return std::max<size_t>(codes, 3 * desc.channel_chars);
}

// Parses the three channels at `stride` with the given code positions.
int ParseChannels(const Desc& desc, const char* line, size_t length, size_t stride,
                  const Positions& positions, uint32_t xor_mask, GammaTable& out) {
  // This one check covers each character read below, so the loops need no bounds test of their
  // own.
  if (length < Extent(desc, stride, positions)) {
    LOG(ERROR) << "Tried to parse gamma but only received " << length << " chars";
    return -22;
  }
  // Drops what an earlier parse left, since codes are appended. Slot 0 takes the gray levels and
  // slots 1 to 3 the channels.
  out = GammaTable{};
  out[0] = desc.gray_levels;
  for (size_t c = 0; c < 3; ++c) {
    std::vector<uint32_t>& codes = out[c + 1];
    for (size_t i = 0; i < positions.size(); ++i) {
      const size_t at = stride * c + positions[i];
      uint32_t code = 0;
      for (size_t k = 0; k < kCodeChars; ++k) {
        const int digit = DdicReader::HexDigit(line[at + k]);
        if (digit < 0) {
          LOG(ERROR) << "Invalid gamma code \"" << std::string_view(line + at, kCodeChars)
                     << "\" at character " << at;
          return -22;
        }
        // The first character is the most significant: "01A3" gives 419.
        code = code * 16 + static_cast<uint32_t>(digit);
      }
      code ^= xor_mask;
      LOG(DEBUG) << "assigning " << code << " at gray " << desc.gray_levels[i] << " for channel "
                 << c;
      codes.push_back(code);
    }
    // Tested after the mask, so with a mask of 0xC7C7 a channel of nothing but "C7C7" is refused.
    // A channel without codes also counts as all zero and fails.
    if (std::all_of(codes.begin(), codes.end(), [](uint32_t v) { return v == 0; })) {
      LOG(ERROR) << "Invalid smooth cal data read"
                 << " error: " << -22;
      return -22;
    }
  }
  return 0;
}

}  // namespace

int SmoothCalDdicReaderBOE::ParseGammaFromLine(const SmoothDdicDescriptor& desc, const char* line,
                                               size_t length, GammaTable& out) const {
  return ParseChannels(desc, line, length, kBoeChannelStride, BoePositions(desc), 0, out);
}

size_t SmoothCalDdicReaderBOE::LayoutChars(const SmoothDdicDescriptor& desc) const {
  return Extent(desc, kBoeChannelStride, BoePositions(desc));
}

size_t SmoothCalDdicReaderSDC::LayoutChars(const SmoothDdicDescriptor& desc) const {
  return Extent(desc, kSdcChannelStride, SdcPositions(desc));
}

// Takes the largest need over all rates, not just the one being read, so that a stored line can
// later serve another rate with the same index. An offset of 300 before a layout of 300 characters
// needs 600.
size_t SmoothCalDdicReader::StoredLineChars(const SmoothDdicDescriptor& desc) const {
  size_t chars = 0;
  for (const auto& [rate, offsets] : desc.ddic_offsets) {
    chars = std::max<size_t>(chars, offsets.char_offset + LayoutChars(desc));
  }
  return chars;
}

int SmoothCalDdicReaderSDC::ParseGammaFromLine(const SmoothDdicDescriptor& desc, const char* line,
                                               size_t length, GammaTable& out) const {
  if (desc.gray_levels.size() < 2) {
    LOG(ERROR) << "Invalid gray level table size " << desc.gray_levels.size() << " in desc";
  }
  return ParseChannels(desc, line, length, kSdcChannelStride, SdcPositions(desc), desc.xor_mask,
                       out);
}

}  // namespace lumetra::kest
