// The caption bar in a window with the overlay layer: its layout with and without the user
// area, the links, the window buttons, the close question in every connection state, the
// hover rules of the user menu.
#include "pages/main/main_page.h"
#include "pages/widgets/common_caption_bar.h"
#include "pages/widgets/picture.h"
#include "pages/widgets/tap_detector.h"
#include "pages/widgets/tests/test_window.h"
#include "pages/widgets/tests/fake_navigator.h"
#include "services/user_service.h"
#include "store/key_value_store.h"
#include "utils/display_text.h"
#include "utils/focus_mark.h"
#include "webview/tests/url_recorder.h"

#include "binding/service_locator.h"
#include "build_config.h"

#include <QLabel>
#include <QMouseEvent>
#include <QPushButton>
#include <QVBoxLayout>
#include <QTemporaryDir>
#include <QTest>

#include <gtest/gtest.h>

namespace mirel {
namespace {

using testing::TestWindow;

class FakeTeardown : public ConnectionTeardown {
 public:
  explicit FakeTeardown(bool connected) : connected(connected) { ServiceLocator::putUnowned<ConnectionTeardown>(this); }
  ~FakeTeardown() override { ServiceLocator::remove<ConnectionTeardown>(); }
  [[nodiscard]] bool isConnected() const override { return connected; }
  void disconnectVpn(std::function<void()> done) override {
    ++disconnects;
    pending = std::move(done);
  }
  void stopWithoutWaiting() override { ++stopsWithoutWaiting; }
  void clearCurrentLine() override {}

  bool connected;
  int disconnects = 0;
  int stopsWithoutWaiting = 0;
  std::function<void()> pending;
};

QRect inWindow(QWidget* w) { return QRect(w->mapTo(w->window(), QPoint(0, 0)), w->size()); }

TEST(CommonCaptionBar, ShowsTheUserAreaOnlyWhenAskedAndKeepsTheDesignedSpacing) {
  for (bool showUserArea : {false, true}) {
    SCOPED_TRACE(showUserArea);
    auto* bar = new CommonCaptionBar(showUserArea);
    TestWindow host(bar);
    ASSERT_TRUE(host.show());
    EXPECT_EQ(bar->height(), 80);
    EXPECT_EQ(bar->buyButton() != nullptr, showUserArea);
    EXPECT_EQ(bar->contactButton() != nullptr, showUserArea);
    EXPECT_EQ(bar->userArea() != nullptr, showUserArea);

    auto* logo = bar->logoArea()->findChild<Picture*>();
    ASSERT_NE(logo, nullptr);
    EXPECT_EQ(inWindow(logo).x(), 24);
    EXPECT_EQ(logo->width(), 148);
    const QRect minimize = inWindow(bar->minimizeButton());
    const QRect close = inWindow(bar->closeButton());
    EXPECT_EQ(minimize.size(), QSize(40, 40));
    EXPECT_EQ(close.size(), QSize(40, 40));
    EXPECT_EQ(close.right() + 1, 1280 - 24);
    EXPECT_EQ(minimize.right() + 1 + 16, close.left());
    if (showUserArea) {
      const QRect buy = inWindow(bar->buyButton());
      const QRect contact = inWindow(bar->contactButton());
      const QRect user = inWindow(bar->userArea());
      EXPECT_EQ(buy.right() + 1 + 24, contact.left());
      EXPECT_EQ(contact.right() + 1 + 24, user.left());
      EXPECT_EQ(user.right() + 1 + 24, minimize.left());
      EXPECT_EQ(inWindow(bar->logoArea()).right() + 1, buy.left()) << "the logo area takes the free width";
    } else {
      EXPECT_EQ(inWindow(bar->logoArea()).right() + 1, minimize.left());
    }
  }
}

TEST(CommonCaptionBar, ActionButtonsOpenThePurchaseAndContactPages) {
  testing::UrlRecorder recorder;
  auto* bar = new CommonCaptionBar(true);
  TestWindow host(bar);
  ASSERT_TRUE(host.show());
  QTest::mouseClick(bar->buyButton(), Qt::LeftButton, {}, QPoint(2, 2));
  QTest::mouseClick(bar->contactButton(), Qt::LeftButton, {}, QPoint(2, 2));
  EXPECT_EQ(recorder.opened, (QStringList{QString::fromUtf8(build::kOfficialSiteUrl) + "/buy/6",
                                          QString::fromUtf8(build::kServiceContactUrl)}));
}

TEST(CommonCaptionBar, DoubleClickOnTheLogoAreaMaximisesThenRestores) {
  auto* bar = new CommonCaptionBar(false);
  TestWindow host(bar);
  ASSERT_TRUE(host.show());
  const QPoint free(bar->logoArea()->width() - 10, 40);
  QTest::mouseDClick(bar->logoArea(), Qt::LeftButton, {}, free);
  EXPECT_TRUE(host.window.isMaximized());
  QTest::mouseDClick(bar->logoArea(), Qt::LeftButton, {}, QPoint(30, 40));
  EXPECT_FALSE(host.window.isMaximized());
}

// What the logo area sees of one pointer step: a press, a move with the button held, a
// release, or the second press of a double click.
void send(QWidget* area, QEvent::Type type, QPoint at) {
  const bool held = type == QEvent::MouseMove;
  const Qt::MouseButton button = held ? Qt::NoButton : Qt::LeftButton;
  const Qt::MouseButtons buttons = type == QEvent::MouseButtonRelease ? Qt::NoButton : Qt::LeftButton;
  QMouseEvent event(type, QPointF(at), QPointF(area->mapToGlobal(at)), button, buttons, Qt::NoModifier);
  QApplication::sendEvent(area, &event);
}

TEST(CommonCaptionBar, DragMovesTheWindowOnlyPastTheDragDistanceSoADoubleClickArrives) {
  auto* bar = new CommonCaptionBar(false);
  TestWindow host(bar);
  ASSERT_TRUE(host.show());
  int moves = 0;
  bar->setStartWindowMove([&moves] { ++moves; });
  QWidget* area = bar->logoArea();
  const QPoint at(area->width() - 200, 40);
  const int distance = QApplication::startDragDistance();

  // A press alone, or a wobble within the drag distance, moves nothing.
  send(area, QEvent::MouseButtonPress, at);
  EXPECT_EQ(moves, 0) << "a system move on the press would swallow the second click";
  send(area, QEvent::MouseMove, at + QPoint(distance - 1, 0));
  EXPECT_EQ(moves, 0);
  // Past it the window moves, once for the whole drag.
  send(area, QEvent::MouseMove, at + QPoint(distance + 1, 0));
  send(area, QEvent::MouseMove, at + QPoint(distance + 40, 12));
  EXPECT_EQ(moves, 1);
  send(area, QEvent::MouseButtonRelease, at + QPoint(distance + 40, 12));
  // A move without the button held (after the release) moves nothing.
  send(area, QEvent::MouseMove, at + QPoint(200, 0));
  EXPECT_EQ(moves, 1);

  // A double click: press, release, second press (a double-click event), release.
  for (bool maximisedAfter : {true, false}) {
    send(area, QEvent::MouseButtonPress, at);
    send(area, QEvent::MouseButtonRelease, at);
    send(area, QEvent::MouseButtonDblClick, at);
    send(area, QEvent::MouseButtonRelease, at);
    EXPECT_EQ(host.window.isMaximized(), maximisedAfter);
  }
  EXPECT_EQ(moves, 1);
}

TEST(CommonCaptionBar, KeyboardReachesEveryButtonAndOpensTheUserMenu) {
  testing::UrlRecorder recorder;
  auto* bar = new CommonCaptionBar(true);
  TestWindow host(bar);
  ASSERT_TRUE(host.show());
  host.window.setFocus();
  // Tab visits the buttons and the user area in their order on the bar, each with the mark.
  const QList<QWidget*> order{bar->buyButton(), bar->contactButton(), bar->userArea(), bar->minimizeButton(),
                              bar->closeButton()};
  for (QWidget* expected : order) {
    QTest::keyClick(QApplication::focusWidget() ? QApplication::focusWidget() : &host.window, Qt::Key_Tab);
    ASSERT_EQ(QApplication::focusWidget(), expected);
    EXPECT_TRUE(focusMarkShown(expected));
  }
  // Enter presses a button.
  bar->buyButton()->setFocus(Qt::TabFocusReason);
  QTest::keyClick(bar->buyButton(), Qt::Key_Return);
  EXPECT_EQ(recorder.opened.size(), 1);

  // Enter on the user area opens the menu with the keyboard on its first entry, "设置";
  // Down moves to "退出登录", Up back; Escape closes it and gives the keyboard back to the
  // user area.
  bar->userArea()->setFocus(Qt::TabFocusReason);
  QTest::keyClick(bar->userArea(), Qt::Key_Return);
  ASSERT_NE(bar->userMenu(), nullptr);
  EXPECT_EQ(QApplication::focusWidget(), bar->userMenu()->settingsButton());
  EXPECT_TRUE(focusMarkShown(bar->userMenu()->settingsButton()));
  QTest::keyClick(bar->userMenu()->settingsButton(), Qt::Key_Down);
  EXPECT_EQ(QApplication::focusWidget(), bar->userMenu()->logoutButton());
  EXPECT_TRUE(focusMarkShown(bar->userMenu()->logoutButton()));
  QTest::keyClick(bar->userMenu()->logoutButton(), Qt::Key_Up);
  EXPECT_EQ(QApplication::focusWidget(), bar->userMenu()->settingsButton());
  QTest::qWait(10);
  ASSERT_NE(bar->userMenu(), nullptr) << "moving between its entries keeps the menu";
  QTest::keyClick(bar->userMenu()->settingsButton(), Qt::Key_Escape);
  QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
  EXPECT_EQ(bar->userMenu(), nullptr);
  EXPECT_EQ(QApplication::focusWidget(), bar->userArea());

  // Opened again, Space on "退出登录" asks the logout question.
  QTest::keyClick(bar->userArea(), Qt::Key_Space);
  ASSERT_NE(bar->userMenu(), nullptr);
  QTest::keyClick(bar->userMenu()->settingsButton(), Qt::Key_Down);
  QTest::keyClick(bar->userMenu()->logoutButton(), Qt::Key_Space);
  EXPECT_TRUE(host.dialogAsks(QStringLiteral("是否退出登录？")));
  EXPECT_EQ(bar->userMenu(), nullptr);
}

TEST(CommonCaptionBar, UserMenuGoesWhenTheKeyboardMovesOn) {
  auto* bar = new CommonCaptionBar(true);
  TestWindow host(bar);
  ASSERT_TRUE(host.show());
  bar->userArea()->setFocus(Qt::TabFocusReason);
  QTest::keyClick(bar->userArea(), Qt::Key_Down);
  ASSERT_NE(bar->userMenu(), nullptr);
  bar->minimizeButton()->setFocus(Qt::TabFocusReason);
  QTest::qWait(20);
  EXPECT_EQ(bar->userMenu(), nullptr);
}

TEST(CommonCaptionBar, MinimiseButtonMinimisesWithoutAsking) {
  auto* bar = new CommonCaptionBar(false);
  TestWindow host(bar);
  ASSERT_TRUE(host.show());
  QTest::mouseClick(bar->minimizeButton(), Qt::LeftButton);
  EXPECT_TRUE(host.window.isMinimized());
  EXPECT_FALSE(DialogUtil::isDialogOpen());
}

enum class Trigger { closeButton, systemRequest };
enum class Connection { noService, disconnected, connected };

struct CloseCase {
  const char* name;
  Trigger trigger;
  Connection connection;
  bool confirm;
  int disconnects;
  bool closed;
};

class CloseQuestion : public ::testing::TestWithParam<CloseCase> {};

TEST_P(CloseQuestion, AnswersAsTheUserChose) {
  const CloseCase& c = GetParam();
  std::unique_ptr<FakeTeardown> teardown;
  if (c.connection != Connection::noService)
    teardown = std::make_unique<FakeTeardown>(c.connection == Connection::connected);
  // The main page: its caption bar over a white body, as the user sees it.
  UserService::to().setUsername(QStringLiteral("13800000000"));
  auto* page = new MainPage;
  CommonCaptionBar* bar = page->captionBar();
  TestWindow host(page);
  ASSERT_TRUE(host.show());
  // The pointer rests on the body, not on the user name (which would open the user menu).
  QCursor::setPos(host.window.mapToGlobal(QPoint(600, 600)));
  QTest::qWait(30);

  if (c.trigger == Trigger::closeButton) {
    QTest::mouseClick(bar->closeButton(), Qt::LeftButton);
  } else {
    host.window.close();  // what Alt+F4 and the taskbar do
  }
  ASSERT_TRUE(host.window.isVisible()) << "a close request alone closes nothing";
  ASSERT_TRUE(host.dialogAsks(QStringLiteral("是否确定关闭应用程序？")));
  if (c.trigger == Trigger::closeButton && c.connection == Connection::connected && c.confirm)
    host.screenshot(QStringLiteral("close_question"));

  QPushButton* button = host.dialogButton(c.confirm ? QStringLiteral("确定") : QStringLiteral("取消"));
  ASSERT_NE(button, nullptr);
  QTest::mouseClick(button, Qt::LeftButton);

  if (teardown) {
    EXPECT_EQ(teardown->disconnects, c.disconnects);
    // Not connected (perhaps still connecting): the window goes at once, and an attempt under
    // way ends with it rather than after it.
    EXPECT_EQ(teardown->stopsWithoutWaiting, c.confirm && c.connection == Connection::disconnected ? 1 : 0);
    if (teardown->pending) {
      EXPECT_TRUE(host.window.isVisible()) << "the window waits for the disconnect";
      auto done = std::move(teardown->pending);
      done();
    }
  }
  EXPECT_EQ(host.window.isVisible(), !c.closed);
  QCoreApplication::processEvents();
  if (!c.closed) {
    EXPECT_FALSE(host.dialogAsks(QStringLiteral("是否确定关闭应用程序？")));
  }
}

INSTANTIATE_TEST_SUITE_P(
    Table, CloseQuestion,
    ::testing::Values(
        CloseCase{"CancelKeepsTheWindowAndTheConnection", Trigger::closeButton, Connection::connected, false, 0, false},
        CloseCase{"ConfirmWhileConnectedDisconnectsFirst", Trigger::closeButton, Connection::connected, true, 1, true},
        CloseCase{"ConfirmWhileNotConnectedClosesAtOnce", Trigger::closeButton, Connection::disconnected, true, 0, true},
        CloseCase{"ConfirmWithoutAccelerationServiceCloses", Trigger::closeButton, Connection::noService, true, 0,
                  true},
        CloseCase{"SystemRequestAsksTheSame", Trigger::systemRequest, Connection::connected, true, 1, true},
        CloseCase{"SystemRequestCancelled", Trigger::systemRequest, Connection::disconnected, false, 0, false}),
    [](const auto& info) { return std::string(info.param.name); });

int closeQuestionsShown(const QWidget& window) {
  int asked = 0;
  for (QLabel* label : window.findChildren<QLabel*>())
    if (label->isVisible() && label->text() == QStringLiteral("是否确定关闭应用程序？")) ++asked;
  return asked;
}

TEST(CommonCaptionBar, SecondCloseRequestWhileAskingRaisesNoSecondQuestion) {
  auto* bar = new CommonCaptionBar(false);
  TestWindow host(bar);
  ASSERT_TRUE(host.show());
  host.window.close();
  host.window.close();
  EXPECT_EQ(closeQuestionsShown(host.window), 1);
  QTest::mouseClick(host.dialogButton(QStringLiteral("取消")), Qt::LeftButton);
  host.window.close();
  EXPECT_TRUE(host.dialogAsks(QStringLiteral("是否确定关闭应用程序？"))) << "asks again after a cancel";
}

TEST(CommonCaptionBar, OneCloseQuestionPerWindowWhicheverPageAsks) {
  // The pages come and go inside one area of the window, as routes do.
  auto* pages = new QWidget;
  auto* column = new QVBoxLayout(pages);
  column->setContentsMargins(0, 0, 0, 0);
  const auto openPage = [column] {
    auto* page = new QWidget;
    CommonCaptionBar* bar = nullptr;
    setUpCaptionPage(page, false, &bar);
    column->addWidget(page);
    page->show();
    return std::make_pair(page, bar);
  };
  TestWindow host(pages);
  auto [splash, splashBar] = openPage();
  ASSERT_TRUE(host.show());

  QTest::mouseClick(splashBar->closeButton(), Qt::LeftButton);
  ASSERT_EQ(closeQuestionsShown(host.window), 1);
  // The splash gives way to the next page while the question is open.
  splash->hide();
  delete splash;
  auto [login, loginBar] = openPage();
  host.window.close();  // a system close request now reaches the new page's bar
  QCoreApplication::processEvents();
  EXPECT_EQ(closeQuestionsShown(host.window), 1);
  EXPECT_TRUE(host.window.isVisible());

  QTest::mouseClick(host.dialogButton(QStringLiteral("取消")), Qt::LeftButton);
  QCoreApplication::processEvents();
  EXPECT_EQ(closeQuestionsShown(host.window), 0);
  EXPECT_FALSE(DialogUtil::isDialogOpen());
  QTest::mouseClick(loginBar->closeButton(), Qt::LeftButton);
  EXPECT_EQ(closeQuestionsShown(host.window), 1) << "asks again once the first was answered";
  QTest::mouseClick(host.dialogButton(QStringLiteral("确定")), Qt::LeftButton);
  EXPECT_FALSE(host.window.isVisible());
}

TEST(CommonCaptionBar, WithoutACaptionBarTheWindowClosesNormally) {
  QApplication::setQuitOnLastWindowClosed(false);
  QWidget window;
  auto* bar = new CommonCaptionBar(false, &window);
  window.show();
  ASSERT_TRUE(QTest::qWaitForWindowExposed(&window));
  delete bar;
  window.close();
  EXPECT_FALSE(window.isVisible());
}

TEST(CommonCaptionBar, UserNameFollowsTheSession) {
  UserService::to().setUsername(QStringLiteral("alice"));
  auto* bar = new CommonCaptionBar(true);
  TestWindow host(bar);
  ASSERT_TRUE(host.show());
  EXPECT_EQ(bar->usernameLabel()->text(), display::isolated(QStringLiteral("alice")));
  UserService::to().setUsername(QStringLiteral("13800000000"));
  // The longer name is shown whole once the bar has made room for it (its next layout pass).
  const QString expected = display::isolated(QStringLiteral("13800000000"));
  EXPECT_TRUE(QTest::qWaitFor([&] { return bar->usernameLabel()->text() == expected; }, 1000))
      << bar->usernameLabel()->text().toStdString();
}

class UserMenuHover : public ::testing::Test {
 protected:
  void SetUp() override {
    UserService::to().setUsername(QStringLiteral("13800000000"));
    auto* page = new MainPage;
    bar = page->captionBar();
    host = std::make_unique<TestWindow>(page);
    ASSERT_TRUE(host->show());
    name = inWindow(bar->usernameLabel());
    // Start with the pointer in this window, away from the name, so that enter and leave
    // are tracked from here on and not from an earlier test's window.
    moveTo(QPoint(600, 600));
    moveTo(QPoint(610, 610));
  }
  void moveTo(QPoint inWindowPos) {
    // Through the platform's pointer, so Qt tracks enter and leave as for a real mouse.
    QCursor::setPos(host->window.mapToGlobal(inWindowPos));
    // Rule 2 decides after the current frame: let that frame and its follow-up pass.
    QTest::qWait(30);
  }

  CommonCaptionBar* bar = nullptr;
  std::unique_ptr<TestWindow> host;
  QRect name;
};

TEST_F(UserMenuHover, EnteringTheNameShowsTheMenuBelowItWithItsBridge) {
  EXPECT_EQ(bar->userMenu(), nullptr);
  moveTo(name.center());
  ASSERT_NE(bar->userMenu(), nullptr);
  const QRect zone = inWindow(bar->userMenu());
  EXPECT_EQ(zone.topLeft(), name.topLeft() + QPoint(0, 24));
  EXPECT_EQ(inWindow(bar->userMenu()->card()).top(), name.top() + 48);
  EXPECT_EQ(bar->userMenu()->card()->width(), 136);
  host->screenshot(QStringLiteral("caption_bar_user_menu"));
}

TEST_F(UserMenuHover, MenuStaysThroughTheBridgeAndCardAndHidesWhenLeft) {
  moveTo(name.center());
  ASSERT_NE(bar->userMenu(), nullptr);
  moveTo(QPoint(name.left() + 4, name.top() + 24 + 6));  // the empty bridge
  ASSERT_NE(bar->userMenu(), nullptr) << "bridge";
  moveTo(QPoint(name.left() + 4, name.top() + 48 + 4));  // the card's edge
  ASSERT_NE(bar->userMenu(), nullptr) << "card";
  moveTo(QPoint(300, 500));
  EXPECT_EQ(bar->userMenu(), nullptr);
}

TEST_F(UserMenuHover, LeavingTheNameElsewhereHidesTheMenu) {
  moveTo(name.center());
  ASSERT_NE(bar->userMenu(), nullptr);
  moveTo(QPoint(name.center().x(), 5));  // above the name, inside the caption bar
  EXPECT_EQ(bar->userMenu(), nullptr);
}

class UserMenuLogout : public UserMenuHover {
 protected:
  void SetUp() override {
    ASSERT_TRUE(folder.isValid());
    KeyValueStore::closeForTests();
    KeyValueStore::open(QStringLiteral("MirelStorage"), std::filesystem::path(folder.path().toStdString()));
    ServiceLocator::put<UserService>(
        std::make_unique<UserService>([this] { navigator.replace(QStringLiteral("/login")); }));
    UserService::to().setToken(QStringLiteral("session-token"));
    UserMenuHover::SetUp();
  }
  void TearDown() override {
    host.reset();
    KeyValueStore::closeForTests();
  }
  void openLogoutQuestion() {
    moveTo(name.center());
    ASSERT_NE(bar->userMenu(), nullptr);
    QTest::mouseClick(bar->userMenu()->logoutButton(), Qt::LeftButton);
    QCoreApplication::processEvents();
    EXPECT_EQ(bar->userMenu(), nullptr) << "the menu hides before the question";
    ASSERT_TRUE(host->dialogAsks(QStringLiteral("是否退出登录？")));
  }

  QTemporaryDir folder;
  testing::FakeNavigator navigator;
};

TEST_F(UserMenuLogout, SettingsEntryOpensTheSettingsPageAboveTheCurrentOne) {
  moveTo(name.center());
  ASSERT_NE(bar->userMenu(), nullptr);
  QWidget* settings = bar->userMenu()->settingsButton();
  QWidget* logout = bar->userMenu()->logoutButton();
  EXPECT_EQ(static_cast<QPushButton*>(settings)->text(), QStringLiteral("设置"));
  // Both entries lie on the card, "设置" first.
  const QRect card = inWindow(bar->userMenu()->card());
  EXPECT_TRUE(card.contains(inWindow(settings)));
  EXPECT_TRUE(card.contains(inWindow(logout)));
  EXPECT_LT(inWindow(settings).bottom(), inWindow(logout).top());
  host->screenshot(QStringLiteral("caption_bar_user_menu_with_settings"));
  QTest::mouseClick(settings, Qt::LeftButton);
  QCoreApplication::processEvents();
  EXPECT_EQ(bar->userMenu(), nullptr) << "the menu hides";
  EXPECT_EQ(navigator.pushed, QStringList{QStringLiteral("/settings")});
  EXPECT_TRUE(navigator.replaced.isEmpty());
  EXPECT_FALSE(host->dialogAsks(QStringLiteral("是否退出登录？")));
  EXPECT_EQ(UserService::to().token(), QStringLiteral("session-token"));
}

TEST_F(UserMenuLogout, CancelKeepsTheSession) {
  openLogoutQuestion();
  QTest::mouseClick(host->dialogButton(QStringLiteral("取消")), Qt::LeftButton);
  QCoreApplication::processEvents();
  EXPECT_FALSE(host->dialogAsks(QStringLiteral("是否退出登录？")));
  EXPECT_EQ(UserService::to().token(), QStringLiteral("session-token"));
  EXPECT_TRUE(navigator.replaced.isEmpty());
}

TEST_F(UserMenuLogout, ConfirmEndsTheSessionAndGoesToLogin) {
  openLogoutQuestion();
  QTest::mouseClick(host->dialogButton(QStringLiteral("确定")), Qt::LeftButton);
  QCoreApplication::processEvents();
  EXPECT_FALSE(host->dialogAsks(QStringLiteral("是否退出登录？")));
  EXPECT_TRUE(UserService::to().token().isEmpty());
  EXPECT_EQ(navigator.replaced, QStringList{QStringLiteral("/login")});
}

}  // namespace
}  // namespace mirel
