#pragma once
// What every request and response passes through: the session and device headers on the
// way out, the envelope and the failure rules on the way back.
#include "http/api_response.h"

#include <QByteArray>
#include <QList>
#include <QPair>
#include <QString>

#include <optional>
#include <string>

namespace mirel::http {

inline constexpr const char* kNetworkFailureText = "网络不给力，请稍后再试";

class NetInterceptor {
 public:
  // The headers of a request, in the order they are sent; computed afresh every time from
  // the session token and the device service.
  [[nodiscard]] static QList<QPair<QByteArray, QByteArray>> requestHeaders();

  // A complete answer with a status of 200 to 299.
  [[nodiscard]] static ApiResponse onResponse(int status, const QByteArray& reasonPhrase,
                                              const QByteArray& body, const QString& uri);
  // Any failure: `body` is the error answer's body, or nullopt when there was no answer.
  [[nodiscard]] static ApiResponse onError(const std::optional<QByteArray>& body, const QString& uri);
};

class ErrorHandler {
 public:
  // Logs the failure and shows one warning toast with the message or the network text.
  static void handle(const std::optional<std::string>& message, const QString& uri);
};

// Parses a body as JSON; nullopt when it is not JSON (or nests too deep to handle safely).
[[nodiscard]] std::optional<nlohmann::json> parseJsonBody(const QByteArray& body);

}  // namespace mirel::http
