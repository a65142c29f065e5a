#pragma once
// The account's lines: fetches them, keeps the full list of the last fetch, and publishes
// what the line page shows into the main controller's `lines`. Also holds the page's search
// text and kind tab. Core layer: no widget here.
#include "models/line_info.h"
#include "services/line_latency.h"

#include <QList>
#include <QObject>
#include <QString>

#include <array>
#include <functional>
#include <memory>
#include <optional>
#include <vector>

namespace mirel {

// The kind tabs of the line page, in the page's order.
enum class LineTab : int { all = 0, premium = 1, standard = 2, dataCenter = 3 };
inline constexpr int kLineTabCount = 4;

// The kind tab that lists `line` besides "all"; -1 for a line of no known kind.
[[nodiscard]] int kindTab(const LineInfo& line);
// Whether `line` is listed under `tab` (a line of no known kind shows only under "all").
[[nodiscard]] bool lineInTab(const LineInfo& line, int tab);

// The chosen tab. Setting the same index again is no change.
class TabSelection : public QObject {
  Q_OBJECT
  Q_PROPERTY(int index READ index WRITE setIndex NOTIFY indexChanged)
 public:
  explicit TabSelection(int count, QObject* parent = nullptr) : QObject(parent), _count(count) {}
  [[nodiscard]] int index() const { return _index; }
  [[nodiscard]] int count() const { return _count; }
  // Indexes outside 0..count-1 are ignored.
  void setIndex(int index);
 signals:
  void indexChanged(int index);

 private:
  int _count;
  int _index = 0;
};

// The text of a single-line input, as typed.
class TextInputState : public QObject {
  Q_OBJECT
  Q_PROPERTY(QString text READ text WRITE setText NOTIFY textChanged)
 public:
  using QObject::QObject;
  [[nodiscard]] QString text() const { return _text; }
  void setText(const QString& text);
 signals:
  void textChanged(const QString& text);

 private:
  QString _text;
};

// The order of lines: by "endTime", earliest first; a line without it after all others.
[[nodiscard]] bool endsEarlier(const LinePtr& a, const LinePtr& b);
// Sorts by endsEarlier; lines that compare equal keep their order.
void sortByEndTime(LineList& lines);
// Decodes the service's list all or nothing: nullopt (and `why`) when `data` is not an
// array or any element is not a line record. Keeps the array's order.
[[nodiscard]] std::optional<LineList> decodeLines(const nlohmann::json& data, QString* why);
// The lines of `lines` that are in force at `nowMs` (LineInfo::inForceAt), in order: the page
// promises to show only those, and an expired line the service still lists would otherwise
// come first, unmarked.
[[nodiscard]] LineList linesInForce(LineList lines, std::int64_t nowMs);
// The lines of `lines`, in order, whose "addressStr" or else "ip" contains `text`
// (plain, case-sensitive substring). An empty text keeps every line.
[[nodiscard]] LineList filterLines(const LineList& lines, const QString& text);

// The lines of each kind tab, in the order of the list they were taken from. The "all" tab's
// entry is that list itself (shared, not copied).
using TabLines = std::array<LineList, kLineTabCount>;
[[nodiscard]] TabLines splitByTab(const LineList& lines);

// The search keys of a list in one contiguous column: each line's "addressStr", then its "ip",
// one after the other, with each line's kind tab beside them. A keystroke then scans one
// buffer instead of reading two strings out of each of a hundred thousand separately
// allocated records. Immutable once built; safe to build on a worker thread.
class LineSearchIndex {
 public:
  LineSearchIndex() = default;
  explicit LineSearchIndex(const LineList& lines);

  [[nodiscard]] qsizetype size() const { return static_cast<qsizetype>(_tabs.size()); }
  // The kind tab of the line at `at` (see kindTab).
  [[nodiscard]] int tabOf(qsizetype at) const { return _tabs[static_cast<std::size_t>(at)]; }
  // The positions, in order, of the lines whose "addressStr" or "ip" contains `text` (as
  // filterLines tests them); with `among`, only those positions are tested. `text` is not empty.
  [[nodiscard]] std::vector<qsizetype> match(const QString& text, const std::vector<qsizetype>* among = nullptr) const;

 private:
  QString _keys;
  // Line i's place is _keys[_bounds[2i], _bounds[2i+1]), its address up to _bounds[2i+2].
  std::vector<qsizetype> _bounds;
  std::vector<qint8> _tabs;
};

// A published list with what its searches need, made together on a worker thread.
struct SearchableLines {
  LineList lines;  // in the page's order
  TabLines tabs;   // splitByTab(lines)
  LineSearchIndex index;
};
[[nodiscard]] SearchableLines makeSearchable(LineList lines);

// What the line page lists: a list with its kind tabs split, or the matches of a search in a
// searchable list. A search's tab lists are made when first asked for, so that a keystroke
// makes only the list of the tab on screen; the counts of every tab come from the matches
// without making any list. Used on one thread (the lists are made on demand).
class ShownLines {
 public:
  ShownLines() = default;
  // `tabs` must be splitByTab(lines).
  ShownLines(LineList lines, TabLines tabs);
  // The lines of `source` at `matches` (ascending positions in source->lines).
  ShownLines(std::shared_ptr<const SearchableLines> source, std::shared_ptr<const std::vector<qsizetype>> matches);

  // Every line listed (as the "all" tab, but in the order it was given in).
  [[nodiscard]] const LineList& lines() const { return _lines ? *_lines : tab(0); }
  [[nodiscard]] const LineList& tab(int tab) const;
  [[nodiscard]] qsizetype count(int tab) const { return _counts[static_cast<std::size_t>(tab)]; }
  [[nodiscard]] bool made(int tab) const { return _made[static_cast<std::size_t>(tab)]; }

 private:
  friend void releaseInBackground(ShownLines shown);
  std::optional<LineList> _lines;  // given with the tabs; a search's is tab(0)
  std::shared_ptr<const SearchableLines> _source;
  std::shared_ptr<const std::vector<qsizetype>> _matches;
  std::array<qsizetype, kLineTabCount> _counts{};
  mutable TabLines _tabs;
  mutable std::array<bool, kLineTabCount> _made{};
};

// Drops the lists on a worker thread. Where they held the last references, a hundred
// thousand records are freed there instead of stalling the UI thread for tens of
// milliseconds. Every holder of a large list lets go of it this way, so that whichever
// lets go last, the records are never freed on the UI thread.
void releaseInBackground(LineList lines);
void releaseInBackground(TabLines tabs);
void releaseInBackground(std::shared_ptr<const SearchableLines> lines);
void releaseInBackground(ShownLines shown);

// Where the fetched lines are published for the line page (the main controller's `lines`).
class LineShelf {
 public:
  virtual ~LineShelf() = default;
  [[nodiscard]] virtual const LineList& lines() const = 0;
  virtual void setLines(LineList lines, TabLines tabs) = 0;
  virtual void setLines(ShownLines shown) = 0;
  virtual void setLinesLoaded(bool loaded) = 0;
  virtual void setLinesFailed(bool failed) = 0;
};

class LineSelectController : public QObject {
  Q_OBJECT
 public:
  explicit LineSelectController(LineShelf& main, QObject* parent = nullptr);
  ~LineSelectController() override;

  [[nodiscard]] TabSelection* tabController();  // made at first use
  [[nodiscard]] TextInputState* searchInput() { return &_searchInput; }
  [[nodiscard]] const LineList& allLines() const { return _allLines; }
  // Replaces the full list without publishing it (logout empties it this way). The latency
  // results of the old list go with it, and so do the fetches under way.
  void setAllLines(LineList lines);
  // The latency of the lines of the list in place.
  [[nodiscard]] LineLatency& latency() { return _latency; }

  // Fetches the lines; on any answer publishes those in force (empty on failure or
  // undecodable data, which sets the main controller's linesFailed), sets linesLoaded true and
  // calls `done` with the published list. Fetches are not serialised: the one that answers
  // last decides what is shown. The answer is ordered and split by kind on a worker thread;
  // when a newer answer has come in meanwhile, only that one is published and `done` runs
  // after it. After setAllLines (a logout) nothing that
  // was asked before is published and no `done` of it runs.
  void getLineData(std::function<void(const LineList&)> done = {});
  // Publishes the lines of the last fetch that match the search text.
  void onLineSearch();
  // Fetches again when the search text is empty; with a text in place nothing changes.
  void handleTabChange();
  // Ties handleTabChange to the tab selection.
  void onInit();

 signals:
  // One fetch was answered (after lines and linesLoaded were set).
  void linesFetched();
  // The service refused a fetch (before its empty list is published).
  void linesRefused();

 private:
  using Done = std::function<void(const LineList&)>;
  void _answered(LineList lines, bool failed, Done done);
  void _publish(std::shared_ptr<const SearchableLines> lines, bool failed);
  void _replaceAllLines(LineList lines, std::shared_ptr<const SearchableLines> searchable);

  LineShelf& _main;
  TabSelection* _tabController = nullptr;
  TextInputState _searchInput;
  LineList _allLines;
  // Of _allLines, in order (it is sorted when _allLines is not); never null. Shared with the
  // shown search results, whose tabs are made from it later.
  std::shared_ptr<const SearchableLines> _searchable;
  // The last search: a longer text that contains it narrows these matches instead of
  // scanning the whole list again.
  QString _lastSearch;
  std::shared_ptr<const std::vector<qsizetype>> _lastMatches;
  LineLatency _latency;
  quint64 _epoch = 0;     // advanced by setAllLines: what was asked before is no longer wanted
  quint64 _answers = 0;   // answers received; the newest one is published
  std::vector<Done> _waiting;  // completions of the answers not yet published
};

}  // namespace mirel
