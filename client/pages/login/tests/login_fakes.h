#pragma once
// Test doubles for the login controller: a backend whose requests the test answers by
// hand, and an overlay presenter that records toasts and the loading overlay.
#include "pages/login/login_controller.h"
#include "utils/toast_loading_util.h"

#include <QString>

#include <functional>
#include <optional>
#include <vector>

namespace mirel::testing {

struct RecordedToast {
  QString message;
  ToastType type;
};

class RecordingPresenter : public OverlayPresenter {
 public:
  RecordingPresenter() { ToastLoadingUtil::setPresenter(this); }
  ~RecordingPresenter() override { ToastLoadingUtil::setPresenter(nullptr); }
  void showToast(const QString& message, ToastType type) override { toasts.push_back({message, type}); }
  void showLoading() override { ++openLoadings; }
  void closeLoadingGroup() override { openLoadings = 0; }

  std::vector<RecordedToast> toasts;
  int openLoadings = 0;
};

// One request the controller sent, waiting for the test to answer it.
struct PendingRequest {
  QString endpoint;  // "sms", "loginBySms", "loginByPassword"
  QString phone;
  QString secret;    // the code or the password
  int loadingsOpenWhenSent = 0;
  std::function<void(bool)> answerSent;
  LoginBackend::LoginDone answerLogin;
};

class FakeBackend {
 public:
  explicit FakeBackend(const RecordingPresenter& presenter) : _presenter(presenter) {}

  LoginBackend backend() {
    LoginBackend b;
    b.sendSmsCode = [this](QObject*, const QString& phone, std::function<void(bool)> done) {
      requests.push_back({"sms", phone, {}, _presenter.openLoadings, std::move(done), {}});
    };
    b.loginBySms = [this](QObject*, const QString& phone, const QString& code, LoginBackend::LoginDone done) {
      requests.push_back({"loginBySms", phone, code, _presenter.openLoadings, {}, std::move(done)});
    };
    b.loginByPassword = [this](QObject*, const QString& phone, const QString& password,
                               LoginBackend::LoginDone done) {
      requests.push_back({"loginByPassword", phone, password, _presenter.openLoadings, {}, std::move(done)});
    };
    b.acceptSession = [this](const QString& token, const QString& username) {
      storedToken = token;
      storedUsername = username;
    };
    return b;
  }

  std::vector<PendingRequest> requests;
  std::optional<QString> storedToken;
  std::optional<QString> storedUsername;

 private:
  const RecordingPresenter& _presenter;
};

}  // namespace mirel::testing
