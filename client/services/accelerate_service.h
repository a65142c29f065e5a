#pragma once
// The connection: its state machine, the line it connects with, the checks before a start,
// the two ways of sending traffic through the line (the machine-wide tunnel and the
// per-application redirection), the start report and the connection's duration.
// Application-wide: made at first lookup, lives for the whole run, UI thread only.
#include <QObject>
#include <QPointer>
#include <QStringList>
#include <QTimer>

#include <functional>
#include <memory>
#include <optional>
#include <vector>

#include "models/line_info.h"
#include "plugins/orvo_plugin.h"
#include "plugins/orvo_process_plugin.h"
#include "services/connect_state.h"
#include "services/connect_transitions.h"
#include "services/connection_attempt.h"
#include "services/connection_modes.h"
#include "services/proxy_mode_source.h"
#include "services/start_failure.h"
#include "services/user_service.h"

namespace mirel {

class AccelerateService : public QObject, public ConnectionTeardown {
  Q_OBJECT
  Q_PROPERTY(int connectState READ connectStateOrdinal NOTIFY connectStateChanged)
  Q_PROPERTY(qint64 connectedDuration READ connectedDuration NOTIFY connectedDurationChanged)

 public:
  // Channel calls of the tunnel component; empty ones go through the native host.
  struct Channels {
    ChannelCall tunnel;
  };
  // `mode` answers which mode a start uses; none: the stored mode.
  explicit AccelerateService(Channels channels = {}, std::shared_ptr<const ProxyModeSource> mode = {},
                             QObject* parent = nullptr);
  ~AccelerateService() override;

  // Registers the factory: the service is made at its first lookup, then also serves as
  // the ConnectionTeardown of logout and the window's close question. `made` runs once on
  // the new service (what lives beside it for the run is attached there).
  static void bind(Channels channels = {}, std::function<void(AccelerateService&)> made = {},
                   std::shared_ptr<const ProxyModeSource> mode = {});
  // The registered instance (made at first lookup).
  [[nodiscard]] static AccelerateService& to();

  // Runs once after creation: asks both plugins to load their libraries (answers ignored).
  void onInit();

  [[nodiscard]] ConnectState connectState() const { return connectState_; }
  [[nodiscard]] int connectStateOrdinal() const { return static_cast<int>(connectState_); }

  [[nodiscard]] LinePtr currentLine() const { return currentLine_; }
  void setCurrentLine(LinePtr line);

  // Whole seconds the running connection has lasted; 0 when there is none.
  [[nodiscard]] qint64 connectedDuration() const { return connectedDuration_; }

  // disconnected: connect with `line` (which may be null); connected: stop; else nothing.
  void toggleConnection(LinePtr line = nullptr);
  // Stops the connection and, once it is down, connects with `line`. Only a running
  // connection can be switched: in any other state the call is refused (and logged).
  void switchLine(LinePtr line);
  // Reconnects with the main window's chosen line (the mode is read again on connecting).
  void switchProxyType();

  // Asks the line whether it still answers (the SOCKS5 greeting, user name and password),
  // off this thread. `done` runs on this thread, unless the service is gone.
  void checkLine(LinePtr line, std::function<void(bool answers)> done);
  // The silent reconnect after sleep or a network change: stops the running connection and
  // starts it again with the same line; the duration goes on from the first start. Only a
  // running connection can be reconnected (false, and nothing happens, otherwise).
  bool reconnect();
  // Starts `line` again after a failed reconnect, keeping the duration counted from `since`
  // (ms since the epoch). Only from disconnected (false, and nothing happens, otherwise).
  bool resumeConnection(LinePtr line, qint64 since);
  // When the running connection began (ms since the epoch); 0 when there is none.
  [[nodiscard]] static qint64 connectedSince();
  // Stops what was started, forgets the line and the duration; with clearState the state
  // becomes disconnected at once. `done` runs once when everything has stopped. With
  // clearState (logout, window close) it also ends the attempt under way and a pending
  // switch: nothing they were waiting for starts afterwards.
  void disconnectVpn(bool clearState, std::function<void()> done = {});

  [[nodiscard]] bool isConnected() const override { return connectState_ == ConnectState::connected; }
  [[nodiscard]] bool isDisconnected() const { return connectState_ == ConnectState::disconnected; }

  // The line of the last established connection (stored under "lastConnectedLine").
  [[nodiscard]] static LinePtr lastConnectedLine();

  // ConnectionTeardown: logout and the window's close question.
  void disconnectVpn(std::function<void()> done) override { disconnectVpn(true, std::move(done)); }
  void stopWithoutWaiting() override { disconnectVpn(true, {}); }
  void clearCurrentLine() override { setCurrentLine(nullptr); }

  // Changes with every direct stop (logout, window close). Work begun before a change (the
  // checks before a start) must not start a connection after it.
  [[nodiscard]] quint64 stopGeneration() const { return directStops_; }

  // Asks the user whether to install the system service that global mode needs on Windows,
  // or to update an older one; `answer` runs once, true for going ahead. Installed by the window; without one a start
  // that needs the service fails with its message.
  using ServiceStep = TunnelMode::ServiceStep;
  using ServicePrompt = TunnelMode::ServicePrompt;
  void setServicePrompt(ServicePrompt prompt) { tunnel_->setServicePrompt(std::move(prompt)); }

  // Read-only views for tests and diagnostics.
  [[nodiscard]] bool tunnelStarted() const { return tunnel_->started(); }
  [[nodiscard]] bool appProxyStarted() const { return apps_->started(); }
  [[nodiscard]] const QStringList& proxiedProcessNames() const { return apps_->proxiedProcessNames(); }
  [[nodiscard]] bool appTimerRunning() const { return apps_->timerRunning(); }

 signals:
  void connectStateChanged(mirel::ConnectState state);
  void currentLineChanged(mirel::LinePtr line);
  void connectedDurationChanged(qint64 seconds);
  // The running tunnel ended by itself (its helper was killed or crashed): nothing routes
  // through the line any more although the state still says connected. The connection
  // keeper starts it again or gives up with the user told.
  void tunnelEnded(const QString& why);

 private:
  // Where a start goes: the line, and the start of the connection it carries on (0: none).
  struct StartRequest {
    LinePtr line;
    qint64 since = 0;
  };

  // Looks the event up in the transition table and, unless it is refused there, runs the
  // row's action and enters its state. False when refused.
  bool handle(ConnectEvent event, StartRequest request);
  bool handle(ConnectEvent event) { return handle(event, StartRequest{}); }
  // Every change runs the new state's entry action; the value it already holds runs nothing.
  void setConnectState(ConnectState state);
  void dispatchEntry(ConnectState state);
  void _onDisconnected();
  void _onConnecting();
  void _onConnected();
  void _onClosing();
  void _onFailed();
  void stopThenFallBack();
  // Calls off the unit of work under way (an attempt, a stop) and makes `next` the current one.
  void beginWork(std::shared_ptr<Cancellable> next);

  // The steps of one attempt; each continuation runs only while the attempt stands.
  void _checkIpOverseas(std::function<void(bool)> done);
  void _connectVpn(LinePtr line, AttemptPtr attempt, ConnectionMode::Started done);
  void _reportStartAcc(const QString& feature, std::function<void()> done);
  void loadLibrary();
  // A mode's end: fails the attempt still waiting for its start report, or tells the keeper.
  void modeEnded(const QString& why);
  // Stops the active modes (the tunnel first), then runs `done`.
  void stopModes(std::function<void()> done);

  void setConnectedDuration(qint64 seconds);
  void failAttempt(const AttemptPtr& attempt, const QString& toast, ToastType type = ToastType::info);
  // Fails the attempt with its one message: the noted reason, or the general one.
  void failWithProblem(const AttemptPtr& attempt);

  ConnectState connectState_ = ConnectState::disconnected;
  LinePtr currentLine_;
  qint64 connectedDuration_ = 0;
  std::unique_ptr<QTimer> durationTimer_;
  // The unit of work under way: the attempt while connecting or connected, the stop of
  // closing, failed or a direct stop. Each new one calls the one before off.
  std::shared_ptr<Cancellable> work_ = std::make_shared<Cancellable>();
  AttemptPtr currentAttempt_;  // the attempt of the connection (called off when work_ moved on)
  // The start of the connection the next attempt carries on (0: a fresh start).
  qint64 nextSince_ = 0;
  // Armed by a switch or a reconnect: started once the state is disconnected again.
  std::optional<StartRequest> armed_;
  quint64 directStops_ = 0;

  std::shared_ptr<const ProxyModeSource> mode_;
  OrvoProcessPlugin processPlugin_;
  TunnelMode* tunnel_;  // children of the service
  AppMode* apps_;
};

}  // namespace mirel

Q_DECLARE_METATYPE(mirel::ConnectState)
