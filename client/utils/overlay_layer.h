#pragma once
// The overlay layer above all pages: toasts, loading overlays and confirm dialogs live here
// in named groups, so they stay on screen when the page underneath changes. Entries are
// child widgets of the window's root widget, kept above the route host; a full-window entry
// (loading, dialog) follows the root's size, a toast covers only its card so that clicks
// beside it reach the page.
#include <QList>
#include <QObject>
#include <QPointer>
#include <QString>
#include <QWidget>

#include "utils/toast_loading_util.h"

namespace mirel {

class ToastCard;
class ConfirmDialog;
struct ConfirmDialogOptions;

class OverlayLayer : public QObject, public OverlayPresenter {
  Q_OBJECT
 public:
  static inline const QString kDefaultGroup = QStringLiteral("default");
  static inline const QString kLoadingGroup = QStringLiteral("loading");
  static inline const QString kDialogGroup = QStringLiteral("dialog");

  // Full-window entries (loading overlays, dialogs) are modal: while one is up, no key, shortcut
// or focus change reaches what lies beneath it. The topmost modal entry holds the keyboard
// focus; when the last one goes, the focus returns to where the page had it (or last asked
// for it, if the page changed meanwhile).
//
// Entries are made as children of `host`; the layer is owned by it.
  explicit OverlayLayer(QWidget* host);
  ~OverlayLayer() override;

  // Makes this the layer that ToastLoadingUtil and DialogUtil draw into.
  void install();
  [[nodiscard]] static OverlayLayer* current();

  // Adds an entry to `group` above everything else (toasts stay topmost). A full entry is
  // kept at the host's size, is modal and takes the keyboard focus (through its focus
  // proxy, if it has one). The layer owns the entry from now on.
  void add(QWidget* entry, const QString& group, bool full);
  // Removes one entry at once (hidden now, deleted on the next turn of the event loop).
  void remove(QWidget* entry);
  // Removes every entry of `group`; other groups are untouched.
  void closeGroup(const QString& group);
  [[nodiscard]] QList<QWidget*> entries(const QString& group) const;
  [[nodiscard]] QWidget* host() const { return host_; }
  // The topmost modal entry, or nullptr when nothing covers the page.
  [[nodiscard]] QWidget* topModal() const;

  // OverlayPresenter
  void showToast(const QString& message, ToastType type) override;
  void showLoading() override;
  void closeLoadingGroup() override;

  // The confirm dialog (DialogUtil forwards here). With a unique key that an open dialog
  // already has, that dialog is answered and nothing new opens.
  ConfirmDialog* showConfirmDialog(const QString& cancelLabel, std::function<void()> onConfirm,
                                   const QString& question, double width,
                                   const ConfirmDialogOptions& options);
  void closeTopDialog();
  [[nodiscard]] ConfirmDialog* topDialog() const;

 protected:
  bool eventFilter(QObject* watched, QEvent* event) override;

 private:
  struct Entry {
    QPointer<QWidget> widget;
    QString group;
    bool full = false;
    QPointer<QWidget> lastFocus;  // inside the entry: where its focus goes back to
  };
  void prune();
  void restack();
  [[nodiscard]] bool inHost(const QWidget* w) const;
  [[nodiscard]] Entry* modalHolding(const QWidget* w);
  [[nodiscard]] QWidget* focusedInHost() const;
  // Keeps the application-wide input guard installed exactly while a modal entry is up.
  void updateGuard();
  // Gives the focus to the topmost modal entry, or back to the page when none is left.
  void placeFocus();
  bool guardInput(QObject* watched, QEvent* event);

  QWidget* host_;
  QList<Entry> entries_;
  QPointer<QWidget> pageFocus_;  // where the page had (or last asked for) the focus
  bool guarding_ = false;
};

}  // namespace mirel
