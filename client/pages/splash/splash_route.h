#pragma once
// Registers "/splash" (SplashPage with SplashController, not guarded).
#include "pages/splash/splash_controller.h"

namespace mirel {
// Each splash readies the session with `check` (without one nothing is confirmed).
void registerSplashRoute(SplashController::AccountCheck check = {});
}  // namespace mirel
