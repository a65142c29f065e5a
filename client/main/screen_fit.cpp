#include "main/screen_fit.h"

#include <QGuiApplication>
#include <QScreen>

#include <algorithm>
#include <cmath>

// Qt offers no public way to change a display's scale factor while the program runs (only
// QT_SCREEN_SCALE_FACTORS before it starts); QHighDpiScaling is what that variable sets. Built
// against the one Qt version of this project (Linux and the Windows kit), checked by the tests.
#include <QtGui/private/qhighdpiscaling_p.h>
#include <QtGui/qpa/qplatformscreen.h>

namespace mirel {

double fittedFactor(const QSize& nativeArea, const QSize& canvas, double ownFactor) {
  if (canvas.isEmpty() || nativeArea.isEmpty()) return ownFactor;
  const double room = std::min(double(nativeArea.width()) / canvas.width(), double(nativeArea.height()) / canvas.height());
  if (room >= ownFactor) return ownFactor;
  // Qt paints at no ratio below 1 (a smaller one maps sizes and clicks but draws unscaled), so
  // a display is shrunk at most to one device pixel per logical pixel.
  return std::max(std::min(1.0, ownFactor), std::floor(room * 20.0 + 1e-9) / 20.0);
}

namespace {

// The display's whole scale factor, and Qt's own global factor (QT_SCALE_FACTOR) in it.
double factorOf(const QScreen* screen) { return QHighDpiScaling::factor(screen); }
double globalFactor() { return QHighDpiScaling::factor(static_cast<const QScreen*>(nullptr)); }

QSize usableArea(const QScreen* screen) {
  const QPlatformScreen* native = screen->handle();
  if (!native) return {};
  QRect area = native->availableGeometry();
  if (area.isEmpty()) area = native->geometry();
  return area.size();
}

}  // namespace

ScreenFit::ScreenFit(QSize canvas, QObject* parent) : QObject(parent), _canvas(canvas) {
  for (QScreen* screen : QGuiApplication::screens()) _watch(screen);
  connect(qApp, &QGuiApplication::screenAdded, this, &ScreenFit::_watch);
}

double ScreenFit::shrinkOf(const QScreen* screen) const {
  return screen ? _shrink.value(screen->name(), 1.0) : 1.0;
}

void ScreenFit::_watch(QScreen* screen) {
  _fit(screen);
  // A new resolution, a taskbar moved or resized.
  connect(screen, &QScreen::availableGeometryChanged, this, [this, screen] { _fit(screen); });
}

void ScreenFit::_fit(QScreen* screen) {
  if (_fitting || !screen) return;
  const QString name = screen->name();
  const double shrink = _shrink.value(name, 1.0);
  if (!_own.contains(name)) _own.insert(name, factorOf(screen) / std::max(1e-6, globalFactor()));
  const double global = std::max(1e-6, globalFactor());
  const double own = global * _own.value(name);
  const double wanted = fittedFactor(usableArea(screen), _canvas, own) / own;
  if (std::abs(wanted - shrink) < 1e-6) return;
  _fitting = true;
  // Setting a display's factor replaces the one derived from its DPI (or from
  // QT_SCREEN_SCALE_FACTORS), so it is the display's own factor times the shrink.
  QHighDpiScaling::setScreenFactor(screen, _own.value(name) * wanted);
  _fitting = false;
  _shrink.insert(name, wanted);
}

}  // namespace mirel

#include "moc_screen_fit.cpp"
