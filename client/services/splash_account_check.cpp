#include "services/splash_account_check.h"

#include "binding/service_locator.h"
#include "http/http_client.h"
#include "services/device_service.h"
#include "services/user_service.h"

#include <QPointer>

#include <memory>

namespace mirel {

void runSplashAccountCheck(QObject* context, std::function<void(bool confirmed)> done) {
  // No request may leave before the client is configured.
  http::configureHttpClient();

  auto* device = new DeviceService();
  QPointer<QObject> guard(context);
  const bool hasContext = context != nullptr;
  device->init(nullptr, [guard, hasContext, done = std::move(done)](DeviceService& initialised) mutable {
    ServiceLocator::put<DeviceService>(std::unique_ptr<DeviceService>(&initialised));
    if (hasContext && !guard) return;
    UserService::to().getMyAccount(guard, [done = std::move(done)](bool confirmed) {
      // A session that the service does not confirm, for whatever reason, ends here.
      if (!confirmed) UserService::to().setToken(QString());
      if (done) done(confirmed);
    });
  });
}

}  // namespace mirel
