#pragma once
// The request headers' values from the user session and the device service, for the HTTP
// client's provider.
#include "http/header_values.h"

namespace mirel {

class DeviceService;
class UserService;

// Reads the session and the device as they are at each call.
[[nodiscard]] http::HeaderValues sessionHeaderValues(const UserService& user, DeviceService& device);

// A provider over the application's services, looked up at each request (the device service
// is registered by the splash, after the client exists).
[[nodiscard]] http::HeaderValueProvider applicationHeaderValues();

}  // namespace mirel
