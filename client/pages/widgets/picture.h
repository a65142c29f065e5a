#pragma once
// A picture from the resources (":/images/<name>"), painted into the widget's size. A
// missing or undecodable picture paints nothing; the layout keeps its size.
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

  // The resource's pixmap, or a null pixmap when it is missing.
  [[nodiscard]] static QPixmap load(const QString& name);

 protected:
  void paintEvent(QPaintEvent* event) override;

 private:
  void _applySize();

  QString _name;
  QPixmap _pixmap;
  QSize _requested;
  Fit _fit;
};

}  // namespace mirel
