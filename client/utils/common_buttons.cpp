#include "utils/common_buttons.h"

#include <QEvent>
#include <QFocusEvent>
#include <QStyle>

#include "utils/design_tokens.h"

namespace mirel {
namespace {

QString rgbHex(QRgb c) { return QColor::fromRgba(c).name(QColor::HexRgb); }

constexpr const char* kKeyboardFocus = "keyboardFocus";

// Shows the focus ring only while the keyboard brought the focus here, so a dialog opens
// in its designed look and a Tab shows where Space and Enter will act.
class KeyboardFocusRing : public QObject {
 public:
  using QObject::QObject;

 protected:
  bool eventFilter(QObject* watched, QEvent* event) override {
    auto* button = static_cast<QWidget*>(watched);
    if (event->type() == QEvent::FocusIn) {
      const Qt::FocusReason reason = static_cast<QFocusEvent*>(event)->reason();
      show(button, reason == Qt::TabFocusReason || reason == Qt::BacktabFocusReason);
    } else if (event->type() == QEvent::FocusOut) {
      show(button, false);
    }
    return false;
  }

 private:
  static void show(QWidget* button, bool on) {
    if (button->property(kKeyboardFocus).toBool() == on) return;
    button->setProperty(kKeyboardFocus, on);
    button->style()->unpolish(button);
    button->style()->polish(button);
    button->update();
  }
};

QPushButton* make(std::function<void()> onPressed, const QString& label, int width, QWidget* parent,
                  QRgb fill, QRgb text, const char* name) {
  auto* button = new QPushButton(label, parent);
  button->setObjectName(QString::fromLatin1(name));
  button->setFixedSize(width, tokens::kButtonHeight);
  button->setCursor(Qt::PointingHandCursor);
  // Reached by Tab (a click does not move the focus); Enter presses the focused one.
  button->setFocusPolicy(Qt::TabFocus);
  button->setAutoDefault(true);
  button->installEventFilter(new KeyboardFocusRing(button));
  QFont f = button->font();
  f.setPixelSize(tokens::kFontButton);
  f.setWeight(QFont::DemiBold);
  button->setFont(f);
  // No hover or press tint: the application has no ink or highlight on any control.
  button->setStyleSheet(QStringLiteral("QPushButton { background-color: %1; color: %2; border: none;"
                                       " border-radius: %3px; padding: 0px; font-size: %4px;"
                                       " font-weight: %5; }"
                                       "QPushButton[keyboardFocus=\"true\"] { border: 2px solid %6; }")
                            .arg(rgbHex(fill), rgbHex(text))
                            .arg(tokens::kButtonRadius)
                            .arg(tokens::kFontButton)
                            .arg(tokens::kWeightSemiBold)
                            .arg(rgbHex(tokens::kFocusRing)));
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
