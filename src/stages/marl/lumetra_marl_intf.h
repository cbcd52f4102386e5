// Stage configuration types of the marl register layout, shared with the tavo
// generation where the hardware is the same (3x3 matrices, the DTM, the CGC).
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>

#include "common/lumetra_generic_intf.h"

namespace lumetra {

class ILumetraMARL {
 public:
  // A 3x3 matrix with offsets in a stage's fixed-point register format.
  // `coeffs` is row-major: element 3*r + c multiplies input channel c into
  // output channel r; `offsets[r]` is added to output channel r. A negative
  // value is stored as the two's complement within the field's width. The
  // DPP gamut matrix uses 32-bit fields, the DQE gamma and linear matrices
  // 16-bit fields.
  template <typename T, size_t kDim = 3>
  struct MatrixConfigType {
    using ValueType = T;
    static constexpr size_t kDimension = kDim;

    std::array<T, kDim * kDim> coeffs{};
    std::array<T, kDim> offsets{};

    bool operator==(const MatrixConfigType&) const = default;
  };

  struct IDppData {
    struct IDtmData {
      // Register configuration of the dynamic tone-mapping stage.
      struct DtmConfigType {
        static constexpr size_t kKnots = 33;

        // Knot positions in codes of the 24-bit linear input, rising from 0;
        // the last is 2^24, or the width of the last interval when the
        // stage stores the last entry as a delta.
        std::array<uint32_t, kKnots> posx{};
        // Knot gains, signed 10.16 fixed point in the low 27 bits (two's
        // complement): 65536 is a gain of 1.0.
        std::array<uint32_t, kKnots> posy{};
        // Channel coefficients, unsigned 0.10 (1024 = 1.0).
        uint16_t coeff_r = 0;
        uint16_t coeff_g = 0;
        uint16_t coeff_b = 0;
        // Input range, unsigned 0.16.
        uint16_t rngx_min = 0;
        uint16_t rngx_max = 0;
        // Output range, unsigned 1.8.
        uint16_t rngy_min = 0;
        uint16_t rngy_max = 0;

        bool operator==(const DtmConfigType&) const = default;
      };

      // The DTM stage record of a DPP channel.
      virtual const ILumetraGeneric::DisplayStage<DtmConfigType>& Dtm() const = 0;
      virtual ~IDtmData() = default;
    };
  };

  struct IDqeData {
    struct ICgcData {
      // Register image of the 17x17x17 colour-gamut-correction LUT. Node
      // (r, g, b) is node n = r*289 + g*17 + b; node n of a channel is the
      // 16-bit half n of that channel's array: word n/2, bits 0..15 for an
      // even n and bits 16..31 for an odd n. The high half of the last word
      // belongs to no node.
      struct CgcConfigType {
        static constexpr size_t kNodesPerAxis = 17;
        static constexpr size_t kNodes = 4913;
        static constexpr size_t kWords = (kNodes + 1) / 2;  // 2457

        std::array<uint32_t, kWords> r_values{};
        std::array<uint32_t, kWords> g_values{};
        std::array<uint32_t, kWords> b_values{};

        bool operator==(const CgcConfigType&) const = default;
      };

      // The CGC stage record of the DQE.
      virtual const ILumetraGeneric::DisplayStage<CgcConfigType>& Cgc() const = 0;
      virtual ~ICgcData() = default;
    };
  };
};

}  // namespace lumetra
