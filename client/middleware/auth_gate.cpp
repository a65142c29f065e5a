#include "middleware/auth_gate.h"

#include "routes/route_names.h"

namespace mirel {

QString AuthGate::resolve(const QString& requested, bool guarded) const {
  if (!guarded) return requested;
  const bool gotToken = check_ && check_();
  return gotToken ? requested : routes::kLogin;
}

}  // namespace mirel
