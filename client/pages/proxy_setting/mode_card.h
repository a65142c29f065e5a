#pragma once
// The parts of the proxy settings page around the program grid: the two mode cards, the
// tip bar and the grey panel the program area sits on. UI layer.
#include <QString>
#include <QWidget>

#include <functional>

class QLabel;

namespace mirel {

class Picture;

// A mode card: outline, icon, title, switch, and the description under them. Its height comes
// from its content: the description always has room for its two lines, so both cards are the
// same size and their title rows line up whatever their texts.
class ModeCard : public QWidget {
 public:
  // `switchOut` receives the switch's picture; a tap on it runs `onSwitch`.
  ModeCard(const QString& icon, const QString& title, const QString& description, Picture** switchOut,
           std::function<void()> onSwitch);

 protected:
  void paintEvent(QPaintEvent* event) override;
  void resizeEvent(QResizeEvent* event) override;

 private:
  QLabel* _description;
  QString _text;
};

// A grey rounded panel.
class ProgramPanel : public QWidget {
 protected:
  void paintEvent(QPaintEvent* event) override;
};

// The pale bar that says a change takes effect after reconnecting.
class ReconnectTipBar : public QWidget {
 public:
  ReconnectTipBar();

 protected:
  void paintEvent(QPaintEvent* event) override;
};

}  // namespace mirel
