#pragma once
// The route table: each route names its page, the controller that opens with it, and
// whether the login gate guards it. Page folders register their routes here (start-up
// calls their registration functions before the first route opens).
#include <QList>
#include <QObject>
#include <QString>
#include <QWidget>

#include <functional>
#include <memory>

namespace mirel {

struct Route {
  QString name;
  // Made when the route opens, before its page; may be empty for a page without controller.
  std::function<std::unique_ptr<QObject>()> makeController;
  // Makes the page for the route's controller (nullptr when the route has none). The route
  // host owns the page.
  std::function<QWidget*(QObject* controller)> makePage;
  bool guarded = false;
};

class Routes {
 public:
  // Adds a route; a route of the same name is replaced, keeping its place in the order.
  static void add(Route route);
  [[nodiscard]] static const Route* find(const QString& name);
  // Every route, in the order of registration.
  [[nodiscard]] static const QList<Route>& getPages();
  // Tests start from an empty table.
  static void clear();
};

}  // namespace mirel
