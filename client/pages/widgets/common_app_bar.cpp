/*
 * Lays out and paints a fixed-height bar with a back button at the left and a title centred over
 * the full width. The full title is kept apart from the label's text, so each resize cuts it
 * afresh from the original and not from an already shortened one.
 */
#include "pages/widgets/common_app_bar.h"

#include "binding/service_locator.h"
#include "pages/widgets/picture.h"
#include "pages/widgets/tap_detector.h"
#include "utils/style.h"
#include "routes/navigator.h"
#include "utils/display_text.h"

#include <QFontMetrics>
#include <QLabel>
#include <QPainter>

namespace mirel {

CommonAppBar::CommonAppBar(const QString& title, QWidget* parent) : QWidget(parent), _title(title) {
  setFixedHeight(kHeight);
  setAttribute(Qt::WA_StyledBackground, false);

  // Leaving the page hands "back" to whoever opened it; the navigator pops it.
  _back = new TapDetector(
      [] {
        if (auto* navigator = ServiceLocator::find<Navigator>()) navigator->back();
      },
      kBackMargin, new Picture(QStringLiteral("icon_nav_back.webp"), QSize(24, 24)), this);
  _back->move(0, (kHeight - _back->sizeHint().height()) / 2);

  _titleLabel = new QLabel(this);
  _titleLabel->setFont(style::font(16, style::kWeightMedium));
  _titleLabel->setStyleSheet(QStringLiteral("color: %1;").arg(style::css(style::kTextDark)));
  _titleLabel->setAlignment(Qt::AlignCenter);
  // Without this QLabel guesses the format, and a title containing tags could be shown as rich
  // text.
  _titleLabel->setTextFormat(Qt::PlainText);
  _titleLabel->setToolTip(display::tooltip(title));
  _layoutTitle();
}

void CommonAppBar::_layoutTitle() {
  const QFontMetrics metrics(_titleLabel->font());
  const QString shown = metrics.elidedText(_title, Qt::ElideRight, kTitleMaxWidth);
  _titleLabel->setText(shown);
  // The label is only as wide as its text plus 2 spare pixels, up to 295. Text 100 wide gives 102,
  // which in a bar 1280 wide starts at (1280 - 102) / 2 = 589.
  const int width = qMin(kTitleMaxWidth, metrics.horizontalAdvance(shown) + 2);
  _titleLabel->setFixedSize(width, metrics.height());
  _titleLabel->move((this->width() - width) / 2, (kHeight - metrics.height()) / 2);
}

void CommonAppBar::resizeEvent(QResizeEvent*) { _layoutTitle(); }

void CommonAppBar::paintEvent(QPaintEvent*) {
  QPainter p(this);
  p.fillRect(rect(), QColor::fromRgba(style::kWhite));
  p.fillRect(QRect(0, height() - 1, width(), 1), QColor::fromRgba(style::kBorderLightGrey));
}

}  // namespace mirel

// Kept in this object so that a program linking one widget does not pull in the others.
#include "moc_common_app_bar.cpp"
