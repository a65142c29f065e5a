/*
 * Shows the program list as a grid in which each cell has one control, worked by mouse or
 * keyboard. The model adds one row after the programs for the add cell, so a row must be checked
 * with isAddCell before it is used as an index into the list. Painting, clicks and the hand
 * pointer all take their rectangles from ProgramGrid::partsOf, which keeps what is drawn and what
 * reacts in step. Painting a cell asks the model for its icon; when the icon arrives later,
 * dataChanged has the cell painted again. Adding and deleting are left to the two callbacks, and
 * the grid changes when setApps resets the model.
 */
#include "pages/proxy_setting/program_grid.h"

#include <QKeyEvent>
#include <QMouseEvent>
#include <QPainter>
#include <QPainterPath>
#include <QScrollBar>

#include "pages/proxy_setting/proxy_setting_page.h"
#include "pages/widgets/picture.h"
#include "utils/display_text.h"
#include "utils/focus_mark.h"
#include "utils/style.h"

namespace mirel {
namespace {

constexpr int kIcon = ProgramGridModel::kIcon;
constexpr int kIconRadius = 12;
constexpr int kDeleteMark = 24;
constexpr int kDeleteOverhang = 8;  // how far the mark stands outside the icon's square
constexpr int kCellHeight = 120;
constexpr int kIconTop = 14;
constexpr int kNameGap = 8;
constexpr int kNameHeight = 20;

}  // namespace

ProgramGridModel::ProgramGridModel(QObject* parent) : QAbstractListModel(parent), _icons(kIcon) {
  connect(&_icons, &ProgramIconCache::iconArrived, this, [this](const QString& path) {
    for (int row = 0; row < _apps.size(); ++row) {
      // No stop at the first match: several programs may share one icon path, and the cache
      // reports each path once.
      if (_apps.at(row).iconPath == path) emit dataChanged(index(row), index(row));
    }
  });
}

void ProgramGridModel::setApps(const ApplicationList& apps) {
  // The list and the icons change between begin and end, so the view drops its old indexes and
  // never reads a row of the old list from the new one.
  beginResetModel();
  _apps = apps;
  _icons.clear();  // icons still being decoded belong to the old list
  endResetModel();
}

int ProgramGridModel::rowCount(const QModelIndex& parent) const {
  // Three programs give four rows, row 3 being the add cell; an empty list still has that one row.
  // A valid parent has no children, as the list is flat.
  return parent.isValid() ? 0 : static_cast<int>(_apps.size()) + 1;
}

QVariant ProgramGridModel::data(const QModelIndex& index, int role) const {
  // The add cell's row equals the size of the list, so reading the list at it would go past the
  // end.
  if (!index.isValid() || isAddCell(index.row())) return {};
  // Names come from file names and the store: shown literally, never as markup.
  if (role == Qt::DisplayRole) return display::line(_apps.at(index.row()).appName);
  if (role == Qt::ToolTipRole) return display::tooltip(_apps.at(index.row()).appName);
  return {};
}

ProgramGridDelegate::ProgramGridDelegate(ProgramGridModel* model, QObject* parent)
    : QStyledItemDelegate(parent),
      _model(model),
      _add(Picture::load(QStringLiteral("proxy_settings_add_app.webp"))),
      _delete(Picture::load(QStringLiteral("proxy_setting_delete_icon.webp"))) {}

void ProgramGridDelegate::paint(QPainter* p, const QStyleOptionViewItem& option, const QModelIndex& index) const {
  p->save();
  p->setRenderHint(QPainter::Antialiasing);
  p->setRenderHint(QPainter::SmoothPixmapTransform);
  const ProgramCellParts parts = ProgramGrid::partsOf(option.rect);
  if (_model->isAddCell(index.row())) {
    p->drawPixmap(parts.add, _add);
    if (option.state & QStyle::State_HasFocus) paintFocusRing(*p, QRectF(parts.add), 12);
    p->restore();
    return;
  }
  QPainterPath square;
  square.addRoundedRect(parts.icon, kIconRadius, kIconRadius);
  // Asked only here: only the cells that are painted load their icons.
  const QPixmap icon = _model->icon(index.row(), p->device()->devicePixelRatioF());
  // Grey stands for an icon still loading or unreadable; white lies behind the transparent parts
  // of a loaded one.
  p->fillPath(square, QColor::fromRgba(icon.isNull() ? style::kBorderLightGrey : style::kWhite));
  if (!icon.isNull()) {
    p->setClipPath(square);
    p->drawPixmap(parts.icon, icon);
    // The delete mark stands partly outside the square and the name below it, so the clip must be
    // off before they are drawn.
    p->setClipping(false);
  }
  p->setFont(style::type::kSmall.font());
  p->setPen(QColor::fromRgba(style::kTextDark));
  const QString name = p->fontMetrics().elidedText(display::line(_model->app(index.row()).appName), Qt::ElideRight,
                                                   parts.name.width());
  p->drawText(parts.name, Qt::AlignHCenter | Qt::AlignVCenter, name);
  p->drawPixmap(parts.deleteMark, _delete);
  if (option.state & QStyle::State_HasFocus) paintFocusRing(*p, QRectF(parts.deleteMark), kDeleteMark / 2.0);
  p->restore();
}

QSize ProgramGridDelegate::sizeHint(const QStyleOptionViewItem& option, const QModelIndex&) const {
  // QListView passes its grid size in the option's rectangle, so an item fills its whole grid
  // cell.
  return option.rect.size();
}

ProgramGrid::ProgramGrid(ProgramGridModel* model, std::function<void()> onAdd, std::function<void(int)> onDelete)
    : _model(model), _onAdd(std::move(onAdd)), _onDelete(std::move(onDelete)) {
  setObjectName(QStringLiteral("programGrid"));
  setModel(model);
  setItemDelegate(new ProgramGridDelegate(model, this));
  setViewMode(QListView::IconMode);
  // Icon mode would otherwise let the user drag the cells about.
  setMovement(QListView::Static);
  setResizeMode(QListView::Adjust);
  setFlow(QListView::LeftToRight);
  setWrapping(true);
  setUniformItemSizes(true);
  setSelectionMode(QAbstractItemView::NoSelection);
  // Tab alone gives focus, so a mouse click does not bring up the focus ring.
  setFocusPolicy(Qt::TabFocus);
  setFrameShape(QFrame::NoFrame);
  setSpacing(0);
  setVerticalScrollMode(QAbstractItemView::ScrollPerPixel);
  setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
  viewport()->setAutoFillBackground(false);
  setStyleSheet(QStringLiteral("QListView { background: transparent; }"));
  // Without tracking, moves arrive only while a button is held and the hand pointer would not
  // follow the mouse.
  viewport()->setMouseTracking(true);
}

ProgramCellParts ProgramGrid::partsOf(const QRect& cell) {
  ProgramCellParts parts;
  parts.icon = QRect(cell.left() + (cell.width() - kIcon) / 2, cell.top() + kIconTop, kIcon, kIcon);
  // QRect::right() is the last pixel inside, hence the + 1. For a cell 100 wide at 0,0 the icon
  // covers x 18 to 81, and the mark starts at 81 + 1 + 8 - 24 = 66 and ends at 89, eight pixels
  // beyond the icon; its top is 14 - 8 = 6.
  parts.deleteMark = QRect(parts.icon.right() + 1 + kDeleteOverhang - kDeleteMark, parts.icon.top() - kDeleteOverhang,
                           kDeleteMark, kDeleteMark);
  parts.name = QRect(cell.left() + 3, parts.icon.bottom() + 1 + kNameGap, cell.width() - 6, kNameHeight);
  // center() rounds down, which the + 1 makes up for: with the icon at y 14 to 77 the centre is
  // 45, so the picture covers 6 to 85, eight pixels more than the icon above and below.
  parts.add = QRect(cell.left() + (cell.width() - kAddPicture) / 2, parts.icon.center().y() - kAddPicture / 2 + 1,
                    kAddPicture, kAddPicture);
  return parts;
}

void ProgramGrid::resizeEvent(QResizeEvent* event) {
  // Eleven per row. The list lays out in the width that remains once a scroll bar might
  // be needed, so that room is left for it here as well.
  const int bar = style()->pixelMetric(QStyle::PM_ScrollBarExtent, nullptr, verticalScrollBar());
  const int width = maximumViewportSize().width() - bar;
  // The division rounds down so that a full row still fits: 1105 gives cells of 100 and leaves 5
  // pixels over. Set before the base class handles the resize, so that it lays out with the new
  // size.
  setGridSize(QSize(width / ProxySettingPage::kColumns, kCellHeight));
  QListView::resizeEvent(event);
}

void ProgramGrid::mousePressEvent(QMouseEvent* event) {
  // Left presses are not passed to the base class, so a click does not move the current cell. The
  // action runs on the press, not on the release.
  if (event->button() != Qt::LeftButton) return QListView::mousePressEvent(event);
  event->accept();
  const QPoint at = event->position().toPoint();
  const QModelIndex index = indexAt(at);
  if (!index.isValid()) return;
  const int row = index.row();
  const ProgramCellParts parts = partsOf(cellRect(row));
  if (_model->isAddCell(row)) {
    if (parts.add.contains(at)) _onAdd();
  } else if (parts.deleteMark.contains(at)) {
    _onDelete(row);
  }
}

void ProgramGrid::mouseMoveEvent(QMouseEvent* event) {
  const QPoint at = event->position().toPoint();
  viewport()->setCursor(_isActive(at) ? Qt::PointingHandCursor : Qt::ArrowCursor);
  QListView::mouseMoveEvent(event);
}

// The second press of a quick pair arrives as a double click; swallowing it keeps one double click
// from adding or deleting twice.
void ProgramGrid::mouseDoubleClickEvent(QMouseEvent* event) { event->accept(); }

void ProgramGrid::focusInEvent(QFocusEvent* event) {
  // The ring and the keys work on the current cell, so the first one is chosen when there is none
  // yet.
  if (!currentIndex().isValid() && _model->rowCount() > 0) setCurrentIndex(_model->index(0));
  QListView::focusInEvent(event);
}

void ProgramGrid::keyPressEvent(QKeyEvent* event) {
  // Enter on the number pad carries the keypad modifier and must count as a plain key.
  const bool plain = event->modifiers() == Qt::NoModifier || event->modifiers() == Qt::KeypadModifier;
  const QModelIndex current = currentIndex();
  if (plain && current.isValid()) {
    const int key = event->key();
    const bool press = key == Qt::Key_Return || key == Qt::Key_Enter || key == Qt::Key_Space;
    if (press && _model->isAddCell(current.row())) {
      event->accept();
      _onAdd();
      return;
    }
    // Delete on the add cell matches neither branch and goes on to the base class, as the arrow
    // keys do.
    if ((press || key == Qt::Key_Delete) && !_model->isAddCell(current.row())) {
      event->accept();
      _onDelete(current.row());
      return;
    }
  }
  QListView::keyPressEvent(event);
}

// Must test the same rectangles as mousePressEvent, so that the hand shows just where a click
// acts.
bool ProgramGrid::_isActive(const QPoint& at) const {
  const QModelIndex index = indexAt(at);
  if (!index.isValid()) return false;
  const ProgramCellParts parts = partsOf(cellRect(index.row()));
  return _model->isAddCell(index.row()) ? parts.add.contains(at) : parts.deleteMark.contains(at);
}

}  // namespace mirel
