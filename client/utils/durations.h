#pragma once
// Durations of the shell's timers and animations (Qt Core only, so controllers may use them).
#include <chrono>

namespace mirel::tokens {

inline constexpr std::chrono::milliseconds kToastSlide{300};
inline constexpr std::chrono::milliseconds kToastShown{1500};
inline constexpr std::chrono::milliseconds kSplashWait{1500};
inline constexpr std::chrono::milliseconds kSpinnerTurn{1000};

}  // namespace mirel::tokens
