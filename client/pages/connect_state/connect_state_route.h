#pragma once
// "/connect_state": the connection panel alone, bound to a fresh controller.
#include <memory>

namespace mirel {

class ConnectStateController;

// A fresh controller whose onReady runs once it has been registered (next event-loop turn).
[[nodiscard]] std::unique_ptr<ConnectStateController> makeConnectStateController();

void registerConnectStateRoute();

}  // namespace mirel
