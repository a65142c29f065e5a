#pragma once
// The clickable wrapper of the interface: the child with `margin` free space around it; a
// left press anywhere in that area (also where nothing is painted) runs the handler. The
// pointer shows the hand over it. The keyboard reaches it with Tab (a click does not take
// the focus from where the typing is) and Enter or Space runs the same handler; a ring
// marks it while the keyboard has it.
#include <QWidget>

#include <functional>

namespace mirel {

class TapDetector : public QWidget {
  Q_OBJECT
 public:
  static constexpr int kFocusRadius = 8;

  TapDetector(std::function<void()> onPress, int margin, QWidget* child, QWidget* parent = nullptr);

  [[nodiscard]] QWidget* child() const { return _child; }
  void setOnPress(std::function<void()> onPress) { _onPress = std::move(onPress); }

 protected:
  void mousePressEvent(QMouseEvent* event) override;
  void keyPressEvent(QKeyEvent* event) override;

 private:
  void _press();

  std::function<void()> _onPress;
  QWidget* _child;
};

}  // namespace mirel
