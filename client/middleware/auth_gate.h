#pragma once
// The login gate: before a guarded route opens it asks whether a session token exists and
// sends a user without one to "/login" instead. Qt Core only.
#include <QString>

#include <functional>

namespace mirel {

class AuthGate {
 public:
  // Answers whether a session token is stored. Start-up installs the session service's
  // check; with none installed nobody counts as logged in.
  using TokenCheck = std::function<bool()>;
  static void setTokenCheck(TokenCheck check);

  // The route that opens when `requested` is asked for: itself when unguarded or when a
  // token exists, else "/login".
  [[nodiscard]] static QString resolve(const QString& requested, bool guarded);
};

}  // namespace mirel
