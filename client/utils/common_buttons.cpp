#include "utils/common_buttons.h"

#include <QPainter>

#include "utils/design_tokens.h"
#include "utils/focus_mark.h"

namespace mirel {
namespace {

// Drawn by hand in every state: a flat fill with round corners and the label. A style sheet
// left the look to the platform style in some states (a focused button as its dialog opened
// drew square, bordered and shaded); no hover or press tint either, as the application has no
// ink or highlight on any control. The keyboard focus shows as the shared ring.
class CommonButton : public QPushButton {
 public:
  CommonButton(const QString& label, QRgb fill, QRgb text, QWidget* parent)
      : QPushButton(label, parent), _fill(fill), _text(text) {
    setAttribute(Qt::WA_NoSystemBackground);
    setAttribute(Qt::WA_TranslucentBackground);
  }

 protected:
  void paintEvent(QPaintEvent*) override {
    QPainter p(this);
    p.setRenderHint(QPainter::Antialiasing);
    p.setPen(Qt::NoPen);
    p.setBrush(QColor::fromRgba(_fill));
    p.drawRoundedRect(QRectF(rect()), tokens::kButtonRadius, tokens::kButtonRadius);
    p.setPen(QColor::fromRgba(_text));
    p.setFont(font());
    p.drawText(rect(), Qt::AlignCenter, text());
  }

 private:
  QRgb _fill;
  QRgb _text;
};

QPushButton* make(std::function<void()> onPressed, const QString& label, int width, QWidget* parent,
                  QRgb fill, QRgb text, const char* name) {
  auto* button = new CommonButton(label, fill, text, parent);
  button->setObjectName(QString::fromLatin1(name));
  button->setFixedSize(width, tokens::kButtonHeight);
  button->setCursor(Qt::PointingHandCursor);
  // Reached by Tab (a click does not move the focus); Enter presses the focused one.
  button->setFocusPolicy(Qt::TabFocus);
  button->setAutoDefault(true);
  installFocusMark(button, tokens::kButtonRadius);
  QFont f = button->font();
  f.setPixelSize(tokens::kFontButton);
  f.setWeight(QFont::DemiBold);
  button->setFont(f);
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
