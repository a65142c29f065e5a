// Icons that are not stored at 128 pixels: the Linux reader decodes PNG and palette
// images from the program's resources and scales them to 128×128 with a matching mask.
#include <gtest/gtest.h>

#include <array>

#include "orvo_process_plugin/helpers.h"
#include "posix/pe_icon.h"
#include "test_support.h"

namespace helpers = orvo_process_plugin::helpers;
namespace posix = orvo_process_plugin::helpers::posix;
using orvo_helpers_test::programDir;
using orvo_helpers_test::readBytes;
using orvo_helpers_test::utf8;

namespace {

// A pixel of the written 128-pixel file, (0, 0) being the top-left corner.
struct Written {
  std::vector<std::uint8_t> f;
  [[nodiscard]] std::array<std::uint8_t, 4> bgra(int x, int y) const {
    const std::size_t at = 62 + static_cast<std::size_t>(127 - y) * 512 + x * 4;
    return {f.at(at), f.at(at + 1), f.at(at + 2), f.at(at + 3)};
  }
  [[nodiscard]] bool masked(int x, int y) const {
    return (f.at(62 + 65536 + static_cast<std::size_t>(127 - y) * 16 + x / 8) >> (7 - x % 8)) & 1;
  }
};

Written save(const char* program) {
  orvo_helpers_test::TempDir dir;
  const auto out = dir.path() / "i.ico";
  EXPECT_EQ(helpers::saveWinIcon(utf8(programDir() / program), utf8(out)), 0) << program;
  return Written{readBytes(out)};
}

TEST(PeIcon, SmallerImagesAreScaledUpWithTheirMask) {
  // Quadrants of the generated palette and 24-bit icons: top left masked, then red,
  // green, blue.
  for (const char* program : {"icon_pal8.exe", "icon_pal4.exe", "icon_rgb24.exe"}) {
    const auto w = save(program);
    ASSERT_EQ(w.f.size(), 67646u) << program;
    using P = std::array<std::uint8_t, 4>;
    EXPECT_EQ(w.bgra(32, 96), (P{0x00, 0xFF, 0x00, 0xFF})) << program;
    EXPECT_EQ(w.bgra(96, 32), (P{0x00, 0x00, 0xFF, 0xFF})) << program;
    EXPECT_EQ(w.bgra(96, 96), (P{0xFF, 0x00, 0x00, 0xFF})) << program;
    EXPECT_EQ(w.bgra(32, 32)[3], 0) << program;
    EXPECT_TRUE(w.masked(32, 32)) << program;
    EXPECT_FALSE(w.masked(96, 32)) << program;
    EXPECT_FALSE(w.masked(32, 96)) << program;
  }
}

TEST(PeIcon, LargePngImageIsScaledDownByAveraging) {
  const auto w = save("icon_png.exe");
  ASSERT_EQ(w.f.size(), 67646u);
  // 256-pixel source: blue = x, green = y, red 0x40; its top-left 32×32 is transparent.
  for (int y = 0; y < 128; y += 9) {
    for (int x = 0; x < 128; x += 7) {
      const auto p = w.bgra(x, y);
      if (x < 16 && y < 16) {
        EXPECT_EQ(p[3], 0) << x << "," << y;
        EXPECT_TRUE(w.masked(x, y));
        continue;
      }
      EXPECT_EQ(p[3], 255) << x << "," << y;
      EXPECT_FALSE(w.masked(x, y));
      EXPECT_EQ(p[2], 0x40);
      EXPECT_GE(p[0], 2 * x) << x;
      EXPECT_LE(p[0], 2 * x + 1) << x;
      EXPECT_GE(p[1], 2 * y) << y;
      EXPECT_LE(p[1], 2 * y + 1) << y;
    }
  }
}

TEST(PeIcon, PicksTheImageNearest128) {
  // icon_full lists 16, 32, 128 and 256 pixels; icon_pal lists only one.
  const auto pe = readBytes(programDir() / "icon_full.exe");
  const std::pair<int, int> cases[] = {{128, 128}, {100, 128}, {16, 16}, {20, 16}, {24, 32}, {200, 256}, {192, 256}};
  for (const auto& [wanted, got] : cases) {
    const auto data = posix::findIconImage(pe, wanted);
    ASSERT_TRUE(data.has_value()) << wanted;
    const auto image = posix::decodeIconImage(*data);
    ASSERT_TRUE(image.has_value()) << wanted;
    EXPECT_EQ(image->width, got) << wanted;
  }
}

TEST(PeIcon, DamagedResourcesAreRefusedNotRead) {
  const auto pe = readBytes(programDir() / "icon_full.exe");
  ASSERT_TRUE(posix::findIconImage(pe, 128).has_value());
  // Cutting the file anywhere must never read past its end: each prefix is refused or
  // (when the icon lies before the cut) still yields a decodable image.
  for (std::size_t cut = 0; cut < pe.size(); cut += 97) {
    const std::vector<std::uint8_t> prefix(pe.begin(), pe.begin() + static_cast<std::ptrdiff_t>(cut));
    if (const auto data = posix::findIconImage(prefix, 128)) {
      EXPECT_TRUE(posix::decodeIconImage(*data).has_value());
    }
  }
  const std::vector<std::uint8_t> dibCut = [&] {
    auto d = *posix::findIconImage(pe, 128);
    d.resize(d.size() / 2);
    return d;
  }();
  EXPECT_FALSE(posix::decodeIconImage(dibCut).has_value());
}

}  // namespace
