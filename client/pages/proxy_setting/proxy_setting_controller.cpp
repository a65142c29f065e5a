/*
 * Holds the proxy mode and the program list in memory, keeps them in step with their stored copies
 * and signals changes. onInit loads both and must run before the values are relied on;
 * registered() does this for a controller it creates. A mode change starts at requestProxyType,
 * which applies it or, while connected, leaves it to a later reconnectWithProxyType. Additions are
 * stored first and the list is then reloaded, while a removal changes the list in memory and then
 * saves it.
 */
#include "pages/proxy_setting/proxy_setting_controller.h"

#include <QPointer>

#include "binding/service_locator.h"
#include "pages/proxy_setting/window_file_drops.h"
#include "plugins/orvo_process_plugin.h"
#include "services/accelerate_service.h"
#include "services/user_service.h"
#include "utils/pe_util.h"

namespace mirel {

namespace {

}  // namespace

ProxySettingController::ProxySettingController(QObject* parent) : QObject(parent) {}

// The subscribed callback captures `this`, so it must not outlive the controller.
ProxySettingController::~ProxySettingController() { WindowFileDrops::instance().unsubscribe(this); }

ProxySettingController& ProxySettingController::registered() {
  if (auto* existing = ServiceLocator::find<ProxySettingController>()) return *existing;
  auto& fresh = ServiceLocator::put(std::make_unique<ProxySettingController>());
  fresh.onInit();
  return fresh;
}

void ProxySettingController::onInit() {
  if (_proxyAll != _storedMode.get()) {
    _proxyAll = _storedMode.get();
    emit proxyAllChanged(_proxyAll);
  }
  WindowFileDrops::instance().subscribe(this, [this](const QStringList& paths) { addFiles(paths); });
  setApps(PEUtil::getAllApplications());
}

void ProxySettingController::setProxyType(bool all) {
  // Written before the comparison, so the store gets the mode even when the one in memory already
  // matches; the signal is sent only on a real change.
  _storedMode.set(all);
  if (_proxyAll == all) return;
  _proxyAll = all;
  emit proxyAllChanged(all);
}

void ProxySettingController::setApps(ApplicationList apps) {
  _apps = std::move(apps);
  emit appsChanged();
}

ProxySettingController::ModeChange ProxySettingController::requestProxyType(bool all) {
  if (all == _proxyAll) return ModeChange::none;
  if (_isConnected()) return ModeChange::askToReconnect;
  setProxyType(all);
  return ModeChange::changed;
}

void ProxySettingController::reconnectWithProxyType(bool all) {
  setProxyType(all);
  // The mode is already stored by now, so the reconnect can pick up the new one. With neither a
  // replacement nor a registered service, only the mode changes.
  if (_switchProxyType) return _switchProxyType();
  if (auto* acceleration = ServiceLocator::find<AccelerateService>()) acceleration->switchProxyType();
}

void ProxySettingController::selectFile() {
  if (!_filePicker) return;
  _filePicker(this, [this](const QString& path) {
    // An empty path means the user cancelled.
    if (path.isEmpty()) return;
    addFiles({path});
  });
}

void ProxySettingController::deleteFile() { PEUtil::setApplications(_apps); }

void ProxySettingController::removeAt(int index) {
  if (index < 0 || index >= _apps.size()) return;
  writeStdoutLine(QStringLiteral("remove %1").arg(index));
  _apps.removeAt(index);
  emit appsChanged();
  // Saves the list as it now stands, so the entry must be gone from it first.
  deleteFile();
}

void ProxySettingController::addFiles(const QStringList& paths, std::function<void()> done) {
  // The result is ignored: the list is reloaded either way, and `done` runs after appsChanged has
  // been sent.
  PEUtil::dropApplication(paths, this, [this, done = std::move(done)](bool) {
    setApps(PEUtil::getAllApplications());
    if (done) done();
  });
}

bool ProxySettingController::_isConnected() {
  const auto* connection = ServiceLocator::find<ConnectionTeardown>();
  // No registered connection counts as not connected, so the mode then changes without asking.
  return connection != nullptr && connection->isConnected();
}

}  // namespace mirel
