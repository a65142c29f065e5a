// The controller's connection to the service and the session; kept apart from the
// controller so that its tests link without the HTTP client.
#include "pages/login/login_controller.h"

#include "services/user_service.h"

namespace mirel {

LoginBackend LoginBackend::live() {
  LoginBackend backend;
  backend.sendSmsCode = &api::sendSmsCode;
  backend.loginBySms = &api::loginBySms;
  backend.loginByPassword = &api::loginByPassword;
  backend.acceptSession = [](const QString& token, const QString& username) {
    UserService& user = UserService::to();
    user.setToken(token);
    user.setUsername(username);
  };
  return backend;
}

}  // namespace mirel
