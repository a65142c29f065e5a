#include "http/api.h"

#include "http/http_client.h"
#include "http/net_interceptor.h"
#include "utils/display_text.h"
#include "utils/log_file.h"
#include "utils/logger.h"

#include <utility>

namespace mirel::api {
namespace {

using nlohmann::json;
using nlohmann::ordered_json;

// An absent key, a value of another type and data that is no object all give nullopt, but an empty
// string is kept: {"region": ""} gives "" and {"region": 5} gives nullopt. The type is tested
// first because get<std::string>() throws on any other type.
std::optional<QString> stringAt(const json& data, const char* key) {
  if (!data.is_object()) return std::nullopt;
  auto it = data.find(key);
  if (it == data.end() || !it->is_string()) return std::nullopt;
  return QString::fromStdString(it->get<std::string>());
}

// Only a JSON true counts: the string "true", 1 or an object are all "no".
bool isJsonTrue(const json& data) { return data.is_boolean() && data.get<bool>(); }

std::optional<LoginData> loginDataOf(const ApiResponse& response, const QString& path) {
  if (ExResponse::isNotOk(response)) return std::nullopt;
  std::optional<QString> token = stringAt(response.data, "token");
  std::optional<QString> username = stringAt(response.data, "username");
  if (!token || token->isEmpty() || !username) return std::nullopt;
  LogScrubber::hide(*token);
  if (hasControlCharacter(*token)) {
    // It would travel in the "Cookie" and "token" headers, where a line break splits the
    // request: such a login is refused like any failed call, and nothing is kept.
    http::ErrorHandler::handle(std::nullopt, path);
    return std::nullopt;
  }
  return LoginData{*token, *username};
}

http::HttpClient& client() { return http::HttpClient::instance(); }

QString promotionLink() { return client().headerValues().promotionLink; }

}  // namespace

// The completion is called without a test, so `done` must hold a function.
void sendSmsCode(QObject* context, const QString& phone, std::function<void(bool)> done) {
  // ordered_json writes members in the order they are set, here phone and then templateCode.
  ordered_json body;
  body["phone"] = phone.toStdString();
  body["templateCode"] = 1;
  client().post(context, QStringLiteral("/customer/mirel/send/sms"), std::move(body),
                [done = std::move(done)](const ApiResponse& r) { done(!ExResponse::isNotOk(r)); });
}

void loginBySms(QObject* context, const QString& phone, const QString& code,
                std::function<void(std::optional<LoginData>)> done) {
  LogScrubber::hide(code);
  ordered_json body;
  body["username"] = phone.toStdString();
  body["code"] = code.toStdString();
  body["promotionLink"] = promotionLink().toStdString();
  const QString path = QStringLiteral("/customer/mirel/loginC-code");
  client().post(context, path, std::move(body),
                [done = std::move(done), path](const ApiResponse& r) { done(loginDataOf(r, path)); });
}

void loginByPassword(QObject* context, const QString& phone, const QString& password,
                     std::function<void(std::optional<LoginData>)> done) {
  LogScrubber::hide(password);
  ordered_json body;
  body["username"] = phone.toStdString();
  body["password"] = password.toStdString();
  const QString path = QStringLiteral("/customer/mirel/loginC");
  client().post(context, path, std::move(body),
                [done = std::move(done), path](const ApiResponse& r) { done(loginDataOf(r, path)); });
}

void loginInfo(QObject* context, std::function<void(std::optional<QString>)> done) {
  accountInfo(context, false, [done = std::move(done)](AccountAnswer answer) { done(std::move(answer.username)); });
}

void accountInfo(QObject* context, bool quiet, std::function<void(AccountAnswer)> done) {
  http::RequestOptions options;
  options.quiet = quiet;
  client().get(
      context, QStringLiteral("/customer/mirel/loginInfo"), {},
      [done = std::move(done)](const ApiResponse& r) {
        if (ExResponse::isNotOk(r)) return done(AccountAnswer{std::nullopt, r.failure});
        // A confirmed session whose name is absent, null or not text shows as "".
        done(AccountAnswer{stringAt(r.data, "username").value_or(QString()), ApiFailure::none});
      },
      std::move(options));
}

void realName(QObject* context, std::function<void(bool)> done) {
  realName(context, FlagDone([done = std::move(done)](bool verified, ApiFailure) { done(verified); }));
}

void realName(QObject* context, FlagDone done) {
  client().get(context, QStringLiteral("/customer/realName"), {},
               [done = std::move(done)](const ApiResponse& r) { done(isJsonTrue(r.data), r.failure); });
}

void checkLineIp(QObject* context, const QString& feature, std::function<void(bool)> done) {
  checkLineIp(context, feature, FlagDone([done = std::move(done)](bool usable, ApiFailure) { done(usable); }));
}

void checkLineIp(QObject* context, const QString& feature, FlagDone done) {
  client().get(context, QStringLiteral("/accelerate/mirel/check-ip"), {{QStringLiteral("feature"), feature}},
               [done = std::move(done)](const ApiResponse& r) { done(isJsonTrue(r.data), r.failure); });
}

void publicIp(QObject* context, std::function<void(std::optional<QString>)> done) {
  client().get(context, QStringLiteral("/local/mirel/ip"), {},
               [done = std::move(done)](const ApiResponse& r) { done(stringAt(r.data, "ipAddress")); });
}

// requestUrl() percent-encodes the value, so an address such as "::1" becomes "%3A%3A1" in the
// query.
void ipRegion(QObject* context, const QString& ip, std::function<void(std::optional<QString>)> done) {
  client().get(context, QStringLiteral("/local/mirel/region"), {{QStringLiteral("ip"), ip}},
               [done = std::move(done)](const ApiResponse& r) { done(stringAt(r.data, "region")); });
}

void checkOverseas(QObject* context, std::function<void(bool)> done) {
  client().get(context, QStringLiteral("/local/check-ip"), {},
               [done = std::move(done)](const ApiResponse& r) { done(isJsonTrue(r.data)); });
}

void reportStart(QObject* context, int proxyType, const QString& feature,
                 std::function<void(std::optional<nlohmann::json>)> done) {
  ordered_json body;
  body["proxyType"] = proxyType;
  body["feature"] = feature.toStdString();
  client().post(context, QStringLiteral("/accelerate/other/start"), std::move(body),
                [done = std::move(done)](const ApiResponse& r) {
                  // Null, a list or bare text gives nullopt. An empty object passes, so the
                  // receiver still has to check for the members it reads.
                  if (!r.data.is_object()) return done(std::nullopt);
                  done(r.data);
                });
}

void checkVersion(QObject* context, const QString& currentVersion,
                  std::function<void(std::optional<VersionInfo>)> done) {
  ordered_json body;
  body["channelLink"] = promotionLink().toStdString();
  body["currentVersion"] = currentVersion.toStdString();
  client().post(context, QStringLiteral("/version/checkVersion"), std::move(body),
                [done = std::move(done)](const ApiResponse& r) {
                  if (!r.data.is_object()) return done(std::nullopt);
                  const json& d = r.data;
                  auto version = d.find("version");
                  // Only a version of the wrong type rejects the whole answer: {"version": 12}
                  // gives nullopt, while {"version": null} or no version at all gives a
                  // VersionInfo whose version is unset.
                  if (version != d.end() && !version->is_null() && !version->is_string()) return done(std::nullopt);
                  VersionInfo info;
                  if (version != d.end() && version->is_string())
                    info.version = QString::fromStdString(version->get<std::string>());
                  auto force = d.find("forceUpdate");
                  // The remaining members are read leniently: a missing or mistyped one falls back
                  // to false or "" and does not reject the answer.
                  info.forceUpdate = force != d.end() && isJsonTrue(*force);
                  info.updateContent = stringAt(d, "updateContent").value_or(QString());
                  info.updateUrl = stringAt(d, "updateUrl").value_or(QString());
                  done(std::move(info));
                });
}

namespace {

// Decodes the list's elements into line records as the parser meets their members (worker
// thread): no element is built as a JSON document.
class LineListReader final : public http::ListReader {
 public:
  void start() override {
    lines.clear();
    rejected.reset();
  }
  void beginElement() override { _record.begin(); }
  void member(const std::string& key, const http::ListMember& value) override {
    if (rejected) return;
    using Kind = http::ListMember::Kind;
    switch (value.kind) {
      case Kind::null: _record.null(key); break;
      case Kind::integer: _record.integer(key, value.integer); break;
      case Kind::unsignedInteger: _record.unsignedInteger(key, value.unsignedInteger); break;
      case Kind::text: _record.text(key, *value.text); break;
      case Kind::boolean:
      case Kind::real:
      case Kind::nested: _record.other(key); break;
    }
  }
  void endElement() override {
    if (rejected) return;
    if (LinePtr line = _record.finish()) {
      lines.push_back(std::move(line));
    } else {
      rejected = lines.size();
    }
  }

  LineList lines;
  std::optional<qsizetype> rejected;  // the index of the first element that is not a line record

 private:
  TextPool _texts;  // the list's records share their equal texts
  LineBuilder _record{&_texts};
};

// All or nothing: the records, or nullopt (logged) when the answer is not a list of them.
std::optional<LineList> linesOf(const ApiResponse& r, LineListReader& reader) {
  // A failure is logged by the client; an answer that is not a list of records is not.
  if (!r.data.is_array()) {
    if (!r.data.is_null()) log.error(QStringLiteral("line list rejected: data is not a list"));
    return std::nullopt;
  }
  if (reader.rejected) {
    log.error(QStringLiteral("line list rejected: element %1 is not a line record").arg(*reader.rejected));
    return std::nullopt;
  }
  // What the reader did not take (numbers, strings, lists among the records) is no record.
  if (!r.data.empty()) {
    log.error(QStringLiteral("line list rejected: an element is not a line record"));
    return std::nullopt;
  }
  return std::move(reader.lines);
}

}  // namespace

std::optional<LineList> readLineList(const QByteArray& body) {
  LineListReader reader;
  http::ReadResponse read = http::NetInterceptor::readResponse(200, QByteArrayLiteral("OK"), body, &reader);
  return linesOf(read.response, reader);
}

std::optional<LineList> readLineList(http::BodyStream& stream) {
  LineListReader reader;
  http::StreamedParse parse = http::parseJsonStream(stream, reader, std::chrono::seconds(30));
  if (!parse.whole) return std::nullopt;
  http::ReadResponse read = http::NetInterceptor::readParsed(200, QByteArrayLiteral("OK"), std::move(parse.parsed), nullptr);
  return linesOf(read.response, reader);
}

void purchasedLines(QObject* context, std::function<void(std::optional<LineList>)> done) {
  fetchPurchasedLines(context, [done = std::move(done)](LineFetch fetch) { done(std::move(fetch.lines)); });
}

void fetchPurchasedLines(QObject* context, std::function<void(LineFetch)> done) {
  auto reader = std::make_shared<LineListReader>();
  http::RequestOptions options;
  options.maxBodyBytes = kLineListMaxBodyBytes;
  options.list = reader;
  client().post(
      context, QStringLiteral("/purchasedIp/mirel/list"), std::nullopt,
      [reader, done = std::move(done)](const ApiResponse& r) {
        // A failure is logged by the client and says why; any other refusal is logged here.
        if (r.data.is_null()) return done(LineFetch{std::nullopt, r.failure});
        std::optional<LineList> lines = linesOf(r, *reader);
        done(LineFetch{std::move(lines), ApiFailure::none});
      },
      std::move(options));
}

}  // namespace mirel::api
