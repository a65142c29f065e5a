#pragma once
// State and actions of the settings page (core layer): which proxy mode the page shows,
// and the manual update check. The page renders it and opens the links itself.
#include <QObject>
#include <QString>

#include <array>

namespace mirel {

// The page's rows, in display order.
enum class SettingsPageItem {
  networkLock,
  checkUpdate,
  proxySettings,
  contactUs,
  officialWebsite,
  userAgreement,
  privacyPolicy,
};

inline constexpr std::array<SettingsPageItem, 7> kSettingsPageItems = {
    SettingsPageItem::networkLock,     SettingsPageItem::checkUpdate,   SettingsPageItem::proxySettings,
    SettingsPageItem::contactUs,       SettingsPageItem::officialWebsite, SettingsPageItem::userAgreement,
    SettingsPageItem::privacyPolicy,
};

class SettingsPageController : public QObject {
  Q_OBJECT
  Q_PROPERTY(bool isGlobalProxy READ isGlobalProxy NOTIFY isGlobalProxyChanged)

 public:
  explicit SettingsPageController(QObject* parent = nullptr);

  // Reads the stored proxy mode once; a change made elsewhere later shows only when the
  // page is opened again. The route calls it when it makes the controller.
  void onInit();

  [[nodiscard]] bool isGlobalProxy() const { return _isGlobalProxy; }

  // The manual update check: loading overlay, then a dialog in every outcome.
  void checkUpdate();

  // This client's version text, as the update row shows it after "v".
  [[nodiscard]] static QString versionText();
  // The official website's bare host name (no scheme, port or path).
  [[nodiscard]] static QString officialSiteHost();
  [[nodiscard]] static QString contactUsUrl();
  [[nodiscard]] static QString userAgreementUrl();
  [[nodiscard]] static QString privacyPolicyUrl();

 signals:
  void isGlobalProxyChanged(bool isGlobalProxy);

 private:
  bool _isGlobalProxy = false;
};

}  // namespace mirel
