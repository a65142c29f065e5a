#include "services/connection_modes.h"

#include <utility>

#include "binding/service_locator.h"
#include "build_config.h"
#include "plugins/native_host.h"
#include "utils/logger.h"
#include "utils/pe_util.h"

namespace mirel {
namespace {

// The Windows tunnel component's exact answer while its system service is not installed.
const QString kNeedsServiceReply = QStringLiteral("global mode needs the system service installed");
const QString kNeedsUpdateReply = QStringLiteral("global mode needs the system service updated");
const QString kInstallRefusedReply = QStringLiteral("the administrator prompt was refused");
const QString kInstallDeclinedToast = QStringLiteral("已取消安装系统服务");
const QString kInstallFailedToast = QStringLiteral("系统服务安装失败");
const QString kUpdateDeclinedToast = QStringLiteral("已取消更新系统服务");
const QString kUpdateFailedToast = QStringLiteral("系统服务更新失败");

constexpr int kPassIntervalMs = 1000;

bool usablePort(const LineInfo& line) { return line.port && *line.port >= 1 && *line.port <= 65535; }

}  // namespace

// ----- global mode -----

TunnelMode::TunnelMode(ChannelCall channel, QObject* parent) : ConnectionMode(parent), plugin_(std::move(channel)) {}

void TunnelMode::loadLibrary(std::function<void()> done) {
  // The answer is ignored: a library that did not load shows up as a failed start.
  QPointer<TunnelMode> self(this);
  plugin_.loadLibrary([self, done = std::move(done)](bool) {
    if (self) done();
  });
}

void TunnelMode::start(LinePtr line, AttemptPtr attempt, Started started) {
  _connectWithorvo(std::move(line), std::move(attempt), std::move(started), false);
}

void TunnelMode::_connectWithorvo(LinePtr line, AttemptPtr attempt, Started started, bool afterInstall) {
  if (!line->ip || !line->port || !line->account || !line->password) {
    attempt->noteFailure(StartFailure::lineIncomplete,
                         QStringLiteral("tunnel start: the line lacks its address, port, user name or password"));
    run_.reset();
    started(false);
    return;
  }
  TunnelConfig config;
  config.host = *line->ip;
  config.port = *line->port;
  config.user = *line->account;
  config.password = *line->password;
  config.dnsServers = {QStringLiteral("8.8.8.8")};
  config.directDomainKeywords = {QString::fromUtf8(build::kTunnelBypassHost)};

  auto run = std::make_shared<Run>();
  run_ = run;
  // The file is written first, off this thread: a stop meanwhile has already sent the
  // tunnel its stop, so the start must not follow it.
  auto stillWanted = [run, attempt] { return !run->cancelled() && !attempt->cancelled(); };
  auto answered = [this, run, line, attempt, afterInstall, started](OrvoPlugin::StartOutcome outcome) {
    if (attempt->cancelled()) return;
    if (!outcome.error.isEmpty()) {
      attempt->noteFailure(tunnelStartFailure(outcome.error), QStringLiteral("tunnel start failed: ") + outcome.error);
      run_.reset();
      started(false);
      return;
    }
    writeStdoutLine(QStringLiteral("result:") + outcome.reply.value_or(QString()));
    if (outcome.reply == QStringLiteral("OK")) {
      run->started = true;
      watch(run);
      started(true);
      return;
    }
    run_.reset();
    const QString reply = outcome.reply.value_or(QString());
    // Asked once per attempt, and never in a silent reconnect (nobody clicked for it).
    const bool missing = reply == kNeedsServiceReply;
    if ((missing || reply == kNeedsUpdateReply) && servicePrompt_ && !afterInstall && !attempt->quiet()) {
      offerServiceInstall(line, attempt, started, reply, missing ? ServiceStep::install : ServiceStep::update);
      return;
    }
    attempt->noteFailure(tunnelStartFailure(reply), QStringLiteral("the tunnel component answered: ") +
                                                        (outcome.reply ? reply : QStringLiteral("nothing")));
    started(false);
  };
  plugin_.startProxy(config, whileWanted(this, run, std::move(answered)), std::move(stillWanted));
}

void TunnelMode::offerServiceInstall(LinePtr line, AttemptPtr attempt, Started started, const QString& reply,
                                     ServiceStep step) {
  const bool update = step == ServiceStep::update;
  log.info(QStringLiteral("the tunnel component answered: ") + reply +
           (update ? QStringLiteral("; asking to update it") : QStringLiteral("; asking to install it")));
  // The attempt stays in connecting while the user decides: a click meanwhile changes nothing.
  servicePrompt_(step, whileWanted(this, attempt, [this, line, attempt, started, update](bool yes) {
    if (!yes) {
      // The user said no: the attempt ends, and the dialog was its message.
      log.info(update ? QStringLiteral("the system service was not updated: the user declined")
                      : QStringLiteral("the system service was not installed: the user declined"));
      attempt->noteProblem({QString(), ToastType::error}, QString());
      return started(false);
    }
    // The same elevated step installs and updates: it stops a running service and replaces it.
    plugin_.installService(whileWanted(this, attempt, [this, line, attempt, started, update](const QString& answer) {
      if (answer == QStringLiteral("OK")) {
        log.info(update ? QStringLiteral("the system service was updated; starting again")
                        : QStringLiteral("the system service was installed; starting again"));
        _connectWithorvo(line, attempt, started, true);
        return;
      }
      const bool refused = answer == kInstallRefusedReply;
      const QString toast = update ? (refused ? kUpdateDeclinedToast : kUpdateFailedToast)
                                   : (refused ? kInstallDeclinedToast : kInstallFailedToast);
      attempt->noteProblem({toast, ToastType::error},
                           (update ? QStringLiteral("updating the system service: ")
                                   : QStringLiteral("installing the system service: ")) +
                               answer);
      started(false);
    }));
  }));
}

void TunnelMode::watch(std::shared_ptr<Run> run) {
  // Stopped since then: that tunnel was meant to end.
  plugin_.watchProxy(whileWanted(this, run, [this](std::optional<QString> why) {
    if (!why) return;
    log.error(QStringLiteral("the tunnel ended by itself: ") + *why);
    emit ended(*why);
  }));
}

void TunnelMode::stop(std::function<void()> done) {
  if (const auto run = std::exchange(run_, nullptr)) run->cancel();
  QPointer<TunnelMode> self(this);
  plugin_.stopProxy([self, done = std::move(done)](bool) {
    if (self) done();
  });
}

// ----- per-application mode -----

void AppMode::loadLibrary() {
  // A host that went away while the call waited drops its reply: that call will never answer,
  // so it must not hold every later start waiting.
  if (library_ == LibraryState::loading && libraryHost_ != ServiceLocator::find<NativePluginHost>()) {
    library_ = LibraryState::unknown;
  }
  if (library_ == LibraryState::loading || library_ == LibraryState::loaded) return;
  library_ = LibraryState::loading;
  libraryHost_ = ServiceLocator::find<NativePluginHost>();
  if (libraryRequest_) libraryRequest_->cancel();
  libraryRequest_ = std::make_shared<Cancellable>();
  plugin_.loadLibrary(this, whileWanted(this, libraryRequest_, [this](PluginResult<QString> result) {
    const bool loaded = result.ok() && *result.value == QStringLiteral("load success");
    library_ = loaded ? LibraryState::loaded : LibraryState::failed;
    libraryAnswer_ = result.ok() ? *result.value : result.failure;
    const QString answer = libraryAnswer_;
    for (auto& waiter : std::exchange(libraryWaiters_, {})) waiter(loaded, answer);
  }));
}

void AppMode::ensureLibrary(std::function<void(bool, const QString&)> done) {
  if (library_ == LibraryState::loaded) return done(true, libraryAnswer_);
  libraryWaiters_.push_back(std::move(done));
  loadLibrary();
}

void AppMode::_connectWithApplicationModel(LinePtr line, AttemptPtr attempt, Started started) {
  auto run = std::make_shared<Run>();
  run_ = run;
  // Without the library nothing can be redirected: the mode does not start, even with an
  // empty list (which would otherwise count as started and show connected).
  ensureLibrary(whileWanted(this, run, [this, run, line, attempt, started](bool loaded, const QString& answer) {
    if (attempt->cancelled()) return;
    if (!loaded) {
      run_.reset();
      attempt->noteFailure(StartFailure::redirectionMissing,
                           QStringLiteral("per-application start failed: the redirection library is not loaded (") +
                               answer + QLatin1Char(')'));
      return started(false);
    }
    // The first pass checks the line whatever the list holds: an empty list must not make a
    // dead line look connected.
    _addAppSpeedSocks5(run, line, attempt, whileWanted(this, run, [this, run, line, attempt, started](bool ok) {
      if (attempt->cancelled()) return;
      if (ok) {
        run->started = true;
        _createAppTimer(run, line);
        attempt->setNothingRedirected(proxiedProcessNames_.isEmpty());
      } else {
        run_.reset();
      }
      started(ok);
    }));
  }));
}

void AppMode::_createAppTimer(const std::shared_ptr<Run>& run, LinePtr line) {
  run->timer = std::make_unique<QTimer>();
  run->timer->setInterval(kPassIntervalMs);
  connect(run->timer.get(), &QTimer::timeout, this, [this, weak = std::weak_ptr<Run>(run), line] {
    const auto run = weak.lock();
    // A slow plugin must not pile passes up: the tick is skipped while one still waits.
    if (!run || run->passRunning) return;
    _addAppSpeedSocks5(run, line, nullptr, [](bool) {});
  });
  run->timer->start();
}

void AppMode::_addAppSpeedSocks5(std::shared_ptr<Run> run, LinePtr line, AttemptPtr attempt, Started done) {
  const bool firstPass = attempt != nullptr;
  run->passRunning = true;
  auto finish = [run, done = std::move(done)](bool ok) {
    run->passRunning = false;
    done(ok);
  };
  auto note = [attempt](StartFailure failure, const QString& raw) {
    if (attempt) attempt->noteFailure(failure, raw);
  };
  // After every wait: a stop meanwhile ends the pass, which then hands nothing over and
  // changes nothing.
  auto onAnswer = [this, run, finish](auto step) {
    return [self = QPointer<AppMode>(this), run, finish, step = std::move(step)](auto result) mutable {
      if (!self) return;
      if (run->cancelled()) return finish(false);
      step(std::move(result));
    };
  };

  QStringList names;
  for (const ApplicationModel& app : PEUtil::getAllApplications()) names.push_back(app.processName());
  if (!firstPass && names == proxiedProcessNames_) return finish(true);
  if (!line->ip || !line->account || !line->password || !usablePort(*line)) {
    note(StartFailure::lineIncomplete,
         QStringLiteral("per-application start: the line lacks its address, user name or password, or its "
                        "port is not in 1-65535"));
    return finish(false);
  }
  const QString host = *line->ip;
  const auto port = static_cast<std::int32_t>(*line->port);
  const QString user = *line->account;
  const QString pwd = *line->password;

  plugin_.checkSocks5(host, port, user, pwd, this, onAnswer([=, this](PluginResult<QString> check) mutable {
    if (!check.ok()) {
      note(processPluginFailure(check.failure), check.failure);
      return finish(false);
    }
    writeStdoutLine(QStringLiteral("checkResult: ") + *check.value);
    if (*check.value == QStringLiteral("check failed")) {
      note(StartFailure::lineCheckFailed, QStringLiteral("the line failed the redirection library's check"));
      return finish(false);
    }

    QStringList added;
    QStringList removed;
    if (proxiedProcessNames_.isEmpty()) {
      added = names;
    } else {
      for (const QString& n : names) {
        if (!proxiedProcessNames_.contains(n)) added.push_back(n);
      }
      for (const QString& n : proxiedProcessNames_) {
        if (!names.contains(n)) removed.push_back(n);
      }
    }
    writeStdoutLine(QStringLiteral("addProcess:[") + added.join(QStringLiteral(", ")) + QLatin1Char(']'));

    auto commit = [this, names, finish]() mutable {
      proxiedProcessNames_ = names;
      finish(true);
    };
    auto stopRemoved = [this, removed, onAnswer, note, finish, commit]() mutable {
      if (removed.isEmpty()) return commit();
      plugin_.batchStopProxy(removed, this, onAnswer([note, finish, commit](PluginResult<bool> stopped) mutable {
        if (!stopped.ok()) {
          note(processPluginFailure(stopped.failure), stopped.failure);
          return finish(false);
        }
        writeStdoutLine(QStringLiteral("stopResult:") + (*stopped.value ? QStringLiteral("true") : QStringLiteral("false")));
        commit();
      }));
    };
    if (added.isEmpty()) return stopRemoved();
    plugin_.setProxyInfo(host, port, user, pwd, added, this,
                         onAnswer([note, finish, stopRemoved](PluginResult<bool> accepted) mutable {
                           if (!accepted.ok()) {
                             note(processPluginFailure(accepted.failure), accepted.failure);
                             return finish(false);
                           }
                           writeStdoutLine(QStringLiteral("proxyResult:") +
                                           (*accepted.value ? QStringLiteral("true") : QStringLiteral("false")));
                           // Refused: nothing is remembered, so the next pass tries again.
                           if (!*accepted.value) {
                             note(StartFailure::unknown, QStringLiteral("the redirection library refused the programs"));
                             return finish(false);
                           }
                           stopRemoved();
                         }));
  }));
}

void AppMode::stopAllAppSpeed(std::function<void()> done) {
  // From here on a pass still waiting hands nothing over and changes nothing; the timer
  // goes with the run, so that no new pass starts while the stop waits.
  if (const auto run = std::exchange(run_, nullptr)) run->cancel();
  plugin_.stopProxy(QStringLiteral("0"), this, [this, done = std::move(done)](PluginResult<bool> result) {
    writeStdoutLine(QStringLiteral("stop res : ") +
                    (result.ok() ? (*result.value ? QStringLiteral("true") : QStringLiteral("false")) : result.failure));
    proxiedProcessNames_.clear();
    if (done) done();
  });
}

}  // namespace mirel
