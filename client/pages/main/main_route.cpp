#include "pages/main/main_route.h"

#include "binding/service_locator.h"
#include "pages/connect_state/connect_state_controller.h"
#include "pages/connect_state/connect_state_route.h"
#include "pages/main/main_controller.h"
#include "pages/main/main_page.h"
#include "pages/proxy_setting/proxy_setting_controller.h"
#include "routes/route_names.h"
#include "routes/route_table.h"

namespace mirel {

void registerMainRoute(std::function<void(MainController& main)> whenReady) {
  Routes::add(Route{
      routes::kMain,
      [whenReady = std::move(whenReady)] {
        auto controller = std::make_unique<MainController>();
        controller->setReadyAction(whenReady);
        // The main window's page controllers: every main controller makes its own.
        controller->setPageControllers({
            [](MainController&) -> std::unique_ptr<QObject> { return makeConnectStateController(); },
            [](MainController&) -> std::unique_ptr<QObject> {
              auto proxySettings = std::make_unique<ProxySettingController>();
              proxySettings->onInit();
              // The settings page and the acceleration service find it while it lives.
              ServiceLocator::putUnowned<ProxySettingController>(proxySettings.get());
              ProxySettingController* raw = proxySettings.get();
              QObject::connect(raw, &QObject::destroyed, [raw] {
                if (ServiceLocator::has<ProxySettingController>() && ServiceLocator::find<ProxySettingController>() == raw)
                  ServiceLocator::remove<ProxySettingController>();
              });
              return proxySettings;
            },
        });
        controller->onInit();
        return std::unique_ptr<QObject>(std::move(controller));
      },
      [](QObject* controller) -> QWidget* {
        auto* main = qobject_cast<MainController*>(controller);
        auto* page = new MainPage(main);
        // The quiet update check and the rest of onReady follow the page's first frame.
        if (main) QObject::connect(page, &MainPage::firstFrameDrawn, main, &MainController::onReady);
        return page;
      },
      true,
  });
}

}  // namespace mirel
