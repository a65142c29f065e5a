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
  explicit AccelerateService(Channels channels = {}, QObject* parent = nullptr);
  ~AccelerateService() override;

  // Registers the factory: the service is made at its first lookup, then also serves as
  // the ConnectionTeardown of logout and the window's close question. `made` runs once on
  // the new service (what lives beside it for the run is attached there).
  static void bind(Channels channels = {}, std::function<void(AccelerateService&)> made = {});
  // The registered instance (made at first lookup).
  [[nodiscard]] static AccelerateService& to();

  // Runs once after creation: asks both plugins to load their libraries (answers ignored).
  void onInit();

  [[nodiscard]] ConnectState connectState() const { return connectState_; }
  [[nodiscard]] int connectStateOrdinal() const { return static_cast<int>(connectState_); }
  // Every change runs the new state's entry action; the value it already holds runs nothing.
  void setConnectState(ConnectState state);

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
  [[nodiscard]] quint64 stopGeneration() const { return stopGeneration_; }

  // Asks the user whether to install the system service that global mode needs on Windows,
  // or to update one older than the program; `answer` runs once, true for going ahead.
  // Installed by the window; without one a start that needs the service fails with its
  // message.
  enum class ServiceStep { install, update };
  using ServicePrompt = std::function<void(ServiceStep step, std::function<void(bool yes)> answer)>;
  void setServicePrompt(ServicePrompt prompt) { servicePrompt_ = std::move(prompt); }

  // Read-only views for tests and diagnostics.
  [[nodiscard]] bool tunnelStarted() const { return tunnelStarted_; }
  [[nodiscard]] bool appProxyStarted() const { return appProxyStarted_; }
  [[nodiscard]] const QStringList& proxiedProcessNames() const { return proxiedProcessNames_; }
  [[nodiscard]] bool appTimerRunning() const { return appTimer_ != nullptr; }

 signals:
  void connectStateChanged(mirel::ConnectState state);
  void currentLineChanged(mirel::LinePtr line);
  void connectedDurationChanged(qint64 seconds);
  // The running tunnel ended by itself (its helper was killed or crashed): nothing routes
  // through the line any more although the state still says connected. The connection
  // keeper starts it again or gives up with the user told.
  void tunnelEnded(const QString& why);

 private:
  using Done = std::function<void(bool)>;

  void dispatchEntry(ConnectState state);
  void _onDisconnected();
  void _onConnecting();
  void _onConnected();
  void _onClosing();
  void _onFailed();
  void stopThenFallBack();

  // The steps of one connection attempt carry its number and act only while it is current.
  void _checkIpOverseas(Done done);
  void _connectVpn(LinePtr line, quint64 attempt, Done done);
  void _connectWithorvo(LinePtr line, quint64 attempt, Done done, bool afterInstall = false);
  // The start found no system service: asks, installs it and starts once more, or ends the
  // attempt with why (nothing when the user declined).
  void offerServiceInstall(LinePtr line, quint64 attempt, Done done, const QString& reply, ServiceStep step);
  void _reportStartAcc(const QString& feature, std::function<void()> done);
  // Asks the tunnel component to say when the tunnel of `attempt` ends by itself.
  void watchTunnel(quint64 attempt);
  void loadLibrary();
  void loadProcessLibrary();
  // Runs `done` once the redirection library is known to be loaded or not; asks the plugin
  // again when an earlier answer was not "load success" (the library may have come since).
  void ensureProcessLibrary(std::function<void(bool loaded, const QString& answer)> done);
  // The proxy mode: true for the machine-wide tunnel, false for per-application.
  [[nodiscard]] bool proxyAll() const;

  // Per-application mode.
  void _connectWithApplicationModel(LinePtr line, quint64 attempt, Done done);
  void _createAppTimer(LinePtr line);
  // One synchronisation pass. The first pass of a start checks the line even when the list
  // is unchanged (an empty one): only a line that answers counts as started.
  void _addAppSpeedSocks5(LinePtr line, Done done, bool firstPass = false);
  void stopAllAppSpeed(std::function<void()> done);

  void setConnectedDuration(qint64 seconds);
  void failAttempt(const QString& toast, ToastType type = ToastType::info);
  // Notes why the start under way cannot go on (`raw`, the component's own words, is logged
  // when the attempt fails); the last note before the failure is the one shown.
  void noteFailure(StartFailure failure, const QString& raw);
  // Fails the attempt with its one message: the noted reason, or the general one.
  void failWithProblem();
  [[nodiscard]] bool attemptIsCurrent(quint64 attempt) const { return attempt == attempt_; }

  ConnectState connectState_ = ConnectState::disconnected;
  LinePtr currentLine_;
  qint64 connectedDuration_ = 0;
  std::unique_ptr<QTimer> durationTimer_;
  bool tunnelStarted_ = false;
  bool tunnelStarting_ = false;  // a start is on its way to the tunnel component
  bool appProxyStarted_ = false;
  bool appStarting_ = false;  // the first per-application pass is on its way
  std::unique_ptr<QTimer> appTimer_;
  QStringList proxiedProcessNames_;
  // Counts connection attempts. Leaving `connecting` for closing or failed, and a direct stop
  // (logout, window close), move it on, so that a step still waiting then cannot bring the
  // connection back.
  quint64 attempt_ = 0;
  quint64 stopGeneration_ = 0;
  // The redirection library of the per-process plugin, as its "loadLibrary" answered.
  enum class LibraryState { unknown, loading, loaded, failed };
  LibraryState processLibrary_ = LibraryState::unknown;
  QString processLibraryAnswer_;
  QPointer<NativePluginHost> libraryHost_;  // where the waiting "loadLibrary" was sent
  quint64 libraryLoad_ = 0;
  std::vector<std::function<void(bool, const QString&)>> libraryWaiters_;
  // Per-application passes: one at a time; a stop makes a waiting pass change nothing.
  bool passRunning_ = false;
  quint64 appGeneration_ = 0;
  // The one-shot reaction armed by switchLine.
  std::optional<LinePtr> pendingSwitch_;
  // The start of the connection a reconnect carries on; taken by the next attempt.
  qint64 carriedSince_ = 0;
  // The attempt of a silent reconnect: its refusals are logged, not shown (the keeper shows
  // one toast when it gives up).
  quint64 quietAttempt_ = 0;
  // Why the attempt under way failed, as the user is told it and as the log keeps it.
  struct StartProblem {
    StartFailureMessage message;
    QString raw;
  };
  std::optional<StartProblem> problem_;
  // The per-application start found no program to hand over: said once when connected.
  bool noProgramsYet_ = false;

  ServicePrompt servicePrompt_;
  std::unique_ptr<OrvoPlugin> orvoPlugin_;
  OrvoProcessPlugin processPlugin_;
  Channels channels_;
};

}  // namespace mirel

Q_DECLARE_METATYPE(mirel::ConnectState)
