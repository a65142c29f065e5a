#pragma once
// Files dropped onto the program's window, as lists of full paths. The window reports each
// drop here; one subscriber at a time receives it, so a drop is handled once however many
// controllers have been made: a newer subscription replaces the older one, and a
// subscription ends with its owner. Core layer.
#include <QObject>
#include <QPointer>
#include <QStringList>

#include <functional>

namespace mirel {

class WindowFileDrops {
 public:
  using Handler = std::function<void(const QStringList& paths)>;

  [[nodiscard]] static WindowFileDrops& instance();

  void subscribe(QObject* owner, Handler handler);
  // Ends the subscription of `owner` (nothing when another one has replaced it).
  void unsubscribe(const QObject* owner);
  [[nodiscard]] bool hasSubscriber() const { return !_owner.isNull() && static_cast<bool>(_handler); }

  // Hands the paths to the subscriber, if any; false when nobody takes them.
  bool deliver(const QStringList& paths);

 private:
  WindowFileDrops() = default;
  QPointer<QObject> _owner;
  Handler _handler;
};

}  // namespace mirel
