#pragma once
// The program area's grid: a cell per program of the list (its icon, name and delete mark)
// and, last, the add cell. Icons come from a ProgramIconCache, asked only by the cells that
// are painted. UI layer.
#include <QAbstractListModel>
#include <QListView>
#include <QPixmap>
#include <QStyledItemDelegate>

#include <functional>

#include "pages/proxy_setting/program_icon_cache.h"
#include "utils/application_model.h"

namespace mirel {

// Where the parts of one grid cell are.
struct ProgramCellParts {
  QRect icon;
  QRect deleteMark;
  QRect name;
  QRect add;
};

// The programs of the list and, last, the add cell. Until its icon arrives a cell shows the
// empty square.
class ProgramGridModel : public QAbstractListModel {
 public:
  static constexpr int kIcon = 64;  // the icon's square

  explicit ProgramGridModel(QObject* parent = nullptr);

  void setApps(const ApplicationList& apps);
  [[nodiscard]] int rowCount(const QModelIndex& parent = {}) const override;
  [[nodiscard]] QVariant data(const QModelIndex& index, int role) const override;
  [[nodiscard]] bool isAddCell(int row) const { return row == _apps.size(); }
  [[nodiscard]] const ApplicationModel& app(int row) const { return _apps.at(row); }
  [[nodiscard]] int appCount() const { return static_cast<int>(_apps.size()); }
  [[nodiscard]] int iconsLoading() const { return _icons.loading(); }
  [[nodiscard]] int iconsKept() const { return _icons.kept(); }
  // The icon at the painted size (see ProgramIconCache::icon).
  [[nodiscard]] QPixmap icon(int row, qreal ratio) { return _icons.icon(_apps.at(row).iconPath, ratio); }

 private:
  ApplicationList _apps;
  ProgramIconCache _icons;
};

class ProgramGridDelegate : public QStyledItemDelegate {
 public:
  ProgramGridDelegate(ProgramGridModel* model, QObject* parent);
  void paint(QPainter* p, const QStyleOptionViewItem& option, const QModelIndex& index) const override;
  [[nodiscard]] QSize sizeHint(const QStyleOptionViewItem& option, const QModelIndex&) const override;

 private:
  ProgramGridModel* _model;
  QPixmap _add;
  QPixmap _delete;
};

// The grid: 11 cells per row at any width, clicks on the add picture and the delete marks,
// and the hand pointer over both. The keyboard reaches it with Tab, moves between the cells
// with the arrows and presses the cell's one control (the add picture, or the delete mark,
// which the ring marks) with Enter or Space; Delete removes too.
class ProgramGrid : public QListView {
 public:
  static constexpr int kAddPicture = 80;

  ProgramGrid(ProgramGridModel* model, std::function<void()> onAdd, std::function<void(int)> onDelete);

  [[nodiscard]] QRect cellRect(int row) const { return visualRect(_model->index(row)); }
  // The parts of a cell in `cell` (viewport coordinates).
  [[nodiscard]] static ProgramCellParts partsOf(const QRect& cell);

 protected:
  void resizeEvent(QResizeEvent* event) override;
  void mousePressEvent(QMouseEvent* event) override;
  void mouseMoveEvent(QMouseEvent* event) override;
  void mouseDoubleClickEvent(QMouseEvent* event) override;
  void focusInEvent(QFocusEvent* event) override;
  void keyPressEvent(QKeyEvent* event) override;

 private:
  [[nodiscard]] bool _isActive(const QPoint& at) const;

  ProgramGridModel* _model;
  std::function<void()> _onAdd;
  std::function<void(int)> _onDelete;
};

}  // namespace mirel
