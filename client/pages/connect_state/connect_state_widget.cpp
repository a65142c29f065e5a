#include "pages/connect_state/connect_state_widget.h"

#include <QEvent>
#include <QFontMetricsF>
#include <QHBoxLayout>
#include <QLinearGradient>
#include <QPaintEvent>
#include <QPainter>
#include <QPainterPath>
#include <QVBoxLayout>

#include "binding/service_locator.h"
#include "pages/connect_state/connect_status_ball.h"
#include "pages/connect_state/connection_checks.h"
#include "pages/main/main_controller.h"
#include "pages/widgets/elided_label.h"
#include "pages/widgets/scaled_picture.h"
#include "pages/widgets/tap_detector.h"
#include "utils/design_tokens.h"
#include "utils/style.h"
#include "services/accelerate_service.h"
#include "utils/date_util.h"
#include "utils/display_text.h"

#include <cmath>

namespace mirel {
namespace {

constexpr int kSideMargin = 24;
constexpr int kDesignWidth = 530;
constexpr int kCardInset = 65;  // from each side of the panel
constexpr int kCardPadding = 20;
constexpr int kCardRadius = 16;
constexpr int kButtonHeight = 48;
constexpr int kButtonRadius = 12;

const QString kBackground = QStringLiteral("connect_state_background.webp");

// A soft shadow around a rounded rectangle, drawn as a few widening, fading outlines: cheap
// enough to repaint with the panel, unlike a blur effect.
void paintSoftShadow(QPainter& p, const QRectF& rect, double radius, QRgb color, int spread, QPointF offset) {
  p.save();
  p.setPen(Qt::NoPen);
  const QColor base = QColor::fromRgba(color);
  // The widest outline comes first and all of them overlap under the shape. With a spread of 8 the
  // weights run from 1/9 to 8/9 and sum to 4; times 2/8 that makes 1, the full alpha of the
  // colour.
  for (int i = spread; i >= 1; --i) {
    QColor c = base;
    // Fading outwards; the layers add up to about the colour's own alpha under the shape.
    c.setAlphaF(base.alphaF() * (1.0 - double(i) / double(spread + 1)) * 2.0 / double(spread));
    p.setBrush(c);
    // The radius grows with the outline, which keeps the corners concentric.
    p.drawRoundedRect(rect.translated(offset).adjusted(-i, -i, i, i), radius + i, radius + i);
  }
  p.restore();
}

template <class Label = QLabel>
Label* makeLabel(const QFont& font, QRgb color, QWidget* parent) {
  auto* label = new Label(parent);
  // Some labels show text from the service; as plain text, any markup in it is displayed and not
  // interpreted.
  label->setTextFormat(Qt::PlainText);
  label->setFont(font);
  label->setStyleSheet(QStringLiteral("color: %1; background: transparent;").arg(style::css(color)));
  return label;
}

// The line card: white, rounded, a 1-wide light-grey border; the button's shadow is painted
// here, under the button.
class LineCard : public QWidget {
 public:
  // Takes the address of the owner's pointer because the card is built before the face exists. The
  // pointer is read afresh at each paint and may still be null then.
  LineCard(AccelerateFace* const* face, QWidget* parent) : QWidget(parent), _face(face) {}

 protected:
  void paintEvent(QPaintEvent*) override {
    QPainter p(this);
    p.setRenderHint(QPainter::Antialiasing);
    const QRectF r = QRectF(rect()).adjusted(0.5, 0.5, -0.5, -0.5);
    p.setPen(QPen(QColor::fromRgba(style::kBorderLightGrey), 1));
    p.setBrush(QColor::fromRgba(style::kWhite));
    p.drawRoundedRect(r, kCardRadius, kCardRadius);
    AccelerateFace* face = *_face;
    if (face && !face->isGradient()) {
      const QRectF button(face->mapTo(this, QPoint(0, 0)), face->size());
      paintSoftShadow(p, button, kButtonRadius, style::kAccentShadow, 8, QPointF(0, 4));
    }
  }

 private:
  AccelerateFace* const* _face;
};

}  // namespace

// ----- SpacedText -----

SpacedText::SpacedText(QFont font, QRgb color, double lineHeight, QWidget* parent)
    : QWidget(parent), _color(color), _lineHeight(lineHeight) {
  setFont(font);
  setAttribute(Qt::WA_TranslucentBackground);
  setSizePolicy(QSizePolicy::Preferred, QSizePolicy::Fixed);
}

void SpacedText::setText(const QString& text) {
  if (text == _text) return;
  _text = text;
  // The height hint depends on the number of lines and the vertical policy is Fixed, so the layout
  // has to ask again.
  updateGeometry();
  update();
}

QSize SpacedText::sizeHint() const {
  const QStringList lines = _text.split(QLatin1Char('\n'));
  const QFontMetricsF metrics(font());
  double width = 0;
  for (const QString& line : lines) width = std::max(width, metrics.horizontalAdvance(line));
  // pixelSize is -1 for a font sized in points, so the font must be sized in pixels. A 12-pixel
  // font with a factor of 1.8 gives 21.6 per line; two lines make 43.2, rounded up to 44.
  const double lineBox = font().pixelSize() * _lineHeight;
  return QSize(std::min(int(std::ceil(width)), maximumWidth()), int(std::ceil(lineBox * double(lines.size()))));
}

// A minimum width of zero lets the layout make the widget narrower than its text, which paintEvent
// then elides; the height is not given up.
QSize SpacedText::minimumSizeHint() const { return {0, sizeHint().height()}; }

void SpacedText::paintEvent(QPaintEvent*) {
  QPainter p(this);
  p.setRenderHint(QPainter::TextAntialiasing);
  p.setPen(QColor::fromRgba(_color));
  // Must match the line box in sizeHint, or the lines would not fit the height reserved for them.
  const double lineBox = font().pixelSize() * _lineHeight;
  double y = 0;
  const QFontMetrics metrics(font());
  for (const QString& line : _text.split(QLatin1Char('\n'))) {
    // A line that does not fit ends in "…" instead of being clipped at both sides.
    p.drawText(QRectF(0, y, width(), lineBox), Qt::AlignCenter, metrics.elidedText(line, Qt::ElideRight, width()));
    y += lineBox;
  }
}

// ----- AccelerateFace -----

AccelerateFace::AccelerateFace(QWidget* parent) : QWidget(parent) {
  setAttribute(Qt::WA_TranslucentBackground);
  setFont(style::font(tokens::kFontButton, style::kWeightSemiBold));
  setFixedHeight(kButtonHeight);
}

void AccelerateFace::setState(ConnectState state) {
  if (state == _state) return;
  _state = state;
  update();
  if (parentWidget()) parentWidget()->update();  // the card paints the shadow
}

QString AccelerateFace::label() const {
  // Every state other than disconnected offers to stop, the same split that isGradient makes.
  return _state == ConnectState::disconnected ? QStringLiteral("开启加速") : QStringLiteral("停止加速");
}

void AccelerateFace::paintEvent(QPaintEvent*) {
  QPainter p(this);
  p.setRenderHint(QPainter::Antialiasing);
  p.setRenderHint(QPainter::TextAntialiasing);
  p.setPen(Qt::NoPen);
  if (isGradient()) {
    QLinearGradient gradient(0, 0, width(), 0);
    gradient.setColorAt(0.0, QColor::fromRgba(tokens::kAccent));
    gradient.setColorAt(0.53, QColor::fromRgba(style::kCyan));
    gradient.setColorAt(1.0, QColor::fromRgba(tokens::kAccent));
    p.setBrush(gradient);
  } else {
    p.setBrush(QColor::fromRgba(tokens::kAccent));
  }
  p.drawRoundedRect(QRectF(rect()), kButtonRadius, kButtonRadius);
  p.setPen(QColor::fromRgba(style::kWhite));
  p.drawText(rect(), Qt::AlignCenter, label());
}

// ----- ConnectStateWidget -----

QString ConnectStateWidget::addressLine(const QString& region, const QString& address) {
  // Two lines, whatever the service answers: its fields hold no line break of their own.
  return QStringLiteral("本地线路信息 ") + display::isolated(region) + QStringLiteral(" ") + display::isolated(address) +
         QStringLiteral(" \n所有线路资源仅支持在非中国大陆环境下使用！");
}

PictureRequest ConnectStateWidget::backgroundAhead(QSize size, qreal dpr) {
  // The pixels paintEvent() asks decodeCoverTopCentre() for.
  return {kBackground, QSize(int(std::ceil(size.width() * dpr)), int(std::ceil(size.height() * dpr))), true};
}

ConnectStateWidget::ConnectStateWidget(QWidget* parent) : QWidget(parent), _main(MainController::find()) {
  setAttribute(Qt::WA_OpaquePaintEvent);
  auto* column = new QVBoxLayout(this);
  column->setContentsMargins(kSideMargin, 0, kSideMargin, 0);
  column->setSpacing(0);

  _ball = new ConnectStatusBall(this);
  column->addWidget(_ball, 0, Qt::AlignTop);
  column->addStretch(1);

  // The card, narrower than the panel.
  _face = nullptr;
  auto* card = new LineCard(&_face, this);
  _card = card;
  auto* cardColumn = new QVBoxLayout(card);
  cardColumn->setContentsMargins(kCardPadding, kCardPadding, kCardPadding, 0);
  cardColumn->setSpacing(0);

  // The line's fields come from the service: one line each, cut to the card's width.
  _title = makeLabel<ElidedLabel>(style::font(18, style::kWeightSemiBold), style::kTextDark, card);
  _subtitle = makeLabel<ElidedLabel>(style::font(14), style::kTextGrey, card);
  cardColumn->addWidget(_title);
  cardColumn->addSpacing(4);
  cardColumn->addWidget(_subtitle);

  cardColumn->addSpacing(12);
  auto* divider = new QWidget(card);
  divider->setFixedHeight(1);
  divider->setStyleSheet(QStringLiteral("background: %1;").arg(style::css(style::kBorderLightGrey)));
  cardColumn->addWidget(divider);
  cardColumn->addSpacing(12);

  auto addRow = [&](const QString& name) {
    auto* row = new QHBoxLayout;
    row->setContentsMargins(0, 0, 0, 0);
    row->addWidget(makeLabel(style::font(14, style::kWeightSemiBold), style::kTextDark, card));
    static_cast<QLabel*>(row->itemAt(0)->widget())->setText(name);
    row->addStretch(1);
    QLabel* value = makeLabel(style::font(13), style::kTextGrey, card);
    row->addWidget(value);
    cardColumn->addLayout(row);
    return value;
  };
  _type = addRow(QStringLiteral("线路类型"));
  cardColumn->addSpacing(12);
  _expiry = addRow(QStringLiteral("到期时间"));
  cardColumn->addSpacing(16);

  _face = new AccelerateFace;
  // Sized for the panel's designed width; resizeEvent follows the real one.
  card->setFixedWidth(kDesignWidth - 2 * kCardInset);
  _face->setFixedWidth(kDesignWidth - 2 * kCardInset - 2 * kCardPadding);
  _button = new TapDetector([this] { _onAccelerate(); }, 0, _face, card);
  cardColumn->addWidget(_button);
  cardColumn->addSpacing(16);

  column->addWidget(card, 0, Qt::AlignHCenter);
  card->installEventFilter(this);
  column->addSpacing(16);
  _address = new SpacedText(style::font(12), style::kTextGrey, 1.8, this);
  column->addWidget(_address);
  column->addSpacing(16);

  if (_main) {
    connect(_main, &MainController::selectedLineChanged, this, &ConnectStateWidget::_renderLine);
    connect(_main, &MainController::linesChanged, this, &ConnectStateWidget::_renderLine);
    connect(_main, &MainController::ipAddressChanged, this, &ConnectStateWidget::_renderAddress);
    connect(_main, &MainController::ipRegionChanged, this, &ConnectStateWidget::_renderAddress);
  }
  ConnectState state = ConnectState::disconnected;
  if (auto* service = ServiceLocator::find<AccelerateService>()) {
    state = service->connectState();
    connect(service, &AccelerateService::connectStateChanged, this, &ConnectStateWidget::_renderState);
  }
  _renderLine();
  _renderAddress();
  _renderState(state);
}

void ConnectStateWidget::resizeEvent(QResizeEvent* event) {
  QWidget::resizeEvent(event);
  // The card stands 65 in from each side of the panel; the button spans its inside.
  const int cardWidth = std::max(2 * kCardPadding, width() - 2 * kCardInset);
  // A 530-wide panel gives a card of 400 and a button of 360. Below a width of 170 the lower bound
  // holds the card at 40, which leaves the button 0 and never a negative width.
  _card->setFixedWidth(cardWidth);
  _face->setFixedWidth(cardWidth - 2 * kCardPadding);
  // paintEvent checks the picture for null and for its pixel ratio but not for its size, so a
  // resize must drop it to have it decoded again.
  _background = QImage();
  update();
}

void ConnectStateWidget::paintEvent(QPaintEvent* event) {
  QPainter p(this);
  p.fillRect(event->rect(), QColor::fromRgba(style::kWhite));
  const qreal dpr = devicePixelRatioF();
  if (_background.isNull() || _background.devicePixelRatio() != dpr)
    _background = decodeCoverTopCentre(kBackground, size(), dpr);
  if (!_background.isNull()) p.drawImage(QPointF(0, 0), _background);
  p.setRenderHint(QPainter::Antialiasing);
  // The ball repaints often above the card: draw the card's shadow only when it is in the way.
  if (_card->isVisible() && event->rect().intersects(_cardShadowArea()))
    paintSoftShadow(p, QRectF(_card->geometry()), kCardRadius, style::kAccentShadow, 12, QPointF(0, 6));
}

QRect ConnectStateWidget::_cardShadowArea() const { return _card->geometry().adjusted(-16, -16, 16, 22); }

bool ConnectStateWidget::eventFilter(QObject* watched, QEvent* event) {
  // The shadow lies on this widget, outside the card: when the card moves or changes size (a
  // maximised or restored window lays it out again after this widget has been painted), only
  // the card itself would be drawn again, and the old shadow would stay beside it.
  if (watched == _card && (event->type() == QEvent::Move || event->type() == QEvent::Resize)) {
    const QRect now = _cardShadowArea();
    if (now != _paintedShadow) {
      update(_paintedShadow.united(now));
      _paintedShadow = now;
    }
  }
  return QWidget::eventFilter(watched, event);
}

void ConnectStateWidget::_renderLine() {
  const LinePtr line = _main ? _main->selectedLine() : nullptr;
  const qsizetype count = _main ? _main->lineCount() : 0;
  const QString available = QString::number(count) + QStringLiteral("个可选");
  if (!line) {
    _title->setFullText(QStringLiteral("选择线路"));
    _subtitle->setFullText(available);
    _type->setText(QStringLiteral("/"));
    _expiry->setText(QStringLiteral("/"));
    return;
  }
  _title->setFullText(display::isolated(line->ip.value_or(QString())) + QStringLiteral(":") +
                      (line->port ? QString::number(*line->port) : QString()));
  // A place of nothing but control characters is no place text either.
  const QString place = display::line(line->addressStr.value_or(QString()));
  _subtitle->setFullText(place.isEmpty() ? available : display::kFirstStrongIsolate + place + display::kPopDirectionalIsolate);
  const QString label = line->typeLabel();
  _type->setText(label.isEmpty() ? QStringLiteral("/") : label);
  std::optional<QString> date = line->endTime ? DateUtil::timestampToDate(*line->endTime) : std::nullopt;
  _expiry->setText(date.value_or(QStringLiteral("/")));
}

void ConnectStateWidget::_renderAddress() {
  // Empty strings still produce both lines, so the block keeps its height while the address is
  // unknown.
  _address->setText(addressLine(_main ? _main->ipRegion() : QString(), _main ? _main->ipAddress() : QString()));
}

// setState ignores an unchanged state, so a repeated signal causes no repaint.
void ConnectStateWidget::_renderState(ConnectState state) { _face->setState(state); }

// The QPointer yields null once the main controller is destroyed, so the callee can be handed null
// here.
void ConnectStateWidget::_onAccelerate() { toggleAccelerationChecked(_main.data(), this); }

}  // namespace mirel

#include "moc_connect_state_widget.cpp"
