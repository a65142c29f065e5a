/*
 * Builds the pieces of an icon file as little-endian bytes, independent of the machine's own byte
 * order. The three header builders start from zeroed arrays, so fields they do not set stay zero.
 * Sizes in the headers come from the same padded row length that appendRowsBottomUp writes, so
 * both must change together.
 */
#include "icon_layout.h"

#include <algorithm>

namespace orvo_process_plugin::helpers::icon_layout {
namespace {

void put16(std::uint8_t* p, std::uint32_t v) {
  p[0] = static_cast<std::uint8_t>(v);
  p[1] = static_cast<std::uint8_t>(v >> 8);
}
void put32(std::uint8_t* p, std::uint32_t v) {
  put16(p, v & 0xFFFFu);
  put16(p + 2, v >> 16);
}

}  // namespace

std::array<std::uint8_t, kHeaderSize> fileHeader() {
  std::array<std::uint8_t, kHeaderSize> h{};
  put16(&h[2], 1);  // resource type: icon
  put16(&h[4], 1);  // one image
  return h;
}

std::array<std::uint8_t, kEntrySize> directoryEntry(const BitmapShape& colour, const BitmapShape& mask,
                                                    std::uint32_t imageOffset) {
  std::array<std::uint8_t, kEntrySize> e{};
  // The fields are one byte wide: 128 is stored as is, while 256 wraps to 0, which the icon format
  // reads as 256.
  e[0] = static_cast<std::uint8_t>(colour.width);
  e[1] = static_cast<std::uint8_t>(colour.height);
  const unsigned shift = static_cast<unsigned>(colour.bitsPerPixel) * colour.planes;
  // A 4-bit, one-plane bitmap gives 1 << 4 = 16 colours; from 8 bits up the count does not fit the
  // byte and 0 is stored.
  e[2] = colour.bitsPerPixel >= 8 ? 0 : static_cast<std::uint8_t>(1u << shift);
  put16(&e[4], colour.planes);
  put16(&e[6], colour.bitsPerPixel);
  put32(&e[8], static_cast<std::uint32_t>(kInfoHeaderSize) + bitmapBytes(colour) + bitmapBytes(mask));
  put32(&e[12], imageOffset);
  return e;
}

std::array<std::uint8_t, kInfoHeaderSize> infoHeader(const BitmapShape& colour, const BitmapShape& mask) {
  std::array<std::uint8_t, kInfoHeaderSize> h{};
  put32(&h[0], kInfoHeaderSize);
  put32(&h[4], static_cast<std::uint32_t>(colour.width));
  put32(&h[8], static_cast<std::uint32_t>(colour.height) * 2u);  // colour plus mask
  put16(&h[12], colour.planes);
  put16(&h[14], colour.bitsPerPixel);
  put32(&h[20], bitmapBytes(colour) + bitmapBytes(mask));
  return h;
}

void appendRowsBottomUp(std::vector<std::uint8_t>& out, const std::uint8_t* bits, const BitmapShape& shape) {
  const std::uint32_t padded = paddedRow(shape.stride);
  for (std::int32_t row = shape.height - 1; row >= 0; --row) {
    // A 6-byte stride is copied as 6 bytes plus 2 zeros.
    const std::uint8_t* src = bits + static_cast<std::size_t>(row) * static_cast<std::size_t>(shape.stride);
    out.insert(out.end(), src, src + shape.stride);
    out.insert(out.end(), padded - static_cast<std::uint32_t>(shape.stride), std::uint8_t{0});
  }
}

}  // namespace orvo_process_plugin::helpers::icon_layout
