#pragma once
// How long each line takes to carry a connection: a SOCKS5 greeting, the user name and
// password, and a CONNECT through the line to a fixed target, timed. Probes run off the UI
// thread, at most kMaxConcurrent at once, only for the lines asked for now; a result is kept
// for kKeepMs and dropped with the list it was measured for (reset). Core layer, UI thread.
#include <QHash>
#include <QObject>
#include <QString>

#include <chrono>
#include <deque>
#include <memory>
#include <optional>
#include <vector>

#include "models/line_info.h"

namespace mirel {

struct LineLatencyResult {
  enum class Kind { measured, timedOut, failed };
  Kind kind = Kind::failed;
  int ms = 0;        // measured only
  qint64 atMs = 0;   // steady clock, when it arrived
};

class LineLatency : public QObject {
  Q_OBJECT
 public:
  static constexpr int kMaxConcurrent = 8;
  static constexpr int kTimeoutMs = 3000;
  static constexpr int kKeepMs = 60'000;

  struct Target {
    QString host;
    int port = 0;
  };
  // The build's target: its own setting, else the service API's host and port.
  [[nodiscard]] static Target defaultTarget();

  explicit LineLatency(Target target = defaultTarget(), int timeoutMs = kTimeoutMs, QObject* parent = nullptr);
  ~LineLatency() override;

  // The lines whose rows are on screen now (and the chosen line): those without a result of
  // the last kKeepMs are probed. Lines asked for earlier and not started yet are forgotten.
  void want(const std::vector<LinePtr>& lines);
  // The last result for the line's endpoint, however old; none while it was never measured.
  [[nodiscard]] std::optional<LineLatencyResult> result(const LineInfo& line) const;
  // The list was replaced: every result and every waiting probe is dropped, and probes under
  // way report into nothing.
  void reset();

  // Probes send traffic to whatever address a line names. Test programs turn them off for
  // every test that does not point its lines at servers of its own; want() then does nothing.
  static void setProbesAllowed(bool allowed);
  [[nodiscard]] static bool probesAllowed();

  // Where probes CONNECT to and how long they wait; for the probes started from now on.
  void setTarget(Target target) { target_ = std::move(target); }
  void setTimeoutMs(int ms) { timeoutMs_ = ms; }
  // How long a result counts as fresh (kKeepMs unless a test shortens it).
  void setKeepMs(int ms) { keepMs_ = ms; }

  // Probes under way now (also those of a list that was replaced).
  [[nodiscard]] int running() const { return running_; }

  // The text of a result as the row shows it ("86 ms", "超时", "失败").
  [[nodiscard]] static QString text(const LineLatencyResult& result);

 signals:
  // A result arrived for the list in place.
  void measured();

 private:
  struct Probe {
    QString key;
    std::string host, user, password;
    int port = 0;
  };
  struct Mailbox;

  [[nodiscard]] static QString keyOf(const LineInfo& line);
  [[nodiscard]] bool fresh(const QString& key) const;
  void pump();
  void start(Probe probe);
  void arrived(quint64 generation, const QString& key, LineLatencyResult result);

  Target target_;
  int timeoutMs_;
  int keepMs_ = kKeepMs;
  quint64 generation_ = 0;
  int running_ = 0;
  std::deque<Probe> waiting_;
  QHash<QString, quint64> underWay_;  // key -> generation of the probe under way
  QHash<QString, LineLatencyResult> results_;
  std::shared_ptr<Mailbox> mailbox_;
};

}  // namespace mirel
