#include "pages/widgets/tap_detector.h"

#include "utils/focus_mark.h"

#include <QHBoxLayout>
#include <QKeyEvent>
#include <QMouseEvent>

namespace mirel {

TapDetector::TapDetector(std::function<void()> onPress, int margin, QWidget* child, QWidget* parent)
    : QWidget(parent), _onPress(std::move(onPress)), _child(child) {
  setCursor(Qt::PointingHandCursor);
  setFocusPolicy(Qt::TabFocus);
  auto* layout = new QHBoxLayout(this);
  layout->setContentsMargins(margin, margin, margin, margin);
  layout->setSpacing(0);
  if (child) layout->addWidget(child);
  layout->setSizeConstraint(QLayout::SetFixedSize);
  installFocusMark(this, kFocusRadius);
}

void TapDetector::mousePressEvent(QMouseEvent* event) {
  if (event->button() != Qt::LeftButton) {
    QWidget::mousePressEvent(event);
    return;
  }
  event->accept();
  _press();
}

void TapDetector::keyPressEvent(QKeyEvent* event) {
  const bool plain = event->modifiers() == Qt::NoModifier || event->modifiers() == Qt::KeypadModifier;
  if (plain && !event->isAutoRepeat() &&
      (event->key() == Qt::Key_Return || event->key() == Qt::Key_Enter || event->key() == Qt::Key_Space)) {
    event->accept();
    _press();
    return;
  }
  QWidget::keyPressEvent(event);
}

void TapDetector::_press() {
  // Copy: the handler may replace the page and with it this widget.
  auto handler = _onPress;
  if (handler) handler();
}

}  // namespace mirel

// Kept in this object so that a program linking one widget does not pull in the others.
#include "moc_tap_detector.cpp"
