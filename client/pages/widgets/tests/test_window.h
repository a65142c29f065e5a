#pragma once
// A 1280x900 window holding one page, with the overlay layer installed above it, as the
// application's window has; and the helpers that find and press a confirm dialog's buttons.
#include "utils/dialog_util.h"
#include "utils/overlay_layer.h"

#include <QApplication>
#include <QDir>
#include <QLabel>
#include <QPushButton>
#include <QTest>
#include <QVBoxLayout>
#include <QWidget>

namespace mirel::testing {

class TestWindow {
 public:
  explicit TestWindow(QWidget* page) : _page(page) {
    // A window closed by a test must not end the test program.
    QApplication::setQuitOnLastWindowClosed(false);
    window.resize(1280, 900);
    auto* column = new QVBoxLayout(&window);
    column->setContentsMargins(0, 0, 0, 0);
    // A bare caption bar (fixed height) stays at the top, as on a page; a page fills the window.
    const bool fixedHeight = page->maximumHeight() < QWIDGETSIZE_MAX;
    column->addWidget(page, 0, fixedHeight ? Qt::AlignTop : Qt::Alignment());
    overlays = new OverlayLayer(&window);
    overlays->install();
  }
  ~TestWindow() {
    while (DialogUtil::isDialogOpen()) DialogUtil::closeDialog();
  }

  [[nodiscard]] bool show() {
    window.show();
    return QTest::qWaitForWindowExposed(&window);
  }

  // The visible button of an open dialog with this label, or nullptr.
  [[nodiscard]] QPushButton* dialogButton(const QString& label) const {
    for (QPushButton* button : window.findChildren<QPushButton*>())
      if (button->isVisible() && button->text() == label && button->window() == &window &&
          button != _page && !_page->isAncestorOf(button))
        return button;
    return nullptr;
  }
  // True when an open dialog shows `question`.
  [[nodiscard]] bool dialogAsks(const QString& question) const {
    for (QLabel* label : window.findChildren<QLabel*>())
      if (label->isVisible() && label->text() == question && !_page->isAncestorOf(label)) return true;
    return false;
  }

  // Saves the window as build/screens/<name>.png for review.
  void screenshot(const QString& name) {
    QCoreApplication::processEvents();
    QDir().mkpath(QStringLiteral(MIREL_SCREENS_DIR));
    window.grab().save(QStringLiteral(MIREL_SCREENS_DIR "/") + name + QStringLiteral(".png"));
  }

  QWidget window;
  OverlayLayer* overlays = nullptr;

 private:
  QWidget* _page;
};

}  // namespace mirel::testing
