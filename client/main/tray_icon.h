#pragma once
// The icon in the notification area (the system tray on Linux): its picture shows the
// connection state, its tooltip the line and how long the connection has lasted; its menu
// shows the window, starts or stops acceleration as the panel's button does, turns start
// with the system on or off, and quits through the window's close question. A click on the
// icon shows and raises the window. Without a tray (a desktop that has none) the icon is not
// shown, but its state and menu work the same, so that they can be driven and tested.
#include <QIcon>
#include <QObject>
#include <QPointer>
#include <QRgb>
#include <QString>
#include <QSystemTrayIcon>

#include <memory>

#include "services/accelerate_service.h"

#include "models/line_info.h"
#include "services/connect_state.h"
#include "utils/style.h"

class QAction;
class QMenu;
class QWidget;

namespace mirel {

// The four pictures of the icon.
enum class TrayPicture { notConnected, connecting, connected, failed };

// closing shows as connecting (the connection is on its way down).
[[nodiscard]] TrayPicture trayPictureFor(ConnectState state);
// The picture's colour: the connection state's (grey, accent blue, green, red).
[[nodiscard]] QRgb trayColor(TrayPicture picture,
                            const style::ConnectionStateColours& colours = style::kConnectionStates);
// The icon in the usual tray sizes, painted in the picture's colour.
[[nodiscard]] QIcon trayIcon(TrayPicture picture);
// The tooltip as plain text: the program, the state (with the duration while connected) and
// the line's address and place when there is a line. Outside text is made one safe line.
[[nodiscard]] QString trayTooltip(ConnectState state, const LineInfo* line, qint64 connectedSeconds);

class TrayIcon : public QObject {
  Q_OBJECT
 public:
  explicit TrayIcon(QWidget& window, QObject* parent = nullptr);
  ~TrayIcon() override;

  // Follows the acceleration service from now on (it is made after the first frame; until
  // then the icon shows "not connected").
  void attach(AccelerateService& service);

  [[nodiscard]] QSystemTrayIcon* systemIcon() const { return _icon; }
  [[nodiscard]] QMenu* menu() const { return _menu.get(); }
  [[nodiscard]] QAction* showAction() const { return _show; }
  [[nodiscard]] QAction* accelerateAction() const { return _accelerate; }
  [[nodiscard]] QAction* startWithSystemAction() const { return _startWithSystem; }
  [[nodiscard]] QAction* quitAction() const { return _quit; }

  [[nodiscard]] TrayPicture picture() const { return _picture; }
  // The tooltip's plain text (what the system icon is given may be escaped for its tray).
  [[nodiscard]] QString tooltip() const { return _tooltip; }

  // Shows the window (from minimised or hidden), raises and activates it.
  void showWindow();
  // The icon was clicked (or activated another way).
  void onActivated(QSystemTrayIcon::ActivationReason reason);

 private:
  void _render();
  void _onAccelerate();
  void _onStartWithSystem(bool on);
  void _onQuit();
  void _refreshStartWithSystem();

  QPointer<QWidget> _window;
  QPointer<AccelerateService> _service;
  std::unique_ptr<QMenu> _menu;
  QSystemTrayIcon* _icon;
  QAction* _show;
  QAction* _accelerate;
  QAction* _startWithSystem;
  QAction* _quit;
  TrayPicture _picture = TrayPicture::notConnected;
  QString _tooltip;
};

}  // namespace mirel
