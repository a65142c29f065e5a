/*
 * Claims drags that carry local files over one window and passes their paths on when the files are
 * dropped. The filter sits on the application object, so it sees these events before the widget
 * under the pointer does.
 */
#include "pages/proxy_setting/file_drop_catcher.h"

#include <QApplication>
#include <QDir>
#include <QDropEvent>
#include <QMimeData>
#include <QUrl>
#include <QWidget>

#include "pages/proxy_setting/window_file_drops.h"

namespace mirel {

FileDropCatcher::FileDropCatcher(QWidget* window) : QObject(window), _window(window) {
  window->setAcceptDrops(true);
  qApp->installEventFilter(this);
}

FileDropCatcher::~FileDropCatcher() {
  if (qApp) qApp->removeEventFilter(this);
}

QStringList FileDropCatcher::localFiles(const QMimeData* mime) {
  QStringList paths;
  if (mime == nullptr || !mime->hasUrls()) return paths;
  for (const QUrl& url : mime->urls())
    if (url.isLocalFile()) paths << QDir::toNativeSeparators(url.toLocalFile());
  return paths;
}

bool FileDropCatcher::eventFilter(QObject* watched, QEvent* event) {
  const QEvent::Type type = event->type();
  if (type != QEvent::DragEnter && type != QEvent::DragMove && type != QEvent::Drop) return false;
  auto* widget = qobject_cast<QWidget*>(watched);
  if (widget == nullptr || _window.isNull() || widget->window() != _window) return false;
  // Drag enter and drag move events derive from QDropEvent, so one cast serves all three types.
  auto* drop = static_cast<QDropEvent*>(event);
  const QStringList paths = localFiles(drop->mimeData());
  if (paths.isEmpty()) return false;
  // Enter and move must be accepted too, or Qt would not send the drop.
  drop->setDropAction(Qt::CopyAction);
  drop->accept();
  if (type == QEvent::Drop) WindowFileDrops::instance().deliver(paths);
  return true;
}

}  // namespace mirel
