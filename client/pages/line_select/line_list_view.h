#pragma once
// The rows of the line page: a list model over shared line records, the delegate that paints
// one row as a card, and the list view that shows them with smooth scrolling and no visible
// scroll bar. Thousands of lines cost one model entry each, never a widget.
#include "models/line_info.h"
#include "pages/line_select/line_select_controller.h"
#include "services/line_latency.h"
#include "utils/style.h"

#include <QAbstractListModel>
#include <QListView>
#include <QPixmap>
#include <QStyledItemDelegate>

#include <chrono>
#include <vector>


namespace mirel {

class Animation;

class LineListModel : public QAbstractListModel {
  Q_OBJECT
 public:
  using QAbstractListModel::QAbstractListModel;
  ~LineListModel() override;

  // Replaces the rows and the chosen line (one reset: the view repaints only what it shows).
  // `lines` is one tab's list in the page's order (see splitByTab); the chosen record itself
  // is listed first. The list is shared, not copied, and the old one is let go of on a worker
  // thread: a hundred thousand rows cost the UI thread no copy and no freeing.
  void setLines(LineList lines, LinePtr chosen);

  [[nodiscard]] int rowCount(const QModelIndex& parent = {}) const override;
  [[nodiscard]] QVariant data(const QModelIndex& index, int role) const override;
  [[nodiscard]] const LinePtr& lineAt(int row) const {
    // The chosen record stands at row 0; the rows above its place move down by one.
    if (_chosenAt > 0 && row <= _chosenAt) return _lines[row == 0 ? _chosenAt : row - 1];
    return _lines[row];
  }
  // The one row marked chosen: the chosen record itself when it is listed, else the first
  // row whose "cbiId" equals the chosen line's (a line restored from the store). Two lines
  // with one "cbiId" never both show as chosen; a line without one marks no other row.
  [[nodiscard]] bool isChosen(int row) const { return row == _markedRow; }
  // That row, or -1.
  [[nodiscard]] int chosenRow() const { return _markedRow; }

 private:
  LineList _lines;
  LinePtr _chosen;
  qsizetype _chosenAt = -1;  // where the chosen record is in _lines, -1 when it is not
  int _markedRow = -1;
};

// The colour a latency result is shown in: green, amber above 200 ms, red above 500 ms and
// for a line that timed out or failed.
[[nodiscard]] QRgb latencyColor(const LineLatencyResult& result, const style::LineRow& st = style::kLineRow);

class LineRowDelegate : public QStyledItemDelegate {
  Q_OBJECT
 public:
  static constexpr int kCardHeight = 112;
  static constexpr int kRowGap = 12;

  explicit LineRowDelegate(QObject* parent = nullptr, const style::LineRow& st = style::kLineRow);
  // Where each row's latency is read from (none: rows show no latency).
  void setLatency(const LineLatency* latency) { _latency = latency; }
  // The latency text a row shows (empty while its line was not measured).
  [[nodiscard]] QString latencyText(const LineInfo& line) const;
  void paint(QPainter* painter, const QStyleOptionViewItem& option, const QModelIndex& index) const override;
  [[nodiscard]] QSize sizeHint(const QStyleOptionViewItem& option, const QModelIndex& index) const override;

 private:
  style::LineRow _st;
  QPixmap _selected;
  QPixmap _unselected;
  const LineLatency* _latency = nullptr;
};

// A list that scrolls by pixels, hides its scroll bars, and glides a wheel step instead of
// jumping (touchpads already deliver pixel steps and are passed on as they come). The
// keyboard reaches it with Tab (a click does not take the focus), moves between the rows with
// the arrows, Home, End and the page keys, and presses the current row with Enter or Space,
// as a click on it would; a ring marks that row while the list has the focus.
class LineListView : public QListView {
  Q_OBJECT
 public:
  static constexpr int kWheelStep = 120;  // pixels per wheel notch
  static constexpr std::chrono::milliseconds kGlide{180};  // how long a notch's glide lasts

  explicit LineListView(QWidget* parent = nullptr);
  // Where the view is headed (the end of a running glide, else the position).
  [[nodiscard]] int scrollTarget() const;
  // A glide under way would carry the view away from the row asked for: it stops first.
  void scrollTo(const QModelIndex& index, ScrollHint hint = EnsureVisible) override;

 signals:
  // Enter or Space on the current row.
  void rowPressed(const QModelIndex& index);

 protected:
  void wheelEvent(QWheelEvent* event) override;
  void focusInEvent(QFocusEvent* event) override;
  void keyPressEvent(QKeyEvent* event) override;

 private:
  Animation* _glide;
  int _target = 0;
};

}  // namespace mirel
