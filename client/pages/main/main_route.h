#pragma once
// Registers "/main" (MainPage, guarded by the login gate).
namespace mirel {
void registerMainRoute();
}
