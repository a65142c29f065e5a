#include "pages/widgets/version_checker_dialogs.h"

#include "pages/widgets/common_caption_bar.h"
#include "pages/widgets/tap_detector.h"
#include "pages/widgets/picture.h"
#include "utils/design_tokens.h"
#include "utils/style.h"
#include "utils/common_buttons.h"
#include "utils/display_text.h"
#include "utils/logger.h"
#include "utils/overlay_layer.h"
#include "utils/pointer_input.h"
#include "utils/text_layout.h"
#include "webview/web_page.h"

#include <QGraphicsDropShadowEffect>
#include <QHBoxLayout>
#include <QKeyEvent>
#include <QLabel>
#include <QMouseEvent>
#include <QPainter>
#include <QPainterPath>
#include <QPushButton>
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

class DialogCard : public QWidget {
 public:
  DialogCard(int radius, QWidget* parent) : QWidget(parent), _radius(radius) {}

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

// A white card of `width` with rounded corners and a soft shadow.
DialogCard* makeCard(int radius, int width, const char* name, QWidget* parent) {
  auto* card = new DialogCard(radius, parent);
  card->setObjectName(QString::fromLatin1(name));
  card->setFixedWidth(width);
  auto* shadow = new QGraphicsDropShadowEffect(card);
  shadow->setBlurRadius(24);
  shadow->setOffset(0, 4);
  shadow->setColor(QColor::fromRgba(style::kShadow));
  card->setGraphicsEffect(shadow);
  return card;
}

// The first `maxLines` lines of `text` wrapped at `width`, without laying out the rest.
QString firstLines(const QString& text, const QFont& font, int width, int maxLines) {
  QStringList kept;
  qsizetype from = 0;
  while (kept.size() < maxLines && from <= text.size()) {
    qsizetype end = text.indexOf(QLatin1Char('\n'), from);
    if (end < 0) end = text.size();
    // The service's lines: each one shown as it reads, no control or bidi character in it.
    kept.append(display::line(QStringView(text).mid(from, qMin(end - from, kMaxParagraphChars))));
    from = end + 1;
  }
  return wrapLines(kept.join(QLatin1Char('\n')), font, width, maxLines, false).join(QLatin1Char('\n'));
}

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
}

void UpdateModalBase::dismiss() {
  if (OverlayLayer* layer = OverlayLayer::current(); layer && layer->entries(UpdateDialogs::kGroup).contains(this)) {
    layer->remove(this);
    return;
  }
  hide();
  deleteLater();
}

void UpdateModalBase::paintEvent(QPaintEvent*) {
  QPainter p(this);
  p.fillRect(rect(), QColor::fromRgba(tokens::kDialogScrim));
}

void UpdateModalBase::resizeEvent(QResizeEvent*) {
  _card->adjustSize();
  _card->move((width() - _card->width()) / 2, (height() - _card->height()) / 2);
  _uncoverWindowButtons();
}

void UpdateModalBase::showEvent(QShowEvent* event) {
  QWidget::showEvent(event);
  _uncoverWindowButtons();
}

void UpdateModalBase::_uncoverWindowButtons() {
  if (_dismissible) return;
  // Outside the mask neither the scrim is drawn nor the pointer caught: clicks there reach
  // the buttons beneath. Keys stay held by the overlay layer all the same.
  QRegion covered(rect());
  for (CommonCaptionBar* bar : window()->findChildren<CommonCaptionBar*>()) {
    if (!bar->isVisible()) continue;
    for (QWidget* button : {static_cast<QWidget*>(bar->minimizeButton()), static_cast<QWidget*>(bar->closeButton())})
      if (button) covered -= QRect(mapFrom(window(), button->mapTo(window(), QPoint(0, 0))), button->size());
  }
  if (covered == QRegion(rect())) {
    clearMask();
  } else {
    setMask(covered);
  }
}

bool UpdateModalBase::event(QEvent* event) {
  if (event->type() == QEvent::MouseButtonRelease) {
    // A click that reaches the barrier (beside the card, or on the card but not on a
    // button) closes the dialog when it may be dismissed; it never reaches the page.
    auto* mouse = static_cast<QMouseEvent*>(event);
    const bool onCard = _card->geometry().contains(mouse->position().toPoint());
    if (mouse->button() == Qt::LeftButton && _dismissible && (!onCard || _cardClickCloses)) dismiss();
    event->accept();
    return true;
  }
  if (isPointerInput(event->type())) {
    event->accept();
    return true;
  }
  return QWidget::event(event);
}

bool UpdateModalBase::focusNextPrevChild(bool next) {
  // Tab and Backtab go round the dialog's buttons and never leave the dialog.
  if (_buttons.isEmpty()) return true;
  const qsizetype at = _buttons.indexOf(qobject_cast<QPushButton*>(window()->focusWidget()));
  const qsizetype count = _buttons.size();
  const qsizetype to = at < 0 ? (next ? 0 : count - 1) : (at + (next ? 1 : count - 1)) % count;
  _buttons[to]->setFocus(next ? Qt::TabFocusReason : Qt::BacktabFocusReason);
  return true;
}

void UpdateModalBase::keyPressEvent(QKeyEvent* event) {
  // Escape is the system back action; the arrows move like Tab; every other key stays here.
  if (event->key() == Qt::Key_Escape && _dismissible) dismiss();
  if (event->modifiers() == Qt::NoModifier || event->modifiers() == Qt::KeypadModifier) {
    if (event->key() == Qt::Key_Left) focusNextPrevChild(false);
    if (event->key() == Qt::Key_Right) focusNextPrevChild(true);
  }
  event->accept();
}

void UpdateModalBase::keyReleaseEvent(QKeyEvent* event) { event->accept(); }

// ---- the update dialog ----

UpdateDialog::UpdateDialog(const UpdateOffer& offer, QWidget* parent)
    : UpdateModalBase(!offer.forceUpdate, !offer.forceUpdate, parent), _url(offer.updateUrl) {
  setObjectName(QStringLiteral("updateDialog"));
  _card = makeCard(kUpdateRadius, kCardWidth, "updateCard", this);
  const int inner = kCardWidth - 2 * kSide;

  _title = style::textLabel(QStringLiteral("新版本上线啦!"),
                            {style::type::kTitle.withWeight(style::kWeightSemiBold), style::kTextDark, Qt::AlignCenter}, _card);

  const QFont versionFont = style::font(14);
  const QString versionText = QStringLiteral("最新版本：") + offer.newest.toString();
  _version = style::textLabel(QFontMetrics(versionFont).elidedText(versionText, Qt::ElideRight, inner),
                              {style::type::kBody, style::kTextDarkGrey, Qt::AlignCenter}, _card);
  _version->setToolTip(display::tooltip(versionText.left(200)));

  const QFont contentFont = style::font(14);
  _content = style::textLabel(firstLines(offer.updateContent, contentFont, inner, kMaxContentLines),
                              {style::type::kBody, style::kTextGrey, Qt::AlignLeft | Qt::AlignTop}, _card);
  _content->setObjectName(QStringLiteral("updateContent"));
  _content->setFixedWidth(inner);

  auto* buttons = new QHBoxLayout;
  buttons->setContentsMargins(0, 0, 0, 0);
  buttons->setSpacing(0);
  if (offer.forceUpdate) {
    _update = CommonButtons::confirm([this] { _openDownload(); }, QStringLiteral("体验新版"), kForcedButtonWidth, _card);
    buttons->addStretch(1);
    buttons->addWidget(_update);
    buttons->addStretch(1);
    _buttons = {_update};
  } else {
    _later = CommonButtons::cancel([this] { dismiss(); }, QStringLiteral("稍后再说"), kUpdateButtonWidth, _card);
    _update = CommonButtons::confirm([this] { _openDownload(); }, QStringLiteral("体验新版"), kUpdateButtonWidth, _card);
    buttons->addWidget(_later);
    buttons->addStretch(1);
    buttons->addWidget(_update);
    _buttons = {_later, _update};
  }

  // What an address that cannot be opened leaves the user: words instead of a dead button.
  _notice = style::textLabel(QStringLiteral("下载地址无法打开，请到官网下载新版"),
                             {style::type::kBody, style::kRequiredRed, Qt::AlignCenter}, _card);
  _notice->setObjectName(QStringLiteral("updateNotice"));
  _notice->setWordWrap(true);
  _notice->setFixedWidth(inner);
  _notice->hide();

  auto* column = new QVBoxLayout(_card);
  column->setContentsMargins(kSide, kSide, kSide, kSide);
  column->setSpacing(0);
  column->addWidget(_title);
  column->addSpacing(8);
  column->addWidget(_version);
  column->addSpacing(16);
  column->addWidget(_content);
  column->addSpacing(24);
  column->addWidget(_notice);
  column->addLayout(buttons);
  _card->adjustSize();
}

bool UpdateDialog::isOpenableDownloadUrl(const QString& url) {
  const QUrl address(url, QUrl::StrictMode);
  if (!address.isValid() || address.isRelative() || address.host().isEmpty()) return false;
  const QString scheme = address.scheme().toLower();
  return scheme == QStringLiteral("http") || scheme == QStringLiteral("https");
}

void UpdateDialog::_openDownload() {
  // The dialog stays open: a forced update keeps it up until the application ends.
  if (!_url.isEmpty() && isOpenableDownloadUrl(_url)) {
    openWebPage(_url);
    return;
  }
  if (!_url.isEmpty()) log.warning(QStringLiteral("update address ignored, not an http or https URL: ") + excerpt(_url));
  if (_notice->isVisible()) return;
  _notice->show();
  // The notice takes its room above the buttons; the card grows around it.
  if (auto* column = qobject_cast<QVBoxLayout*>(_card->layout())) column->insertSpacing(column->indexOf(_notice) + 1, 16);
  _card->adjustSize();
  _card->move((width() - _card->width()) / 2, (height() - _card->height()) / 2);
}

// ---- the no-update dialog ----

NoUpdateDialog::NoUpdateDialog(QWidget* parent) : UpdateModalBase(true, false, parent) {
  setObjectName(QStringLiteral("noUpdateDialog"));
  _card = makeCard(kNoUpdateRadius, kCardWidth, "noUpdateCard", this);

  auto* column = new QVBoxLayout(_card);
  column->setContentsMargins(kSide, kSide, kSide, kSide);
  column->setSpacing(16);
  column->addWidget(style::textLabel(QStringLiteral("已更新到最新版本"),
                                     {style::type::kLead.withWeight(style::kWeightSemiBold), style::kTextDark, Qt::AlignCenter},
                                     _card));
  column->addWidget(new Picture(QStringLiteral("progress_success.webp"), QSize(96, 96), _card), 0, Qt::AlignHCenter);
  column->addWidget(style::textLabel(QStringLiteral("您已是最新版本,无需更新"),
                                     {style::type::kBody, style::kTextGrey, Qt::AlignCenter}, _card));
  _done = CommonButtons::confirm([this] { dismiss(); }, QStringLiteral("完成"), kDoneButtonWidth, _card);
  column->addWidget(_done, 0, Qt::AlignHCenter);
  _buttons = {_done};
  // The dialog opens with the keyboard on "完成": Enter or Space closes it.
  setFocusProxy(_done);
  _card->adjustSize();
}

// ---- the prompts ----

namespace {

// A full-window entry: the layer makes it modal and gives it the keyboard.
void present(UpdateModalBase* dialog) { OverlayLayer::current()->add(dialog, UpdateDialogs::kGroup, true); }

}  // namespace

void UpdateDialogs::showUpdateDialog(const UpdateOffer& offer) {
  OverlayLayer* layer = OverlayLayer::current();
  if (!layer) {
    log.warning(QStringLiteral("update dialog asked before the window exists"));
    return;
  }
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
  static UpdateDialogs dialogs;
  VersionCheckerUtil::setPrompts(&dialogs);
}

}  // namespace mirel

// Kept in this object so that a program linking one widget does not pull in the others.
#include "moc_version_checker_dialogs.cpp"
