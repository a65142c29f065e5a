#pragma once
// Layers that take every click for themselves (the loading overlay, the confirm dialog's
// dimmed backdrop) swallow these events so nothing beneath reacts; the overlay layer keeps
// the keyboard events below from whatever such a layer covers.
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

[[nodiscard]] inline bool isKeyInput(QEvent::Type type) {
  switch (type) {
    case QEvent::KeyPress:
    case QEvent::KeyRelease:
    case QEvent::ShortcutOverride:
    case QEvent::InputMethod:
      return true;
    default:
      return false;
  }
}

}  // namespace mirel
