#include "pages/widgets/scaled_picture.h"

#include <QImageReader>

#include <cmath>

namespace mirel {
namespace {

QString resourcePath(const QString& name) { return QStringLiteral(":/images/") + name; }

}  // namespace

QImage decodePicture(const QString& name, QSize pixels) {
  if (pixels.isEmpty()) return {};
  QImageReader reader(resourcePath(name));
  reader.setScaledSize(pixels);
  QImage image = reader.read();
  if (!image.isNull() && image.format() != QImage::Format_ARGB32_Premultiplied)
    image.convertTo(QImage::Format_ARGB32_Premultiplied);
  return image;
}

QImage decodeCoverTopCentre(const QString& name, QSize logical, qreal dpr) {
  if (logical.isEmpty() || !(dpr > 0)) return {};
  const QSize target(int(std::ceil(logical.width() * dpr)), int(std::ceil(logical.height() * dpr)));
  QImageReader reader(resourcePath(name));
  const QSize source = reader.size();
  if (source.isEmpty()) return {};
  const QSize covered = source.scaled(target, Qt::KeepAspectRatioByExpanding);
  reader.setScaledSize(covered);
  // Anchored at the top centre: the overflow is cut at the bottom and evenly left and right.
  reader.setScaledClipRect(QRect(QPoint((covered.width() - target.width()) / 2, 0), target));
  QImage image = reader.read();
  if (image.isNull()) return {};
  if (image.format() != QImage::Format_ARGB32_Premultiplied) image.convertTo(QImage::Format_ARGB32_Premultiplied);
  image.setDevicePixelRatio(dpr);
  return image;
}

}  // namespace mirel
