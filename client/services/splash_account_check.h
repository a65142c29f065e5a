#pragma once
// The account steps of the splash: configure the HTTP client, make, initialise and register
// the DeviceService, confirm the stored session with the service, and end a session that
// it does not confirm. `done` runs once afterwards (not at all when `context` is gone).
#include <QObject>

#include <functional>

namespace mirel {

void runSplashAccountCheck(QObject* context, std::function<void()> done);

}  // namespace mirel
