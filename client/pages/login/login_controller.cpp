/*
 * Turns the page's inputs into calls on the backend functions and reports back through signals and
 * the done callbacks. An action first turns down empty inputs with a toast and done(false);
 * otherwise it hands ToastLoadingUtil::perform one function that starts the request and one that
 * takes the answer. Both logins end in _acceptLogin, which stores the session before it reports
 * success. A code that was sent starts the countdown, and tick runs it down to 0.
 */
#include "pages/login/login_controller.h"

#include "utils/toast_loading_util.h"

namespace mirel {

namespace {
using LoginAnswer = std::optional<api::LoginData>;
}

LoginController::LoginController(LoginBackend backend, QObject* parent)
    : QObject(parent), _backend(std::move(backend)) {
  _countdownTimer.setInterval(1000);
  connect(&_countdownTimer, &QTimer::timeout, this, &LoginController::tick);
}

// The timer is a member: it stops when the controller goes, also mid-count.
LoginController::~LoginController() = default;

void LoginController::setObscurePassword(bool obscure) {
  if (_obscurePassword == obscure) return;
  _obscurePassword = obscure;
  emit obscurePasswordChanged(obscure);
}

void LoginController::setAgreementAccepted(bool accepted) {
  if (_agreementAccepted == accepted) return;
  _agreementAccepted = accepted;
  emit agreementAcceptedChanged(accepted);
}

// Choosing the method already shown still empties the password and the code. loginMethodChanged
// goes out before the clearing, so its listeners still read the old secrets; secretsCleared then
// tells them to read again.
void LoginController::changeMethod(LoginMethod method) {
  if (_loginMethod != method) {
    _loginMethod = method;
    emit loginMethodChanged(method);
  }
  passwordInput.clear();
  smsCodeInput.clear();
  emit secretsCleared();
}

void LoginController::_setCountdown(int seconds) {
  if (_countdown == seconds) return;
  _countdown = seconds;
  emit countdownChanged(seconds);
}

// From 1, the step sets 0 and then stops the timer, so countdownChanged(0) goes out while
// isCountingDown() is still true. The second _setCountdown(0) emits nothing, as the value is
// unchanged.
void LoginController::tick() {
  if (_countdown <= 0) {
    _countdownTimer.stop();
    return;
  }
  _setCountdown(_countdown - 1);
  if (_countdown < 1) {
    _countdownTimer.stop();
    _setCountdown(0);
  }
}

void LoginController::sendSmsCode(std::function<void(bool)> done) {
  // A copy, so the request keeps the number as it was at the press, whatever is typed meanwhile.
  const QString phone = phoneInput;
  if (phone.isEmpty()) {
    ToastLoadingUtil::showToast(QStringLiteral("手机号不能为空"), ToastType::error);
    if (done) done(false);
    return;
  }
  ToastLoadingUtil::perform<bool>(
      this,
      [this, phone](std::function<void(bool)> complete) { _backend.sendSmsCode(this, phone, std::move(complete)); },
      [this, done = std::move(done)](bool sent) {
        if (sent) {
          // Set before the timer starts, so listeners get 60 at once and 59 one interval later.
          _setCountdown(kCountdownSeconds);
          _countdownTimer.start();
          ToastLoadingUtil::showToast(QStringLiteral("发送成功"), ToastType::success);
        }
        if (done) done(sent);
      });
}

void LoginController::loginBySms(std::function<void(bool)> done) {
  // Tested ahead of the inputs, so with both missing the user sees the agreement toast.
  if (!_agreementAccepted) {
    ToastLoadingUtil::showToast(QStringLiteral("请阅读 《MirelProxy用户协议》 并同意"), ToastType::error);
    if (done) done(false);
    return;
  }
  const QString phone = phoneInput;
  const QString code = smsCodeInput;
  if (phone.isEmpty() || code.isEmpty()) {
    ToastLoadingUtil::showToast(QStringLiteral("手机号或验证码不能为空"), ToastType::error);
    if (done) done(false);
    return;
  }
  ToastLoadingUtil::perform<LoginAnswer>(
      this,
      [this, phone, code](std::function<void(LoginAnswer)> complete) {
        _backend.loginBySms(this, phone, code, std::move(complete));
      },
      [this, done = std::move(done)](LoginAnswer answer) { _acceptLogin(answer, done); });
}

void LoginController::loginByPassword(std::function<void(bool)> done) {
  const QString phone = phoneInput;
  const QString password = passwordInput;
  if (phone.isEmpty() || password.isEmpty()) {
    ToastLoadingUtil::showToast(QStringLiteral("手机号或密码不能为空"), ToastType::error);
    if (done) done(false);
    return;
  }
  ToastLoadingUtil::perform<LoginAnswer>(
      this,
      [this, phone, password](std::function<void(LoginAnswer)> complete) {
        _backend.loginByPassword(this, phone, password, std::move(complete));
      },
      [this, done = std::move(done)](LoginAnswer answer) { _acceptLogin(answer, done); });
}

// The endpoint answers nullopt both for a refused login (it has shown its toast) and for an
// answer without a usable token or a string user name; neither stores anything, so a
// half-stored session cannot arise.
void LoginController::_acceptLogin(const LoginAnswer& data, const std::function<void(bool)>& done) {
  const bool usable = data.has_value() && !data->token.isEmpty();
  // The session must be stored before done runs, because the page leaves for the main route on
  // done(true).
  if (usable && _backend.acceptSession) _backend.acceptSession(data->token, data->username);
  if (done) done(usable);
}

}  // namespace mirel

// Kept in this object so that a program linking one widget does not pull in the others.
#include "moc_login_controller.cpp"
