#pragma once
// The proxy mode (global or per-application, kept under "proxy_type") and the list of
// programs the proxy settings page shows. Core layer: the page renders it and turns
// clicks into these calls.
#include <QObject>
#include <QString>

#include <functional>

#include "store/key_value_store.h"
#include "utils/application_model.h"

namespace mirel {

class ProxySettingController : public QObject {
  Q_OBJECT
  Q_PROPERTY(bool proxyAll READ proxyAll NOTIFY proxyAllChanged)

 public:
  // What a click on a card's switch leads to.
  enum class ModeChange {
    none,             // the card's mode is already the current mode
    changed,          // not connected: the mode is stored
    askToReconnect,   // connected: the page asks first; nothing changed yet
  };

  // Opens the platform's open-file dialog for one ".exe" file and calls back with its full
  // path, or "" when the user cancels. Installed by the UI layer.
  using FilePicker = std::function<void(QObject* context, std::function<void(const QString& path)> chosen)>;

  explicit ProxySettingController(QObject* parent = nullptr);
  ~ProxySettingController() override;

  // The controller registered for lookup; when none is, a fresh one is made, initialised
  // and registered (the page and the acceleration service both use this).
  [[nodiscard]] static ProxySettingController& registered();

  // proxyAll = the stored mode; drops on the window go to this controller; apps = the list.
  void onInit();

  [[nodiscard]] bool proxyAll() const { return _proxyAll; }
  // proxyAll and the stored mode both become `all`.
  void setProxyType(bool all);

  [[nodiscard]] const ApplicationList& apps() const { return _apps; }
  void setApps(ApplicationList apps);

  // A click on the switch of the card whose mode is `all`.
  [[nodiscard]] ModeChange requestProxyType(bool all);
  // "立即重连": store the mode, then take the connection down and up again in it.
  void reconnectWithProxyType(bool all);

  // Opens the picker; a chosen file is added and the list reloaded.
  void selectFile();
  // Saves `apps` as the list.
  void deleteFile();
  // The confirmed removal of the item at `index`: the line "remove <index>", the entry
  // leaves `apps`, the list is saved. An index outside the list changes nothing.
  void removeAt(int index);

  // Adds dropped or chosen paths, then reloads `apps`; `done` runs after that.
  void addFiles(const QStringList& paths, std::function<void()> done = {});

  void setFilePicker(FilePicker picker) { _filePicker = std::move(picker); }
  [[nodiscard]] bool hasFilePicker() const { return static_cast<bool>(_filePicker); }
  // Replaces the acceleration service's switchProxyType as the reconnect of
  // reconnectWithProxyType (tests); an empty function restores it.
  void setSwitchProxyType(std::function<void()> switchProxyType) { _switchProxyType = std::move(switchProxyType); }

 signals:
  void proxyAllChanged(bool proxyAll);
  void appsChanged();

 private:
  [[nodiscard]] static bool _isConnected();

  bool _proxyAll = true;
  ApplicationList _apps;
  FilePicker _filePicker;
  std::function<void()> _switchProxyType;
  StoredValue<bool> _storedMode{keys::kProxyType, true};
};

}  // namespace mirel
