#pragma once
// The two dialogs of the update check, drawn into the window's overlay layer (UI layer).
//
// Both are modal over the whole window, caption bar included: pointer input beside the
// card is swallowed, and (the overlay layer sees to it) no key reaches any widget beneath.
// Widgets stacked above, such as the close question of the window, still get their input.
// The keyboard starts on the dialog itself, so a stray Enter or Space presses nothing; Tab,
// Backtab and the arrows go round the dialog's buttons, Space and Enter press the focused one.
#include "utils/version_checker_util.h"

#include <QPointer>
#include <QWidget>

class QLabel;
class QPushButton;

namespace mirel {

class UpdateModalBase : public QWidget {
  Q_OBJECT
 public:
  // `dismissible`: Escape and a click beside the card close it; `cardClickCloses`: so
  // does a click on the card outside its buttons. One that cannot be dismissed leaves the
  // caption bar's window buttons (minimise, close) uncovered, so the window can still be
  // put away or closed (with its question) while it is up.
  UpdateModalBase(bool dismissible, bool cardClickCloses, QWidget* parent = nullptr);

  [[nodiscard]] QWidget* card() const { return _card; }
  [[nodiscard]] bool dismissible() const { return _dismissible; }
  // Removes the dialog from the overlay layer (or deletes it when it has none).
  void dismiss();

 protected:
  void paintEvent(QPaintEvent* event) override;
  void resizeEvent(QResizeEvent* event) override;
  void showEvent(QShowEvent* event) override;
  bool event(QEvent* event) override;
  void keyPressEvent(QKeyEvent* event) override;
  void keyReleaseEvent(QKeyEvent* event) override;
  bool focusNextPrevChild(bool next) override;

  QWidget* _card;
  QList<QPushButton*> _buttons;  // in Tab order

 private:
  void _uncoverWindowButtons();

  bool _dismissible;
  bool _cardClickCloses;
};

class UpdateDialog : public UpdateModalBase {
  Q_OBJECT
 public:
  static constexpr int kCardWidth = 311;
  static constexpr int kMaxContentLines = 15;

  explicit UpdateDialog(const UpdateOffer& offer, QWidget* parent = nullptr);

  [[nodiscard]] QLabel* titleLabel() const { return _title; }
  [[nodiscard]] QLabel* versionLabel() const { return _version; }
  [[nodiscard]] QLabel* contentLabel() const { return _content; }
  // nullptr when the update is forced.
  [[nodiscard]] QPushButton* laterButton() const { return _later; }
  [[nodiscard]] QPushButton* updateButton() const { return _update; }
  // Shown once the main button was pressed for an address that cannot be opened.
  [[nodiscard]] QLabel* noticeLabel() const { return _notice; }

  // The download address, when it may be handed to the browser: an absolute http or
  // https URL with a host. Anything else is never opened.
  [[nodiscard]] static bool isOpenableDownloadUrl(const QString& url);

 private:
  void _openDownload();

  QString _url;
  QLabel* _title = nullptr;
  QLabel* _version = nullptr;
  QLabel* _content = nullptr;
  QLabel* _notice = nullptr;
  QPushButton* _later = nullptr;
  QPushButton* _update = nullptr;
};

class NoUpdateDialog : public UpdateModalBase {
  Q_OBJECT
 public:
  static constexpr int kCardWidth = 311;

  explicit NoUpdateDialog(QWidget* parent = nullptr);

  [[nodiscard]] QPushButton* doneButton() const { return _done; }

 private:
  QPushButton* _done = nullptr;
};

// The prompts that the update check uses: each dialog goes into the current overlay layer.
class UpdateDialogs : public UpdatePrompts {
 public:
  static inline const QString kGroup = QStringLiteral("update");

  void showUpdateDialog(const UpdateOffer& offer) override;
  void showNoUpdateDialog() override;

  // The process-wide instance, installed as the update check's prompts.
  static void install();
};

}  // namespace mirel
