#include "pages/login/login_route.h"

#include "pages/login/login_controller.h"
#include "pages/login/login_page.h"
#include "routes/route_names.h"
#include "routes/route_table.h"

namespace mirel {

void registerLoginRoute() {
  Routes::add(Route{
      routes::kLogin,
      [] { return std::make_unique<LoginController>(LoginBackend::live()); },
      [](QObject* controller) -> QWidget* {
        auto* login = qobject_cast<LoginController*>(controller);
        if (!login) return nullptr;
        return new LoginPage(*login);
      },
      false,
  });
}

}  // namespace mirel
