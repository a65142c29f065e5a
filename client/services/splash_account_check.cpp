#include "services/splash_account_check.h"

#include "binding/service_locator.h"
#include "http/http_client.h"
#include "services/device_service.h"
#include "services/session_headers.h"
#include "services/user_service.h"

#include <QPointer>

#include <memory>

namespace mirel {

void runSplashAccountCheck(QObject* context, std::function<void(bool confirmed)> done) {
  // No request may leave before the client is configured.
  http::configureHttpClient();
  http::HttpClient::instance().setHeaderValues(applicationHeaderValues());

  // The locator owns the device service from the moment it exists, so nothing leaks if
  // the loop ends before init completes. One instance for the run: one that a request
  // already made (and someone may hold) is initialised again in place, never replaced.
  DeviceService* device = ServiceLocator::find<DeviceService>();
  if (!device) device = &ServiceLocator::put<DeviceService>(std::make_unique<DeviceService>());
  QPointer<QObject> guard(context);
  const bool hasContext = context != nullptr;
  device->init(context, [guard, hasContext, done = std::move(done)](DeviceService&) mutable {
    if (hasContext && !guard) return;
    UserService::to().checkAccount(guard, false, [done = std::move(done)](SessionCheck check) {
      // Only the service's own refusal ends the session. Without an answer (no network yet at
      // boot, a time-out, a server error) it is kept: the main page shows the lines' load
      // error and its retry instead of a login the user did not need.
      if (check == SessionCheck::refused) UserService::to().setToken(QString());
      if (done) done(check == SessionCheck::confirmed);
    });
  });
}

}  // namespace mirel
