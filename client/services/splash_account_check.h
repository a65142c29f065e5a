#pragma once
// The account steps of the splash: configure the HTTP client, make, initialise and register
// the DeviceService, confirm the stored session with the service, and end a session that
// it refuses (one it could not be asked about is kept). `done` runs once afterwards with whether the session was confirmed
// (not at all when `context` is gone). Its shape is the splash controller's account check.
#include <QObject>

#include <functional>

namespace mirel {

void runSplashAccountCheck(QObject* context, std::function<void(bool confirmed)> done);

}  // namespace mirel
