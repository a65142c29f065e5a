#pragma once
// The one window: frameless, 1280x900 and never smaller, without a maximum (so the caption
// bar can maximise it), no resize border, placed on the display under the pointer. It holds
// the route host (pages) and, above it, the overlay layer.
#include <QPoint>
#include <QRect>
#include <QSize>
#include <QWidget>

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

 protected:
  void resizeEvent(QResizeEvent* event) override;

 private:
  RouteHost* routes_;
  OverlayLayer* overlays_;
};

}  // namespace mirel
