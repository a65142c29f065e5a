#include "pages/proxy_setting/window_file_drops.h"

namespace mirel {

WindowFileDrops& WindowFileDrops::instance() {
  static WindowFileDrops drops;
  return drops;
}

void WindowFileDrops::subscribe(QObject* owner, Handler handler) {
  _owner = owner;
  _handler = std::move(handler);
}

void WindowFileDrops::unsubscribe(const QObject* owner) {
  if (_owner.data() != owner) return;
  _owner.clear();
  _handler = nullptr;
}

bool WindowFileDrops::deliver(const QStringList& paths) {
  if (!hasSubscriber() || paths.isEmpty()) return false;
  // A copy: the handler may subscribe someone else while it runs.
  Handler handler = _handler;
  handler(paths);
  return true;
}

}  // namespace mirel
