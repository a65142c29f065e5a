#include "pages/widgets/tap_detector.h"

#include <QHBoxLayout>
#include <QMouseEvent>

namespace mirel {

TapDetector::TapDetector(std::function<void()> onPress, int margin, QWidget* child, QWidget* parent)
    : QWidget(parent), _onPress(std::move(onPress)), _child(child) {
  setCursor(Qt::PointingHandCursor);
  auto* layout = new QHBoxLayout(this);
  layout->setContentsMargins(margin, margin, margin, margin);
  layout->setSpacing(0);
  if (child) layout->addWidget(child);
  layout->setSizeConstraint(QLayout::SetFixedSize);
}

void TapDetector::mousePressEvent(QMouseEvent* event) {
  if (event->button() != Qt::LeftButton) {
    QWidget::mousePressEvent(event);
    return;
  }
  event->accept();
  // Copy: the handler may replace the page and with it this widget.
  auto handler = _onPress;
  if (handler) handler();
}

}  // namespace mirel

// Kept in this object so that a program linking one widget does not pull in the others.
#include "moc_tap_detector.cpp"
