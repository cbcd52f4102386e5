// Stage configuration types of the tavo generation.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>

#include "common/lumetra_generic_intf.h"
#include "marl/lumetra_marl_intf.h"

namespace lumetra {

class ILumetraTavo {
 public:
  // Largest number of segments of a segmented flexible LUT axis.
  static constexpr size_t kFlexSegLutMaxSegments = 10;

  // Compressed input axis of a segmented flexible 1D LUT. The axis starts at
  // position 0; segment k runs from the end of segment k-1 (0 for k = 0) to
  // `seg_points[k]` (for the last segment in use: the codec's x range) in
  // steps of `seg_steps[k]`, a power of two. The axis expands to
  // `entry_count` positions, N in every valid configuration. Entries beyond
  // the segments in use are not used.
  template <typename T, size_t kMaxSeg, size_t N>
  struct FlexSegLutX {
    static_assert(kMaxSeg >= 1);
    static constexpr size_t kMaxSegments = kMaxSeg;
    static constexpr size_t kEntries = N;

    size_t seg_count = 0;
    size_t entry_count = 0;
    std::array<T, kMaxSeg - 1> seg_points{};
    std::array<T, kMaxSeg> seg_steps{};

    bool operator==(const FlexSegLutX&) const = default;
  };

  // Register image of a segmented flexible 1D LUT: the compressed axis and
  // the output value at every expanded position, in position order.
  template <typename T, typename U, size_t kMaxSeg, size_t N>
  struct FlexSegLutConfigType {
    using PosType = T;
    using ValueType = U;
    using XConfig = FlexSegLutX<T, kMaxSeg, N>;
    static constexpr size_t kMaxSegments = kMaxSeg;
    static constexpr size_t kEntries = N;

    XConfig posx;
    std::array<U, N> posy{};

    bool operator==(const FlexSegLutConfigType&) const = default;
  };

  struct IDqeData {
    struct IRegammaLutData {
      // The DQE regamma: one 257-point curve per channel.
      struct RegammaConfigType {
        using ChannelType = FlexSegLutConfigType<uint32_t, uint32_t, kFlexSegLutMaxSegments, 257>;

        ChannelType r;
        ChannelType g;
        ChannelType b;

        bool operator==(const RegammaConfigType&) const = default;
      };
    };

    struct IDqeControlData {
      // DQE control block: the dither after the regamma, the dither in front
      // of the panel and the blending depth.
      struct DqeControlConfigType {
        struct Dither {
          bool enable = false;
          // When off: 0 truncate, 1 round.
          uint32_t bypass_mode = 0;
          // 0 none, 1 software index, 2 hardware index.
          uint32_t index_type = 0;
          // 4, 8 or 16.
          uint32_t frame_mode = 0;
          // Software index 0..3.
          uint8_t sw_index = 0;
          std::array<uint32_t, 3> table_low{};
          std::array<uint32_t, 3> table_high{};

          bool operator==(const Dither&) const = default;
        };

        // A value-initialised configuration holds the built-in defaults:
        // both dithers on with hardware index, truncation when off, frame
        // mode 4, their built-in tables, and 12-bit blending.
        Dither regamma_dither{true,
                              0,
                              2,
                              4,
                              0,
                              {0x98BDE510, 0x3AC9D826, 0x70E458D1},
                              {0x63CA74F2, 0x417B5EF0, 0xAF9BC263}};
        Dither panel_dither{true,
                            0,
                            2,
                            4,
                            0,
                            {0x444008CC, 0xC4008888, 0x8C0C888C},
                            {0x8C08880C, 0xC00848C8, 0x4044048C}};
        // 1 = 12 bits, 2 = 24 bits (0 = unspecified).
        uint32_t blending_bits = 1;

        bool operator==(const DqeControlConfigType&) const = default;
      };
    };
  };
};

}  // namespace lumetra
