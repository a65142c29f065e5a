#include "pages/settings/settings_page_controller.h"

#include "build_config.h"
#include "services/device_service.h"
#include "store/key_value_store.h"
#include "utils/version_checker_util.h"

#include <QUrl>

namespace mirel {

SettingsPageController::SettingsPageController(QObject* parent) : QObject(parent) {}

void SettingsPageController::onInit() {
  // Written by the proxy settings page: true is global mode (also when nothing is stored).
  const bool global = StoredValue<bool>(keys::kProxyType, true).get();
  if (global == _isGlobalProxy) return;
  _isGlobalProxy = global;
  emit isGlobalProxyChanged(global);
}

void SettingsPageController::checkUpdate() { VersionCheckerUtil::checkUpdate(false); }

QString SettingsPageController::versionText() { return DeviceService::to().packageVersion(); }

QString SettingsPageController::officialSiteHost() {
  return QUrl(QString::fromUtf8(build::kOfficialSiteUrl)).host();
}

QString SettingsPageController::contactUsUrl() { return QString::fromUtf8(build::kServiceChatUrl); }

QString SettingsPageController::userAgreementUrl() {
  return QString::fromUtf8(build::kOfficialSiteUrl) + QStringLiteral("/termsOfService");
}

QString SettingsPageController::privacyPolicyUrl() {
  return QString::fromUtf8(build::kPrivacySiteUrl) + QStringLiteral("/privacy-policy");
}

}  // namespace mirel

// Kept in this object so that a program linking one widget does not pull in the others.
#include "moc_settings_page_controller.cpp"
