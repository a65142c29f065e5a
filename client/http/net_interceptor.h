#pragma once
// What every request and response passes through: the session and device headers on the
// way out, the envelope and the failure rules on the way back.
#include "http/api_response.h"
#include "http/body_stream.h"
#include "http/header_values.h"

#include <QByteArray>
#include <QList>
#include <QPair>
#include <QString>

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>

namespace mirel::http {

inline constexpr const char* kNetworkFailureText = "网络不给力，请稍后再试";

// One member of a list element, as the parser meets it.
struct ListMember {
  enum class Kind { null, boolean, integer, unsignedInteger, real, text, nested };
  Kind kind = Kind::null;
  std::int64_t integer = 0;
  std::uint64_t unsignedInteger = 0;
  const std::string* text = nullptr;  // Kind::text only
};

// Takes the object elements of the answer's list (the envelope's "data" list, or a body that is
// a bare list) member by member while the body is parsed, so that a long list is never built
// as a JSON document: no element becomes a document of its own either. A member whose value is
// an object or a list comes as Kind::nested, its content skipped. Anything in the list that is
// not an object stays in the response's data. Runs on whichever thread reads the answer.
class ListReader {
 public:
  virtual ~ListReader() = default;
  // A list begins; elements of an earlier list (a repeated "data" key) no longer count.
  virtual void start() = 0;
  // An object element begins; then come its members in the body's order (a key given twice
  // comes twice: the last counts, as in a document), then its end.
  virtual void beginElement() = 0;
  virtual void member(const std::string& key, const ListMember& value) = 0;
  virtual void endElement() = 0;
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
  // The headers of a request, in the order they are sent, from the provider's values of the
  // moment.
  [[nodiscard]] static QList<QPair<QByteArray, QByteArray>> requestHeaders(const HeaderValues& values);

  // A complete answer with a status of 200 to 299 (without a toast when `quiet`).
  [[nodiscard]] static ApiResponse onResponse(int status, const QByteArray& reasonPhrase,
                                              const QByteArray& body, const QString& uri, bool quiet = false);
  // The same without the toast: safe on any thread. With a `list` reader, the list's object
  // elements go to it instead of into the response's data (which keeps the rest of the list).
  [[nodiscard]] static ReadResponse readResponse(int status, const QByteArray& reasonPhrase,
                                                 const QByteArray& body, ListReader* list = nullptr);
  // The same with the body parsed already (nullopt: not JSON). Without the `body` itself (a
  // streamed one), a body that is not JSON is given as an empty text.
  [[nodiscard]] static ReadResponse readParsed(int status, const QByteArray& reasonPhrase,
                                               std::optional<nlohmann::json> parsed, const QByteArray* body);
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

// The same for a body that arrives through `stream`, parsed as it comes (on the thread that
// calls this, which waits for the pieces): what parseJsonBody gives, and whether the stream
// held a whole body (when not, the result means nothing).
struct StreamedParse {
  std::optional<nlohmann::json> parsed;
  bool whole = false;
};
[[nodiscard]] StreamedParse parseJsonStream(BodyStream& stream, ListReader& list, std::chrono::milliseconds patience);

}  // namespace mirel::http
