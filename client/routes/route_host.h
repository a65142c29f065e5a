#pragma once
// The window's page area: shows the current route's page and owns its controller. It is
// the application's Navigator. Pages replace each other at once, without transition.
#include <QObject>
#include <QPointer>
#include <QWidget>

#include <memory>
#include <vector>

#include "middleware/auth_gate.h"
#include "routes/navigator.h"

class QVBoxLayout;

namespace mirel {

struct Route;

class RouteHost : public QWidget, public Navigator {
  Q_OBJECT
 public:
  explicit RouteHost(QWidget* parent = nullptr);
  ~RouteHost() override;

  // Registers this host as the application's Navigator.
  void registerAsNavigator();
  // The gate guarded routes pass (until one is set nobody counts as logged in).
  void setAuthGate(AuthGate gate) { gate_ = std::move(gate); }

  // Opens `route` in place of the current one, through the login gate when the route is
  // guarded. An unknown route is logged and nothing changes. The old page and controller
  // are hidden and detached at once and deleted on the next turn of the event loop (the
  // caller may be the old controller itself).
  // Pages pushed above the current one are taken down with it.
  void replace(const QString& route) override;
  // Opens `route` above the current page (through the login gate); the page beneath is
  // hidden and keeps its controller until back() returns to it.
  void push(const QString& route) override;
  // Closes the topmost confirm dialog; without one, takes down a pushed page and shows
  // the page beneath again. The first page is never closed.
  void back() override;
  [[nodiscard]] QString currentRoute() const override { return current_; }

  [[nodiscard]] QWidget* currentPage() const { return page_; }
  [[nodiscard]] QObject* currentController() const { return controller_.get(); }

 signals:
  void routeChanged(const QString& route);

 private:
  struct Level {
    QString route;
    QPointer<QWidget> page;
    std::unique_ptr<QObject> controller;
  };
  // Finds `requested` through the login gate; nullptr (logged) when there is no such route.
  [[nodiscard]] const Route* resolve(const QString& requested) const;
  // Takes the current page and controller down (deleted on the next turn of the event loop).
  void takeDownCurrent();
  void open(const Route& route);

  QVBoxLayout* layout_;
  AuthGate gate_;
  std::vector<Level> beneath_;  // pushed-over pages, bottom first
  QString current_;
  QPointer<QWidget> page_;
  std::unique_ptr<QObject> controller_;
};

}  // namespace mirel
