#pragma once
// One toast: a white card with the kind's icon and at most two lines of text, centred at the
// top of the host. It slides in, stays, slides back out and then reports itself gone.
#include <QPixmap>
#include <QStringList>
#include <QTimer>
#include <QWidget>

#include "utils/animation.h"
#include "utils/toast_loading_util.h"

namespace mirel {

// The kind's picture among those built into the program (see pages/widgets/picture.h).
[[nodiscard]] QString toastIconPath(ToastType type);

class ToastCard : public QWidget {
  Q_OBJECT
 public:
  enum class Phase { idle, entering, shown, leaving, gone };

  ToastCard(const QString& message, ToastType type, QWidget* host);

  // Starts the entry slide and the display timer (the slide is part of the display time).
  void enter();
  // Starts the exit slide now (no-op when already leaving).
  void dismiss();

  [[nodiscard]] Phase phase() const { return phase_; }
  [[nodiscard]] const QStringList& lines() const { return lines_; }
  [[nodiscard]] ToastType type() const { return type_; }
  // Offset of the card's top below the host's top, in card heights.
  [[nodiscard]] double slide() const { return slide_.value(); }

 signals:
  void gone();

 protected:
  void paintEvent(QPaintEvent* event) override;
  void mousePressEvent(QMouseEvent* event) override;
  bool event(QEvent* event) override;

 private:
  void place();

  ToastType type_;
  QStringList lines_;
  QPixmap icon_;
  Animation slide_;
  QTimer shownTimer_;
  Phase phase_ = Phase::idle;
};

}  // namespace mirel
