/*
 * Draws a page of lines sorted into tabs, with a search field and a refresh button, and turns what
 * the user does into calls on two controllers. User input goes out to the controllers first; their
 * signals come back and change the view, so the tab bar and the pages follow the controllers'
 * state. A page's rows are rebuilt when it is shown and marked stale, which keeps a change of the
 * list cheap for hidden tabs. Changes of the visible rows restart a short timer, and when it runs
 * out the latency of those rows is asked for. Answers that arrive later check guarded pointers
 * before touching the page.
 */
#include "pages/line_select/line_select_widget.h"

#include "binding/service_locator.h"
#include "pages/line_select/line_connection.h"
#include "pages/line_select/line_list_view.h"
#include "pages/line_select/line_select_controller.h"
#include "pages/connect_state/connection_checks.h"
#include "pages/main/main_controller.h"
#include "pages/widgets/picture.h"
#include "pages/widgets/tap_detector.h"
#include "utils/style.h"
#include "utils/dialog_util.h"
#include "utils/focus_mark.h"

#include <QFocusEvent>
#include <QHBoxLayout>
#include <QKeyEvent>
#include <QLabel>
#include <QLineEdit>
#include <QMouseEvent>
#include <QPainter>
#include <QScrollBar>
#include <QStackedWidget>
#include <QTimer>
#include <QVBoxLayout>

#include <algorithm>

namespace mirel {
namespace {

constexpr int kSidePadding = 24;
constexpr int kSearchHeight = 40;
constexpr int kUnderlineThickness = 3;
// The wanted inset; paintEvent reduces it on tabs too narrow for it.
constexpr int kUnderlineInset = 35;

// Indexed by tab number up to kLineTabCount, so the labels must stand in tab order and be as many
// as there are tabs.
const char* const kTabLabels[] = {"全部", "优质静态ISP", "静态ISP", "数据中心"};

}  // namespace

LineTabBar::LineTabBar(QWidget* parent, const style::LineTabs& st) : QWidget(parent), _st(st) {
  setFixedHeight(kHeight);
  setCursor(Qt::PointingHandCursor);
  setFocusPolicy(Qt::TabFocus);
}

// Asks for another tab by signal and leaves _current alone; the highlight moves when the owner
// calls setCurrent. At either end an arrow key gives the current tab again, so the key is accepted
// but nothing is emitted. Other keys go to the base class.
void LineTabBar::keyPressEvent(QKeyEvent* event) {
  int to = -1;
  switch (event->key()) {
    case Qt::Key_Left: to = std::max(0, _current - 1); break;
    case Qt::Key_Right: to = std::min(kLineTabCount - 1, _current + 1); break;
    case Qt::Key_Home: to = 0; break;
    case Qt::Key_End: to = kLineTabCount - 1; break;
    default: QWidget::keyPressEvent(event); return;
  }
  event->accept();
  if (to != _current) emit tabClicked(to);
}

void LineTabBar::focusInEvent(QFocusEvent* event) {
  // Coming back to the window restores focus without telling how it was first gained, so the flag
  // keeps its earlier value and the ring looks as it did before the window was left.
  if (event->reason() != Qt::ActiveWindowFocusReason) _keyboardFocus = isKeyboardFocusReason(event->reason());
  update();
  QWidget::focusInEvent(event);
}

void LineTabBar::focusOutEvent(QFocusEvent* event) {
  if (event->reason() != Qt::ActiveWindowFocusReason) _keyboardFocus = false;
  update();
  QWidget::focusOutEvent(event);
}

void LineTabBar::setCurrent(int tab) {
  if (tab == _current) return;
  _current = tab;
  update();
}

// Takes both edges from the full width instead of multiplying a rounded tab width, so neighbours
// meet without a gap or overlap. With four tabs, a width of 421 gives the edges 0, 105, 210, 315
// and 421: three tabs of 105 pixels and a last one of 106.
QRect LineTabBar::tabRect(int tab) const {
  const int left = width() * tab / kLineTabCount;
  const int right = width() * (tab + 1) / kLineTabCount;
  return {left, 0, right - left, height()};
}

void LineTabBar::paintEvent(QPaintEvent*) {
  QPainter painter(this);
  painter.setRenderHint(QPainter::Antialiasing);
  painter.fillRect(QRect(0, height() - 1, width(), 1), QColor::fromRgba(_st.rule));
  for (int tab = 0; tab < kLineTabCount; ++tab) {
    const QRect rect = tabRect(tab);
    const bool chosen = tab == _current;
    painter.setFont(chosen ? _st.textType.withWeight(_st.chosenWeight).font() : _st.textType.font());
    painter.setPen(QColor::fromRgba(chosen ? _st.chosen : _st.other));
    painter.drawText(rect.adjusted(0, 0, 0, -kUnderlineThickness), Qt::AlignCenter,
                     QString::fromUtf8(kTabLabels[tab]));
    if (chosen) {
      // The underline is inset from the tab's sides, at most to a small stub on narrow tabs.
      const int inset = std::min(kUnderlineInset, std::max(0, rect.width() / 2 - 8));
      painter.fillRect(QRect(rect.left() + inset, height() - kUnderlineThickness, rect.width() - 2 * inset,
                             kUnderlineThickness),
                       QColor::fromRgba(_st.underline));
      if (_keyboardFocus && hasFocus()) paintFocusRing(painter, QRectF(rect.adjusted(2, 2, -2, -2)), 8);
    }
  }
}

void LineTabBar::mousePressEvent(QMouseEvent* event) {
  if (event->button() != Qt::LeftButton) return;
  // Tab rectangles share no pixel, so one press emits at most one signal.
  for (int tab = 0; tab < kLineTabCount; ++tab)
    if (tabRect(tab).contains(event->position().toPoint())) emit tabClicked(tab);
}

LineSelectWidget::LineSelectWidget(MainController& main, QWidget* parent)
    : QWidget(parent), _main(main), _lines(main.lineSelectController()) {
  setObjectName(QStringLiteral("lineSelectWidget"));
  setAttribute(Qt::WA_StyledBackground, true);
  setStyleSheet(QStringLiteral("#lineSelectWidget { background: %1; }").arg(style::css(style::kWhite)));
  // Must come before the connections and calls below, which use the search field, the tab bar and
  // the pages.
  _build();

  connect(&_main, &MainController::linesChanged, this, [this] { _onLinesChanged(); });
  connect(&_main, &MainController::selectedLineChanged, this, [this] { _onSelectedLineChanged(); });
  TabSelection* tabs = _lines.tabController();
  connect(tabs, &TabSelection::indexChanged, this, [this](int tab) { _showTab(tab); });
  connect(_lines.searchInput(), &TextInputState::textChanged, this, [this](const QString& text) {
    // Typed text comes back here through the state's signal. Setting the same text again would
    // move the cursor to the end while the user edits in the middle.
    if (_search->text() != text) _search->setText(text);
  });
  _search->setText(_lines.searchInput()->text());

  // Latency: asked for once the rows on screen have settled, shown as results arrive.
  _latencySettle = new QTimer(this);
  // Starting a running timer restarts it, so a long scroll leads to one request after its last
  // movement.
  _latencySettle->setSingleShot(true);
  _latencySettle->setInterval(kLatencySettleMs);
  connect(_latencySettle, &QTimer::timeout, this, &LineSelectWidget::_askLatency);
  _latencyAgain = new QTimer(this);
  // Keeps running while the page is hidden; _askLatency then returns without asking.
  _latencyAgain->setInterval(LineLatency::kKeepMs);
  connect(_latencyAgain, &QTimer::timeout, this, &LineSelectWidget::_askLatency);
  _latencyAgain->start();
  connect(&_lines.latency(), &LineLatency::measured, this, [this] {
    if (LineListView* view = listView(currentTab())) view->viewport()->update();
  });

  // The tab is set first so that _onLinesChanged finds the right current tab. That call then works
  // out the counts, which are still zero here, and fills the shown page with them.
  _showTab(tabs->index());
  _onLinesChanged();
}

void LineSelectWidget::showEvent(QShowEvent* event) {
  QWidget::showEvent(event);
  // _askLatency does nothing for a hidden page, so becoming visible has to start a request of its
  // own.
  _latencySettle->start();
}

// Finds the rows at the top and bottom edge of the viewport and takes what lies between. With row
// 3 at the top and row 9 at the bottom that is seven lines. An empty list adds no rows. The chosen
// line is appended without a check for duplicates, so it may occur twice.
std::vector<LinePtr> LineSelectWidget::linesOnScreen() const {
  std::vector<LinePtr> lines;
  const int tab = currentTab();
  const LineListView* view = listView(tab);
  const LineListModel* rows = model(tab);
  const QModelIndex first = view->indexAt(QPoint(1, 1));
  if (first.isValid()) {
    // Below the last row there is nothing: the list ends on screen.
    const QModelIndex bottom = view->indexAt(QPoint(1, view->viewport()->height() - 1));
    const int last = bottom.isValid() ? bottom.row() : rows->rowCount() - 1;
    for (int row = first.row(); row <= last; ++row) lines.push_back(rows->lineAt(row));
  }
  if (const LinePtr chosen = _main.selectedLine()) lines.push_back(chosen);
  return lines;
}

void LineSelectWidget::_askLatency() {
  if (!isVisible()) return;
  _lines.latency().want(linesOnScreen());
}

void LineSelectWidget::_build() {
  auto* column = new QVBoxLayout(this);
  column->setContentsMargins(kSidePadding, 20, kSidePadding, 0);
  column->setSpacing(0);

  // Title row.
  auto* titleRow = new QHBoxLayout;
  auto* title = new QLabel(QStringLiteral("线路列表"), this);
  title->setFont(style::font(18, QFont::Bold));
  title->setStyleSheet(QStringLiteral("color: ") + style::css(style::kTextDark));
  titleRow->addWidget(title);
  titleRow->addStretch(1);
  auto* refreshPicture = new Picture(QStringLiteral("line_select_refresh.webp"), QSize(24, 24));
  _refresh = new TapDetector([this] { _onRefresh(); }, 0, refreshPicture, this);
  _refresh->setObjectName(QStringLiteral("lineRefresh"));
  _refresh->setToolTip(QStringLiteral("刷新"));
  titleRow->addWidget(_refresh);
  column->addLayout(titleRow);
  column->addSpacing(16);

  // Search field: the picture sits inside the field's left padding.
  _search = new QLineEdit(this);
  _search->setObjectName(QStringLiteral("lineSearch"));
  _search->setFixedHeight(kSearchHeight);
  _search->setPlaceholderText(QStringLiteral("请输入线路名称或线路号段"));
  _search->setFont(style::font(14));
  _search->setStyleSheet(QStringLiteral("QLineEdit { background: %1; border: 1px solid %1; border-radius: 8px;"
                                        " padding-left: 34px; padding-right: 10px; color: %2; }"
                                        "QLineEdit:focus { border: 1px solid %3; }")
                             .arg(style::css(style::kLineTabs.searchField), style::css(style::kTextDark), style::css(style::kAccent)));
  auto* searchIcon = new Picture(QStringLiteral("line_select_search.webp"), QSize(16, 16), _search);
  // The icon covers 12 to 28 pixels from the left, inside the field's 34 pixels of padding, and is
  // centred: (40 - 16) / 2 = 12 from the top.
  searchIcon->move(12, (kSearchHeight - 16) / 2);
  // Lets a click on the icon reach the field beneath it and give it focus.
  searchIcon->setAttribute(Qt::WA_TransparentForMouseEvents);
  // textEdited reports the user's edits but not setText or clear, so text put in by the program
  // starts no search.
  connect(_search, &QLineEdit::textEdited, this, &LineSelectWidget::_onSearchEdited);
  connect(_search, &QLineEdit::returnPressed, this, [this] { _lines.onLineSearch(); });
  column->addWidget(_search);
  column->addSpacing(8);

  _tabBar = new LineTabBar(this);
  // Goes through the controller's tab state; its indexChanged signal then leads to _showTab, which
  // moves both the bar and the stack.
  connect(_tabBar, &LineTabBar::tabClicked, this, [this](int tab) { _lines.tabController()->setIndex(tab); });
  column->addWidget(_tabBar);

  _stack = new QStackedWidget(this);
  for (int tab = 0; tab < kLineTabCount; ++tab) {
    Page& page = _pages[static_cast<std::size_t>(tab)];
    page.widget = new QWidget(_stack);
    auto* pageColumn = new QVBoxLayout(page.widget);
    pageColumn->setContentsMargins(0, 14, 0, 0);
    pageColumn->setSpacing(12);
    page.count = new QLabel(page.widget);
    page.count->setFont(style::font(12));
    page.count->setTextFormat(Qt::RichText);
    pageColumn->addWidget(page.count);
    page.model = new LineListModel(page.widget);
    page.view = new LineListView(page.widget);
    page.view->setModel(page.model);
    // The view does not own a delegate set on it, so the delegate is made its child to end with
    // it.
    auto* delegate = new LineRowDelegate(page.view);
    delegate->setLatency(&_lines.latency());
    page.view->setItemDelegate(delegate);
    // A scroll changes the rows on screen: ask once it has come to rest.
    connect(page.view->verticalScrollBar(), &QScrollBar::valueChanged, this, [this] {
      // The connection is made in _build, before the constructor creates the timer.
      if (_latencySettle) _latencySettle->start();
    });
    // Mouse and rowPressed share this handler. The tab is captured by value because the loop
    // variable is gone by then, and the row is checked against the model's present size before it
    // is used.
    auto tap = [this, tab](const QModelIndex& index) {
      const Page& clicked = _pages[static_cast<std::size_t>(tab)];
      if (index.isValid() && index.row() < clicked.model->rowCount()) onLineTap(clicked.model->lineAt(index.row()));
    };
    connect(page.view, &QListView::clicked, this, tap);
    connect(page.view, &LineListView::rowPressed, this, tap);
    pageColumn->addWidget(page.view, 1);
    // Pages are added in tab order, which makes the stack's index the tab number that currentTab
    // and _showTab work with.
    _stack->addWidget(page.widget);
  }
  column->addWidget(_stack, 1);
}

int LineSelectWidget::currentTab() const { return _stack->currentIndex(); }

void LineSelectWidget::_onSearchEdited(const QString& text) {
  // The search takes its text from this state, so the text must be stored before onLineSearch
  // runs.
  _lines.searchInput()->setText(text);
  _lines.onLineSearch();
}

// Marks the lines as not loaded and fetches them again. The page or the controller may be gone
// when the answer comes, so the callback holds guarded pointers instead of `this`.
void LineSelectWidget::_onRefresh() {
  _main.setLinesLoaded(false);
  QPointer<LineSelectWidget> self(this);
  LineSelectController* lines = &_lines;
  QPointer<LineSelectController> guard(lines);
  _lines.getLineData([self, guard](const LineList&) {
    // The fetch has put the full list in place: clear the text without searching again.
    if (guard) guard->searchInput()->setText(QString());
    if (self) {
      const QSignalBlocker block(self->_search);
      self->_search->clear();
    }
  });
}

void LineSelectWidget::_showTab(int tab) {
  if (tab < 0 || tab >= kLineTabCount) return;
  _tabBar->setCurrent(tab);
  _stack->setCurrentIndex(tab);
  // A page that is up to date keeps its rows when the user returns to its tab.
  if (_pages[static_cast<std::size_t>(tab)].stale) _refreshPage(tab);
}

// Takes the number from _counts, so _updateCounts has to run first when the list has changed.
void LineSelectWidget::_refreshPage(int tab) {
  Page& page = _pages[static_cast<std::size_t>(tab)];
  page.model->setLines(_main.tabLines(tab), _main.selectedLine());
  // The two colours are filled in together; the number then goes to %3, the lowest marker left.
  page.count->setText(QStringLiteral("<span style='color:%1'>共<span style='color:%2'>%3</span>条（仅展示有效期内的线路资源）</span>")
                          .arg(style::css(style::kTextGrey), style::css(style::kAccent))
                          .arg(_counts[static_cast<std::size_t>(tab)]));
  page.stale = false;
  if (_latencySettle) _latencySettle->start();
}

void LineSelectWidget::_updateCounts() {
  for (int tab = 0; tab < kLineTabCount; ++tab)
    _counts[static_cast<std::size_t>(tab)] = static_cast<int>(_main.tabCount(tab));
}

void LineSelectWidget::_onLinesChanged() {
  _updateCounts();
  // Only the shown page is rebuilt now; the others when they are shown. Until then they hold
  // no rows, so that the old records are not kept alive beside the new ones.
  for (int tab = 0; tab < kLineTabCount; ++tab) {
    Page& page = _pages[static_cast<std::size_t>(tab)];
    page.stale = true;
    if (tab != currentTab() && page.model->rowCount() > 0) page.model->setLines({}, nullptr);
  }
  _refreshPage(currentTab());
}

// The counts stay as they are, since choosing a line alters the order of rows and not which lines
// a tab lists.
void LineSelectWidget::_onSelectedLineChanged() {
  // The chosen record moves to the top of every page that holds it.
  for (Page& page : _pages) page.stale = true;
  _refreshPage(currentTab());
}

// The state is read after the checks have answered, because it may have changed since the click.
// Disconnected, another line is chosen and connected, while the chosen one is unchosen. Connected,
// another line asks for confirmation and the chosen one does nothing. States other than these two
// ignore the click.
void LineSelectWidget::onLineTap(const LinePtr& line) {
  if (!line) return;
  QPointer<MainController> guard(&_main);
  QPointer<LineSelectWidget> self(this);
  checkBeforeConnecting(_main, line, this, [guard, self, line] {
    if (!guard) return;
    MainController* main = guard.data();
    LineConnection& connection = LineConnection::current();
    const ConnectState state = connection.connectState();
    const bool isChosen = main->selectedLine() == line;
    if (state == ConnectState::connected && !isChosen) {
      DialogUtil::showConfirmTextDialog(
          QStringLiteral("取消"),
          [guard, self, line] {
            // Comes before the guard so that the dialog closes even if the controller is gone.
            DialogUtil::closeDialog();
            if (!guard) return;
            guard->setSelectedLine(line);
            // Follows the selection, so that the search for the row runs on the new order. The
            // switch below goes ahead even if the page has closed meanwhile.
            if (self) self->revealLine(line);
            LineConnection::current().switchLine(line);
          },
          QStringLiteral("是否断开当前线路，连接选中的新线路？"), kCheckDialogWidth);
    } else if (state == ConnectState::disconnected && isChosen) {
      main->setSelectedLine(nullptr);
      if (self) self->revealLine(line);
    } else if (state == ConnectState::disconnected) {
      main->setSelectedLine(line);
      if (self) self->revealLine(line);
      connection.toggleConnection(line);
    }
  });
}

void LineSelectWidget::revealLine(const LinePtr& line) {
  // Choosing moves the line to the top and unchoosing back to its place: the list follows
  // it there, so the row the user clicked stays in view instead of leaving the pointer.
  const int tab = currentTab();
  LineListModel* rows = model(tab);
  // Compares records, not ids. If the shown tab does not hold the line, the list stays where it
  // is.
  for (int row = 0; row < rows->rowCount(); ++row) {
    if (rows->lineAt(row) != line) continue;
    listView(tab)->scrollTo(rows->index(row), QAbstractItemView::EnsureVisible);
    return;
  }
}

}  // namespace mirel

#include "moc_line_select_widget.cpp"
