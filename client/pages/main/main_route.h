#pragma once
// Registers "/main" (MainPage, guarded by the login gate).
#include <functional>

namespace mirel {
class MainController;
// `whenReady` runs once per main page, after its first frame (see MainController::onReady).
void registerMainRoute(std::function<void(MainController& main)> whenReady = {});
}  // namespace mirel
