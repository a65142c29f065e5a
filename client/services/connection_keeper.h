#pragma once
// Keeps the running connection alive across sleep and network changes: when the machine
// resumes, or the network comes back after it was lost, the line is asked whether it still
// answers; if not, the connection is started again with the same line, a few times with
// growing pauses, before the user is told it is gone.
#include <QAbstractNativeEventFilter>
#include <QObject>
#include <QPointer>

#include <memory>
#include <vector>

#include "models/line_info.h"
#include "services/connect_state.h"

namespace mirel {

class AccelerateService;

// What tells the keeper that the machine slept or the network changed.
class ConnectionEvents : public QObject {
  Q_OBJECT
 public:
  using QObject::QObject;

 signals:
  void networkLost();
  void networkBack();
  void resumed();
};

namespace http {
class ReachabilityWatch;
}

// The system's own events: Qt's network information (reachability, through the network
// module, which is loaded then) and, on Windows, the power broadcast after a resume. A
// machine without a network-information backend has no network events (logged once).
class SystemConnectionEvents : public ConnectionEvents, public QAbstractNativeEventFilter {
  Q_OBJECT
 public:
  explicit SystemConnectionEvents(QObject* parent = nullptr);
  ~SystemConnectionEvents() override;

  // True once the network is watched: from the turn after the next paint (or a second later
  // without one), when Qt's backend is there.
  [[nodiscard]] bool watchesNetwork() const { return watchesNetwork_; }
  [[nodiscard]] bool watchesResume() const { return watchesResume_; }

  bool nativeEventFilter(const QByteArray& eventType, void* message, qintptr* result) override;

 private:
  void _watchNetwork();

  std::unique_ptr<http::ReachabilityWatch> reachability_;
  bool watchesNetwork_ = false;
  bool watchesResume_ = false;
};

class ConnectionKeeper : public QObject {
  Q_OBJECT
 public:
  static constexpr int kAttempts = 3;
  static constexpr int kDefaultPausesMs[kAttempts - 1] = {2000, 5000};

  // `pausesMs`: the waits before the second and the third attempt.
  ConnectionKeeper(AccelerateService& service, ConnectionEvents& events,
                   std::vector<int> pausesMs = {std::begin(kDefaultPausesMs), std::end(kDefaultPausesMs)},
                   QObject* parent = nullptr);

  // A check or a reconnect is under way.
  [[nodiscard]] bool busy() const { return phase_ != Phase::idle; }
  // Attempts made by the reconnect under way (or the last one).
  [[nodiscard]] int attempts() const { return attempts_; }

 signals:
  // The line answered the check after an event (nothing else was done).
  void lineAnswered();
  // A reconnect brought the connection back.
  void reconnected();
  // Every attempt failed; the user has been told.
  void gaveUp();

 private:
  enum class Phase { idle, checking, pausing, attempting };

  void onNetworkLost();
  void onNetworkBack();
  void checkTheLine(const char* why);
  // The tunnel ended by itself: nothing to ask the line, the connection is gone.
  void onTunnelEnded(const QString& why);
  void attempt();
  void onStateChanged(ConnectState state);
  void end(const QString& why);
  // A logout or the window's close question came in meanwhile.
  [[nodiscard]] bool directlyStopped() const;

  AccelerateService& service_;
  std::vector<int> pausesMs_;
  Phase phase_ = Phase::idle;
  bool networkLost_ = false;
  quint64 generation_ = 0;
  LinePtr line_;
  qint64 since_ = 0;
  int attempts_ = 0;
  bool sawConnecting_ = false;
  quint64 pauseToken_ = 0;
  // The tunnel ended while the line was being checked: an answering line does not mend it.
  bool tunnelEndedDuringCheck_ = false;
};

}  // namespace mirel
