#pragma once
// The session and device values every request carries. The interceptor asks its provider for
// them afresh for each request, so a login or logout shows in the next request; the program
// hands in a provider over the services that know them (the HTTP client knows no service).
#include <QString>

#include <functional>

namespace mirel::http {

struct HeaderValues {
  QString token;  // empty: no session
  QString deviceId;
  QString deviceType;
  QString appVersion;
  QString channel;
  QString promotionLink;
};

using HeaderValueProvider = std::function<HeaderValues()>;

}  // namespace mirel::http
