/*
 * Keeps the full text apart from what QLabel holds, so each change of text, size, font or style
 * cuts afresh from the full text and a widened label gets its words back. text() may therefore
 * return a shortened string; fullText() returns the whole one.
 */
#include "pages/widgets/elided_label.h"

#include "utils/display_text.h"

#include <QEvent>
#include <QFontMetrics>
#include <QFontMetricsF>

#include <algorithm>
#include <cmath>

namespace mirel {

ElidedLabel::ElidedLabel(QWidget* parent) : QLabel(parent) {
  setTextFormat(Qt::PlainText);
  setWordWrap(false);
  setTextInteractionFlags(Qt::NoTextInteraction);
  setSizePolicy(QSizePolicy::Preferred, QSizePolicy::Fixed);
}

void ElidedLabel::setFullText(const QString& text) {
  _full = text;
  // The size hint depends on _full, so the layout must hear of the change even when the elided
  // text comes out the same.
  updateGeometry();
  _elide();
}

QSize ElidedLabel::sizeHint() const {
  const QFontMetricsF metrics(font());
  const QMargins m = contentsMargins();
  // Whole pixels that hold the text's exact width: elision compares the exact width.
  const int textWidth = int(std::ceil(metrics.horizontalAdvance(_full))) + 1 + 2 * margin() + m.left() + m.right();
  return {std::min(textWidth, maximumWidth()), int(std::ceil(metrics.height())) + 2 * margin() + m.top() + m.bottom()};
}

QSize ElidedLabel::minimumSizeHint() const { return {0, sizeHint().height()}; }

void ElidedLabel::resizeEvent(QResizeEvent* event) {
  QLabel::resizeEvent(event);
  _elide();
}

void ElidedLabel::changeEvent(QEvent* event) {
  QLabel::changeEvent(event);
  if (event->type() == QEvent::FontChange || event->type() == QEvent::StyleChange) {
    updateGeometry();
    _elide();
  }
}

void ElidedLabel::_elide() {
  // What margin() leaves on both sides: a contents width of 100 with margin 4 gives 92.
  const int room = contentsRect().width() - 2 * margin();
  const QString shown = QFontMetrics(font()).elidedText(_full, Qt::ElideRight, std::max(0, room));
  // Even with no room the label says that something is there.
  QLabel::setText(shown.isEmpty() && !_full.isEmpty() ? QString(display::kEllipsis) : shown);
}

}  // namespace mirel

#include "moc_elided_label.cpp"
