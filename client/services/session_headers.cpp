#include "services/session_headers.h"

#include "services/device_service.h"
#include "services/user_service.h"

namespace mirel {

http::HeaderValues sessionHeaderValues(const UserService& user, DeviceService& device) {
  http::HeaderValues values;
  values.token = user.token();
  values.deviceId = device.deviceId();
  values.deviceType = device.deviceType();
  values.appVersion = device.packageVersion();
  values.channel = device.platformName();
  values.promotionLink = device.promotionLink();
  return values;
}

http::HeaderValueProvider applicationHeaderValues() {
  return [] { return sessionHeaderValues(UserService::to(), DeviceService::to()); };
}

}  // namespace mirel
