/*
 * Keeps the routes in one static list, searched from the front by name. find() returns a pointer
 * into that list, so hold it no longer than until the next add() or clear().
 */
#include "routes/route_table.h"

namespace mirel {
namespace {
QList<Route>& table() {
  static QList<Route> routes;
  return routes;
}
}  // namespace

void Routes::add(Route route) {
  for (Route& r : table()) {
    if (r.name == route.name) {
      r = std::move(route);
      return;
    }
  }
  table().append(std::move(route));
}

const Route* Routes::find(const QString& name) {
  for (const Route& r : table())
    if (r.name == name) return &r;
  return nullptr;
}

const QList<Route>& Routes::getPages() { return table(); }

void Routes::clear() { table().clear(); }

}  // namespace mirel
