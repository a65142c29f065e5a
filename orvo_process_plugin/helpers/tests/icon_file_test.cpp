// saveWinIcon on real program files built with an icon resource: the written file is
// checked field by field against the icon layout, and its pixels against the source.
#include <gtest/gtest.h>

#include <cstring>

#include "orvo_process_plugin/helpers.h"
#include "test_support.h"

namespace helpers = orvo_process_plugin::helpers;
namespace fs = std::filesystem;
using orvo_helpers_test::programDir;
using orvo_helpers_test::readBytes;
using orvo_helpers_test::TempDir;
using orvo_helpers_test::utf8;

namespace {

// at() throws when the file is too short, so a truncated file fails the test instead of being read
// past its end.
std::uint32_t le16(const std::vector<std::uint8_t>& b, std::size_t at) { return b.at(at) | (b.at(at + 1) << 8); }
std::uint32_t le32(const std::vector<std::uint8_t>& b, std::size_t at) { return le16(b, at) | (le16(b, at + 2) << 16); }

// One row is 128 pixels of 4 bytes, 512 in all. A mask row is 128 bits, 16 bytes, already a
// multiple of four, so neither kind of row carries padding.
constexpr std::size_t kColourBytes = 128 * 512;
constexpr std::size_t kMaskBytes = 128 * 16;
// The 6-byte file header, 16-byte directory entry and 40-byte info header put the colour rows at
// offset 62 and the mask rows at 62 + 65536 = 65598.
constexpr std::size_t kFileSize = 6 + 16 + 40 + kColourBytes + kMaskBytes;

// Every field of a one-image, 128-pixel, 32-bit icon file.
void expectIconLayout(const std::vector<std::uint8_t>& f) {
  // The size is settled first because the plain f[...] reads below have no bounds check.
  ASSERT_EQ(f.size(), kFileSize);
  ASSERT_EQ(kFileSize, 67646u);
  EXPECT_EQ(le16(f, 0), 0u) << "reserved";
  EXPECT_EQ(le16(f, 2), 1u) << "type icon";
  EXPECT_EQ(le16(f, 4), 1u) << "one image";
  EXPECT_EQ(f[6], 128) << "width";
  EXPECT_EQ(f[7], 128) << "height, not doubled";
  EXPECT_EQ(f[8], 0) << "colour count for 32 bits";
  EXPECT_EQ(f[9], 0) << "reserved";
  EXPECT_EQ(le16(f, 10), 1u) << "planes";
  EXPECT_EQ(le16(f, 12), 32u) << "bits per pixel";
  // 40 + 65536 + 2048 = 67624: the info header counts as part of the image, while the bitmap size
  // at offset 42 leaves it out and is 67584.
  EXPECT_EQ(le32(f, 14), 40u + kColourBytes + kMaskBytes) << "image size";
  EXPECT_EQ(le32(f, 18), 22u) << "image offset";
  EXPECT_EQ(le32(f, 22), 40u) << "header size";
  EXPECT_EQ(le32(f, 26), 128u) << "width";
  // The info header counts colour and mask rows together, 128 + 128, unlike the directory entry
  // above.
  EXPECT_EQ(le32(f, 30), 256u) << "height, doubled";
  EXPECT_EQ(le16(f, 34), 1u) << "planes";
  EXPECT_EQ(le16(f, 36), 32u) << "bits per pixel";
  EXPECT_EQ(le32(f, 38), 0u) << "compression";
  EXPECT_EQ(le32(f, 42), kColourBytes + kMaskBytes) << "bitmap size";
  for (std::size_t at = 46; at < 62; ++at) EXPECT_EQ(f[at], 0) << "resolution/palette byte " << at;
}

// The 128-pixel 32-bit image of the generated .ico: its colour rows and AND-mask rows,
// both stored bottom row first, as the written file must hold them.
struct SourceImage {
  std::vector<std::uint8_t> colour;
  std::vector<std::uint8_t> mask;
};
// Walks the 16-byte directory entries that follow the 6-byte header and copies the rows of the
// entry that is 128 wide with 32 bits. If no entry matches, both vectors stay empty, so a caller
// must check their size before comparing.
SourceImage source128(const fs::path& ico) {
  const auto b = readBytes(ico);
  SourceImage s;
  for (std::uint32_t i = 0; i < le16(b, 4); ++i) {
    const std::size_t e = 6 + i * 16;
    if (b.at(e) == 128 && le16(b, e + 6) == 32) {
      // The entry's last field is the image's offset in the file; 40 more bytes skip the info
      // header and land on the first colour row.
      const std::size_t at = le32(b, e + 12) + 40;
      s.colour.assign(b.begin() + at, b.begin() + at + kColourBytes);
      s.mask.assign(b.begin() + at + kColourBytes, b.begin() + at + kColourBytes + kMaskBytes);
    }
  }
  return s;
}

TEST(SaveWinIcon, WritesTheNearestImageByteForByte) {
  TempDir dir;
  const fs::path out = dir.path() / "app.png";  // the client's naming; the content decides
  ASSERT_EQ(helpers::saveWinIcon(utf8(programDir() / "icon_full.exe"), utf8(out)), 0);
  const auto f = readBytes(out);
  expectIconLayout(f);
  const auto src = source128(programDir() / "icon_full.ico");
  // An empty source would make the std::equal calls below succeed without comparing anything, so
  // the size has to be asserted first.
  ASSERT_EQ(src.colour.size(), kColourBytes);
  EXPECT_TRUE(std::equal(src.colour.begin(), src.colour.end(), f.begin() + 62)) << "colour rows differ";
  EXPECT_TRUE(std::equal(src.mask.begin(), src.mask.end(), f.begin() + 62 + kColourBytes)) << "mask rows differ";
}

TEST(SaveWinIcon, ReplacesAnExistingFile) {
  TempDir dir;
  const fs::path out = dir.path() / "app.ico";
  // The old content is longer than an icon file, 100000 bytes against 67646, so writing over it
  // without truncating would leave a tail and fail the size check.
  orvo_helpers_test::writeBytes(out, std::vector<std::uint8_t>(100000, 0xAB));
  ASSERT_EQ(helpers::saveWinIcon(utf8(programDir() / "icon_full.exe"), utf8(out)), 0);
  expectIconLayout(readBytes(out));
}

TEST(SaveWinIcon, AnswersMinusOneAndWritesNothingOnFailure) {
  TempDir dir;
  const fs::path good = programDir() / "icon_full.exe";
  // This file exists and can be opened, so its case fails on the content and not on a missing path
  // as the case before it does.
  orvo_helpers_test::writeBytes(dir.path() / "notape.exe", std::vector<std::uint8_t>(4096, 0x4D));
  struct Case {
    const char* what;
    fs::path source;
    fs::path output;
  };
  const Case cases[] = {
      {"program without icon", programDir() / "icon_noicon.exe", dir.path() / "a.ico"},
      {"missing program", dir.path() / "missing.exe", dir.path() / "b.ico"},
      {"not a program file", dir.path() / "notape.exe", dir.path() / "c.ico"},
      {"output folder missing", good, dir.path() / "no" / "such" / "d.ico"},
  };
  for (const auto& c : cases) {
    // Each case has its own output path, so a file left by one case cannot make the existence
    // check of another fail.
    EXPECT_EQ(helpers::saveWinIcon(utf8(c.source), utf8(c.output)), -1) << c.what;
    EXPECT_FALSE(fs::exists(c.output)) << c.what;
  }
}

TEST(SaveWinIcon, MissingShortcutPrintsOpenFailedOnlyAndAnswersMinusOne) {
  TempDir dir;
  const fs::path out = dir.path() / "e.ico";
  orvo_helpers_test::StdoutCapture capture;
  const auto result = helpers::saveWinIcon(utf8(dir.path() / "gone.lnk"), utf8(out));
  const std::string printed = capture.text();
  EXPECT_EQ(result, -1);
  // The match is exact, so a further line fails the test, such as the "fail code:2" line that
  // getRealPath prints for a shortcut it cannot open.
  EXPECT_EQ(printed, "Open file failed\n");
  EXPECT_FALSE(fs::exists(out));
}

}  // namespace
