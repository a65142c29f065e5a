#pragma once
// The user's session: the token (kept protected in the store) and the observable account
// name. Application-wide: made at first lookup, lives for the whole run.
#include <QObject>
#include <QString>

#include "models/line_info.h"

#include <functional>
#include <optional>

namespace mirel {

// Steps of logout that belong to later subsystems; registered with the ServiceLocator by
// whoever implements them. Absent implementations are skipped.
class ConnectionTeardown {
 public:
  virtual ~ConnectionTeardown() = default;
  // True while a connection is established (state connected).
  [[nodiscard]] virtual bool isConnected() const = 0;
  // Stops a running connection (either mode), resets its state, then calls done. A connection
  // attempt still under way ends too: nothing it was waiting for starts afterwards.
  virtual void disconnectVpn(std::function<void()> done) = 0;
  // The same for a window that goes at once: ends the attempt under way and sends the stops,
  // without waiting for them (the native host still delivers them before it goes).
  virtual void stopWithoutWaiting() {}
  // Forgets the current line of the acceleration service.
  virtual void clearCurrentLine() = 0;
};

// The main window's chosen line: read by a change of proxy mode while connected, cleared at
// logout. Registered by the main controller while "/main" lives.
class SelectedLineOwner {
 public:
  virtual ~SelectedLineOwner() = default;
  [[nodiscard]] virtual LinePtr selectedLine() const = 0;
  virtual void clearLine() = 0;
};

class UserService : public QObject {
  Q_OBJECT
  Q_PROPERTY(QString username READ username WRITE setUsername NOTIFY usernameChanged)
 public:
  explicit UserService(QObject* parent = nullptr);

  [[nodiscard]] static UserService& to();  // the registered instance (made at first lookup)

  // The session token. Unprotecting it is slow (a platform call), so the plain value is
  // read from the store once and then kept for the run; every change goes through
  // setToken, which updates both. Logout sets "", which drops the plain value.
  [[nodiscard]] QString token() const;
  void setToken(const QString& token);
  [[nodiscard]] bool gotToken() const;

  [[nodiscard]] QString username() const { return username_; }
  void setUsername(const QString& name);

  // Confirms the stored session with the service and refreshes username. Answers false
  // without a request when there is no token.
  void getMyAccount(QObject* context, std::function<void(bool)> done);

  // Ends the session: disconnect, forget lines, clear the token, go to "/login".
  void logout(std::function<void()> done = {});

 signals:
  void usernameChanged(const QString& username);

 private:
  QString username_;
  mutable std::optional<QString> plainToken_;  // filled at the first read
};

}  // namespace mirel
