/*
 * Builds and paints the pieces around the program grid from plain widgets, layouts and painted
 * rounded rectangles. A ModeCard fixes the height of its description label once, in the
 * constructor, and leaves the label empty; each resize then wraps the kept full text to the new
 * width. Taps on the switch go straight to the callback given by the caller, who also gets the
 * switch picture to update. The panel and the tip bar paint only their background under their
 * children.
 */
#include "pages/proxy_setting/mode_card.h"

#include <QHBoxLayout>
#include <QLabel>
#include <QPainter>
#include <QVBoxLayout>

#include "pages/widgets/picture.h"
#include "pages/widgets/tap_detector.h"
#include "utils/style.h"
#include "utils/text_layout.h"

namespace mirel {
namespace {

// Used by the layout margins and again in resizeEvent to work out the description's width, so both
// must keep using the same value.
constexpr int kCardPaddingH = 20;
constexpr int kCardPaddingTop = 18;
constexpr int kCardPaddingBottom = 16;
constexpr int kCardRowGap = 12;  // between the icon row and the description
// The sample text measured in the constructor has this many lines; change the two together, or the
// label's height no longer fits the wrapped text.
constexpr int kDescriptionLines = 2;
constexpr int kModeCardRadius = 12;
constexpr int kCardIcon = 48;
constexpr QSize kSwitchSize{44, 24};
constexpr int kTipHeight = 40;
constexpr int kTipIcon = 20;
constexpr int kPanelRadius = 12;

}  // namespace

// `switchOut` is written without a check, so it must not be null. The switch starts with the off
// image and the card never changes it itself: showing the current mode is left to the holder of
// that pointer.
ModeCard::ModeCard(const QString& icon, const QString& title, const QString& description, Picture** switchOut,
                   std::function<void()> onSwitch) {
  setObjectName(QStringLiteral("modeCard"));
  setSizePolicy(QSizePolicy::Preferred, QSizePolicy::Fixed);
  auto* column = new QVBoxLayout(this);
  column->setContentsMargins(kCardPaddingH, kCardPaddingTop, kCardPaddingH, kCardPaddingBottom);
  column->setSpacing(kCardRowGap);
  auto* row = new QHBoxLayout;
  row->setSpacing(12);
  auto* iconPicture = new Picture(icon, QSize(kCardIcon, kCardIcon));
  iconPicture->setObjectName(QStringLiteral("modeCardIcon"));
  row->addWidget(iconPicture);
  QLabel* titleLabel =
      style::textLabel(title, {style::type::kTitle.withWeight(style::kWeightSemiBold), style::kTextDark});
  titleLabel->setObjectName(QStringLiteral("modeCardTitle"));
  row->addWidget(titleLabel);
  row->addStretch(1);
  auto* picture = new Picture(QStringLiteral("icon_switch_off.webp"), kSwitchSize);
  // Only the switch picture reacts; the rest of the card is inert.
  row->addWidget(new TapDetector(std::move(onSwitch), 0, picture));
  *switchOut = picture;
  column->addLayout(row);
  _description = style::textLabel(QString(), {style::type::kNote, style::kTextGrey});
  _description->setObjectName(QStringLiteral("modeCardDescription"));
  // The line breaks are put in by resizeEvent; wrapping by the label as well could break a line
  // again and overflow the fixed height.
  _description->setWordWrap(false);
  _description->setAlignment(Qt::AlignLeft | Qt::AlignTop);
  // Room for two lines as the label itself lays them out (its line height, not the font's
  // bare line spacing, which is less for Chinese text).
  _description->setText(QStringLiteral("国\n国"));
  // Applies the style and font first, since the size hint below would otherwise be measured with
  // the unpolished ones.
  _description->ensurePolished();
  _description->setFixedHeight(_description->sizeHint().height());
  _description->clear();
  // Kept whole, because the label holds only the wrapped and perhaps shortened text, from which a
  // wider card could not get the rest back.
  _text = description;
  column->addWidget(_description);
}

void ModeCard::paintEvent(QPaintEvent*) {
  QPainter p(this);
  p.setRenderHint(QPainter::Antialiasing);
  p.setPen(QPen(QColor::fromRgba(style::kBorderLightGrey), 1));
  p.setBrush(QColor::fromRgba(style::kWhite));
  // A pen one unit wide is centred on its path, so the half-unit inset keeps the outline inside
  // the widget instead of cutting half of it off.
  p.drawRoundedRect(QRectF(rect()).adjusted(0.5, 0.5, -0.5, -0.5), kModeCardRadius, kModeCardRadius);
}

void ModeCard::resizeEvent(QResizeEvent*) {
  // At most two lines, the second ending in an ellipsis when the text is longer.
  const int width = this->width() - 2 * kCardPaddingH;
  // Wraps from the full text every time. A card 300 wide gives 300 - 2 * 20 = 260 for each line.
  _description->setText(wrapLines(_text, _description->font(), width, kDescriptionLines, true).join(QLatin1Char('\n')));
}

void ProgramPanel::paintEvent(QPaintEvent*) {
  QPainter p(this);
  p.setRenderHint(QPainter::Antialiasing);
  p.setPen(Qt::NoPen);
  p.setBrush(QColor::fromRgba(style::kCardGrey));
  // There is no pen here, so the full rect can be filled without the inset the card's outline
  // needs.
  p.drawRoundedRect(rect(), kPanelRadius, kPanelRadius);
}

ReconnectTipBar::ReconnectTipBar() {
  setFixedHeight(kTipHeight);
  auto* row = new QHBoxLayout(this);
  row->setContentsMargins(16, 0, 16, 0);
  row->setSpacing(8);
  row->addWidget(new Picture(QStringLiteral("proxy_settings_tips.webp"), QSize(kTipIcon, kTipIcon)));
  row->addWidget(style::textLabel(QStringLiteral("更改代理设置后（包含应用程序的添加和删除）均需重新连接线路方可生效"),
                                  {style::type::kBody, style::kTextDarkGrey}));
  row->addStretch(1);
}

void ReconnectTipBar::paintEvent(QPaintEvent*) {
  QPainter p(this);
  p.setRenderHint(QPainter::Antialiasing);
  p.setPen(Qt::NoPen);
  p.setBrush(QColor::fromRgba(style::kTipBlue));
  p.drawRoundedRect(rect(), 8, 8);
}

}  // namespace mirel
