#pragma once
// The confirm dialog's widget: a dimmed barrier over the whole window holding a white card
// with the question and two buttons. Clicks outside the card are swallowed; Escape answers
// as the left button does. The keyboard stays inside: it starts, marked, on the right (main)
// button, so Enter confirms; Tab, Backtab and the arrows move between the two, Space and
// Enter press the focused one.
#include <QStringList>
#include <QWidget>

#include <functional>

#include "utils/dialog_util.h"

class QLabel;
class QPushButton;

namespace mirel {

class ConfirmDialog : public QWidget {
  Q_OBJECT
 public:
  ConfirmDialog(const QString& cancelLabel, std::function<void()> onConfirm, const QString& question,
                double width, const ConfirmDialogOptions& options, QWidget* parent = nullptr);

  [[nodiscard]] const QString& uniqueKey() const { return uniqueKey_; }
  [[nodiscard]] QWidget* card() const { return card_; }
  [[nodiscard]] QLabel* questionLabel() const { return question_; }
  [[nodiscard]] QPushButton* cancelButton() const { return cancel_; }
  [[nodiscard]] QPushButton* confirmButton() const { return confirm_; }

 protected:
  void paintEvent(QPaintEvent* event) override;
  void resizeEvent(QResizeEvent* event) override;
  bool event(QEvent* event) override;
  void keyPressEvent(QKeyEvent* event) override;
  void keyReleaseEvent(QKeyEvent* event) override;
  bool focusNextPrevChild(bool next) override;
  bool eventFilter(QObject* watched, QEvent* event) override;

 private:
  QString uniqueKey_;
  QWidget* card_ = nullptr;
  QLabel* question_ = nullptr;
  QPushButton* cancel_ = nullptr;
  QPushButton* confirm_ = nullptr;
};

}  // namespace mirel
