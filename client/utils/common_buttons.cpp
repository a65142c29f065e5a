#include "utils/common_buttons.h"

#include "utils/design_tokens.h"

namespace mirel {
namespace {

QString rgbHex(QRgb c) { return QColor::fromRgba(c).name(QColor::HexRgb); }

QPushButton* make(std::function<void()> onPressed, const QString& label, int width, QWidget* parent,
                  QRgb fill, QRgb text, const char* name) {
  auto* button = new QPushButton(label, parent);
  button->setObjectName(QString::fromLatin1(name));
  button->setFixedSize(width, tokens::kButtonHeight);
  button->setCursor(Qt::PointingHandCursor);
  button->setFocusPolicy(Qt::NoFocus);
  QFont f = button->font();
  f.setPixelSize(tokens::kFontButton);
  f.setWeight(QFont::DemiBold);
  button->setFont(f);
  // No hover or press tint: the application has no ink or highlight on any control.
  button->setStyleSheet(QStringLiteral("QPushButton { background-color: %1; color: %2; border: none;"
                                       " border-radius: %3px; padding: 0px; font-size: %4px;"
                                       " font-weight: %5; }")
                            .arg(rgbHex(fill), rgbHex(text))
                            .arg(tokens::kButtonRadius)
                            .arg(tokens::kFontButton)
                            .arg(tokens::kWeightSemiBold));
  if (onPressed) QObject::connect(button, &QPushButton::clicked, button, [f = std::move(onPressed)] { f(); });
  return button;
}

}  // namespace

QPushButton* CommonButtons::confirm(std::function<void()> onPressed, const QString& label, int width,
                                    QWidget* parent) {
  return make(std::move(onPressed), label, width, parent, tokens::kAccent, tokens::kWhite, "confirmButton");
}

QPushButton* CommonButtons::cancel(std::function<void()> onPressed, const QString& label, int width,
                                   QWidget* parent) {
  return make(std::move(onPressed), label, width, parent, tokens::kPaleBlue, tokens::kAccent, "cancelButton");
}

}  // namespace mirel
