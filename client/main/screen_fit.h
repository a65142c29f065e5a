#pragma once
// The window is laid out for a fixed canvas (1280x900 logical pixels). On a scaled display whose
// usable area is smaller (1920x1080 at 125 % or 150 %: 864 or 720 logical pixels high), the
// whole canvas is drawn smaller instead of hanging off the display: the display's scale factor is lowered
// for this program until the canvas fits, so Qt itself maps every size, paint, click and
// hover between the canvas and the screen's pixels. The layout stays as it is; text and
// pictures are drawn at the screen's real resolution (they are sharp, not a shrunk bitmap);
// popups, tooltips and the tray's menu on that display shrink alike. A display large enough
// is left alone.
#include <QHash>
#include <QObject>
#include <QSize>
#include <QString>

class QScreen;

namespace mirel {

// The scale factor for a display whose usable area is `nativeArea` device pixels and whose own
// factor is `ownFactor`: that factor when `canvas` fits at it, else the largest twentieth that
// fits, but never below 1. In twentieths, the 1280x900 canvas is a whole number of device
// pixels (both sides are multiples of 20), so nothing is rounded between the layout and the
// screen. Below 1 Qt does not paint (its painter draws at no ratio below 1): a display scaled at
// 100 % that is smaller than the canvas (1366x768) keeps its factor, and the window draws its
// canvas smaller itself (AppWindow::canvasScale).
[[nodiscard]] double fittedFactor(const QSize& nativeArea, const QSize& canvas, double ownFactor);

class ScreenFit : public QObject {
  Q_OBJECT
 public:
  // Fits every display now, and each one again when it is added or its usable area changes.
  // Made once the application object exists and before the window.
  explicit ScreenFit(QSize canvas, QObject* parent = nullptr);

  // How much smaller than its own scale `screen` is drawn (1 when it is left alone).
  [[nodiscard]] double shrinkOf(const QScreen* screen) const;

 private:
  void _watch(QScreen* screen);
  void _fit(QScreen* screen);

  QSize _canvas;
  // Per display name: its own scale factor (what Qt chose for it before any fitting) and the
  // shrink applied on top.
  QHash<QString, double> _own;
  QHash<QString, double> _shrink;
  bool _fitting = false;
};

}  // namespace mirel
