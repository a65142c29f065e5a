#pragma once
// Registers "/login" (LoginPage with LoginController, not guarded).
namespace mirel {
void registerLoginRoute();
}
