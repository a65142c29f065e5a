#pragma once
// Settings every page inherits: font, locale and Qt's own Chinese texts, one light theme
// whatever the system mode, pixel-sized text that ignores the system text size.
class QApplication;
class QString;

namespace mirel {

// Font family name used for all text; a substitute is used where it is not installed.
inline constexpr const char* kFontFamily = "msyahei";

// The Chinese font built beside the program on Linux (a cut of Noto Sans CJK SC, see
// client/resources/fonts); the system's Noto Sans CJK stands in where it is missing, and for
// characters it lacks.
inline constexpr const char* kBundledFontFamily = "Mirel Sans CJK";

// The folder of the fonts built beside the program.
QString bundledFontFolder();

// Makes the fonts in `folder` (*.otf) available to the application; the number added. Cheapest
// before the application object exists.
int addBundledFonts(const QString& folder);

void applyAppSettings(QApplication& app);

}  // namespace mirel
