#include "pages/widgets/picture.h"

#include <QPainter>

namespace mirel {

Picture::Picture(const QString& name, QSize size, QWidget* parent, Fit fit)
    : QWidget(parent), _requested(size), _fit(fit) {
  setAttribute(Qt::WA_TranslucentBackground);
  setPicture(name);
}

QPixmap Picture::load(const QString& name) {
  QPixmap pixmap;
  pixmap.load(QStringLiteral(":/images/") + name);
  return pixmap;
}

void Picture::setPicture(const QString& name) {
  if (name == _name && !_name.isEmpty()) return;
  _name = name;
  _pixmap = load(name);
  _applySize();
  update();
}

void Picture::_applySize() {
  QSize size = _requested;
  if (!_pixmap.isNull() && _pixmap.width() > 0 && _pixmap.height() > 0) {
    if (size.height() <= 0 && size.width() > 0)
      size.setHeight(qRound(size.width() * double(_pixmap.height()) / _pixmap.width()));
    if (size.width() <= 0 && size.height() > 0)
      size.setWidth(qRound(size.height() * double(_pixmap.width()) / _pixmap.height()));
  }
  // Without the picture the missing dimension equals the given one.
  if (size.height() <= 0) size.setHeight(qMax(0, size.width()));
  if (size.width() <= 0) size.setWidth(qMax(0, size.height()));
  setFixedSize(size);
}

void Picture::paintEvent(QPaintEvent*) {
  if (_pixmap.isNull()) return;
  QPainter p(this);
  p.setRenderHint(QPainter::SmoothPixmapTransform);
  if (_fit == Fit::stretch) {
    p.drawPixmap(rect(), _pixmap);
    return;
  }
  QSize scaled = _pixmap.size().scaled(size(), Qt::KeepAspectRatio);
  QRect target(QPoint(0, 0), scaled);
  target.moveCenter(rect().center());
  p.drawPixmap(target, _pixmap);
}

}  // namespace mirel

// Kept in this object so that a program linking one widget does not pull in the others.
#include "moc_picture.cpp"
