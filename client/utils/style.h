#pragma once
// The program's look in one place: the palette, the type scale, and the small style structs
// that the widgets painting with several of them are given. Widgets name these instead of
// colour literals; a widget's own struct says which colours and type it paints with.
#include <QColor>
#include <QFont>
#include <QLabel>
#include <QRgb>
#include <QString>

namespace mirel::style {

// The palette (ARGB).
inline constexpr QRgb kAccent = 0xFF2065FC;
inline constexpr QRgb kPaleBlue = 0xFFE8EFFF;
inline constexpr QRgb kWhite = 0xFFFFFFFF;
inline constexpr QRgb kTextDark = 0xFF1D2129;
inline constexpr QRgb kTextDarkGrey = 0xFF4E5969;
inline constexpr QRgb kTextGrey = 0xFF86909C;
inline constexpr QRgb kTextNavy = 0xFF1B2559;
inline constexpr QRgb kHintGrey = 0xFFA9AEB8;
inline constexpr QRgb kBorderLightGrey = 0xFFE5E6EB;
inline constexpr QRgb kCardGrey = 0xFFF7F8FA;
inline constexpr QRgb kFieldGrey = 0xFFF5F6F8;
inline constexpr QRgb kTipBlue = 0xFFF2F6FF;
inline constexpr QRgb kPageGrey = 0xFFF5F6FA;
inline constexpr QRgb kSidebarGrey = 0xFFF2F3F5;
inline constexpr QRgb kBlack = 0xFF000000;
inline constexpr QRgb kCyan = 0xFF1ECEE9;
inline constexpr QRgb kAccentShadow = 0x262065FC;  // the accent at 15 %
inline constexpr QRgb kScrollThumb = 0xFFEDEFF4;
inline constexpr QRgb kSuccessGreen = 0xFF0EAA39;
inline constexpr QRgb kWarningAmber = 0xFFFF7D00;
inline constexpr QRgb kDangerRed = 0xFFF53F3F;
inline constexpr QRgb kRequiredRed = kDangerRed;
inline constexpr QRgb kLoadingScrim = 0x42000000;  // black at 26 %
inline constexpr QRgb kDialogScrim = 0x8A000000;   // black at 54 %
inline constexpr QRgb kShadow = 0x1A000000;
inline constexpr QRgb kFocusRing = kTextNavy;  // dark navy: seen on the blue and the pale button

// CSS-style weights.
inline constexpr int kWeightRegular = 400;
inline constexpr int kWeightMedium = 500;
inline constexpr int kWeightSemiBold = 600;  // QFont::DemiBold
inline constexpr int kWeightBold = 700;

// A font of `pixelSize` layout units (one unit is one logical pixel) and a CSS-style weight.
inline QFont font(int pixelSize, int weight = kWeightRegular) {
  QFont f;
  f.setPixelSize(pixelSize);
  f.setWeight(static_cast<QFont::Weight>(weight));
  return f;
}

// One step of the type scale: a size in layout units and a weight.
struct TextStyle {
  int size = 14;
  int weight = kWeightRegular;
  [[nodiscard]] QFont font() const { return style::font(size, weight); }
  [[nodiscard]] constexpr TextStyle withWeight(int w) const { return {size, w}; }
};

// The type scale, smallest first.
namespace type {
inline constexpr TextStyle kTag{11};
inline constexpr TextStyle kSmall{12};
inline constexpr TextStyle kNote{13};
inline constexpr TextStyle kBody{14};
inline constexpr TextStyle kBodyLarge{15};
inline constexpr TextStyle kLead{16};
inline constexpr TextStyle kTitle{18};
inline constexpr TextStyle kHeading{20};
inline constexpr TextStyle kDisplay{24};
inline constexpr TextStyle kHero{36};
}  // namespace type

// "#rrggbb" for style sheets.
inline QString css(QRgb rgb) { return QColor::fromRgba(rgb).name(QColor::HexRgb); }

// A text label: its type, colour and alignment, and plain text unless `format` says otherwise
// (a text from outside never turns into markup).
struct Label {
  TextStyle type = type::kBody;
  QRgb colour = kTextDark;
  Qt::Alignment alignment = Qt::AlignLeft | Qt::AlignVCenter;
  Qt::TextFormat format = Qt::PlainText;
};

// A label that shows `text` as `st` says, on what is behind it.
inline QLabel* textLabel(const QString& text, const Label& st, QWidget* parent = nullptr) {
  auto* label = new QLabel(parent);
  label->setTextFormat(st.format);
  label->setFont(st.type.font());
  label->setAlignment(st.alignment);
  label->setStyleSheet(QStringLiteral("color: %1; background: transparent;").arg(css(st.colour)));
  label->setText(text);
  return label;
}

// The colours of the connection's states, shared by the status ball and the tray picture.
struct ConnectionStateColours {
  QRgb disconnected;
  QRgb connecting;
  QRgb connected;
  QRgb closing;  // also a failure, which the service is already taking down
};
inline constexpr ConnectionStateColours kConnectionStates{kTextGrey, kAccent, kSuccessGreen, kDangerRed};

// A line's row card on the line page.
struct LineRow {
  QRgb card = kCardGrey;
  QRgb divider = kBorderLightGrey;
  QRgb title = kTextDark;
  QRgb detail = kTextGrey;
  QRgb expiry = kTextDarkGrey;
  QRgb unconnectable = kDangerRed;  // the reason in place of the expiry
  QRgb tag = kAccent;
  // Latency: fast, slow (above 200 ms), bad (above 500 ms, timed out or failed).
  QRgb latencyFast = kSuccessGreen;
  QRgb latencySlow = kWarningAmber;
  QRgb latencyBad = kDangerRed;
  TextStyle titleType = type::kLead.withWeight(kWeightSemiBold);
  TextStyle latencyType = type::kSmall.withWeight(kWeightSemiBold);
  TextStyle detailType = type::kNote;
  TextStyle expiryType = type::kSmall;
  TextStyle tagType = type::kTag;
};
inline constexpr LineRow kLineRow{};

// The line page's kind tabs and search field.
struct LineTabs {
  QRgb chosen = kTextDark;
  QRgb other = kTextGrey;
  QRgb underline = kAccent;
  QRgb rule = kBorderLightGrey;
  TextStyle textType = type::kBody;
  int chosenWeight = kWeightBold;
  QRgb searchField = kFieldGrey;
};
inline constexpr LineTabs kLineTabs{};

}  // namespace mirel::style
