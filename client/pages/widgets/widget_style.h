#pragma once
// Colours and type of the caption bar, the app bar and the login page, named once.
#include <QColor>
#include <QFont>
#include <QLabel>
#include <QRgb>

#include "utils/design_tokens.h"

namespace mirel::style {

// The shared tokens, and the few colours only these pages use.
inline constexpr QRgb kAccent = tokens::kAccent;
inline constexpr QRgb kPaleBlue = tokens::kPaleBlue;
inline constexpr QRgb kWhite = tokens::kWhite;
inline constexpr QRgb kTextDark = tokens::kTextDark;
inline constexpr QRgb kTextDarkGrey = tokens::kTextDarkGrey;
inline constexpr QRgb kBorderLightGrey = tokens::kBorderLightGrey;
inline constexpr QRgb kShadow = tokens::kShadow;
inline constexpr QRgb kTextNavy = 0xFF1B2559;
inline constexpr QRgb kTextGrey = 0xFF86909C;
inline constexpr QRgb kHintGrey = 0xFFA9AEB8;
inline constexpr QRgb kRequiredRed = 0xFFF53F3F;

inline constexpr int kWeightRegular = 400;
inline constexpr int kWeightMedium = 500;
inline constexpr int kWeightSemiBold = tokens::kWeightSemiBold;

// A font of `pixelSize` layout units (one unit is one logical pixel) and a CSS-style weight.
inline QFont font(int pixelSize, int weight = kWeightRegular) {
  QFont f;
  f.setPixelSize(pixelSize);
  f.setWeight(static_cast<QFont::Weight>(weight));
  return f;
}

// "color: #rrggbb" for style sheets.
inline QString css(QRgb rgb) { return QColor::fromRgba(rgb).name(QColor::HexRgb); }

// A label that shows `text` as plain text (never rich text) in the given type and colour.
inline QLabel* plainLabel(const QString& text, int pixelSize, int weight, QRgb colour, QWidget* parent = nullptr) {
  auto* label = new QLabel(parent);
  label->setTextFormat(Qt::PlainText);
  label->setFont(font(pixelSize, weight));
  label->setStyleSheet(QStringLiteral("color: %1;").arg(css(colour)));
  label->setText(text);
  return label;
}

}  // namespace mirel::style
