#include "main/app_window.h"

#include <QCursor>
#include <QGuiApplication>
#include <QScreen>
#include <QTimer>

#include <algorithm>

#include "pages/proxy_setting/file_drop_catcher.h"
#include "routes/route_host.h"
#include "utils/design_tokens.h"
#include "utils/overlay_layer.h"

namespace mirel {

QPoint placeWindow(const QRect& area, const QSize& window) {
  const int x = window.width() <= area.width() ? area.x() + (area.width() - window.width()) / 2
                                               : area.x() + area.width() - window.width();
  const int y = area.y() + std::max(0, (area.height() - window.height()) / 2);
  return {x, y};
}

QScreen* screenUnderPointer() {
  if (QScreen* s = QGuiApplication::screenAt(QCursor::pos())) return s;
  return QGuiApplication::primaryScreen();
}

AppWindow::AppWindow(QWidget* parent)
    : QWidget(parent, Qt::Window | Qt::FramelessWindowHint | Qt::NoDropShadowWindowHint),
      routes_(new RouteHost(this)),
      overlays_(new OverlayLayer(this)) {
  setObjectName(QStringLiteral("appWindow"));
  setWindowTitle(QStringLiteral("Mirel Manager"));
  setAutoFillBackground(true);
  QPalette pal = palette();
  pal.setColor(QPalette::Window, QColor::fromRgba(tokens::kWhite));
  setPalette(pal);
  // Never smaller than the design size, whatever the window manager offers (its keyboard
  // resize, a tiling layout): the pages are laid out for 1280x900. No maximum, so that the
  // caption bar can maximise it; the frameless window has no border to drag.
  setMinimumSize(tokens::kWindowWidth, tokens::kWindowHeight);
  resize(tokens::kWindowWidth, tokens::kWindowHeight);
  routes_->setGeometry(rect());
  // Files dropped anywhere on the window join the per-application list.
  new FileDropCatcher(this);
}

AppWindow::~AppWindow() {
  // Overlay entries and pages are children; drop them before the route host's services.
  if (OverlayLayer::current() == overlays_) ToastLoadingUtil::setPresenter(nullptr);
}

void AppWindow::install() {
  routes_->registerAsNavigator();
  overlays_->install();
}

void AppWindow::resizeEvent(QResizeEvent*) {
  routes_->setGeometry(rect());
  // A window manager that does not honour the minimum (a tiling layout, a keyboard resize)
  // gets the design size back, so the pages are never clipped. Maximised, the window takes
  // what the display offers; the normal size comes back with the restore.
  const auto tooSmall = [this] {
    return windowState() == Qt::WindowNoState && size() != size().expandedTo(minimumSize());
  };
  if (tooSmall()) {
    QTimer::singleShot(0, this, [this, tooSmall] {
      if (tooSmall()) resize(size().expandedTo(minimumSize()));
    });
  }
}

void AppWindow::showReady() {
  // Whatever state the window had (full screen, maximised, minimised), it shows normal.
  setWindowState(Qt::WindowNoState);
  resize(tokens::kWindowWidth, tokens::kWindowHeight);
  QScreen* screen = screenUnderPointer();
  if (screen) {
    QRect area = screen->availableGeometry();
    if (area.isEmpty()) area = screen->geometry();
    move(placeWindow(area, size()));
  }
  setWindowTitle(QStringLiteral("Mirel Manager"));
  show();
  activateWindow();
  raise();
  setFocus(Qt::ActiveWindowFocusReason);
}

}  // namespace mirel
