#pragma once
// Settings every page inherits: font, locale and Qt's own Chinese texts, one light theme
// whatever the system mode, pixel-sized text that ignores the system text size.
class QApplication;

namespace mirel {

// Font family name used for all text; a substitute is used where it is not installed.
inline constexpr const char* kFontFamily = "msyahei";

void applyAppSettings(QApplication& app);

}  // namespace mirel
