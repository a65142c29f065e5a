#include "services/user_service.h"

#include "binding/service_locator.h"
#include "http/api.h"
#include "store/key_value_store.h"
#include "utils/display_text.h"

#include <QPointer>

#include <memory>

namespace mirel {
namespace {

// The token is kept protected at rest; every reader goes through UserService so a login or
// logout takes effect with the next request.
const StoredValue<QString>& tokenValue() {
  static const StoredValue<QString> value(keys::kToken, QString(), Protection::perUser);
  return value;
}

}  // namespace

UserService::UserService(std::function<void()> showLogin, QObject* parent)
    : QObject(parent), showLogin_(std::move(showLogin)) {}

UserService& UserService::to() {
  if (!ServiceLocator::has<UserService>()) {
    // Nothing bound yet (a test or a tool without GlobalBinding): the same lazy factory.
    ServiceLocator::putFactory<UserService>([] { return std::make_unique<UserService>(); });
  }
  return *ServiceLocator::find<UserService>();
}

QString UserService::token() const {
  if (!plainToken_) {
    // A stored token with a control character (a damaged or planted file) is no session: it
    // could only ever reach the service as a split request.
    QString stored = tokenValue().get();
    plainToken_ = hasControlCharacter(stored) ? QString() : std::move(stored);
  }
  return *plainToken_;
}

void UserService::setToken(const QString& token) {
  // Login refuses such a token before it gets here; nothing of it is ever stored.
  if (hasControlCharacter(token)) return;
  tokenValue().set(token);
  plainToken_ = token;
  // Only a login hands a token over, and the service has just accepted it.
  accountConfirmed_ = !token.isEmpty();
}

bool UserService::gotToken() const { return !token().isEmpty(); }

void UserService::setUsername(const QString& name) {
  if (name == username_) return;
  username_ = name;
  emit usernameChanged(username_);
}

void UserService::getMyAccount(QObject* context, std::function<void(bool)> done) {
  checkAccount(context, false, [done = std::move(done)](SessionCheck check) {
    if (done) done(check == SessionCheck::confirmed);
  });
}

void UserService::checkAccount(QObject* context, bool quiet, std::function<void(SessionCheck)> done) {
  if (!gotToken()) {
    // No session to confirm: answer without touching the network.
    if (done) done(SessionCheck::refused);
    return;
  }
  QPointer<UserService> self(this);
  api::accountInfo(context, quiet, [self, done = std::move(done)](api::AccountAnswer answer) {
    if (!answer.username) {
      if (done)
        done(answer.failure == ApiFailure::refused ? SessionCheck::refused : SessionCheck::unreachable);
      return;
    }
    if (self) {
      self->accountConfirmed_ = true;
      self->setUsername(*answer.username);
    }
    if (done) done(SessionCheck::confirmed);
  });
}

void UserService::endExpiredSession(std::function<void()> done) {
  // The number typed at this run's login; for a session of an earlier run the account name,
  // when it has the form of a mobile number (the service names accounts by their number).
  QString phone = loginPhone_;
  if (phone.isEmpty() && isMobileNumberForm(username_)) phone = username_;
  keptPhone_ = phone;  // before logout opens the login page
  logout(std::move(done));
}

bool UserService::isMobileNumberForm(const QString& text) {
  if (text.size() != 11 || !text.startsWith(QLatin1Char('1'))) return false;
  for (QChar c : text)
    if (c < QLatin1Char('0') || c > QLatin1Char('9')) return false;
  return true;
}

void UserService::logout(std::function<void()> done) {
  QPointer<UserService> self(this);
  auto finish = [self, showLogin = showLogin_, done = std::move(done)]() {
    if (auto* teardown = ServiceLocator::find<ConnectionTeardown>()) teardown->clearCurrentLine();
    KeyValueStore::instance().write(keys::kLastConnectedLine, nlohmann::json::object());
    if (self) self->setToken(QString());
    if (showLogin) showLogin();
    if (auto* owner = ServiceLocator::find<SelectedLineOwner>()) owner->clearLine();
    if (done) done();
  };
  if (auto* teardown = ServiceLocator::find<ConnectionTeardown>()) {
    // Whatever the disconnect reports, the session ends afterwards; a second completion
    // from a misbehaving teardown must not log out twice.
    auto once = std::make_shared<bool>(false);
    teardown->disconnectVpn([once, finish = std::move(finish)]() mutable {
      if (*once) return;
      *once = true;
      finish();
    });
  } else {
    finish();
  }
}

}  // namespace mirel
