#pragma once
// Registers "/splash" (SplashPage with SplashController, not guarded).
namespace mirel {
void registerSplashRoute();
}
