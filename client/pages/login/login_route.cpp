#include "pages/login/login_route.h"

#include "pages/login/login_controller.h"
#include "pages/login/login_page.h"
#include "routes/route_names.h"
#include "routes/route_table.h"
#include "services/user_service.h"
#include "utils/version_checker_util.h"

namespace mirel {

void registerLoginRoute() {
  Routes::add(Route{
      routes::kLogin,
      [] {
        auto controller = std::make_unique<LoginController>(LoginBackend::live());
        // After an expired session the number is there already.
        controller->phoneInput = UserService::to().takeKeptPhone();
        return controller;
      },
      [](QObject* controller) -> QWidget* {
        auto* login = qobject_cast<LoginController*>(controller);
        if (!login) return nullptr;
        auto* page = new LoginPage(*login);
        QObject::connect(page, &LoginPage::updateCheckRequested, page, [] { VersionCheckerUtil::checkUpdate(false); });
        return page;
      },
      false,
  });
}

}  // namespace mirel
