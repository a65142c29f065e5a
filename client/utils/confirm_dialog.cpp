#include "utils/confirm_dialog.h"

#include "utils/pointer_input.h"

#include <QEvent>
#include <QGraphicsDropShadowEffect>
#include <QHBoxLayout>
#include <QKeyEvent>
#include <QLabel>
#include <QPainter>
#include <QPainterPath>
#include <QPushButton>
#include <QVBoxLayout>

#include <algorithm>
#include <cmath>

#include "utils/common_buttons.h"
#include "utils/design_tokens.h"
#include "utils/focus_mark.h"
#include "utils/logger.h"
#include "utils/overlay_layer.h"
#include "utils/text_layout.h"

namespace mirel {
namespace {

// Fills only the rounded shape, so the corners outside the path stay unpainted and the dimmed
// barrier shows through them.
class Card : public QWidget {
 public:
  using QWidget::QWidget;

 protected:
  void paintEvent(QPaintEvent*) override {
    QPainter p(this);
    p.setRenderHint(QPainter::Antialiasing);
    QPainterPath path;
    path.addRoundedRect(QRectF(rect()), tokens::kDialogRadius, tokens::kDialogRadius);
    p.fillPath(path, QColor::fromRgba(tokens::kWhite));
  }
};

}  // namespace

ConfirmDialog::ConfirmDialog(const QString& cancelLabel, std::function<void()> onConfirm,
                             const QString& question, double width,
                             const ConfirmDialogOptions& options, QWidget* parent)
    : QWidget(parent), uniqueKey_(options.uniqueKey) {
  setObjectName(QStringLiteral("confirmDialog"));
  setAttribute(Qt::WA_NoSystemBackground);

  const int buttonsWidth = 2 * tokens::kDialogButtonWidth + tokens::kDialogButtonGap;
  const int cardWidth = std::max(static_cast<int>(std::floor(width)), 0);
  const int textWidth = std::max(cardWidth - 2 * tokens::kDialogPadding, 1);

  card_ = new Card(this);
  card_->setObjectName(QStringLiteral("confirmCard"));
  card_->setFixedWidth(cardWidth);
  auto* shadow = new QGraphicsDropShadowEffect(card_);
  shadow->setBlurRadius(24);
  shadow->setOffset(0, 4);
  shadow->setColor(QColor::fromRgba(tokens::kShadow));
  card_->setGraphicsEffect(shadow);

  question_ = new QLabel(card_);
  question_->setObjectName(QStringLiteral("question"));
  QFont qf = question_->font();
  qf.setPixelSize(tokens::kFontDialog);
  qf.setWeight(QFont::DemiBold);
  question_->setFont(qf);
  question_->setTextFormat(Qt::PlainText);
  question_->setAlignment(Qt::AlignHCenter | Qt::AlignTop);
  QPalette pal = question_->palette();
  pal.setColor(QPalette::WindowText, QColor::fromRgba(tokens::kTextDark));
  question_->setPalette(pal);
  // Lines past the twentieth are not shown.
  question_->setText(wrapLines(question, qf, textWidth, tokens::kDialogMaxLines, false).join(QLatin1Char('\n')));

  // The right button runs the caller's action and nothing else; closing is the action's job.
  confirm_ = CommonButtons::confirm(std::move(onConfirm), options.confirmText, tokens::kDialogButtonWidth, card_);
  std::function<void()> onCancel = options.onCancel;
  if (!onCancel) {
    onCancel = [self = QPointer<ConfirmDialog>(this)] {
      if (!self) return;
      if (OverlayLayer* layer = OverlayLayer::current()) {
        layer->remove(self);
      } else {
        self->hide();
        self->deleteLater();
      }
    };
  }
  cancel_ = CommonButtons::cancel(std::move(onCancel), cancelLabel, tokens::kDialogButtonWidth, card_);
  // The keyboard starts on the main answer, marked, so Enter confirms as the dialog shows;
  // a key already held when it opened repeats nothing into it (see eventFilter).
  setFocusProxy(confirm_);
  markEveryFocus(confirm_);
  markEveryFocus(cancel_);
  confirm_->installEventFilter(this);
  cancel_->installEventFilter(this);

  auto* buttons = new QHBoxLayout;
  buttons->setContentsMargins(0, 0, 0, 0);
  buttons->setSpacing(tokens::kDialogButtonGap);
  buttons->addStretch(1);
  buttons->addWidget(cancel_);
  buttons->addWidget(confirm_);
  buttons->addStretch(1);

  auto* column = new QVBoxLayout(card_);
  column->setContentsMargins(tokens::kDialogPadding, tokens::kDialogPadding, tokens::kDialogPadding,
                             tokens::kDialogPadding);
  column->setSpacing(tokens::kDialogPadding);
  column->addWidget(question_);
  column->addLayout(buttons);
  // A caller's width below the buttons' row would cut them: the row sets the floor.
  card_->setFixedWidth(std::max(cardWidth, buttonsWidth + 2 * tokens::kDialogPadding));
  card_->adjustSize();
}

void ConfirmDialog::resizeEvent(QResizeEvent*) {
  // The card takes its height from its layout first, since centring needs the final size. A card
  // of 400 in a window of 1280 lands at x = 440.
  card_->adjustSize();
  card_->move((width() - card_->width()) / 2, (height() - card_->height()) / 2);
}

bool ConfirmDialog::event(QEvent* event) {
  if (isPointerInput(event->type())) {
    // Modal: a click beside the card neither reaches the page nor closes the dialog.
    event->accept();
    return true;
  }
  return QWidget::event(event);
}

bool ConfirmDialog::focusNextPrevChild(bool next) {
  // Tab and Backtab go round the two buttons and never leave the dialog.
  const QList<QPushButton*> order{cancel_, confirm_};
  // Focus on anything but these two buttons, or no focus at all, gives -1, and the move then
  // starts at the left button.
  const qsizetype at = order.indexOf(qobject_cast<QPushButton*>(window()->focusWidget()));
  const qsizetype count = order.size();
  // Going back adds count - 1 instead of subtracting 1, which keeps the remainder from turning
  // negative: from index 0 the sum is 0 + 1, so the focus wraps to the right button.
  const qsizetype to = at < 0 ? 0 : (at + (next ? 1 : count - 1)) % count;
  order[to]->setFocus(next ? Qt::TabFocusReason : Qt::BacktabFocusReason);
  // Reporting success ends Qt's own search for the next widget in the window's tab chain.
  return true;
}

bool ConfirmDialog::eventFilter(QObject* watched, QEvent* event) {
  // A held Enter or Space (the one that opened the dialog, from a list row) must not answer
  // it: only a fresh press does.
  if ((watched == confirm_ || watched == cancel_) &&
      (event->type() == QEvent::KeyPress || event->type() == QEvent::KeyRelease)) {
    auto* key = static_cast<QKeyEvent*>(event);
    const bool presses = key->key() == Qt::Key_Return || key->key() == Qt::Key_Enter || key->key() == Qt::Key_Space;
    if (presses && key->isAutoRepeat()) return true;
  }
  return QWidget::eventFilter(watched, event);
}

void ConfirmDialog::keyPressEvent(QKeyEvent* event) {
  // The arrows move between the buttons like Tab; Escape (the system back action) answers as
  // the left button does; every other key stays here. A click beside the card still does
  // nothing.
  if (event->modifiers() == Qt::NoModifier || event->modifiers() == Qt::KeypadModifier) {
    if (event->key() == Qt::Key_Left) focusNextPrevChild(false);
    if (event->key() == Qt::Key_Right) focusNextPrevChild(true);
    if (event->key() == Qt::Key_Escape && !event->isAutoRepeat()) {
      event->accept();
      cancel_->click();
      return;
    }
  }
  event->accept();
}

void ConfirmDialog::keyReleaseEvent(QKeyEvent* event) { event->accept(); }

void ConfirmDialog::paintEvent(QPaintEvent*) {
  QPainter p(this);
  p.fillRect(rect(), QColor::fromRgba(tokens::kDialogScrim));
}

void DialogUtil::showConfirmTextDialog(const QString& cancelLabel, std::function<void()> onConfirm,
                                       const QString& question, double width,
                                       ConfirmDialogOptions options) {
  OverlayLayer* layer = OverlayLayer::current();
  // Without a layer the request is dropped after the warning: neither the confirm nor the cancel
  // action runs.
  if (!layer) {
    log.warning(QStringLiteral("confirm dialog asked before the window exists: ") + question);
    return;
  }
  // If a dialog with the same non-empty uniqueKey is already open, the layer keeps that one and
  // this call's actions are discarded.
  layer->showConfirmDialog(cancelLabel, std::move(onConfirm), question, width, options);
}

void DialogUtil::closeDialog() {
  // Removes the dialog without running either of its actions, and does nothing when none is open.
  if (OverlayLayer* layer = OverlayLayer::current()) layer->closeTopDialog();
}

bool DialogUtil::isDialogOpen() {
  OverlayLayer* layer = OverlayLayer::current();
  // Only confirm dialogs count; a toast or a loading overlay alone gives false.
  return layer && layer->topDialog() != nullptr;
}

}  // namespace mirel
