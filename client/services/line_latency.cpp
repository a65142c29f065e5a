#include "services/line_latency.h"

#include <QElapsedTimer>
#include <QUrl>

#include <algorithm>
#include <atomic>
#include <mutex>
#include <thread>

#include "build_config.h"
#include "socks5_check.h"

namespace mirel {
namespace {

std::atomic<bool> probesAllowed_{true};

qint64 monotonicMs() {
  static QElapsedTimer clock = [] {
    QElapsedTimer t;
    t.start();
    return t;
  }();
  return clock.elapsed();
}

}  // namespace

// Probes run on threads of their own, which outlive nothing: a probe that ends after its
// service is gone finds the mailbox empty and drops its result.
struct LineLatency::Mailbox {
  std::mutex mutex;
  LineLatency* owner = nullptr;
};

void LineLatency::setProbesAllowed(bool allowed) { probesAllowed_ = allowed; }
bool LineLatency::probesAllowed() { return probesAllowed_; }

LineLatency::Target LineLatency::defaultTarget() {
  const QString setting = QString::fromUtf8(build::kLatencyTarget);
  if (!setting.isEmpty()) {
    // host:port, the host possibly an IPv6 address in brackets.
    const QUrl url(QStringLiteral("tcp://") + setting);
    if (url.isValid() && !url.host().isEmpty() && url.port() > 0) return {url.host(), url.port()};
  }
  const QUrl api(QString::fromUtf8(build::kApiBaseUrl));
  return {api.host(), api.port(443)};
}

LineLatency::LineLatency(Target target, int timeoutMs, QObject* parent)
    : QObject(parent), target_(std::move(target)), timeoutMs_(timeoutMs), mailbox_(std::make_shared<Mailbox>()) {
  mailbox_->owner = this;
}

LineLatency::~LineLatency() {
  // Waits for a thread that is just posting its result; later ones find null. Calls already posted
  // are discarded by Qt together with the receiver.
  const std::lock_guard lock(mailbox_->mutex);
  mailbox_->owner = nullptr;
}

// The zero characters keep fields apart: port 80 with account "1x" and port 801 with account "x"
// would otherwise give the same key.
QString LineLatency::keyOf(const LineInfo& line) {
  // The endpoint with its credentials: the restored chosen line and its row in the list are
  // different records of the same line.
  return line.ip.value_or(QString()) + QChar(0) + QString::number(line.port.value_or(0)) + QChar(0) +
         line.account.value_or(QString()) + QChar(0) + line.password.value_or(QString());
}

// Failed and timed-out results count as well, so a dead line is not probed again before keepMs_
// has passed.
bool LineLatency::fresh(const QString& key) const {
  const auto it = results_.constFind(key);
  return it != results_.constEnd() && monotonicMs() - it->atMs < keepMs_;
}

void LineLatency::want(const std::vector<LinePtr>& lines) {
  waiting_.clear();
  if (!probesAllowed_) return;
  for (const LinePtr& line : lines) {
    if (!line) continue;
    QString key = keyOf(*line);
    if (fresh(key)) continue;
    // A probe from before a reset does not count, since its outcome will be dropped; the line
    // needs a new one.
    if (const auto it = underWay_.constFind(key); it != underWay_.constEnd() && *it == generation_) continue;
    if (std::any_of(waiting_.begin(), waiting_.end(), [&](const Probe& p) { return p.key == key; })) continue;
    Probe probe;
    probe.key = std::move(key);
    probe.host = line->ip.value_or(QString()).toStdString();
    probe.port = static_cast<int>(line->port.value_or(0));
    probe.user = line->account.value_or(QString()).toStdString();
    probe.password = line->password.value_or(QString()).toStdString();
    waiting_.push_back(std::move(probe));
  }
  pump();
}

void LineLatency::pump() {
  while (running_ < kMaxConcurrent && !waiting_.empty()) {
    Probe probe = std::move(waiting_.front());
    waiting_.pop_front();
    start(std::move(probe));
  }
}

void LineLatency::start(Probe probe) {
  ++running_;
  // Replaces the entry of an older generation's probe for the same key. arrived() erases only an
  // entry of its own generation, so the older probe cannot remove the newer one's mark.
  underWay_.insert(probe.key, generation_);
  std::thread([mailbox = mailbox_, probe = std::move(probe), generation = generation_,
               target = socks5::Socks5Target{target_.host.toStdString(), target_.port},
               budget = std::chrono::milliseconds(timeoutMs_)] {
    const auto outcome = socks5::probeSocks5(probe.host, probe.port, probe.user, probe.password, target, budget);
    LineLatencyResult result;
    if (outcome.passed) {
      result.kind = LineLatencyResult::Kind::measured;
      result.ms = static_cast<int>(outcome.elapsed.count());
    } else {
      result.kind = outcome.timedOut ? LineLatencyResult::Kind::timedOut : LineLatencyResult::Kind::failed;
    }
    // Held until the call is posted, so the owner cannot be destroyed in between.
    const std::lock_guard lock(mailbox->mutex);
    if (!mailbox->owner) return;
    LineLatency* owner = mailbox->owner;
    QMetaObject::invokeMethod(
        owner, [owner, generation, key = probe.key, result] { owner->arrived(generation, key, result); },
        Qt::QueuedConnection);
  }).detach();
}

void LineLatency::arrived(quint64 generation, const QString& key, LineLatencyResult result) {
  --running_;
  if (const auto it = underWay_.constFind(key); it != underWay_.constEnd() && *it == generation) underWay_.erase(it);
  if (generation == generation_) {
    result.atMs = monotonicMs();
    results_.insert(key, result);
    emit measured();
  }
  pump();
}

std::optional<LineLatencyResult> LineLatency::result(const LineInfo& line) const {
  if (results_.isEmpty()) return std::nullopt;
  const auto it = results_.constFind(keyOf(line));
  if (it == results_.constEnd()) return std::nullopt;
  return *it;
}

// running_ stays as it is, because started threads cannot be called back: with 8 old probes under
// way, new ones wait until one of those arrives.
void LineLatency::reset() {
  ++generation_;
  waiting_.clear();
  results_.clear();
}

QString LineLatency::text(const LineLatencyResult& result) {
  switch (result.kind) {
    // A line on this machine or next door is ready within the clock's first millisecond.
    case LineLatencyResult::Kind::measured:
      return result.ms < 1 ? QStringLiteral("<1 ms") : QStringLiteral("%1 ms").arg(result.ms);
    case LineLatencyResult::Kind::timedOut: return QStringLiteral("超时");
    case LineLatencyResult::Kind::failed: break;
  }
  return QStringLiteral("失败");
}

}  // namespace mirel

#include "moc_line_latency.cpp"
