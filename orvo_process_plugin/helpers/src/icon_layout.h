#pragma once
// Byte layout of the one-image icon file written by saveWinIcon: 6-byte header, one
// 16-byte directory entry, a 40-byte bitmap information header, then the colour rows and
// the mask rows, each bottom row first, with no colour table. Shared by the Windows
// writer (which fills it from the system's bitmaps) and the Linux writer.
#include <array>
#include <cstddef>
#include <cstdint>
#include <vector>

namespace orvo_process_plugin::helpers::icon_layout {

inline constexpr std::size_t kHeaderSize = 6;
inline constexpr std::size_t kEntrySize = 16;
inline constexpr std::size_t kInfoHeaderSize = 40;
inline constexpr std::uint32_t kImageOffset = kHeaderSize + kEntrySize;  // 22

// What the layout needs to know of a bitmap; the row length is the system's stride.
struct BitmapShape {
  std::int32_t width = 0;
  std::int32_t height = 0;
  std::uint16_t planes = 1;
  std::uint16_t bitsPerPixel = 0;
  std::int32_t stride = 0;  // bytes per row as reported, before rounding to four
};

// Row length rounded up to a multiple of four bytes.
[[nodiscard]] constexpr std::uint32_t paddedRow(std::int32_t stride) {
  return (static_cast<std::uint32_t>(stride) + 3u) & ~3u;
}
[[nodiscard]] constexpr std::uint32_t bitmapBytes(const BitmapShape& b) {
  return paddedRow(b.stride) * static_cast<std::uint32_t>(b.height);
}

[[nodiscard]] std::array<std::uint8_t, kHeaderSize> fileHeader();
[[nodiscard]] std::array<std::uint8_t, kEntrySize> directoryEntry(const BitmapShape& colour, const BitmapShape& mask,
                                                                  std::uint32_t imageOffset);
[[nodiscard]] std::array<std::uint8_t, kInfoHeaderSize> infoHeader(const BitmapShape& colour, const BitmapShape& mask);

// Appends the rows of `bits` (top row first, `stride` bytes each, as the system hands them
// out) to `out` bottom row first, each padded with zeros to the rounded length.
void appendRowsBottomUp(std::vector<std::uint8_t>& out, const std::uint8_t* bits, const BitmapShape& shape);

}  // namespace orvo_process_plugin::helpers::icon_layout
