// Pictures decoded at their shown size by libwebp: the same pixels as decoding the whole file
// with Qt and scaling and cutting it afterwards, at the exact size asked for.
#include "pages/widgets/scaled_picture.h"
#include "pages/widgets/picture_codec.h"

#include <QFile>
#include <QImageReader>

#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>

namespace mirel {
namespace {

// Mean difference per channel (0-255) between two images of the same size.
double meanDifference(const QImage& a, const QImage& b) {
  if (a.size() != b.size() || a.isNull()) {
    ADD_FAILURE() << "sizes differ: " << a.width() << "x" << a.height() << " and " << b.width() << "x" << b.height();
    return 255;
  }
  const QImage x = a.convertToFormat(QImage::Format_ARGB32_Premultiplied);
  const QImage y = b.convertToFormat(QImage::Format_ARGB32_Premultiplied);
  double sum = 0;
  for (int row = 0; row < x.height(); ++row) {
    const auto* p = reinterpret_cast<const QRgb*>(x.constScanLine(row));
    const auto* q = reinterpret_cast<const QRgb*>(y.constScanLine(row));
    for (int col = 0; col < x.width(); ++col)
      sum += std::abs(qRed(p[col]) - qRed(q[col])) + std::abs(qGreen(p[col]) - qGreen(q[col])) +
             std::abs(qBlue(p[col]) - qBlue(q[col])) + std::abs(qAlpha(p[col]) - qAlpha(q[col]));
  }
  return sum / (4.0 * x.width() * x.height());
}

// The whole file at its own size, decoded by libwebp without scaling: the reference that the
// scaled decodings are held to (Qt's WebP reader is not there on every platform).
QImage wholeFile(const QString& name) {
  QFile in(QStringLiteral(":/images/") + name);
  if (!in.open(QIODevice::ReadOnly)) return {};
  const QByteArray bytes = in.readAll();
  return decodeWebp(bytes, webpSize(bytes));
}

TEST(ScaledPicture, CoverTopCentreMatchesScalingTheWholeFileAndCuttingIt) {
  const struct {
    const char* name;
    QSize logical;
    qreal dpr;
  } cases[] = {
      {"connect_state_background.webp", {546, 858}, 1.0},   // the panel: a little larger than the file
      {"connect_state_background.webp", {546, 858}, 1.5},   // 150 % display
      {"connect_state_background.webp", {900, 300}, 1.0},   // wide: cut at the bottom
      {"bg_splash.webp", {1280, 868}, 1.0},                 // taller than the file: cut at the sides
      {"bg_splash.webp", {1280, 868}, 2.0},                 // larger than the file
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.name) + " " + std::to_string(c.logical.width()) + "x" +
                 std::to_string(c.logical.height()) + " @" + std::to_string(c.dpr));
    const QImage image = decodeCoverTopCentre(QString::fromLatin1(c.name), c.logical, c.dpr);
    const QSize target(int(std::ceil(c.logical.width() * c.dpr)), int(std::ceil(c.logical.height() * c.dpr)));
    ASSERT_EQ(image.size(), target);
    EXPECT_EQ(image.devicePixelRatio(), c.dpr);
    EXPECT_EQ(image.format(), QImage::Format_ARGB32_Premultiplied);

    const QImage whole = wholeFile(QString::fromLatin1(c.name));
    const QImage covered = whole.scaled(target, Qt::KeepAspectRatioByExpanding, Qt::SmoothTransformation);
    const QImage reference = covered.copy((covered.width() - target.width()) / 2, 0, target.width(), target.height());
    // The pictures are soft: a cut a few dozen pixels off already differs by 0.16 and more.
    EXPECT_LT(meanDifference(image, reference), 0.12);
  }
}

TEST(ScaledPicture, PictureIsDecodedToExactlyTheAskedSize) {
  const QSize file = pictureSize(QStringLiteral("logo_splash.webp"));
  ASSERT_FALSE(file.isEmpty());
  for (const QSize pixels : {file / 2, file, QSize(file.width() * 2, file.height() * 2), QSize(50, 10)}) {
    SCOPED_TRACE(std::to_string(pixels.width()) + "x" + std::to_string(pixels.height()));
    const QImage image = decodePicture(QStringLiteral("logo_splash.webp"), pixels);
    ASSERT_EQ(image.size(), pixels);
    const QImage reference = wholeFile(QStringLiteral("logo_splash.webp"))
                                 .scaled(pixels, Qt::IgnoreAspectRatio, Qt::SmoothTransformation);
    EXPECT_LT(meanDifference(image, reference), 4.0);
  }
}

TEST(ScaledPicture, PrefetchedPictureIsTheSameAsOneDecodedWhenDrawn) {
  const QString name = QStringLiteral("bg_splash.webp");
  const QSize file = pictureSize(name);
  ASSERT_FALSE(file.isEmpty());
  const QImage direct = decodeCoverTopCentre(name, file, 1.0);
  ASSERT_FALSE(direct.isNull());

  // Asked for at its own size: the prefetched decoding is used, and is the same picture.
  prefetchPicture(name);
  prefetchPicture(name);  // a second request while one is pending changes nothing
  EXPECT_EQ(decodeCoverTopCentre(name, file, 1.0), direct);
  // Taken once: the next request decodes again, at whatever size it asks for.
  EXPECT_EQ(decodeCoverTopCentre(name, file, 1.0), direct);

  // Asked for at another size: the prefetched picture is dropped, the answer has that size.
  prefetchPicture(name);
  const QImage larger = decodeCoverTopCentre(name, file, 1.5);
  EXPECT_EQ(larger.size(), QSize(int(std::ceil(file.width() * 1.5)), int(std::ceil(file.height() * 1.5))));
  EXPECT_EQ(decodeCoverTopCentre(name, file, 1.0), direct);

  // A missing picture prefetches nothing usable and still gives nothing.
  prefetchPicture(QStringLiteral("no_such_picture.webp"));
  EXPECT_TRUE(decodeCoverTopCentre(QStringLiteral("no_such_picture.webp"), QSize(10, 10), 1.0).isNull());
}

TEST(ScaledPicture, PrefetchedCoverIsCutAsWhenDecodedWhenDrawn) {
  // The connection panel's background drawn wider than its file: scaled up and cut at the
  // bottom, which a picture merely scaled to the panel's size would not be.
  const QString name = QStringLiteral("connect_state_background.webp");
  const QSize file = pictureSize(name);
  ASSERT_FALSE(file.isEmpty());
  const QSize panel(file.width() + 16, file.height());
  const QImage direct = decodeCoverTopCentre(name, panel, 1.0);
  ASSERT_EQ(direct.size(), panel);
  ASSERT_NE(direct, decodePicture(name, panel));

  prefetchPictures({{name, panel, true}});
  EXPECT_EQ(decodeCoverTopCentre(name, panel, 1.0), direct);
  // At a pixel ratio of 1.5 the pixels asked for are the panel's times 1.5, rounded up.
  const QSize pixels(int(std::ceil(panel.width() * 1.5)), int(std::ceil(panel.height() * 1.5)));
  const QImage scaled = decodeCoverTopCentre(name, panel, 1.5);
  prefetchPictures({{name, pixels, true}});
  const QImage prefetched = decodeCoverTopCentre(name, panel, 1.5);
  EXPECT_EQ(prefetched, scaled);
  EXPECT_EQ(prefetched.devicePixelRatio(), 1.5);
}

TEST(ScaledPicture, PrefetchedBatchServesDecodePictureAtTheSizeAskedFor) {
  const QString logo = QStringLiteral("logo_splash.webp");
  const QString bar = QStringLiteral("common_caption_bar_bg.webp");
  const QSize half = pictureSize(logo) / 2;
  const QImage logoDirect = decodePicture(logo, half);
  const QImage barDirect = decodePicture(bar, pictureSize(bar));
  ASSERT_FALSE(logoDirect.isNull());
  ASSERT_FALSE(barDirect.isNull());

  // One at a requested size, one at its own; each is taken by the first request that fits.
  prefetchPictures({{logo, half}, {bar, {}}, {logo, pictureSize(logo)}});  // the repeat is ignored
  EXPECT_EQ(decodePicture(bar, pictureSize(bar)), barDirect);
  EXPECT_EQ(decodePicture(logo, half), logoDirect);
  // A request at another size than the one prefetched still gets its own size.
  prefetchPicture(logo, half);
  EXPECT_EQ(decodePicture(logo, pictureSize(logo)).size(), pictureSize(logo));
  EXPECT_EQ(decodePicture(logo, half), logoDirect);
}

TEST(ScaledPicture, SizeFromTheHeaderAgreesWithTheDecodedFile) {
  const bool qtReadsWebp = QImageReader::supportedImageFormats().contains("webp");  // not in the Windows kit
  for (const char* name : {"bg_splash.webp", "logo_splash.webp", "main_connect_status_ball_disconnected.webp", "toast_info.webp"}) {
    const QString file = QString::fromLatin1(name);
    EXPECT_EQ(pictureSize(file), wholeFile(file).size()) << name;
    if (qtReadsWebp) {
      EXPECT_EQ(pictureSize(file), QImageReader(QStringLiteral(":/images/") + file).size()) << name;
    }
  }
}

TEST(ScaledPicture, MissingPictureOrEmptySizeGivesNothing) {
  EXPECT_TRUE(decodePicture(QStringLiteral("no_such_picture.webp"), QSize(10, 10)).isNull());
  EXPECT_TRUE(decodeCoverTopCentre(QStringLiteral("no_such_picture.webp"), QSize(10, 10), 1.0).isNull());
  EXPECT_TRUE(decodePicture(QStringLiteral("logo_splash.webp"), QSize()).isNull());
  EXPECT_TRUE(decodeCoverTopCentre(QStringLiteral("bg_splash.webp"), QSize(0, 10), 1.0).isNull());
  EXPECT_TRUE(pictureSize(QStringLiteral("no_such_picture.webp")).isEmpty());
}

}  // namespace
}  // namespace mirel
