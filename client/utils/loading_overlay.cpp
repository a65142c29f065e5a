#include "utils/loading_overlay.h"

#include "utils/pointer_input.h"

#include <QEvent>
#include <QKeyEvent>
#include <QPainter>

#include "utils/design_tokens.h"

namespace mirel {

LoadingOverlay::LoadingOverlay(QWidget* parent) : QWidget(parent) {
  setObjectName(QStringLiteral("loading"));
  setAttribute(Qt::WA_NoSystemBackground);
  // It holds the keyboard focus itself while it covers the window.
  setFocusPolicy(Qt::StrongFocus);
  connect(&turn_, &Animation::valueChanged, this, [this] { update(); });
  turn_.startLoop(0.0, 360.0, tokens::kSpinnerTurn);
}

bool LoadingOverlay::event(QEvent* event) {
  if (isPointerInput(event->type())) {
    // Nothing beneath may be clicked, and a click does not close the overlay.
    event->accept();
    return true;
  }
  return QWidget::event(event);
}

// Nothing beneath may be typed into or pressed by keys either; Tab finds nowhere to go.
void LoadingOverlay::keyPressEvent(QKeyEvent* event) { event->accept(); }
void LoadingOverlay::keyReleaseEvent(QKeyEvent* event) { event->accept(); }
bool LoadingOverlay::focusNextPrevChild(bool) { return true; }

void LoadingOverlay::paintEvent(QPaintEvent*) {
  QPainter p(this);
  p.fillRect(rect(), QColor::fromRgba(tokens::kLoadingScrim));
  p.setRenderHint(QPainter::Antialiasing);
  const int s = tokens::kSpinnerSize;
  const QRectF box((width() - s) / 2.0, (height() - s) / 2.0, s, s);
  const QRectF arc = box.adjusted(tokens::kSpinnerStroke / 2.0, tokens::kSpinnerStroke / 2.0,
                                  -tokens::kSpinnerStroke / 2.0, -tokens::kSpinnerStroke / 2.0);
  QPen pen(QColor::fromRgba(tokens::kAccent), tokens::kSpinnerStroke);
  pen.setCapStyle(Qt::RoundCap);
  p.setPen(pen);
  // A three-quarter arc turning clockwise (Qt angles are counter-clockwise, in 1/16 degree).
  const int start = static_cast<int>(-turn_.value() * 16.0);
  p.drawArc(arc, start, 270 * 16);
}

}  // namespace mirel
