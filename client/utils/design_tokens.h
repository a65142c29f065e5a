#pragma once
// Sizes and durations shared by the shell's widgets (the colours and type are utils/style.h's).
// Paint code names these instead of repeating literals; every size is a logical pixel of the
// 1280x900 window.
#include <QColor>
#include <QRgb>

#include "utils/durations.h"
#include "utils/style.h"

namespace mirel::tokens {

// Colours: the palette's.
using style::kAccent;
using style::kBorderLightGrey;
using style::kDialogScrim;
using style::kFocusRing;
using style::kLoadingScrim;
using style::kPaleBlue;
using style::kScrollThumb;
using style::kShadow;
using style::kTextDark;
using style::kTextDarkGrey;
using style::kWhite;

// Keyboard focus mark.
inline constexpr int kFocusRingWidth = 2;

// Window.
inline constexpr int kWindowWidth = 1280;
inline constexpr int kWindowHeight = 900;
inline constexpr int kCaptionBarHeight = 80;

// Type.
inline constexpr int kFontDefault = 14;
inline constexpr int kFontToast = 12;
inline constexpr int kFontDialog = 16;
inline constexpr int kFontButton = 16;
using style::kWeightSemiBold;

// Toast.
inline constexpr int kToastRadius = 8;
inline constexpr int kToastIcon = 16;
inline constexpr int kToastIconGap = 4;
inline constexpr int kToastTextMaxWidth = 300;
inline constexpr int kToastMaxLines = 2;
inline constexpr int kToastPaddingH = 12;
inline constexpr int kToastPaddingV = 8;
inline constexpr double kToastSlideFrom = 0.7;  // in card heights below the window's top
inline constexpr double kToastSlideTo = 1.8;

// Loading overlay.
inline constexpr int kSpinnerSize = 36;
inline constexpr int kSpinnerStroke = 4;

// Confirm dialog.
inline constexpr int kDialogRadius = 16;
inline constexpr int kDialogPadding = 24;
inline constexpr int kDialogMaxLines = 20;
inline constexpr int kDialogButtonWidth = 120;
inline constexpr int kDialogButtonGap = 8;

// Standard buttons.
inline constexpr int kButtonHeight = 40;
inline constexpr int kButtonRadius = 8;

// Splash.
inline constexpr int kSplashLogoWidth = 336;
inline constexpr int kSplashLogoBottomMargin = 80;

// Scrollbars.
inline constexpr int kScrollbarThickness = 6;

}  // namespace mirel::tokens
