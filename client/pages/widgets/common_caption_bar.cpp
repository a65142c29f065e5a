#include "pages/widgets/common_caption_bar.h"

#include "pages/widgets/host_window.h"

#include "binding/service_locator.h"
#include "pages/widgets/elided_label.h"
#include "pages/widgets/picture.h"
#include "pages/widgets/tap_detector.h"
#include "utils/style.h"
#include "routes/navigator.h"
#include "routes/route_names.h"
#include "services/user_service.h"
#include "utils/display_text.h"
#include "utils/dialog_util.h"
#include "utils/focus_mark.h"
#include "webview/web_page.h"

#include <QApplication>
#include <QCloseEvent>
#include <QGraphicsDropShadowEffect>
#include <QFocusEvent>
#include <QHBoxLayout>
#include <QKeyEvent>
#include <QLabel>
#include <QMouseEvent>
#include <QPainter>
#include <QPushButton>
#include <QTimer>
#include <QVBoxLayout>
#include <QWindow>

namespace mirel {

namespace {

constexpr double kDialogWidth = 296;
// Set on the window when a confirmed close may pass the caption bar.
constexpr const char* kClosingConfirmed = "mirelCloseConfirmed";

// Lets the close through: with the last window gone the application ends.
void destroyWindow(QWidget* window) {
  if (!window) return;
  window->setProperty(kClosingConfirmed, true);
  window->close();
  window->setProperty(kClosingConfirmed, false);
}

// The logo's area: pressing and moving past the drag distance moves the window; a double
// click maximises it or restores it. The move starts only once the pointer has moved: a
// system move started on the press would take the mouse, and a double click would never
// arrive.
class DragArea : public QWidget {
 public:
  DragArea(std::function<void()>* startMove, QWidget* parent) : QWidget(parent), _startMove(startMove) {}

 protected:
  void mousePressEvent(QMouseEvent* event) override {
    if (event->button() != Qt::LeftButton) return;
    event->accept();
    _pressAt = event->globalPosition().toPoint();
    _pressed = true;
  }
  void mouseMoveEvent(QMouseEvent* event) override {
    if (!_pressed || !(event->buttons() & Qt::LeftButton)) return;
    event->accept();
    if ((event->globalPosition().toPoint() - _pressAt).manhattanLength() < QApplication::startDragDistance()) return;
    _pressed = false;
    if (*_startMove) (*_startMove)();
  }
  void mouseReleaseEvent(QMouseEvent* event) override {
    if (event->button() == Qt::LeftButton) _pressed = false;
    event->accept();
  }
  void mouseDoubleClickEvent(QMouseEvent* event) override {
    if (event->button() != Qt::LeftButton) return;
    event->accept();
    _pressed = false;
    QWidget* w = hostWindow(this);
    if (w->isMaximized()) {
      w->showNormal();
    } else {
      w->showMaximized();
    }
  }

 private:
  std::function<void()>* _startMove;  // the bar's, so that tests can replace it
  QPoint _pressAt;
  bool _pressed = false;
};

void makeGrey(QLabel* label) {
  label->setFont(style::font(16, style::kWeightSemiBold));
  label->setStyleSheet(QStringLiteral("color: %1;").arg(style::css(style::kTextGrey)));
}

QLabel* greyLabel(const QString& text) {
  auto* label = new QLabel(text);
  makeGrey(label);
  return label;
}

TapDetector* actionButton(const QString& icon, const QString& label, std::function<void()> onPress) {
  auto* row = new QWidget;
  auto* layout = new QHBoxLayout(row);
  layout->setContentsMargins(0, 0, 0, 0);
  layout->setSpacing(4);
  layout->addWidget(new Picture(icon, QSize(24, 24)));
  layout->addWidget(greyLabel(label));
  return new TapDetector(std::move(onPress), 0, row);
}

}  // namespace

UserMenu::UserMenu(QWidget* parent) : QWidget(parent) {
  setAttribute(Qt::WA_TranslucentBackground);
  setAttribute(Qt::WA_Hover);
  // Room for the card's shadow is part of the hover zone.
  constexpr int kShadowRoom = 12;
  constexpr int kPadding = 8;
  constexpr int kEntryHeight = 40;
  _card = new QWidget(this);
  _card->setObjectName(QStringLiteral("userMenuCard"));
  _card->setAttribute(Qt::WA_StyledBackground);
  _card->setStyleSheet(QStringLiteral("#userMenuCard { background: %1; border-radius: 12px; }")
                           .arg(style::css(style::kWhite)));
  constexpr int kEntryGap = 8;
  _card->setGeometry(0, kBridge, kCardWidth, 2 * kEntryHeight + kEntryGap + 2 * kPadding);
  auto* shadow = new QGraphicsDropShadowEffect(_card);
  shadow->setBlurRadius(16);
  shadow->setOffset(0, 4);
  shadow->setColor(QColor::fromRgba(style::kShadow));
  _card->setGraphicsEffect(shadow);

  // Opened from the keyboard, the menu has the focus on its first entry; Tab and the arrows
  // move between the two, Enter or Space presses one.
  auto entry = [this](const QString& label, int top) {
    auto* button = new QPushButton(label, _card);
    button->setCursor(Qt::PointingHandCursor);
    button->setFont(style::font(16, style::kWeightSemiBold));
    button->setFlat(true);
    button->setStyleSheet(QStringLiteral("QPushButton { background: %1; color: %2; border: none; border-radius: 8px; }")
                              .arg(style::css(style::kPaleBlue), style::css(style::kAccent)));
    button->setGeometry((kCardWidth - 120) / 2, top, 120, kEntryHeight);
    button->setFocusPolicy(Qt::TabFocus);
    button->setAutoDefault(true);
    installFocusMark(button, 8);
    return button;
  };
  auto* settings = entry(QStringLiteral("设置"), kPadding);
  connect(settings, &QPushButton::clicked, this, &UserMenu::settingsClicked);
  _settings = settings;
  auto* logout = entry(QStringLiteral("退出登录"), kPadding + kEntryHeight + kEntryGap);
  connect(logout, &QPushButton::clicked, this, &UserMenu::logoutClicked);
  _logout = logout;

  setFixedSize(kCardWidth + kShadowRoom, kBridge + _card->height() + kShadowRoom);
}

CommonCaptionBar::CommonCaptionBar(bool showUserArea, QWidget* parent)
    : QWidget(parent),
      _showUserArea(showUserArea),
      _background(Picture::load(QStringLiteral("common_caption_bar_bg.webp"))) {
  setFixedHeight(kHeight);
  auto* row = new QHBoxLayout(this);
  row->setContentsMargins(0, 0, 24, 1);
  row->setSpacing(0);

  _startWindowMove = [this] {
    if (QWindow* handle = hostWindow(this)->windowHandle()) handle->startSystemMove();
  };
  _logoArea = new DragArea(&_startWindowMove, this);
  auto* logoRow = new QHBoxLayout(_logoArea);
  logoRow->setContentsMargins(24, 0, 0, 0);
  logoRow->addWidget(new Picture(QStringLiteral("logo_app_bar.webp"), QSize(148, 0)), 0, Qt::AlignVCenter);
  logoRow->addStretch(1);
  row->addWidget(_logoArea, 1);

  if (_showUserArea) {
    _buy = actionButton(QStringLiteral("main_caption_bar_buy.webp"), QStringLiteral("购买"), [] { gotoBuy(); });
    _contact = actionButton(QStringLiteral("main_caption_bar_contact_service.webp"), QStringLiteral("客服"),
                            [] { contactService(); });
    row->addWidget(_buy, 0, Qt::AlignVCenter);
    row->addSpacing(24);
    row->addWidget(_contact, 0, Qt::AlignVCenter);
    row->addSpacing(24);

    _userArea = new QWidget(this);
    _userArea->setAttribute(Qt::WA_Hover);
    _userArea->setFixedHeight(kMenuOffset);  // the menu's zone starts right below it
    auto* userRow = new QHBoxLayout(_userArea);
    userRow->setContentsMargins(0, 0, 0, 0);
    userRow->setSpacing(4);
    UserService& user = UserService::to();
    // The name comes from the service: plain text, one line, cut to its room.
    auto* name = new ElidedLabel;
    makeGrey(name);
    name->setMaximumWidth(kUsernameMaxWidth);
    name->setFullText(display::isolated(user.username()));
    _username = name;
    userRow->addWidget(_username);
    userRow->addWidget(new Picture(QStringLiteral("main_caption_bar_arrow_down.webp"), QSize(18, 18)));
    connect(&user, &UserService::usernameChanged, name,
            [name](const QString& username) { name->setFullText(display::isolated(username)); });
    _userArea->installEventFilter(this);
    // The keyboard opens the menu with Enter, Space or Down (hovering is the mouse's way).
    _userArea->setFocusPolicy(Qt::TabFocus);
    installFocusMark(_userArea, TapDetector::kFocusRadius);
    row->addWidget(_userArea, 0, Qt::AlignVCenter);
    row->addSpacing(24);
  }

  _minimize = new TapDetector(
      [this] { hostWindow(this)->showMinimized(); }, 0,
      new Picture(QStringLiteral("common_caption_bar_minimize.webp"), QSize(40, 40)), this);
  // The close button raises the same close event as the system does.
  _close = new TapDetector([this] { hostWindow(this)->close(); }, 0,
                           new Picture(QStringLiteral("common_caption_bar_close.webp"), QSize(40, 40)), this);
  row->addWidget(_minimize, 0, Qt::AlignVCenter);
  row->addSpacing(16);
  row->addWidget(_close, 0, Qt::AlignVCenter);
}

CommonCaptionBar::~CommonCaptionBar() {
  _unwatchWindow();
  if (_menu) delete _menu.data();
}

void CommonCaptionBar::showEvent(QShowEvent* event) {
  QWidget::showEvent(event);
  _watchWindow();
}

void CommonCaptionBar::hideEvent(QHideEvent* event) {
  QWidget::hideEvent(event);
  _hideUserMenu();
  // Minimising hides the window, not the bar: keep answering close requests then.
  if (!isVisibleTo(window())) _unwatchWindow();
}

void CommonCaptionBar::_watchWindow() {
  QWidget* top = hostWindow(this);
  if (_window == top) return;
  _unwatchWindow();
  _window = top;
  _window->installEventFilter(this);
}

void CommonCaptionBar::_unwatchWindow() {
  if (_window) _window->removeEventFilter(this);
  _window = nullptr;
}

bool CommonCaptionBar::eventFilter(QObject* watched, QEvent* event) {
  if (watched == _window && event->type() == QEvent::Close) {
    if (_window->property(kClosingConfirmed).toBool()) return false;
    event->ignore();
    onWindowClose();
    return true;
  }
  if (watched == _userArea && event->type() == QEvent::KeyPress) {
    auto* key = static_cast<QKeyEvent*>(event);
    if (key->key() == Qt::Key_Return || key->key() == Qt::Key_Enter || key->key() == Qt::Key_Space ||
        key->key() == Qt::Key_Down) {
      _showUserMenu();
      if (_menu) _menu->settingsButton()->setFocus(Qt::TabFocusReason);
      return true;
    }
  }
  if (_menu && (watched == _menu->logoutButton() || watched == _menu->settingsButton())) {
    if (event->type() == QEvent::KeyPress) {
      const int key = static_cast<QKeyEvent*>(event)->key();
      if (key == Qt::Key_Escape) {
        _hideUserMenu();
        _userArea->setFocus(Qt::TabFocusReason);
        return true;
      }
      if (key == Qt::Key_Up || key == Qt::Key_Down) {
        QWidget* other = watched == _menu->logoutButton() ? _menu->settingsButton() : _menu->logoutButton();
        other->setFocus(key == Qt::Key_Up ? Qt::BacktabFocusReason : Qt::TabFocusReason);
        return true;
      }
    }
    // The keyboard has moved on: the menu goes as it would when the pointer leaves it.
    if (event->type() == QEvent::FocusOut && static_cast<QFocusEvent*>(event)->reason() != Qt::ActiveWindowFocusReason &&
        static_cast<QFocusEvent*>(event)->reason() != Qt::PopupFocusReason) {
      QTimer::singleShot(0, this, [this] {
        if (_menu && !_menu->isAncestorOf(QApplication::focusWidget()) && !_menu->underMouse()) _hideUserMenu();
      });
    }
  }
  if (watched == _userArea) {
    if (event->type() == QEvent::Enter) {
      _showUserMenu();
    } else if (event->type() == QEvent::Leave) {
      // The pointer may be on its way into the menu: decide once this frame is done.
      QTimer::singleShot(0, this, &CommonCaptionBar::_hideUserMenuUnlessHovered);
    }
  } else if (watched == _menu && event->type() == QEvent::Leave) {
    _hideUserMenu();
  }
  return QWidget::eventFilter(watched, event);
}

void CommonCaptionBar::_showUserMenu() {
  if (_menu) return;
  QWidget* top = window();
  auto* menu = new UserMenu(top);
  const QPoint nameTopLeft = _username->mapTo(top, QPoint(0, 0));
  menu->move(nameTopLeft.x(), nameTopLeft.y() + kMenuOffset);
  menu->installEventFilter(this);
  menu->settingsButton()->installEventFilter(this);
  menu->logoutButton()->installEventFilter(this);
  connect(menu, &UserMenu::settingsClicked, this, [this] {
    _hideUserMenu();
    // Above the current page, which stays as it is: the settings page's back arrow returns.
    if (auto* navigator = ServiceLocator::find<Navigator>()) navigator->push(routes::kSettings);
  });
  connect(menu, &UserMenu::logoutClicked, this, [this] {
    _hideUserMenu();
    _confirmLogout();
  });
  _menu = menu;
  menu->show();
  menu->raise();
}

void CommonCaptionBar::_hideUserMenu() {
  if (!_menu) return;
  UserMenu* menu = _menu.data();
  _menu = nullptr;
  menu->hide();
  menu->deleteLater();
}

void CommonCaptionBar::_hideUserMenuUnlessHovered() {
  if (_menu && !_menu->underMouse() && !_userArea->underMouse()) _hideUserMenu();
}

void CommonCaptionBar::_confirmLogout() {
  ConfirmDialogOptions options;
  options.confirmText = QStringLiteral("确定");
  DialogUtil::showConfirmTextDialog(
      QStringLiteral("取消"),
      [] {
        DialogUtil::closeDialog();
        UserService::to().logout();
      },
      QStringLiteral("是否退出登录？"), kDialogWidth, options);
}

void CommonCaptionBar::onWindowClose() {
  // One question per window, however many close requests arrive and whichever page's bar
  // receives them: the key is held by the window's overlay layer, not by this bar.
  QPointer<QWidget> window = _window ? _window.data() : hostWindow(this);
  ConfirmDialogOptions options;
  options.confirmText = QStringLiteral("确定");
  options.onCancel = [] { DialogUtil::closeDialog(); };
  options.uniqueKey = QStringLiteral("closeApplication");
  auto finish = [window] {
    DialogUtil::closeDialog();
    destroyWindow(window);
  };
  DialogUtil::showConfirmTextDialog(
      QStringLiteral("取消"),
      [finish] {
        auto* teardown = ServiceLocator::find<ConnectionTeardown>();
        if (teardown && teardown->isConnected()) {
          // The question stays open until the connection is down.
          teardown->disconnectVpn(finish);
          return;
        }
        // An attempt under way ends here, not after the window: its stops go out now and
        // the native host delivers them before it goes.
        if (teardown) teardown->stopWithoutWaiting();
        finish();
      },
      QStringLiteral("是否确定关闭应用程序？"), kDialogWidth, options);
}

void CommonCaptionBar::paintEvent(QPaintEvent*) {
  QPainter p(this);
  if (_background.isNull()) {
    p.fillRect(rect(), QColor::fromRgba(style::kWhite));
  } else {
    p.drawPixmap(rect(), _background);
  }
  p.fillRect(QRect(0, height() - 1, width(), 1), QColor::fromRgba(style::kBorderLightGrey));
}

QVBoxLayout* setUpCaptionPage(QWidget* page, bool showUserArea, CommonCaptionBar** captionBar) {
  page->setAutoFillBackground(true);
  QPalette palette = page->palette();
  palette.setColor(QPalette::Window, QColor::fromRgba(style::kWhite));
  page->setPalette(palette);
  auto* column = new QVBoxLayout(page);
  column->setContentsMargins(0, 0, 0, 0);
  column->setSpacing(0);
  auto* bar = new CommonCaptionBar(showUserArea, page);
  column->addWidget(bar);
  if (captionBar) *captionBar = bar;
  return column;
}

}  // namespace mirel

// Kept in this object so that a program linking one widget does not pull in the others.
#include "moc_common_caption_bar.cpp"
