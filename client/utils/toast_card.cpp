/*
 * Draws a toast and takes it through its life with one slide animation and a single-shot timer.
 * The constructor wraps the text, fixes the size and parks the card at the start of its slide;
 * enter() starts timer and slide together, and the timer ends in dismiss(), which slides back from
 * wherever the card is. The end of a slide moves phase_ on, and after the way out gone() is
 * emitted. The card does not delete itself; that is left to whoever listens.
 */
#include "utils/toast_card.h"

#include <QEvent>
#include <QFontMetrics>
#include <QGraphicsDropShadowEffect>
#include <QMouseEvent>
#include <QPainter>
#include <QPainterPath>

#include <algorithm>

#include "pages/widgets/picture.h"
#include "utils/design_tokens.h"
#include "utils/text_layout.h"

namespace mirel {

QString toastIconPath(ToastType type) {
  // There is no default case, so a compiler can warn when a new kind lacks a picture.
  switch (type) {
    case ToastType::success: return QStringLiteral("toast_success.webp");
    case ToastType::warn: return QStringLiteral("toast_warn.webp");
    case ToastType::error: return QStringLiteral("toast_error.webp");
    case ToastType::info: return QStringLiteral("toast_info.webp");
  }
  return {};
}

namespace {
QFont toastFont(const QFont& base) {
  QFont f = base;
  f.setPixelSize(tokens::kFontToast);
  f.setWeight(QFont::Normal);
  return f;
}
}  // namespace

ToastCard::ToastCard(const QString& message, ToastType type, QWidget* host)
    // Decoded by the program's own WebP decoder: Qt's image readers have no WebP on Windows.
    : QWidget(host), type_(type), icon_(Picture::load(toastIconPath(type))) {
  setObjectName(QStringLiteral("toast"));
  // Must come before the wrapping and measuring below: paintEvent() draws with this same font, and
  // other metrics would make the text miss its space.
  setFont(toastFont(font()));
  lines_ = wrapLines(message, font(), tokens::kToastTextMaxWidth, tokens::kToastMaxLines, true);
  const QFontMetrics fm(font());
  int textWidth = 0;
  for (const QString& line : lines_) textWidth = std::max(textWidth, fm.horizontalAdvance(line));
  // Keeps the card at its greatest width even if a line measures wider than the wrap width.
  textWidth = std::min(textWidth, tokens::kToastTextMaxWidth);
  const int textHeight = static_cast<int>(lines_.size()) * fm.lineSpacing();
  const int w = 2 * tokens::kToastPaddingH + tokens::kToastIcon + tokens::kToastIconGap + textWidth;
  const int h = 2 * tokens::kToastPaddingV + std::max(tokens::kToastIcon, textHeight);
  // place() works in card heights, so the size has to be fixed before the first call to it.
  setFixedSize(w, h);

  auto* shadow = new QGraphicsDropShadowEffect(this);
  shadow->setBlurRadius(12);
  shadow->setOffset(0, 2);
  shadow->setColor(QColor::fromRgba(tokens::kShadow));
  setGraphicsEffect(shadow);

  shownTimer_.setSingleShot(true);
  shownTimer_.setTimerType(Qt::PreciseTimer);  // a coarse timer may fire up to 5 % early
  connect(&shownTimer_, &QTimer::timeout, this, &ToastCard::dismiss);
  connect(&slide_, &Animation::valueChanged, this, [this] { place(); });
  // Both slides use the same animation, so the phase tells which of them has ended.
  connect(&slide_, &Animation::finished, this, [this] {
    if (phase_ == Phase::entering) {
      phase_ = Phase::shown;
    } else if (phase_ == Phase::leaving) {
      phase_ = Phase::gone;
      emit gone();
    }
  });
  slide_.jumpTo(tokens::kToastSlideFrom);
  place();
}

void ToastCard::enter() {
  // Works once per card; a second call neither restarts the slide nor extends the display time.
  if (phase_ != Phase::idle) return;
  phase_ = Phase::entering;
  shownTimer_.start(tokens::kToastShown);
  slide_.start(tokens::kToastSlideFrom, tokens::kToastSlideTo, tokens::kToastSlide);
}

void ToastCard::dismiss() {
  if (phase_ == Phase::leaving || phase_ == Phase::gone) return;
  // After an early dismissal the timer has nothing left to do.
  shownTimer_.stop();
  phase_ = Phase::leaving;
  // The way back takes as long as the way in did so far (the full slide once shown).
  const double span = tokens::kToastSlideTo - tokens::kToastSlideFrom;
  // The share of the way in already covered, from 0 to 1 even if the animation overshoots. A card
  // dismissed halfway has 0.5 and leaves in half of kToastSlide; one still at its start gets a
  // duration of 0.
  const double done = std::clamp((slide_.value() - tokens::kToastSlideFrom) / span, 0.0, 1.0);
  const auto duration = std::chrono::milliseconds(
      static_cast<long long>(static_cast<double>(tokens::kToastSlide.count()) * done));
  slide_.start(slide_.value(), tokens::kToastSlideFrom, duration);
}

void ToastCard::place() {
  if (!parentWidget()) return;
  const int x = (parentWidget()->width() - width()) / 2;
  // A slide value of -1 on a card 50 pixels high gives y = -50, which puts it just above the
  // host's top edge.
  const int y = static_cast<int>(slide_.value() * height());
  move(x, y);
}

bool ToastCard::event(QEvent* event) {
  // The position depends on the host's width, so a new host means centring again.
  if (event->type() == QEvent::ParentChange) place();
  return QWidget::event(event);
}

void ToastCard::mousePressEvent(QMouseEvent* event) {
  // A click on the card does nothing, and does not reach the page either.
  event->accept();
}

void ToastCard::paintEvent(QPaintEvent*) {
  QPainter p(this);
  p.setRenderHint(QPainter::Antialiasing);
  QPainterPath card;
  // The one-pixel pen is centred on the path; half a pixel inwards keeps the border inside the
  // widget, where it is not cut off.
  card.addRoundedRect(QRectF(rect()).adjusted(0.5, 0.5, -0.5, -0.5), tokens::kToastRadius,
                      tokens::kToastRadius);
  p.fillPath(card, QColor::fromRgba(tokens::kWhite));
  p.setPen(QPen(QColor::fromRgba(tokens::kBorderLightGrey), 1));
  p.drawPath(card);

  const int iconTop = (height() - tokens::kToastIcon) / 2;
  const QRect iconRect(tokens::kToastPaddingH, iconTop, tokens::kToastIcon, tokens::kToastIcon);
  // Without a picture its space stays empty; the text keeps its place because it is positioned
  // from iconRect.
  if (!icon_.isNull()) {
    p.setRenderHint(QPainter::SmoothPixmapTransform);
    p.drawPixmap(iconRect, icon_);
  }

  const QFontMetrics fm(font());
  // QRect::right() is the last column inside the icon, so 1 is added to get past it: an icon 20
  // wide at 16 has right() 35 and ends at 36.
  const int textLeft = iconRect.right() + 1 + tokens::kToastIconGap;
  const int textHeight = static_cast<int>(lines_.size()) * fm.lineSpacing();
  int y = (height() - textHeight) / 2;
  p.setPen(QColor::fromRgba(tokens::kTextDarkGrey));
  for (const QString& line : lines_) {
    p.drawText(QRect(textLeft, y, width() - textLeft - tokens::kToastPaddingH, fm.lineSpacing()),
               Qt::AlignLeft | Qt::AlignVCenter, line);
    y += fm.lineSpacing();
  }
}

}  // namespace mirel
