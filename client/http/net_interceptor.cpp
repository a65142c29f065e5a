#include "http/net_interceptor.h"

#include "services/device_service.h"
#include "services/user_service.h"
#include "utils/display_text.h"
#include "utils/log_file.h"
#include "utils/logger.h"
#include "utils/toast_loading_util.h"

namespace mirel::http {
namespace {

// nlohmann's parser keeps its own stack, but deep values are walked recursively by
// whoever reads them later; a service never nests this deep, so such a body is not JSON.
constexpr int kMaxJsonDepth = 256;

bool nestsTooDeep(const QByteArray& body) {
  int depth = 0;
  bool inString = false;
  bool escaped = false;
  for (char c : body) {
    if (inString) {
      if (escaped) escaped = false;
      else if (c == '\\') escaped = true;
      else if (c == '"') inString = false;
      continue;
    }
    if (c == '"') inString = true;
    else if (c == '[' || c == '{') {
      if (++depth > kMaxJsonDepth) return true;
    } else if (c == ']' || c == '}') {
      --depth;
    }
  }
  return false;
}

// The envelope's text members count only when they are strings.
std::optional<std::string> stringMember(const nlohmann::json& object, const char* key) {
  auto it = object.find(key);
  if (it == object.end() || !it->is_string()) return std::nullopt;
  return it->get<std::string>();
}

}  // namespace

std::optional<nlohmann::json> parseJsonBody(const QByteArray& body, ListReader* list) {
  if (nestsTooDeep(body)) return std::nullopt;
  if (!list) {
    nlohmann::json value = nlohmann::json::parse(body.constBegin(), body.constEnd(), nullptr, false);
    if (value.is_discarded()) return std::nullopt;
    return value;
  }
  // The list's elements are handed over as each one ends and dropped from the document.
  // Depths as the parser reports them: the body is 0; an envelope's keys and its "data" list
  // are 1 and the list's elements 2; a bare list's elements are 1.
  using Event = nlohmann::json::parse_event_t;
  enum class Top { unknown, object, array } top = Top::unknown;
  bool inDataList = false;
  bool dataKey = false;
  auto callback = [&](int depth, Event event, nlohmann::json& parsed) {
    switch (event) {
      case Event::object_start:
        if (depth == 0) top = Top::object;
        break;
      case Event::array_start:
        if (depth == 0) {
          top = Top::array;
          list->start();
        } else if (depth == 1 && top == Top::object && dataKey) {
          inDataList = true;
          list->start();
        }
        break;
      case Event::key:
        if (depth == 1 && top == Top::object) {
          dataKey = parsed.is_string() && parsed.get_ref<const std::string&>() == "data";
          inDataList = false;
        }
        break;
      case Event::array_end:
        if (depth == 1) inDataList = false;
        break;
      case Event::object_end:
        if ((top == Top::array && depth == 1) || (top == Top::object && inDataList && depth == 2)) {
          list->element(std::move(parsed));
          return false;
        }
        break;
      case Event::value:
        break;
    }
    return true;
  };
  nlohmann::json value = nlohmann::json::parse(body.constBegin(), body.constEnd(), callback, false);
  if (value.is_discarded()) {
    list->start();  // a body that is not JSON has no list
    return std::nullopt;
  }
  return value;
}

QList<QPair<QByteArray, QByteArray>> NetInterceptor::requestHeaders() {
  QList<QPair<QByteArray, QByteArray>> headers;
  // A value with a control character is never sent: a line break in it would end the header
  // (or the request) and let the rest pass as headers or requests of its own. The value is
  // not logged; it may be a credential.
  auto add = [&headers](const char* name, const QString& value) {
    if (hasControlCharacter(value)) {
      log.warning(QStringLiteral("HTTP header %1 left out: its value holds a control character")
                      .arg(QString::fromLatin1(name)));
      return false;
    }
    headers.append({QByteArray(name), value.toUtf8()});
    return true;
  };
  const QString token = UserService::to().token();
  // A session restored from the store was never seen by the login: hidden from here on.
  LogScrubber::hide(token);
  if (!token.isEmpty() && !hasControlCharacter(token)) {
    add("Cookie", QStringLiteral("W_TOKEN=") + token);
    add("token", token);
  }
  DeviceService& device = DeviceService::to();
  add("deviceId", device.deviceId());
  add("deviceType", device.deviceType());
  add("AppVersion", device.packageVersion());
  add("channel", device.platformName());
  add("promotion_link", device.promotionLink());
  return headers;
}

ApiResponse NetInterceptor::onResponse(int status, const QByteArray& reasonPhrase, const QByteArray& body,
                                       const QString& uri, bool quiet) {
  return tell(readResponse(status, reasonPhrase, body), uri, quiet);
}

ReadResponse NetInterceptor::readResponse(int status, const QByteArray& reasonPhrase, const QByteArray& body,
                                          ListReader* list) {
  ReadResponse read;
  ApiResponse& response = read.response;
  std::optional<nlohmann::json> parsed = parseJsonBody(body, list);
  if (parsed && parsed->is_object()) {
    auto data = parsed->find("data");
    if (data != parsed->end()) response.data = std::move(*data);
    response.message = stringMember(*parsed, "message");
    if (response.data.is_null()) {
      // The service itself said no (an ended session among other things).
      response.failure = ApiFailure::refused;
      read.tell = true;
      read.tellMessage = response.message;
    }
    return read;
  }
  // Not an envelope: the caller gets the body itself (parsed when it is JSON, else its text).
  response.data = parsed ? std::move(*parsed) : nlohmann::json(QString::fromUtf8(body).toStdString());
  if (status != 200) {
    read.tell = true;
    if (!reasonPhrase.isEmpty()) read.tellMessage = reasonPhrase.toStdString();
  } else if (response.data.is_null()) {
    // A bare JSON null is a failed call like any other, and a failed call is always told.
    // It is no envelope, so no refusal of the service's either.
    response.failure = ApiFailure::unreachable;
    read.tell = true;
  }
  return read;
}

ApiResponse NetInterceptor::tell(ReadResponse read, const QString& uri, bool quiet) {
  if (read.tell) ErrorHandler::handle(read.tellMessage, uri, quiet);
  return std::move(read.response);
}

ApiResponse NetInterceptor::onError(const std::optional<QByteArray>& body, const QString& uri, int status,
                                    bool quiet) {
  ApiResponse response;
  // Only "not allowed" is the service's word on the session; anything else (a gateway's 502, a
  // captive portal's redirect, no answer at all) says nothing about it.
  response.failure = status == 401 || status == 403 ? ApiFailure::refused : ApiFailure::unreachable;
  if (body) {
    std::optional<nlohmann::json> parsed = parseJsonBody(*body);
    if (parsed && parsed->is_object()) {
      response.message = stringMember(*parsed, "message");
      if (!response.message) response.message = stringMember(*parsed, "error");
    }
  }
  ErrorHandler::handle(response.message, uri, quiet);
  return response;
}

void ErrorHandler::handle(const std::optional<std::string>& message, const QString& uri, bool quiet) {
  // The service's text is shown as one line with its control characters taken out.
  const QString text = message ? display::line(QString::fromStdString(*message)) : QString();
  log.error(QStringLiteral("HTTP response message[") + uri + QStringLiteral("]: ") + (message ? text : QStringLiteral("null")));
  if (quiet) return;
  // An empty message would be an empty toast: the user is told nothing. Say what we know.
  ToastLoadingUtil::showToast(text.isEmpty() ? QString::fromUtf8(kNetworkFailureText) : text, ToastType::warn);
}

}  // namespace mirel::http
