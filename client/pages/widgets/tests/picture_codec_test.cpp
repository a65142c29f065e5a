// Packed pixels: the build's packed backgrounds hold exactly the pixels of their WebP files,
// pictures drawn at their own size come from them, and a damaged packed file is refused
// rather than drawn.
#include "pages/widgets/picture_codec.h"

#include <QFile>
#include <QImageReader>

#include <gtest/gtest.h>

#include <string>

#include "pages/widgets/scaled_picture.h"

namespace mirel {
namespace {

QByteArray resource(const QString& file) {
  QFile in(QStringLiteral(":/images/") + file);
  return in.open(QIODevice::ReadOnly) ? in.readAll() : QByteArray();
}

// An image whose every pixel differs, with partial transparency, so that a wrong byte order,
// row length or premultiplication shows.
QImage patterned(QSize size) {
  QImage image(size, QImage::Format_ARGB32);
  for (int y = 0; y < size.height(); ++y)
    for (int x = 0; x < size.width(); ++x)
      image.setPixel(x, y, qRgba((x * 37) & 0xFF, (y * 91) & 0xFF, (x * y * 13) & 0xFF, (x + 3 * y) * 29 & 0xFF));
  return image;
}

TEST(PictureCodec, PackedBackgroundsHoldExactlyTheirWebpPixels) {
  for (const char* name : {"bg_splash", "common_caption_bar_bg", "connect_state_background", "login_bg"}) {
    SCOPED_TRACE(name);
    const QString webpName = QString::fromLatin1(name) + QStringLiteral(".webp");
    const QByteArray webp = resource(webpName);
    const QSize own = webpSize(webp);
    ASSERT_FALSE(own.isEmpty());
    const QImage fromWebp = decodeWebp(webp, own);
    const QImage unpacked = unpackPixels(resource(QString::fromLatin1(name) + QStringLiteral(".pixels")));
    ASSERT_EQ(unpacked.size(), own);
    EXPECT_EQ(unpacked.format(), QImage::Format_ARGB32_Premultiplied);
    EXPECT_TRUE(unpacked == fromWebp);
    // Drawn whole at its own size, the picture is the packed one, which is the WebP file's.
    EXPECT_TRUE(decodePicture(webpName, own) == fromWebp);
    EXPECT_TRUE(decodeCoverTopCentre(webpName, own, 1.0) == fromWebp);
    // Qt's own reader, where it has one for WebP (the Windows kit has none), agrees with
    // libwebp on the file.
    if (QImageReader::supportedImageFormats().contains("webp")) {
        EXPECT_TRUE(QImageReader(QStringLiteral(":/images/") + webpName).read().convertToFormat(
                      QImage::Format_ARGB32_Premultiplied) == fromWebp);
    }
  }
}

TEST(PictureCodec, PackingKeepsEveryPixel) {
  for (const QSize size : {QSize(1, 1), QSize(3, 5), QSize(257, 2)}) {
    SCOPED_TRACE(std::to_string(size.width()) + "x" + std::to_string(size.height()));
    const QImage image = patterned(size);
    const QByteArray packed = packPixels(image, 3);
    EXPECT_EQ(packedSize(packed), size);
    const QImage unpacked = unpackPixels(packed);
    EXPECT_TRUE(unpacked == image.convertToFormat(QImage::Format_ARGB32_Premultiplied));
  }
  EXPECT_TRUE(packPixels(QImage()).isEmpty());
}

TEST(PictureCodec, BandedPackingKeepsEveryPixelAndGivesAnyRows) {
  const QImage image = patterned({37, 70}).convertToFormat(QImage::Format_ARGB32_Premultiplied);
  // 70 rows in bands of 16: four whole bands and a short last one.
  const QByteArray packed = packPixels(image, 3, 16);
  ASSERT_EQ(packedSize(packed), image.size());
  EXPECT_TRUE(unpackPixels(packed) == image);
  const struct {
    int first, count;
  } ranges[] = {{0, 70}, {0, 1}, {69, 1}, {15, 2}, {16, 16}, {5, 60}, {63, 7}};
  for (const auto& r : ranges) {
    SCOPED_TRACE(std::to_string(r.first) + "+" + std::to_string(r.count));
    const QImage rows = unpackRows(packed, r.first, r.count);
    ASSERT_EQ(rows.size(), QSize(37, r.count));
    EXPECT_TRUE(rows == image.copy(0, r.first, 37, r.count));
  }
  // Rows outside the picture are refused, not clipped.
  EXPECT_TRUE(unpackRows(packed, 60, 11).isNull());
  EXPECT_TRUE(unpackRows(packed, -1, 2).isNull());
  EXPECT_TRUE(unpackRows(packed, 0, 0).isNull());
  // One band and many give the same picture.
  EXPECT_TRUE(unpackRows(packPixels(image, 3), 20, 30) == image.copy(0, 20, 37, 30));
}

TEST(PictureCodec, PackedBackgroundsGiveTheirRowsAlone) {
  for (const char* name : {"bg_splash", "login_bg", "connect_state_background"}) {
    SCOPED_TRACE(name);
    const QString webpName = QString::fromLatin1(name) + QStringLiteral(".webp");
    const QImage whole = decodeWebp(resource(webpName), webpSize(resource(webpName)));
    ASSERT_FALSE(whole.isNull());
    for (const int first : {0, 63, 64, 500, whole.height() - 48}) {
      const QImage rows = decodeOwnRows(webpName, first, 48);
      ASSERT_FALSE(rows.isNull());
      EXPECT_TRUE(rows == whole.copy(0, first, whole.width(), 48));
    }
    EXPECT_TRUE(decodeOwnRows(webpName, whole.height() - 1, 2).isNull());
  }
  // A picture without packed pixels has no rows to give.
  EXPECT_TRUE(decodeOwnRows(QStringLiteral("logo_splash.webp"), 0, 1).isNull());
}

TEST(PictureCodec, DamagedPackedFilesAreRefused) {
  const QByteArray good = packPixels(patterned({4, 4}), 3);
  ASSERT_FALSE(unpackPixels(good).isNull());
  auto withHeader = [&](quint32 width, quint32 height) {
    QByteArray bytes = good;
    for (int i = 0; i < 4; ++i) {
      bytes[4 + i] = char((width >> (8 * i)) & 0xFF);
      bytes[8 + i] = char((height >> (8 * i)) & 0xFF);
    }
    return bytes;
  };
  QByteArray wrongMagic = good;
  wrongMagic[0] = 'X';
  const struct {
    const char* what;
    QByteArray bytes;
  } cases[] = {
      {"nothing", QByteArray()},
      {"a header only", good.left(12)},
      {"another magic", wrongMagic},
      {"cut short", good.left(good.size() - 3)},
      {"more rows in the header than in the data", withHeader(4, 5)},
      {"no width", withHeader(0, 4)},
      {"a side beyond any picture", withHeader(1u << 20, 16)},
      {"a size that overflows 32 bits", withHeader(0x10000, 0x10000)},
      {"trailing bytes", good + QByteArray("xyz")},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_TRUE(unpackPixels(c.bytes).isNull());
    EXPECT_TRUE(unpackRows(c.bytes, 0, 1).isNull());
  }
  // In bands: a band cut short, bytes after the last band, a header with more or fewer rows
  // than the bands hold.
  const QByteArray banded = packPixels(patterned({4, 6}), 3, 2);
  ASSERT_FALSE(unpackPixels(banded).isNull());
  QByteArray moreRows = banded;
  moreRows[8] = char(7);
  QByteArray fewerRows = banded;
  fewerRows[8] = char(5);
  for (const QByteArray& bytes : {banded.left(banded.size() - 3), banded + QByteArray("xyz"), moreRows, fewerRows}) {
    EXPECT_TRUE(unpackPixels(bytes).isNull());
    EXPECT_TRUE(unpackRows(bytes, 0, 1).isNull());
  }
}

}  // namespace
}  // namespace mirel
