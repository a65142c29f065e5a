/*
 * Draws the keyboard focus ring, either directly through a painter or as a hidden child widget
 * laid over a control. That child filters its parent's events: focus changes show or hide it, and
 * a resize refits it. The free functions keep no registry and find the ring by object name among
 * the target's direct children, so installFocusMark has to run before markEveryFocus has any
 * effect.
 */
#include "utils/focus_mark.h"

#include <QEvent>
#include <QFocusEvent>
#include <QPainter>
#include <QPainterPath>

#include <algorithm>

#include "utils/design_tokens.h"

namespace mirel {
namespace {

constexpr const char* kMarkName = "focusMark";

class FocusRing : public QWidget {
 public:
  FocusRing(QWidget* target, int radius) : QWidget(target), _radius(radius) {
    setObjectName(QString::fromLatin1(kMarkName));
    setAttribute(Qt::WA_TransparentForMouseEvents);
    setAttribute(Qt::WA_NoSystemBackground);
    setFocusPolicy(Qt::NoFocus);
    hide();
    target->installEventFilter(this);
  }

 protected:
  bool eventFilter(QObject* watched, QEvent* event) override {
    auto* target = static_cast<QWidget*>(watched);
    switch (event->type()) {
      case QEvent::FocusIn: {
        const Qt::FocusReason reason = static_cast<QFocusEvent*>(event)->reason();
        // Coming back to the window keeps what was shown before it was left.
        if (reason != Qt::ActiveWindowFocusReason) setShown(target, _everyFocus || isKeyboardFocusReason(reason));
        break;
      }
      case QEvent::FocusOut:
        if (static_cast<QFocusEvent*>(event)->reason() != Qt::ActiveWindowFocusReason) setShown(target, false);
        break;
      case QEvent::Resize:
        setGeometry(target->rect());
        break;
      // A child added later stacks above its siblings and would cover the ring.
      case QEvent::ChildAdded:
        if (isVisible()) raise();
        break;
      default:
        break;
    }
    // The filter only watches; the target still handles each event itself.
    return false;
  }

  void paintEvent(QPaintEvent*) override {
    QPainter p(this);
    paintFocusRing(p, QRectF(rect()), _radius);
  }

 private:
  void setShown(QWidget* target, bool on) {
    if (on) {
      setGeometry(target->rect());
      raise();
      show();
    } else {
      hide();
    }
  }

  int _radius;

 public:
  void markEveryFocus(QWidget* target) {
    _everyFocus = true;
    // If the focus is already here, no FocusIn will follow to show the ring.
    if (target->hasFocus()) setShown(target, true);
  }

 private:
  bool _everyFocus = false;
};

}  // namespace

bool isKeyboardFocusReason(Qt::FocusReason reason) {
  return reason == Qt::TabFocusReason || reason == Qt::BacktabFocusReason || reason == Qt::ShortcutFocusReason;
}

void installFocusMark(QWidget* target, int radius) {
  // A second call keeps the first ring and its radius.
  if (!target || target->findChild<QWidget*>(QString::fromLatin1(kMarkName), Qt::FindDirectChildrenOnly)) return;
  new FocusRing(target, radius);
}

void markEveryFocus(QWidget* target) {
  // FocusRing has no Q_OBJECT, so the name, not the type, picks it out among child widgets.
  auto* ring = target ? target->findChild<FocusRing*>(QString::fromLatin1(kMarkName), Qt::FindDirectChildrenOnly) : nullptr;
  if (ring) ring->markEveryFocus(target);
}

bool focusMarkShown(const QWidget* target) {
  const QWidget* ring =
      target ? target->findChild<QWidget*>(QString::fromLatin1(kMarkName), Qt::FindDirectChildrenOnly) : nullptr;
  return ring && ring->isVisible();
}

void paintFocusRing(QPainter& painter, const QRectF& rect, qreal radius) {
  constexpr qreal kWidth = tokens::kFocusRingWidth;
  painter.save();
  painter.setRenderHint(QPainter::Antialiasing);
  painter.setPen(QPen(QColor::fromRgba(tokens::kFocusRing), kWidth));
  painter.setBrush(Qt::NoBrush);
  // The pen straddles its path, so the path moves in by half the width: at width 2, a 120x40 rect
  // gives 118x38 and radius 8 becomes 7. Radius 0 would give -1, hence the clamp.
  const QRectF inner = rect.adjusted(kWidth / 2, kWidth / 2, -kWidth / 2, -kWidth / 2);
  const qreal r = std::max<qreal>(0, radius - kWidth / 2);
  painter.drawRoundedRect(inner, r, r);
  painter.restore();
}

}  // namespace mirel
