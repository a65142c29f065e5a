#pragma once
// Takes files dropped anywhere on a window, whatever widget is under the pointer (also one
// that would take dropped text, such as a search field), and hands their full paths to
// WindowFileDrops. Other drags are left alone. UI layer.
#include <QObject>
#include <QPointer>
#include <QStringList>

class QMimeData;
class QWidget;

namespace mirel {

class FileDropCatcher : public QObject {
  Q_OBJECT
 public:
  // Lives as a child of `window`.
  explicit FileDropCatcher(QWidget* window);
  ~FileDropCatcher() override;

  // The local files a drag carries, with the platform's separators; empty when none.
  [[nodiscard]] static QStringList localFiles(const QMimeData* mime);

 protected:
  bool eventFilter(QObject* watched, QEvent* event) override;

 private:
  QPointer<QWidget> _window;
};

}  // namespace mirel
