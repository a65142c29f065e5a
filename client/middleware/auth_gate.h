#pragma once
// The login gate: before a guarded route opens it asks whether a session token exists and
// sends a user without one to "/login" instead. Qt Core only.
#include <QString>

#include <functional>

namespace mirel {

class AuthGate {
 public:
  // Answers whether a session token is stored (the program hands in the session service's).
  using TokenCheck = std::function<bool()>;

  // Without a check nobody counts as logged in.
  AuthGate() = default;
  explicit AuthGate(TokenCheck check) : check_(std::move(check)) {}

  // The route that opens when `requested` is asked for: itself when unguarded or when a
  // token exists, else "/login".
  [[nodiscard]] QString resolve(const QString& requested, bool guarded) const;

 private:
  TokenCheck check_;
};

}  // namespace mirel
