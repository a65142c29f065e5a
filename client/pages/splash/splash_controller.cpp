/*
 * Runs the account check on the first frame, starts the wait once that check answers, and replaces
 * the route when the timer fires. The answer goes out through the signal and does not choose the
 * destination.
 */
#include "pages/splash/splash_controller.h"

#include <QPointer>

#include "binding/service_locator.h"
#include "routes/navigator.h"
#include "routes/route_names.h"
#include "utils/logger.h"

namespace mirel {
SplashController::AccountCheck SplashController::defaultAccountCheck() {
  return [](QObject*, std::function<void(bool)> done) { done(false); };
}

SplashController::SplashController(AccountCheck check, std::chrono::milliseconds wait, QObject* parent)
    : QObject(parent), check_(std::move(check)) {
  wait_.setSingleShot(true);
  wait_.setTimerType(Qt::PreciseTimer);  // a coarse timer may fire up to 5 % early
  wait_.setInterval(wait);
  connect(&wait_, &QTimer::timeout, this, &SplashController::leave);
}

void SplashController::onFirstFrame() {
  if (started_) return;
  started_ = true;
  QPointer<SplashController> self(this);
  // The callback may outlive the controller, so it holds a QPointer and not `this`: a late answer
  // finds null and stops before touching any member.
  auto answered = [self](bool confirmed) {
    if (!self || self->answered_) return;
    self->answered_ = true;
    emit self->accountChecked(confirmed);
    self->wait_.start();
  };
  if (check_) {
    check_(this, answered);
  } else {
    answered(false);
  }
}

void SplashController::leave() {
  Navigator* nav = ServiceLocator::find<Navigator>();
  if (!nav) {
    log.error(QStringLiteral("splash: no navigator to leave through"));
    return;
  }
  nav->replace(routes::kMain);
}

}  // namespace mirel
