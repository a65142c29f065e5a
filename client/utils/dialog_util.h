#pragma once
// The one confirm dialog: a question, a left (cancel) and a right (confirm) button, shown
// modally over the window; only its buttons close it. UI layer.
#include <QString>

#include <functional>
#include <optional>

class QWidget;

namespace mirel {

struct ConfirmDialogOptions {
  QString confirmText = QStringLiteral("确认");
  std::function<void()> onCancel;  // empty: the left button closes the dialog
  // Non-empty: while a dialog with this key is open in the window, asking again opens no
  // second one (the window's one close question, whichever page asks).
  QString uniqueKey;
};

class DialogUtil {
 public:
  // Shows the dialog over the window's overlay layer. The confirm action runs alone: it
  // must close the dialog itself (closeDialog) where the application goes on running.
  static void showConfirmTextDialog(const QString& cancelLabel, std::function<void()> onConfirm,
                                    const QString& question, double width,
                                    ConfirmDialogOptions options = {});
  // Closes the topmost confirm dialog (the "go back" of a dialog).
  static void closeDialog();
  [[nodiscard]] static bool isDialogOpen();
};

}  // namespace mirel
