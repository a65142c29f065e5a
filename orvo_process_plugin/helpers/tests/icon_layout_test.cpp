// The icon file layout for bitmap shapes other than the usual 128-pixel 32-bit one:
// colour counts of low bit depths and rows padded to four bytes.
#include <gtest/gtest.h>

#include "icon_layout.h"

namespace layout = orvo_process_plugin::helpers::icon_layout;

namespace {

// The top byte is widened to unsigned before the shift; as a promoted int, a value of 0x80 or more
// would be shifted into the sign bit.
std::uint32_t le32(const std::uint8_t* p) { return p[0] | (p[1] << 8) | (p[2] << 16) | (static_cast<std::uint32_t>(p[3]) << 24); }

TEST(IconLayout, DirectoryEntryAndInfoHeaderFollowTheBitmaps) {
  struct Case {
    // A shape lists width, height, planes, bits per pixel and the bytes of one unpadded row. For
    // the 5x3 case, colour rows grow from 15 to 16 bytes and mask rows from 2 to 4, so 48 + 12 =
    // 60 bytes are expected.
    layout::BitmapShape colour;
    layout::BitmapShape mask;
    std::uint8_t colourCount;
    std::uint32_t bitmapBytes;  // padded colour rows + padded mask rows
  };
  const Case cases[] = {
      {{128, 128, 1, 32, 512}, {128, 128, 1, 1, 16}, 0, 128 * 512 + 128 * 16},
      {{48, 48, 1, 24, 144}, {48, 48, 1, 1, 6}, 0, 48 * 144 + 48 * 8},
      {{5, 3, 1, 24, 15}, {5, 3, 1, 1, 2}, 0, 3 * 16 + 3 * 4},
      {{16, 16, 1, 8, 16}, {16, 16, 1, 1, 2}, 0, 16 * 16 + 16 * 4},
      {{16, 16, 1, 4, 8}, {16, 16, 1, 1, 2}, 16, 16 * 8 + 16 * 4},
      {{32, 32, 1, 1, 4}, {32, 32, 1, 1, 4}, 2, 32 * 4 + 32 * 4},
      {{256, 256, 1, 32, 1024}, {256, 256, 1, 1, 32}, 0, 256 * 1024 + 256 * 32},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << c.colour.width << "x" << c.colour.height << "@" << c.colour.bitsPerPixel);
    // 22 is the image offset to record, and it must come back unchanged in the entry's last four
    // bytes.
    const auto e = layout::directoryEntry(c.colour, c.mask, 22);
    EXPECT_EQ(e[0], static_cast<std::uint8_t>(c.colour.width));  // 256 becomes 0
    EXPECT_EQ(e[1], static_cast<std::uint8_t>(c.colour.height));
    EXPECT_EQ(e[2], c.colourCount);
    EXPECT_EQ(e[3], 0);
    EXPECT_EQ(e[4] | (e[5] << 8), c.colour.planes);
    EXPECT_EQ(e[6] | (e[7] << 8), c.colour.bitsPerPixel);
    // The 5x3 case gives 40 + 60 = 100 here, while the info header's own size field below holds
    // just the 60.
    EXPECT_EQ(le32(&e[8]), 40u + c.bitmapBytes);
    EXPECT_EQ(le32(&e[12]), 22u);

    const auto h = layout::infoHeader(c.colour, c.mask);
    EXPECT_EQ(le32(&h[0]), 40u);
    EXPECT_EQ(le32(&h[4]), static_cast<std::uint32_t>(c.colour.width));
    EXPECT_EQ(le32(&h[8]), static_cast<std::uint32_t>(c.colour.height) * 2);
    EXPECT_EQ(le32(&h[16]), 0u);
    EXPECT_EQ(le32(&h[20]), c.bitmapBytes);
    for (std::size_t i = 24; i < 40; ++i) EXPECT_EQ(h[i], 0) << i;
  }
}

TEST(IconLayout, RowsAreWrittenBottomUpAndPaddedWithZeros) {
  // Three rows of five bytes each: every row gains three zero bytes.
  const std::uint8_t bits[] = {1, 1, 1, 1, 1, 2, 2, 2, 2, 2, 3, 3, 3, 3, 3};
  // The byte already in the buffer shows that rows are appended after existing content, not
  // written over it.
  std::vector<std::uint8_t> out = {9};
  layout::appendRowsBottomUp(out, bits, {5, 3, 1, 8, 5});
  // 1 + 3 * 8 = 25 bytes, with the source's last row first.
  const std::vector<std::uint8_t> expected = {9, 3, 3, 3, 3, 3, 0, 0, 0, 2, 2, 2, 2, 2, 0, 0, 0, 1, 1, 1, 1, 1, 0, 0, 0};
  EXPECT_EQ(out, expected);
  const auto header = layout::fileHeader();
  EXPECT_EQ(std::vector<std::uint8_t>(header.begin(), header.end()), (std::vector<std::uint8_t>{0, 0, 1, 0, 1, 0}));
}

}  // namespace
