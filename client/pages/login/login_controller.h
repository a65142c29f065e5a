#pragma once
// State and actions of the login page: the method shown, the three inputs, the SMS
// countdown and the agreement tick. Core layer: no widget here; the page renders it.
#include "http/api.h"

#include <QObject>
#include <QString>
#include <QTimer>

#include <functional>
#include <optional>

namespace mirel {

// What the controller needs from the outside world. `live()` talks to the service and
// stores the session in UserService; tests hand in their own functions.
struct LoginBackend {
  using LoginDone = std::function<void(std::optional<api::LoginData>)>;
  std::function<void(QObject* context, const QString& phone, std::function<void(bool sent)> done)>
      sendSmsCode;
  std::function<void(QObject* context, const QString& phone, const QString& code, LoginDone done)>
      loginBySms;
  std::function<void(QObject* context, const QString& phone, const QString& password, LoginDone done)>
      loginByPassword;
  // Stores an accepted session: the token first, then the account name.
  std::function<void(const QString& token, const QString& username)> acceptSession;

  [[nodiscard]] static LoginBackend live();
};

class LoginController : public QObject {
  Q_OBJECT
  Q_PROPERTY(LoginMethod loginMethod READ loginMethod NOTIFY loginMethodChanged)
  Q_PROPERTY(bool obscurePassword READ obscurePassword WRITE setObscurePassword NOTIFY obscurePasswordChanged)
  Q_PROPERTY(int countdown READ countdown NOTIFY countdownChanged)
  Q_PROPERTY(bool agreementAccepted READ agreementAccepted WRITE setAgreementAccepted NOTIFY agreementAcceptedChanged)

 public:
  enum class LoginMethod { password, sms };
  Q_ENUM(LoginMethod)

  static constexpr int kCountdownSeconds = 60;

  explicit LoginController(LoginBackend backend, QObject* parent = nullptr);
  ~LoginController() override;

  // The page's inputs, taken exactly as typed (no trimming). The page writes them as the
  // user types and re-reads them on secretsCleared.
  QString phoneInput;
  QString passwordInput;
  QString smsCodeInput;

  [[nodiscard]] LoginMethod loginMethod() const { return _loginMethod; }
  [[nodiscard]] bool obscurePassword() const { return _obscurePassword; }
  void setObscurePassword(bool obscure);
  [[nodiscard]] int countdown() const { return _countdown; }
  [[nodiscard]] bool agreementAccepted() const { return _agreementAccepted; }
  void setAgreementAccepted(bool accepted);
  // True while the countdown timer runs.
  [[nodiscard]] bool isCountingDown() const { return _countdownTimer.isActive(); }
  // Tests shorten the one-second step; the count itself is unchanged.
  void setCountdownInterval(int milliseconds) { _countdownTimer.setInterval(milliseconds); }

  // Shows the method's form; the number stays, the password and the code are cleared.
  void changeMethod(LoginMethod method);

  // Each action calls `done` exactly once with its answer, unless the controller is gone.
  void sendSmsCode(std::function<void(bool sent)> done = {});
  void loginBySms(std::function<void(bool loggedIn)> done = {});
  void loginByPassword(std::function<void(bool loggedIn)> done = {});

 public slots:
  // One countdown step; the step that reaches 0 stops the timer.
  void tick();

 signals:
  void loginMethodChanged(mirel::LoginController::LoginMethod method);
  void obscurePasswordChanged(bool obscure);
  void countdownChanged(int seconds);
  void agreementAcceptedChanged(bool accepted);
  // passwordInput and smsCodeInput were emptied.
  void secretsCleared();

 private:
  void _setCountdown(int seconds);
  void _acceptLogin(const std::optional<api::LoginData>& data, const std::function<void(bool)>& done);

  LoginBackend _backend;
  LoginMethod _loginMethod = LoginMethod::password;
  bool _obscurePassword = true;
  int _countdown = 0;
  bool _agreementAccepted = false;
  QTimer _countdownTimer;
};

using LoginMethod = LoginController::LoginMethod;

}  // namespace mirel
