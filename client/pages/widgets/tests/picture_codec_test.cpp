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
    if (QImageReader::supportedImageFormats().contains("webp"))
        EXPECT_TRUE(QImageReader(QStringLiteral(":/images/") + webpName).read().convertToFormat(
                      QImage::Format_ARGB32_Premultiplied) == fromWebp);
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
  }
}

}  // namespace
}  // namespace mirel
