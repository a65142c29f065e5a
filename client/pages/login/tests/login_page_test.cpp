// The login page driven with real clicks offscreen, over a hand-answered backend.
#include "pages/login/login_page.h"
#include "pages/login/tests/login_fakes.h"
#include "pages/widgets/picture.h"
#include "pages/widgets/scaled_picture.h"
#include "pages/widgets/tap_detector.h"
#include "pages/widgets/tests/fake_navigator.h"
#include "utils/focus_mark.h"
#include "utils/overlay_layer.h"
#include "webview/tests/url_recorder.h"

#include "build_config.h"

#include <QApplication>
#include <QDir>
#include <QLabel>
#include <QLineEdit>
#include <QPainter>
#include <QPushButton>
#include <QSignalSpy>
#include <QTest>
#include <QVBoxLayout>

#include <gtest/gtest.h>

#include <string>

namespace mirel {
namespace {

// Drives the page with the events a user would cause and reads the outcome from three places: the
// controller's state, the requests held in `fake`, and the routes in `navigator.replaced`. No
// answer comes by itself: a test that needs one calls answerLogin or answerSent on the recorded
// request. The window's 1280 by 900 is part of the contract, as tests below measure against it.
class LoginPageTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The window ends with each test. By default Qt may take the loss of the last visible window
    // as the end of the application, which the later tests still need.
    QApplication::setQuitOnLastWindowClosed(false);
    window.resize(1280, 900);
    auto* column = new QVBoxLayout(&window);
    // Without margins the page fills the window, so distances to the page's edges can be measured
    // in window coordinates.
    column->setContentsMargins(0, 0, 0, 0);
    page = new LoginPage(controller);
    // The layout gives the page to the window as its child, so `page` is a plain pointer that ends
    // with `window`.
    column->addWidget(page);
    window.show();
    // A fatal failure here makes gtest skip the test's body, so no test clicks into a window that
    // never appeared.
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&window));
  }
  // QTest takes a null point as the widget's centre. QPoint(0, 0) is null too, so the very corner
  // can't be asked for this way.
  void click(QWidget* w, QPoint at = QPoint()) { QTest::mouseClick(w, Qt::LeftButton, {}, at); }
  void screenshot(const QString& name) {
    // Layout and repaint requests still queued are handled first, so the picture shows the state
    // the test has just reached.
    QCoreApplication::processEvents();
    QDir().mkpath(QStringLiteral(MIREL_SCREENS_DIR));
    window.grab().save(QStringLiteral(MIREL_SCREENS_DIR "/") + name + QStringLiteral(".png"));
  }
  // The current tab is known only by its label's DemiBold weight. A tab without a QLabel child
  // gives false as well, so a false for one tab says little unless the other tab is seen to give
  // true.
  bool isCurrentTab(LoginMethod method) {
    auto* label = qobject_cast<QLabel*>(page->methodTab(method)->child());
    return label && label->font().weight() == QFont::DemiBold;
  }

  // The order of these members matters: `fake` takes the presenter and `controller` takes the
  // fake's backend. Members end in reverse, so the window and the page in it go while the
  // controller they use still exists.
  testing::RecordingPresenter presenter;
  testing::FakeBackend fake{presenter};
  testing::FakeNavigator navigator;
  LoginController controller{fake.backend()};
  QWidget window;
  LoginPage* page = nullptr;
};

TEST_F(LoginPageTest, OpensWithPasswordMethodFocusedNumberHiddenPasswordAndNoTick) {
  EXPECT_TRUE(page->form(LoginMethod::password)->isVisible());
  EXPECT_FALSE(page->form(LoginMethod::sms)->isVisible());
  EXPECT_TRUE(isCurrentTab(LoginMethod::password));
  EXPECT_FALSE(isCurrentTab(LoginMethod::sms));
  // The window's own focus widget is read, not the application's, which would be null while the
  // window isn't active.
  EXPECT_EQ(window.focusWidget(), page->phoneEdit(LoginMethod::password));
  EXPECT_EQ(page->passwordEdit()->echoMode(), QLineEdit::Password);
  EXPECT_EQ(page->eyePicture()->pictureName(), QStringLiteral("login_password_obscure.webp"));
  EXPECT_EQ(page->agreementCheck()->pictureName(), QStringLiteral("login_privacy_unchecked.webp"));
  EXPECT_EQ(page->phoneEdit(LoginMethod::password)->placeholderText(), QStringLiteral("请输入手机号"));
  EXPECT_EQ(page->passwordEdit()->placeholderText(), QStringLiteral("请输入密码"));
  EXPECT_EQ(page->codeEdit()->placeholderText(), QStringLiteral("请输入验证码"));
  EXPECT_EQ(page->loginButton()->size(), QSize(360, 56));
  // Empty inputs don't disable the button: they are tested at the click, which then shows a toast
  // (see FailedCheckShowsItsToastAndStays).
  EXPECT_TRUE(page->loginButton()->isEnabled());
  screenshot(QStringLiteral("login_password"));
}

// The body's background without the controls over it.
QImage backgroundOf(QWidget* body, const QRect& area) {
  // QImage's comparison needs equal formats as well as equal pixels, so this must be the format
  // decodePicture gives.
  QImage drawn(area.size(), QImage::Format_ARGB32_Premultiplied);
  // Black stands out wherever the body paints nothing, so an unpainted pixel fails the comparison
  // with the picture instead of holding random memory.
  drawn.fill(Qt::black);
  // Leaving out DrawChildren keeps the controls away. The area's top left corner lands at (0, 0)
  // of the image, whatever its place in the body.
  body->render(&drawn, QPoint(), QRegion(area), QWidget::DrawWindowBackground);
  return drawn;
}

TEST_F(LoginPageTest, BackgroundIsTheWholePictureAtTheBottomAlsoWhenPaintedInStrips) {
  auto* body = page->findChild<QWidget*>(QStringLiteral("loginBody"));
  ASSERT_NE(body, nullptr);
  const QString name = QStringLiteral("login_bg.webp");
  const QSize file = pictureSize(name);
  // With equal widths the picture is drawn unscaled, which is what lets the pixels be compared
  // exactly.
  ASSERT_EQ(body->width(), file.width());
  const QImage whole = decodePicture(name, file);
  ASSERT_FALSE(whole.isNull());
  const int top = body->height() - file.height();
  ASSERT_GE(top, 0);
  EXPECT_TRUE(backgroundOf(body, body->rect()).copy(0, top, file.width(), file.height()) == whole);
  // A strip repainted alone, as under a text cursor's blink, across the picture's bands.
  for (const QRect strip : {QRect(400, top + 301, 90, 48), QRect(0, top + 60, file.width(), 9), QRect(7, top + file.height() - 3, 5, 3)}) {
    SCOPED_TRACE(std::to_string(strip.y()));
    // A strip is given in body coordinates and the picture starts at `top`, so a strip at y = top
    // + 301 is compared with the picture's rows from 301 on.
    EXPECT_TRUE(backgroundOf(body, strip) == whole.copy(strip.translated(0, -top)));
  }

  // A larger body (a maximised window) gets the picture scaled to its width, at the bottom.
  window.resize(1600, 1100);
  // Lets the new size pass through the layout before the body's width and height are read.
  QCoreApplication::processEvents();
  ASSERT_EQ(body->width(), 1600);
  // The height follows the width's scale and is rounded to whole pixels, so the picture's upper
  // edge falls between two pixel rows and not across one.
  const int height = qRound(1600.0 * file.height() / file.width());
  QImage expected(body->size(), QImage::Format_ARGB32_Premultiplied);
  // The body must be white above the picture, where the picture doesn't reach.
  expected.fill(Qt::white);
  {
    QPainter p(&expected);
    // The comparison is exact, so the page's scaling has to give the same pixels as one smooth
    // drawing of the whole picture into this rectangle.
    p.setRenderHint(QPainter::SmoothPixmapTransform);
    p.drawImage(QRectF(0, body->height() - height, 1600, height), whole);
  }
  EXPECT_TRUE(backgroundOf(body, body->rect()) == expected);
}

TEST_F(LoginPageTest, TabsSwitchFormsKeepTheNumberAndEmptyTheSecrets) {
  // The leading space is typed on purpose: the controller keeps the number as typed, and the space
  // must outlast both tab switches.
  QTest::keyClicks(page->phoneEdit(LoginMethod::password), QStringLiteral(" 13800000000"));
  QTest::keyClicks(page->passwordEdit(), QStringLiteral("pw"));
  EXPECT_EQ(controller.phoneInput, QStringLiteral(" 13800000000"));
  EXPECT_EQ(controller.passwordInput, QStringLiteral("pw"));

  click(page->methodTab(LoginMethod::sms));
  EXPECT_EQ(controller.loginMethod(), LoginMethod::sms);
  EXPECT_TRUE(page->form(LoginMethod::sms)->isVisible());
  EXPECT_FALSE(page->form(LoginMethod::password)->isVisible());
  EXPECT_TRUE(isCurrentTab(LoginMethod::sms));
  EXPECT_EQ(page->phoneEdit(LoginMethod::sms)->text(), QStringLiteral(" 13800000000"));
  QTest::keyClicks(page->codeEdit(), QStringLiteral("1234"));
  EXPECT_EQ(controller.smsCodeInput, QStringLiteral("1234"));
  screenshot(QStringLiteral("login_sms"));

  click(page->methodTab(LoginMethod::sms));  // the current tab: only clears
  // The input and the controller's copy are emptied together. Were only one cleared, the page
  // would show something other than what a login sends.
  EXPECT_TRUE(page->codeEdit()->text().isEmpty());
  EXPECT_TRUE(controller.smsCodeInput.isEmpty());

  click(page->methodTab(LoginMethod::password));
  EXPECT_TRUE(page->form(LoginMethod::password)->isVisible());
  EXPECT_EQ(page->phoneEdit(LoginMethod::password)->text(), QStringLiteral(" 13800000000"));
  // Read only after the return, so this holds whether the password is emptied on leaving its form
  // or on coming back.
  EXPECT_TRUE(page->passwordEdit()->text().isEmpty());
  EXPECT_TRUE(controller.passwordInput.isEmpty());
}

TEST_F(LoginPageTest, EyeShowsAndHidesThePassword) {
  QTest::keyClicks(page->passwordEdit(), QStringLiteral("secret"));
  // displayText is what the user sees, mask characters here, while text() would give "secret" in
  // either echo mode.
  EXPECT_NE(page->passwordEdit()->displayText(), QStringLiteral("secret"));
  click(page->eyeButton());
  EXPECT_FALSE(controller.obscurePassword());
  EXPECT_EQ(page->passwordEdit()->echoMode(), QLineEdit::Normal);
  EXPECT_EQ(page->passwordEdit()->displayText(), QStringLiteral("secret"));
  EXPECT_EQ(page->eyePicture()->pictureName(), QStringLiteral("login_password_apparent.webp"));
  click(page->eyeButton());
  EXPECT_TRUE(controller.obscurePassword());
  EXPECT_EQ(page->passwordEdit()->echoMode(), QLineEdit::Password);
  EXPECT_EQ(page->eyePicture()->pictureName(), QStringLiteral("login_password_obscure.webp"));
  // The eye sits inside the input, 18 from its right edge.
  const QRect eye(page->eyeButton()->mapTo(page->passwordEdit(), QPoint(0, 0)), page->eyeButton()->size());
  EXPECT_EQ(eye.size(), QSize(22, 22));
  // QRect's right() is the last pixel inside, hence the + 1. In an input 360 wide, an eye at x =
  // 320 has right() = 341, and 360 - 342 = 18.
  EXPECT_EQ(page->passwordEdit()->width() - (eye.right() + 1), 18);
}

TEST_F(LoginPageTest, AgreementLineTogglesEverywhereButOnTheLink) {
  click(page->methodTab(LoginMethod::sms));
  const QString terms = QString::fromUtf8(build::kOfficialSiteUrl) + QStringLiteral("/termsOfService");
  struct Case {
    const char* name;
    QWidget* target;
    bool toggles;
  };
  // The tick carries over from case to case. Starting unticked, the image ticks it, the words
  // untick it, the link leaves it so, and the gap ticks it again.
  const Case cases[] = {
      {"check image", page->agreementCheck(), true},
      {"words before the link", page->agreementText(), true},
      {"link", page->agreementLink(), false},
      {"gap beside the check", page->agreementLine(), true},
  };
  for (const Case& c : cases) {
    // A new recorder for each case, so `opened` holds only what this click opened.
    testing::UrlRecorder recorder;
    const bool before = controller.agreementAccepted();
    // The line itself is clicked at (22, 8), beside the check image; the other targets are clicked
    // at their centre.
    QPoint at = c.target == page->agreementLine() ? QPoint(16 + 6, 8) : QPoint();
    click(c.target, at.isNull() ? c.target->rect().center() : at);
    // Compared with the state before the click and not with a fixed value, so cases can be added
    // or reordered.
    EXPECT_EQ(controller.agreementAccepted(), c.toggles ? !before : before) << c.name;
    EXPECT_EQ(page->agreementCheck()->pictureName(),
              controller.agreementAccepted() ? QStringLiteral("login_privacy_checked.webp")
                                             : QStringLiteral("login_privacy_unchecked.webp"))
        << c.name;
    EXPECT_EQ(recorder.opened, c.toggles ? QStringList() : QStringList{terms}) << c.name;
  }
  EXPECT_EQ(page->agreementLine()->cursor().shape(), Qt::PointingHandCursor);
}

TEST_F(LoginPageTest, SmsLoginIsFinishedWithTheKeyboardAlone) {
  testing::UrlRecorder recorder;
  // Keys go to the window and not to a chosen widget, so the focus alone decides who receives
  // them, as with a real keyboard.
  const auto key = [&](Qt::Key k) { QTest::keyClick(window.windowHandle(), k); };
  // Tab until `target` has the focus (never more than once round the page).
  const auto tabTo = [&](QWidget* target) {
    // The limit of 40 ends the loop for a target that Tab can't reach; the line below then returns
    // false and the caller's assertion fails.
    for (int i = 0; i < 40 && window.focusWidget() != target; ++i) key(Qt::Key_Tab);
    return window.focusWidget() == target;
  };
  ASSERT_TRUE(tabTo(page->methodTab(LoginMethod::sms)));
  EXPECT_TRUE(focusMarkShown(page->methodTab(LoginMethod::sms)));
  key(Qt::Key_Return);
  ASSERT_EQ(controller.loginMethod(), LoginMethod::sms);

  ASSERT_TRUE(tabTo(page->phoneEdit(LoginMethod::sms)));
  QTest::keyClicks(window.focusWidget(), QStringLiteral("13800000000"));
  ASSERT_TRUE(tabTo(page->codeEdit()));
  QTest::keyClicks(window.focusWidget(), QStringLiteral("1234"));

  // The agreement line: Space ticks it; the link after it opens the agreement and ticks nothing.
  ASSERT_TRUE(tabTo(page->agreementLine()));
  EXPECT_TRUE(focusMarkShown(page->agreementLine()));
  key(Qt::Key_Space);
  EXPECT_TRUE(controller.agreementAccepted());
  // One Tab and not tabTo: the link has to be the very next stop after the agreement line.
  key(Qt::Key_Tab);
  ASSERT_EQ(window.focusWidget(), page->agreementLink());
  EXPECT_TRUE(focusMarkShown(page->agreementLink()));
  key(Qt::Key_Return);
  // The recorder has been listening since the start, so this also shows that no earlier key opened
  // a page.
  EXPECT_EQ(recorder.opened, QStringList{QString::fromUtf8(build::kOfficialSiteUrl) + QStringLiteral("/termsOfService")});
  EXPECT_TRUE(controller.agreementAccepted());

  ASSERT_TRUE(tabTo(page->loginButton()));
  EXPECT_TRUE(focusMarkShown(page->loginButton()));
  key(Qt::Key_Return);
  ASSERT_EQ(fake.requests.size(), 1u);
  EXPECT_EQ(fake.requests[0].endpoint, QStringLiteral("loginBySms"));
  EXPECT_EQ(fake.requests[0].phone, QStringLiteral("13800000000"));
  EXPECT_EQ(fake.requests[0].secret, QStringLiteral("1234"));
  fake.requests[0].answerLogin(api::LoginData{"t", "u"});
  // Polls while events are handled, as the change of route may come some time after the answer.
  QTRY_COMPARE(navigator.replaced, QStringList{QStringLiteral("/main")});
}

TEST_F(LoginPageTest, SendButtonShowsTheRunningCountAndIsDisabledMeanwhile) {
  click(page->methodTab(LoginMethod::sms));
  QPushButton* send = page->sendButton();
  EXPECT_EQ(send->text(), QStringLiteral("发送验证码"));
  EXPECT_EQ(send->size(), QSize(112, 48));
  QTest::keyClicks(page->phoneEdit(LoginMethod::sms), QStringLiteral("13800000000"));
  click(send);
  ASSERT_EQ(fake.requests.size(), 1u);
  EXPECT_EQ(fake.requests[0].phone, QStringLiteral("13800000000"));
  fake.requests[0].answerSent(true);
  EXPECT_EQ(send->text(), QStringLiteral("60 s"));
  EXPECT_FALSE(send->isEnabled());
  // The count is moved by hand, from 60 to 59, so the test needn't wait a real second.
  controller.tick();
  EXPECT_EQ(send->text(), QStringLiteral("59 s"));

  // Leaving the form and returning must neither stop nor restart the count.
  click(page->methodTab(LoginMethod::password));
  click(page->methodTab(LoginMethod::sms));
  EXPECT_EQ(send->text(), QStringLiteral("59 s"));
  click(send);
  EXPECT_EQ(fake.requests.size(), 1u) << "no second request while counting";

  while (controller.isCountingDown()) controller.tick();
  EXPECT_EQ(send->text(), QStringLiteral("发送验证码"));
  EXPECT_TRUE(send->isEnabled());
}

// One row for LoginPageSubmit. An `answer` of nullopt stands for a login the service refused, and
// `toMain` says whether "/main" must then replace the login page.
struct SubmitCase {
  const char* name;
  LoginMethod method;
  std::optional<api::LoginData> answer;
  bool toMain;
};

// Takes the whole fixture over, so each row gets its own window, controller and backend, and no
// state passes between rows.
class LoginPageSubmit : public LoginPageTest, public ::testing::WithParamInterface<SubmitCase> {};

TEST_P(LoginPageSubmit, LoginButtonUsesTheShownMethodAndGoesToMainOnlyOnSuccess) {
  const SubmitCase& c = GetParam();
  // Only the sms way ticks the agreement; the password rows expect their request to go out without
  // it.
  if (c.method == LoginMethod::sms) {
    click(page->methodTab(LoginMethod::sms));
    QTest::keyClicks(page->phoneEdit(LoginMethod::sms), QStringLiteral("13800000000"));
    QTest::keyClicks(page->codeEdit(), QStringLiteral("1234"));
    click(page->agreementCheck());
  } else {
    QTest::keyClicks(page->phoneEdit(LoginMethod::password), QStringLiteral("13800000000"));
    QTest::keyClicks(page->passwordEdit(), QStringLiteral("pw"));
  }
  click(page->loginButton());
  ASSERT_EQ(fake.requests.size(), 1u);
  EXPECT_EQ(fake.requests[0].endpoint,
            c.method == LoginMethod::sms ? QStringLiteral("loginBySms") : QStringLiteral("loginByPassword"));
  // The loading view must already be open when the request leaves, and be closed again after the
  // answer, refused or not.
  EXPECT_EQ(fake.requests[0].loadingsOpenWhenSent, 1);
  fake.requests[0].answerLogin(c.answer);
  EXPECT_EQ(presenter.openLoadings, 0);
  if (c.toMain) {
    QTRY_COMPARE(navigator.replaced, QStringList{QStringLiteral("/main")});
  } else {
    // A route that must not change can't be polled for, so events run for 20 ms to let a late
    // change show itself.
    QTest::qWait(20);
    EXPECT_TRUE(navigator.replaced.isEmpty());
    EXPECT_TRUE(page->isVisible());
  }
}

// The lambda makes `name` the last part of the test's name. gtest accepts only letters, digits and
// underscores there, and no name twice.
INSTANTIATE_TEST_SUITE_P(
    Table, LoginPageSubmit,
    ::testing::Values(SubmitCase{"SmsAccepted", LoginMethod::sms, api::LoginData{"t", "u"}, true},
                      SubmitCase{"SmsRefused", LoginMethod::sms, std::nullopt, false},
                      SubmitCase{"PasswordAccepted", LoginMethod::password, api::LoginData{"t", "u"}, true},
                      SubmitCase{"PasswordRefused", LoginMethod::password, std::nullopt, false}),
    [](const auto& info) { return std::string(info.param.name); });

struct EnterCase {
  const char* name;
  LoginMethod method;
  bool inSecondInput;  // the password or code input, else the number
  Qt::Key key;
  Qt::KeyboardModifiers modifiers;
};

// Enter must do the same from either input as a click on the login button, down to the request's
// endpoint and contents.
class LoginPageEnter : public LoginPageTest, public ::testing::WithParamInterface<EnterCase> {};

TEST_P(LoginPageEnter, EnterInAnInputLogsInWithTheShownMethod) {
  const EnterCase& c = GetParam();
  // "1234" goes into whichever second input the method has, so one expectation of `secret` serves
  // the password and the code alike.
  QLineEdit* second = c.method == LoginMethod::sms ? page->codeEdit() : page->passwordEdit();
  if (c.method == LoginMethod::sms) {
    click(page->methodTab(LoginMethod::sms));
    click(page->agreementCheck());
  }
  QTest::keyClicks(page->phoneEdit(c.method), QStringLiteral("13800000000"));
  QTest::keyClicks(second, QStringLiteral("1234"));
  QLineEdit* target = c.inSecondInput ? second : page->phoneEdit(c.method);
  // keyClicks above names its widget, but the key below goes to the window, so the input under
  // test needs the focus first.
  target->setFocus();
  QTest::keyClick(window.windowHandle(), c.key, c.modifiers);
  ASSERT_EQ(fake.requests.size(), 1u);
  EXPECT_EQ(fake.requests[0].endpoint,
            c.method == LoginMethod::sms ? QStringLiteral("loginBySms") : QStringLiteral("loginByPassword"));
  EXPECT_EQ(fake.requests[0].phone, QStringLiteral("13800000000"));
  EXPECT_EQ(fake.requests[0].secret, QStringLiteral("1234"));
  fake.requests[0].answerLogin(api::LoginData{"t", "u"});
  QTRY_COMPARE(navigator.replaced, QStringList{QStringLiteral("/main")});
}

// Four of the eight combinations of method, input and key, chosen so that each method meets both
// inputs and both keys. The keypad's Enter is another key code than Return and carries
// KeypadModifier.
INSTANTIATE_TEST_SUITE_P(
    Table, LoginPageEnter,
    ::testing::Values(EnterCase{"PasswordNumberReturn", LoginMethod::password, false, Qt::Key_Return, Qt::NoModifier},
                      EnterCase{"PasswordSecretKeypadEnter", LoginMethod::password, true, Qt::Key_Enter,
                                Qt::KeypadModifier},
                      EnterCase{"SmsNumberKeypadEnter", LoginMethod::sms, false, Qt::Key_Enter, Qt::KeypadModifier},
                      EnterCase{"SmsCodeReturn", LoginMethod::sms, true, Qt::Key_Return, Qt::NoModifier}),
    [](const auto& info) { return std::string(info.param.name); });

// The page in a window with the real overlay layer, as the application shows it.
class LoginPageUnderLoading : public LoginPageTest {
 protected:
  // The base comes first, as the layer is put over a window that is already shown. The window is
  // also made active, because these tests follow where the focus goes while the overlay comes and
  // leaves.
  void SetUp() override {
    LoginPageTest::SetUp();
    layer = new OverlayLayer(&window);
    layer->install();
    window.activateWindow();
    ASSERT_TRUE(QTest::qWaitForWindowActive(&window));
  }
  OverlayLayer* layer = nullptr;
};

TEST_F(LoginPageUnderLoading, NoKeyStartsASecondLoginWhileTheFirstIsUnderWay) {
  QTest::keyClicks(page->phoneEdit(LoginMethod::password), QStringLiteral("13800000000"));
  QTest::keyClicks(page->passwordEdit(), QStringLiteral("pw"));
  page->loginButton()->setFocus(Qt::TabFocusReason);
  // This first Space starts the login. The assertions after it make sure that one request is out
  // and one loading entry is up before further keys are tried.
  QTest::keyClick(window.windowHandle(), Qt::Key_Space);
  ASSERT_EQ(fake.requests.size(), 1u);
  ASSERT_EQ(layer->entries(OverlayLayer::kLoadingGroup).size(), 1);

  // Besides pressing the button again, the keys try to get round the overlay: Tab then Space, and
  // Backtab then Return, would set off another control if the focus moved beneath it. X would show
  // up in an input that still took text.
  const std::pair<Qt::Key, Qt::KeyboardModifiers> keys[] = {
      {Qt::Key_Space, Qt::NoModifier}, {Qt::Key_Return, Qt::NoModifier}, {Qt::Key_Enter, Qt::KeypadModifier},
      {Qt::Key_Tab, Qt::NoModifier},   {Qt::Key_Space, Qt::NoModifier},  {Qt::Key_Backtab, Qt::ShiftModifier},
      {Qt::Key_Return, Qt::NoModifier}, {Qt::Key_X, Qt::NoModifier}};
  for (const auto& [key, modifiers] : keys) QTest::keyClick(window.windowHandle(), key, modifiers);
  EXPECT_EQ(fake.requests.size(), 1u);
  EXPECT_EQ(page->passwordEdit()->text(), QStringLiteral("pw"));
  EXPECT_EQ(page->phoneEdit(LoginMethod::password)->text(), QStringLiteral("13800000000"));

  // Refused: the overlay goes, the button has the focus again and answers keys.
  fake.requests[0].answerLogin(std::nullopt);
  // Objects given to deleteLater end only when this event is delivered. Sending it now completes
  // the overlay's removal before the focus is read.
  QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
  EXPECT_EQ(window.focusWidget(), page->loginButton());
  QTest::keyClick(window.windowHandle(), Qt::Key_Space);
  // The second request shows that the button really works again and doesn't merely hold the focus.
  EXPECT_EQ(fake.requests.size(), 2u);
}

TEST_F(LoginPageUnderLoading, AfterTheCodeIsSentTheCodeTypedNextGoesIntoTheCodeField) {
  click(page->methodTab(LoginMethod::sms));
  QTest::keyClicks(page->phoneEdit(LoginMethod::sms), QStringLiteral("13800000000"));
  struct Case {
    const char* how;
    bool byKeyboard;
  };
  for (const Case c : {Case{"a click", false}, Case{"Space on the focused button", true}}) {
    SCOPED_TRACE(c.how);
    // Both rounds share one page, so the first round's code, running count and request are cleared
    // away. Otherwise "2468" could be left from the click round, and the button would still be
    // disabled for the Space round.
    page->codeEdit()->clear();
    controller.smsCodeInput = QString();
    while (controller.isCountingDown()) controller.tick();
    fake.requests.clear();
    if (c.byKeyboard) {
      page->sendButton()->setFocus(Qt::TabFocusReason);
      QTest::keyClick(window.windowHandle(), Qt::Key_Space);
    } else {
      click(page->sendButton(), QPoint(20, 20));
    }
    ASSERT_EQ(fake.requests.size(), 1u);
    fake.requests[0].answerSent(true);
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    EXPECT_FALSE(page->sendButton()->isEnabled());
    // The send button had the focus and is now disabled, so the focus has to move on, and it must
    // land in the code input.
    EXPECT_EQ(window.focusWidget(), page->codeEdit());
    // Sent to the window without a click into the input, as by a user who types the code straight
    // away.
    for (const char digit : std::string("2468")) QTest::keyClick(window.windowHandle(), digit);
    EXPECT_EQ(page->codeEdit()->text(), QStringLiteral("2468"));
    EXPECT_EQ(controller.smsCodeInput, QStringLiteral("2468"));
    // Had the focus gone to the agreement line instead, a key could have ticked it unnoticed.
    EXPECT_FALSE(controller.agreementAccepted());
  }
}

TEST_F(LoginPageTest, FailedCheckShowsItsToastAndStays) {
  // Both inputs are still empty, so the login must end at the controller's own test, before a
  // request is made.
  click(page->loginButton());
  EXPECT_TRUE(fake.requests.empty());
  ASSERT_EQ(presenter.toasts.size(), 1u);
  EXPECT_EQ(presenter.toasts[0].message, QStringLiteral("手机号或密码不能为空"));
  QTest::qWait(20);
  EXPECT_TRUE(navigator.replaced.isEmpty());
}

TEST_F(LoginPageTest, UpdateCheckLabelOnlyRaisesItsHook) {
  QSignalSpy requested(page, &LoginPage::updateCheckRequested);
  testing::UrlRecorder recorder;
  click(page->updateCheckLabel());
  EXPECT_EQ(requested.size(), 1);
  EXPECT_TRUE(recorder.opened.isEmpty());
  EXPECT_TRUE(navigator.replaced.isEmpty());
  // Bottom-right of the body, 20 from both edges.
  const QWidget* box = page->updateCheckLabel()->parentWidget();
  const QRect r(box->mapTo(&window, QPoint(0, 0)), box->size());
  // The box's last column must be 1259: 1280 - (1259 + 1) = 20. Downwards it is 879: 900 - (879 +
  // 1) = 20.
  EXPECT_EQ(1280 - (r.right() + 1), 20);
  EXPECT_EQ(900 - (r.bottom() + 1), 20);
}

}  // namespace
}  // namespace mirel
