#pragma once
// The caption bar that replaces the system title bar on every full-window page: the logo
// (the handle that moves the window; a double click maximises or restores it), on the main
// page the "购买"/"客服" buttons and the user area with its hover menu ("设置" opens the
// settings page above the current one, "退出登录" asks to log out), and the minimise and
// close buttons. While it is shown it owns the window's close requests: the close button,
// Alt+F4 and the taskbar all raise the same question (onWindowClose).
#include <QPixmap>
#include <QPointer>
#include <QWidget>

#include <functional>

class QLabel;
class QVBoxLayout;

namespace mirel {

class TapDetector;
class UserMenu;

class CommonCaptionBar : public QWidget {
  Q_OBJECT
 public:
  static constexpr int kHeight = 80;
  static constexpr int kMenuOffset = 24;  // from the name's top to the menu's hover zone
  // The user name is cut with "…" beyond this width: the logo's drag area keeps its room.
  static constexpr int kUsernameMaxWidth = 240;

  explicit CommonCaptionBar(bool showUserArea, QWidget* parent = nullptr);
  ~CommonCaptionBar() override;

  [[nodiscard]] bool showUserArea() const { return _showUserArea; }

  // The reaction to a close request: asks "是否确定关闭应用程序？"; on "确定" takes an
  // established connection down first, then destroys the window.
  void onWindowClose();

  // Parts that tests drive.
  [[nodiscard]] QWidget* logoArea() const { return _logoArea; }
  [[nodiscard]] TapDetector* buyButton() const { return _buy; }
  [[nodiscard]] TapDetector* contactButton() const { return _contact; }
  [[nodiscard]] QWidget* userArea() const { return _userArea; }
  [[nodiscard]] QLabel* usernameLabel() const { return _username; }
  [[nodiscard]] TapDetector* minimizeButton() const { return _minimize; }
  [[nodiscard]] TapDetector* closeButton() const { return _close; }
  // How a drag on the logo's area moves the window (the system move); tests replace it to
  // see when a move starts.
  void setStartWindowMove(std::function<void()> startMove) { _startWindowMove = std::move(startMove); }
  // The open user menu, or nullptr.
  [[nodiscard]] UserMenu* userMenu() const { return _menu.data(); }

 protected:
  bool eventFilter(QObject* watched, QEvent* event) override;
  void showEvent(QShowEvent* event) override;
  void hideEvent(QHideEvent* event) override;
  void paintEvent(QPaintEvent* event) override;

 private:
  void _watchWindow();
  void _unwatchWindow();
  void _showUserMenu();
  void _hideUserMenu();
  void _hideUserMenuUnlessHovered();
  void _confirmLogout();

  bool _showUserArea;
  QPixmap _background;
  QWidget* _logoArea = nullptr;
  TapDetector* _buy = nullptr;
  TapDetector* _contact = nullptr;
  QWidget* _userArea = nullptr;
  QLabel* _username = nullptr;
  TapDetector* _minimize = nullptr;
  TapDetector* _close = nullptr;
  QPointer<UserMenu> _menu;
  QPointer<QWidget> _window;  // the top-level window whose close requests we answer
  std::function<void()> _startWindowMove;
};

// The user menu: a hover zone whose top 24 units are an empty bridge, then the white card
// with "设置" (the settings page) and "退出登录".
class UserMenu : public QWidget {
  Q_OBJECT
 public:
  static constexpr int kBridge = 24;
  static constexpr int kCardWidth = 136;

  explicit UserMenu(QWidget* parent = nullptr);
  [[nodiscard]] QWidget* card() const { return _card; }
  [[nodiscard]] QWidget* settingsButton() const { return _settings; }
  [[nodiscard]] QWidget* logoutButton() const { return _logout; }

 signals:
  void settingsClicked();
  void logoutClicked();

 private:
  QWidget* _card;
  QWidget* _settings;
  QWidget* _logout;
};

// Sets `page` up as a full-window page: white, a column whose first row is a caption bar.
// Returns the column so the page adds its body below the bar.
QVBoxLayout* setUpCaptionPage(QWidget* page, bool showUserArea, CommonCaptionBar** captionBar);

}  // namespace mirel
