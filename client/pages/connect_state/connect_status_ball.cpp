#include "pages/connect_state/connect_status_ball.h"

#include <QEvent>
#include <QFontMetricsF>
#include <QImageReader>
#include <QPainter>

#include <algorithm>
#include <cmath>

#include "binding/service_locator.h"
#include "pages/connect_state/animation_driver.h"
#include "pages/widgets/widget_style.h"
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

constexpr QRgb kGrey = 0xFF86909C;
constexpr QRgb kGreen = 0xFF0EAA39;
constexpr QRgb kRed = 0xFFF53F3F;

const QString kStillPicture = QStringLiteral(":/images/main_connect_status_ball_disconnected.webp");
const QString kConnectingFile = QStringLiteral(":/assets/lottie/connecting.json");
const QString kConnectedFile = QStringLiteral(":/assets/lottie/connected.json");

}  // namespace

ConnectStatusBall::Look ConnectStatusBall::lookOf(ConnectState state) {
  switch (state) {
    case ConnectState::disconnected:
      return {QStringLiteral("未连接"), kGrey, Layer::stillPicture};
    case ConnectState::connecting:
      return {QStringLiteral("正在连接..."), tokens::kAccent, Layer::connectingAnimation};
    case ConnectState::connected:
      return {QStringLiteral("已连接"), kGreen, Layer::connectedAnimation};
    case ConnectState::closing:
    case ConnectState::failed:
      // In `failed` the service is already taking the connection down.
      return {QStringLiteral("断开中..."), kRed, Layer::connectingAnimation};
  }
  return {QStringLiteral("未连接"), kGrey, Layer::stillPicture};
}

ConnectStatusBall::ConnectStatusBall(QWidget* parent)
    : QWidget(parent),
      _connectingController(new AnimationDriver(this)),
      _connectedController(new AnimationDriver(this)),
      _connecting(kConnectingFile),
      _connected(kConnectedFile) {
  setAttribute(Qt::WA_TranslucentBackground);
  setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Preferred);
  // The cycle length is the one the file declares.
  if (_connecting.isLoaded()) _connectingController->setCycle(_connecting.duration(), _connecting.frameInterval());
  if (_connected.isLoaded()) _connectedController->setCycle(_connected.duration(), _connected.frameInterval());
  for (AnimationDriver* driver : {_connectingController, _connectedController})
    connect(driver, &AnimationDriver::valueChanged, this, &ConnectStatusBall::_repaintSquare);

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
  _updateMuting();
}

ConnectStatusBall::~ConnectStatusBall() = default;

QSize ConnectStatusBall::sizeHint() const { return QSize(int(kSquare), int(kTop + kSquare)); }

QString ConnectStatusBall::durationText() const { return DateUtil::secondToTime(_seconds); }

bool ConnectStatusBall::isOnScreen() const {
  const QWidget* top = window();
  return isVisible() && top && !top->isMinimized();
}

void ConnectStatusBall::_onStateChanged(ConnectState state) {
  if (state == _state) return;
  _state = state;
  // Only changes drive the animations: a ball set up in a running state shows that state's
  // first frame standing still until the next change.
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
  _updateMuting();
  _repaintSquare();
}

void ConnectStatusBall::_onDurationChanged(qint64 seconds) {
  if (seconds == _seconds) return;
  _seconds = seconds;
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
  update(_square().toAlignedRect().adjusted(-1, -1, 1, 1));
}

void ConnectStatusBall::_watchWindow() {
  QWidget* top = window();
  if (top == _window) return;
  if (_window) _window->removeEventFilter(this);
  _window = top;
  if (_window && _window != this) _window->installEventFilter(this);
}

void ConnectStatusBall::showEvent(QShowEvent* event) {
  QWidget::showEvent(event);
  _watchWindow();
  _updateMuting();
  if (_dirtyWhileHidden) {
    _dirtyWhileHidden = false;
    update();
  }
}

void ConnectStatusBall::hideEvent(QHideEvent* event) {
  QWidget::hideEvent(event);
  _updateMuting();
}

bool ConnectStatusBall::eventFilter(QObject* watched, QEvent* event) {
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
  return QRectF((width() - side) / 2.0, kTop * s, side, side);
}

void ConnectStatusBall::_paintStill(QPainter& painter, const QRectF& area) {
  const qreal dpr = painter.device() ? painter.device()->devicePixelRatioF() : devicePixelRatioF();
  const QSize pixels(std::max(1, int(std::ceil(area.width() * dpr))), std::max(1, int(std::ceil(area.height() * dpr))));
  if (_still.size() != pixels) {
    // Decoded at the size it is shown at, not at the file's size.
    QImageReader reader(kStillPicture);
    reader.setScaledSize(pixels);
    _still = reader.read();
  }
  if (_still.isNull()) return;
  painter.drawImage(area, _still);
}

void ConnectStatusBall::paintEvent(QPaintEvent*) {
  ++_paintCount;
  QPainter painter(this);
  painter.setRenderHint(QPainter::Antialiasing);
  painter.setRenderHint(QPainter::TextAntialiasing);
  painter.setRenderHint(QPainter::SmoothPixmapTransform);
  const QRectF square = _square();
  if (square.isEmpty()) return;
  const double s = _scale();
  const Look shown = look();

  switch (shown.layer) {
    case Layer::stillPicture:
      _paintStill(painter, square.adjusted(kStillMargin * s, kStillMargin * s, -kStillMargin * s, -kStillMargin * s));
      break;
    case Layer::connectingAnimation:
      _connecting.paint(painter, square, _connectingController->value());
      break;
    case Layer::connectedAnimation:
      _connected.paint(painter, square, _connectedController->value());
      break;
  }

  // The state's word and, 4 below it, the duration: one column centred in the square.
  painter.save();
  painter.translate(square.topLeft());
  painter.scale(s, s);
  const QFont stateFont = style::font(kStateFont, style::kWeightSemiBold);
  const QFont durationFont = style::font(kDurationFont);
  const double stateHeight = QFontMetricsF(stateFont).height();
  const double durationHeight = QFontMetricsF(durationFont).height();
  const double top = (kSquare - (stateHeight + kTextGap + durationHeight)) / 2.0;
  painter.setFont(stateFont);
  painter.setPen(QColor::fromRgba(shown.color));
  painter.drawText(QRectF(0, top, kSquare, stateHeight), Qt::AlignCenter, shown.text);
  painter.setFont(durationFont);
  painter.setPen(QColor::fromRgba(tokens::kTextDark));
  painter.drawText(QRectF(0, top + stateHeight + kTextGap, kSquare, durationHeight), Qt::AlignCenter, durationText());
  painter.restore();
}

}  // namespace mirel

// Kept in this object so that a program linking one widget does not pull in the others.
#include "moc_connect_status_ball.cpp"
