#include "services/connection_keeper.h"

#include <QCoreApplication>
#include <QEvent>
#include <QTimer>

#include <functional>

#include "http/transport.h"
#include "services/accelerate_service.h"
#include "utils/logger.h"
#include "utils/toast_loading_util.h"

#ifdef Q_OS_WIN
#include <windows.h>
#endif

namespace mirel {
namespace {

const QString kLineLostToast = QStringLiteral("线路连接已断开，请重新连接");

// Runs `then` on the event-loop turn after the next paint of any widget, or after a second
// without one (no window shown); not at all once `context` is gone.
class AfterNextPaint : public QObject {
 public:
  AfterNextPaint(QObject* context, std::function<void()> then) : QObject(context), then_(std::move(then)) {
    QCoreApplication::instance()->installEventFilter(this);
    QTimer::singleShot(1000, this, &AfterNextPaint::run);
  }
  bool eventFilter(QObject*, QEvent* event) override {
    if (event->type() == QEvent::Paint && !painted_) {
      painted_ = true;
      // Not from inside the paint, nor on the turn the frame's own first-frame handlers run.
      QTimer::singleShot(0, this, [this] { QTimer::singleShot(0, this, &AfterNextPaint::run); });
    }
    return false;
  }

 private:
  void run() {
    if (!then_) return;
    QCoreApplication::instance()->removeEventFilter(this);
    std::function<void()> then = std::move(then_);
    then_ = nullptr;
    deleteLater();
    then();
  }
  std::function<void()> then_;
  bool painted_ = false;
};

}  // namespace

SystemConnectionEvents::SystemConnectionEvents(QObject* parent) : ConnectionEvents(parent) {
  // The watch loads Qt's network-information backend (a plugin and its system connection).
  // The service that owns these events is first made while the main page is being built: the
  // backend waits until that page has been painted.
  new AfterNextPaint(this, [this] { _watchNetwork(); });
#ifdef Q_OS_WIN
  // The power broadcast reaches every top-level window; the filter sees it on its way.
  if (auto* app = QCoreApplication::instance()) {
    app->installNativeEventFilter(this);
    watchesResume_ = true;
  }
#else
  log.info(QStringLiteral("resume from sleep is not watched on this system"));
#endif
}

void SystemConnectionEvents::_watchNetwork() {
  QString why;
  QPointer<SystemConnectionEvents> self(this);
  reachability_ = http::watchReachability(
      [self](bool online) {
        if (!self) return;
        if (online) {
          emit self->networkBack();
        } else {
          emit self->networkLost();
        }
      },
      &why);
  watchesNetwork_ = reachability_ != nullptr;
  if (!watchesNetwork_) log.warning(QStringLiteral("network changes are not watched: ") + why);
}

SystemConnectionEvents::~SystemConnectionEvents() {
  if (watchesResume_) {
    if (auto* app = QCoreApplication::instance()) app->removeNativeEventFilter(this);
  }
}

bool SystemConnectionEvents::nativeEventFilter(const QByteArray& eventType, void* message, qintptr*) {
#ifdef Q_OS_WIN
  if (eventType == "windows_generic_MSG" && message) {
    const auto* msg = static_cast<const MSG*>(message);
    // Several windows get the same broadcast: one event per resume is enough, and the
    // keeper ignores a second one while it works anyway.
    if (msg->message == WM_POWERBROADCAST && msg->wParam == PBT_APMRESUMEAUTOMATIC) {
      // Queued, so the slots run after the native message has been dealt with and not inside its
      // dispatch.
      QMetaObject::invokeMethod(this, [this] { emit resumed(); }, Qt::QueuedConnection);
    }
  }
#else
  (void)eventType, (void)message;
#endif
  // False lets the message travel on; true would keep it from Qt and the windows.
  return false;
}

ConnectionKeeper::ConnectionKeeper(AccelerateService& service, ConnectionEvents& events, std::vector<int> pausesMs,
                                   QObject* parent)
    : QObject(parent), service_(service), pausesMs_(std::move(pausesMs)) {
  // Leaves exactly two pauses, one for each gap between three attempts: {2000} becomes {2000,
  // 2000}, an empty list {0, 0}, and a longer list is cut.
  pausesMs_.resize(kAttempts - 1, pausesMs_.empty() ? 0 : pausesMs_.back());
  connect(&events, &ConnectionEvents::networkLost, this, &ConnectionKeeper::onNetworkLost);
  connect(&events, &ConnectionEvents::networkBack, this, &ConnectionKeeper::onNetworkBack);
  connect(&events, &ConnectionEvents::resumed, this, [this] { checkTheLine("resumed from sleep"); });
  connect(&service_, &AccelerateService::connectStateChanged, this, &ConnectionKeeper::onStateChanged);
  connect(&service_, &AccelerateService::tunnelEnded, this, &ConnectionKeeper::onTunnelEnded);
}

void ConnectionKeeper::onNetworkLost() { networkLost_ = true; }

// The exchange clears the flag as it reads it, so two networkBack signals in a row lead to one
// check.
void ConnectionKeeper::onNetworkBack() {
  // Only a network that was lost has come back.
  if (!std::exchange(networkLost_, false)) return;
  checkTheLine("network back");
}

// Any change of the service's counter since the run began counts as a direct stop. The service's
// reconnect() must therefore leave it unchanged, or the keeper would end its own run.
bool ConnectionKeeper::directlyStopped() const { return service_.stopGeneration() != generation_; }

void ConnectionKeeper::checkTheLine(const char* why) {
  if (busy() || !service_.isConnected() || !service_.currentLine()) return;
  log.info(QStringLiteral("%1: checking the line").arg(QString::fromUtf8(why)));
  // The phase and the noted values are set before checkLine(), because its callback reads them.
  phase_ = Phase::checking;
  tunnelEndedDuringCheck_ = false;
  generation_ = service_.stopGeneration();
  line_ = service_.currentLine();
  since_ = AccelerateService::connectedSince();
  attempts_ = 0;
  QPointer<ConnectionKeeper> self(this);
  service_.checkLine(line_, [self](bool answers) {
    if (!self || self->phase_ != Phase::checking) return;
    // Stopped, switched or logged out while the line was asked: not ours to mend.
    if (self->directlyStopped() || !self->service_.isConnected() || self->service_.currentLine() != self->line_) {
      return self->end(QStringLiteral("the connection changed during the check"));
    }
    if (answers && self->tunnelEndedDuringCheck_) {
      log.warning(QStringLiteral("the line answers but the tunnel has ended: reconnecting"));
      return self->attempt();
    }
    if (answers) {
      self->end(QStringLiteral("the line still answers"));
      emit self->lineAnswered();
      return;
    }
    log.warning(QStringLiteral("the line no longer answers: reconnecting"));
    self->attempt();
  });
}

void ConnectionKeeper::onTunnelEnded(const QString& why) {
  if (phase_ == Phase::checking) {
    // The check under way decides: its callback reconnects on this flag even if the line answers.
    tunnelEndedDuringCheck_ = true;
    return;
  }
  // Reconnecting already (or pausing between attempts): the next start brings a new tunnel.
  if (busy() || !service_.isConnected() || !service_.currentLine()) return;
  log.warning(QStringLiteral("the tunnel ended (%1): reconnecting").arg(why));
  generation_ = service_.stopGeneration();
  line_ = service_.currentLine();
  since_ = AccelerateService::connectedSince();
  attempts_ = 0;
  attempt();
}

void ConnectionKeeper::attempt() {
  if (directlyStopped()) return end(QStringLiteral("stopped directly"));
  ++attempts_;
  // Set before the service is called, so that a state change signalled during that call is already
  // counted for this attempt.
  phase_ = Phase::attempting;
  sawConnecting_ = false;
  log.info(QStringLiteral("reconnect attempt %1 of %2").arg(attempts_).arg(kAttempts));
  bool started = false;
  // A connection still up on the noted line is restarted by reconnect(); after a failed attempt
  // the service is disconnected, and the noted line and time are handed back to it. In other
  // cases, such as another line or a connection just closing, nothing is started and the run ends.
  if (service_.isConnected() && service_.currentLine() == line_) {
    started = service_.reconnect();
  } else if (service_.isDisconnected()) {
    started = service_.resumeConnection(line_, since_);
  }
  if (!started) end(QStringLiteral("the connection is busy with something else"));
}

void ConnectionKeeper::onStateChanged(ConnectState state) {
  if (phase_ == Phase::pausing) {
    // The user (or a logout) acted during the pause: theirs now.
    return end(QStringLiteral("the connection changed during the pause"));
  }
  if (phase_ != Phase::attempting) return;
  if (directlyStopped()) return end(QStringLiteral("stopped directly"));
  if (state == ConnectState::connecting) {
    sawConnecting_ = true;
    return;
  }
  if (!sawConnecting_) return;  // the stop before the start
  if (state == ConnectState::connected) {
    // The run ends before the signal goes out, so a slot that asks busy() gets false.
    end(QStringLiteral("reconnected"));
    emit reconnected();
    return;
  }
  // A failed state passes into disconnected, and only from there can a connection be started, so
  // the next attempt waits for it.
  if (state != ConnectState::disconnected) return;
  if (attempts_ >= kAttempts) {
    end(QStringLiteral("every reconnect attempt failed"));
    ToastLoadingUtil::showToast(kLineLostToast, ToastType::info);
    emit gaveUp();
    return;
  }
  phase_ = Phase::pausing;
  const quint64 token = ++pauseToken_;
  // After attempt 1 the wait is entry 0, after attempt 2 entry 1; attempt 3 has returned above.
  // The timer is not cancelled when the run ends. Instead end() raises the token, so an old timer
  // does nothing even if a newer run is pausing by then.
  QTimer::singleShot(pausesMs_[static_cast<size_t>(attempts_ - 1)], this, [this, token] {
    if (phase_ != Phase::pausing || token != pauseToken_) return;
    attempt();
  });
}

void ConnectionKeeper::end(const QString& why) {
  log.info(QStringLiteral("connection keeper: ") + why);
  phase_ = Phase::idle;
  line_.reset();
  ++pauseToken_;
}

}  // namespace mirel
