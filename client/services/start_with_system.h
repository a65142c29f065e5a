#pragma once
// "Start with the system" for the running program: the switch a tray or settings menu shows.
// Each call reads or writes one small registry value / file; fine on the UI thread.
#include "mirel/platform/autostart.h"

namespace mirel::start_with_system {

// The entry's name: the Run value, or "MirelManager.desktop" in the autostart folder.
inline constexpr const char* kEntryName = "MirelManager";

// Our entry is there and starts this program.
[[nodiscard]] bool isOn();
// Another program's entry holds our name (it is never touched).
[[nodiscard]] bool isHeldByOther();
// Adds our entry for this program (replacing whatever held the name) or removes it.
[[nodiscard]] platform::AutostartResult setOn(bool on);

}  // namespace mirel::start_with_system
