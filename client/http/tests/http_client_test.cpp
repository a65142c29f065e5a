// The shared HTTP client against the stand-in service over real TLS: headers, envelope,
// every failure row with its toast, time-outs, oversized and cut bodies, refused peers.
#include "http/api.h"
#include "http/http_client.h"
#include "http/net_interceptor.h"
#include "http/transport.h"
#include "services/device_service.h"
#include "services/user_service.h"
#include "store/key_value_store.h"
#include "test_support.h"
#include "utils/logger.h"

#include <QRegularExpression>
#include <QSslCertificate>
#include <QHostAddress>
#include <QTcpServer>
#include <QTemporaryDir>
#include <QTest>
#include <QTcpSocket>

namespace mirel::testing {
namespace {

using nlohmann::json;
// The toast text expected when the answer carries no usable wording of its own. Toasts hold
// QString, so the UTF-8 constant is converted once here and shared by the tables and tests below.
const QString kNetText = QString::fromUtf8(http::kNetworkFailureText);

// Counts completions instead of setting a flag, so a missing one (0) and a doubled one (2) both
// differ from the expected 1. If several arrive, the last response is the one kept.
struct CallResult {
  int calls = 0;
  ApiResponse response;
};

// Sends GET /local/check-ip and waits for its completion (plus a moment for extra calls).
std::shared_ptr<CallResult> getCheckIp() {
  // Shared ownership, because the callback holds its own reference: a completion that arrives
  // after the wait below has given up still writes into a living object.
  auto result = std::make_shared<CallResult>();
  // A null context ties the completion to no object's lifetime.
  // CompletionIsDroppedWhenItsContextIsGone covers the other case.
  http::HttpClient::instance().get(nullptr, QStringLiteral("/local/check-ip"), {}, [result](const ApiResponse& r) {
    ++result->calls;
    result->response = r;
  });
  // The result of the wait is not checked here. After a time-out calls is still 0, and the
  // caller's check of the count reports it.
  waitUntil([&] { return result->calls > 0; }, 8000);
  settle(50);
  return result;
}

// at() throws when the record has no headers, which fails the running test instead of letting it
// compare against an empty object.
json headersOf(const json& request) { return request.at("headers"); }

class HttpHeadersTest : public ServiceTest {};

TEST_F(HttpHeadersTest, WithoutTokenNoSessionHeadersButAllDeviceHeaders) {
  // An empty token stands for "logged out": both session headers must then be absent, not present
  // with an empty value.
  UserService::to().setToken(QString());
  auto result = getCheckIp();
  ASSERT_EQ(result->calls, 1);
  const json requests = service().requests();
  // Must be an ASSERT: requests is const, and indexing a const json array past its end is
  // undefined behaviour.
  ASSERT_EQ(requests.size(), 1u);
  const json headers = headersOf(requests[0]);
  EXPECT_FALSE(headers.contains("Cookie"));
  EXPECT_FALSE(headers.contains("token"));
  // at() throws for an absent header, so these lines check presence as well as value.
  EXPECT_EQ(headers.at("deviceId"), DeviceService::to().deviceId().toStdString());
  EXPECT_EQ(headers.at("deviceType"), "WINDOWS");
  EXPECT_EQ(headers.at("AppVersion"), "1.4.2");
  EXPECT_EQ(headers.at("channel"), "Windows");
  EXPECT_EQ(headers.at("promotion_link"), "n6vl64");
  EXPECT_EQ(headers.at("Content-Type"), "application/json");
  EXPECT_TRUE(presenter_.toasts.empty());
}

TEST_F(HttpHeadersTest, WithTokenCookieIsExactlyTheSessionCookie) {
  for (const QString& token : {QStringLiteral("a"), QStringLiteral("tok-3f9a_Z")}) {
    // Clears the record of the previous pass, so that at(0) below is the request sent with the
    // current token.
    service().reset();
    UserService::to().setToken(token);
    auto result = getCheckIp();
    ASSERT_EQ(result->calls, 1);
    const json headers = headersOf(service().requests().at(0));
    // Compares the whole header, so a second cookie or an added attribute would fail: the token
    // "a" must give exactly "W_TOKEN=a".
    EXPECT_EQ(headers.at("Cookie"), "W_TOKEN=" + token.toStdString());
    EXPECT_EQ(headers.at("token"), token.toStdString());
  }
}

// The order is checked on the header list itself, because json objects sort their keys and a
// recorded request cannot show it. Content-Type is not in this list, although the first test sees
// it on the wire.
TEST_F(HttpHeadersTest, HeadersComeInTheirFixedOrderAndFollowTheCurrentToken) {
  auto names = [] {
    QStringList out;
    // headerValues() is called anew for each list, so a token set between two calls of names()
    // must show in the second one.
    for (const auto& [name, value] : http::NetInterceptor::requestHeaders(http::HttpClient::instance().headerValues())) out << QString::fromLatin1(name);
    return out;
  };
  UserService::to().setToken(QStringLiteral("t1"));
  EXPECT_EQ(names(), QStringList({"Cookie", "token", "deviceId", "deviceType", "AppVersion", "channel",
                                  "promotion_link"}));
  UserService::to().setToken(QString());
  EXPECT_EQ(names(), QStringList({"deviceId", "deviceType", "AppVersion", "channel", "promotion_link"}));
}

TEST_F(HttpHeadersTest, FirstRequestOfNewInstallationCarriesNewIdAndRestartKeepsIt) {
  // Precondition: nothing is stored yet. Otherwise the id checked below could be an old one, and
  // the test would say nothing about a new installation.
  ASSERT_EQ(KeyValueStore::instance().read(keys::kDeviceId), std::nullopt);
  ASSERT_EQ(getCheckIp()->calls, 1);
  const std::string first = headersOf(service().requests().at(0)).at("deviceId");
  // A random (version 4) UUID in lower case without braces: the third group starts with 4 and the
  // fourth with 8, 9, a or b. For example, "...-4c1d-9e20-..." fits, while "...-1c1d-9e20-..."
  // does not.
  EXPECT_TRUE(QRegularExpression(QStringLiteral("^[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}$"))
                  .match(QString::fromStdString(first))
                  .hasMatch())
      << first;

  // After the restart the id has to come from what outlives the client. An id made afresh would
  // also match the pattern above, so only the comparison with first can tell them apart.
  restartClient();
  service().reset();
  ASSERT_EQ(getCheckIp()->calls, 1);
  EXPECT_EQ(headersOf(service().requests().at(0)).at("deviceId"), first);
}

// One row of the failure table: what the service answers, what the user and caller see.
struct FailureRow {
  // Becomes the last part of the test's name, so it must be unique within the table and made of
  // letters and digits.
  const char* name;
  json fault;                         // the stand-in's answer for the endpoint
  std::optional<QString> toast;       // the one warning toast, or none
  // A predicate rather than an expected value, so rows with big bodies can check type and length.
  // LargeBodyBelowTheCap expects (2 << 20) - 11 = 2097141 characters: the body less the 11
  // characters of {"data":""}.
  std::function<bool(const json&)> dataIs;
  // Rows that leave this out get 2000. ReceiveTimeout sets 300 against an answer delayed by 1500,
  // so the client gives up first; LargeBodyBelowTheCap allows 8000 so that its transfer can
  // finish.
  int receiveTimeoutMs = 2000;
};

// Names the row in test listings instead of dumping its bytes.
void PrintTo(const FailureRow& row, std::ostream* os) { *os << row.name; }

class HttpFailureTableTest : public ServiceTest, public ::testing::WithParamInterface<FailureRow> {};

auto isNull = [](const json& d) { return d.is_null(); };
// The closure keeps its own copy of expected. json comparison respects types: false, 0 and null
// all differ, so DataFalseIsSuccess cannot pass with null data.
auto equals(json expected) {
  return [expected](const json& d) { return d == expected; };
}
// Balanced, so well-formed JSON, but 100,000 levels deep. Its row expects the body back as a plain
// string of 200,000 characters, which means the client must decline to parse it and treat it like
// any other unparsable text.
std::string deepNesting() { return std::string(100000, '[') + std::string(100000, ']'); }

TEST_P(HttpFailureTableTest, ShowsOneWarnToastOrNoneAndGivesTheDocumentedData) {
  const FailureRow& row = GetParam();
  // Starts from the common test settings so that the receive time-out is the only value a row
  // changes. The settings and the fault must both be in place before the request goes out.
  http::HttpSettings settings = testSettings(service().baseUrl());
  settings.receiveTimeout = std::chrono::milliseconds(row.receiveTimeoutMs);
  http::applySettingsForTests(settings);
  service().fault(QStringLiteral("/local/check-ip"), row.fault);
  auto result = getCheckIp();
  ASSERT_EQ(result->calls, 1) << "exactly one completion";
  // A body can be megabytes long, so a failure prints only the first 200 characters.
  EXPECT_TRUE(row.dataIs(result->response.data)) << result->response.data.dump().substr(0, 200);
  if (row.toast) {
    ASSERT_EQ(presenter_.toasts.size(), 1u);
    EXPECT_EQ(presenter_.toasts[0].text, *row.toast);
    EXPECT_EQ(presenter_.toasts[0].type, ToastType::warn);
  } else {
    // The streamed text is evaluated only when the check fails, that is, when there is at least
    // one toast, so index 0 exists.
    EXPECT_TRUE(presenter_.toasts.empty()) << presenter_.toasts[0].text.toStdString();
  }
}

json raw(int status, const std::string& body, const char* type = "application/json") {
  return json{{"kind", "raw"}, {"status", status}, {"body", body}, {"contentType", type}};
}

// With status 200, an object succeeds if data is present and not null, so false and 0 count as
// success. Otherwise message is the toast, or the network text if message is empty or not a
// string. A body that is no object is itself the data, as text if it does not parse; a bare null
// fails. With other statuses message comes before error: 503 with a null message shows "维护中". 201
// and 202 without an object toast the reason phrase yet still deliver the data. 17 << 20 is one
// MiB above the cap checked in HttpBuildSettingsTest.
INSTANTIATE_TEST_SUITE_P(
    Rows, HttpFailureTableTest,
    ::testing::Values(
        FailureRow{"NullDataWithMessage", raw(200, R"({"data":null,"message":"账号已冻结"})"), "账号已冻结", isNull},
        FailureRow{"NullDataNoMessage", raw(200, R"({"data":null})"), kNetText, isNull},
        FailureRow{"MissingDataWithMessage", raw(200, R"({"message":"请先登录"})"), "请先登录", isNull},
        FailureRow{"MessageNotText", raw(200, R"({"data":null,"message":42})"), kNetText, isNull},
        FailureRow{"DataFalseIsSuccess", raw(200, R"({"data":false,"message":"ok"})"), std::nullopt, equals(false)},
        FailureRow{"DataZeroIsSuccess", raw(200, R"({"data":0})"), std::nullopt, equals(0)},
        FailureRow{"Status401ErrorOnly", raw(401, R"({"error":"未授权"})"), "未授权", isNull},
        FailureRow{"Status407Message", raw(407, R"({"message":"需要代理认证"})"), "需要代理认证", isNull},
        FailureRow{"NullDataEmptyMessage", raw(200, R"({"data":null,"message":""})"), kNetText, isNull},
        FailureRow{"Status500EmptyMessage", raw(500, R"({"message":""})"), kNetText, isNull},
        FailureRow{"Status302WithEnvelope", raw(302, R"({"data":true,"message":"已移动"})"), "已移动", isNull},
        FailureRow{"Status304NoBody", raw(304, ""), kNetText, isNull},
        FailureRow{"Status500MessageWins", raw(500, R"({"message":"服务器繁忙","error":"x"})"), "服务器繁忙", isNull},
        FailureRow{"Status503NullMessageTakesError", raw(503, R"({"message":null,"error":"维护中"})"), "维护中", isNull},
        FailureRow{"Status404EmptyObject", raw(404, "{}"), kNetText, isNull},
        FailureRow{"Status500HtmlBody", raw(500, "<html>oops</html>", "text/html"), kNetText, isNull},
        FailureRow{"Status400Array", raw(400, R"(["message"])"), kNetText, isNull},
        FailureRow{"Status200NotJson", raw(200, "hello", "text/plain"), std::nullopt, equals("hello")},
        FailureRow{"Status200Array", raw(200, "[1,2]"), std::nullopt, equals(json::array({1, 2}))},
        FailureRow{"Status200BareString", raw(200, R"("true")"), std::nullopt, equals("true")},
        FailureRow{"Status200EmptyBody", raw(200, ""), std::nullopt, equals("")},
        FailureRow{"Status200Malformed", raw(200, R"({"data": tru)"), std::nullopt, equals(R"({"data": tru)")},
        FailureRow{"Status200BareNull", raw(200, "null"), kNetText, isNull},
        FailureRow{"Status200DeepNesting", raw(200, deepNesting()), std::nullopt,
                   [](const json& d) { return d.is_string() && d.get<std::string>().size() == 200000; }},
        FailureRow{"Status201NotObjectShowsReason", raw(201, "plain", "text/plain"), "Created", equals("plain")},
        FailureRow{"Status202ArrayShowsReason", raw(202, "[1]"), "Accepted", equals(json::array({1}))},
        FailureRow{"ReceiveTimeout", json{{"kind", "slow"}, {"delayMs", 1500}}, kNetText, isNull, 300},
        FailureRow{"HugeBody", json{{"kind", "huge"}, {"bytes", 17 << 20}}, kNetText, isNull},
        FailureRow{"HugeChunkedBody", json{{"kind", "huge"}, {"bytes", 17 << 20}, {"chunked", true}}, kNetText, isNull},
        FailureRow{"LargeBodyBelowTheCap", json{{"kind", "huge"}, {"bytes", 2 << 20}, {"chunked", true}}, std::nullopt,
                   [](const json& d) { return d.is_string() && d.get<std::string>().size() == (2u << 20) - 11; },
                   8000},
        FailureRow{"ConnectionCutMidBody", json{{"kind", "cut"}, {"bytes", 200000}}, kNetText, isNull}),
    [](const ::testing::TestParamInfo<FailureRow>& info) { return std::string(info.param.name); });

// ---------------------------------------------------------------------------------------
// Redirects: never followed, whatever the status, method or target; a 3xx is a failure.

struct RedirectRow {
  const char* name;
  int status;
  bool post;
  bool otherHost;      // "localhost" instead of the configured 127.0.0.1: another origin
  const char* target;  // an endpoint of the same stand-in that takes the followed method
};

void PrintTo(const RedirectRow& row, std::ostream* os) { *os << row.name; }

class HttpRedirectTest : public ServiceTest, public ::testing::WithParamInterface<RedirectRow> {};

TEST_P(HttpRedirectTest, IsAFailureAndNothingIsSentToTheTarget) {
  const RedirectRow& row = GetParam();
  // With a session set, a followed redirect would carry the session headers along, to another
  // origin in the OtherHost rows.
  UserService::to().setToken(QStringLiteral("tok-redirect"));
  // The target is a real endpoint of the same stand-in: a followed redirect would be recorded.
  QUrl target = service().baseUrl();
  if (row.otherHost) target.setHost(QStringLiteral("localhost"));
  // Appends to the base path instead of replacing it, giving for example /client/local/check-ip.
  target.setPath(target.path() + QString::fromLatin1(row.target));
  // Neither path is used as a target in the table, so the fault cannot answer a followed request,
  // and the recorded path tells the two apart.
  const QString path = row.post ? QStringLiteral("/customer/mirel/loginC") : QStringLiteral("/customer/realName");
  // The body looks like a successful login on purpose: a 3xx must give null data even so. It has
  // no message or error, hence the network text as the toast.
  service().fault(path, json{{"kind", "raw"},
                             {"status", row.status},
                             {"body", R"({"data":{"token":"t","username":"u"}})"},
                             {"headers", json::array({json::array({"Location", target.toString().toStdString()})})}});
  auto result = std::make_shared<CallResult>();
  auto done = [result](const ApiResponse& r) {
    ++result->calls;
    result->response = r;
  };
  if (row.post) {
    // A body that a followed 307 or 308 would send a second time; the single recorded request
    // below rules that out.
    http::HttpClient::instance().post(nullptr, path, nlohmann::ordered_json{{"secret", "body-sent-once"}}, done);
  } else {
    http::HttpClient::instance().get(nullptr, path, {}, done);
  }
  ASSERT_TRUE(waitUntil([&] { return result->calls > 0; }, 8000));
  // Leaves time for a followed request to arrive after the completion, before the requests are
  // counted.
  settle(100);
  EXPECT_EQ(result->calls, 1);
  EXPECT_TRUE(result->response.data.is_null()) << result->response.data.dump();
  ASSERT_EQ(presenter_.toasts.size(), 1u);
  EXPECT_EQ(presenter_.toasts[0].text, kNetText);
  const json requests = service().requests();
  // The count is the real proof: one request means the target was never contacted.
  ASSERT_EQ(requests.size(), 1u) << requests.dump();
  EXPECT_EQ(requests[0].at("path"), "/client" + path.toStdString());
}

// The targets fit the method a follower would use: 303 turns a POST into a GET, so it points at
// /local/check-ip, while 307 and 308 keep the POST and point at /version/checkVersion. With a
// target of the wrong method, a followed redirect could go unnoticed.
INSTANTIATE_TEST_SUITE_P(
    Rows, HttpRedirectTest,
    ::testing::Values(RedirectRow{"Get302SameHost", 302, false, false, "/local/check-ip"},
                      RedirectRow{"Get302OtherHost", 302, false, true, "/local/check-ip"},
                      RedirectRow{"Get301OtherHost", 301, false, true, "/local/check-ip"},
                      RedirectRow{"Post303SameHost", 303, true, false, "/local/check-ip"},
                      RedirectRow{"Post307SameHost", 307, true, false, "/version/checkVersion"},
                      RedirectRow{"Post307OtherHost", 307, true, true, "/version/checkVersion"},
                      RedirectRow{"Post308SameHost", 308, true, false, "/version/checkVersion"}),
    [](const ::testing::TestParamInfo<RedirectRow>& info) { return std::string(info.param.name); });

// ---------------------------------------------------------------------------------------
// Cookies: the only cookie ever sent is our own W_TOKEN, whatever the service sets.

struct CookieRow {
  const char* name;
  const char* tokenBefore;  // the session while the service sets its cookies
  const char* tokenAfter;   // the session of the next request ("" = logged out)
};

void PrintTo(const CookieRow& row, std::ostream* os) { *os << row.name; }

class HttpCookieTest : public ServiceTest, public ::testing::WithParamInterface<CookieRow> {};

TEST_P(HttpCookieTest, CookiesTheServiceSetsAreNeverSent) {
  const CookieRow& row = GetParam();
  UserService::to().setToken(QString::fromUtf8(row.tokenBefore));
  // One cookie takes the name of our own session cookie, the other a foreign name, and both paths
  // cover the next request, so a cookie store would send them back. "times": 1 limits the fault to
  // the first request; the second gets the endpoint's normal answer.
  service().fault(QStringLiteral("/local/check-ip"),
                  json{{"kind", "raw"},
                       {"status", 200},
                       {"body", R"({"data":true})"},
                       {"times", 1},
                       {"headers", json::array({json::array({"Set-Cookie", "W_TOKEN=planted; Path=/; Max-Age=3600"}),
                                                json::array({"Set-Cookie", "tracker=1; Path=/client"})})}});
  ASSERT_EQ(getCheckIp()->response.data, json(true));
  // The session changes only after the cookies have arrived, so the second request shows whether
  // its Cookie header comes from the current token or from something remembered.
  UserService::to().setToken(QString::fromUtf8(row.tokenAfter));
  ASSERT_EQ(getCheckIp()->response.data, json(true));

  const json requests = service().requests();
  ASSERT_EQ(requests.size(), 2u);
  const json headers = headersOf(requests[1]);
  // When logged out the header must be missing altogether. W_TOKEN=planted appearing here would
  // mean that the service had set a session the user does not have.
  if (std::string(row.tokenAfter).empty()) {
    EXPECT_FALSE(headers.contains("Cookie")) << headers.dump();
  } else {
    // value() gives "" for a missing header, so the failure shows as a readable mismatch instead
    // of an exception.
    EXPECT_EQ(headers.value("Cookie", ""), std::string("W_TOKEN=") + row.tokenAfter);
  }
}

// The rows combine session and no session before and after the cookies are set. LogoutAfterwards
// also catches a client that goes on sending its own old token.
INSTANTIATE_TEST_SUITE_P(Rows, HttpCookieTest,
                         ::testing::Values(CookieRow{"NoSession", "", ""}, CookieRow{"SessionKept", "tok-1", "tok-1"},
                                           CookieRow{"LoginAfterwards", "", "tok-2"},
                                           CookieRow{"LogoutAfterwards", "tok-1", ""}),
                         [](const ::testing::TestParamInfo<CookieRow>& info) { return std::string(info.param.name); });

class HttpTransportTest : public ServiceTest {};

TEST_F(HttpTransportTest, NoServerListeningGivesOneNetworkToast) {
  // A port that was free a moment ago: nothing answers there.
  ServiceProcess gone(testData());
  QString why;
  ASSERT_TRUE(gone.start(&why)) << why.toStdString();
  // Taken while the process still runs; after stop() the address remains valid as text, but nobody
  // listens there.
  const QUrl url = gone.baseUrl();
  gone.stop();
  http::applySettingsForTests(testSettings(url));
  auto result = getCheckIp();
  ASSERT_EQ(result->calls, 1);
  EXPECT_TRUE(result->response.data.is_null());
  ASSERT_EQ(presenter_.toasts.size(), 1u);
  EXPECT_EQ(presenter_.toasts[0].text, kNetText);
}

TEST_F(HttpTransportTest, PeersWithoutAValidCertificateAreRefused) {
  // Each certificate is served by its own process, and the client is pointed at that one instead
  // of the fixture's service.
  for (const QString& cert : {QStringLiteral("other-host"), QStringLiteral("unknown-ca")}) {
    SCOPED_TRACE(cert.toStdString());
    // Both passes share one presenter, so without this the second would find two toasts and fail.
    presenter_.toasts.clear();
    ServiceProcess peer(testData(), cert);
    QString why;
    ASSERT_TRUE(peer.start(&why)) << why.toStdString();
    http::applySettingsForTests(testSettings(peer.baseUrl()));
    auto result = getCheckIp();
    ASSERT_EQ(result->calls, 1);
    EXPECT_TRUE(result->response.data.is_null());
    ASSERT_EQ(presenter_.toasts.size(), 1u);
    EXPECT_EQ(presenter_.toasts[0].text, kNetText);
    // Looks at the peer's side: a null result alone would not show whether headers with the token
    // and device id had already gone out before the refusal.
    EXPECT_TRUE(peer.requests().empty()) << "no request may reach an unverified peer";
  }
}

TEST_F(HttpTransportTest, PeerThatNeverCompletesTheHandshakeHitsTheConnectTimeout) {
  // Accepts TCP connections and then stays silent: the TLS handshake never finishes.
  QTcpServer silent;
  ASSERT_TRUE(silent.listen(QHostAddress::LocalHost));
  // The server object owns these sockets, so they are not deleted here. Holding them without
  // reading or writing keeps the connections open.
  std::vector<QTcpSocket*> held;
  QObject::connect(&silent, &QTcpServer::newConnection, [&] {
    while (QTcpSocket* s = silent.nextPendingConnection()) held.push_back(s);
  });
  http::HttpSettings settings = testSettings(QUrl(QStringLiteral("https://127.0.0.1:%1/client").arg(silent.serverPort())));
  settings.connectTimeout = std::chrono::milliseconds(300);
  // Also longer than the 8000 that getCheckIp waits. If the connect time-out covered only the TCP
  // connection and not the handshake, no completion would come in time and calls would be 0.
  settings.receiveTimeout = std::chrono::milliseconds(60'000);  // only the connect time-out can end it
  http::applySettingsForTests(settings);
  auto result = getCheckIp();
  ASSERT_EQ(result->calls, 1);
  // Proves that the TCP connection was made, so the failure comes from the unfinished handshake
  // and not from an unreachable port.
  EXPECT_FALSE(held.empty());
  EXPECT_TRUE(result->response.data.is_null());
  ASSERT_EQ(presenter_.toasts.size(), 1u);
  EXPECT_EQ(presenter_.toasts[0].text, kNetText);
}

TEST_F(HttpTransportTest, CompletionIsDroppedWhenItsContextIsGone) {
  // The delay keeps the request pending while the context is destroyed below.
  service().fault(QStringLiteral("/local/check-ip"), json{{"kind", "slow"}, {"delayMs", 200}});
  int calls = 0;
  auto context = std::make_unique<QObject>();
  http::HttpClient::instance().get(context.get(), QStringLiteral("/local/check-ip"), {},
                                   [&calls](const ApiResponse&) { ++calls; });
  context.reset();
  // Three times the delay of 200, so the answer has had time to arrive. With a shorter wait the
  // count would be 0 even if the completion were not dropped.
  settle(600);
  EXPECT_EQ(calls, 0);
}

TEST_F(HttpTransportTest, ManyRequestsInFlightEachCompleteOnce) {
  // The client's own time-outs: Qt's transfer time-out (the receive time-out) also runs while
  // the connection is set up, and six TLS handshakes at once through Wine's Schannel on a busy
  // machine take seconds.
  http::HttpSettings settings = testSettings(service().baseUrl());
  settings.connectTimeout = std::chrono::milliseconds(10'000);
  settings.receiveTimeout = std::chrono::milliseconds(10'000);
  http::applySettingsForTests(settings);
  // One counter per request: a total of 8 could hide one request completing twice and another not
  // at all.
  std::vector<int> calls(8, 0);
  for (std::size_t i = 0; i < calls.size(); ++i) {
    // Adds 1 for the right answer and 100 for any other, so the final value tells what happened: 1
    // is one good completion, 2 a doubled one, 100 a failed one, 101 one of each.
    http::HttpClient::instance().get(nullptr, QStringLiteral("/local/check-ip"), {},
                                     [&calls, i](const ApiResponse& r) { calls[i] += r.data == json(true) ? 1 : 100; });
  }
  // Longer than the client's own time-outs of 10,000 one after the other, so a stuck request ends
  // as a counted failure instead of being left open. The callbacks refer to the local calls
  // vector, so they must run before the test returns.
  waitUntil([&] { return std::all_of(calls.begin(), calls.end(), [](int c) { return c > 0; }); }, 25'000);
  settle(50);
  EXPECT_EQ(calls, std::vector<int>(8, 1));
}

TEST_F(HttpTransportTest, TrafficIsLoggedWithoutHeadersOrBodies) {
  QStringList lines;
  // The sink refers to the local list, so it has to be removed before the test can return.
  log.setSink([&lines](const QString& line) { lines << line; });
  // A real session token, so the search below looks for a value that was actually sent in the
  // headers.
  const QString token = service().openSession(QStringLiteral("13900000001"));
  UserService::to().setToken(token);
  const QString deviceId = DeviceService::to().deviceId();
  int calls = 0;
  // The wrong password comes first and the right one follows without waiting. Both count as
  // completed, whatever their result.
  api::loginByPassword(nullptr, QStringLiteral("13900000001"), QStringLiteral("wrong-secret-pw"),
                       [&](std::optional<api::LoginData>) { ++calls; });
  api::loginByPassword(nullptr, QStringLiteral("13900000001"), QStringLiteral("pw-123456"),
                       [&](std::optional<api::LoginData>) { ++calls; });
  // Deliberately no ASSERT on this wait: returning here would leave the logger with a sink that
  // writes into a destroyed list. The count is asserted once the sink is gone.
  waitUntil([&] { return calls == 2; });
  log.setSink({});
  ASSERT_EQ(calls, 2);

  const QString uri = service().baseUrl().toString() + QStringLiteral("/customer/mirel/loginC");
  // count() matches whole lines, so anything added to a line, such as a body, would break these
  // checks as well.
  EXPECT_EQ(lines.count(QStringLiteral("DEBUG POST ") + uri), 2) << lines.join('\n').toStdString();
  // Two lines with 200 although one login fails: the service reports the wrong password in the
  // envelope, not in the status, and that accounts for the single ERROR line below.
  EXPECT_EQ(lines.count(QStringLiteral("DEBUG ") + uri + QStringLiteral(" 200")), 2);
  EXPECT_EQ(lines.count(QStringLiteral("ERROR HTTP response message[") + uri + QStringLiteral("]: 账号或密码错误")), 1);
  // Besides the values themselves, W_TOKEN would reveal a logged cookie header and the quoted
  // "token" a logged JSON body. Token and device id must not be empty here: every string contains
  // the empty one, so each line would fail.
  for (const QString& secret : {token, deviceId, QStringLiteral("wrong-secret-pw"), QStringLiteral("pw-123456"),
                                QStringLiteral("W_TOKEN"), QStringLiteral("\"token\"")}) {
    for (const QString& line : lines) EXPECT_FALSE(line.contains(secret)) << line.toStdString();
  }
}

// The network is a module loaded at run time: found, it answers through its C entry point;
// missing, the loader says why and gives nothing, which the client turns into failed requests.
TEST(HttpTransportModuleTest, LoadsFromItsFolderAndSaysWhyWhenMissing) {
  QTemporaryDir empty;
  ASSERT_TRUE(empty.isValid());
  // The folder is a process-wide setting. Up to the next setTransportFolder() only EXPECTs are
  // used, so a failed check cannot leave the process pointing at the empty folder.
  http::setTransportFolder(empty.path());
  QString why;
  EXPECT_EQ(http::loadTransport(&why), nullptr);
  EXPECT_TRUE(why.contains(QStringLiteral("mirel_http_transport"))) << why.toStdString();

  http::setTransportFolder(QStringLiteral(MIREL_TRANSPORT_DIR));
  // Drops the expected message of the first attempt, so that the ASSERT below prints only the
  // reason for this one.
  why.clear();
  const std::unique_ptr<http::Transport> transport = http::loadTransport(&why);
  ASSERT_NE(transport, nullptr) << why.toStdString();
  // A port nothing listens on: exactly one answer, after send() has returned, and no status.
  QTcpServer probe;
  ASSERT_TRUE(probe.listen(QHostAddress::LocalHost));
  // Read before close(), because a server that is not listening reports port 0.
  const quint16 port = probe.serverPort();
  probe.close();
  http::TransportRequest request;
  request.method = "GET";
  request.url = QUrl(QStringLiteral("https://127.0.0.1:%1/client/x").arg(port));
  int answers = 0;
  // Set only after send() has come back. An answer given from inside send() would find it false
  // and fail the EXPECT in the callback.
  bool returned = false;
  http::TransportAnswer answer;
  transport->send(request, [&](http::TransportAnswer a) {
    EXPECT_TRUE(returned);
    ++answers;
    answer = std::move(a);
  });
  returned = true;
  ASSERT_TRUE(QTest::qWaitFor([&] { return answers > 0; }, 5000));
  // Keeps the event loop running a little longer, so a second answer would still be counted.
  QTest::qWait(50);
  EXPECT_EQ(answers, 1);
  EXPECT_EQ(answer.kind, http::TransportAnswer::Kind::noAnswer);
  // 0 means that no HTTP status was received; the reason is in error instead.
  EXPECT_EQ(answer.status, 0);
  EXPECT_FALSE(answer.error.isEmpty());
}

TEST(HttpRequestUrlTest, QueryValuesArePercentEncoded) {
  const QUrl base(QStringLiteral("https://api.example.com/client"));
  // The value holds the characters that would change the query if sent as they are: & and = would
  // start a new parameter, and + is often read as a space. 中 becomes its three UTF-8 bytes,
  // %E4%B8%AD.
  const QUrl url = http::requestUrl(base, QStringLiteral("/accelerate/mirel/check-ip"),
                                    {{QStringLiteral("feature"), QStringLiteral("a b&c=d+e/中")}});
  // FullyEncoded matters, since the default toString() shows some escapes decoded and would hide a
  // difference.
  EXPECT_EQ(url.toString(QUrl::FullyEncoded),
            QStringLiteral("https://api.example.com/client/accelerate/mirel/check-ip?feature=a%20b%26c%3Dd%2Be%2F%E4%B8%AD"));
  // Without parameters no "?" may be left at the end. The path is appended to /client; resolving
  // it as an absolute reference would lose that part.
  EXPECT_EQ(http::requestUrl(base, QStringLiteral("/local/check-ip"), {}).toString(),
            QStringLiteral("https://api.example.com/client/local/check-ip"));
}

// A development build trusts the development CA besides the system's; a build with the
// release settings (the Windows test build among them) trusts the system's CAs only.
TEST(HttpBuildSettingsTest, TrustsTheBuildsCaOnlyAndUsesTenSecondTimeouts) {
  const http::HttpSettings settings = http::buildSettings();
  EXPECT_EQ(settings.baseUrl.scheme(), QStringLiteral("https"));
  // Request paths such as /local/check-ip are appended to this path, so it must not end in a
  // slash.
  EXPECT_TRUE(settings.baseUrl.path().endsWith(QStringLiteral("/client")));
  EXPECT_EQ(settings.connectTimeout, std::chrono::milliseconds(10000));
  EXPECT_EQ(settings.receiveTimeout, std::chrono::milliseconds(10000));
  // 16 MiB, or 16777216 bytes.
  EXPECT_EQ(settings.maxBodyBytes, 16 * 1024 * 1024);
  const QList<QSslCertificate> trusted = QSslCertificate::fromData(settings.trustedCaPem, QSsl::Pem);
  // An ordinary if on a build constant: both branches compile in each build. A build without the
  // development CA returns before it needs the certificate file.
  if (!MIREL_BUILD_TRUSTS_DEV_CA) {
    EXPECT_TRUE(settings.trustedCaPem.isEmpty());
    return;
  }
  QFile ca(devCertDir() + QStringLiteral("/ca.pem"));
  ASSERT_TRUE(ca.open(QIODevice::ReadOnly));
  // Exactly one, so no further CA can slip into the build, and index 0 below is valid.
  ASSERT_EQ(trusted.size(), 1);
  EXPECT_EQ(trusted[0], QSslCertificate(ca.readAll(), QSsl::Pem));
}


// Once the request is on the wire only the receive time-out may end it: a service that
// thinks longer than the connect time-out still answers, for a GET and for a POST without a
// body (the line list is asked that way).
struct SlowAnswerRow {
  const char* name;
  bool post;
  // On a reused connection there is no new handshake to mark the end of connecting, so the client
  // has to stop the connect time-out some other way.
  bool openConnection;  // an earlier request left the connection open
};

void PrintTo(const SlowAnswerRow& row, std::ostream* os) { *os << row.name; }

class HttpSlowAnswerTest : public ServiceTest, public ::testing::WithParamInterface<SlowAnswerRow> {};

TEST_P(HttpSlowAnswerTest, ConnectTimeOutDoesNotEndARequestAlreadySent) {
  http::HttpSettings settings = testSettings(service().baseUrl());
  // Long enough for a TLS handshake through Wine's Schannel on a busy machine; the answer comes
  // well after it.
  settings.connectTimeout = std::chrono::milliseconds(1000);
  // Longer than the wait of 8000 below, so the receive time-out cannot be what completes the
  // request.
  settings.receiveTimeout = std::chrono::milliseconds(20'000);
  http::applySettingsForTests(settings);
  if (GetParam().openConnection) {
    // Its answer is complete before the slow fault is set, so the connection is idle and can be
    // reused by the request under test.
    ASSERT_EQ(getCheckIp()->calls, 1);
  }
  const QString path = GetParam().post ? QStringLiteral("/version/checkVersion") : QStringLiteral("/local/check-ip");
  // 2500 lies well past the connect time-out of 1000. A timer still running after the request was
  // sent would end it at 1000 with null data and a toast.
  service().fault(path, json{{"kind", "slow"}, {"delayMs", 2500}});
  auto result = std::make_shared<CallResult>();
  auto done = [result](const ApiResponse& r) {
    ++result->calls;
    result->response = r;
  };
  // std::nullopt means no body at all, which is different from an empty JSON object.
  if (GetParam().post) http::HttpClient::instance().post(nullptr, path, std::nullopt, done);
  else http::HttpClient::instance().get(nullptr, path, {}, done);
  waitUntil([&] { return result->calls > 0; }, 8000);
  settle(50);
  ASSERT_EQ(result->calls, 1);
  // The content does not matter here: any data that is not null shows that the answer got through
  // and was not replaced by a time-out.
  EXPECT_FALSE(result->response.data.is_null());
  EXPECT_TRUE(presenter_.toasts.empty());
}

INSTANTIATE_TEST_SUITE_P(Rows, HttpSlowAnswerTest,
                         ::testing::Values(SlowAnswerRow{"Get", false, false}, SlowAnswerRow{"PostWithoutBody", true, false},
                                           SlowAnswerRow{"PostOnAnOpenConnection", true, true}),
                         [](const ::testing::TestParamInfo<SlowAnswerRow>& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace mirel::testing
