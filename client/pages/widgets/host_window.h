#pragma once
// The native window a widget is shown in. Usually its window(); a page drawn smaller through a
// graphics view (the window's canvas on a display too small for it) is a window of its own
// inside the view's scene, and the window the system knows is the view's.
#include <QGraphicsProxyWidget>
#include <QGraphicsScene>
#include <QGraphicsView>
#include <QWidget>

namespace mirel {

[[nodiscard]] inline QWidget* hostWindow(const QWidget* widget) {
  QWidget* top = widget->window();
  if (QGraphicsProxyWidget* proxy = top->graphicsProxyWidget())
    if (QGraphicsScene* scene = proxy->scene())
      if (const QList<QGraphicsView*> views = scene->views(); !views.isEmpty()) return views.first()->window();
  return top;
}

}  // namespace mirel
