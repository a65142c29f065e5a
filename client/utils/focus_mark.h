#pragma once
// The visible mark of keyboard focus: a ring in the focus colour around the control that
// the keyboard (Tab, Backtab, a shortcut or an arrow key) has brought the focus to. A click
// never shows it, so for the mouse every control keeps its designed look.
#include <QWidget>

class QPainter;

namespace mirel {

// Shows the ring on `target` while it holds keyboard focus; `radius` rounds the ring's
// corners like the control's own. The ring is a child drawn above the control's children
// and lets every mouse event through.
void installFocusMark(QWidget* target, int radius);

// Shows the ring of `target` (which has one) whenever it has the focus, whatever gave it:
// for the button that a dialog opens with, which Enter presses.
void markEveryFocus(QWidget* target);

// Whether the focus `reason` is one the keyboard gave (the mark shows for these).
[[nodiscard]] bool isKeyboardFocusReason(Qt::FocusReason reason);

// Whether the mark of `target` is showing now (tests and screenshots).
[[nodiscard]] bool focusMarkShown(const QWidget* target);

// Paints the ring inside `rect` (inset so that its whole width is inside), for controls that
// draw their own parts (a tab of a tab bar, a row of a list).
void paintFocusRing(QPainter& painter, const QRectF& rect, qreal radius);

}  // namespace mirel
