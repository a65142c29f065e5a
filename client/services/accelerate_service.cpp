#include "services/accelerate_service.h"

#include <QDateTime>

#include <utility>

#include "binding/service_locator.h"
#include "build_config.h"
#include "http/api.h"
#include "models/stored_line.h"
#include "plugins/native_host.h"
#include "pages/proxy_setting/proxy_setting_controller.h"
#include "services/start_failure.h"
#include "utils/pe_util.h"
#include "store/key_value_store.h"
#include "utils/log_file.h"
#include "utils/logger.h"
#include "utils/toast_loading_util.h"

namespace mirel {
namespace {

const QString kOverseasOnlyToast = QStringLiteral("仅支持非中国大陆环境下使用，请切换环境后再试！");
const QString kNoLineToast = QStringLiteral("请先选择线路");
const QString kExpiredToast = QStringLiteral("当前线路已过期，请选择有效期内线路连接");

// The Windows tunnel component's exact answers while its system service is not installed, and
// while the installed one is older than the program.
const QString kNeedsServiceReply = QStringLiteral("global mode needs the system service installed");
const QString kNeedsUpdateReply = QStringLiteral("global mode needs the system service updated");
const QString kInstallRefusedReply = QStringLiteral("the administrator prompt was refused");
const QString kInstallDeclinedToast = QStringLiteral("已取消安装系统服务");
const QString kInstallFailedToast = QStringLiteral("系统服务安装失败");
const QString kUpdateDeclinedToast = QStringLiteral("已取消更新系统服务");
const QString kUpdateFailedToast = QStringLiteral("系统服务更新失败");

constexpr int kFallBackMs = 500;
constexpr int kTickMs = 1000;

const StoredValue<qint64>& connectedTimeValue() {
  static const StoredValue<qint64> value(keys::kConnectedTime, 0);
  return value;
}

// The stored proxy mode: true (the default) is the machine-wide tunnel.
const StoredValue<bool>& proxyTypeValue() {
  static const StoredValue<bool> value(keys::kProxyType, true);
  return value;
}

qint64 nowMs() { return QDateTime::currentMSecsSinceEpoch(); }

const char* stateLogText(ConnectState state) {
  switch (state) {
    case ConnectState::disconnected: return "未连接";
    case ConnectState::connecting: return "连接中";
    case ConnectState::connected: return "连接成功";
    case ConnectState::closing: return "正常关闭中";
    case ConnectState::failed: return "连接失败";
  }
  return "";
}

}  // namespace

AccelerateService::AccelerateService(Channels channels, QObject* parent)
    : QObject(parent),
      orvoPlugin_(std::make_unique<OrvoPlugin>(channels.tunnel)),
      channels_(std::move(channels)) {
  qRegisterMetaType<mirel::ConnectState>();
  qRegisterMetaType<mirel::LinePtr>();
}

AccelerateService::~AccelerateService() = default;

void AccelerateService::bind(Channels channels, std::function<void(AccelerateService&)> made) {
  ServiceLocator::putFactory<AccelerateService>([channels, made] {
    auto service = std::make_unique<AccelerateService>(channels);
    // Logout and the window's close question reach the connection through this interface.
    ServiceLocator::putUnowned<ConnectionTeardown>(service.get());
    service->onInit();
    if (made) made(*service);
    return service;
  });
}

AccelerateService& AccelerateService::to() {
  // Nothing bound yet (a test or a tool without GlobalBinding): the same lazy factory.
  if (!ServiceLocator::has<AccelerateService>()) bind();
  return *ServiceLocator::find<AccelerateService>();
}

void AccelerateService::onInit() { loadLibrary(); }

void AccelerateService::loadLibrary() {
  QPointer<AccelerateService> self(this);
  // Both answers are ignored: a library that did not load shows up as a failed start.
  orvoPlugin_->loadLibrary([self](bool) {
    if (!self) return;
    self->loadProcessLibrary();
  });
}

void AccelerateService::setConnectState(ConnectState state) {
  if (state == connectState_) return;
  connectState_ = state;
  dispatchEntry(state);
  emit connectStateChanged(state);
  if (state == ConnectState::disconnected && pendingSwitch_) {
    LinePtr line = std::move(*pendingSwitch_);
    pendingSwitch_.reset();
    setCurrentLine(std::move(line));
    setConnectState(ConnectState::connecting);
  }
}

void AccelerateService::setCurrentLine(LinePtr line) {
  if (line == currentLine_) return;
  // The line's password travels to the plugins and into the tunnel's file: never to the log.
  if (line && line->password) LogScrubber::hide(*line->password);
  currentLine_ = std::move(line);
  emit currentLineChanged(currentLine_);
}

void AccelerateService::setConnectedDuration(qint64 seconds) {
  if (seconds == connectedDuration_) return;
  connectedDuration_ = seconds;
  emit connectedDurationChanged(seconds);
}

void AccelerateService::dispatchEntry(ConnectState state) {
  log.info(QString::fromUtf8(stateLogText(state)));
  switch (state) {
    case ConnectState::disconnected: _onDisconnected(); break;
    case ConnectState::connecting: _onConnecting(); break;
    case ConnectState::connected: _onConnected(); break;
    case ConnectState::closing: _onClosing(); break;
    case ConnectState::failed: _onFailed(); break;
  }
}

void AccelerateService::_onDisconnected() {}

void AccelerateService::failAttempt(const QString& toast, ToastType type) {
  const bool quiet = quietAttempt_ == attempt_;
  setConnectState(ConnectState::failed);
  if (toast.isEmpty()) return;
  if (quiet) {
    log.warning(QStringLiteral("reconnect refused: ") + toast);
  } else {
    ToastLoadingUtil::showToast(toast, type);
  }
}

void AccelerateService::noteFailure(StartFailure failure, const QString& raw) {
  problem_ = StartProblem{startFailureMessage(failure), raw};
}

void AccelerateService::failWithProblem() {
  // Every refused start says why, once: the step that failed noted its reason; a step that
  // noted none still fails with the general message.
  const StartProblem problem =
      std::exchange(problem_, std::nullopt)
          .value_or(StartProblem{startFailureMessage(StartFailure::unknown), QStringLiteral("no reason given")});
  if (!problem.raw.isEmpty()) log.error(QStringLiteral("connection start failed: ") + problem.raw);
  failAttempt(problem.message.text, problem.message.type);
}

void AccelerateService::_onConnecting() {
  const quint64 attempt = ++attempt_;
  // Only this attempt carries the earlier start on; a later one starts afresh.
  const qint64 since = std::exchange(carriedSince_, 0);
  quietAttempt_ = since > 0 ? attempt : 0;
  problem_.reset();
  noProgramsYet_ = false;
  connectedTimeValue().set(0);
  QPointer<AccelerateService> self(this);
  _checkIpOverseas([self, attempt, since](bool overseas) {
    if (!self || !self->attemptIsCurrent(attempt)) return;
    if (!overseas) {
      self->failAttempt(kOverseasOnlyToast);
      return;
    }
    const LinePtr line = self->currentLine_;
    if (!line) {
      self->failAttempt(kNoLineToast);
      return;
    }
    // A line without an end cannot be shown to be in force: it counts as expired.
    if (!line->endTime || *line->endTime < nowMs()) {
      self->failAttempt(kExpiredToast);
      return;
    }
    self->_connectVpn(line, attempt, [self, attempt, line, since](bool started) {
      if (!self || !self->attemptIsCurrent(attempt)) return;
      if (!started) {
        self->failWithProblem();
        return;
      }
      self->_reportStartAcc(line->feature.value_or(QString()), [self, attempt, since] {
        if (!self || !self->attemptIsCurrent(attempt)) return;
        if (since > 0) connectedTimeValue().set(since);
        self->setConnectState(ConnectState::connected);
        // A silent reconnect keeps quiet about it: the user was told at the first start.
        if (std::exchange(self->noProgramsYet_, false) && self->quietAttempt_ != attempt) {
          ToastLoadingUtil::showToast(noProgramsRedirectedMessage(), ToastType::info);
        }
      });
    });
  });
}

void AccelerateService::_checkIpOverseas(Done done) {
  api::checkOverseas(this, std::move(done));
}

void AccelerateService::_connectVpn(LinePtr line, quint64 attempt, Done done) {
  QPointer<AccelerateService> self(this);
  _checkIpOverseas([self, attempt, line = std::move(line), done = std::move(done)](bool overseas) {
    if (!self) return;
    // Ended while the service answered (logout, window close): start nothing.
    if (!self->attemptIsCurrent(attempt)) return done(false);
    if (!overseas) {
      self->problem_ = StartProblem{{kOverseasOnlyToast, ToastType::info}, {}};
      done(false);
      return;
    }
    if (self->proxyAll()) {
      self->_connectWithorvo(line, attempt, done);
    } else {
      self->_connectWithApplicationModel(line, attempt, done);
    }
  });
}

void AccelerateService::_connectWithorvo(LinePtr line, quint64 attempt, Done done, bool afterInstall) {
  if (!line->ip || !line->port || !line->account || !line->password) {
    noteFailure(StartFailure::lineIncomplete,
                QStringLiteral("tunnel start: the line lacks its address, port, user name or password"));
    tunnelStarted_ = false;
    done(false);
    return;
  }
  TunnelConfig config;
  config.host = *line->ip;
  config.port = *line->port;
  config.user = *line->account;
  config.password = *line->password;
  config.dnsServers = {QStringLiteral("8.8.8.8")};
  config.directDomainKeywords = {QString::fromUtf8(build::kTunnelBypassHost)};

  tunnelStarting_ = true;
  QPointer<AccelerateService> self(this);
  // The file is written first, off this thread: a direct stop meanwhile has already sent the
  // tunnel its stop, so the start must not follow it.
  auto stillWanted = [self, attempt] { return self && self->attemptIsCurrent(attempt); };
  auto answered = [self, line, attempt, afterInstall, done = std::move(done)](OrvoPlugin::StartOutcome outcome) {
    if (!self) return;
    // A direct stop while this start waited has already sent the tunnel its stop.
    if (!self->attemptIsCurrent(attempt)) return done(false);
    self->tunnelStarting_ = false;
    if (!outcome.error.isEmpty()) {
      self->noteFailure(tunnelStartFailure(outcome.error), QStringLiteral("tunnel start failed: ") + outcome.error);
      self->tunnelStarted_ = false;
      done(false);
      return;
    }
    writeStdoutLine(QStringLiteral("result:") + outcome.reply.value_or(QString()));
    const bool started = outcome.reply == QStringLiteral("OK");
    self->tunnelStarted_ = started;
    if (started) {
      self->watchTunnel(attempt);
    } else {
      const QString reply = outcome.reply.value_or(QString());
      // Asked once per attempt, and never in a silent reconnect (nobody clicked for it).
      const bool missing = reply == kNeedsServiceReply;
      if ((missing || reply == kNeedsUpdateReply) && self->servicePrompt_ && !afterInstall &&
          self->quietAttempt_ != attempt) {
        self->offerServiceInstall(line, attempt, done, reply, missing ? ServiceStep::install : ServiceStep::update);
        return;
      }
      self->noteFailure(tunnelStartFailure(reply), QStringLiteral("the tunnel component answered: ") +
                                                       (outcome.reply ? reply : QStringLiteral("nothing")));
    }
    done(started);
  };
  orvoPlugin_->startProxy(config, std::move(answered), stillWanted);
}

void AccelerateService::offerServiceInstall(LinePtr line, quint64 attempt, Done done, const QString& reply,
                                            ServiceStep step) {
  const bool update = step == ServiceStep::update;
  log.info(QStringLiteral("the tunnel component answered: ") + reply +
           (update ? QStringLiteral("; asking to update it") : QStringLiteral("; asking to install it")));
  QPointer<AccelerateService> self(this);
  // The attempt stays in connecting while the user decides: a click meanwhile changes nothing.
  servicePrompt_(step, [self, line = std::move(line), attempt, update, done = std::move(done)](bool yes) {
    if (!self) return;
    if (!self->attemptIsCurrent(attempt)) return done(false);
    if (!yes) {
      // The user said no: the attempt ends, and the dialog was its message.
      log.info(update ? QStringLiteral("the system service was not updated: the user declined")
                      : QStringLiteral("the system service was not installed: the user declined"));
      self->problem_ = StartProblem{{QString(), ToastType::error}, QString()};
      return done(false);
    }
    // The same elevated step installs and updates: it stops a running service and replaces it.
    self->orvoPlugin_->installService([self, line, attempt, update, done](const QString& answer) {
      if (!self) return;
      if (!self->attemptIsCurrent(attempt)) return done(false);
      if (answer == QStringLiteral("OK")) {
        log.info(update ? QStringLiteral("the system service was updated; starting again")
                        : QStringLiteral("the system service was installed; starting again"));
        self->_connectWithorvo(line, attempt, done, true);
        return;
      }
      const bool refused = answer == kInstallRefusedReply;
      const QString toast = update ? (refused ? kUpdateDeclinedToast : kUpdateFailedToast)
                                   : (refused ? kInstallDeclinedToast : kInstallFailedToast);
      self->problem_ = StartProblem{{toast, ToastType::error},
                                    (update ? QStringLiteral("updating the system service: ")
                                            : QStringLiteral("installing the system service: ")) +
                                        answer};
      done(false);
    });
  });
}

void AccelerateService::watchTunnel(quint64 attempt) {
  QPointer<AccelerateService> self(this);
  orvoPlugin_->watchProxy([self, attempt](std::optional<QString> ended) {
    // A stop or a new attempt since then: that tunnel was meant to end.
    if (!self || !ended || !self->attemptIsCurrent(attempt) || !self->tunnelStarted_) return;
    log.error(QStringLiteral("the tunnel ended by itself: ") + *ended);
    if (self->connectState_ == ConnectState::connecting) {
      // Still waiting for the start report: this attempt has failed.
      self->noteFailure(tunnelStartFailure(*ended), QStringLiteral("the tunnel ended during the start: ") + *ended);
      self->failWithProblem();
      return;
    }
    emit self->tunnelEnded(*ended);
  });
}

void AccelerateService::_reportStartAcc(const QString& feature, std::function<void()> done) {
  const int proxyType = proxyTypeValue().get() ? 1 : 2;
  api::reportStart(this, proxyType, feature, [done = std::move(done)](std::optional<nlohmann::json> data) {
    // Only an answer with data replaces the stored one; the connection goes on either way.
    if (data && data->is_object()) KeyValueStore::instance().write(keys::kAccReportId, *data);
    done();
  });
}

void AccelerateService::_onConnected() {
  if (connectedTimeValue().get() == 0) {
    connectedTimeValue().set(nowMs());
    storeLastConnectedLine(currentLine_.get());
  }
  durationTimer_ = std::make_unique<QTimer>();
  durationTimer_->setInterval(kTickMs);
  connect(durationTimer_.get(), &QTimer::timeout, this, [this] {
    const qint64 since = connectedTimeValue().get();
    setConnectedDuration(since > 0 ? (nowMs() - since) / 1000 : 0);
  });
  durationTimer_->start();
}

void AccelerateService::_onClosing() { stopThenFallBack(); }

void AccelerateService::_onFailed() { stopThenFallBack(); }

void AccelerateService::stopThenFallBack() {
  // The attempt is over: whatever of it still waits must not bring the connection back.
  const quint64 attempt = ++attempt_;
  QPointer<AccelerateService> self(this);
  disconnectVpn(false, [self, attempt] {
    if (!self) return;
    QTimer::singleShot(kFallBackMs, self.data(), [self, attempt] {
      // A direct stop meanwhile has set the state itself (and a new attempt may run).
      if (self && self->attemptIsCurrent(attempt)) self->setConnectState(ConnectState::disconnected);
    });
  });
}

void AccelerateService::disconnectVpn(bool clearState, std::function<void()> done) {
  if (clearState) {
    // A direct stop (logout, window close) wins: an attempt still waiting and a pending line
    // switch must not bring the connection back.
    ++attempt_;
    ++stopGeneration_;
    pendingSwitch_.reset();
    carriedSince_ = 0;
  }
  const quint64 attempt = attempt_;
  const bool stopTunnel = tunnelStarted_ || tunnelStarting_;
  const bool stopApps = appProxyStarted_ || appStarting_;
  tunnelStarted_ = false;
  tunnelStarting_ = false;
  appProxyStarted_ = false;
  appStarting_ = false;

  QPointer<AccelerateService> self(this);
  auto finish = [self, attempt, clearState, done = std::move(done)] {
    if (!self) return;
    // Another stop, or a new attempt, came while this one waited: the state is theirs now.
    if (!self->attemptIsCurrent(attempt)) {
      if (done) done();
      return;
    }
    connectedTimeValue().set(0);
    self->durationTimer_.reset();
    self->setConnectedDuration(0);
    self->setCurrentLine(nullptr);
    if (clearState) self->setConnectState(ConnectState::disconnected);
    if (done) done();
  };
  auto stopAppsThenFinish = [self, stopApps, finish = std::move(finish)]() mutable {
    if (!self) return;
    if (stopApps) {
      self->stopAllAppSpeed(std::move(finish));
    } else {
      finish();
    }
  };
  if (stopTunnel) {
    orvoPlugin_->stopProxy([stopAppsThenFinish = std::move(stopAppsThenFinish)](bool) mutable {
      stopAppsThenFinish();
    });
  } else {
    stopAppsThenFinish();
  }
}

void AccelerateService::toggleConnection(LinePtr line) {
  switch (connectState_) {
    case ConnectState::disconnected:
      setCurrentLine(std::move(line));
      setConnectState(ConnectState::connecting);
      break;
    case ConnectState::connected:
      setConnectState(ConnectState::closing);
      break;
    default:
      break;  // a click while connecting, closing or failed changes nothing
  }
}

void AccelerateService::switchLine(LinePtr line) {
  // A switch is a stop and a new start: with nothing running there is nothing to stop, and
  // while connecting or stopping a stop here would leave that attempt or stop half done.
  if (connectState_ != ConnectState::connected) {
    log.warning(QStringLiteral("line switch refused: not connected"));
    return;
  }
  pendingSwitch_ = std::move(line);
  setConnectState(ConnectState::closing);
}

void AccelerateService::switchProxyType() {
  const auto* owner = ServiceLocator::find<SelectedLineOwner>();
  switchLine(owner ? owner->selectedLine() : nullptr);
}

void AccelerateService::checkLine(LinePtr line, std::function<void(bool)> done) {
  if (!line || !line->ip || !line->port || !line->account || !line->password || *line->port < 1 ||
      *line->port > 65535) {
    done(false);
    return;
  }
  processPlugin_.checkSocks5(*line->ip, static_cast<std::int32_t>(*line->port), *line->account, *line->password,
                             this, [done = std::move(done)](PluginResult<QString> check) {
                               done(check.ok() && *check.value != QStringLiteral("check failed"));
                             });
}

bool AccelerateService::reconnect() {
  if (connectState_ != ConnectState::connected || !currentLine_) return false;
  carriedSince_ = connectedTimeValue().get();
  pendingSwitch_ = currentLine_;
  setConnectState(ConnectState::closing);
  return true;
}

bool AccelerateService::resumeConnection(LinePtr line, qint64 since) {
  if (connectState_ != ConnectState::disconnected || !line) return false;
  setCurrentLine(std::move(line));
  carriedSince_ = since;
  setConnectState(ConnectState::connecting);
  return true;
}

qint64 AccelerateService::connectedSince() { return connectedTimeValue().get(); }

bool AccelerateService::proxyAll() const { return ProxySettingController::registered().proxyAll(); }

void AccelerateService::loadProcessLibrary() {
  // A host that went away while the call waited drops its reply: that call will never answer,
  // so it must not hold every later start waiting.
  if (processLibrary_ == LibraryState::loading && libraryHost_ != ServiceLocator::find<NativePluginHost>()) {
    processLibrary_ = LibraryState::unknown;
  }
  if (processLibrary_ == LibraryState::loading || processLibrary_ == LibraryState::loaded) return;
  processLibrary_ = LibraryState::loading;
  libraryHost_ = ServiceLocator::find<NativePluginHost>();
  const quint64 load = ++libraryLoad_;
  QPointer<AccelerateService> self(this);
  processPlugin_.loadLibrary(this, [self, load](PluginResult<QString> result) {
    if (!self || load != self->libraryLoad_) return;
    const bool loaded = result.ok() && *result.value == QStringLiteral("load success");
    self->processLibrary_ = loaded ? LibraryState::loaded : LibraryState::failed;
    self->processLibraryAnswer_ = result.ok() ? *result.value : result.failure;
    const QString answer = self->processLibraryAnswer_;
    for (auto& waiter : std::exchange(self->libraryWaiters_, {})) waiter(loaded, answer);
  });
}

void AccelerateService::ensureProcessLibrary(std::function<void(bool, const QString&)> done) {
  if (processLibrary_ == LibraryState::loaded) return done(true, processLibraryAnswer_);
  libraryWaiters_.push_back(std::move(done));
  loadProcessLibrary();
}

void AccelerateService::_connectWithApplicationModel(LinePtr line, quint64 attempt, Done done) {
  appStarting_ = true;
  QPointer<AccelerateService> self(this);
  // Without the library nothing can be redirected: the mode does not start, even with an
  // empty list (which would otherwise count as started and show connected).
  ensureProcessLibrary([self, attempt, line, done = std::move(done)](bool loaded, const QString& answer) mutable {
    if (!self) return;
    if (!self->attemptIsCurrent(attempt)) return done(false);
    if (!loaded) {
      self->appStarting_ = false;
      self->noteFailure(StartFailure::redirectionMissing,
                        QStringLiteral("per-application start failed: the redirection library is not loaded (") +
                            answer + QLatin1Char(')'));
      return done(false);
    }
    // The first pass checks the line whatever the list holds: an empty list must not make a
    // dead line look connected.
    self->_addAppSpeedSocks5(line, [self, attempt, line, done = std::move(done)](bool started) {
      if (!self) return;
      // A direct stop while this pass waited has already stopped every program.
      if (!self->attemptIsCurrent(attempt)) return done(false);
      self->appStarting_ = false;
      if (started) self->_createAppTimer(line);
      self->appProxyStarted_ = started;
      self->noProgramsYet_ = started && self->proxiedProcessNames_.isEmpty();
      done(started);
    }, /*firstPass=*/true);
  });
}

void AccelerateService::_createAppTimer(LinePtr line) {
  appTimer_ = std::make_unique<QTimer>();
  appTimer_->setInterval(kTickMs);
  connect(appTimer_.get(), &QTimer::timeout, this, [this, line] {
    // A slow plugin must not pile passes up: the tick is skipped while one still waits.
    if (passRunning_) return;
    _addAppSpeedSocks5(line, [](bool) {});
  });
  appTimer_->start();
}

void AccelerateService::_addAppSpeedSocks5(LinePtr line, Done done, bool firstPass) {
  const quint64 generation = appGeneration_;
  passRunning_ = true;
  QPointer<AccelerateService> self(this);
  // Ends the pass once; a pass of an earlier generation leaves the running flag alone.
  auto finish = [self, generation, done = std::move(done)](bool ok) {
    if (!self) return;
    if (generation == self->appGeneration_) self->passRunning_ = false;
    done(ok);
  };
  // After every wait: has the mode been stopped meanwhile?
  auto stale = [self, generation] { return !self || generation != self->appGeneration_; };

  QStringList names;
  for (const ApplicationModel& app : PEUtil::getAllApplications()) names.push_back(app.processName());
  if (!firstPass && names == proxiedProcessNames_) {
    finish(true);
    return;
  }
  if (!line->ip || !line->port || !line->account || !line->password || *line->port < 1 || *line->port > 65535) {
    noteFailure(StartFailure::lineIncomplete,
                QStringLiteral("per-application start: the line lacks its address, user name or password, or its "
                               "port is not in 1-65535"));
    finish(false);
    return;
  }
  const QString host = *line->ip;
  const auto port = static_cast<std::int32_t>(*line->port);
  const QString user = *line->account;
  const QString pwd = *line->password;

  processPlugin_.checkSocks5(host, port, user, pwd, this, [=](PluginResult<QString> check) mutable {
    if (stale()) return finish(false);
    if (!check.ok()) {
      self->noteFailure(processPluginFailure(check.failure), check.failure);
      return finish(false);
    }
    writeStdoutLine(QStringLiteral("checkResult: ") + *check.value);
    if (*check.value == QStringLiteral("check failed")) {
      self->noteFailure(StartFailure::lineCheckFailed, QStringLiteral("the line failed the redirection library's check"));
      return finish(false);
    }

    const QStringList& proxied = self->proxiedProcessNames_;
    QStringList added;
    QStringList removed;
    if (proxied.isEmpty()) {
      added = names;
    } else {
      for (const QString& n : names) {
        if (!proxied.contains(n)) added.push_back(n);
      }
      for (const QString& n : proxied) {
        if (!names.contains(n)) removed.push_back(n);
      }
    }
    writeStdoutLine(QStringLiteral("addProcess:[") + added.join(QStringLiteral(", ")) + QLatin1Char(']'));

    auto commit = [self, names, finish]() mutable {
      self->proxiedProcessNames_ = names;
      finish(true);
    };
    auto stopRemoved = [self, removed, stale, finish, commit]() mutable {
      if (removed.isEmpty()) return commit();
      self->processPlugin_.batchStopProxy(removed, self, [=](PluginResult<bool> stopped) mutable {
        if (stale()) return finish(false);
        if (!stopped.ok()) {
          self->noteFailure(processPluginFailure(stopped.failure), stopped.failure);
          return finish(false);
        }
        writeStdoutLine(QStringLiteral("stopResult:") + (*stopped.value ? QStringLiteral("true") : QStringLiteral("false")));
        commit();
      });
    };
    if (added.isEmpty()) return stopRemoved();
    self->processPlugin_.setProxyInfo(host, port, user, pwd, added, self,
                                      [=](PluginResult<bool> accepted) mutable {
                                        if (stale()) return finish(false);
                                        if (!accepted.ok()) {
                                          self->noteFailure(processPluginFailure(accepted.failure), accepted.failure);
                                          return finish(false);
                                        }
                                        writeStdoutLine(QStringLiteral("proxyResult:") +
                                                        (*accepted.value ? QStringLiteral("true") : QStringLiteral("false")));
                                        // Refused: nothing is remembered, so the next pass tries again.
                                        if (!*accepted.value) {
                                          self->noteFailure(StartFailure::unknown,
                                                            QStringLiteral("the redirection library refused the programs"));
                                          return finish(false);
                                        }
                                        stopRemoved();
                                      });
  });
}

void AccelerateService::stopAllAppSpeed(std::function<void()> done) {
  // From here on a pass still waiting hands nothing over and changes nothing; the timer
  // goes first so that no new pass starts while the stop waits.
  ++appGeneration_;
  passRunning_ = false;
  appTimer_.reset();
  QPointer<AccelerateService> self(this);
  processPlugin_.stopProxy(QStringLiteral("0"), this, [self, done = std::move(done)](PluginResult<bool> result) {
    writeStdoutLine(QStringLiteral("stop res : ") +
                    (result.ok() ? (*result.value ? QStringLiteral("true") : QStringLiteral("false")) : result.failure));
    if (!self) return;
    self->proxiedProcessNames_.clear();
    if (done) done();
  });
}

LinePtr AccelerateService::lastConnectedLine() { return readLastConnectedLine(); }

}  // namespace mirel
