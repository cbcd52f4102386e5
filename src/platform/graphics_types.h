// The graphics HAL common types the library exchanges with the composer:
// dataspaces, colour modes, render intents and pixel formats, with the values
// the library uses. A dataspace is a bit field: the colour standard in bits
// 16..21, the transfer function in bits 22..26 and the range in bits 27..29.
#pragma once

#include <cstdint>

namespace lumetra {

enum class Dataspace : int32_t {
  UNKNOWN = 0,

  STANDARD_SHIFT = 16,
  STANDARD_MASK = 63 << 16,
  STANDARD_UNSPECIFIED = 0 << 16,
  STANDARD_BT709 = 1 << 16,
  STANDARD_BT601_625 = 2 << 16,
  STANDARD_BT601_625_UNADJUSTED = 3 << 16,
  STANDARD_BT601_525 = 4 << 16,
  STANDARD_BT601_525_UNADJUSTED = 5 << 16,
  STANDARD_BT2020 = 6 << 16,
  STANDARD_BT2020_CONSTANT_LUMINANCE = 7 << 16,
  STANDARD_BT470M = 8 << 16,
  STANDARD_FILM = 9 << 16,
  STANDARD_DCI_P3 = 10 << 16,
  STANDARD_ADOBE_RGB = 11 << 16,
  // The panel vendor's own standard.
  VENDOR_STANDARD_BT90 = 12 << 16,

  TRANSFER_SHIFT = 22,
  TRANSFER_MASK = 31 << 22,
  TRANSFER_UNSPECIFIED = 0 << 22,
  TRANSFER_LINEAR = 1 << 22,
  TRANSFER_SRGB = 2 << 22,
  TRANSFER_SMPTE_170M = 3 << 22,
  TRANSFER_GAMMA2_2 = 4 << 22,
  TRANSFER_GAMMA2_6 = 5 << 22,
  TRANSFER_GAMMA2_8 = 6 << 22,
  TRANSFER_ST2084 = 7 << 22,
  TRANSFER_HLG = 8 << 22,

  RANGE_SHIFT = 27,
  RANGE_MASK = 7 << 27,
  RANGE_UNSPECIFIED = 0 << 27,
  RANGE_FULL = 1 << 27,
  RANGE_LIMITED = 2 << 27,
  RANGE_EXTENDED = 3 << 27,
};

// Bit operations on dataspaces, for building one from its fields and for
// masking a field out of one.
constexpr Dataspace operator|(Dataspace a, Dataspace b) {
  return static_cast<Dataspace>(static_cast<uint32_t>(a) | static_cast<uint32_t>(b));
}
constexpr Dataspace operator&(Dataspace a, Dataspace b) {
  return static_cast<Dataspace>(static_cast<uint32_t>(a) & static_cast<uint32_t>(b));
}

// The dataspace's bits as an unsigned number.
constexpr uint32_t DataspaceBits(Dataspace ds) { return static_cast<uint32_t>(ds); }

// The standard, transfer and range fields, each left in place.
constexpr Dataspace DataspaceStandard(Dataspace ds) { return ds & Dataspace::STANDARD_MASK; }
constexpr Dataspace DataspaceTransfer(Dataspace ds) { return ds & Dataspace::TRANSFER_MASK; }
constexpr Dataspace DataspaceRange(Dataspace ds) { return ds & Dataspace::RANGE_MASK; }

enum class ColorMode : int32_t {
  NATIVE = 0,
  SRGB = 7,
  DISPLAY_P3 = 9,
};

enum class RenderIntent : int32_t {
  COLORIMETRIC = 0,
  ENHANCE = 1,
  TONE_MAP_COLORIMETRIC = 2,
  TONE_MAP_ENHANCE = 3,
};

enum class PixelFormat : int32_t {
  RGBA_8888 = 1,
};

}  // namespace lumetra
