#include "pages/line_select/line_select_controller.h"

#include "http/api.h"
#include "utils/logger.h"

#include <QCoreApplication>
#include <QDateTime>
#include <QPointer>
#include <QThreadPool>

#include <algorithm>
#include <utility>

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

LineList linesInForce(LineList lines, std::int64_t nowMs) {
  lines.removeIf([nowMs](const LinePtr& line) { return !line->inForceAt(nowMs); });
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

LineSearchIndex::LineSearchIndex(const LineList& lines) {
  qsizetype chars = 0;
  for (const LinePtr& line : lines)
    chars += (line->addressStr ? line->addressStr->size() : 0) + (line->ip ? line->ip->size() : 0);
  _keys.reserve(chars);
  _bounds.reserve(2 * static_cast<std::size_t>(lines.size()) + 1);
  _tabs.reserve(static_cast<std::size_t>(lines.size()));
  for (const LinePtr& line : lines) {
    _bounds.push_back(_keys.size());
    if (line->addressStr) _keys += *line->addressStr;
    _bounds.push_back(_keys.size());
    if (line->ip) _keys += *line->ip;
    _tabs.push_back(static_cast<qint8>(kindTab(*line)));
  }
  _bounds.push_back(_keys.size());
}

std::vector<qsizetype> LineSearchIndex::match(const QString& text, const std::vector<qsizetype>* among) const {
  std::vector<qsizetype> hits;
  const QStringView keys(_keys);
  const QStringView needle(text);
  const qsizetype length = needle.size();
  if (among) {
    for (qsizetype line : *among) {
      const auto at = static_cast<std::size_t>(2 * line);
      const qsizetype place = _bounds[at], address = _bounds[at + 1], end = _bounds[at + 2];
      if ((address - place >= length && keys.sliced(place, address - place).contains(needle)) ||
          (end - address >= length && keys.sliced(address, end - address).contains(needle)))
        hits.push_back(line);
    }
    return hits;
  }
  // One scan of the whole column. A hit that runs from one key into the next is none; a line
  // that matches is not searched further.
  const std::size_t spans = 2 * _tabs.size();
  std::size_t span = 0;
  qsizetype from = 0;
  while (span < spans) {
    const qsizetype at = keys.indexOf(needle, from);
    if (at < 0) break;
    while (_bounds[span + 1] <= at) ++span;
    if (at + length <= _bounds[span + 1]) {
      const std::size_t line = span / 2;
      hits.push_back(static_cast<qsizetype>(line));
      span = 2 * line + 2;
      if (span < spans) from = _bounds[span];
    } else {
      from = at + 1;
    }
  }
  return hits;
}

SearchableLines makeSearchable(LineList lines) {
  SearchableLines searchable;
  searchable.tabs = splitByTab(lines);
  searchable.lines = searchable.tabs[0];
  searchable.index = LineSearchIndex(searchable.lines);
  return searchable;
}

TabLines splitByTab(const LineList& lines) {
  TabLines tabs;
  tabs[0] = lines;
  // The published list is in order already: checking is cheaper than sorting.
  if (!std::is_sorted(tabs[0].cbegin(), tabs[0].cend(), endsEarlier)) sortByEndTime(tabs[0]);
  for (const LinePtr& line : std::as_const(tabs[0])) {
    const int tab = kindTab(*line);
    if (tab > 0) tabs[static_cast<std::size_t>(tab)].push_back(line);
  }
  return tabs;
}

ShownLines::ShownLines(LineList lines, TabLines tabs) : _lines(std::move(lines)), _tabs(std::move(tabs)) {
  for (std::size_t tab = 0; tab < _tabs.size(); ++tab) _counts[tab] = _tabs[tab].size();
  _made.fill(true);
}

ShownLines::ShownLines(std::shared_ptr<const SearchableLines> source, std::shared_ptr<const std::vector<qsizetype>> matches)
    : _source(std::move(source)), _matches(std::move(matches)) {
  // One byte read per match: cheaper than any list.
  _counts[0] = static_cast<qsizetype>(_matches->size());
  for (qsizetype at : *_matches) {
    const int tab = _source->index.tabOf(at);
    if (tab > 0) ++_counts[static_cast<std::size_t>(tab)];
  }
}

const LineList& ShownLines::tab(int tab) const {
  const auto slot = static_cast<std::size_t>(tab);
  if (_made[slot]) return _tabs[slot];
  LineList& list = _tabs[slot];
  list.reserve(_counts[slot]);
  // The matches keep the order of the sorted list: the tab is taken from them as they are.
  const LineList& lines = _source->lines;
  if (tab == static_cast<int>(LineTab::all)) {
    for (qsizetype at : *_matches) list.push_back(lines[at]);
  } else {
    for (qsizetype at : *_matches)
      if (_source->index.tabOf(at) == tab) list.push_back(lines[at]);
  }
  _made[slot] = true;
  return list;
}

void releaseInBackground(LineList lines) {
  if (lines.isEmpty()) return;
  QThreadPool::globalInstance()->start([lines = std::move(lines)]() mutable { lines = LineList(); });
}

void releaseInBackground(TabLines tabs) {
  if (std::all_of(tabs.begin(), tabs.end(), [](const LineList& l) { return l.isEmpty(); })) return;
  QThreadPool::globalInstance()->start([tabs = std::move(tabs)]() mutable { tabs = TabLines(); });
}

void releaseInBackground(std::shared_ptr<const SearchableLines> lines) {
  if (!lines) return;
  QThreadPool::globalInstance()->start([lines = std::move(lines)]() mutable { lines.reset(); });
}

void releaseInBackground(ShownLines shown) {
  if (shown._lines) releaseInBackground(std::move(*shown._lines));
  releaseInBackground(std::move(shown._tabs));
  releaseInBackground(std::move(shown._source));
}

LineSelectController::LineSelectController(LineShelf& main, QObject* parent)
    : QObject(parent), _main(main), _searchInput(this), _searchable(std::make_shared<const SearchableLines>()) {}

LineSelectController::~LineSelectController() {
  releaseInBackground(std::move(_allLines));
  releaseInBackground(std::move(_searchable));
}

TabSelection* LineSelectController::tabController() {
  if (!_tabController) _tabController = new TabSelection(kLineTabCount, this);
  return _tabController;
}

void LineSelectController::getLineData(Done done) {
  QPointer<LineSelectController> self(this);
  const quint64 epoch = _epoch;
  api::fetchPurchasedLines(this, [self, epoch, done = std::move(done)](api::LineFetch fetch) mutable {
    // Asked before a logout: no longer wanted.
    if (!self || self->_epoch != epoch) return releaseInBackground(fetch.lines ? std::move(*fetch.lines) : LineList());
    // All or nothing: a failure or one bad record gives the empty list, shown as a load error
    // (not as an account without lines). A refusal may mean the session has ended.
    const bool failed = !fetch.lines;
    if (fetch.failure == ApiFailure::refused) emit self->linesRefused();
    if (!self) return;
    self->_answered(failed ? LineList() : std::move(*fetch.lines), failed, std::move(done));
  });
}

void LineSelectController::_answered(LineList lines, bool failed, Done done) {
  const quint64 answer = ++_answers;
  const quint64 epoch = _epoch;
  if (done) _waiting.push_back(std::move(done));
  QPointer<LineSelectController> self(this);
  // Ordering and splitting a hundred thousand records takes longer than a frame lasts. The
  // result comes back through the application object, which outlives this controller; only
  // there, on the UI thread, is `self` looked at.
  const std::int64_t now = QDateTime::currentMSecsSinceEpoch();
  QThreadPool::globalInstance()->start([self, answer, epoch, failed, now, lines = std::move(lines)]() mutable {
    lines = linesInForce(std::move(lines), now);
    sortByEndTime(lines);
    std::shared_ptr<const SearchableLines> searchable = std::make_shared<const SearchableLines>(makeSearchable(std::move(lines)));
    QMetaObject::invokeMethod(
        QCoreApplication::instance(),
        [self, answer, epoch, failed, searchable = std::move(searchable)]() mutable {
          // A logout since, or a newer answer (which is published and runs this one's `done`).
          if (!self || self->_epoch != epoch || self->_answers != answer) return releaseInBackground(std::move(searchable));
          self->_publish(std::move(searchable), failed);
        },
        Qt::QueuedConnection);
  });
}

void LineSelectController::_publish(std::shared_ptr<const SearchableLines> searchable, bool failed) {
  LineList lines = searchable->lines;
  TabLines tabs = searchable->tabs;
  _replaceAllLines(lines, std::move(searchable));
  _main.setLines(std::move(lines), std::move(tabs));
  _main.setLinesFailed(failed);
  _main.setLinesLoaded(true);
  emit linesFetched();
  LineList shown = _main.lines();
  QPointer<LineSelectController> self(this);
  for (Done& done : std::exchange(_waiting, {})) {
    done(shown);
    if (!self) break;  // a completion ended the page
  }
  // A completion may have let go of the list everywhere else (a logout).
  releaseInBackground(std::move(shown));
}

void LineSelectController::setAllLines(LineList lines) {
  ++_epoch;
  _waiting.clear();
  auto searchable = std::make_shared<const SearchableLines>(makeSearchable(lines));
  _replaceAllLines(std::move(lines), std::move(searchable));
}

void LineSelectController::_replaceAllLines(LineList lines, std::shared_ptr<const SearchableLines> searchable) {
  releaseInBackground(std::exchange(_allLines, std::move(lines)));
  releaseInBackground(std::exchange(_searchable, std::move(searchable)));
  // The last matches are positions in the old list.
  _lastSearch.clear();
  _lastMatches.reset();
  // A fresh list is measured afresh: what a probe of the old one finds is dropped.
  _latency.reset();
}

void LineSelectController::onLineSearch() {
  const QString text = _searchInput.text();
  if (text.isEmpty()) {
    _lastSearch.clear();
    _lastMatches.reset();
    _main.setLines(_allLines, _searchable->tabs);
    return;
  }
  // Typing on narrows: every line that holds the longer text holds the shorter one.
  const bool narrower = _lastMatches && text.contains(_lastSearch);
  auto matches = std::make_shared<const std::vector<qsizetype>>(
      _searchable->index.match(text, narrower ? _lastMatches.get() : nullptr));
  _lastSearch = text;
  _lastMatches = matches;
  // The tabs' lists are made as the page shows them.
  _main.setLines(ShownLines(_searchable, std::move(matches)));
}

void LineSelectController::handleTabChange() {
  if (_searchInput.text().isEmpty()) getLineData();
}

void LineSelectController::onInit() {
  connect(tabController(), &TabSelection::indexChanged, this, [this] { handleTabChange(); });
}

}  // namespace mirel
