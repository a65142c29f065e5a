#pragma once
// The window's page area: shows the current route's page and owns its controller. It is
// the application's Navigator. Pages replace each other at once, without transition.
#include <QObject>
#include <QPointer>
#include <QWidget>

#include <memory>

#include "routes/navigator.h"

class QVBoxLayout;

namespace mirel {

class RouteHost : public QWidget, public Navigator {
  Q_OBJECT
 public:
  explicit RouteHost(QWidget* parent = nullptr);
  ~RouteHost() override;

  // Registers this host as the application's Navigator.
  void registerAsNavigator();

  // Opens `route` in place of the current one, through the login gate when the route is
  // guarded. An unknown route is logged and nothing changes. The old page and controller
  // are hidden and detached at once and deleted on the next turn of the event loop (the
  // caller may be the old controller itself).
  void replace(const QString& route) override;
  // Closes the topmost confirm dialog; routes are never stacked, so there is no page to pop.
  void back() override;
  [[nodiscard]] QString currentRoute() const override { return current_; }

  [[nodiscard]] QWidget* currentPage() const { return page_; }
  [[nodiscard]] QObject* currentController() const { return controller_.get(); }

 signals:
  void routeChanged(const QString& route);

 private:
  QVBoxLayout* layout_;
  QString current_;
  QPointer<QWidget> page_;
  std::unique_ptr<QObject> controller_;
};

}  // namespace mirel
