#pragma once
// The programs' icons of the program grid, read and decoded on a worker when a visible cell
// first asks for one and kept until the list changes. An icon path comes from the stored list
// and may name a FIFO, a device or a huge file, none of which may hold the UI thread.
#include <QHash>
#include <QObject>
#include <QPixmap>
#include <QSet>
#include <QString>

namespace mirel {

class ProgramIconCache : public QObject {
  Q_OBJECT
 public:
  // Icons are decoded for squares of `side` logical pixels.
  explicit ProgramIconCache(int side, QObject* parent = nullptr);

  // The icon of `path` at the painted pixel ratio once it has been decoded, and the default
  // program icon for an empty path (a program without an icon file). A null pixmap while it
  // is being read (asking starts the reading), and for good when the file cannot be read or
  // decoded.
  [[nodiscard]] QPixmap icon(const QString& path, qreal ratio);
  // Forgets every icon; what is still being decoded arrives for nobody.
  void clear();
  // Icons asked for whose file is still being read and decoded.
  [[nodiscard]] int loading() const { return static_cast<int>(_loading.size()); }
  // Icons read (or found unreadable) and kept.
  [[nodiscard]] int kept() const { return static_cast<int>(_icons.size()); }

 signals:
  // The icon of `path` is in (null when it could not be read or decoded).
  void iconArrived(const QString& path);

 private:
  void _startLoading(const QString& path, qreal ratio);
  void _arrived(const QString& path, const QImage& image, qreal ratio);

  int _side;
  QPixmap _defaultIcon;
  QHash<QString, QPixmap> _icons;
  QSet<QString> _loading;
  quint64 _generation = 0;  // advanced by clear: icons decoded before belong to no list
};

}  // namespace mirel
