#pragma once
// Layers that take every click for themselves (the loading overlay, the confirm dialog's
// dimmed backdrop) swallow these events so nothing beneath reacts.
#include <QEvent>

namespace mirel {

[[nodiscard]] inline bool isPointerInput(QEvent::Type type) {
  switch (type) {
    case QEvent::MouseButtonPress:
    case QEvent::MouseButtonRelease:
    case QEvent::MouseButtonDblClick:
    case QEvent::MouseMove:
    case QEvent::Wheel:
    case QEvent::ContextMenu:
      return true;
    default:
      return false;
  }
}

}  // namespace mirel
