#pragma once
// One loading overlay: black at 26 % over the whole window with a spinner in the accent
// colour. It swallows every mouse and key event and holds the keyboard focus; only closing
// the loading group removes it.
#include <QWidget>

#include "utils/animation.h"

namespace mirel {

class LoadingOverlay : public QWidget {
  Q_OBJECT
 public:
  explicit LoadingOverlay(QWidget* parent = nullptr);

 protected:
  void paintEvent(QPaintEvent* event) override;
  bool event(QEvent* event) override;
  void keyPressEvent(QKeyEvent* event) override;
  void keyReleaseEvent(QKeyEvent* event) override;
  bool focusNextPrevChild(bool next) override;

 private:
  Animation turn_;
};

}  // namespace mirel
