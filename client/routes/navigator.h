#pragma once
// Route navigation as the core sees it. The window's route host (UI layer) implements it
// and registers it with the ServiceLocator; controllers never touch a widget.
#include <QString>

namespace mirel {

class Navigator {
 public:
  virtual ~Navigator() = default;
  // Replaces the current route by `route` (the login gate may open "/login" instead).
  virtual void replace(const QString& route) = 0;
  // Opens `route` above the current page, which stays alive beneath it until back()
  // returns to it. A navigator without a page stack replaces instead.
  virtual void push(const QString& route) { replace(route); }
  // Closes the topmost dialog, or else the topmost pushed page.
  virtual void back() = 0;
  [[nodiscard]] virtual QString currentRoute() const = 0;
};

}  // namespace mirel
