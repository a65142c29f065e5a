// What the line page costs with 10,000 lines, on the offscreen platform:
//  - one keystroke in the search field: filter, model update and repaint of the visible rows;
//  - one scroll frame: move the list by a frame's worth of pixels and repaint it;
//  - the same with every row's latency measured and shown (lines on loopback ports that
//    refuse at once, so each probe ends quickly with "失败");
//  - with 100,000 lines: what the UI thread does when a fetched list arrives (ordered and split
//    by kind on a worker thread before), and one search keystroke; beside them the ordering
//    and splitting that the worker does;
//  - the decoding of the service's answer with 100,000 lines (35 MB) into records, beside two
//    references: the way it was decoded before (each element parsed into a JSON document of its
//    own, then decoded from it) and nlohmann's parse of the whole body into one document;
//  - the reference for the keystroke: stock Qt, a QSortFilterProxyModel filtering the same
//    strings (each line's place and address, two columns of a plain table model) by fixed
//    text into a QListView of the same size, one keystroke into a QLineEdit the same way.
// An empty window's repaint of the same size is measured beside them as the floor.
#include "http/api.h"
#include "pages/line_select/line_list_view.h"
#include "pages/line_select/line_select_widget.h"
#include "pages/main/main_controller.h"
#include "services/line_latency.h"
#include "utils/animation.h"

#include <QAbstractTableModel>
#include <QApplication>
#include <QLineEdit>
#include <QListView>
#include <QSortFilterProxyModel>
#include <QVBoxLayout>
#include <QScrollBar>
#include <QTest>

#include <benchmark/benchmark.h>

#include <array>
#include <chrono>
#include <memory>
#include <thread>

namespace {

using namespace mirel;

constexpr int kLines = 10000;

LineList makeLines(int count, bool loopback = false) {
  static const char* const kPlaces[] = {"日本 东京", "美国 洛杉矶", "新加坡", "英国 伦敦", "德国 法兰克福", "韩国 首尔"};
  LineList lines;
  for (int i = 0; i < count; ++i) {
    auto line = std::make_shared<LineInfo>();
    line->cbiId = i;
    line->ip = loopback ? QStringLiteral("127.0.0.1")
                        : QStringLiteral("10.%1.%2.%3").arg(i / 65536).arg((i / 256) % 256).arg(i % 256);
    line->account = QStringLiteral("u%1").arg(i);
    line->port = loopback ? 1 : 1080 + i % 1000;
    line->addressStr = QString::fromUtf8(kPlaces[i % 6]) + QLatin1Char(' ') + QString::number(i);
    line->type = 4 + i % 3;
    line->endTime = 1'800'000'000'000 + std::int64_t(i) * 60'000;
    line->feature = QStringLiteral("f%1").arg(i);
    lines.push_back(std::move(line));
  }
  return lines;
}

// A 469 x 820 line page holding 10,000 lines, shown.
struct Page {
  explicit Page(bool loopback = false, int count = kLines) {
    main = std::make_unique<MainController>();
    LineList lines = makeLines(count, loopback);
    main->lineSelectController().setAllLines(lines);
    main->setLines(lines);
    main->setLinesLoaded(true);
    widget = std::make_unique<LineSelectWidget>(*main);
    widget->resize(LineSelectWidget::kWidth, 820);
    widget->show();
    if (!QTest::qWaitForWindowExposed(widget.get())) qFatal("the page was not shown");
    QCoreApplication::processEvents();
  }
  ~Page() {
    widget.reset();
    main.reset();
  }
  std::unique_ptr<MainController> main;
  std::unique_ptr<LineSelectWidget> widget;
};

// One keystroke per iteration into the page's search field: alternately `key` and a
// Backspace taking it out again, each followed by a repaint of the list.
void typeAndTakeBack(benchmark::State& state, Page& page, char key) {
  QLineEdit* field = page.widget->searchField();
  LineListView* view = page.widget->listView(0);
  bool typed = false;
  for (auto _ : state) {
    if (typed) QTest::keyClick(field, Qt::Key_Backspace);
    else QTest::keyClick(field, key);
    typed = !typed;
    view->viewport()->repaint();
  }
  state.counters["rows"] = page.widget->count(0);
}

void SearchKeystroke10000Lines(benchmark::State& state) {
  Page page;
  QLineEdit* field = page.widget->searchField();
  field->setFocus();
  // Typed as an input method delivers it: one committed text.
  field->setText(QStringLiteral("东京 1"));
  Q_EMIT field->textEdited(field->text());
  // Alternately "东京 12" (fewer hits) and back to "东京 1" (more hits).
  typeAndTakeBack(state, page, '2');
}
BENCHMARK(SearchKeystroke10000Lines)->Unit(benchmark::kMillisecond);

void SearchKeystrokeEverythingMatches10000Lines(benchmark::State& state) {
  Page page;
  page.widget->searchField()->setFocus();
  // "." and "" both keep thousands of rows: the model update is at its largest.
  typeAndTakeBack(state, page, '.');
}
BENCHMARK(SearchKeystrokeEverythingMatches10000Lines)->Unit(benchmark::kMillisecond);

void ScrollFrame10000Lines(benchmark::State& state) {
  Page page;
  LineListView* view = page.widget->listView(0);
  QScrollBar* bar = view->verticalScrollBar();
  const int step = static_cast<int>(state.range(0));
  int direction = 1;
  for (auto _ : state) {
    int next = bar->value() + direction * step;
    if (next > bar->maximum() || next < 0) {
      direction = -direction;
      next = bar->value() + direction * step;
    }
    bar->setValue(next);
    view->viewport()->repaint();
  }
}
BENCHMARK(ScrollFrame10000Lines)->Arg(16)->Arg(124)->Unit(benchmark::kMillisecond);

void ScrollFrameWithLatency10000Lines(benchmark::State& state) {
  // Port 1 on loopback: nobody listens, every probe fails at once and its row shows "失败".
  LineLatency::setProbesAllowed(true);
  {
    Page page(true);
    LineListView* view = page.widget->listView(0);
    // The first 300 rows measured beforehand, so that the frames paint their results.
    LineLatency& latency = page.main->lineSelectController().latency();
    const LineList& lines = page.main->lines();
    const std::vector<LinePtr> first(lines.begin(), lines.begin() + 300);
    // The page asks for its own rows meanwhile, which replaces what waits: ask again until done.
    while (!latency.result(*first.back()) || latency.running() > 0) {
      latency.want(first);
      QCoreApplication::processEvents();
    }
    QScrollBar* bar = view->verticalScrollBar();
    const int step = static_cast<int>(state.range(0));
    int direction = 1;
    for (auto _ : state) {
      int next = bar->value() + direction * step;
      if (next > bar->maximum() || next < 0) {
        direction = -direction;
        next = bar->value() + direction * step;
      }
      bar->setValue(next);
      view->viewport()->repaint();
    }
  }
  LineLatency::setProbesAllowed(false);
}
BENCHMARK(ScrollFrameWithLatency10000Lines)->Arg(16)->Arg(124)->Unit(benchmark::kMillisecond);

// The order of a list as the service sends it: not by expiry.
LineList shuffled(LineList lines) {
  for (qsizetype i = 0; i < lines.size(); ++i) lines.swapItemsAt(i, (i * 7919) % lines.size());
  return lines;
}

void PublishFetchedList100000Lines(benchmark::State& state) {
  Page page(false, 100000);
  LineListView* view = page.widget->listView(0);
  // Two fresh lists taken in turn, as repeated fetches bring them.
  std::array<LineList, 2> lists{makeLines(100000), makeLines(100000)};
  std::array<TabLines, 2> tabs{splitByTab(lists[0]), splitByTab(lists[1])};
  int turn = 0;
  for (auto _ : state) {
    page.main->setLines(lists[turn], tabs[turn]);
    view->viewport()->repaint();
    turn = 1 - turn;
  }
}
BENCHMARK(PublishFetchedList100000Lines)->Unit(benchmark::kMillisecond);

void OrderAndSplitOnTheWorker100000Lines(benchmark::State& state) {
  const LineList fetched = shuffled(makeLines(100000));
  for (auto _ : state) {
    LineList lines = fetched;
    sortByEndTime(lines);
    benchmark::DoNotOptimize(splitByTab(lines));
  }
}
BENCHMARK(OrderAndSplitOnTheWorker100000Lines)->Unit(benchmark::kMillisecond);

void SearchKeystroke100000Lines(benchmark::State& state) {
  Page page(false, 100000);
  page.widget->searchField()->setFocus();
  // "." keeps every line: the filter and the rows are at their largest.
  typeAndTakeBack(state, page, '.');
}
BENCHMARK(SearchKeystroke100000Lines)->Unit(benchmark::kMillisecond);

// The answer of an account with `count` lines, as the service writes it: every field given.
QByteArray lineListAnswer(int count) {
  std::string body = "{\"data\":[";
  body.reserve(static_cast<std::size_t>(count) * 360 + 16);
  for (int i = 0; i < count; ++i) {
    const std::string n = std::to_string(i);
    if (i > 0) body += ',';
    body += "{\"cbiId\":" + n + ",\"customerId\":1,\"ip\":\"10." + std::to_string(i / 65536) + "." +
            std::to_string((i / 256) % 256) + "." + std::to_string(i % 256) + "\",\"port\":" + std::to_string(1080 + i % 1000) +
            ",\"account\":\"u" + n + "\",\"password\":\"generated\",\"addressStr\":\"日本 东京 " + n +
            "\",\"addressStrTraditional\":\"日本 東京 " + n + "\",\"addressStrEnglish\":\"Tokyo, Japan " + n +
            "\",\"region\":\"generated\",\"country\":\"generated\",\"type\":" + std::to_string(4 + i % 3) +
            ",\"endTime\":" + std::to_string(1800000000000LL + i) + ",\"feature\":\"gen-feature-" + n + "\",\"status\":1}";
  }
  body += "],\"message\":\"ok\"}";
  return QByteArray::fromStdString(body);
}

void DecodeLineListAnswer100000Lines(benchmark::State& state) {
  const QByteArray body = lineListAnswer(100000);
  for (auto _ : state) {
    std::optional<LineList> lines = api::readLineList(body);
    if (!lines || lines->size() != 100000) qFatal("the answer did not decode");
    benchmark::DoNotOptimize(lines);
  }
  state.counters["MB"] = double(body.size()) / 1e6;
}
BENCHMARK(DecodeLineListAnswer100000Lines)->Unit(benchmark::kMillisecond);

// The same body as the client reads it: handed over in 1 MB pieces by another thread while it
// is parsed, the feeder waiting while the parser is 4 MB behind.
void DecodeStreamedLineListAnswer100000Lines(benchmark::State& state) {
  const QByteArray body = lineListAnswer(100000);
  constexpr qsizetype kPiece = 1024 * 1024;
  for (auto _ : state) {
    http::BodyStream stream;
    std::thread feeder([&] {
      for (qsizetype at = 0; at < body.size(); at += kPiece) {
        while (!stream.wantsMore()) std::this_thread::sleep_for(std::chrono::microseconds(200));
        stream.push(body.mid(at, kPiece));
      }
      stream.close(true);
    });
    std::optional<LineList> lines = api::readLineList(stream);
    feeder.join();
    if (!lines || lines->size() != 100000) qFatal("the answer did not decode");
    benchmark::DoNotOptimize(lines);
  }
}
BENCHMARK(DecodeStreamedLineListAnswer100000Lines)->Unit(benchmark::kMillisecond);

// Before: the parser built each element as a document of its own, which was then decoded.
void DecodeViaElementDocuments100000Lines(benchmark::State& state) {
  const QByteArray body = lineListAnswer(100000);
  using Event = nlohmann::json::parse_event_t;
  for (auto _ : state) {
    LineList lines;
    TextPool texts;
    auto callback = [&](int depth, Event event, nlohmann::json& parsed) {
      if (event == Event::object_end && depth == 2) {
        lines.push_back(makeLine(parsed, &texts));
        return false;
      }
      return true;
    };
    benchmark::DoNotOptimize(nlohmann::json::parse(body.constBegin(), body.constEnd(), callback, false));
    if (lines.size() != 100000) qFatal("the answer did not decode");
  }
}
BENCHMARK(DecodeViaElementDocuments100000Lines)->Unit(benchmark::kMillisecond);

void ParseAsOneDocument100000Lines(benchmark::State& state) {
  const QByteArray body = lineListAnswer(100000);
  for (auto _ : state) benchmark::DoNotOptimize(nlohmann::json::parse(body.constBegin(), body.constEnd()));
}
BENCHMARK(ParseAsOneDocument100000Lines)->Unit(benchmark::kMillisecond);

// The lines' places and addresses as a plain two-column table: the least a source model can do.
class KeyTable : public QAbstractTableModel {
 public:
  explicit KeyTable(const LineList& lines) {
    for (const LinePtr& line : lines) {
      _places.push_back(line->addressStr.value_or(QString()));
      _addresses.push_back(line->ip.value_or(QString()));
    }
  }
  int rowCount(const QModelIndex& parent = {}) const override { return parent.isValid() ? 0 : int(_places.size()); }
  int columnCount(const QModelIndex& parent = {}) const override { return parent.isValid() ? 0 : 2; }
  QVariant data(const QModelIndex& index, int role) const override {
    if (role != Qt::DisplayRole || !index.isValid()) return {};
    return index.column() == 0 ? _places[index.row()] : _addresses[index.row()];
  }

 private:
  QStringList _places;
  QStringList _addresses;
};

void StockQtSearchKeystroke100000Lines(benchmark::State& state) {
  QWidget window;
  window.resize(LineSelectWidget::kWidth, 820);
  auto* column = new QVBoxLayout(&window);
  auto* field = new QLineEdit(&window);
  auto* view = new QListView(&window);
  column->addWidget(field);
  column->addWidget(view, 1);
  KeyTable table(makeLines(100000));
  QSortFilterProxyModel proxy;
  proxy.setSourceModel(&table);
  proxy.setFilterKeyColumn(-1);  // a row matches when either column holds the text
  proxy.setFilterCaseSensitivity(Qt::CaseSensitive);
  view->setUniformItemSizes(true);
  view->setModel(&proxy);
  QObject::connect(field, &QLineEdit::textEdited, &proxy, &QSortFilterProxyModel::setFilterFixedString);
  window.show();
  if (!QTest::qWaitForWindowExposed(&window)) qFatal("the window was not shown");
  field->setFocus();
  bool typed = false;
  for (auto _ : state) {
    if (typed) QTest::keyClick(field, Qt::Key_Backspace);
    else QTest::keyClick(field, '.');
    typed = !typed;
    view->viewport()->repaint();
  }
  state.counters["rows"] = proxy.rowCount();
}
BENCHMARK(StockQtSearchKeystroke100000Lines)->Unit(benchmark::kMillisecond);

void EmptyWindowRepaint(benchmark::State& state) {
  QWidget empty;
  empty.resize(LineSelectWidget::kWidth, 820);
  empty.show();
  if (!QTest::qWaitForWindowExposed(&empty)) qFatal("the window was not shown");
  for (auto _ : state) empty.repaint();
}
BENCHMARK(EmptyWindowRepaint)->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
  if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM")) qputenv("QT_QPA_PLATFORM", "offscreen");
  QApplication app(argc, argv);
  Animation::setEnabled(false);
  // The lines of these pages name addresses that are not ours to reach: no probes, except
  // where a benchmark points its lines at loopback.
  LineLatency::setProbesAllowed(false);
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
