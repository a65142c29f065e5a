#pragma once
// A picture from the resources (":/images/<name>"), painted into the widget's size. It is
// decoded at the size it is shown at (times the screen's pixel ratio), not at the file's,
// and kept by the widget alone. A missing or undecodable picture paints nothing; the layout
// keeps its size.
#include <QPixmap>
#include <QString>
#include <QWidget>

namespace mirel {

class Picture : public QWidget {
  Q_OBJECT
 public:
  enum class Fit { stretch, contain };

  // A fixed size; an empty dimension is taken from the picture's proportions.
  Picture(const QString& name, QSize size, QWidget* parent = nullptr, Fit fit = Fit::contain);

  void setPicture(const QString& name);
  [[nodiscard]] QString pictureName() const { return _name; }
  [[nodiscard]] bool hasPixmap() const { return !_pixmap.isNull(); }

  // The resource's pixmap at its own size, or a null pixmap when it is missing. Not put in
  // the process-wide pixmap cache: the caller's copy is the only one.
  [[nodiscard]] static QPixmap load(const QString& name);

 protected:
  void paintEvent(QPaintEvent* event) override;

 private:
  void _applySize();
  void _decode(qreal dpr);

  QString _name;
  QSize _sourceSize;  // the file's own size, read from its header
  QPixmap _pixmap;    // decoded for the widget's size
  QSize _requested;
  Fit _fit;
};

}  // namespace mirel
