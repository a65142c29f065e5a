#pragma once
// The line page: the account's lines with a search field and four kind tabs, from which the
// user picks the line to connect with. It renders the main controller's `lines` and
// `selectedLine` and turns clicks into controller and acceleration-service calls.
#include "models/line_info.h"
#include "utils/style.h"

#include <QPointer>
#include <QWidget>

#include <array>
#include <vector>

class QLabel;
class QLineEdit;
class QStackedWidget;
class QTimer;

namespace mirel {

class LineListModel;
class LineListView;
class LineSelectController;
class LineTabBar;
class MainController;

class LineSelectWidget : public QWidget {
  Q_OBJECT
 public:
  static constexpr int kWidth = 469;

  explicit LineSelectWidget(MainController& main, QWidget* parent = nullptr);

  // What tests and measurements look at and drive.
  [[nodiscard]] QLineEdit* searchField() const { return _search; }
  [[nodiscard]] QWidget* refreshButton() const { return _refresh; }
  [[nodiscard]] LineTabBar* tabBar() const { return _tabBar; }
  [[nodiscard]] LineListView* listView(int tab) const { return _pages[static_cast<std::size_t>(tab)].view; }
  [[nodiscard]] LineListModel* model(int tab) const { return _pages[static_cast<std::size_t>(tab)].model; }
  [[nodiscard]] QLabel* countLabel(int tab) const { return _pages[static_cast<std::size_t>(tab)].count; }
  // The number of lines the tab's page lists.
  [[nodiscard]] int count(int tab) const { return _counts[static_cast<std::size_t>(tab)]; }
  [[nodiscard]] int currentTab() const;

  // A click on the row of `line`: the two server checks, then what the connection state asks.
  // The list then scrolls to where the line's row has gone.
  void onLineTap(const LinePtr& line);
  // Scrolls the shown tab's list until the row of `line` (the record itself) is in view.
  void revealLine(const LinePtr& line);

  // The lines whose latency the page asks for now: the rows on screen of the shown tab, then
  // the chosen line.
  [[nodiscard]] std::vector<LinePtr> linesOnScreen() const;
  // How long the page waits after the rows on screen changed (a scroll) before it asks.
  static constexpr int kLatencySettleMs = 150;

 protected:
  void showEvent(QShowEvent* event) override;

 private:
  struct Page {
    QWidget* widget = nullptr;
    QLabel* count = nullptr;
    LineListView* view = nullptr;
    LineListModel* model = nullptr;
    bool stale = true;  // its rows wait for the page to be shown
  };

  void _build();
  void _onLinesChanged();
  void _onSelectedLineChanged();
  void _showTab(int tab);
  void _refreshPage(int tab);
  void _updateCounts();
  void _onRefresh();
  void _onSearchEdited(const QString& text);
  void _askLatency();

  MainController& _main;
  LineSelectController& _lines;
  QWidget* _refresh = nullptr;
  QLineEdit* _search = nullptr;
  LineTabBar* _tabBar = nullptr;
  QStackedWidget* _stack = nullptr;
  std::array<Page, 4> _pages{};
  std::array<int, 4> _counts{};
  QTimer* _latencySettle = nullptr;  // restarted by every change of the rows on screen
  QTimer* _latencyAgain = nullptr;   // asks again once results have aged
};

// The four kind tabs: equal width, the chosen one dark and bold over an accent underline.
// The kind tabs. The keyboard reaches the bar with Tab and chooses with the arrows, Home and
// End; a ring marks the chosen tab while the bar has the keyboard focus.
class LineTabBar : public QWidget {
  Q_OBJECT
 public:
  static constexpr int kHeight = 46;
  explicit LineTabBar(QWidget* parent = nullptr, const style::LineTabs& st = style::kLineTabs);
  void setCurrent(int tab);
  [[nodiscard]] int current() const { return _current; }
  [[nodiscard]] QRect tabRect(int tab) const;

 signals:
  void tabClicked(int tab);

 protected:
  void paintEvent(QPaintEvent* event) override;
  void mousePressEvent(QMouseEvent* event) override;
  void keyPressEvent(QKeyEvent* event) override;
  void focusInEvent(QFocusEvent* event) override;
  void focusOutEvent(QFocusEvent* event) override;

 private:
  style::LineTabs _st;
  int _current = 0;
  bool _keyboardFocus = false;
};

}  // namespace mirel
