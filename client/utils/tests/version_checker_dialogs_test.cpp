// The update dialog and the no-update dialog over a page with a caption bar, a text field
// and a key counter: what they show, and which clicks and keys close them. A forced update
// lets nothing through and closes on nothing, yet the window's close question comes above.
#include "pages/widgets/version_checker_dialogs.h"

#include "pages/widgets/common_caption_bar.h"
#include "pages/widgets/tap_detector.h"
#include "pages/widgets/picture.h"
#include "pages/widgets/tests/test_window.h"
#include "utils/confirm_dialog.h"
#include "utils/logger.h"
#include "webview/tests/url_recorder.h"

#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QTest>
#include <QVBoxLayout>

#include <gtest/gtest.h>

namespace mirel {
namespace {

using testing::TestWindow;

// A page that counts the clicks and keys reaching it, with a text field that Tab could reach.
class ProbePage : public QWidget {
 public:
  ProbePage() {
    auto* column = new QVBoxLayout(this);
    // With no margins the caption bar lies flush with the page's top edge, which is why fixed
    // points such as (1240, 40) can be used for clicks on it.
    column->setContentsMargins(0, 0, 0, 0);
    column->addWidget(new CommonCaptionBar(false));
    field = new QLineEdit;
    field->setObjectName(QStringLiteral("probeField"));
    column->addWidget(field);
    column->addStretch(1);
    // The page can take the keyboard itself, by click and by Tab. Without this, a key count of
    // zero would prove nothing, because a plain widget does not accept focus.
    setFocusPolicy(Qt::StrongFocus);
    // hasFocus() sees only the moment it is asked. The filter counts each FocusIn, so focus that
    // enters the field and leaves again between two checks is still noticed.
    field->installEventFilter(this);
  }
  int clicks = 0;
  int keys = 0;
  int fieldFocusIns = 0;  // the keyboard reached the field, if only for a moment
  // Owned by the page: its layout reparents the field when it is added.
  QLineEdit* field;

 protected:
  // Counts presses on the page's own surface and those a child ignores and Qt passes up to the
  // parent. A press that a child accepts does not show here.
  void mousePressEvent(QMouseEvent*) override { ++clicks; }
  // Characters typed into the field are consumed there and do not reach this counter, so the tests
  // check the field's text as well as the key count.
  void keyPressEvent(QKeyEvent*) override { ++keys; }
  // Returning false lets the event go on to the field, so watching does not change how it behaves.
  bool eventFilter(QObject* watched, QEvent* event) override {
    if (watched == field && event->type() == QEvent::FocusIn) ++fieldFocusIns;
    return false;
  }
};

// Builds the offer directly, without a request to the service. The defaults give two lines of
// content and an https address that opens, so a test passes only what it wants to differ.
UpdateOffer offer(bool forced, QString content = QStringLiteral("1. 修复连接偶尔断开的问题\n2. 优化线路列表加载速度"),
                  QString url = QStringLiteral("https://example.com/download/mirel.exe")) {
  UpdateOffer o;
  // Two numbers are enough: "1.1" is later shown as 1.1.0. The parse result is dereferenced
  // unchecked, which relies on this fixed text being a valid version.
  o.newest = *SemanticVersion::parse(QStringLiteral("1.1"));
  o.forceUpdate = forced;
  o.updateContent = std::move(content);
  o.updateUrl = std::move(url);
  return o;
}

// Each test gets a new page in a new window, and the dialogs are driven through real window
// events. The helpers find open dialogs by asking the overlay layer for the entries of the
// dialogs' group.
class UpdateDialogsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    page = new ProbePage;
    host = std::make_unique<TestWindow>(page);
    ASSERT_TRUE(host->show());
    host->window.activateWindow();
    // Widgets report focus only in an active window, so the focus checks below would mean nothing
    // before this wait is over.
    ASSERT_TRUE(QTest::qWaitForWindowActive(&host->window));
    // The keyboard starts in the field beneath, so a test can tell that a dialog really took it
    // away.
    page->field->setFocus();
    // The sink writes into this fixture, so it must be removed before the fixture goes; TearDown
    // does that first.
    log.setSink([this](const QString& line) { logged << line; });
  }
  void TearDown() override {
    log.setSink({});
    host.reset();
    // Widgets closed with deleteLater wait for an event loop. Sending the deferred deletions here
    // destroys them now instead of letting them linger into the next test.
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
  }

  // Hidden entries are skipped, so a dismissed dialog that still awaits deletion does not count as
  // open. Both kinds of dialog share the base class and are listed together.
  QList<UpdateModalBase*> open() const {
    QList<UpdateModalBase*> out;
    for (QWidget* w : host->overlays->entries(UpdateDialogs::kGroup))
      if (auto* d = qobject_cast<UpdateModalBase*>(w); d && d->isVisible()) out << d;
    return out;
  }
  // Takes the last open entry as the one just shown, and gives nullptr when nothing is open or
  // that entry is of another kind. Loops therefore close each dialog before they show the next.
  UpdateDialog* showUpdate(const UpdateOffer& o) {
    dialogs.showUpdateDialog(o);
    return open().isEmpty() ? nullptr : qobject_cast<UpdateDialog*>(open().last());
  }
  // Sent to the native window and not to a widget, so Qt itself picks the receiver by focus.
  // Sending the key straight to a dialog would bypass the routing these tests are about.
  void key(Qt::Key k, Qt::KeyboardModifiers mods = {}) { QTest::keyClick(host->window.windowHandle(), k, mods); }
  void typeText(const char* text) {
    for (const char* c = text; *c; ++c) QTest::keyClick(host->window.windowHandle(), *c);
  }
  // As with keys, the window gets the click and Qt finds the topmost widget at that point, masks
  // included. QTest::mouseClick on a widget skips that search, so it cannot show whether a click
  // would get through.
  void clickAt(QPoint p) { QTest::mouseClick(host->window.windowHandle(), Qt::LeftButton, {}, p); }
  // A point beside the card, on the caption bar (not its window buttons) and on the page.
  QList<QPoint> besideTheCard() const { return {QPoint(1100, 40), QPoint(40, 120), QPoint(640, 880)}; }
  // In window coordinates, as clickAt expects. The centre is worked out from the live button, so
  // it follows the caption bar's layout.
  QPoint closeButtonAt() const {
    QWidget* close = page->findChild<CommonCaptionBar*>()->closeButton();
    return close->mapTo(&host->window, close->rect().center());
  }
  QPoint onCard(QWidget* inCard) const { return inCard->mapTo(&host->window, inCard->rect().center()); }

  UpdateDialogs dialogs;
  ProbePage* page = nullptr;
  std::unique_ptr<TestWindow> host;
  // Takes down the addresses the dialogs open, so a test can count them. Tests that loop clear the
  // list at the start of each turn.
  testing::UrlRecorder urls;
  QStringList logged;
};

TEST_F(UpdateDialogsTest, UpdateDialogShowsTitleNewestVersionContentAndBothButtons) {
  UpdateDialog* dialog = showUpdate(offer(false));
  ASSERT_NE(dialog, nullptr);
  EXPECT_EQ(dialog->geometry(), host->window.rect()) << "over the whole window, caption bar included";
  EXPECT_EQ(dialog->card()->width(), 311);
  // The card's geometry is relative to the dialog. It can be compared with the window's centre
  // because the dialog starts at the window's origin and has its size, as checked above.
  EXPECT_EQ(dialog->card()->geometry().center(), host->window.rect().center());
  EXPECT_EQ(dialog->titleLabel()->text(), QStringLiteral("新版本上线啦!"));
  EXPECT_EQ(dialog->versionLabel()->text(), QStringLiteral("最新版本：1.1.0"));
  EXPECT_EQ(dialog->contentLabel()->text(), QStringLiteral("1. 修复连接偶尔断开的问题\n2. 优化线路列表加载速度"));
  ASSERT_NE(dialog->laterButton(), nullptr);
  EXPECT_EQ(dialog->laterButton()->text(), QStringLiteral("稍后再说"));
  EXPECT_EQ(dialog->laterButton()->size(), QSize(127, 40));
  EXPECT_EQ(dialog->updateButton()->text(), QStringLiteral("体验新版"));
  EXPECT_EQ(dialog->updateButton()->size(), QSize(127, 40));
  // Pushed apart, 24 from the card's sides.
  EXPECT_EQ(dialog->laterButton()->x(), 24);
  // QRect::right() is the last column inside the rectangle, hence the extra 1: 311 - 24 - 1 = 286.
  // A button 127 wide then starts at 160, and the other ends at 24 + 127 = 151, which leaves 9
  // pixels between them.
  EXPECT_EQ(dialog->updateButton()->geometry().right(), 311 - 24 - 1);
  EXPECT_FALSE(page->field->hasFocus()) << "the dialog takes the keyboard";
  host->screenshot(QStringLiteral("update_dialog"));
}

TEST_F(UpdateDialogsTest, ForcedUpdateShowsOnlyTheMainButton) {
  UpdateDialog* dialog = showUpdate(offer(true));
  ASSERT_NE(dialog, nullptr);
  // The button is absent, not merely hidden: the accessor gives nullptr. The next line also looks
  // for its text in the window.
  EXPECT_EQ(dialog->laterButton(), nullptr);
  EXPECT_EQ(host->dialogButton(QStringLiteral("稍后再说")), nullptr);
  EXPECT_EQ(dialog->updateButton()->size(), QSize(120, 40));
  // The button is 120 wide, so x = 60 is its middle. The card's middle is 155.5, which no whole
  // pixel can match; 155 and 156 both pass.
  EXPECT_NEAR(dialog->updateButton()->mapTo(dialog->card(), QPoint(60, 0)).x(), 311 / 2.0, 1.0) << "centred";
  host->screenshot(QStringLiteral("update_dialog_forced"));
}

TEST_F(UpdateDialogsTest, NotForcedClosesOnLaterEscapeAndAnyClickOffTheButtons) {
  struct Row {
    const char* name;
    // The row gets the dialog as an argument because it is created afresh for each turn, after the
    // table is built.
    std::function<void(UpdateDialog*)> act;
  };
  const Row rows[] = {
      {"later", [](UpdateDialog* d) { QTest::mouseClick(d->laterButton(), Qt::LeftButton); }},
      {"escape", [this](UpdateDialog*) { key(Qt::Key_Escape); }},
      {"beside, on the caption bar", [this](UpdateDialog*) { clickAt(QPoint(1240, 40)); }},
      {"beside, on the page", [this](UpdateDialog*) { clickAt(QPoint(40, 600)); }},
      {"on the card's title", [this](UpdateDialog* d) { clickAt(onCard(d->titleLabel())); }},
      {"on the card's content", [this](UpdateDialog* d) { clickAt(onCard(d->contentLabel())); }},
  };
  // One window serves all six rows, and every row must leave no dialog open for the next. The
  // page's counters are not reset between rows, so the checks after the loop cover all of them.
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    UpdateDialog* dialog = showUpdate(offer(false));
    ASSERT_NE(dialog, nullptr);
    row.act(dialog);
    // Checked without a wait: a closing dialog has to be hidden at once, even if its deletion
    // comes later.
    EXPECT_TRUE(open().isEmpty());
    EXPECT_TRUE(urls.opened.isEmpty());
  }
  EXPECT_EQ(page->clicks, 0) << "the closing click does not reach the page";
  EXPECT_TRUE(page->field->text().isEmpty());
}

TEST_F(UpdateDialogsTest, NotForcedIgnoresOtherKeysAtFirst) {
  UpdateDialog* dialog = showUpdate(offer(false));
  ASSERT_NE(dialog, nullptr);
  // SetUp put the keyboard in the field, which may already have been counted. From here on, any
  // count means that focus came back under the dialog.
  page->fieldFocusIns = 0;
  // The keyboard starts on the dialog itself: Enter and Space press nothing.
  for (Qt::Key k : {Qt::Key_Return, Qt::Key_Enter, Qt::Key_Space, Qt::Key_A}) key(k);
  EXPECT_EQ(open().size(), 1);
  EXPECT_TRUE(urls.opened.isEmpty());
  EXPECT_FALSE(page->field->hasFocus());
  EXPECT_EQ(page->fieldFocusIns, 0);
  EXPECT_EQ(page->keys, 0);
  EXPECT_TRUE(page->field->text().isEmpty());
}

TEST_F(UpdateDialogsTest, TabGoesRoundTheButtonsOnlyAndEnterOrSpacePressesTheFocusedOne) {
  for (bool forced : {false, true}) {
    SCOPED_TRACE(forced);
    urls.opened.clear();
    page->fieldFocusIns = 0;
    UpdateDialog* dialog = showUpdate(offer(forced));
    ASSERT_NE(dialog, nullptr);
    QList<QWidget*> visited;
    // Five steps are more than the two buttons there are, so the round is completed and the wrap
    // from last to first is passed too.
    for (int i = 0; i < 5; ++i) {
      key(Qt::Key_Tab);
      visited << host->window.focusWidget();
    }
    for (QWidget* w : visited) EXPECT_TRUE(w == dialog->updateButton() || w == dialog->laterButton());
    EXPECT_EQ(page->fieldFocusIns, 0) << "Tab never leaves the dialog";
    // Backwards as well: stepping back from the first button is the other way in which focus could
    // slip out to the page.
    key(Qt::Key_Tab, Qt::ShiftModifier);
    EXPECT_EQ(page->fieldFocusIns, 0);

    // Onto "体验新版": Enter and Space open the address, the dialog stays.
    while (host->window.focusWidget() != dialog->updateButton()) key(Qt::Key_Tab);
    key(Qt::Key_Return);
    key(Qt::Key_Space);
    // One opening for each key. The button stays usable after the first, so the second press opens
    // the address again.
    EXPECT_EQ(urls.opened.size(), 2);
    EXPECT_TRUE(dialog->isVisible());
    if (!forced) {
      // Onto "稍后再说": Enter closes.
      key(Qt::Key_Left);
      // "稍后再说" stands to the left of the main button, and the arrow key moves between the two
      // without leaving the dialog.
      EXPECT_EQ(host->window.focusWidget(), dialog->laterButton());
      key(Qt::Key_Return);
      EXPECT_TRUE(open().isEmpty());
    } else {
      // No key or click closes a forced dialog, so the test has to do it from code. dismiss()
      // works on both kinds.
      dialog->dismiss();
    }
  }
  EXPECT_EQ(page->keys, 0);
  EXPECT_TRUE(page->field->text().isEmpty());
}

TEST_F(UpdateDialogsTest, MainButtonOpensTheAddressAndTheDialogStays) {
  for (bool forced : {false, true}) {
    SCOPED_TRACE(forced);
    urls.opened.clear();
    UpdateDialog* dialog = showUpdate(offer(forced));
    ASSERT_NE(dialog, nullptr);
    QTest::mouseClick(dialog->updateButton(), Qt::LeftButton);
    // The second click shows that the first neither closed the dialog nor used the button up: the
    // same address is recorded twice.
    QTest::mouseClick(dialog->updateButton(), Qt::LeftButton);
    EXPECT_EQ(urls.opened, QStringList({QStringLiteral("https://example.com/download/mirel.exe"),
                                        QStringLiteral("https://example.com/download/mirel.exe")}));
    EXPECT_TRUE(dialog->isVisible());
    dialog->dismiss();
  }
}

TEST_F(UpdateDialogsTest, ForcedDialogLetsNoKeyOrClickThroughAndNeverCloses) {
  UpdateDialog* dialog = showUpdate(offer(true));
  ASSERT_NE(dialog, nullptr);
  page->fieldFocusIns = 0;
  // Keys before and after Tab (which takes the keyboard onto the one button, and Escape
  // must still do nothing there).
  const Qt::Key keys[] = {Qt::Key_Escape, Qt::Key_Space, Qt::Key_A, Qt::Key_Back, Qt::Key_Return};
  // The first round starts with the keyboard on the dialog itself, the second after Tab has moved
  // it to the button. The same input is tried in both states because each has its own way for a
  // key to be handled.
  for (int round = 0; round < 2; ++round) {
    for (Qt::Key k : keys) {
      if (round == 1 && (k == Qt::Key_Return || k == Qt::Key_Space)) continue;  // they press the button
      key(k);
    }
    key(Qt::Key_Tab);
    // Qt commonly reports Shift+Tab as Key_Backtab, so the backward step is sent in both forms.
    key(Qt::Key_Backtab);
    key(Qt::Key_Tab, Qt::ShiftModifier);
    // A usual shortcut for closing a window; neither the dialog nor the window may react to it.
    key(Qt::Key_W, Qt::ControlModifier);
    for (QPoint p : besideTheCard()) clickAt(p);
    clickAt(onCard(dialog->titleLabel()));
    clickAt(onCard(dialog->contentLabel()));
  }
  EXPECT_EQ(open().size(), 1);
  EXPECT_TRUE(dialog->isVisible());
  EXPECT_TRUE(urls.opened.isEmpty());
  EXPECT_EQ(page->clicks, 0);
  EXPECT_EQ(page->keys, 0);
  EXPECT_FALSE(page->field->hasFocus());
  EXPECT_EQ(page->fieldFocusIns, 0);
  EXPECT_TRUE(page->field->text().isEmpty());
  EXPECT_TRUE(host->window.isVisible());
}

TEST_F(UpdateDialogsTest, KeyboardTakenBackWhenSomethingBeneathGetsFocus) {
  UpdateDialog* dialog = showUpdate(offer(true));
  ASSERT_NE(dialog, nullptr);
  // A page that grabs the keyboard for itself (for example when it is rebuilt) gets no keys.
  page->field->setFocus();
  // Typed at once, with no wait after the field was given focus. The dialog must hold these keys
  // back even before it has the keyboard again.
  typeText("abc");
  QTest::keyClick(host->window.windowHandle(), Qt::Key_Return);
  EXPECT_TRUE(page->field->text().isEmpty());
  // Focus may come back a little later through the event loop, hence a wait of up to a second
  // instead of a direct check.
  ASSERT_TRUE(QTest::qWaitFor([&] { return dialog->hasFocus(); }, 1000));
  EXPECT_EQ(page->keys, 0);
}

TEST_F(UpdateDialogsTest, CloseQuestionOfTheWindowComesAboveTheForcedDialog) {
  UpdateDialog* dialog = showUpdate(offer(true));
  ASSERT_NE(dialog, nullptr);
  host->window.close();  // what the taskbar and Alt+F4 do
  // The close is held up, not carried out: the window stays on screen while the question is open.
  ASSERT_TRUE(host->window.isVisible());
  ASSERT_TRUE(host->dialogAsks(QStringLiteral("是否确定关闭应用程序？")));
  ConfirmDialog* question = host->overlays->topDialog();
  ASSERT_NE(question, nullptr);
  // Among sibling widgets Qt paints later children over earlier ones, so a higher index in the
  // child list means nearer to the user.
  const QObjectList& order = host->window.children();
  EXPECT_GT(order.indexOf(question), order.indexOf(dialog)) << "the question is drawn above";
  // It is the question that gets the click and the keys, not the dialog beneath.
  QPushButton* cancel = host->dialogButton(QStringLiteral("取消"));
  ASSERT_NE(cancel, nullptr);
  QTest::mouseClick(cancel, Qt::LeftButton);
  // Carries out a deletion the question may have queued, so the search for its text below cannot
  // meet a leftover.
  QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
  EXPECT_FALSE(host->dialogAsks(QStringLiteral("是否确定关闭应用程序？")));
  EXPECT_TRUE(dialog->isVisible());
  // Back to the forced dialog: the keyboard is held again.
  key(Qt::Key_Escape);
  // Tab after Escape checks two things at once: the dialog stays up, and focus does not move on to
  // the page now that the question is gone.
  key(Qt::Key_Tab);
  typeText("x");
  EXPECT_TRUE(dialog->isVisible());
  EXPECT_TRUE(page->field->text().isEmpty());
  EXPECT_EQ(page->keys, 0);

  // Asked again, "确定" ends the application even with the forced dialog up.
  host->window.close();
  QPushButton* confirm = host->dialogButton(QStringLiteral("确定"));
  ASSERT_NE(confirm, nullptr);
  QTest::mouseClick(confirm, Qt::LeftButton);
  EXPECT_FALSE(host->window.isVisible());
}

TEST_F(UpdateDialogsTest, ForcedDialogLeavesTheWindowsCloseButtonWorking) {
  const QPoint beside(1100, 40);
  // Away from the button's centre but still inside the area the dialog has to leave untouched.
  // Both pictures are read at this same point.
  const QPoint onButton = closeButtonAt() + QPoint(0, 12);
  // Must be taken before the dialog is shown, as it is the reference for both pixel comparisons.
  const QImage before = host->window.grab().toImage();
  UpdateDialog* dialog = showUpdate(offer(true, QString(), QStringLiteral("ftp://example.com/mirel.exe")));
  ASSERT_NE(dialog, nullptr);
  // The scrim dims the caption bar but leaves the close button as it was.
  const QImage after = host->window.grab().toImage();
  EXPECT_EQ(after.pixel(onButton), before.pixel(onButton));
  EXPECT_NE(after.pixel(beside), before.pixel(beside));
  // In Qt an empty mask means no mask at all. It contains no point, so the next check would pass
  // even if nothing had been cut out; this line rules that out.
  EXPECT_FALSE(dialog->mask().isEmpty());
  // A widget gets no clicks outside its mask, and they go to what lies beneath. This hole is what
  // lets the close button be both seen and pressed. The mask is in the dialog's coordinates, so
  // window points are mapped first.
  EXPECT_FALSE(dialog->mask().contains(dialog->mapFrom(&host->window, closeButtonAt())));
  EXPECT_TRUE(dialog->mask().contains(dialog->mapFrom(&host->window, beside)));
  // A click on it asks the close question above the dialog; "取消" keeps both.
  clickAt(closeButtonAt());
  ASSERT_TRUE(host->dialogAsks(QStringLiteral("是否确定关闭应用程序？")));
  QTest::mouseClick(host->dialogButton(QStringLiteral("取消")), Qt::LeftButton);
  QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
  EXPECT_TRUE(dialog->isVisible());
  EXPECT_TRUE(host->window.isVisible());
  // Again, and "确定" ends the application.
  clickAt(closeButtonAt());
  QPushButton* confirm = host->dialogButton(QStringLiteral("确定"));
  ASSERT_NE(confirm, nullptr);
  QTest::mouseClick(confirm, Qt::LeftButton);
  EXPECT_FALSE(host->window.isVisible());
  EXPECT_EQ(page->clicks, 0);
}

TEST_F(UpdateDialogsTest, DownloadAddressOpensOnlyForHttpAndHttps) {
  struct Row {
    const char* url;
    bool opens;
    // Set for refused addresses that have some text. The empty one is refused as well and shows
    // the notice, but writes nothing to the log.
    bool logged;
  };
  const Row rows[] = {
      {"https://example.com/dl/mirel.exe", true, false},
      {"http://example.com/dl", true, false},
      {"HTTPS://EXAMPLE.COM/dl", true, false},
      {"", false, false},  // no address: the button does nothing
      {"ftp://example.com/mirel.exe", false, true},
      {"file:///C:/Windows/System32/calc.exe", false, true},
      {"javascript:alert(1)", false, true},
      {"C:\\Users\\x\\setup.exe", false, true},
      {"not a url at all", false, true},
      {"https://", false, true},
      {"/relative/path", false, true},
      {"mailto:someone@example.com", false, true},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.url);
    urls.opened.clear();
    // The sink collects every line, so what the previous row wrote must go before this row can
    // expect an empty log.
    logged.clear();
    UpdateDialog* dialog = showUpdate(offer(true, QString(), QString::fromUtf8(row.url)));
    ASSERT_NE(dialog, nullptr);
    // Hidden until the button is pressed, so a notice seen below is the result of the click.
    EXPECT_FALSE(dialog->noticeLabel()->isVisible());
    QTest::mouseClick(dialog->updateButton(), Qt::LeftButton);
    EXPECT_EQ(urls.opened.size(), row.opens ? 1 : 0);
    EXPECT_EQ(!logged.isEmpty(), row.logged);
    EXPECT_TRUE(dialog->isVisible());
    // An address that cannot be opened (or none) says so in the dialog.
    EXPECT_EQ(dialog->noticeLabel()->isVisible(), !row.opens);
    if (!row.opens) {
      EXPECT_EQ(dialog->noticeLabel()->text(), QStringLiteral("下载地址无法打开，请到官网下载新版"));
      // The card's geometry is in the dialog's coordinates, so the label's rectangle is mapped
      // there too. It has to lie wholly inside: the card must make room for a notice that was not
      // there when it opened.
      EXPECT_TRUE(dialog->card()->geometry().contains(
          QRect(dialog->noticeLabel()->mapTo(dialog, QPoint(0, 0)), dialog->noticeLabel()->size())));
      // rfind with position 0 can match only at the start, so this is a prefix test. One row fits,
      // which gives one picture.
      if (std::string(row.url).rfind("ftp", 0) == 0) host->screenshot(QStringLiteral("update_dialog_forced_address_refused"));
    }
    dialog->dismiss();
  }
}

TEST_F(UpdateDialogsTest, ContentFromTheServiceKeepsItsLinesWithoutControlOrBidiCharacters) {
  // Holds two direction marks, a Windows line end, markup and an escape character. The escape is
  // added as a separate QChar, so that it stands apart from the text after it.
  const QString content = QStringLiteral("1. 修复\u202E问题\r\n2. <b>优化</b>\u2066速度") + QChar(0x1b) + QStringLiteral("[2J");
  UpdateDialog* dialog = showUpdate(offer(false, content));
  ASSERT_NE(dialog, nullptr);
  // As plain text the <b> tags appear as written; automatic detection could take them for markup.
  EXPECT_EQ(dialog->contentLabel()->textFormat(), Qt::PlainText);
  const QStringList shown = dialog->contentLabel()->text().split(QLatin1Char('\n'));
  ASSERT_EQ(shown.size(), 2);
  // Trimmed, so it does not matter whether a blank stays behind where the carriage return was. The
  // direction mark must be gone without a trace.
  EXPECT_EQ(shown[0].trimmed(), QStringLiteral("1. 修复问题"));
  // The escape character turns into U+FFFD, while the direction mark simply vanishes. The "[2J"
  // after it is ordinary text and stays.
  EXPECT_EQ(shown[1], QStringLiteral("2. <b>优化</b>速度\uFFFD[2J"));
  dialog->dismiss();
}

TEST_F(UpdateDialogsTest, ContentShowsAtMostFifteenLines) {
  QStringList lines;
  for (int i = 1; i <= 5000; ++i) lines << QStringLiteral("第%1行").arg(i);
  UpdateDialog* dialog = showUpdate(offer(false, lines.join(QLatin1Char('\n'))));
  ASSERT_NE(dialog, nullptr);
  const QStringList shown = dialog->contentLabel()->text().split(QLatin1Char('\n'));
  // The first 15 of 5000 are kept in order, and the fifteenth is unchanged: no mark is added to
  // say that more was cut.
  EXPECT_EQ(shown.size(), 15);
  EXPECT_EQ(shown.first(), QStringLiteral("第1行"));
  EXPECT_EQ(shown.last(), QStringLiteral("第15行"));
  // The card fits in the window with its buttons on screen.
  EXPECT_TRUE(host->window.rect().contains(dialog->card()->geometry()));
  host->screenshot(QStringLiteral("update_dialog_long_content"));
  // Closed before the next one is shown, so that the last open entry is sure to be the new dialog.
  dialog->dismiss();

  // One endless line wraps into at most 15 lines as well, and long words break anywhere.
  dialog = showUpdate(offer(false, QString(2'000'000, QLatin1Char('x'))));
  ASSERT_NE(dialog, nullptr);
  // The lines are counted by the breaks in the label's own text, so the long line must have been
  // broken there and not just wrapped while painting.
  EXPECT_EQ(dialog->contentLabel()->text().split(QLatin1Char('\n')).size(), 15);
  EXPECT_EQ(dialog->card()->width(), 311);
  EXPECT_TRUE(host->window.rect().contains(dialog->card()->geometry()));
}

TEST_F(UpdateDialogsTest, LongVersionTextKeepsTheCardWidth) {
  UpdateOffer o = offer(false);
  o.newest = *SemanticVersion::parse(QStringLiteral("1.0.0-") + QString(5000, QLatin1Char('a')));
  UpdateDialog* dialog = showUpdate(o);
  ASSERT_NE(dialog, nullptr);
  EXPECT_EQ(dialog->card()->width(), 311);
  EXPECT_TRUE(dialog->versionLabel()->text().startsWith(QStringLiteral("最新版本：1.0.0-aaa")));
  // The card less 24 on each side leaves 311 - 48 = 263 for the text, and 4 more are allowed. A
  // label asking for much more would push the card wider.
  EXPECT_LE(dialog->versionLabel()->sizeHint().width(), 311 - 48 + 4);
}

TEST_F(UpdateDialogsTest, NoUpdateDialogShowsItsTextsAndClosesOnDoneEscapeOrAClickBeside) {
  dialogs.showNoUpdateDialog();
  ASSERT_EQ(open().size(), 1);
  auto* dialog = qobject_cast<NoUpdateDialog*>(open().first());
  ASSERT_NE(dialog, nullptr);
  EXPECT_EQ(dialog->card()->width(), 311);
  EXPECT_TRUE(host->dialogAsks(QStringLiteral("已更新到最新版本")));
  EXPECT_TRUE(host->dialogAsks(QStringLiteral("您已是最新版本,无需更新")));
  auto* picture = dialog->card()->findChild<Picture*>();
  ASSERT_NE(picture, nullptr);
  EXPECT_EQ(picture->pictureName(), QStringLiteral("progress_success.webp"));
  // The name alone would match even if the image were not found; this shows that it was loaded.
  EXPECT_TRUE(picture->hasPixmap());
  EXPECT_EQ(picture->size(), QSize(96, 96));
  EXPECT_EQ(dialog->doneButton()->text(), QStringLiteral("完成"));
  EXPECT_EQ(dialog->doneButton()->size(), QSize(120, 40));
  host->screenshot(QStringLiteral("no_update_dialog"));

  // It opens with the keyboard on "完成". A click on the card itself keeps it, and so do
  // keys that press nothing.
  EXPECT_EQ(host->window.focusWidget(), dialog->doneButton());
  // Whichever label is found first will do: the click just has to land on the card and not beside
  // it.
  clickAt(onCard(dialog->card()->findChild<QLabel*>()));
  for (Qt::Key k : {Qt::Key_A, Qt::Key_Tab, Qt::Key_Left}) key(k);
  EXPECT_EQ(open().size(), 1);
  EXPECT_EQ(host->window.focusWidget(), dialog->doneButton());

  struct Row {
    const char* name;
    std::function<void(NoUpdateDialog*)> act;
  };
  const Row rows[] = {
      {"done", [](NoUpdateDialog* d) { QTest::mouseClick(d->doneButton(), Qt::LeftButton); }},
      {"beside", [this](NoUpdateDialog*) { clickAt(QPoint(100, 500)); }},
      {"escape", [this](NoUpdateDialog*) { key(Qt::Key_Escape); }},
      {"enter as it opens", [this](NoUpdateDialog*) { key(Qt::Key_Return); }},
      {"keypad enter", [this](NoUpdateDialog*) { key(Qt::Key_Enter, Qt::KeypadModifier); }},
      {"space", [this](NoUpdateDialog*) { key(Qt::Key_Space); }},
  };
  // The first row uses the dialog left open by the checks above, and the later ones show their
  // own. Showing another here would leave two open and fail the count.
  bool first = true;
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    if (!first) dialogs.showNoUpdateDialog();
    first = false;
    ASSERT_EQ(open().size(), 1);
    row.act(qobject_cast<NoUpdateDialog*>(open().first()));
    EXPECT_TRUE(open().isEmpty());
  }
  EXPECT_EQ(page->clicks, 0);
  EXPECT_EQ(page->keys, 0);
}

TEST_F(UpdateDialogsTest, TwoDialogsStackAndTheTopOneHoldsTheKeyboard) {
  // QPointer turns null when its widget is destroyed, so both can still be asked about after one
  // of them has closed.
  QPointer<UpdateDialog> first = showUpdate(offer(false));
  QPointer<UpdateDialog> second = showUpdate(offer(false));
  ASSERT_NE(first, second);
  key(Qt::Key_Escape);
  // Either state counts as closed: already deleted, or hidden and waiting for it.
  EXPECT_TRUE(second.isNull() || !second->isVisible());
  ASSERT_FALSE(first.isNull());
  EXPECT_TRUE(first->isVisible());
  // The keyboard passes to the dialog beneath through the event loop. Waiting for it makes sure
  // that the second Escape meets a dialog that is ready for it.
  ASSERT_TRUE(QTest::qWaitFor([&] { return first->hasFocus(); }, 1000));
  key(Qt::Key_Escape);
  EXPECT_TRUE(open().isEmpty());
}

}  // namespace
}  // namespace mirel
