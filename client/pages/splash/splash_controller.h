#pragma once
// Prepares the client while the splash page shows, then leaves for "/main" (the login gate
// turns that into "/login" without a session). Qt Core only; made with the "/splash" route.
#include <QObject>
#include <QTimer>

#include <chrono>
#include <functional>

#include "utils/durations.h"

namespace mirel {

class SplashController : public QObject {
  Q_OBJECT
 public:
  // Readies the session before the splash leaves: sets the HTTP client up, makes the device
  // service, asks the service for the account and clears an unconfirmed token. Calls
  // `done` once with whether the account was confirmed; `context` dies with the controller.
  using AccountCheck = std::function<void(QObject* context, std::function<void(bool)> done)>;

  explicit SplashController(AccountCheck check = defaultAccountCheck(),
                            std::chrono::milliseconds wait = tokens::kSplashWait,
                            QObject* parent = nullptr);

  // The check without a session service: nothing can be confirmed.
  [[nodiscard]] static AccountCheck defaultAccountCheck();

  // Called once the splash page has been drawn; later calls do nothing.
  void onFirstFrame();

  [[nodiscard]] bool isWaiting() const { return wait_.isActive(); }

 signals:
  // The account check has answered.
  void accountChecked(bool confirmed);

 private:
  void leave();

  AccountCheck check_;
  QTimer wait_;
  bool started_ = false;
  bool answered_ = false;  // the check's completion counts once
};

}  // namespace mirel
