#pragma once
// The user's session: the token (kept protected in the store) and the observable account
// name. Application-wide: made at first lookup, lives for the whole run.
#include <QObject>
#include <QString>

#include "models/line_info.h"

#include <functional>
#include <optional>
#include <utility>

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

// What the service says of the stored session.
enum class SessionCheck {
  confirmed,
  refused,      // the service answered that it is not valid (or there is no token)
  unreachable,  // no word from the service: no network, a time-out, a server error
};

class UserService : public QObject {
  Q_OBJECT
  Q_PROPERTY(QString username READ username WRITE setUsername NOTIFY usernameChanged)
 public:
  // `showLogin` opens the login page when a session ends (the program points it at its
  // navigator); without one the session ends where the user is.
  explicit UserService(std::function<void()> showLogin = {}, QObject* parent = nullptr);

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
  // The same, telling a refusal from no answer; `quiet`: a failure shows no toast.
  void checkAccount(QObject* context, bool quiet, std::function<void(SessionCheck)> done);

  // Ends the session: disconnect, forget lines, clear the token, go to "/login".
  void logout(std::function<void()> done = {});
  // Ends a session that the service no longer accepts, as logout does, and offers the
  // session's mobile number to the next login page (keptPhone).
  void endExpiredSession(std::function<void()> done = {});

  // Whether the service has confirmed the session in this run (by a login or an account
  // check); a session kept without an answer at start-up has not been.
  [[nodiscard]] bool accountConfirmed() const { return accountConfirmed_; }

  // The mobile number this run logged in with ("" before a login).
  void setLoginPhone(const QString& phone) { loginPhone_ = phone; }
  // The number a login page opens with, once: the expired session's, else "".
  [[nodiscard]] QString takeKeptPhone() { return std::exchange(keptPhone_, QString()); }

 signals:
  void usernameChanged(const QString& username);

 private:
  [[nodiscard]] static bool isMobileNumberForm(const QString& text);

  std::function<void()> showLogin_;
  QString username_;
  QString loginPhone_;
  QString keptPhone_;
  bool accountConfirmed_ = false;
  mutable std::optional<QString> plainToken_;  // filled at the first read
};

}  // namespace mirel
