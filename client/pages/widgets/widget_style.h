#pragma once
// Colours and type of the caption bar, the app bar and the login page, named once.
#include <QColor>
#include <QFont>
#include <QRgb>

namespace mirel::style {

inline constexpr QRgb kAccent = 0xFF2065FC;
inline constexpr QRgb kPaleBlue = 0xFFE8EFFF;
inline constexpr QRgb kWhite = 0xFFFFFFFF;
inline constexpr QRgb kTextDark = 0xFF1D2129;
inline constexpr QRgb kTextNavy = 0xFF1B2559;
inline constexpr QRgb kTextDarkGrey = 0xFF4E5969;
inline constexpr QRgb kTextGrey = 0xFF86909C;
inline constexpr QRgb kHintGrey = 0xFFA9AEB8;
inline constexpr QRgb kBorderLightGrey = 0xFFE5E6EB;
inline constexpr QRgb kRequiredRed = 0xFFF53F3F;
inline constexpr QRgb kShadow = 0x1F000000;

inline constexpr int kWeightRegular = 400;
inline constexpr int kWeightMedium = 500;
inline constexpr int kWeightSemiBold = 600;

// A font of `pixelSize` layout units (one unit is one logical pixel) and a CSS-style weight.
inline QFont font(int pixelSize, int weight = kWeightRegular) {
  QFont f;
  f.setPixelSize(pixelSize);
  f.setWeight(static_cast<QFont::Weight>(weight));
  return f;
}

// "color: #rrggbb" for style sheets.
inline QString css(QRgb rgb) { return QColor::fromRgba(rgb).name(QColor::HexRgb); }

}  // namespace mirel::style
