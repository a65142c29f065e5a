/*
 * Builds the two modal dialogs that answer an update check, one offering a newer version and one
 * saying there is none, and shows them in the window's overlay layer. UpdateDialogs::install
 * registers the prompts with VersionCheckerUtil; each prompt then creates a dialog under the
 * layer's host, adds it to the layer and gives it the keyboard. UpdateModalBase holds the shared
 * behaviour: scrim, centring, closing, and keeping pointer and keyboard input from the page
 * beneath. It uses _card without a null check, so a derived constructor must create the card
 * before the dialog gets events.
 */
#include "utils/version_checker_dialogs.h"

#include "pages/widgets/picture.h"
#include "pages/widgets/widget_style.h"
#include "utils/common_buttons.h"
#include "utils/logger.h"
#include "utils/overlay_layer.h"
#include "utils/pointer_input.h"
#include "utils/text_layout.h"
#include "webview/web_page.h"

#include <QApplication>
#include <QGraphicsDropShadowEffect>
#include <QHBoxLayout>
#include <QKeyEvent>
#include <QLabel>
#include <QMouseEvent>
#include <QPainter>
#include <QPainterPath>
#include <QPushButton>
#include <QTimer>
#include <QUrl>
#include <QVBoxLayout>

namespace mirel {
namespace {

constexpr int kSide = 24;  // inner space at the card's sides
constexpr int kUpdateRadius = 10;
constexpr int kNoUpdateRadius = 16;
constexpr int kUpdateButtonWidth = 127;
constexpr int kForcedButtonWidth = 120;
constexpr int kDoneButtonWidth = 120;
// Only the first lines can be shown; a huge text is cut before it is laid out.
constexpr qsizetype kMaxParagraphChars = 4000;

// Paints only the rounded shape, so the scrim shows through at the corners.
class Card : public QWidget {
 public:
  Card(int radius, QWidget* parent) : QWidget(parent), _radius(radius) {}

 protected:
  void paintEvent(QPaintEvent*) override {
    QPainter p(this);
    p.setRenderHint(QPainter::Antialiasing);
    QPainterPath path;
    path.addRoundedRect(QRectF(rect()), _radius, _radius);
    p.fillPath(path, QColor::fromRgba(style::kWhite));
  }

 private:
  int _radius;
};

QLabel* textLabel(const QString& text, int size, int weight, QRgb colour, Qt::Alignment alignment, QWidget* parent) {
  auto* label = new QLabel(parent);
  // Version and release notes come from the offer, so markup in them is shown as typed rather than
  // rendered.
  label->setTextFormat(Qt::PlainText);
  label->setFont(style::font(size, weight));
  label->setStyleSheet(QStringLiteral("color: %1;").arg(style::css(colour)));
  label->setAlignment(alignment);
  label->setText(text);
  return label;
}

// The first `maxLines` lines of `text` wrapped at `width`, without laying out the rest.
QString firstLines(const QString& text, const QFont& font, int width, int maxLines) {
  QStringList kept;
  qsizetype from = 0;
  // Empty text still passes once, since 0 <= 0, and yields one empty paragraph. The loop stops at
  // maxLines paragraphs even when more text follows.
  while (kept.size() < maxLines && from <= text.size()) {
    qsizetype end = text.indexOf(QLatin1Char('\n'), from);
    if (end < 0) end = text.size();
    kept.append(text.mid(from, qMin(end - from, kMaxParagraphChars)));
    // Steps over the line break. For "a\nb" the ends are 1 and 3, so from becomes 2 and then 4,
    // which is past the size of 3 and ends the loop.
    from = end + 1;
  }
  return wrapLines(kept.join(QLatin1Char('\n')), font, width, maxLines, false).join(QLatin1Char('\n'));
}

// Bounds what an address can add to a log line: 100 characters become the first 80 plus the
// ellipsis.
QString excerpt(const QString& text) {
  constexpr qsizetype kMax = 80;
  return text.size() <= kMax ? text : text.left(kMax) + QStringLiteral("…");
}

}  // namespace

// ---- the modal base ----

UpdateModalBase::UpdateModalBase(bool dismissible, bool cardClickCloses, QWidget* parent)
    : QWidget(parent), _dismissible(dismissible), _cardClickCloses(cardClickCloses) {
  setFocusPolicy(Qt::StrongFocus);
  setAttribute(Qt::WA_NoSystemBackground);
  // Keys aimed at widgets beneath are stopped here, whoever holds the keyboard.
  qApp->installEventFilter(this);
}

UpdateModalBase::~UpdateModalBase() { qApp->removeEventFilter(this); }

void UpdateModalBase::takeFocus() { setFocus(Qt::OtherFocusReason); }

void UpdateModalBase::dismiss() {
  // A dialog held by the layer has to leave through it, so that the layer's entries do not keep a
  // closed dialog. The code below serves a dialog that was never added or whose layer is gone.
  if (OverlayLayer* layer = OverlayLayer::current(); layer && layer->entries(UpdateDialogs::kGroup).contains(this)) {
    layer->remove(this);
    return;
  }
  hide();
  // Deletion waits for the event loop because dismiss runs inside this dialog's own event handlers
  // and button callbacks.
  deleteLater();
}

void UpdateModalBase::paintEvent(QPaintEvent*) {
  QPainter p(this);
  p.fillRect(rect(), QColor::fromRgba(tokens::kDialogScrim));
}

void UpdateModalBase::resizeEvent(QResizeEvent*) {
  // The card's size must be settled before it is used for centring. With a host 300 high and a
  // card 340 high, the top is at -20, so the overflow is shared by both edges.
  _card->adjustSize();
  _card->move((width() - _card->width()) / 2, (height() - _card->height()) / 2);
}

bool UpdateModalBase::event(QEvent* event) {
  switch (event->type()) {
    case QEvent::MouseButtonRelease: {
      // A click that reaches the barrier (beside the card, or on the card but not on a
      // button) closes the dialog when it may be dismissed; it never reaches the page.
      auto* mouse = static_cast<QMouseEvent*>(event);
      // Qt maps a mouse event passed up from a child into this widget's coordinates, so the
      // position compares directly with the card's geometry.
      const bool onCard = _card->geometry().contains(mouse->position().toPoint());
      // An optional update closes on a left click anywhere outside its buttons, the no-update
      // dialog only on a click beside the card, and a forced update on neither. Clicks that close
      // nothing are still accepted below.
      if (mouse->button() == Qt::LeftButton && _dismissible && (!onCard || _cardClickCloses)) dismiss();
      event->accept();
      return true;
    }
    // QWidget::event turns Tab into a focus change before keyPressEvent is called, so it has to be
    // caught here. Other keys go on to keyPressEvent through the base call at the end.
    case QEvent::KeyPress: {
      auto* key = static_cast<QKeyEvent*>(event);
      // Tab would move the keyboard to the page beneath: it stays here.
      if (key->key() == Qt::Key_Tab || key->key() == Qt::Key_Backtab) {
        event->accept();
        return true;
      }
      break;
    }
    // Accepting this makes Qt deliver the key as an ordinary KeyPress, which is how Escape still
    // reaches keyPressEvent.
    case QEvent::ShortcutOverride:
      // No shortcut of the window fires while the dialog holds the keyboard.
      event->accept();
      return true;
    default:
      if (isPointerInput(event->type())) {
        event->accept();
        return true;
      }
  }
  return QWidget::event(event);
}

void UpdateModalBase::keyPressEvent(QKeyEvent* event) {
  // Escape is the system back action; every other key is swallowed.
  if (event->key() == Qt::Key_Escape && _dismissible) dismiss();
  event->accept();
}

// Tells whether a widget of the same window lies under this dialog, by climbing to its ancestor
// directly below the host and comparing child order there.
bool UpdateModalBase::isBeneath(QWidget* widget) const {
  QWidget* host = parentWidget();
  if (!host || widget->window() != window()) return false;
  // The dialog's own buttons must keep their keys.
  if (widget == this || isAncestorOf(widget)) return false;
  QWidget* top = widget;
  while (top && top->parentWidget() != host) top = top->parentWidget();
  if (!top) return true;  // the window itself, or a widget outside the overlay host
  // Later siblings are drawn above (the overlay layer raises what it adds).
  const QObjectList& siblings = host->children();
  // With host children page, dialog, toast, a button in the page climbs to index 0, below the
  // dialog's 1, and counts as beneath. A widget in the toast climbs to 2 and keeps its input.
  return siblings.indexOf(top) < siblings.indexOf(this);
}

bool UpdateModalBase::eventFilter(QObject* watched, QEvent* event) {
  const QEvent::Type type = event->type();
  // The filter sits on the application and sees events of every object in it, so unrelated types
  // leave first.
  if (type != QEvent::KeyPress && type != QEvent::KeyRelease && type != QEvent::ShortcutOverride &&
      type != QEvent::FocusIn)
    return false;
  // A hidden dialog must not hold back the page's keys.
  if (!isVisible() || !watched->isWidgetType()) return false;
  auto* widget = static_cast<QWidget*>(watched);
  if (!isBeneath(widget)) return false;
  if (type == QEvent::FocusIn) {
    // The keyboard went beneath (for example when a dialog above closed): take it back.
    QTimer::singleShot(0, this, [this] {
      if (isVisible()) takeFocus();
    });
    return false;
  }
  event->accept();
  // The key that was aimed beneath is lost, not passed on to the dialog; only the following ones
  // arrive here.
  if (type == QEvent::KeyPress) takeFocus();
  return true;
}

// ---- the update dialog ----

UpdateDialog::UpdateDialog(const UpdateOffer& offer, QWidget* parent)
    : UpdateModalBase(!offer.forceUpdate, !offer.forceUpdate, parent), _url(offer.updateUrl) {
  setObjectName(QStringLiteral("updateDialog"));
  _card = new Card(kUpdateRadius, this);
  _card->setObjectName(QStringLiteral("updateCard"));
  _card->setFixedWidth(kCardWidth);
  auto* shadow = new QGraphicsDropShadowEffect(_card);
  shadow->setBlurRadius(24);
  shadow->setOffset(0, 4);
  shadow->setColor(QColor::fromRgba(style::kShadow));
  _card->setGraphicsEffect(shadow);
  // Width left for text between the side margins: a card 300 wide would leave 252.
  const int inner = kCardWidth - 2 * kSide;

  _title = textLabel(QStringLiteral("新版本上线啦!"), 18, style::kWeightSemiBold, style::kTextDark, Qt::AlignCenter, _card);

  const QFont versionFont = style::font(14);
  const QString versionText = QStringLiteral("最新版本：") + offer.newest.toString();
  // Version numbers have no length limit, so the line is elided to fit the card; the tooltip
  // carries up to 200 characters of it.
  _version = textLabel(QFontMetrics(versionFont).elidedText(versionText, Qt::ElideRight, inner), 14,
                       style::kWeightRegular, style::kTextDarkGrey, Qt::AlignCenter, _card);
  _version->setToolTip(versionText.left(200));

  // Line breaks are computed with this font, so its size has to stay equal to the 14 given to the
  // label.
  const QFont contentFont = style::font(14);
  _content = textLabel(firstLines(offer.updateContent, contentFont, inner, kMaxContentLines), 14,
                       style::kWeightRegular, style::kTextGrey, Qt::AlignLeft | Qt::AlignTop, _card);
  _content->setObjectName(QStringLiteral("updateContent"));
  _content->setFixedWidth(inner);

  auto* buttons = new QHBoxLayout;
  buttons->setContentsMargins(0, 0, 0, 0);
  buttons->setSpacing(0);
  // A forced update gets a single centred button and no way to postpone. The base class received
  // the same flag negated, so clicks and Escape do not close it either.
  if (offer.forceUpdate) {
    _update = CommonButtons::confirm([this] { _openDownload(); }, QStringLiteral("体验新版"), kForcedButtonWidth, _card);
    buttons->addStretch(1);
    buttons->addWidget(_update);
    buttons->addStretch(1);
  } else {
    _later = CommonButtons::cancel([this] { dismiss(); }, QStringLiteral("稍后再说"), kUpdateButtonWidth, _card);
    _update = CommonButtons::confirm([this] { _openDownload(); }, QStringLiteral("体验新版"), kUpdateButtonWidth, _card);
    buttons->addWidget(_later);
    buttons->addStretch(1);
    buttons->addWidget(_update);
  }

  auto* column = new QVBoxLayout(_card);
  column->setContentsMargins(kSide, kSide, kSide, kSide);
  column->setSpacing(0);
  column->addWidget(_title);
  column->addSpacing(8);
  column->addWidget(_version);
  column->addSpacing(16);
  column->addWidget(_content);
  column->addSpacing(24);
  column->addLayout(buttons);
  _card->adjustSize();
}

bool UpdateDialog::isOpenableDownloadUrl(const QString& url) {
  const QUrl address(url, QUrl::StrictMode);
  // An address without a scheme counts as relative and fails here, as does a local file address
  // with an empty host. Others, such as ftp, fail the scheme test below.
  if (!address.isValid() || address.isRelative() || address.host().isEmpty()) return false;
  const QString scheme = address.scheme().toLower();
  return scheme == QStringLiteral("http") || scheme == QStringLiteral("https");
}

void UpdateDialog::_openDownload() {
  // The dialog stays open: a forced update keeps it up until the application ends.
  if (_url.isEmpty()) return;
  // The address comes from the offer, so it is checked before openWebPage gets it. A rejected one
  // leaves the dialog open and only writes a warning.
  if (!isOpenableDownloadUrl(_url)) {
    log.warning(QStringLiteral("update address ignored, not an http or https URL: ") + excerpt(_url));
    return;
  }
  openWebPage(_url);
}

// ---- the no-update dialog ----

NoUpdateDialog::NoUpdateDialog(QWidget* parent) : UpdateModalBase(true, false, parent) {
  setObjectName(QStringLiteral("noUpdateDialog"));
  _card = new Card(kNoUpdateRadius, this);
  _card->setObjectName(QStringLiteral("noUpdateCard"));
  _card->setFixedWidth(kCardWidth);
  auto* shadow = new QGraphicsDropShadowEffect(_card);
  shadow->setBlurRadius(24);
  shadow->setOffset(0, 4);
  shadow->setColor(QColor::fromRgba(style::kShadow));
  _card->setGraphicsEffect(shadow);

  auto* column = new QVBoxLayout(_card);
  column->setContentsMargins(kSide, kSide, kSide, kSide);
  column->setSpacing(16);
  column->addWidget(textLabel(QStringLiteral("已更新到最新版本"), 16, style::kWeightSemiBold, style::kTextDark,
                              Qt::AlignCenter, _card));
  column->addWidget(new Picture(QStringLiteral("progress_success.webp"), QSize(96, 96), _card), 0, Qt::AlignHCenter);
  column->addWidget(textLabel(QStringLiteral("您已是最新版本,无需更新"), 14, style::kWeightRegular, style::kTextGrey,
                              Qt::AlignCenter, _card));
  // Besides this button, Escape and a click beside the card close the dialog.
  _done = CommonButtons::confirm([this] { dismiss(); }, QStringLiteral("完成"), kDoneButtonWidth, _card);
  column->addWidget(_done, 0, Qt::AlignHCenter);
  _card->adjustSize();
}

// ---- the prompts ----

namespace {

// The layer is used without a null check, so callers must have found one first. The group has to
// be the one dismiss searches, and focus is requested only after the dialog has joined the layer.
void present(UpdateModalBase* dialog) {
  OverlayLayer* layer = OverlayLayer::current();
  layer->add(dialog, UpdateDialogs::kGroup, true);
  dialog->takeFocus();
}

}  // namespace

void UpdateDialogs::showUpdateDialog(const UpdateOffer& offer) {
  OverlayLayer* layer = OverlayLayer::current();
  if (!layer) {
    log.warning(QStringLiteral("update dialog asked before the window exists"));
    return;
  }
  // The host becomes the Qt parent, which isBeneath relies on to compare the dialog with its
  // siblings.
  present(new UpdateDialog(offer, layer->host()));
}

void UpdateDialogs::showNoUpdateDialog() {
  OverlayLayer* layer = OverlayLayer::current();
  if (!layer) {
    log.warning(QStringLiteral("no-update dialog asked before the window exists"));
    return;
  }
  present(new NoUpdateDialog(layer->host()));
}

void UpdateDialogs::install() {
  // The static object lives until the program ends, so the registered pointer stays valid, and a
  // repeated call registers the same object again.
  static UpdateDialogs dialogs;
  VersionCheckerUtil::setPrompts(&dialogs);
}

}  // namespace mirel

// Kept in this object so that a program linking one widget does not pull in the others.
#include "moc_version_checker_dialogs.cpp"
