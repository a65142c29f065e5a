#include "pages/connect_state/connect_status_ball.h"

#include <QEvent>
#include <QFontMetricsF>
#include <QPaintEvent>
#include <QPainter>

#include <algorithm>
#include <cmath>
#include <cstring>

#include "binding/service_locator.h"
#include "utils/animation.h"
#include "pages/widgets/host_window.h"
#include "pages/widgets/scaled_picture.h"
#include "utils/design_tokens.h"
#include "utils/style.h"
#include "services/accelerate_service.h"
#include "utils/date_util.h"

namespace mirel {
namespace {

constexpr double kSquare = 360.0;  // the ball's area
constexpr double kTop = 42.0;      // free space above it in its slot
constexpr double kStillMargin = 40.0;
constexpr int kStateFont = 14;
constexpr int kDurationFont = 24;
constexpr double kTextGap = 4.0;

const QString kStillPicture = QStringLiteral("main_connect_status_ball_disconnected.webp");
const QString kConnectingFile = QStringLiteral(":/assets/lottie/connecting.json");
const QString kConnectedFile = QStringLiteral(":/assets/lottie/connected.json");

}  // namespace

ConnectStatusBall::Look ConnectStatusBall::lookOf(ConnectState state, const style::ConnectionStateColours& colours) {
  switch (state) {
    case ConnectState::disconnected:
      return {QStringLiteral("未连接"), colours.disconnected, Layer::stillPicture};
    case ConnectState::connecting:
      return {QStringLiteral("正在连接..."), colours.connecting, Layer::connectingAnimation};
    case ConnectState::connected:
      return {QStringLiteral("已连接"), colours.connected, Layer::connectedAnimation};
    case ConnectState::closing:
    case ConnectState::failed:
      // In `failed` the service is already taking the connection down.
      return {QStringLiteral("断开中..."), colours.closing, Layer::connectingAnimation};
  }
  return {QStringLiteral("未连接"), colours.disconnected, Layer::stillPicture};
}

ConnectStatusBall::ConnectStatusBall(QWidget* parent, const style::ConnectionStateColours& colours)
    : QWidget(parent),
      _colours(colours),
      _connectingController(new Animation(this)),
      _connectedController(new Animation(this)),
      _connecting(kConnectingFile),
      _connected(kConnectedFile) {
  // The ball paints everything under it itself, its parent's picture included (see
  // paintEvent), so an animation frame repaints this widget alone.
  setAttribute(Qt::WA_OpaquePaintEvent);
  setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Preferred);
  // The cycle length is the one the file declares.
  if (_connecting.isLoaded()) _connectingController->setCycle(_connecting.duration(), _connecting.frameInterval());
  if (_connected.isLoaded()) _connectedController->setCycle(_connected.duration(), _connected.frameInterval());
  for (Animation* driver : {_connectingController, _connectedController})
    connect(driver, &Animation::valueChanged, this, &ConnectStatusBall::_repaintSquare);

  if (auto* service = ServiceLocator::find<AccelerateService>()) {
    _state = service->connectState();
    _seconds = service->connectedDuration();
    // The service's state as it is now, not the signal's argument: an entry action that
    // changes the state again emits the newer state first.
    QPointer<AccelerateService> source(service);
    connect(service, &AccelerateService::connectStateChanged, this, [this, source] {
      if (source) _onStateChanged(source->connectState());
    });
    connect(service, &AccelerateService::connectedDurationChanged, this, &ConnectStatusBall::_onDurationChanged);
  }
  // A ball set up in a running state (the panel is rebuilt each time its tab comes back)
  // plays that state's animation, as one that saw the state arrive does.
  _driveAnimations(_state);
  _updateMuting();
}

ConnectStatusBall::~ConnectStatusBall() = default;

QSize ConnectStatusBall::sizeHint() const { return QSize(int(kSquare), int(kTop + kSquare)); }

QString ConnectStatusBall::durationText() const { return DateUtil::secondToTime(_seconds); }

bool ConnectStatusBall::isOnScreen() const {
  const QWidget* top = hostWindow(this);
  return isVisible() && top && !top->isMinimized();
}

void ConnectStatusBall::_onStateChanged(ConnectState state) {
  if (state == _state) return;
  _state = state;
  _driveAnimations(state);
  _updateMuting();
  _backdropStale = true;
  _repaintSquare();
}

void ConnectStatusBall::_driveAnimations(ConnectState state) {
  switch (state) {
    case ConnectState::disconnected:
      _connectingController->reset();
      _connectedController->reset();
      break;
    case ConnectState::connected:
      _connectedController->reset();
      _connectedController->repeat();
      break;
    case ConnectState::connecting:
    case ConnectState::closing:
    case ConnectState::failed:
      _connectingController->reset();
      _connectingController->repeat();
      break;
  }
}

void ConnectStatusBall::_onDurationChanged(qint64 seconds) {
  if (seconds == _seconds) return;
  _seconds = seconds;
  // A running animation repaints the square within one frame anyway: the new time goes with
  // it rather than costing a repaint of its own every second.
  const Layer shown = look().layer;
  if ((shown == Layer::connectedAnimation && _connectedController->isTicking()) ||
      (shown == Layer::connectingAnimation && _connectingController->isTicking()))
    return;
  _repaintSquare();
}

void ConnectStatusBall::_updateMuting() {
  const bool onScreen = isOnScreen();
  const Layer shown = look().layer;
  _connectingController->setMuted(!(onScreen && shown == Layer::connectingAnimation));
  _connectedController->setMuted(!(onScreen && shown == Layer::connectedAnimation));
}

void ConnectStatusBall::_repaintSquare() {
  // A minimised window is not drawn at all; the ball catches up when it is shown again.
  if (!isOnScreen()) {
    _dirtyWhileHidden = true;
    return;
  }
  update(_square().toAlignedRect());
}

void ConnectStatusBall::_watchWindow() {
  QWidget* top = hostWindow(this);
  if (top != _window) {
    if (_window) _window->removeEventFilter(this);
    _window = top;
    if (_window && _window != this) _window->installEventFilter(this);
  }
  // The parent's picture under the ball depends on the parent's size too.
  QWidget* parent = parentWidget();
  if (parent != _parent) {
    if (_parent && _parent != _window) _parent->removeEventFilter(this);
    _parent = parent;
    if (_parent && _parent != _window) _parent->installEventFilter(this);
  }
}

void ConnectStatusBall::showEvent(QShowEvent* event) {
  QWidget::showEvent(event);
  _backdropStale = true;
  _watchWindow();
  _updateMuting();
  if (_dirtyWhileHidden) {
    _dirtyWhileHidden = false;
    update();
  }
}

void ConnectStatusBall::resizeEvent(QResizeEvent* event) {
  QWidget::resizeEvent(event);
  _backdropStale = true;
}

void ConnectStatusBall::moveEvent(QMoveEvent* event) {
  QWidget::moveEvent(event);
  _backdropStale = true;
}

void ConnectStatusBall::hideEvent(QHideEvent* event) {
  QWidget::hideEvent(event);
  _updateMuting();
}

bool ConnectStatusBall::eventFilter(QObject* watched, QEvent* event) {
  if (watched == _parent && event->type() == QEvent::Resize) _backdropStale = true;
  if (watched == _window && event->type() == QEvent::WindowStateChange) {
    _updateMuting();
    if (isOnScreen() && _dirtyWhileHidden) {
      _dirtyWhileHidden = false;
      update();
    }
  }
  return QWidget::eventFilter(watched, event);
}

double ConnectStatusBall::_scale() const {
  // The whole ball, with the space above it, shrinks when its slot is smaller.
  const double s = std::min({1.0, width() / kSquare, height() / (kTop + kSquare)});
  return std::max(0.0, s);
}

QRectF ConnectStatusBall::_square() const {
  const double s = _scale();
  const double side = kSquare * s;
  // On whole device pixels, so that each animation frame is copied without resampling.
  const qreal dpr = devicePixelRatioF();
  const auto snap = [dpr](double v) { return std::round(v * dpr) / dpr; };
  return QRectF(snap((width() - side) / 2.0), snap(kTop * s), side, side);
}

PictureRequest ConnectStatusBall::stillPictureAhead(qreal dpr) {
  // The still picture's area at scale 1, as _paintStill() is given it.
  const double side = kSquare - 2 * kStillMargin;
  const int pixels = std::max(1, int(std::ceil(side * dpr)));
  return {kStillPicture, QSize(pixels, pixels)};
}

void ConnectStatusBall::_paintStill(QPainter& painter, const QRectF& area) {
  const qreal dpr = painter.device() ? painter.device()->devicePixelRatioF() : devicePixelRatioF();
  const QSize pixels(std::max(1, int(std::ceil(area.width() * dpr))), std::max(1, int(std::ceil(area.height() * dpr))));
  if (_still.size() != pixels) {
    // Decoded at the size it is shown at, not at the file's size.
    _still = decodePicture(kStillPicture, pixels);
  }
  if (_still.isNull()) return;
  painter.drawImage(area, _still);
}

void ConnectStatusBall::_renderBackdrop(qreal dpr) {
  const QSize pixels(std::max(1, int(std::ceil(width() * dpr))), std::max(1, int(std::ceil(height() * dpr))));
  _backdrop = QImage(pixels, QImage::Format_ARGB32_Premultiplied);
  _backdrop.setDevicePixelRatio(dpr);
  // Opaque whatever the parent paints, so that the square can be copied rather than blended.
  QColor base = palette().color(QPalette::Window);
  base.setAlpha(255);
  _backdrop.fill(base);
  if (QWidget* parent = parentWidget()) parent->render(&_backdrop, QPoint(), QRegion(geometry()), QWidget::DrawWindowBackground);
  _backdropStale = false;
}

void ConnectStatusBall::paintEvent(QPaintEvent* event) {
  ++_paintCount;
  const qreal dpr = devicePixelRatioF();
  if (_backdropStale || _backdrop.isNull() || _backdrop.devicePixelRatio() != dpr) _renderBackdrop(dpr);
  QPainter painter(this);
  const QRectF squareF = _square();
  const QRect square = squareF.toAlignedRect();
  const QRegion around = event->region() - square;
  if (!around.isEmpty()) {
    painter.setClipRegion(around);
    painter.drawImage(QPointF(0, 0), _backdrop);
    painter.setClipping(false);
  }
  if (square.isEmpty() || !event->region().intersects(square)) return;

  // The square is put together off screen as one opaque picture (the parent's picture under
  // it, the layer, the text) and copied: one frame of the animation costs a render and two
  // small blends here, and a plain copy on the window.
  const QSize pixels(std::max(1, int(std::ceil(square.width() * dpr))), std::max(1, int(std::ceil(square.height() * dpr))));
  if (_composite.size() != pixels) _composite = QImage(pixels, QImage::Format_ARGB32_Premultiplied);
  _composite.setDevicePixelRatio(dpr);
  // The parent's picture under the square, row by row: a copy, where a painter would blend.
  const QPoint from(int(std::lround(square.left() * dpr)), int(std::lround(square.top() * dpr)));
  const int copyWidth = std::max(0, std::min(pixels.width(), _backdrop.width() - from.x()));
  const int copyRows = std::max(0, std::min(pixels.height(), _backdrop.height() - from.y()));
  if (copyWidth < pixels.width() || copyRows < pixels.height()) _composite.fill(_backdrop.pixel(0, 0));
  for (int y = 0; y < copyRows && from.x() >= 0 && from.y() >= 0; ++y)
    std::memcpy(_composite.scanLine(y), _backdrop.constScanLine(from.y() + y) + from.x() * 4, size_t(copyWidth) * 4);
  {
    QPainter composite(&_composite);
    // No smooth-pixmap hint: every picture here is drawn at its own pixel size, and the hint
    // would send even those untransformed copies down Qt's slow, thread-pooled path.
    composite.setRenderHint(QPainter::Antialiasing);
    composite.translate(-QPointF(square.topLeft()));
    const double s = _scale();
    const Look shown = look();
    switch (shown.layer) {
      case Layer::stillPicture:
        _paintStill(composite, squareF.adjusted(kStillMargin * s, kStillMargin * s, -kStillMargin * s, -kStillMargin * s));
        break;
      case Layer::connectingAnimation:
        _connecting.paint(composite, squareF, _connectingController->value());
        break;
      case Layer::connectedAnimation:
        _connected.paint(composite, squareF, _connectedController->value());
        break;
    }
    _paintText(composite, squareF, s, shown);
  }
  QImage opaque(_composite.constBits(), _composite.width(), _composite.height(), _composite.bytesPerLine(),
                QImage::Format_RGB32);
  opaque.setDevicePixelRatio(dpr);
  painter.drawImage(QPointF(square.topLeft()), opaque);
}

void ConnectStatusBall::_paintText(QPainter& painter, const QRectF& square, double s, const Look& shown) {
  const qreal dpr = painter.device() ? painter.device()->devicePixelRatioF() : devicePixelRatioF();
  const QString duration = durationText();
  // The text changes once a second at most while the animation repaints every frame: shaping
  // and rasterising it is done only when it changes.
  if (_text.isNull() || _textKey.text != shown.text || _textKey.color != shown.color ||
      _textKey.duration != duration || _textKey.scale != s || _text.devicePixelRatio() != dpr) {
    const QFont stateFont = style::font(kStateFont, style::kWeightSemiBold);
    const QFont durationFont = style::font(kDurationFont);
    const double stateHeight = QFontMetricsF(stateFont).height();
    const double durationHeight = QFontMetricsF(durationFont).height();
    const double columnHeight = stateHeight + kTextGap + durationHeight;
    const QSize pixels(std::max(1, int(std::ceil(kSquare * s * dpr))), std::max(1, int(std::ceil(columnHeight * s * dpr))));
    _text = QImage(pixels, QImage::Format_ARGB32_Premultiplied);
    _text.setDevicePixelRatio(dpr);
    _text.fill(Qt::transparent);
    QPainter p(&_text);
    p.setRenderHint(QPainter::Antialiasing);
    p.setRenderHint(QPainter::TextAntialiasing);
    p.scale(s, s);
    p.setFont(stateFont);
    p.setPen(QColor::fromRgba(shown.color));
    p.drawText(QRectF(0, 0, kSquare, stateHeight), Qt::AlignCenter, shown.text);
    p.setFont(durationFont);
    p.setPen(QColor::fromRgba(tokens::kTextDark));
    p.drawText(QRectF(0, stateHeight + kTextGap, kSquare, durationHeight), Qt::AlignCenter, duration);
    p.end();
    _textKey = {shown.text, shown.color, duration, s};
    _textTop = (kSquare - columnHeight) / 2.0 * s;
  }
  // The state's word and, 4 below it, the duration: one column centred in the square.
  const double top = std::round((square.top() + _textTop) * dpr) / dpr;
  painter.drawImage(QPointF(square.left(), top), _text);
}

}  // namespace mirel

// Kept in this object so that a program linking one widget does not pull in the others.
#include "moc_connect_status_ball.cpp"
