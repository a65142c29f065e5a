#pragma once
// The one window: frameless, 1280x900 and never smaller (drawn smaller as a whole on a display
// too small for it, see canvasScale), without a maximum (so the caption bar can maximise it), no
// resize border, placed on the display under the pointer. It holds the route host (pages) and,
// above it, the overlay layer.
#include <QPoint>
#include <QRect>
#include <QSize>
#include <QWidget>

class QGraphicsView;
class QScreen;

namespace mirel {

class OverlayLayer;
class RouteHost;

// Top-left corner for `window` in a display's available `area`: centred, except that the
// caption bar is never pushed off the display. The top never goes above the area's top (a
// window taller than the area hangs down from it) and a window wider than the area keeps
// its right edge, where the minimise and close buttons are, inside it.
[[nodiscard]] QPoint placeWindow(const QRect& area, const QSize& window);
// The display holding the mouse pointer, else the primary display.
[[nodiscard]] QScreen* screenUnderPointer();
// How much smaller than its design size the window is drawn in a display's usable `area`
// (logical pixels): 1 when it fits, else the largest twentieth that fits (the design size is
// then a whole number of pixels). A display that reports nothing gets 1.
[[nodiscard]] double canvasScaleFor(const QRect& area, const QSize& canvas);

class AppWindow : public QWidget {
  Q_OBJECT
 public:
  explicit AppWindow(QWidget* parent = nullptr);
  ~AppWindow() override;

  // The ready-to-show sequence: normal state, design size, placed (placeWindow), title,
  // shown, activated and focused.
  void showReady();
  // Registers the route host as Navigator and the overlay layer as the presenter of
  // toasts, loading and dialogs.
  void install();

  [[nodiscard]] RouteHost* routeHost() const { return routes_; }
  [[nodiscard]] OverlayLayer* overlays() const { return overlays_; }
  // Below 1 on a display too small for the design size (even once its scale factor has been
  // lowered as far as Qt draws, see screen_fit.h): the pages are then laid out at the design
  // size on a canvas that a graphics view draws this much smaller, so that the layout stays
  // and clicks, keys and hover reach what is drawn under them. Chosen for the display under
  // the pointer when the window is made.
  [[nodiscard]] double canvasScale() const { return _scale; }
  // The canvas the pages lie on: the window itself, or the one the view draws smaller.
  [[nodiscard]] QWidget* canvas() const { return _canvas ? _canvas : const_cast<AppWindow*>(this); }

 protected:
  void resizeEvent(QResizeEvent* event) override;

 private:
  // The design size, times the canvas scale.
  [[nodiscard]] QSize normalSize() const;

 private:
  double _scale = 1.0;
  QWidget* _canvas = nullptr;
  QGraphicsView* _view = nullptr;
  RouteHost* routes_ = nullptr;
  OverlayLayer* overlays_ = nullptr;
};

}  // namespace mirel
