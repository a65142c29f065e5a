#include "main/app_window.h"

#include <QCursor>
#include <QGraphicsProxyWidget>
#include <QGraphicsScene>
#include <QGraphicsView>
#include <QGuiApplication>
#include <QScreen>
#include <QTimer>

#include <algorithm>
#include <cmath>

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

double canvasScaleFor(const QRect& area, const QSize& canvas) {
  if (area.isEmpty() || canvas.isEmpty()) return 1.0;
  const double room = std::min(double(area.width()) / canvas.width(), double(area.height()) / canvas.height());
  if (room >= 1.0) return 1.0;
  return std::max(0.25, std::floor(room * 20.0 + 1e-9) / 20.0);
}

namespace {

QRect usableArea(const QScreen* screen) {
  if (!screen) return {};
  const QRect area = screen->availableGeometry();
  return area.isEmpty() ? screen->geometry() : area;
}

}  // namespace

AppWindow::AppWindow(QWidget* parent)
    : QWidget(parent, Qt::Window | Qt::FramelessWindowHint | Qt::NoDropShadowWindowHint),
      _scale(canvasScaleFor(usableArea(screenUnderPointer()), QSize(tokens::kWindowWidth, tokens::kWindowHeight))) {
  if (_scale < 1.0) {
    // The canvas is a window of its own inside the view's scene: the view maps every event
    // into it and draws it scaled, text and pictures at the screen's pixels.
    _canvas = new QWidget(nullptr, Qt::FramelessWindowHint);
    _canvas->setObjectName(QStringLiteral("appCanvas"));
    _canvas->setAutoFillBackground(true);
    _canvas->resize(tokens::kWindowWidth, tokens::kWindowHeight);
    _view = new QGraphicsView(this);
    _view->setFrameShape(QFrame::NoFrame);
    _view->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    _view->setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    _view->setAlignment(Qt::AlignLeft | Qt::AlignTop);
    _view->setRenderHints(QPainter::Antialiasing | QPainter::SmoothPixmapTransform | QPainter::TextAntialiasing);
    auto* scene = new QGraphicsScene(_view);
    _view->setScene(scene);
    scene->addWidget(_canvas);
    _view->setTransform(QTransform::fromScale(_scale, _scale));
  }
  routes_ = new RouteHost(canvas());
  overlays_ = new OverlayLayer(canvas());
  // Embedded, showing it shows it in the scene, never as a window of the system (after its
  // children, which a shown parent would leave hidden).
  if (_canvas) {
    _canvas->show();
    routes_->show();
  }
  setObjectName(QStringLiteral("appWindow"));
  setWindowTitle(QStringLiteral("Mirel Manager"));
  setAutoFillBackground(true);
  QPalette pal = palette();
  pal.setColor(QPalette::Window, QColor::fromRgba(tokens::kWhite));
  setPalette(pal);
  if (_canvas) _canvas->setPalette(pal);
  // Never smaller than the design size (drawn smaller on a small display), whatever the window
  // manager offers (its keyboard resize, a tiling layout): the pages are laid out for 1280x900.
  // No maximum, so that the caption bar can maximise it; the frameless window has no border to
  // drag.
  setMinimumSize(normalSize());
  resize(normalSize());
  routes_->setGeometry(canvas()->rect());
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

QSize AppWindow::normalSize() const {
  return QSize(int(std::lround(tokens::kWindowWidth * _scale)), int(std::lround(tokens::kWindowHeight * _scale)));
}

void AppWindow::resizeEvent(QResizeEvent*) {
  if (_view) {
    // Maximised, the canvas grows to what the window offers, seen through the same scale.
    _view->setGeometry(rect());
    const QSize logical(int(std::lround(width() / _scale)), int(std::lround(height() / _scale)));
    _canvas->resize(logical);
    _view->scene()->setSceneRect(QRectF(QPointF(0, 0), QSizeF(logical)));
  }
  routes_->setGeometry(canvas()->rect());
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
  resize(normalSize());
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
  // Drawn through the view, the keyboard reaches the canvas by way of the view.
  (_view ? static_cast<QWidget*>(_view) : this)->setFocus(Qt::ActiveWindowFocusReason);
}

}  // namespace mirel
