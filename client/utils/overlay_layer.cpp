#include "utils/overlay_layer.h"

#include <QApplication>
#include <QEvent>

#include "utils/confirm_dialog.h"
#include "utils/dialog_util.h"
#include "utils/loading_overlay.h"
#include "utils/pointer_input.h"
#include "utils/toast_card.h"

namespace mirel {
namespace {
QPointer<OverlayLayer> g_current;
}

OverlayLayer::OverlayLayer(QWidget* host) : QObject(host), host_(host) {
  host_->installEventFilter(this);
}

OverlayLayer::~OverlayLayer() {
  if (guarding_) qApp->removeEventFilter(this);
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
  // The first modal entry remembers where the page had the focus, to give it back later.
  if (full && !topModal()) pageFocus_ = focusedInHost();
  entry->setParent(host_);
  if (full) entry->setGeometry(host_->rect());
  entries_.append({entry, group, full, {}});
  entry->show();
  restack();
  if (!full) return;
  // An entry deleted behind the layer's back must not keep the guard up.
  connect(entry, &QObject::destroyed, this, [this, entry] {
    entries_.removeIf([entry](const Entry& e) { return e.widget.isNull() || e.widget.data() == entry; });
    updateGuard();
  });
  updateGuard();
  placeFocus();
}

void OverlayLayer::remove(QWidget* entry) {
  prune();
  for (qsizetype i = 0; i < entries_.size(); ++i) {
    if (entries_[i].widget != entry) continue;
    const bool modal = entries_[i].full;
    const QWidget* focused = focusedInHost();
    const bool heldFocus = focused && (focused == entry || entry->isAncestorOf(focused));
    entries_.removeAt(i);
    // Move the focus before hiding: Qt would otherwise pass it to whatever follows in the
    // chain, possibly a widget of the page beneath another modal entry.
    if (modal && (heldFocus || !topModal())) placeFocus();
    updateGuard();
    entry->hide();
    entry->deleteLater();
    return;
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

QWidget* OverlayLayer::topModal() const {
  // Entries are stacked in the order they came; the last modal one is on top.
  for (auto it = entries_.crbegin(); it != entries_.crend(); ++it)
    if (it->full && it->widget) return it->widget.data();
  return nullptr;
}

bool OverlayLayer::inHost(const QWidget* w) const { return w && (w == host_ || host_->isAncestorOf(w)); }

OverlayLayer::Entry* OverlayLayer::modalHolding(const QWidget* w) {
  for (Entry& e : entries_)
    if (e.full && e.widget && (e.widget == w || e.widget->isAncestorOf(w))) return &e;
  return nullptr;
}

QWidget* OverlayLayer::focusedInHost() const {
  // The window's focus child: also right while the window is inactive.
  QWidget* focused = host_->window()->focusWidget();
  return inHost(focused) ? focused : nullptr;
}

void OverlayLayer::updateGuard() {
  const bool wanted = topModal() != nullptr;
  if (wanted == guarding_) return;
  guarding_ = wanted;
  if (wanted) {
    qApp->installEventFilter(this);
  } else {
    qApp->removeEventFilter(this);
  }
}

void OverlayLayer::placeFocus() {
  if (QWidget* top = topModal()) {
    const Entry* entry = modalHolding(top);
    QWidget* target = entry && entry->lastFocus && entry->lastFocus->isVisible() ? entry->lastFocus.data() : top;
    target->setFocus(Qt::OtherFocusReason);
    return;
  }
  QWidget* back = pageFocus_.data();
  pageFocus_ = nullptr;
  if (back && back->isVisible() && back->isEnabled() && inHost(back)) {
    back->setFocus(Qt::OtherFocusReason);
  } else {
    // What had the focus is gone (the page changed): the window holds it, Tab starts afresh.
    host_->setFocus(Qt::OtherFocusReason);
  }
}

bool OverlayLayer::guardInput(QObject* watched, QEvent* event) {
  const QEvent::Type type = event->type();
  if (!isKeyInput(type) && type != QEvent::FocusIn) return false;
  auto* widget = qobject_cast<QWidget*>(watched);
  if (!inHost(widget)) return false;
  QWidget* top = topModal();
  if (!top) return false;
  const bool inTop = widget == top || top->isAncestorOf(widget);

  if (type == QEvent::FocusIn) {
    if (inTop) {
      if (Entry* entry = modalHolding(top)) entry->lastFocus = widget;
      return false;
    }
    // Something beneath (a page that just opened, a covered dialog) took the focus: remember
    // what the page wanted and take the focus back into the layer.
    if (!modalHolding(widget)) pageFocus_ = widget;
    placeFocus();
    return false;
  }
  if (type == QEvent::ShortcutOverride) {
    // Claimed as an ordinary key, so no shortcut of the covered window fires; the key press
    // that follows goes to the layer's focused widget.
    event->accept();
    return true;
  }
  return !inTop;
}

bool OverlayLayer::eventFilter(QObject* watched, QEvent* event) {
  if (watched == host_ && event->type() == QEvent::Resize) {
    for (const Entry& e : entries_) {
      if (!e.widget) continue;
      if (e.full) e.widget->setGeometry(host_->rect());
    }
  }
  if (guarding_ && guardInput(watched, event)) return true;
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
  if (!options.uniqueKey.isEmpty()) {
    for (QWidget* open : entries(kDialogGroup)) {
      auto* asking = qobject_cast<ConfirmDialog*>(open);
      if (asking && asking->uniqueKey() == options.uniqueKey) return asking;
    }
  }
  auto* dialog = new ConfirmDialog(cancelLabel, std::move(onConfirm), question, width, options, host_);
  add(dialog, kDialogGroup, true);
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
