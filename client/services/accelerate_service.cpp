#include "services/accelerate_service.h"

#include <QDateTime>

#include <utility>

#include "binding/service_locator.h"
#include "build_config.h"
#include "http/api.h"
#include "models/stored_line.h"
#include "services/start_failure.h"
#include "store/key_value_store.h"
#include "utils/log_file.h"
#include "utils/logger.h"
#include "utils/toast_loading_util.h"

namespace mirel {
namespace {

const QString kOverseasOnlyToast = QStringLiteral("仅支持非中国大陆环境下使用，请切换环境后再试！");
const QString kNoLineToast = QStringLiteral("请先选择线路");
const QString kExpiredToast = QStringLiteral("当前线路已过期，请选择有效期内线路连接");

constexpr int kFallBackMs = 500;
constexpr int kTickMs = 1000;

const StoredValue<qint64>& connectedTimeValue() {
  static const StoredValue<qint64> value(keys::kConnectedTime, 0);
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

AccelerateService::AccelerateService(Channels channels, std::shared_ptr<const ProxyModeSource> mode, QObject* parent)
    : QObject(parent),
      mode_(mode ? std::move(mode) : std::make_shared<StoredProxyMode>()),
      tunnel_(new TunnelMode(std::move(channels.tunnel), this)),
      apps_(new AppMode(this)) {
  qRegisterMetaType<mirel::ConnectState>();
  qRegisterMetaType<mirel::LinePtr>();
  connect(tunnel_, &ConnectionMode::ended, this, &AccelerateService::modeEnded);
  connect(apps_, &ConnectionMode::ended, this, &AccelerateService::modeEnded);
}

AccelerateService::~AccelerateService() {
  // What still waits must not reach a half-destroyed service.
  work_->cancel();
}

void AccelerateService::bind(Channels channels, std::function<void(AccelerateService&)> made,
                             std::shared_ptr<const ProxyModeSource> mode) {
  ServiceLocator::putFactory<AccelerateService>([channels, made, mode] {
    auto service = std::make_unique<AccelerateService>(channels, mode);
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
  // Both answers are ignored: a library that did not load shows up as a failed start.
  tunnel_->loadLibrary([this] { apps_->loadLibrary(); });
}

bool AccelerateService::handle(ConnectEvent event, StartRequest request) {
  const std::optional<ConnectTransition> row = connectTransition(connectState_, event);
  if (!row) return false;
  switch (row->action) {
    case ConnectAction::none:
    case ConnectAction::startArmed:
      break;
    case ConnectAction::takeLine:
      setCurrentLine(std::move(request.line));
      nextSince_ = request.since;
      break;
    case ConnectAction::armSwitch:
      armed_ = StartRequest{std::move(request.line), 0};
      break;
    case ConnectAction::armReconnect:
      armed_ = StartRequest{currentLine_, connectedTimeValue().get()};
      break;
  }
  setConnectState(row->to);
  if (row->action == ConnectAction::startArmed && armed_) handle(ConnectEvent::start, *std::exchange(armed_, std::nullopt));
  return true;
}

void AccelerateService::setConnectState(ConnectState state) {
  if (state == connectState_) return;
  connectState_ = state;
  dispatchEntry(state);
  emit connectStateChanged(state);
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

void AccelerateService::beginWork(std::shared_ptr<Cancellable> next) {
  work_->cancel();
  work_ = std::move(next);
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

void AccelerateService::failAttempt(const AttemptPtr& attempt, const QString& toast, ToastType type) {
  handle(ConnectEvent::startFailed);
  if (toast.isEmpty()) return;
  if (attempt->quiet()) {
    log.warning(QStringLiteral("reconnect refused: ") + toast);
  } else {
    ToastLoadingUtil::showToast(toast, type);
  }
}

void AccelerateService::failWithProblem(const AttemptPtr& attempt) {
  // Every refused start says why, once: the step that failed noted its reason; a step that
  // noted none still fails with the general message.
  const ConnectionAttempt::Problem problem = attempt->takeProblem().value_or(ConnectionAttempt::Problem{
      startFailureMessage(StartFailure::unknown), QStringLiteral("no reason given")});
  if (!problem.raw.isEmpty()) log.error(QStringLiteral("connection start failed: ") + problem.raw);
  failAttempt(attempt, problem.message.text, problem.message.type);
}

void AccelerateService::_onConnecting() {
  // Only this attempt carries the earlier start on; a later one starts afresh.
  const auto attempt = std::make_shared<ConnectionAttempt>(std::exchange(nextSince_, 0));
  currentAttempt_ = attempt;
  beginWork(attempt);
  connectedTimeValue().set(0);
  _checkIpOverseas(whileWanted(this, attempt, [this, attempt](bool overseas) {
    if (!overseas) return failAttempt(attempt, kOverseasOnlyToast);
    const LinePtr line = currentLine_;
    if (!line) return failAttempt(attempt, kNoLineToast);
    // A line without an end cannot be shown to be in force: it counts as expired.
    if (!line->endTime || *line->endTime < nowMs()) return failAttempt(attempt, kExpiredToast);
    _connectVpn(line, attempt, whileWanted(this, attempt, [this, attempt, line](bool started) {
      if (!started) return failWithProblem(attempt);
      _reportStartAcc(line->feature.value_or(QString()), whileWanted(this, attempt, [this, attempt] {
        if (attempt->carriedSince() > 0) connectedTimeValue().set(attempt->carriedSince());
        handle(ConnectEvent::modeStarted);
        // A silent reconnect keeps quiet about it: the user was told at the first start.
        if (attempt->takeNothingRedirected() && !attempt->quiet()) {
          ToastLoadingUtil::showToast(noProgramsRedirectedMessage(), ToastType::info);
        }
      }));
    }));
  }));
}

void AccelerateService::_checkIpOverseas(std::function<void(bool)> done) { api::checkOverseas(this, std::move(done)); }

void AccelerateService::_connectVpn(LinePtr line, AttemptPtr attempt, ConnectionMode::Started done) {
  _checkIpOverseas(whileWanted(this, attempt, [this, line, attempt, done](bool overseas) {
    if (!overseas) {
      attempt->noteProblem({kOverseasOnlyToast, ToastType::info}, {});
      return done(false);
    }
    ConnectionMode* mode = mode_->proxyAll() ? static_cast<ConnectionMode*>(tunnel_) : apps_;
    mode->start(line, attempt, done);
  }));
}

void AccelerateService::modeEnded(const QString& why) {
  if (connectState_ == ConnectState::connecting && currentAttempt_ && !currentAttempt_->cancelled()) {
    // Still waiting for the start report: this attempt has failed.
    currentAttempt_->noteFailure(tunnelStartFailure(why), QStringLiteral("the tunnel ended during the start: ") + why);
    failWithProblem(currentAttempt_);
    return;
  }
  emit tunnelEnded(why);
}

void AccelerateService::_reportStartAcc(const QString& feature, std::function<void()> done) {
  const int proxyType = mode_->proxyAll() ? 1 : 2;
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
  const auto stop = std::make_shared<Cancellable>();
  beginWork(stop);
  disconnectVpn(false, whileWanted(this, stop, [this, stop] {
    // A direct stop meanwhile has set the state itself (and a new attempt may run).
    QTimer::singleShot(kFallBackMs, this, whileWanted(this, stop, [this] { handle(ConnectEvent::fellBack); }));
  }));
}

void AccelerateService::stopModes(std::function<void()> done) {
  // Only what was started (or is on its way) is stopped: a refused start sends no stop.
  const bool stopTunnel = tunnel_->active();
  const bool stopApps = apps_->active();
  auto stopApp = [this, stopApps, done = std::move(done)]() mutable {
    if (stopApps) return apps_->stop(std::move(done));
    done();
  };
  if (stopTunnel) return tunnel_->stop(std::move(stopApp));
  stopApp();
}

void AccelerateService::disconnectVpn(bool clearState, std::function<void()> done) {
  if (clearState) {
    // A direct stop (logout, window close) wins: an attempt still waiting and a pending line
    // switch must not bring the connection back.
    beginWork(std::make_shared<Cancellable>());
    ++directStops_;
    armed_.reset();
    nextSince_ = 0;
  }
  const std::shared_ptr<const Cancellable> work = work_;
  QPointer<AccelerateService> self(this);
  stopModes([self, work, clearState, done = std::move(done)] {
    if (!self) return;
    // Another stop, or a new attempt, came while this one waited: the state is theirs now.
    if (work->cancelled()) {
      if (done) done();
      return;
    }
    connectedTimeValue().set(0);
    self->durationTimer_.reset();
    self->setConnectedDuration(0);
    self->setCurrentLine(nullptr);
    if (clearState) self->handle(ConnectEvent::directStopDone);
    if (done) done();
  });
}

void AccelerateService::toggleConnection(LinePtr line) {
  // A click while connecting, closing or failed changes nothing.
  handle(ConnectEvent::toggle, StartRequest{std::move(line), 0});
}

void AccelerateService::switchLine(LinePtr line) {
  // A switch is a stop and a new start: with nothing running there is nothing to stop, and
  // while connecting or stopping a stop here would leave that attempt or stop half done.
  if (!handle(ConnectEvent::switchLine, StartRequest{std::move(line), 0})) {
    log.warning(QStringLiteral("line switch refused: not connected"));
  }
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
  if (!currentLine_) return false;
  return handle(ConnectEvent::reconnect);
}

bool AccelerateService::resumeConnection(LinePtr line, qint64 since) {
  if (!line) return false;
  return handle(ConnectEvent::start, StartRequest{std::move(line), since});
}

qint64 AccelerateService::connectedSince() { return connectedTimeValue().get(); }

LinePtr AccelerateService::lastConnectedLine() { return readLastConnectedLine(); }

}  // namespace mirel
