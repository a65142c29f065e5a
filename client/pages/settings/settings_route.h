#pragma once
// Registers "/settings" (SettingsPage with a fresh SettingsPageController, guarded by the
// login gate).
namespace mirel {
void registerSettingsRoute();
}
