/*
 * Joins the settings page to the route table with two factories: one makes the controller, the
 * other builds a page on it, or returns null when handed another type.
 */
#include "pages/settings/settings_route.h"

#include "pages/settings/settings_page.h"
#include "pages/settings/settings_page_controller.h"
#include "routes/route_names.h"
#include "routes/route_table.h"

namespace mirel {

void registerSettingsRoute() {
  Routes::add(Route{
      routes::kSettings,
      [] {
        auto controller = std::make_unique<SettingsPageController>();
        // Runs before the page is built, so its first rendering already has the stored mode.
        controller->onInit();
        return controller;
      },
      [](QObject* controller) -> QWidget* {
        auto* settings = qobject_cast<SettingsPageController*>(controller);
        if (!settings) return nullptr;
        return new SettingsPage(*settings);
      },
      true,
  });
}

}  // namespace mirel
