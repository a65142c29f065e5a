#include "pages/widgets/picture.h"

#include <QPainter>

#include "pages/widgets/scaled_picture.h"

namespace mirel {

Picture::Picture(const QString& name, QSize size, QWidget* parent, Fit fit)
    : QWidget(parent), _requested(size), _fit(fit) {
  setAttribute(Qt::WA_TranslucentBackground);
  setPicture(name);
}

QPixmap Picture::load(const QString& name) { return QPixmap::fromImage(decodePicture(name, pictureSize(name))); }

void Picture::setPicture(const QString& name) {
  if (name == _name && !_name.isEmpty()) return;
  _name = name;
  _sourceSize = pictureSize(name);
  _pixmap = QPixmap();
  _applySize();
  _decode(devicePixelRatioF());
  update();
}

void Picture::_decode(qreal dpr) {
  if (!_sourceSize.isValid() || _sourceSize.isEmpty() || size().isEmpty()) {
    _pixmap = QPixmap();
    return;
  }
  const QSize shown = _fit == Fit::stretch ? size() : _sourceSize.scaled(size(), Qt::KeepAspectRatio);
  const QSize pixels = (QSizeF(shown) * dpr).toSize();
  // Never larger than the file: enlarging at decode time only costs memory.
  const QSize target = pixels.width() > _sourceSize.width() || pixels.height() > _sourceSize.height() ? _sourceSize : pixels;
  QImage image = decodePicture(_name, target);
  _pixmap = QPixmap::fromImage(std::move(image));
  _pixmap.setDevicePixelRatio(dpr);
}

void Picture::_applySize() {
  QSize size = _requested;
  if (_sourceSize.width() > 0 && _sourceSize.height() > 0) {
    if (size.height() <= 0 && size.width() > 0)
      size.setHeight(qRound(size.width() * double(_sourceSize.height()) / _sourceSize.width()));
    if (size.width() <= 0 && size.height() > 0)
      size.setWidth(qRound(size.height() * double(_sourceSize.width()) / _sourceSize.height()));
  }
  // Without the picture the missing dimension equals the given one.
  if (size.height() <= 0) size.setHeight(qMax(0, size.width()));
  if (size.width() <= 0) size.setWidth(qMax(0, size.height()));
  setFixedSize(size);
}

void Picture::paintEvent(QPaintEvent*) {
  // A screen of another pixel ratio, or a new size: decode again for it.
  const qreal dpr = devicePixelRatioF();
  if (!_pixmap.isNull() && _pixmap.devicePixelRatio() != dpr) _decode(dpr);
  if (_pixmap.isNull()) return;
  QPainter p(this);
  p.setRenderHint(QPainter::SmoothPixmapTransform);
  if (_fit == Fit::stretch) {
    p.drawPixmap(rect(), _pixmap);
    return;
  }
  QSize scaled = _sourceSize.scaled(size(), Qt::KeepAspectRatio);
  QRect target(QPoint(0, 0), scaled);
  target.moveCenter(rect().center());
  p.drawPixmap(target, _pixmap);
}

}  // namespace mirel

// Kept in this object so that a program linking one widget does not pull in the others.
#include "moc_picture.cpp"
