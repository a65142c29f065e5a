#include "utils/overlay_layer.h"

#include <QEvent>

#include "utils/confirm_dialog.h"
#include "utils/dialog_util.h"
#include "utils/loading_overlay.h"
#include "utils/toast_card.h"

namespace mirel {
namespace {
QPointer<OverlayLayer> g_current;
}

OverlayLayer::OverlayLayer(QWidget* host) : QObject(host), host_(host) {
  host_->installEventFilter(this);
}

OverlayLayer::~OverlayLayer() {
  if (ToastLoadingUtil::presenter() == this) ToastLoadingUtil::setPresenter(nullptr);
}

void OverlayLayer::install() {
  g_current = this;
  ToastLoadingUtil::setPresenter(this);
}

OverlayLayer* OverlayLayer::current() { return g_current.data(); }

void OverlayLayer::prune() {
  entries_.removeIf([](const Entry& e) { return e.widget.isNull(); });
}

void OverlayLayer::restack() {
  // Insertion order bottom to top, then toasts above all of it.
  for (const Entry& e : entries_)
    if (e.widget && e.group != kDefaultGroup) e.widget->raise();
  for (const Entry& e : entries_)
    if (e.widget && e.group == kDefaultGroup) e.widget->raise();
}

void OverlayLayer::add(QWidget* entry, const QString& group, bool full) {
  prune();
  entry->setParent(host_);
  if (full) entry->setGeometry(host_->rect());
  entries_.append({entry, group, full});
  entry->show();
  restack();
}

void OverlayLayer::remove(QWidget* entry) {
  prune();
  for (qsizetype i = 0; i < entries_.size(); ++i) {
    if (entries_[i].widget == entry) {
      entries_.removeAt(i);
      entry->hide();
      entry->deleteLater();
      return;
    }
  }
}

void OverlayLayer::closeGroup(const QString& group) {
  prune();
  QList<QWidget*> doomed = entries(group);
  for (QWidget* w : doomed) remove(w);
}

QList<QWidget*> OverlayLayer::entries(const QString& group) const {
  QList<QWidget*> out;
  for (const Entry& e : entries_)
    if (e.widget && e.group == group) out.append(e.widget.data());
  return out;
}

bool OverlayLayer::eventFilter(QObject* watched, QEvent* event) {
  if (watched == host_ && event->type() == QEvent::Resize) {
    for (const Entry& e : entries_) {
      if (!e.widget) continue;
      if (e.full) e.widget->setGeometry(host_->rect());
    }
  }
  return QObject::eventFilter(watched, event);
}

void OverlayLayer::showToast(const QString& message, ToastType type) {
  // A new toast replaces the old ones at once: they start leaving now.
  for (QWidget* w : entries(kDefaultGroup))
    if (auto* old = qobject_cast<ToastCard*>(w)) old->dismiss();
  auto* card = new ToastCard(message, type, host_);
  connect(card, &ToastCard::gone, this, [this, card] { remove(card); });
  add(card, kDefaultGroup, false);
  card->enter();
}

void OverlayLayer::showLoading() { add(new LoadingOverlay(host_), kLoadingGroup, true); }

void OverlayLayer::closeLoadingGroup() { closeGroup(kLoadingGroup); }

ConfirmDialog* OverlayLayer::showConfirmDialog(const QString& cancelLabel,
                                               std::function<void()> onConfirm,
                                               const QString& question, double width,
                                               const ConfirmDialogOptions& options) {
  auto* dialog = new ConfirmDialog(cancelLabel, std::move(onConfirm), question, width, options, host_);
  add(dialog, kDialogGroup, true);
  dialog->takeFocus();
  return dialog;
}

void OverlayLayer::closeTopDialog() {
  if (ConfirmDialog* top = topDialog()) remove(top);
}

ConfirmDialog* OverlayLayer::topDialog() const {
  const QList<QWidget*> dialogs = entries(kDialogGroup);
  return dialogs.isEmpty() ? nullptr : qobject_cast<ConfirmDialog*>(dialogs.last());
}

}  // namespace mirel
