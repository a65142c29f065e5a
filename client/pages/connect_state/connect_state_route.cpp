/*
 * Registers the panel's route with one factory for the controller and one for the widget, which
 * does not use the controller it is given.
 */
#include "pages/connect_state/connect_state_route.h"

#include <QPointer>
#include <QTimer>

#include "pages/connect_state/connect_state_controller.h"
#include "pages/connect_state/connect_state_widget.h"
#include "routes/route_names.h"
#include "routes/route_table.h"

namespace mirel {

std::unique_ptr<ConnectStateController> makeConnectStateController() {
  auto controller = std::make_unique<ConnectStateController>();
  QPointer<ConnectStateController> guard(controller.get());
  // A zero timer fires from the event loop, so not before this function has returned the
  // controller to its caller.
  QTimer::singleShot(0, controller.get(), [guard] {
    if (guard) guard->onReady();
  });
  return controller;
}

void registerConnectStateRoute() {
  Routes::add(Route{
      routes::kConnectState,
      [] { return std::unique_ptr<QObject>(makeConnectStateController()); },
      [](QObject*) -> QWidget* { return new ConnectStateWidget; },
      true,
  });
}

}  // namespace mirel
