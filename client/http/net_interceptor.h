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

// Takes the elements of the answer's list (the envelope's "data" list, or a body that is a bare
// list) one by one while the body is parsed, so that a long list is never held whole as a JSON
// document. Only object elements come here; anything else stays in the response's data.
// Runs on whichever thread reads the answer.
class ListReader {
 public:
  virtual ~ListReader() = default;
  // A list begins; elements of an earlier list (a repeated "data" key) no longer count.
  virtual void start() = 0;
  virtual void element(nlohmann::json&& element) = 0;
};

// What an answer of status 200 to 299 means, worked out without touching the interface, so
// that it may run on a worker thread: the response, and whether the user is to be told.
struct ReadResponse {
  ApiResponse response;
  bool tell = false;
  std::optional<std::string> tellMessage;  // the toast's text; none: the network text
};

class NetInterceptor {
 public:
  // The headers of a request, in the order they are sent; computed afresh every time from
  // the session token and the device service.
  [[nodiscard]] static QList<QPair<QByteArray, QByteArray>> requestHeaders();

  // A complete answer with a status of 200 to 299 (without a toast when `quiet`).
  [[nodiscard]] static ApiResponse onResponse(int status, const QByteArray& reasonPhrase,
                                              const QByteArray& body, const QString& uri, bool quiet = false);
  // The same without the toast: safe on any thread. With a `list` reader, the list's object
  // elements go to it instead of into the response's data (which keeps the rest of the list).
  [[nodiscard]] static ReadResponse readResponse(int status, const QByteArray& reasonPhrase,
                                                 const QByteArray& body, ListReader* list = nullptr);
  // Tells the user what readResponse() found (only logs it when `quiet`), and hands back the response.
  [[nodiscard]] static ApiResponse tell(ReadResponse read, const QString& uri, bool quiet = false);
  // Any failure: `body` is the error answer's body, or nullopt when there was no answer;
  // `status` is the answer's status (0 without one). Without a toast when `quiet`.
  [[nodiscard]] static ApiResponse onError(const std::optional<QByteArray>& body, const QString& uri,
                                           int status = 0, bool quiet = false);
};

class ErrorHandler {
 public:
  // Logs the failure and shows one warning toast with the message or the network text
  // (logs only, when `quiet`).
  static void handle(const std::optional<std::string>& message, const QString& uri, bool quiet = false);
};

// Parses a body as JSON; nullopt when it is not JSON (or nests too deep to handle safely).
// With a `list` reader, see ListReader.
[[nodiscard]] std::optional<nlohmann::json> parseJsonBody(const QByteArray& body, ListReader* list = nullptr);

}  // namespace mirel::http
