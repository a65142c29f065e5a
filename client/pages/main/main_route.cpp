/*
 * Adds the main route to the route table as two factories, one for the controller and one for the
 * page widget.
 */
#include "pages/main/main_route.h"

#include "pages/main/main_controller.h"
#include "pages/main/main_page.h"
#include "routes/route_names.h"
#include "routes/route_table.h"

namespace mirel {

void registerMainRoute() {
  Routes::add(Route{
      routes::kMain,
      [] {
        auto controller = std::make_unique<MainController>();
        controller->onInit();
        // Ownership passes out as a plain QObject, whose virtual destructor still destroys the
        // whole controller.
        return std::unique_ptr<QObject>(std::move(controller));
      },
      [](QObject*) -> QWidget* { return new MainPage; },
      true,
  });
}

}  // namespace mirel
