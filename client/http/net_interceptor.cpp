#include "http/net_interceptor.h"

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

namespace {

// Builds the document of the body but for the object elements of its list, which go to the
// reader member by member. Depths count the containers open: the body's own is 1; an
// envelope's "data" list is 2, so its elements start at depth 2, a bare list's at 1.
class ListSax {
 public:
  using json = nlohmann::json;
  ListSax(json& root, ListReader& list) : _dom(root, false), _list(list) {}

  bool null() { return _inElement ? memberValue({ListMember::Kind::null}) : _dom.null(); }
  bool boolean(bool value) {
    return _inElement ? memberValue({ListMember::Kind::boolean}) : _dom.boolean(value);
  }
  bool number_integer(json::number_integer_t value) {
    if (!_inElement) return _dom.number_integer(value);
    ListMember member{ListMember::Kind::integer};
    member.integer = value;
    return memberValue(member);
  }
  bool number_unsigned(json::number_unsigned_t value) {
    if (!_inElement) return _dom.number_unsigned(value);
    ListMember member{ListMember::Kind::unsignedInteger};
    member.unsignedInteger = value;
    return memberValue(member);
  }
  bool number_float(json::number_float_t value, const json::string_t& text) {
    return _inElement ? memberValue({ListMember::Kind::real}) : _dom.number_float(value, text);
  }
  bool string(json::string_t& value) {
    if (!_inElement) return _dom.string(value);
    ListMember member{ListMember::Kind::text};
    member.text = &value;
    return memberValue(member);
  }
  bool binary(json::binary_t& value) { return _inElement ? memberValue({ListMember::Kind::nested}) : _dom.binary(value); }
  bool start_object(std::size_t size) {
    if (tooDeep()) return false;
    if (_inElement) return openNested();
    if (_listDepth > 0 && _depth == _listDepth) {
      _inElement = true;
      ++_depth;
      _list.beginElement();
      return true;
    }
    if (_depth == 0) _top = Top::object;
    ++_depth;
    return _dom.start_object(size);
  }
  bool end_object() {
    if (_inElement) {
      if (_skip > 0) {
        --_skip;
        return true;
      }
      _inElement = false;
      --_depth;
      _list.endElement();
      return true;
    }
    --_depth;
    return _dom.end_object();
  }
  bool start_array(std::size_t size) {
    if (tooDeep()) return false;
    if (_inElement) return openNested();
    const bool list = _depth == 0 || (_depth == 1 && _top == Top::object && _dataKey);
    if (_depth == 0) _top = Top::array;
    ++_depth;
    if (list) {
      _listDepth = _depth;
      _list.start();
    }
    return _dom.start_array(size);
  }
  bool end_array() {
    if (_inElement) {
      --_skip;  // only a nested list can end inside an element
      return true;
    }
    if (_depth == _listDepth) _listDepth = 0;
    --_depth;
    return _dom.end_array();
  }
  bool key(json::string_t& key) {
    if (_inElement) {
      if (_skip == 0) _key.swap(key);
      return true;
    }
    if (_depth == 1 && _top == Top::object) _dataKey = key == "data";
    return _dom.key(key);
  }
  template <class Exception>
  bool parse_error(std::size_t, const std::string&, const Exception&) {
    _failed = true;
    return false;
  }
  [[nodiscard]] bool failed() const { return _failed; }

 private:
  enum class Top { unknown, object, array };

  // A body that nests too deep is no JSON (as the scan before parsing says of a whole body).
  bool tooDeep() {
    if (_depth + _skip < kMaxJsonDepth) return false;
    _failed = true;
    return true;
  }

  // A member's value at the element's own level goes to the reader; deeper ones are skipped.
  bool memberValue(const ListMember& member) {
    if (_skip == 0) _list.member(_key, member);
    return true;
  }
  bool openNested() {
    if (_skip == 0) _list.member(_key, {ListMember::Kind::nested});
    ++_skip;
    return true;
  }

  nlohmann::detail::json_sax_dom_parser<json> _dom;
  ListReader& _list;
  Top _top = Top::unknown;
  int _depth = 0;
  int _listDepth = 0;  // the depth of the list whose object elements go to the reader; 0: none
  bool _dataKey = false;
  bool _inElement = false;
  int _skip = 0;  // containers open inside the element's member being skipped
  std::string _key;
  bool _failed = false;
};

}  // namespace

namespace {

template <class Iterator>
std::optional<nlohmann::json> parseList(Iterator first, Iterator last, ListReader& list) {
  nlohmann::json value;
  ListSax sax(value, list);
  const bool parsed = nlohmann::json::sax_parse(std::move(first), std::move(last), &sax);
  if (!parsed || sax.failed()) {
    list.start();  // a body that is not JSON has no list
    return std::nullopt;
  }
  return value;
}

}  // namespace

std::optional<nlohmann::json> parseJsonBody(const QByteArray& body, ListReader* list) {
  // The list's parser counts its own depth as it goes.
  if (list) return parseList(body.constBegin(), body.constEnd(), *list);
  if (nestsTooDeep(body)) return std::nullopt;
  nlohmann::json value = nlohmann::json::parse(body.constBegin(), body.constEnd(), nullptr, false);
  if (value.is_discarded()) return std::nullopt;
  return value;
}

StreamedParse parseJsonStream(BodyStream& stream, ListReader& list, std::chrono::milliseconds patience) {
  StreamedParse result;
  result.parsed = parseList(BodyStreamIterator(stream, patience), BodyStreamIterator(), list);
  // The parser stops at the first fault: what is left is drained, so the whole body is known.
  QByteArray rest;
  while (stream.next(rest, patience)) rest = QByteArray();
  result.whole = stream.whole();
  return result;
}

QList<QPair<QByteArray, QByteArray>> NetInterceptor::requestHeaders(const HeaderValues& values) {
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
  const QString& token = values.token;
  // A session restored from the store was never seen by the login: hidden from here on.
  LogScrubber::hide(token);
  if (!token.isEmpty() && !hasControlCharacter(token)) {
    add("Cookie", QStringLiteral("W_TOKEN=") + token);
    add("token", token);
  }
  add("deviceId", values.deviceId);
  add("deviceType", values.deviceType);
  add("AppVersion", values.appVersion);
  add("channel", values.channel);
  add("promotion_link", values.promotionLink);
  return headers;
}

ApiResponse NetInterceptor::onResponse(int status, const QByteArray& reasonPhrase, const QByteArray& body,
                                       const QString& uri, bool quiet) {
  return tell(readResponse(status, reasonPhrase, body), uri, quiet);
}

ReadResponse NetInterceptor::readResponse(int status, const QByteArray& reasonPhrase, const QByteArray& body,
                                          ListReader* list) {
  return readParsed(status, reasonPhrase, parseJsonBody(body, list), &body);
}

ReadResponse NetInterceptor::readParsed(int status, const QByteArray& reasonPhrase, std::optional<nlohmann::json> parsed,
                                        const QByteArray* body) {
  ReadResponse read;
  ApiResponse& response = read.response;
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
  response.data = parsed ? std::move(*parsed) : nlohmann::json(body ? QString::fromUtf8(*body).toStdString() : std::string());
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
