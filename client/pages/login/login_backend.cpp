// The controller's connection to the service and the session; kept apart from the
// controller so that its tests link without the HTTP client.
#include "pages/login/login_controller.h"

#include "services/user_service.h"

namespace mirel {

LoginBackend LoginBackend::live() {
  LoginBackend backend;
  backend.sendSmsCode = &api::sendSmsCode;
  // The number an accepted login was made with is offered again when its session expires.
  auto remembered = [](const QString& phone, LoginDone done) {
    return [phone, done = std::move(done)](std::optional<api::LoginData> data) {
      if (data) UserService::to().setLoginPhone(phone);
      if (done) done(std::move(data));
    };
  };
  backend.loginBySms = [remembered](QObject* context, const QString& phone, const QString& code, LoginDone done) {
    api::loginBySms(context, phone, code, remembered(phone, std::move(done)));
  };
  backend.loginByPassword = [remembered](QObject* context, const QString& phone, const QString& password,
                                         LoginDone done) {
    api::loginByPassword(context, phone, password, remembered(phone, std::move(done)));
  };
  backend.acceptSession = [](const QString& token, const QString& username) {
    UserService& user = UserService::to();
    user.setToken(token);
    user.setUsername(username);
  };
  return backend;
}

}  // namespace mirel
