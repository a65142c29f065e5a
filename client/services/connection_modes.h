#pragma once
// The two ways of sending traffic through a line: the machine-wide tunnel and the
// per-application redirection. The acceleration service starts one of them per attempt and
// stops whatever is active. UI thread only.
#include <QObject>
#include <QPointer>
#include <QStringList>
#include <QTimer>

#include <functional>
#include <memory>
#include <vector>

#include "models/line_info.h"
#include "plugins/orvo_plugin.h"
#include "plugins/orvo_process_plugin.h"
#include "services/connection_attempt.h"

namespace mirel {

class NativePluginHost;

class ConnectionMode : public QObject {
  Q_OBJECT
 public:
  using Started = std::function<void(bool started)>;

  using QObject::QObject;

  // Starts the mode with `line` for `attempt`; `started` runs once, unless the attempt is
  // called off first (its stop then takes down whatever got started). Failures are noted on
  // the attempt.
  virtual void start(LinePtr line, AttemptPtr attempt, Started started) = 0;
  // Takes the mode down; `done` runs once it is down. A start on its way is called off.
  virtual void stop(std::function<void()> done) = 0;
  // Started, or a start on its way: a stop has something to stop.
  [[nodiscard]] virtual bool active() const = 0;
  // Started and not stopped.
  [[nodiscard]] virtual bool started() const = 0;

 signals:
  // The running mode ended by itself: nothing goes through the line any more.
  void ended(const QString& why);
};

// Global mode: the tunnel component behind the channel "orvo_plugin".
class TunnelMode : public ConnectionMode {
  Q_OBJECT
 public:
  // Asks the user whether to install the system service that global mode needs on Windows,
  // or to update one older than the program; `answer` runs once, true for going ahead.
  enum class ServiceStep { install, update };
  using ServicePrompt = std::function<void(ServiceStep step, std::function<void(bool yes)> answer)>;

  explicit TunnelMode(ChannelCall channel, QObject* parent = nullptr);

  void loadLibrary(std::function<void()> done);
  void setServicePrompt(ServicePrompt prompt) { servicePrompt_ = std::move(prompt); }

  void start(LinePtr line, AttemptPtr attempt, Started started) override;
  void stop(std::function<void()> done) override;
  [[nodiscard]] bool active() const override { return run_ != nullptr; }
  [[nodiscard]] bool started() const override { return run_ && run_->started; }

 private:
  // One start of the tunnel, from the call until it is stopped.
  struct Run : Cancellable {
    bool started = false;
  };
  void _connectWithorvo(LinePtr line, AttemptPtr attempt, Started started, bool afterInstall);
  // The start found no system service, or an older one: asks, installs or updates it and
  // starts once more, or ends the attempt with why (nothing when the user declined).
  void offerServiceInstall(LinePtr line, AttemptPtr attempt, Started started, const QString& reply,
                           ServiceStep step);
  // Asks the component to say when the tunnel of `run` ends by itself.
  void watch(std::shared_ptr<Run> run);

  OrvoPlugin plugin_;
  ServicePrompt servicePrompt_;
  std::shared_ptr<Run> run_;
};

// Per-application mode: the redirection library behind the per-process plugin, told the
// program list at the start and kept in step with it every second.
class AppMode : public ConnectionMode {
  Q_OBJECT
 public:
  using ConnectionMode::ConnectionMode;

  // Asks the plugin to load its redirection library (at the service's start and, after an
  // answer other than "load success", again at the next start).
  void loadLibrary();

  void start(LinePtr line, AttemptPtr attempt, Started started) override {
    _connectWithApplicationModel(std::move(line), std::move(attempt), std::move(started));
  }
  void stop(std::function<void()> done) override { stopAllAppSpeed(std::move(done)); }
  [[nodiscard]] bool active() const override { return run_ != nullptr; }
  [[nodiscard]] bool started() const override { return run_ && run_->started; }
  // The redirection library does not say when it stops redirecting: `ended` is never emitted.

  void _connectWithApplicationModel(LinePtr line, AttemptPtr attempt, Started started);
  // One stop for all programs ("0").
  void stopAllAppSpeed(std::function<void()> done);

  [[nodiscard]] const QStringList& proxiedProcessNames() const { return proxiedProcessNames_; }
  [[nodiscard]] bool timerRunning() const { return run_ && run_->timer; }

 private:
  // One start of the mode, from the call until it is stopped: its passes, one at a time.
  struct Run : Cancellable {
    bool started = false;
    bool passRunning = false;
    std::unique_ptr<QTimer> timer;
  };
  // Runs `done` once the library is known to be loaded or not.
  void ensureLibrary(std::function<void(bool loaded, const QString& answer)> done);
  // One synchronisation pass of `run`. The first pass of a start (the one with an attempt)
  // checks the line even when the list is unchanged: only a line that answers counts as
  // started. Failures are noted on `attempt` when there is one.
  void _addAppSpeedSocks5(std::shared_ptr<Run> run, LinePtr line, AttemptPtr attempt, Started done);
  void _createAppTimer(const std::shared_ptr<Run>& run, LinePtr line);

  OrvoProcessPlugin plugin_;
  std::shared_ptr<Run> run_;
  QStringList proxiedProcessNames_;
  // The library, as its "loadLibrary" answered.
  enum class LibraryState { unknown, loading, loaded, failed };
  LibraryState library_ = LibraryState::unknown;
  QString libraryAnswer_;
  QPointer<NativePluginHost> libraryHost_;  // where the waiting "loadLibrary" was sent
  std::shared_ptr<Cancellable> libraryRequest_;
  std::vector<std::function<void(bool, const QString&)>> libraryWaiters_;
};

}  // namespace mirel
