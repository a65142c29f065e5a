#include <QDir>
#include <QElapsedTimer>
#include <QKeyEvent>
#include <QLabel>
#include <QLineEdit>
#include <QPainter>
#include <QPushButton>
#include <QShortcut>
#include <QTest>

#include <gtest/gtest.h>

#include <cmath>
#include <memory>
#include <utility>

#include "pages/widgets/scaled_picture.h"
#include "utils/animation.h"
#include "utils/common_buttons.h"
#include "utils/confirm_dialog.h"
#include "utils/design_tokens.h"
#include "utils/focus_mark.h"
#include "utils/dialog_util.h"
#include "utils/loading_overlay.h"
#include "utils/overlay_layer.h"
#include "utils/text_layout.h"
#include "utils/toast_card.h"
#include "utils/toast_loading_util.h"

namespace {

using mirel::Animation;
using mirel::ConfirmDialog;
using mirel::DialogUtil;
using mirel::OverlayLayer;
using mirel::ToastCard;
using mirel::ToastLoadingUtil;
using mirel::ToastType;

// A page that counts the input reaching it.
class ProbePage : public QWidget {
 public:
  using QWidget::QWidget;
  // Counts presses rather than full clicks, so a press that leaks through an overlay is noticed
  // even if its release goes elsewhere.
  int clicks = 0;
  int keys = 0;

 protected:
  // The base handler is not called, so the event stays accepted and ends here instead of passing
  // on to the window.
  void mousePressEvent(QMouseEvent*) override { ++clicks; }
  void keyPressEvent(QKeyEvent*) override { ++keys; }
  // Paints an opaque page with a header strip, a text line and six rows, so the saved screens show
  // what an overlay dims or covers. The last row starts at 200 + 5 * 90 = 650 and ends at 720.
  void paintEvent(QPaintEvent*) override {
    QPainter p(this);
    p.fillRect(rect(), Qt::white);
    p.fillRect(QRect(0, 0, width(), 80), QColor(0xF2, 0xF5, 0xFB));
    p.setPen(QColor(0x1D, 0x21, 0x29));
    QFont f = font();
    f.setPixelSize(20);
    p.setFont(f);
    p.drawText(QRect(40, 120, 800, 40), Qt::AlignLeft, QStringLiteral("页面内容 page content"));
    for (int i = 0; i < 6; ++i) p.fillRect(QRect(40, 200 + i * 90, 1200, 70), QColor(0xE8, 0xEF, 0xFF));
  }
};

// Runs the deletions queued by deleteLater() for all objects. Plain event processing inside a test
// may leave them queued, and a QPointer to a closed card becomes null once the card is really
// deleted.
void flushDeletes() { QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete); }

// Gives each test a fresh window, page and layer. The helpers under test take no window argument,
// so their overlays are looked up through layer_ afterwards.
class OverlayTest : public ::testing::Test {
 protected:
  // The order matters: the page exists before the layer, and the layer is installed before a test
  // calls a helper. The window must be shown before its handle can receive clicks.
  void SetUp() override {
    Animation::setEnabled(true);
    window_ = std::make_unique<QWidget>();
    window_->resize(mirel::tokens::kWindowWidth, mirel::tokens::kWindowHeight);
    page_ = new ProbePage(window_.get());
    page_->setGeometry(window_->rect());
    layer_ = new OverlayLayer(window_.get());
    layer_->install();
    window_->show();
    // A fatal failure here makes GoogleTest skip the test body, so no test sends input to a window
    // that is not on screen. TearDown() still runs.
    ASSERT_TRUE(QTest::qWaitForWindowExposed(window_.get()));
  }
  // Destroys the window first and then runs queued deletions, so none of them is left for the next
  // test. The animation switch is shared by the whole program and one test turns it off, hence the
  // reset.
  void TearDown() override {
    window_.reset();
    flushDeletes();
    Animation::setEnabled(true);
  }

  // Collects the cards in the order the layer lists them; the tests take first() as the older card
  // and last() as the newer one.
  QList<ToastCard*> toasts() const {
    QList<ToastCard*> out;
    // The default group holds plain widgets, so anything that is not a toast card is passed over
    // by the cast.
    for (QWidget* w : layer_->entries(OverlayLayer::kDefaultGroup))
      if (auto* t = qobject_cast<ToastCard*>(w)) out.append(t);
    return out;
  }
  // Clicks the native window instead of a widget, so Qt's own hit testing finds the receiver.
  // Clicking a widget directly would reach it even under an overlay and prove nothing about
  // covering.
  void clickWindowAt(QPoint pos) { QTest::mouseClick(window_->windowHandle(), Qt::LeftButton, {}, pos); }
  // Index in the host's stacking order (higher is drawn later, i.e. above).
  int stackIndex(QWidget* w) const { return static_cast<int>(window_->children().indexOf(w)); }

  // Owns the page through Qt's parent link; the raw pointers below must not be used once this is
  // reset.
  std::unique_ptr<QWidget> window_;
  ProbePage* page_ = nullptr;
  OverlayLayer* layer_ = nullptr;
};

// ---- toasts ----

// Each kind's icon is drawn from the pictures built into the program, which are WebP files: the
// Windows program carries no Qt WebP plugin, so a picture loaded through Qt's readers would be
// missing there and the card would show a blank square.
TEST_F(OverlayTest, ToastCardDrawsItsKindsIcon) {
  // Pairs each kind with the built-in picture its card must show; the file name doubles as the
  // trace text on failure.
  const std::pair<ToastType, const char*> kinds[] = {{ToastType::success, "toast_success.webp"},
                                                     {ToastType::warn, "toast_warn.webp"},
                                                     {ToastType::error, "toast_error.webp"},
                                                     {ToastType::info, "toast_info.webp"}};
  const int icon = mirel::tokens::kToastIcon;
  for (const auto& [type, picture] : kinds) {
    SCOPED_TRACE(picture);
    // Built directly on the stack rather than through the layer, so no slide or timer takes part.
    // It is destroyed at the end of each round, before its parent window.
    ToastCard card(QStringLiteral("提示"), type, window_.get());
    card.setGraphicsEffect(nullptr);  // the card alone, without its shadow
    QImage drawn(card.size(), QImage::Format_ARGB32_Premultiplied);
    // The same white lies under both images, so half-transparent icon edges blend to comparable
    // colours.
    drawn.fill(Qt::white);
    // With DrawChildren alone the window background is left out, and only what the card paints
    // itself lands on the white.
    card.render(&drawn, QPoint(), QRegion(), QWidget::DrawChildren);
    // Cuts out the icon's square: one horizontal padding in from the left and centred vertically.
    // A 20 pixel icon in a 44 pixel card would start at y = 12.
    const QImage shown = drawn.copy(mirel::tokens::kToastPaddingH, (card.height() - icon) / 2, icon, icon);

    // The picture itself, scaled to the icon's square over the card's white.
    QImage expected(icon, icon, QImage::Format_ARGB32_Premultiplied);
    expected.fill(Qt::white);
    {
      // Decodes at the picture's full size and leaves the scaling to the painter below.
      const QImage file = mirel::decodePicture(QString::fromLatin1(picture), mirel::pictureSize(QString::fromLatin1(picture)));
      ASSERT_FALSE(file.isNull());
      QPainter p(&expected);
      p.setRenderHint(QPainter::SmoothPixmapTransform);
      p.drawImage(QRect(0, 0, icon, icon), file);
    }
    // Sums the absolute differences of red, green and blue over the square; alpha is left out
    // because both images were filled with opaque white first.
    double difference = 0;
    int inked = 0;
    for (int y = 0; y < icon; ++y) {
      for (int x = 0; x < icon; ++x) {
        const QRgb a = shown.pixel(x, y);
        const QRgb b = expected.pixel(x, y);
        difference += std::abs(qRed(a) - qRed(b)) + std::abs(qGreen(a) - qGreen(b)) + std::abs(qBlue(a) - qBlue(b));
        // Counts clearly non-white pixels of the drawn icon. The average difference alone could
        // stay small for a mostly white picture even if nothing had been drawn.
        if (qGray(a) < 200) ++inked;
      }
    }
    // More than a tenth of the square must be inked; for a 20 pixel icon that means over 40 of 400
    // pixels.
    EXPECT_GT(inked, icon * icon / 10) << "no icon drawn";
    // Averages per colour channel, so small scaling differences pass. For a 20 pixel icon there
    // are 1200 channel values, and their differences must add up to less than 9600.
    EXPECT_LT(difference / (3.0 * icon * icon), 8.0) << "not the kind's picture";
  }
}

// Positions are fractions of the card's own height: a card 40 high slides from y = 28 to y = 72.
// The tolerance of one pixel covers rounding to whole coordinates.
TEST_F(OverlayTest, ToastSlidesFromSevenTenthsToOnePointEightOfItsHeightCentred) {
  ToastLoadingUtil::showToast(QStringLiteral("保存成功"), ToastType::success);
  ASSERT_EQ(toasts().size(), 1);
  ToastCard* card = toasts().first();
  EXPECT_EQ(card->phase(), ToastCard::Phase::entering);
  // Read before any event is processed, so the slide has not moved the card from its starting
  // point yet.
  EXPECT_NEAR(card->y(), 0.7 * card->height(), 1.0);
  ASSERT_TRUE(QTest::qWaitFor([&] { return card->phase() == ToastCard::Phase::shown; }, 1000));
  EXPECT_NEAR(card->y(), 1.8 * card->height(), 1.0);
  EXPECT_EQ(card->x(), (window_->width() - card->width()) / 2);
}

// Follows two cards through their phases. Guarded pointers are used because both cards are deleted
// during the test, and a null pointer is the sign that a card is gone.
TEST_F(OverlayTest, SecondToastSendsTheFirstAwayAtOnceAndStaysItsFullTime) {
  QElapsedTimer clock;
  ToastLoadingUtil::showToast(QStringLiteral("第一条"), ToastType::info);
  QPointer<ToastCard> first = toasts().first();
  // Lets the first card get part of the way in, so it has to turn round in the middle of its
  // slide.
  QTest::qWait(100);
  // Started just before the second card is shown, so all later times are measured from that card.
  clock.start();
  ToastLoadingUtil::showToast(QStringLiteral("第二条"), ToastType::warn);
  QPointer<ToastCard> second = toasts().last();
  ASSERT_NE(first, second);
  EXPECT_EQ(first->phase(), ToastCard::Phase::leaving);
  EXPECT_EQ(second->phase(), ToastCard::Phase::entering);

  // The first one leaves within its slide time (about 100 ms of slide to undo here).
  ASSERT_TRUE(QTest::qWaitFor([&] {
    flushDeletes();
    return first.isNull();
  }, 1000));
  EXPECT_LT(clock.elapsed(), 1000);
  EXPECT_EQ(toasts().size(), 1);

  // The second stays until 1500 ms after it was shown, then slides out.
  QTest::qWait(static_cast<int>(1300 - clock.elapsed()));
  ASSERT_FALSE(second.isNull());
  EXPECT_EQ(second->phase(), ToastCard::Phase::shown);
  ASSERT_TRUE(QTest::qWaitFor([&] {
    flushDeletes();
    return second.isNull();
  }, 2000));
  // A stay of 1500 ms plus a slide out of 300 ms means the card may not be gone before 1800 ms.
  EXPECT_GE(clock.elapsed(), 1500 + 300);
  EXPECT_TRUE(toasts().isEmpty());
}

// Opens one loading overlay before the toast and one after it, so the stacking cannot come out
// right merely from the order of creation.
TEST_F(OverlayTest, ToastIsDrawnAboveLoadingAndOutlivesTheLoadingGroup) {
  ToastLoadingUtil::showLoading();
  ToastLoadingUtil::showToast(QStringLiteral("网络不给力，请稍后再试"), ToastType::warn);
  ToastLoadingUtil::showLoading();  // a later overlay still goes below the toast
  ASSERT_EQ(toasts().size(), 1);
  ToastCard* card = toasts().first();
  const QList<QWidget*> loading = layer_->entries(OverlayLayer::kLoadingGroup);
  // Two calls give two entries; loading overlays are stacked, not merged into one.
  ASSERT_EQ(loading.size(), 2);
  for (QWidget* l : loading) EXPECT_GT(stackIndex(card), stackIndex(l));
  // Besides the stacking order, Qt's hit test must find the card itself at its centre, not an
  // overlay.
  EXPECT_EQ(window_->childAt(card->geometry().center()), card);

  ToastLoadingUtil::closeLoading();
  flushDeletes();
  EXPECT_TRUE(layer_->entries(OverlayLayer::kLoadingGroup).isEmpty());
  ASSERT_EQ(toasts().size(), 1);
  // Some time has passed, so the card may be entering or shown; what matters is that closing the
  // loading group did not send it away.
  EXPECT_NE(card->phase(), ToastCard::Phase::leaving);
}

TEST_F(OverlayTest, ClicksBesideTheToastReachThePageButNotOnTheCard) {
  ToastLoadingUtil::showToast(QStringLiteral("提示"), ToastType::info);
  ToastCard* card = toasts().first();
  ASSERT_TRUE(QTest::qWaitFor([&] { return card->phase() == ToastCard::Phase::shown; }, 1000));

  // Just 20 pixels left of the card at the same height: a toast host as wide as the window would
  // swallow this click.
  clickWindowAt(QPoint(card->x() - 20, card->geometry().center().y()));
  clickWindowAt(QPoint(100, 600));
  EXPECT_EQ(page_->clicks, 2);

  clickWindowAt(card->geometry().center());
  EXPECT_EQ(page_->clicks, 2);
  EXPECT_EQ(card->phase(), ToastCard::Phase::shown);  // a click does not close it
}

// Clicks near two opposite corners and in the middle, so an overlay that covers just part of the
// window would let one through.
TEST_F(OverlayTest, LoadingSwallowsClicksAndOnlyClosingTheGroupRemovesIt) {
  ToastLoadingUtil::showLoading();
  for (QPoint p : {QPoint(5, 5), QPoint(640, 450), QPoint(1270, 890)}) clickWindowAt(p);
  EXPECT_EQ(page_->clicks, 0);
  EXPECT_EQ(layer_->entries(OverlayLayer::kLoadingGroup).size(), 1);
  EXPECT_EQ(layer_->entries(OverlayLayer::kLoadingGroup).first()->geometry(), window_->rect());

  ToastLoadingUtil::closeLoading();
  // Clicked without flushing deletions first: a closed overlay has to stop taking clicks at once,
  // not when it is finally deleted.
  clickWindowAt(QPoint(640, 450));
  EXPECT_EQ(page_->clicks, 1);
}

// Sixteen characters repeated eight times give 128, far more than two lines of 300 pixels can
// hold, so the text must be cut.
TEST_F(OverlayTest, ToastCardKeepsToTwoLinesAtMostThreeHundredWide) {
  const QString longText = QString(QStringLiteral("连接失败，请检查网络设置后重试。")).repeated(8);
  ToastLoadingUtil::showToast(longText, ToastType::error);
  ToastCard* card = toasts().first();
  ASSERT_EQ(card->lines().size(), 2);
  EXPECT_TRUE(card->lines().last().endsWith(QStringLiteral("\u2026")));
  const QFontMetrics fm(card->font());
  // Measured with the card's own font, and the line with the ellipsis has to keep to the limit as
  // well.
  for (const QString& line : card->lines()) EXPECT_LE(fm.horizontalAdvance(line), 300);
  // The card may be no wider than its two side paddings, 20 further pixels and the 300 of the
  // text.
  EXPECT_LE(card->width(), 2 * mirel::tokens::kToastPaddingH + 16 + 4 + 300);
}

// ---- text wrapping ----

struct WrapCase {
  const char* name;
  QString text;
  // The line limit and the ellipsis flag are inputs to the wrapping; the two fields that follow
  // are what must come out.
  int maxLines;
  bool ellipsis;
  int expectLines;
  bool expectEllipsis;
};

// Both ways of exceeding the limit are covered: one text too long for the width, and short
// paragraphs that are too many. The second is cut although each paragraph would fit on its line.
TEST(WrapLinesTest, KeepsAtMostTheLineLimit) {
  QFont font;
  font.setPixelSize(12);
  // Twenty repeats of eleven ideographs and a space. If an ideograph is as wide as the 12 pixel
  // font size, that is about 2640 pixels, or nearly nine lines of 300.
  const QString longText = QString(QStringLiteral("这是一段很长的提示文字 ")).repeated(20);
  const WrapCase cases[] = {
      {"short text is one line", QStringLiteral("保存成功"), 2, true, 1, false},
      {"long text is cut with an ellipsis", longText, 2, true, 2, true},
      {"three paragraphs are cut", QStringLiteral("一\n二\n三"), 2, true, 2, true},
      {"two paragraphs fit", QStringLiteral("一\n二"), 2, true, 2, false},
      {"without ellipsis the rest is dropped", longText, 3, false, 3, false},
  };
  for (const WrapCase& c : cases) {
    const QStringList lines = mirel::wrapLines(c.text, font, 300, c.maxLines, c.ellipsis);
    EXPECT_EQ(lines.size(), c.expectLines) << c.name;
    // Fatal, because last() on an empty list below is not allowed.
    ASSERT_FALSE(lines.isEmpty()) << c.name;
    EXPECT_EQ(lines.last().endsWith(QStringLiteral("\u2026")), c.expectEllipsis) << c.name;
    const QFontMetrics fm(font);
    for (const QString& line : lines) EXPECT_LE(fm.horizontalAdvance(line), 300) << c.name;
  }
}

// ---- perform ----

TEST_F(OverlayTest, PerformClosesEveryLoadingOverlayIncludingOnesTheActionOpened) {
  // Shown first to prove that finishing the action clears the loading group and leaves the toast
  // alone.
  ToastLoadingUtil::showToast(QStringLiteral("提示"), ToastType::info);
  QObject context;
  std::function<void(int)> complete;
  int got = -1;
  ToastLoadingUtil::perform<int>(
      &context,
      [&](std::function<void(int)> done) {
        ToastLoadingUtil::showLoading();  // the action opens one of its own
        complete = std::move(done);
      },
      [&](int v) { got = v; });
  // One overlay comes from perform() itself and one from the action.
  EXPECT_EQ(layer_->entries(OverlayLayer::kLoadingGroup).size(), 2);
  // Calling an empty std::function throws, so the test stops here if the action was not run.
  ASSERT_TRUE(complete);
  // The value travels through the callback to the result handler: got goes from -1 to 7, and both
  // overlays are closed on the way.
  complete(7);
  EXPECT_EQ(got, 7);
  EXPECT_TRUE(layer_->entries(OverlayLayer::kLoadingGroup).isEmpty());
  EXPECT_EQ(toasts().size(), 1);
}

// The context lives in an inner block and is destroyed before completion. The result handler must
// then be skipped, since it may refer to things that died with the context, yet the window must
// not stay blocked by its overlay.
TEST_F(OverlayTest, PerformClosesLoadingEvenWhenItsContextIsGone) {
  std::function<void(int)> complete;
  bool ran = false;
  {
    QObject context;
    ToastLoadingUtil::perform<int>(&context, [&](std::function<void(int)> done) { complete = std::move(done); },
                                   [&](int) { ran = true; });
  }
  complete(1);
  EXPECT_FALSE(ran);
  EXPECT_TRUE(layer_->entries(OverlayLayer::kLoadingGroup).isEmpty());
}

// ---- confirm dialog ----

TEST_F(OverlayTest, LeftButtonWithoutOnCancelClosesAndRunsNothingElse) {
  int confirmed = 0;
  // The first argument labels the left button, the callback belongs to the right one, and 296 is
  // the card's width. No options are given, so the left button has no action of its own.
  DialogUtil::showConfirmTextDialog(QStringLiteral("取消"), [&] { ++confirmed; }, QStringLiteral("是否退出登录？"), 296);
  ASSERT_TRUE(DialogUtil::isDialogOpen());
  ConfirmDialog* dialog = layer_->topDialog();
  EXPECT_EQ(dialog->cancelButton()->text(), QStringLiteral("取消"));
  EXPECT_EQ(dialog->confirmButton()->text(), QStringLiteral("确认"));  // the default label
  QTest::mouseClick(dialog->cancelButton(), Qt::LeftButton);
  // Checked without flushing deletions: the dialog counts as closed as soon as the button is
  // clicked.
  EXPECT_FALSE(DialogUtil::isDialogOpen());
  EXPECT_EQ(confirmed, 0);
  EXPECT_EQ(page_->clicks, 0);
}

// With onCancel set, the left button runs that action instead of closing the dialog. This is why
// both buttons can be clicked in turn on the same dialog.
TEST_F(OverlayTest, ButtonsRunOnlyTheirOwnActions) {
  int confirmed = 0;
  int cancelled = 0;
  mirel::ConfirmDialogOptions options;
  options.confirmText = QStringLiteral("确定");
  options.onCancel = [&] { ++cancelled; };
  DialogUtil::showConfirmTextDialog(QStringLiteral("我知道了"), [&] { ++confirmed; }, QStringLiteral("问题"), 296,
                                    options);
  ConfirmDialog* dialog = layer_->topDialog();
  EXPECT_EQ(dialog->confirmButton()->text(), QStringLiteral("确定"));
  QTest::mouseClick(dialog->confirmButton(), Qt::LeftButton);
  QTest::mouseClick(dialog->cancelButton(), Qt::LeftButton);
  EXPECT_EQ(confirmed, 1);
  EXPECT_EQ(cancelled, 1);
  // Neither closed it: the confirm action and onCancel close it themselves when they want.
  EXPECT_TRUE(DialogUtil::isDialogOpen());
  DialogUtil::closeDialog();
  EXPECT_FALSE(DialogUtil::isDialogOpen());
}

TEST_F(OverlayTest, EscapeAnswersAsTheLeftButtonAndClicksBesideTheDialogDoNothing) {
  page_->setFocusPolicy(Qt::StrongFocus);
  page_->setFocus();
  window_->activateWindow();
  ASSERT_TRUE(QTest::qWaitForWindowActive(window_.get()));
  int confirmed = 0;
  DialogUtil::showConfirmTextDialog(QStringLiteral("取消"), [&] { ++confirmed; }, QStringLiteral("是否确定关闭应用程序？"),
                                    296);
  ConfirmDialog* dialog = layer_->topDialog();
  // The keyboard moved from the page into the dialog.
  EXPECT_FALSE(page_->hasFocus());
  QTest::keyClick(window_->windowHandle(), Qt::Key_Q);
  ASSERT_TRUE(DialogUtil::isDialogOpen());
  clickWindowAt(QPoint(10, 10));
  clickWindowAt(QPoint(dialog->card()->geometry().left() - 5, dialog->card()->geometry().center().y()));
  EXPECT_TRUE(DialogUtil::isDialogOpen());
  // Escape: the left button's answer, here its default of closing.
  QTest::keyClick(window_->windowHandle(), Qt::Key_Escape);
  flushDeletes();
  EXPECT_FALSE(DialogUtil::isDialogOpen());
  EXPECT_EQ(confirmed, 0);
  EXPECT_EQ(page_->clicks, 0);
  EXPECT_EQ(page_->keys, 0);

  // With an onCancel of its own, Escape runs that (and only that).
  int cancelled = 0;
  mirel::ConfirmDialogOptions options;
  options.onCancel = [&] { ++cancelled; };
  DialogUtil::showConfirmTextDialog(QStringLiteral("我知道了"), [&] { ++confirmed; }, QStringLiteral("问题"), 296, options);
  QTest::keyClick(window_->windowHandle(), Qt::Key_Escape);
  EXPECT_EQ(cancelled, 1);
  EXPECT_EQ(confirmed, 0);
  EXPECT_TRUE(DialogUtil::isDialogOpen()) << "its onCancel keeps it";
  DialogUtil::closeDialog();
}

TEST_F(OverlayTest, DialogCardIsAtMostTheGivenWidthAndCentred) {
  DialogUtil::showConfirmTextDialog(QStringLiteral("取消"), [] {}, QStringLiteral("问题"), 296);
  ConfirmDialog* dialog = layer_->topDialog();
  QWidget* card = dialog->card();
  EXPECT_EQ(dialog->geometry(), window_->rect());
  EXPECT_EQ(card->width(), 296);
  EXPECT_EQ(card->geometry().center().x(), window_->rect().center().x());
  EXPECT_EQ(dialog->cancelButton()->size(), QSize(120, 40));
  EXPECT_EQ(dialog->confirmButton()->size(), QSize(120, 40));
  // QRect::right() is the last column inside the button, so one more is subtracted. With the left
  // button at x = 24, right() is 143 and the other button starts at 152: 152 - 143 - 1 = 8.
  EXPECT_EQ(dialog->confirmButton()->x() - dialog->cancelButton()->geometry().right() - 1, 8);
  EXPECT_LT(dialog->cancelButton()->x(), dialog->confirmButton()->x());
}

// The label's text is already cut to the limit before it is drawn, so the test can split it at the
// line breaks and count.
TEST_F(OverlayTest, QuestionShowsTwentyLinesAndNotTheTwentyFirst) {
  QStringList lines;
  for (int i = 1; i <= 21; ++i) lines.append(QStringLiteral("第%1行").arg(i));
  DialogUtil::showConfirmTextDialog(QStringLiteral("取消"), [] {}, lines.join(QLatin1Char('\n')), 296);
  const QStringList shown = layer_->topDialog()->questionLabel()->text().split(QLatin1Char('\n'));
  EXPECT_EQ(shown.size(), 20);
  EXPECT_EQ(shown.last(), QStringLiteral("第20行"));
  EXPECT_FALSE(shown.contains(QStringLiteral("第21行")));
}

TEST_F(OverlayTest, CloseDialogClosesOnlyTheTopmost) {
  DialogUtil::showConfirmTextDialog(QStringLiteral("取消"), [] {}, QStringLiteral("一"), 296);
  // Remembered while it is the top dialog, so that after the second one closes the same object,
  // not just an equal one, is found on top again.
  ConfirmDialog* lower = layer_->topDialog();
  DialogUtil::showConfirmTextDialog(QStringLiteral("取消"), [] {}, QStringLiteral("二"), 296);
  DialogUtil::closeDialog();
  EXPECT_EQ(layer_->topDialog(), lower);
}

// ---- keyboard under a modal layer ----

// A page with the controls a key can work on: a text field, a button and a window shortcut.
class KeyboardPage : public QWidget {
 public:
  // Each control leaves a trace when a key gets through to it. The shortcut has Qt's default
  // window context, so it would fire from anywhere in the active window, even with the focus in
  // another widget; holding the focus alone does not stop it.
  explicit KeyboardPage(QWidget* parent) : QWidget(parent), field(new QLineEdit(this)), button(new QPushButton(this)) {
    field->setGeometry(40, 120, 400, 48);
    button->setGeometry(40, 200, 200, 48);
    connect(button, &QPushButton::clicked, this, [this] { ++clicks; });
    connect(field, &QLineEdit::returnPressed, this, [this] { ++returns; });
    auto* save = new QShortcut(QKeySequence(Qt::CTRL | Qt::Key_S), this);
    connect(save, &QShortcut::activated, this, [this] { ++shortcuts; });
  }
  // Nothing resets the counters or the text, so one leaked key keeps this false for the rest of
  // the test.
  [[nodiscard]] bool untouched() const { return field->text().isEmpty() && clicks == 0 && returns == 0 && shortcuts == 0; }

  // Both controls are children of the page and are deleted with it.
  QLineEdit* field;
  QPushButton* button;
  int clicks = 0;
  int returns = 0;
  int shortcuts = 0;
};

// Lets one test body run against both kinds of covering layer through open() and close().
enum class Layer { loading, dialog };

struct KeyCase {
  const char* name;
  Qt::Key key;
  Qt::KeyboardModifiers modifiers;
};

// Between them these keys move the focus, press a button, submit or fill a text field and fire a
// window shortcut.
const KeyCase kKeys[] = {
    {"Tab", Qt::Key_Tab, Qt::NoModifier},
    {"Backtab", Qt::Key_Backtab, Qt::ShiftModifier},
    {"Space", Qt::Key_Space, Qt::NoModifier},
    {"Return", Qt::Key_Return, Qt::NoModifier},
    {"keypad Enter", Qt::Key_Enter, Qt::KeypadModifier},
    {"Escape", Qt::Key_Escape, Qt::NoModifier},
    {"letter", Qt::Key_A, Qt::NoModifier},
    {"window shortcut", Qt::Key_S, Qt::ControlModifier},
};

// Adds a page that reacts to keys and counters for the dialog's two answers. They start at zero in
// each test because GoogleTest builds a new fixture object every time.
class ModalKeyboardTest : public OverlayTest {
 protected:
  // The base setup comes first because it creates the window that the new page is put into.
  void SetUp() override {
    OverlayTest::SetUp();
    keys_ = new KeyboardPage(window_.get());
    keys_->setGeometry(window_->rect());
    // A child added to a window that is already visible stays hidden until shown, and a hidden
    // widget cannot take the focus.
    keys_->show();
    // Goes beneath the counting page. Keys follow the focus and not the stacking, so its controls
    // still receive them.
    keys_->lower();
    window_->activateWindow();
    ASSERT_TRUE(QTest::qWaitForWindowActive(window_.get()));
  }
  void open(Layer layer) {
    if (layer == Layer::loading) {
      ToastLoadingUtil::showLoading();
      return;
    }
    mirel::ConfirmDialogOptions options;
    options.onCancel = [this] { ++cancelled_; };  // keeps the dialog up: only the page is watched
    DialogUtil::showConfirmTextDialog(QStringLiteral("取消"), [this] { ++confirmed_; },
                                      QStringLiteral("是否确定关闭应用程序？"), 296, options);
  }
  // Closes the topmost dialog or the whole loading group, according to what open() put up.
  void close(Layer layer) {
    if (layer == Layer::loading) {
      ToastLoadingUtil::closeLoading();
    } else {
      DialogUtil::closeDialog();
    }
  }
  // Sent to the window, so the key passes through Qt's shortcut handling and then to the focus
  // widget, as a typed key would.
  void press(Qt::Key key, Qt::KeyboardModifiers modifiers = Qt::NoModifier) {
    QTest::keyClick(window_->windowHandle(), key, modifiers);
  }
  // Asks the window for its focus child, which gives an answer even while the window is not the
  // active one.
  [[nodiscard]] QWidget* focused() const { return window_->focusWidget(); }
  [[nodiscard]] bool focusInLayer() const {
    // In these tests a loading overlay, when there is one, lies above any dialog.
    QList<QWidget*> covering = layer_->entries(OverlayLayer::kLoadingGroup);
    if (covering.isEmpty()) covering = layer_->entries(OverlayLayer::kDialogGroup);
    // The last entry is taken as the topmost layer; with nothing covering the page the result is
    // false.
    QWidget* top = covering.isEmpty() ? nullptr : covering.last();
    return top && focused() && (focused() == top || top->isAncestorOf(focused()));
  }

  KeyboardPage* keys_ = nullptr;
  int confirmed_ = 0;
  int cancelled_ = 0;
};

// Runs two layers, two starting controls and eight keys, 32 rounds in all. Each round opens the
// layer, tries the key, closes the layer and expects the focus back on the control it started
// from.
TEST_F(ModalKeyboardTest, NoKeyReachesThePageBeneathAndTheFocusComesBackAfterwards) {
  for (Layer layer : {Layer::loading, Layer::dialog}) {
    for (QWidget* start : {static_cast<QWidget*>(keys_->field), static_cast<QWidget*>(keys_->button)}) {
      for (const KeyCase& k : kKeys) {
        SCOPED_TRACE(std::string(layer == Layer::loading ? "loading, " : "dialog, ") + start->metaObject()->className() +
                     ", " + k.name);
        start->setFocus(Qt::OtherFocusReason);
        ASSERT_EQ(focused(), start);
        open(layer);
        EXPECT_TRUE(focusInLayer()) << "the layer takes the focus";
        press(k.key, k.modifiers);
        // Pressed twice because the first press may move the focus inside the layer, and the
        // second then starts from another place. Two Tabs in a dialog, for instance, go all the
        // way round its two buttons.
        press(k.key, k.modifiers);
        EXPECT_TRUE(keys_->untouched());
        EXPECT_EQ(page_->keys, 0);
        EXPECT_TRUE(focusInLayer()) << "the focus stays in the layer";
        close(layer);
        // The overlay is really deleted before the focus is checked, as deleting a focused widget
        // could move the focus once more.
        flushDeletes();
        EXPECT_EQ(focused(), start) << "the focus goes back where the page had it";
      }
    }
  }
  // The layer gone, the same keys work on the page again.
  keys_->button->setFocus();
  // The counters stood at zero through all rounds, so exactly one click and one shortcut show that
  // the page gets its keys back.
  press(Qt::Key_Space);
  press(Qt::Key_S, Qt::ControlModifier);
  EXPECT_EQ(keys_->clicks, 1);
  EXPECT_EQ(keys_->shortcuts, 1);
}

TEST_F(ModalKeyboardTest, DialogButtonsAreTabbedBetweenAndPressedByKeys) {
  keys_->field->setFocus();
  open(Layer::dialog);
  ConfirmDialog* dialog = layer_->topDialog();
  QPushButton* cancel = dialog->cancelButton();
  QPushButton* confirm = dialog->confirmButton();
  EXPECT_EQ(focused(), confirm) << "the main answer has the focus first";
  EXPECT_TRUE(mirel::focusMarkShown(confirm)) << "and shows it";
  EXPECT_FALSE(mirel::focusMarkShown(cancel));

  struct Step {
    Qt::Key key;
    Qt::KeyboardModifiers modifiers;
    QPushButton* focusAfter;
    int confirmedAfter;
    int cancelledAfter;
  };
  const Step steps[] = {
      {Qt::Key_Return, Qt::NoModifier, confirm, 1, 0},  // Enter as it opens confirms
      {Qt::Key_Tab, Qt::NoModifier, cancel, 1, 0},
      {Qt::Key_Tab, Qt::NoModifier, confirm, 1, 0},  // round, not out to the page
      {Qt::Key_Backtab, Qt::ShiftModifier, cancel, 1, 0},
      {Qt::Key_Backtab, Qt::ShiftModifier, confirm, 1, 0},
      {Qt::Key_Space, Qt::NoModifier, confirm, 2, 0},
      {Qt::Key_Enter, Qt::KeypadModifier, confirm, 3, 0},
      {Qt::Key_Left, Qt::NoModifier, cancel, 3, 0},
      {Qt::Key_Return, Qt::NoModifier, cancel, 3, 1},
      {Qt::Key_Right, Qt::NoModifier, confirm, 3, 1},
      {Qt::Key_Escape, Qt::NoModifier, confirm, 3, 2},  // the left button's answer
  };
  int i = 0;
  for (const Step& step : steps) {
    SCOPED_TRACE(i++);
    press(step.key, step.modifiers);
    EXPECT_EQ(focused(), step.focusAfter);
    EXPECT_EQ(confirmed_, step.confirmedAfter);
    EXPECT_EQ(cancelled_, step.cancelledAfter);
  }
  EXPECT_TRUE(mirel::focusMarkShown(confirm));
  EXPECT_FALSE(mirel::focusMarkShown(cancel));
  EXPECT_TRUE(keys_->untouched());

  // A held Enter (auto-repeated presses) answers nothing.
  const int before = confirmed_;
  for (int i = 0; i < 3; ++i) {
    QKeyEvent repeat(QEvent::KeyPress, Qt::Key_Return, Qt::NoModifier, QString(), true);
    QCoreApplication::sendEvent(confirm, &repeat);
  }
  EXPECT_EQ(confirmed_, before);
}

// The pale button as drawn in the window: fill, corners and edge, whatever the focus.
struct ButtonLook {
  // Sampled at a quarter of the width, halfway down, which keeps clear of the label in the middle
  // of the button.
  QRgb centre;
  QRgb nearTop;     // 3 below the middle of the top edge: the fill, unless a gradient shades it
  QRgb nearBottom;  // 3 above the middle of the bottom edge
  QRgb topEdge;     // the middle of the top edge: a border or the focus ring would show here
  QRgb corner;      // the top-left pixel: the card behind a rounded corner
};

// Photographs the button as the window shows it and reads five pixels with the alpha removed. On a
// 120 by 40 button they are (30, 20), (30, 3), (30, 36), (60, 0) and (0, 0).
ButtonLook lookOf(QWidget* window, QPushButton* button) {
  // Lets pending focus changes and style updates take effect before the picture is taken.
  QCoreApplication::processEvents();
  const QImage shot = window->grab(QRect(button->mapTo(window, QPoint(0, 0)), button->size())).toImage();
  const int w = shot.width();
  const int h = shot.height();
  return {shot.pixel(w / 4, h / 2) & 0xFFFFFF, shot.pixel(w / 4, 3) & 0xFFFFFF, shot.pixel(w / 4, h - 4) & 0xFFFFFF,
          shot.pixel(w / 2, 0) & 0xFFFFFF, shot.pixel(0, 0) & 0xFFFFFF};
}

TEST_F(ModalKeyboardTest, ButtonsLookAsDesignedWithTheRingOnlyWhereTheFocusIs) {
  for (bool pageHadFocus : {true, false}) {
    SCOPED_TRACE(pageHadFocus);
    if (pageHadFocus) keys_->field->setFocus();
    open(Layer::dialog);
    QPushButton* cancel = layer_->topDialog()->cancelButton();
    QPushButton* confirm = layer_->topDialog()->confirmButton();
    ASSERT_EQ(focused(), confirm);
    const QRgb pale = mirel::tokens::kPaleBlue & 0xFFFFFF;
    const QRgb accent = mirel::tokens::kAccent & 0xFFFFFF;
    const QRgb white = mirel::tokens::kWhite & 0xFFFFFF;
    const QRgb ring = mirel::tokens::kFocusRing & 0xFFFFFF;

    // As the dialog opens: the main button filled and ringed, the pale one flat pale blue,
    // rounded, no border, no ring.
    ButtonLook look = lookOf(window_.get(), confirm);
    EXPECT_EQ(look.centre, accent);
    EXPECT_EQ(look.topEdge, ring) << "the focus shows where Enter goes";
    look = lookOf(window_.get(), cancel);
    EXPECT_EQ(look.centre, pale);
    EXPECT_EQ(look.nearTop, pale) << "no gradient";
    EXPECT_EQ(look.nearBottom, pale) << "no gradient";
    EXPECT_EQ(look.topEdge, pale) << "no border";
    EXPECT_EQ(look.corner, white) << "rounded corners";

    // Tabbed to: the same pale button with the ring at its edge; the main one loses it.
    press(Qt::Key_Tab);
    ASSERT_EQ(focused(), cancel);
    look = lookOf(window_.get(), cancel);
    EXPECT_EQ(look.centre, pale);
    EXPECT_EQ(look.nearTop, pale);
    EXPECT_EQ(look.topEdge, ring);
    EXPECT_EQ(look.corner, white);
    EXPECT_EQ(lookOf(window_.get(), confirm).topEdge, accent);

    // Without the focus: as designed again.
    press(Qt::Key_Tab);
    look = lookOf(window_.get(), cancel);
    EXPECT_EQ(look.centre, pale);
    EXPECT_EQ(look.topEdge, pale);
    EXPECT_EQ(look.corner, white);
    close(Layer::dialog);
    flushDeletes();
  }
}

// The field that asks for the focus while covered must not get it yet, but the request has to be
// remembered until the layer closes.
TEST_F(ModalKeyboardTest, PageChangeUnderTheLayerCannotTakeTheFocusOutOfIt) {
  for (Layer layer : {Layer::loading, Layer::dialog}) {
    SCOPED_TRACE(layer == Layer::loading ? "loading" : "dialog");
    keys_->button->setFocus();
    open(layer);
    // A new page arrives beneath and asks for the focus as it opens, as the login page does.
    auto* next = new QLineEdit(window_.get());
    next->setGeometry(40, 300, 400, 48);
    next->show();
    next->setFocus(Qt::OtherFocusReason);
    // Hides the page that held the focus when the layer opened, so handing the focus back to its
    // button would be wrong by now.
    keys_->hide();
    EXPECT_TRUE(focusInLayer());
    for (const KeyCase& k : kKeys) press(k.key, k.modifiers);
    // Plain digits would show up at once in the new field's text if it had taken the focus.
    for (char digit : std::string("13800000000")) QTest::keyClick(window_->windowHandle(), digit);
    EXPECT_TRUE(next->text().isEmpty());
    EXPECT_TRUE(focusInLayer());
    close(layer);
    flushDeletes();
    EXPECT_EQ(focused(), next) << "the new page gets the focus it asked for";
    // Deleted directly so the next round starts without it, and the first page is shown again
    // because its button must take the focus there.
    delete next;
    keys_->show();
  }
}

TEST_F(ModalKeyboardTest, ClosingALoadingOverlayGivesTheFocusBackToTheDialogBelow) {
  keys_->field->setFocus();
  open(Layer::dialog);
  press(Qt::Key_Tab);
  QPushButton* cancel = layer_->topDialog()->cancelButton();
  ASSERT_EQ(focused(), cancel);
  ToastLoadingUtil::showLoading();
  EXPECT_EQ(focused(), layer_->entries(OverlayLayer::kLoadingGroup).first());
  press(Qt::Key_Space);
  EXPECT_EQ(cancelled_, 0) << "the dialog is covered too";
  ToastLoadingUtil::closeLoading();
  EXPECT_EQ(focused(), cancel) << "back where the dialog had it, not on its first button";
  DialogUtil::closeDialog();
  EXPECT_EQ(focused(), keys_->field);
}

TEST_F(OverlayTest, AKeyedQuestionIsOpenOnlyOnceAtATime) {
  // Asks the same question with the given key; the key is the one thing that differs between the
  // calls.
  const auto ask = [](const QString& key) {
    mirel::ConfirmDialogOptions options;
    options.uniqueKey = key;
    DialogUtil::showConfirmTextDialog(QStringLiteral("取消"), [] {}, QStringLiteral("问题"), 296, options);
  };
  ask(QStringLiteral("close"));
  ask(QStringLiteral("close"));
  EXPECT_EQ(layer_->entries(OverlayLayer::kDialogGroup).size(), 1);
  ask(QStringLiteral("logout"));
  ask(QString());
  ask(QString());
  // One for the repeated key, one for the second key and two without a key make four.
  EXPECT_EQ(layer_->entries(OverlayLayer::kDialogGroup).size(), 4) << "other keys and unkeyed questions still open";
  while (DialogUtil::isDialogOpen()) DialogUtil::closeDialog();
  ask(QStringLiteral("close"));
  EXPECT_EQ(layer_->entries(OverlayLayer::kDialogGroup).size(), 1) << "asked again once answered";
}

// The two factories share one signature, so the same checks run on both through a function
// pointer.
TEST(CommonButtonsTest, BothFactoriesMakeFortyHighButtonsThatRunTheirHandler) {
  using Factory = QPushButton* (*)(std::function<void()>, const QString&, int, QWidget*);
  const Factory factories[] = {&mirel::CommonButtons::confirm, &mirel::CommonButtons::cancel};
  for (Factory make : factories) {
    int pressed = 0;
    // Made without a parent, so the pointer owns the button. The counter is declared earlier and
    // outlives the handler that refers to it.
    std::unique_ptr<QPushButton> button(make([&] { ++pressed; }, QStringLiteral("确认"), 132, nullptr));
    // The width is the one asked for; the height of 40 comes from the factory.
    EXPECT_EQ(button->size(), QSize(132, 40));
    EXPECT_EQ(button->text(), QStringLiteral("确认"));
    button->show();
    QTest::mouseClick(button.get(), Qt::LeftButton);
    EXPECT_EQ(pressed, 1);
  }
}

// ---- screens for review ----

TEST_F(OverlayTest, RendersEachOverlayForReview) {
  // With animation off, no overlay is photographed half way through a slide. TearDown() turns it
  // on again.
  Animation::setEnabled(false);
  QDir().mkpath(QStringLiteral(MIREL_SCREENS_DIR));
  // Writes the whole window to a PNG file. A failed assertion in here ends the lambda but not the
  // test, so the remaining screens are still attempted.
  const auto save = [&](const char* name) {
    QCoreApplication::processEvents();
    // Removes overlays closed before this picture, such as the toast that the current one
    // replaced.
    flushDeletes();
    const QString path = QStringLiteral(MIREL_SCREENS_DIR "/%1.png").arg(QLatin1String(name));
    const QImage image = window_->grab().toImage();
    ASSERT_FALSE(image.isNull());
    ASSERT_TRUE(image.save(path)) << path.toStdString();
  };
  const std::pair<ToastType, const char*> kinds[] = {{ToastType::success, "toast_success"},
                                                     {ToastType::warn, "toast_warn"},
                                                     {ToastType::error, "toast_error"},
                                                     {ToastType::info, "toast_info"}};
  for (const auto& [type, name] : kinds) {
    ToastLoadingUtil::showToast(QStringLiteral("这是一条%1提示").arg(QLatin1String(name)), type);
    QCoreApplication::processEvents();
    save(name);
  }
  ToastLoadingUtil::showToast(QString(QStringLiteral("很长的提示文字会在两行之后以省略号结束。")).repeated(6),
                              ToastType::warn);
  save("toast_long");
  // Clears the last toast, which would otherwise lie above the loading overlay in the next
  // picture.
  layer_->closeGroup(OverlayLayer::kDefaultGroup);

  ToastLoadingUtil::showLoading();
  save("loading");
  ToastLoadingUtil::closeLoading();

  DialogUtil::showConfirmTextDialog(QStringLiteral("取消"), [] {}, QStringLiteral("是否确定关闭应用程序？"), 296);
  save("confirm_dialog");
  // After a Tab the focused button shows its ring.
  QTest::keyClick(window_->windowHandle(), Qt::Key_Tab);
  save("confirm_dialog_keyboard");
  DialogUtil::closeDialog();
  mirel::ConfirmDialogOptions options;
  options.confirmText = QStringLiteral("去认证");
  DialogUtil::showConfirmTextDialog(QStringLiteral("我知道了"), [] {},
                                    QStringLiteral("您的账号尚未完成实名认证，完成实名认证后才能开启加速，请前往官网完成认证。"),
                                    296, options);
  save("confirm_dialog_long");
}

}  // namespace
