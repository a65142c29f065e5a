#include "binding/global_binding.h"

#include "binding/service_locator.h"
#include "routes/navigator.h"
#include "services/accelerate_service.h"
#include "services/connection_keeper.h"
#include "services/proxy_mode_source.h"
#include "services/user_service.h"

namespace mirel {

void GlobalBinding::dependencies(std::function<void(AccelerateService&)> alsoMade) {
  ServiceLocator::putFactory<UserService>([] {
    return std::make_unique<UserService>([] {
      if (auto* navigator = ServiceLocator::find<Navigator>()) navigator->replace(QStringLiteral("/login"));
    });
  });
  // The connection reads the mode where the proxy settings page stores it.
  AccelerateService::bind({}, [alsoMade = std::move(alsoMade)](AccelerateService& service) {
    // Sleep and network changes, watched for the whole run. The service is first looked up
    // after the first frame, so the network module it loads does not delay start-up.
    auto* events = new SystemConnectionEvents(&service);
    new ConnectionKeeper(service, *events, {std::begin(ConnectionKeeper::kDefaultPausesMs),
                                            std::end(ConnectionKeeper::kDefaultPausesMs)}, &service);
    if (alsoMade) alsoMade(service);
  }, std::make_shared<StoredProxyMode>());
}

}  // namespace mirel
