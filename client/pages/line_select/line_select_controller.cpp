#include "pages/line_select/line_select_controller.h"

#include "http/api.h"
#include "pages/main/main_controller.h"
#include "utils/logger.h"

#include <QPointer>

#include <algorithm>

namespace mirel {

int kindTab(const LineInfo& line) {
  if (!line.type) return -1;
  if (*line.type == ipTypeValue(IpType::premium)) return static_cast<int>(LineTab::premium);
  if (*line.type == ipTypeValue(IpType::standard)) return static_cast<int>(LineTab::standard);
  if (*line.type == ipTypeValue(IpType::dataCenter)) return static_cast<int>(LineTab::dataCenter);
  return -1;
}

bool lineInTab(const LineInfo& line, int tab) {
  return tab == static_cast<int>(LineTab::all) || (tab > 0 && kindTab(line) == tab);
}

void TabSelection::setIndex(int index) {
  if (index < 0 || index >= _count || index == _index) return;
  _index = index;
  emit indexChanged(_index);
}

void TextInputState::setText(const QString& text) {
  if (text == _text) return;
  _text = text;
  emit textChanged(_text);
}

bool endsEarlier(const LinePtr& a, const LinePtr& b) {
  if (!a->endTime) return false;  // a line without an expiry never goes before another
  if (!b->endTime) return true;
  return *a->endTime < *b->endTime;
}

void sortByEndTime(LineList& lines) { std::stable_sort(lines.begin(), lines.end(), endsEarlier); }

std::optional<LineList> decodeLines(const nlohmann::json& data, QString* why) {
  if (!data.is_array()) {
    if (why) *why = QStringLiteral("line list is not an array");
    return std::nullopt;
  }
  LineList lines;
  lines.reserve(static_cast<qsizetype>(data.size()));
  for (std::size_t i = 0; i < data.size(); ++i) {
    LinePtr line = makeLine(data[i]);
    if (!line) {
      if (why) *why = QStringLiteral("line list element %1 is not a line record").arg(i);
      return std::nullopt;
    }
    lines.push_back(std::move(line));
  }
  return lines;
}

LineList filterLines(const LineList& lines, const QString& text) {
  if (text.isEmpty()) return lines;
  LineList matches;
  for (const LinePtr& line : lines) {
    const bool hit = (line->addressStr && line->addressStr->contains(text, Qt::CaseSensitive)) ||
                     (line->ip && line->ip->contains(text, Qt::CaseSensitive));
    if (hit) matches.push_back(line);
  }
  return matches;
}

LineSelectController::LineSelectController(MainController& main, QObject* parent)
    : QObject(parent), _main(main), _searchInput(this) {}

TabSelection* LineSelectController::tabController() {
  if (!_tabController) _tabController = new TabSelection(kLineTabCount, this);
  return _tabController;
}

void LineSelectController::getLineData(std::function<void(const LineList&)> done) {
  QPointer<LineSelectController> self(this);
  api::purchasedLines(this, [self, done = std::move(done)](std::optional<LineList> decoded) {
    if (!self) return;
    // All or nothing: a failure or one bad record gives the empty list (the page's empty view).
    LineList lines = decoded ? std::move(*decoded) : LineList();
    sortByEndTime(lines);
    self->setAllLines(lines);
    self->_main.setLines(std::move(lines));
    self->_main.setLinesLoaded(true);
    emit self->linesFetched();
    if (done) done(self->_main.lines());
  });
}

void LineSelectController::setAllLines(LineList lines) {
  _allLines = std::move(lines);
  // A fresh list is measured afresh: what a probe of the old one finds is dropped.
  _latency.reset();
}

void LineSelectController::onLineSearch() {
  _main.setLines(filterLines(_allLines, _searchInput.text()));
}

void LineSelectController::handleTabChange() {
  if (_searchInput.text().isEmpty()) getLineData();
}

void LineSelectController::onInit() {
  connect(tabController(), &TabSelection::indexChanged, this, [this] { handleTabChange(); });
}

}  // namespace mirel
