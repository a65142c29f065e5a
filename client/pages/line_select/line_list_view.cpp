/*
 * Shows a list of line records as cards and turns keyboard and wheel input into row presses and
 * smooth scrolling. The model holds the records and tells which row is the chosen one; the
 * delegate fetches the record straight from the model for painting and takes its latency, if there
 * is one, from a separate source. The view emits rowPressed for the activating keys and leaves
 * acting on it to whoever is connected. The scroll bar is hidden but still holds the position in
 * pixels: the wheel, the glide animation and scrollTo all work through it, so a glide has to be
 * stopped before anything else moves the list.
 */
#include "pages/line_select/line_list_view.h"

#include "pages/widgets/picture.h"
#include "utils/style.h"
#include "utils/animation.h"
#include "utils/date_util.h"
#include "utils/display_text.h"
#include "utils/focus_mark.h"

#include <QKeyEvent>
#include <QPainter>
#include <QPainterPath>
#include <QScrollBar>
#include <QWheelEvent>

#include <algorithm>
#include <utility>

namespace mirel {
namespace {

constexpr int kLineCardRadius = 8;
constexpr int kLineCardPadding = 16;
constexpr int kMarkSize = 18;
constexpr int kTagHeight = 20;
constexpr int kAmberAboveMs = 200;
constexpr int kRedAboveMs = 500;
constexpr int kLatencyGap = 8;

}  // namespace

// The page goes with its rows: their records are let go of off the UI thread.
LineListModel::~LineListModel() { releaseInBackground(std::move(_lines)); }

// Replaces the whole content inside one model reset, so views drop their indexes and never see the
// new lines with the old mark. _chosenAt is a position in _lines and _markedRow is a row, and they
// can differ: a chosen record found at position 7 gives _chosenAt 7 and _markedRow 0. With no
// chosen line, or one that is not in the list, both end as -1.
void LineListModel::setLines(LineList lines, LinePtr chosen) {
  beginResetModel();
  releaseInBackground(std::exchange(_lines, std::move(lines)));
  _chosen = std::move(chosen);
  _chosenAt = -1;
  if (_chosen) {
    // Pointers only: no record is read.
    const auto it = std::find(_lines.cbegin(), _lines.cend(), _chosen);
    if (it != _lines.cend()) _chosenAt = it - _lines.cbegin();
  }
  _markedRow = -1;
  if (_chosenAt >= 0) {
    _markedRow = 0;
  } else if (_chosen && _chosen->cbiId) {
    // The list may hold another record of the same line, for example after a new fetch, so the
    // pointer search fails and the ids decide. The first match is marked where it stands: found at
    // position 7, _markedRow is 7 while _chosenAt stays -1. A chosen line without an id is not
    // searched for.
    const auto same = std::find_if(_lines.cbegin(), _lines.cend(),
                                   [this](const LinePtr& line) { return line->cbiId == _chosen->cbiId; });
    if (same != _lines.cend()) _markedRow = static_cast<int>(same - _lines.cbegin());
  }
  endResetModel();
}

int LineListModel::rowCount(const QModelIndex& parent) const {
  return parent.isValid() ? 0 : static_cast<int>(_lines.size());
}

QVariant LineListModel::data(const QModelIndex& index, int role) const {
  if (!index.isValid() || index.row() >= rowCount()) return {};
  const LineInfo& line = *lineAt(index.row());
  // The delegate does not paint this text; it serves callers that ask the model itself, such as
  // accessibility tools.
  if (role == Qt::DisplayRole || role == Qt::AccessibleTextRole)
    return line.addressText() + QLatin1Char(' ') + line.addressStr.value_or(QString());
  return {};
}

// Any result that is not a measured time gets the bad colour, whatever its ms holds. Both limits
// belong to the better side: 200 is fast, 201 and 500 are slow, 501 is bad.
QRgb latencyColor(const LineLatencyResult& result, const style::LineRow& st) {
  if (result.kind != LineLatencyResult::Kind::measured || result.ms > kRedAboveMs) return st.latencyBad;
  return result.ms > kAmberAboveMs ? st.latencySlow : st.latencyFast;
}

// Empty both when no latency source is set and when the source has no result for this line yet.
QString LineRowDelegate::latencyText(const LineInfo& line) const {
  if (!_latency) return {};
  const auto result = _latency->result(line);
  return result ? LineLatency::text(*result) : QString();
}

LineRowDelegate::LineRowDelegate(QObject* parent, const style::LineRow& st)
    : QStyledItemDelegate(parent),
      _st(st),
      _selected(Picture::load(QStringLiteral("line_selected.webp"))),
      _unselected(Picture::load(QStringLiteral("line_unselected.webp"))) {}

// The height is the same for all rows, which the view's uniform item sizes rely on. It includes
// the gap below the card, which paint leaves undrawn.
QSize LineRowDelegate::sizeHint(const QStyleOptionViewItem& option, const QModelIndex&) const {
  return {option.rect.width(), kCardHeight + kRowGap};
}

void LineRowDelegate::paint(QPainter* painter, const QStyleOptionViewItem& option, const QModelIndex& index) const {
  const auto* model = qobject_cast<const LineListModel*>(index.model());
  // The view has to use LineListModel directly: with a proxy model in between the cast gives null
  // and rows stay blank.
  if (!model) return;
  const LineInfo& line = *model->lineAt(index.row());
  const bool chosen = model->isChosen(index.row());

  painter->save();
  painter->setRenderHint(QPainter::Antialiasing);
  // The vertical layout is a chain in which each part is placed from the one above. Counted from
  // the card's top, the address starts at 14, the place at 40, the divider is at 69 and the last
  // row starts at 77, so changing one height shifts all that follows.
  const QRect card(option.rect.left(), option.rect.top(), option.rect.width(), kCardHeight);
  QPainterPath path;
  path.addRoundedRect(QRectF(card), kLineCardRadius, kLineCardRadius);
  painter->fillPath(path, QColor::fromRgba(_st.card));

  const QRect inner = card.adjusted(kLineCardPadding, 14, -kLineCardPadding, -12);
  // Address and port, then the place.
  // The fields come from the service: one line each, isolated so that neither can reorder
  // the other or the port.
  // A port no connection can use is not shown as if it were one.
  const QString address = line.ip && !line.ip->isEmpty()
                              ? display::isolated(*line.ip) +
                                    (line.hasUsablePort() ? QLatin1Char(':') + QString::number(*line.port) : QString())
                              : line.addressText();
  painter->setFont(_st.titleType.font());
  painter->setPen(QColor::fromRgba(_st.title));
  const QRect addressRect(inner.left(), inner.top(), inner.width() - kMarkSize - 8, 22);
  painter->drawText(addressRect, Qt::AlignLeft | Qt::AlignVCenter,
                    painter->fontMetrics().elidedText(address, Qt::ElideRight, addressRect.width()));
  // The latency sits at the right of the place; the place gives way to it.
  const auto latency = _latency ? _latency->result(line) : std::nullopt;
  int latencyWidth = 0;
  const int placeTop = addressRect.bottom() + 5;
  if (latency) {
    const QString text = LineLatency::text(*latency);
    // The font is set before measuring, because fontMetrics() describes the painter's current
    // font.
    painter->setFont(_st.latencyType.font());
    latencyWidth = painter->fontMetrics().horizontalAdvance(text);
    painter->setPen(QColor::fromRgba(latencyColor(*latency, _st)));
    // QRect::right() is the last pixel inside the rectangle, hence the + 1 here and for the mark
    // and the tag.
    painter->drawText(QRect(inner.right() - latencyWidth + 1, placeTop, latencyWidth, 18),
                      Qt::AlignRight | Qt::AlignVCenter, text);
    latencyWidth += kLatencyGap;
  }
  painter->setFont(_st.detailType.font());
  painter->setPen(QColor::fromRgba(_st.detail));
  // The narrower limit wins. With an inner width of 400 the address gets 374; a latency text 40
  // wide takes 48 with its gap and leaves the place 352, while one 10 wide would leave 382, so 374
  // holds.
  const QRect placeRect(inner.left(), placeTop, std::min(addressRect.width(), inner.width() - latencyWidth), 18);
  painter->drawText(placeRect, Qt::AlignLeft | Qt::AlignVCenter,
                    painter->fontMetrics().elidedText(display::isolated(line.addressStr.value_or(QString())), Qt::ElideRight,
                                                      placeRect.width()));

  const QPixmap& mark = chosen ? _selected : _unselected;
  const QRect markRect(inner.right() - kMarkSize + 1, inner.top() + 11, kMarkSize, kMarkSize);
  if (!mark.isNull()) painter->drawPixmap(markRect, mark);

  const int dividerY = placeRect.bottom() + 12;
  painter->setPen(QPen(QColor::fromRgba(_st.divider), 1));
  // The half pixel centres the one-pixel pen on a pixel row; on a whole coordinate antialiasing
  // would smear it over two. The tag's outline is inset by half a pixel for the same reason.
  painter->drawLine(QPointF(inner.left(), dividerY + 0.5), QPointF(inner.right(), dividerY + 0.5));

  // Expiry at the left (or, for a line no connection can be made with, why), the kind tag
  // at the right.
  const QRect lastRow(inner.left(), dividerY + 8, inner.width(), kTagHeight);
  QString expiry;
  const auto unconnectable = line.unconnectableReason();
  if (unconnectable) {
    expiry = *unconnectable;
  } else if (auto date = DateUtil::timestampToDate(*line.endTime)) {
    expiry = *date + QStringLiteral(" 到期");
  }
  painter->setFont(_st.expiryType.font());
  painter->setPen(QColor::fromRgba(unconnectable ? _st.unconnectable : _st.expiry));
  painter->drawText(lastRow, Qt::AlignLeft | Qt::AlignVCenter, expiry);

  const QString label = line.typeLabel();
  if (!label.isEmpty()) {
    painter->setFont(_st.tagType.font());
    const int tagWidth = painter->fontMetrics().horizontalAdvance(label) + 12;
    const QRectF tag(lastRow.right() - tagWidth + 1, lastRow.top(), tagWidth, kTagHeight);
    painter->setPen(QPen(QColor::fromRgba(_st.tag), 1));
    painter->setBrush(Qt::NoBrush);
    painter->drawRoundedRect(tag.adjusted(0.5, 0.5, -0.5, -0.5), 4, 4);
    painter->drawText(tag, Qt::AlignCenter, label);
  }
  // Drawn last so that the ring lies on top of the card's content.
  if (option.state & QStyle::State_HasFocus) paintFocusRing(*painter, QRectF(card), kLineCardRadius);
  painter->restore();
}

LineListView::LineListView(QWidget* parent) : QListView(parent), _glide(new Animation(this)) {
  setUniformItemSizes(true);
  // Makes scroll bar values pixels, which the glide and wheelEvent count in.
  setVerticalScrollMode(QAbstractItemView::ScrollPerPixel);
  setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
  setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
  setSelectionMode(QAbstractItemView::NoSelection);
  setEditTriggers(QAbstractItemView::NoEditTriggers);
  setFrameShape(QFrame::NoFrame);
  // Rows are reached with Tab; a click does not take the keyboard focus from another field.
  setFocusPolicy(Qt::TabFocus);
  setMouseTracking(false);
  viewport()->setCursor(Qt::PointingHandCursor);
  viewport()->setAutoFillBackground(false);
  setStyleSheet(QStringLiteral("QListView { background: transparent; }"));
  verticalScrollBar()->setSingleStep(24);
  // Whole pixels, the fraction cut off as an animation of integers does.
  connect(_glide, &Animation::valueChanged, this,
          [this](double value) { verticalScrollBar()->setValue(static_cast<int>(value)); });
}

void LineListView::focusInEvent(QFocusEvent* event) {
  // The keyboard starts on the first row (the chosen line, when it is on this page).
  if (!currentIndex().isValid() && model() && model()->rowCount() > 0) setCurrentIndex(model()->index(0, 0));
  QListView::focusInEvent(event);
}

void LineListView::keyPressEvent(QKeyEvent* event) {
  // Enter on the numeric keypad arrives with KeypadModifier, so it counts as plain.
  const bool plain = event->modifiers() == Qt::NoModifier || event->modifiers() == Qt::KeypadModifier;
  const int key = event->key();
  if (plain && (key == Qt::Key_Return || key == Qt::Key_Enter || key == Qt::Key_Space)) {
    event->accept();
    // A held key is swallowed after its first press, so that one long press does not emit
    // rowPressed repeatedly.
    if (!event->isAutoRepeat() && currentIndex().isValid()) emit rowPressed(currentIndex());
    return;
  }
  QListView::keyPressEvent(event);
}

// A running glide would overwrite the new position with its next value, so it is stopped first.
void LineListView::scrollTo(const QModelIndex& index, ScrollHint hint) {
  _glide->stop();
  QListView::scrollTo(index, hint);
}

// Where the list will come to rest: the end of a running glide, otherwise the present position.
// _target is meaningful only while the glide runs.
int LineListView::scrollTarget() const {
  return _glide->isRunning() ? _target : verticalScrollBar()->value();
}

void LineListView::wheelEvent(QWheelEvent* event) {
  QScrollBar* bar = verticalScrollBar();
  if (!event->pixelDelta().isNull() || !Animation::enabled()) {
    // Touchpads send pixel steps: follow them as they come.
    _glide->stop();
    if (!event->pixelDelta().isNull()) {
      bar->setValue(bar->value() - event->pixelDelta().y());
    } else {
      // 120 is one notch of a usual wheel. Multiplying before dividing keeps partial notches: an
      // angle of 60 moves half a kWheelStep instead of nothing.
      bar->setValue(bar->value() - event->angleDelta().y() * kWheelStep / 120);
    }
    event->accept();
    return;
  }
  // A purely sideways turn has no vertical part and is left to the base class.
  if (event->angleDelta().y() == 0) {
    QListView::wheelEvent(event);
    return;
  }
  const int from = bar->value();
  // Adds to the target rather than to the present position, so two quick notches travel two full
  // steps even if the second comes mid-glide. The clamp keeps turns beyond an end from piling up,
  // so turning back takes effect at once.
  _target = std::clamp(scrollTarget() - event->angleDelta().y() * kWheelStep / 120, bar->minimum(), bar->maximum());
  _glide->start(from, _target, kGlide, QEasingCurve::OutCubic);
  event->accept();
}

}  // namespace mirel

#include "moc_line_list_view.cpp"
