/*
 * Sends guarded routes to the login route unless the installed check reports a token; the check
 * runs afresh on each guarded request.
 */
#include "middleware/auth_gate.h"

#include "routes/route_names.h"

namespace mirel {
namespace {
AuthGate::TokenCheck& check() {
  static AuthGate::TokenCheck c;
  return c;
}
}  // namespace

void AuthGate::setTokenCheck(TokenCheck c) { check() = std::move(c); }

QString AuthGate::resolve(const QString& requested, bool guarded) {
  if (!guarded) return requested;
  const bool gotToken = check() && check()();
  return gotToken ? requested : routes::kLogin;
}

}  // namespace mirel
