#include "main/tray_icon.h"

#include <QAction>
#include <QMenu>
#include <QPainter>
#include <QPainterPath>
#include <QSignalBlocker>
#include <QWidget>

#include <algorithm>

#include "pages/connect_state/connection_checks.h"
#include "pages/main/main_controller.h"
#include "services/accelerate_service.h"
#include "services/start_with_system.h"
#include "utils/date_util.h"
#include "utils/display_text.h"
#include "utils/logger.h"
#include "utils/toast_loading_util.h"

namespace mirel {
namespace {

const QString kProgram = QStringLiteral("Mirel Manager");

QPixmap paintPicture(QRgb color, int size) {
  QPixmap pixmap(size, size);
  pixmap.fill(Qt::transparent);
  QPainter painter(&pixmap);
  painter.setRenderHint(QPainter::Antialiasing);
  painter.setPen(Qt::NoPen);
  painter.setBrush(QColor::fromRgba(color));
  // The half-pixel inset keeps the smoothed edge inside the pixmap: at size 16 the circle spans
  // 0.5 to 15.5.
  painter.drawEllipse(QRectF(0.5, 0.5, size - 1.0, size - 1.0));
  // Two chevrons pointing right: the acceleration, kept inside the middle of the circle.
  QPen pen(Qt::white, std::max(1.5, size / 10.0), Qt::SolidLine, Qt::RoundCap, Qt::RoundJoin);
  painter.setPen(pen);
  painter.setBrush(Qt::NoBrush);
  const double c = size / 2.0;
  const double h = size * 0.2;
  // Both chevrons share one shape, shifted sideways. At size 20 the centre is 10 and h is 4, so
  // the first runs from x 5.6 to 9.6 and the second from 10 to 14, both between y 6 and 14.
  for (double dx : {-size * 0.12, size * 0.1}) {
    QPainterPath chevron;
    chevron.moveTo(c + dx - h / 2, c - h);
    chevron.lineTo(c + dx + h / 2, c);
    chevron.lineTo(c + dx - h / 2, c + h);
    painter.drawPath(chevron);
  }
  return pixmap;
}

// What the system icon is given: Windows shows its tooltip as plain text; elsewhere a tray
// may read it as markup, so the text goes in escaped, line by line.
QString forTray(const QString& plain) {
#ifdef Q_OS_WIN
  return plain;
#else
  // Escaping comes before joining; the other way round, the added <br> tags would be escaped too
  // and show as text.
  QStringList lines = plain.split(QLatin1Char('\n'));
  for (QString& line : lines) line = line.toHtmlEscaped();
  return QStringLiteral("<p style='white-space:pre'>") + lines.join(QStringLiteral("<br>")) + QStringLiteral("</p>");
#endif
}

}  // namespace

TrayPicture trayPictureFor(ConnectState state) {
  switch (state) {
    case ConnectState::disconnected: return TrayPicture::notConnected;
    case ConnectState::connecting:
    case ConnectState::closing: return TrayPicture::connecting;
    case ConnectState::connected: return TrayPicture::connected;
    case ConnectState::failed: return TrayPicture::failed;
  }
  return TrayPicture::notConnected;
}

QRgb trayColor(TrayPicture picture, const style::ConnectionStateColours& colours) {
  switch (picture) {
    case TrayPicture::notConnected: return colours.disconnected;
    case TrayPicture::connecting: return colours.connecting;
    case TrayPicture::connected: return colours.connected;
    case TrayPicture::failed: return colours.closing;
  }
  return colours.disconnected;
}

QIcon trayIcon(TrayPicture picture) {
  QIcon icon;
  // Each size is painted afresh instead of scaled from one picture, which keeps the edges sharp.
  for (int size : {16, 20, 24, 32, 48, 64}) icon.addPixmap(paintPicture(trayColor(picture), size));
  return icon;
}

// Builds two lines, or three when there is a line. Absent parts vanish with their separators:
// without a port there is no colon, without a place no trailing space.
QString trayTooltip(ConnectState state, const LineInfo* line, qint64 connectedSeconds) {
  QString status;
  switch (state) {
    case ConnectState::disconnected: status = QStringLiteral("未连接"); break;
    case ConnectState::connecting: status = QStringLiteral("正在连接..."); break;
    case ConnectState::connected:
      // A negative duration counts as zero.
      status = QStringLiteral("已连接 ") + DateUtil::secondToTime(std::max<qint64>(0, connectedSeconds));
      break;
    case ConnectState::closing: status = QStringLiteral("断开中..."); break;
    case ConnectState::failed: status = QStringLiteral("连接失败"); break;
  }
  QString text = kProgram + QLatin1Char('\n') + status;
  if (line) {
    // The address and place come from the service: one plain line each, nothing more.
    QString where = display::line(line->ip.value_or(QString()));
    if (line->port) where += QLatin1Char(':') + QString::number(*line->port);
    const QString place = display::line(line->addressStr.value_or(QString()));
    if (!place.isEmpty()) where += QLatin1Char(' ') + place;
    text += QStringLiteral("\n线路：") + where;
  }
  return text;
}

TrayIcon::TrayIcon(QWidget& window, QObject* parent)
    : QObject(parent), _window(&window), _menu(std::make_unique<QMenu>()) {
  _icon = new QSystemTrayIcon(this);
  _show = _menu->addAction(QStringLiteral("显示主界面"));
  _accelerate = _menu->addAction(QStringLiteral("开启加速"));
  _menu->addSeparator();
  _startWithSystem = _menu->addAction(QStringLiteral("开机自启"));
  _startWithSystem->setCheckable(true);
  _menu->addSeparator();
  _quit = _menu->addAction(QStringLiteral("退出"));

  connect(_show, &QAction::triggered, this, &TrayIcon::showWindow);
  connect(_accelerate, &QAction::triggered, this, &TrayIcon::_onAccelerate);
  connect(_startWithSystem, &QAction::triggered, this, &TrayIcon::_onStartWithSystem);
  connect(_quit, &QAction::triggered, this, &TrayIcon::_onQuit);
  // Another program (or the user, by hand) may have changed the entry meanwhile.
  connect(_menu.get(), &QMenu::aboutToShow, this, &TrayIcon::_refreshStartWithSystem);
  connect(_icon, &QSystemTrayIcon::activated, this, &TrayIcon::onActivated);

  // The icon does not take ownership of the menu; _menu keeps it.
  _icon->setContextMenu(_menu.get());
  // Mark, picture and tooltip are filled in before show(), so the icon never appears without a
  // picture.
  _refreshStartWithSystem();
  _render();
  if (QSystemTrayIcon::isSystemTrayAvailable()) {
    _icon->show();
  } else {
    log.info(QStringLiteral("no system tray: the tray icon is not shown"));
  }
}

// Deleted by hand because of the order of destruction: _menu goes right after this body, while the
// QObject base deletes its children only later.
TrayIcon::~TrayIcon() {
  // The menu goes after the icon that points at it.
  delete _icon;
}

void TrayIcon::attach(AccelerateService& service) {
  // Connecting the same service twice would run each render twice per signal.
  if (_service == &service) return;
  if (_service) disconnect(_service, nullptr, this, nullptr);
  _service = &service;
  connect(_service, &AccelerateService::connectStateChanged, this, &TrayIcon::_render);
  connect(_service, &AccelerateService::currentLineChanged, this, &TrayIcon::_render);
  connect(_service, &AccelerateService::connectedDurationChanged, this, &TrayIcon::_render);
  // The service may already have a state and a line, which no signal will repeat.
  _render();
}

void TrayIcon::_render() {
  const ConnectState state = _service ? _service->connectState() : ConnectState::disconnected;
  const TrayPicture picture = trayPictureFor(state);
  // On the first call _picture already equals notConnected, so only the null icon makes the first
  // picture get painted.
  if (picture != _picture || _icon->icon().isNull()) {
    _picture = picture;
    _icon->setIcon(trayIcon(picture));
  }
  const LinePtr line = _service ? _service->currentLine() : nullptr;
  const QString tooltip = trayTooltip(state, line.get(), _service ? _service->connectedDuration() : 0);
  // The duration signal may arrive without changing the text, so the system icon is updated only
  // on a difference. _tooltip keeps the plain text, not the escaped one.
  if (tooltip != _tooltip) {
    _tooltip = tooltip;
    _icon->setToolTip(forTray(tooltip));
  }
  // The same label as the panel's button.
  _accelerate->setText(state == ConnectState::disconnected ? QStringLiteral("开启加速") : QStringLiteral("停止加速"));
}

void TrayIcon::showWindow() {
  if (!_window) return;
  // Clears only the minimised bit, so a maximised window comes back maximised; showNormal() would
  // lose that.
  _window->setWindowState((_window->windowState() & ~Qt::WindowMinimized) | Qt::WindowActive);
  _window->show();
  _window->raise();
  _window->activateWindow();
}

void TrayIcon::onActivated(QSystemTrayIcon::ActivationReason reason) {
  // The context click opens the menu by itself.
  if (reason == QSystemTrayIcon::Trigger || reason == QSystemTrayIcon::DoubleClick) showWindow();
}

// Stopping needs no window, so in the other states it stays as it is. Without a service the window
// is shown too.
void TrayIcon::_onAccelerate() {
  // A start may ask a question or show a toast, both in the window: bring it up first.
  if (!_service || _service->isDisconnected()) showWindow();
  toggleAccelerationChecked(MainController::find(), this);
}

// `on` is the mark's new value: the action has already flipped itself. The refresh at the end puts
// it back when the change failed.
void TrayIcon::_onStartWithSystem(bool on) {
  const auto result = start_with_system::setOn(on);
  if (result != platform::AutostartResult::done) {
    ToastLoadingUtil::showToast(QStringLiteral("开机自启设置失败"), ToastType::warn);
  }
  _refreshStartWithSystem();
}

// setChecked() does not emit triggered, so this cannot loop back into _onStartWithSystem.
void TrayIcon::_refreshStartWithSystem() {
  const QSignalBlocker block(_startWithSystem);
  _startWithSystem->setChecked(start_with_system::isOn());
}

// close() is only a request: when it is refused, the window stays open and in front.
void TrayIcon::_onQuit() {
  if (!_window) return;
  // The window's own close request: its caption bar asks the close question.
  showWindow();
  _window->close();
}

}  // namespace mirel

#include "moc_tray_icon.cpp"
