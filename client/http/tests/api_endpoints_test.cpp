// The twelve endpoint functions: exact wire form (method, path, body members in order,
// query) and the checks of the data each caller relies on.
#include "http/api.h"
#include "http/net_interceptor.h"
#include "services/user_service.h"
#include "test_support.h"

namespace mirel::testing {
namespace {

using nlohmann::json;

// Exercises the endpoint functions against a test service, and the line list decoder on its own,
// by comparing the request the service recorded or the value the callback hands over with what is
// expected. A test plants an answer for a path with service().fault(), makes the call, usually
// through run(), which turns the asynchronous completion into a return value, and then reads
// presenter_.toasts to see what the user was told. The session token is held by UserService, so
// tests of account endpoints set it before calling. Toasts add up within a test, so later counts
// include the earlier ones.
class ApiEndpointsTest : public ServiceTest {
 protected:
  // Runs `call`, which must complete through `done` exactly once.
  template <class T>
  T run(const std::function<void(std::function<void(T)>)>& call) {
    int calls = 0;
    // Value-initialised, so a call that does not complete in time yields false or nullopt. That
    // looks like a refused answer, and only the wait's own expectation tells the two apart.
    T value{};
    call([&](T v) {
      ++calls;
      value = std::move(v);
    });
    // EXPECT and not ASSERT: a fatal assertion returns without a value, which a function returning
    // T cannot do.
    EXPECT_TRUE(waitUntil([&] { return calls > 0; }, 8000));
    // Waiting stops at the first completion. This extra time lets a second one arrive and be
    // counted, without which the check for exactly one call could not fail on a duplicate.
    settle(30);
    EXPECT_EQ(calls, 1);
    return value;
  }
  // Opens the session at the service directly and stores its token, so a test of another endpoint
  // does not depend on the login functions working.
  void loginAsTestAccount() { UserService::to().setToken(service().openSession(QStringLiteral("13900000001"))); }
};

// One endpoint call and the request it must produce. The body is empty both for a GET and for a
// POST without a body; the query is compared as an object of names and values, an empty object
// meaning no parameters.
struct WireRow {
  const char* name;
  std::function<void(QObject*)> call;
  const char* method;
  const char* path;
  const char* body;  // exact bytes
  json query;
};

// GoogleTest finds this by argument-dependent lookup, so it has to stay in the namespace of
// WireRow. Without it a failing row would be printed as raw bytes.
void PrintTo(const WireRow& row, std::ostream* os) { *os << row.name; }

class ApiWireFormTest : public ServiceTest, public ::testing::WithParamInterface<WireRow> {};

// Looks only at what reached the service; the answers go to callbacks that do nothing, so a row
// passes whatever its endpoint makes of the reply.
TEST_P(ApiWireFormTest, SendsExactMethodPathBodyAndQuery) {
  const WireRow& row = GetParam();
  UserService::to().setToken(service().openSession(QStringLiteral("13900000001")));
  QObject context;
  row.call(&context);
  ASSERT_TRUE(waitUntil([&] { return !service().requests().empty(); }));
  // The first request ends the wait above. A repeated or additional request gets this long to show
  // up before the count is taken.
  settle(100);
  const json requests = service().requests();
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].at("method"), row.method);
  EXPECT_EQ(requests[0].at("path"), std::string("/client") + row.path);
  // Compared as text and not as parsed JSON, so the order of the members, the escaping and the
  // spacing count too.
  EXPECT_EQ(requests[0].at("body"), row.body);
  EXPECT_EQ(requests[0].at("query"), row.query);
}

// Makes a callback with the parameter types named by the caller: ignore<bool>() gives a lambda
// that takes one bool and drops it.
template <class... A>
auto ignore() {
  return [](A...) {};
}

// Several arguments are chosen to reveal a changed value. The blanks in " 139 " must survive,
// "0012" must stay text to keep its zeros, and in the password the quote is escaped while é goes
// out as plain UTF-8. In "f 1&x=2" the & and = must be percent-encoded, or the service would read
// two parameters, feature and x. The last argument names each test after its row, so row names
// must be unique and made of letters and digits.
INSTANTIATE_TEST_SUITE_P(
    Endpoints, ApiWireFormTest,
    ::testing::Values(
        WireRow{"SendSms", [](QObject* c) { api::sendSmsCode(c, "13900000001", ignore<bool>()); }, "POST",
                "/customer/mirel/send/sms", R"({"phone":"13900000001","templateCode":1})", json::object()},
        WireRow{"LoginBySms",
                [](QObject* c) { api::loginBySms(c, " 139 ", "0012", ignore<std::optional<api::LoginData>>()); },
                "POST", "/customer/mirel/loginC-code", R"({"username":" 139 ","code":"0012","promotionLink":"n6vl64"})",
                json::object()},
        WireRow{"LoginByPassword",
                [](QObject* c) { api::loginByPassword(c, "13900000001", "p\"w é", ignore<std::optional<api::LoginData>>()); },
                "POST", "/customer/mirel/loginC", R"({"username":"13900000001","password":"p\"w é"})", json::object()},
        WireRow{"LoginInfo", [](QObject* c) { api::loginInfo(c, ignore<std::optional<QString>>()); }, "GET",
                "/customer/mirel/loginInfo", "", json::object()},
        WireRow{"RealName", [](QObject* c) { api::realName(c, ignore<bool>()); }, "GET", "/customer/realName", "",
                json::object()},
        WireRow{"CheckLineIp", [](QObject* c) { api::checkLineIp(c, "f 1&x=2", ignore<bool>()); }, "GET",
                "/accelerate/mirel/check-ip", "", json{{"feature", "f 1&x=2"}}},
        WireRow{"PublicIp", [](QObject* c) { api::publicIp(c, ignore<std::optional<QString>>()); }, "GET",
                "/local/mirel/ip", "", json::object()},
        WireRow{"IpRegion", [](QObject* c) { api::ipRegion(c, "198.51.100.7", ignore<std::optional<QString>>()); },
                "GET", "/local/mirel/region", "", json{{"ip", "198.51.100.7"}}},
        WireRow{"CheckOverseas", [](QObject* c) { api::checkOverseas(c, ignore<bool>()); }, "GET", "/local/check-ip",
                "", json::object()},
        WireRow{"ReportStart", [](QObject* c) { api::reportStart(c, 2, "feat-ok", ignore<std::optional<json>>()); },
                "POST", "/accelerate/other/start", R"({"proxyType":2,"feature":"feat-ok"})", json::object()},
        WireRow{"CheckVersion",
                [](QObject* c) { api::checkVersion(c, "1.0.0", ignore<std::optional<api::VersionInfo>>()); }, "POST",
                "/version/checkVersion", R"({"channelLink":"n6vl64","currentVersion":"1.0.0"})", json::object()},
        WireRow{"PurchasedLines", [](QObject* c) { api::purchasedLines(c, ignore<std::optional<LineList>>()); }, "POST",
                "/purchasedIp/mirel/list", "", json::object()}),
    [](const ::testing::TestParamInfo<WireRow>& info) { return std::string(info.param.name); });

// Covers both ways to log in and one refusal, in that order: the toasts must still be empty after
// the two successes for the single toast at the end to belong to the wrong password.
TEST_F(ApiEndpointsTest, LoginsAgainstTheServiceGiveTokenAndName) {
  auto byPassword = run<std::optional<api::LoginData>>(
      [](auto done) { api::loginByPassword(nullptr, "13900000001", "pw-123456", done); });
  ASSERT_TRUE(byPassword);
  EXPECT_FALSE(byPassword->token.isEmpty());
  EXPECT_EQ(byPassword->username, QStringLiteral("13900000001"));

  auto bySms = run<std::optional<api::LoginData>>(
      [](auto done) { api::loginBySms(nullptr, "13900000001", "135790", done); });
  ASSERT_TRUE(bySms);
  // The same account logged in twice must get two different tokens, so the second answer cannot be
  // a leftover of the first.
  EXPECT_NE(bySms->token, byPassword->token);
  EXPECT_TRUE(presenter_.toasts.empty());

  auto wrong = run<std::optional<api::LoginData>>(
      [](auto done) { api::loginByPassword(nullptr, "13900000001", "nope", done); });
  EXPECT_FALSE(wrong);
  ASSERT_EQ(presenter_.toasts.size(), 1u);
  // The service's own message is expected here; ErrorHandler::handle falls back to the network
  // text only when there is no message or nothing of it is left to show.
  EXPECT_EQ(presenter_.toasts[0].text, QStringLiteral("账号或密码错误"));
}

// A login counts only with a non-empty text token and a text user name. Each answer breaks one of
// these conditions, and both login functions must refuse it.
TEST_F(ApiEndpointsTest, LoginAnswersWithoutUsableTokenOrNameAreRefused) {
  const char* answers[] = {
      R"({"data":{"token":"","username":"13900000001"}})",  // empty token
      R"({"data":{"token":123,"username":"13900000001"}})", // token not text
      R"({"data":{"username":"13900000001"}})",              // no token
      R"({"data":{"token":"abc"}})",                         // no username
      R"({"data":{"token":"abc","username":null}})",         // username null
      R"({"data":"abc"})",                                   // data not an object
  };
  for (const char* answer : answers) {
    SCOPED_TRACE(answer);
    service().fault(QStringLiteral("/customer/mirel/loginC"), json{{"kind", "raw"}, {"body", answer}});
    service().fault(QStringLiteral("/customer/mirel/loginC-code"), json{{"kind", "raw"}, {"body", answer}});
    EXPECT_FALSE(run<std::optional<api::LoginData>>(
        [](auto done) { api::loginByPassword(nullptr, "13900000001", "pw-123456", done); }));
    EXPECT_FALSE(run<std::optional<api::LoginData>>(
        [](auto done) { api::loginBySms(nullptr, "13900000001", "135790", done); }));
  }
  service().fault(QStringLiteral("/customer/mirel/loginC"),
                  json{{"kind", "raw"}, {"body", R"({"data":{"token":"t","username":""}})"}});
  // The boundary of the rule: an empty user name is still text and is accepted, while an absent or
  // null one was refused above.
  auto accepted = run<std::optional<api::LoginData>>(
      [](auto done) { api::loginByPassword(nullptr, "13900000001", "pw-123456", done); });
  ASSERT_TRUE(accepted);
  EXPECT_EQ(accepted->token, QStringLiteral("t"));
}

TEST_F(ApiEndpointsTest, OnlyAJsonTrueCountsForTheYesNoEndpoints) {
  loginAsTestAccount();
  struct Row {
    const char* body;
    bool expected;
  };
  // Five of the six bodies have data that is not null, so readParsed() passes them on as successes
  // and the endpoint function itself must turn down the text "true", the number 1 and the object.
  // Only the null is already a refusal in readParsed().
  const Row rows[] = {{R"({"data":true})", true},   {R"({"data":"true"})", false}, {R"({"data":1})", false},
                      {R"({"data":false})", false}, {R"({"data":{}})", false},     {R"({"data":null})", false}};
  // Each entry wraps its call in the function type that run<bool>() takes, so the nested loops can
  // put all six bodies through each of the three endpoints, 18 calls in total.
  const std::pair<const char*, std::function<void(std::function<void(bool)>)>> endpoints[] = {
      {"/local/check-ip", [](auto done) { api::checkOverseas(nullptr, done); }},
      {"/customer/realName", [](auto done) { api::realName(nullptr, done); }},
      {"/accelerate/mirel/check-ip", [](auto done) { api::checkLineIp(nullptr, "feat-ok", done); }},
  };
  for (const auto& [path, call] : endpoints) {
    for (const Row& row : rows) {
      SCOPED_TRACE(std::string(path) + " " + row.body);
      service().fault(QString::fromLatin1(path), json{{"kind", "raw"}, {"body", row.body}, {"times", 1}});
      EXPECT_EQ(run<bool>(call), row.expected);
    }
  }
}

// The regular answers of the service, with no fault planted: each function must pick out the part
// its caller needs, and no call may raise a toast.
TEST_F(ApiEndpointsTest, ServiceAnswersForTheAccountAreReadAsTheCallerNeeds) {
  loginAsTestAccount();
  EXPECT_EQ(run<std::optional<QString>>([](auto done) { api::loginInfo(nullptr, done); }),
            QStringLiteral("13900000001"));
  EXPECT_TRUE(run<bool>([](auto done) { api::realName(nullptr, done); }));
  EXPECT_TRUE(run<bool>([](auto done) { api::checkLineIp(nullptr, "feat-ok", done); }));
  EXPECT_FALSE(run<bool>([](auto done) { api::checkLineIp(nullptr, "feat-off", done); }));
  EXPECT_TRUE(run<bool>([](auto done) { api::checkOverseas(nullptr, done); }));
  EXPECT_EQ(run<std::optional<QString>>([](auto done) { api::publicIp(nullptr, done); }),
            QStringLiteral("198.51.100.7"));
  EXPECT_EQ(run<std::optional<QString>>([](auto done) { api::ipRegion(nullptr, "198.51.100.7", done); }),
            QStringLiteral("美国 洛杉矶"));
  auto report = run<std::optional<json>>([](auto done) { api::reportStart(nullptr, 1, "feat-ok", done); });
  ASSERT_TRUE(report);
  EXPECT_TRUE(report->is_object());

  auto lines = run<std::optional<LineList>>([](auto done) { api::purchasedLines(nullptr, done); });
  ASSERT_TRUE(lines);
  // Fatal on purpose, since at(0) below needs an element to exist.
  ASSERT_EQ(lines->size(), 2);
  EXPECT_EQ(lines->at(0)->feature, QStringLiteral("feat-ok"));
  EXPECT_TRUE(lines->at(0)->endTime.has_value());

  auto newer = run<std::optional<api::VersionInfo>>([](auto done) { api::checkVersion(nullptr, "1.0.0", done); });
  ASSERT_TRUE(newer);
  EXPECT_EQ(newer->version, QStringLiteral("2.0.0"));
  EXPECT_TRUE(newer->forceUpdate);
  EXPECT_EQ(newer->updateUrl, QStringLiteral("https://example.invalid/dl"));
  auto current = run<std::optional<api::VersionInfo>>([](auto done) { api::checkVersion(nullptr, "2.0.0", done); });
  ASSERT_TRUE(current);
  // Being up to date is a result without a version, not a missing result. The caller can thus tell
  // "no update" from a failed check, which gives nullopt.
  EXPECT_FALSE(current->version);
  EXPECT_TRUE(presenter_.toasts.empty());
}

// A token the service does not know makes both calls fail. Two failures must give exactly two
// toasts, one for each, with the service's text and not the network text.
TEST_F(ApiEndpointsTest, WithoutSessionTheAccountEndpointsFailWithTheServiceMessage) {
  UserService::to().setToken(QStringLiteral("not-a-session"));
  EXPECT_FALSE(run<std::optional<QString>>([](auto done) { api::loginInfo(nullptr, done); }));
  EXPECT_FALSE(run<std::optional<LineList>>([](auto done) { api::purchasedLines(nullptr, done); }));
  ASSERT_EQ(presenter_.toasts.size(), 2u);
  EXPECT_EQ(presenter_.toasts[0].text, QStringLiteral("登录已失效，请重新登录"));
}

TEST_F(ApiEndpointsTest, WrongShapesAreFailuresForTheCaller) {
  loginAsTestAccount();
  struct Row {
    const char* path;
    const char* body;
    // Hides the differing result types behind one bool, so that rows for a list, a text, a JSON
    // value and a version fit in one table.
    std::function<bool()> callGivesNothing;
  };
  // Each body is a valid envelope with data that is not null, so the shared response handling sees
  // a success; the refusal has to come from the endpoint function's own check of the shape. In the
  // first row the array sits one level below "data", at depth 3, so ListSax does not treat it as
  // the line list.
  const Row rows[] = {
      {"/purchasedIp/mirel/list", R"({"data":{"lines":[]}})",
       [this] { return !run<std::optional<LineList>>([](auto d) { api::purchasedLines(nullptr, d); }); }},
      {"/local/mirel/ip", R"({"data":{"ipAddress":17}})",
       [this] { return !run<std::optional<QString>>([](auto d) { api::publicIp(nullptr, d); }); }},
      {"/local/mirel/region", R"({"data":["美国"]})",
       [this] { return !run<std::optional<QString>>([](auto d) { api::ipRegion(nullptr, "1.2.3.4", d); }); }},
      {"/accelerate/other/start", R"({"data":7})",
       [this] { return !run<std::optional<json>>([](auto d) { api::reportStart(nullptr, 1, "f", d); }); }},
      {"/version/checkVersion", R"({"data":{"version":3}})",
       [this] { return !run<std::optional<api::VersionInfo>>([](auto d) { api::checkVersion(nullptr, "1", d); }); }},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.path);
    service().fault(QString::fromLatin1(row.path), json{{"kind", "raw"}, {"body", row.body}, {"times", 1}});
    EXPECT_TRUE(row.callGivesNothing());
  }

  // An empty line list is a list, and no failure.
  service().fault(QStringLiteral("/purchasedIp/mirel/list"), json{{"kind", "raw"}, {"body", R"({"data":[]})"}});
  auto empty = run<std::optional<LineList>>([](auto d) { api::purchasedLines(nullptr, d); });
  ASSERT_TRUE(empty);
  EXPECT_TRUE(empty->empty());
  // The account name may be absent or null: still a confirmed session, named "".
  for (const char* body : {R"({"data":{}})", R"({"data":{"username":null}})"}) {
    service().fault(QStringLiteral("/customer/mirel/loginInfo"), json{{"kind", "raw"}, {"body", body}, {"times", 1}});
    // The comparison is with an optional: nullopt would not equal QString(), so this passes only
    // when a value is present and empty.
    EXPECT_EQ(run<std::optional<QString>>([](auto d) { api::loginInfo(nullptr, d); }), QString());
  }
  // Neither the wrong shapes nor the empty values count as failed calls, so nothing in this test
  // may have been shown to the user.
  EXPECT_TRUE(presenter_.toasts.empty());
}

}  // namespace
}  // namespace mirel::testing

namespace mirel::testing {
namespace {

// The line list's own shapes: its elements are decoded while the body is read, away from the
// UI thread; the outcome is the same as decoding the whole document: all or nothing, and the
// last "data" member counts.
TEST_F(ApiEndpointsTest, LineListShapesDecodeAllOrNothing) {
  loginAsTestAccount();
  struct Row {
    const char* name;
    const char* body;
    std::optional<std::vector<std::int64_t>> ids;  // nullopt: no list for the caller
  };
  // Many rows trace ListSax. A second "data" list calls start() again, so 1 is dropped and 2, 3
  // remain. In the row with 7, the records go to the reader and the data keeps [7], which spoils
  // the list. A "data" key inside a record is skipped with its value, and one under "other" is met
  // at depth 2, where it is not looked at. 9223372036854775808 is 2^63, one more than a signed
  // 64-bit integer holds. Trailing text fails the parse after the record was already delivered, so
  // delivered records must be discarded.
  const Row rows[] = {
      {"records in order", R"({"data":[{"cbiId":3},{"cbiId":1,"ip":"10.0.0.1"}]})", std::vector<std::int64_t>{3, 1}},
      {"bare list body", R"([{"cbiId":5}])", std::vector<std::int64_t>{5}},
      {"later data member wins", R"({"data":[{"cbiId":1}],"message":"x","data":[{"cbiId":2},{"cbiId":3}]})",
       std::vector<std::int64_t>{2, 3}},
      {"list then not a list", R"({"data":[{"cbiId":1}],"data":{"cbiId":2}})", std::nullopt},
      {"a number among records", R"({"data":[{"cbiId":1},7,{"cbiId":2}]})", std::nullopt},
      {"a list among records", R"({"data":[{"cbiId":1},[{"cbiId":2}]]})", std::nullopt},
      {"a record of the wrong type", R"({"data":[{"cbiId":1},{"cbiId":"2"}]})", std::nullopt},
      {"nested objects stay inside their record", R"({"data":[{"cbiId":1,"ip":{"x":{}}}]})", std::nullopt},
      {"cut off mid-list", R"({"data":[{"cbiId":1},{"cbiId":2})", std::nullopt},
      {"records under another key", R"({"list":[{"cbiId":1}],"data":[]})", std::vector<std::int64_t>{}},
      // Member by member, a record follows the rules of its document.
      {"a key given again replaces a wrong value", R"({"data":[{"cbiId":1,"port":"x","port":1080}]})",
       std::vector<std::int64_t>{1}},
      {"a key given again with a wrong value", R"({"data":[{"cbiId":1,"port":1080,"port":"x"}]})", std::nullopt},
      {"a wrong value replaced by null", R"({"data":[{"cbiId":1,"ip":5,"ip":null}]})", std::vector<std::int64_t>{1}},
      {"unknown members of any shape", R"({"data":[{"cbiId":1,"x":{"cbiId":"no","y":[{"ip":1}]},"z":[1,[2]],"w":true}]})",
       std::vector<std::int64_t>{1}},
      {"a list for a known key", R"({"data":[{"cbiId":[1]}]})", std::nullopt},
      {"true for an integer", R"({"data":[{"cbiId":true}]})", std::nullopt},
      {"a real for an integer", R"({"data":[{"cbiId":1.0}]})", std::nullopt},
      {"an integer beyond 64 signed bits", R"({"data":[{"cbiId":9223372036854775808}]})", std::nullopt},
      {"the least 64-bit integer", R"({"data":[{"cbiId":-9223372036854775808}]})",
       std::vector<std::int64_t>{std::numeric_limits<std::int64_t>::min()}},
      {"a data key inside a record", R"({"data":[{"data":[{"cbiId":"x"}],"cbiId":4}]})", std::vector<std::int64_t>{4}},
      {"a data key deeper in the envelope", R"({"other":{"data":[{"cbiId":"x"}]},"data":[{"cbiId":6}]})",
       std::vector<std::int64_t>{6}},
      {"a bare list of lists", R"([[{"cbiId":1}]])", std::nullopt},
      {"trailing text after the envelope", R"({"data":[{"cbiId":1}]} x)", std::nullopt},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    service().fault(QStringLiteral("/purchasedIp/mirel/list"), json{{"kind", "raw"}, {"body", row.body}, {"times", 1}});
    auto lines = run<std::optional<LineList>>([](auto d) { api::purchasedLines(nullptr, d); });
    // Fatal, because the ids are read from both sides below. Bodies that are not JSON also end
    // here without a toast: a streamed one becomes an empty text, which is not null, and with
    // status 200 that is no failed call.
    ASSERT_EQ(lines.has_value(), row.ids.has_value());
    if (!lines) continue;
    std::vector<std::int64_t> ids;
    // A record without an id would show up as -1, which no row expects.
    for (const LinePtr& line : *lines) ids.push_back(line->cbiId.value_or(-1));
    EXPECT_EQ(ids, *row.ids);
  }
  // None of these is a failed call: the service answered 200 with data.
  EXPECT_TRUE(presenter_.toasts.empty());
}

// The records decoded member by member are those their documents give, field by field.
TEST(LineListReading, GivesTheRecordsFromJsonGives) {
  json list = json::array();
  for (int i = 0; i < 300; ++i) {
    // The fields vary with the index so that a mixed-up record or member shows. customerId is
    // negative from the second record on and so takes the signed path of the parser, while cbiId
    // takes the unsigned one. Every third region is null, endTime is too large for a double to
    // hold exactly, the password needs unescaping, and the cbiId nested in "extra" must not
    // replace the record's own.
    json record = {{"cbiId", i}, {"customerId", -i}, {"ip", "10.0.0." + std::to_string(i % 5)}, {"port", 1000 + i},
                   {"account", i % 2 ? "a" : "b"}, {"password", "p\"w" + std::to_string(i)}, {"addressStr", "日本 东京"},
                   {"addressStrTraditional", "日本 東京"}, {"addressStrEnglish", "Tokyo"}, {"region", i % 3 ? json("r") : json()},
                   {"country", "JP"}, {"type", 4 + i % 4}, {"endTime", 9'000'000'000'000'000'000LL - i},
                   {"feature", "f\u0000" + std::to_string(i)}, {"status", i % 7}, {"extra", {{"cbiId", "x"}}}};
    // Every fourth record lacks the key altogether, which is a different case from the null
    // region.
    if (i % 4 == 0) record.erase("ip");
    list.push_back(record);
  }
  const std::optional<LineList> lines = api::readLineList(QByteArray::fromStdString(json{{"data", list}, {"message", "ok"}}.dump()));
  ASSERT_TRUE(lines);
  ASSERT_EQ(lines->size(), list.size());
  // Both sides are dereferenced, so the records are compared by value and not by pointer.
  for (std::size_t i = 0; i < list.size(); ++i) EXPECT_EQ(*(*lines)[static_cast<qsizetype>(i)], *LineInfo::fromJson(list[i])) << i;
  // Only the last of the 300 records gets a port of the wrong type. The 299 good ones before it
  // must not come back as a shorter list.
  list[299]["port"] = "1";
  EXPECT_FALSE(api::readLineList(QByteArray::fromStdString(json{{"data", list}}.dump())));
}

// A line list larger than the cap every other answer has (16 MiB): 100,000 records of about
// 350 bytes, 35 MB, as an account of that many lines gets.
class LargeLineListTest : public ApiEndpointsTest {
 protected:
  static constexpr int kLines = 100000;
  // The base set-up comes first because the settings need the address of the running service. They
  // are then applied a second time with a longer receive time-out.
  void SetUp() override {
    ApiEndpointsTest::SetUp();
    // Decoded by a debug build on a busy machine: more than the usual time.
    http::HttpSettings settings = testSettings(service().baseUrl());
    settings.receiveTimeout = std::chrono::milliseconds(30000);
    http::applySettingsForTests(settings);
  }
};

TEST_F(LargeLineListTest, AHundredThousandLinesAreListedThoughOtherAnswersStopAt16MiB) {
  loginAsTestAccount();
  service().fault(QStringLiteral("/purchasedIp/mirel/list"), json{{"kind", "lines"}, {"count", kLines}, {"times", 1}});
  int calls = 0;
  std::optional<LineList> lines;
  // Called directly and not through run(), whose wait of 8 seconds is too short for this many
  // records.
  api::purchasedLines(nullptr, [&](std::optional<LineList> l) {
    ++calls;
    lines = std::move(l);
  });
  ASSERT_TRUE(waitUntil([&] { return calls > 0; }, 120000));
  ASSERT_TRUE(lines);
  ASSERT_EQ(lines->size(), kLines);
  EXPECT_EQ(lines->front()->cbiId, 0);
  // The last record, number 99999, shows that the end of the body was decoded too, and not only
  // that the count is right.
  EXPECT_EQ(lines->back()->feature, QStringLiteral("gen-feature-%1").arg(kLines - 1));
  EXPECT_EQ(lines->back()->addressStr, QStringLiteral("日本 东京 %1").arg(kLines - 1));
  EXPECT_TRUE(presenter_.toasts.empty());

  // Past its own cap the list is a failure like any other (the length is refused up front)...
  service().fault(QStringLiteral("/purchasedIp/mirel/list"),
                  json{{"kind", "huge"}, {"bytes", api::kLineListMaxBodyBytes + 1}, {"times", 1}});
  // One byte past the list's cap is enough. There is no message from the service in this case, so
  // the toast carries the network text.
  EXPECT_FALSE(run<std::optional<LineList>>([](auto d) { api::purchasedLines(nullptr, d); }));
  ASSERT_EQ(presenter_.toasts.size(), 1u);
  EXPECT_EQ(presenter_.toasts[0].text, QString::fromUtf8(http::kNetworkFailureText));
  // ...and every other endpoint keeps the client's cap.
  service().fault(QStringLiteral("/customer/mirel/loginInfo"), json{{"kind", "huge"}, {"bytes", 17 << 20}, {"times", 1}});
  // 17 << 20 is 17,825,792 bytes, just above the default cap of 16,777,216. The larger allowance
  // of the line list must not have leaked into other requests.
  EXPECT_FALSE(run<std::optional<QString>>([](auto d) { api::loginInfo(nullptr, d); }));
  EXPECT_EQ(presenter_.toasts.size(), 2u);
}

// The list is parsed while it arrives: an answer that breaks off or grows past the cap part way,
// or a refusal, is one failure with one toast, and nothing of it reaches the caller.
TEST_F(LargeLineListTest, AListThatBreaksOffOrOverflowsWhileItArrivesIsOneFailure) {
  loginAsTestAccount();
  struct Case {
    const char* name;
    json fault;
  };
  // The first two fail after part of the list may already have been decoded. A chunked answer
  // states no length in advance, so the excess, 1 MiB here, can only be noticed while counting
  // what arrives. The refusal must stay last, because its text is compared with the last toast
  // after the loop.
  const Case cases[] = {
      {"connection cut mid-body", json{{"kind", "cut"}, {"bytes", 20 << 20}, {"times", 1}}},
      {"chunked past the cap", json{{"kind", "huge"}, {"bytes", api::kLineListMaxBodyBytes + (1 << 20)}, {"chunked", true}, {"times", 1}}},
      {"refused with a message", json{{"kind", "raw"}, {"status", 500}, {"body", R"({"message":"稍后"})"}, {"times", 1}}},
  };
  std::size_t toasts = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    service().fault(QStringLiteral("/purchasedIp/mirel/list"), c.fault);
    int calls = 0;
    std::optional<LineList> lines;
    api::purchasedLines(nullptr, [&](std::optional<LineList> l) {
      ++calls;
      lines = std::move(l);
    });
    ASSERT_TRUE(waitUntil([&] { return calls > 0; }, 60000));
    // Leaves time for a second completion or a second toast, for instance one from the parser and
    // one from the transport, before both are counted.
    settle(100);
    EXPECT_EQ(calls, 1);
    EXPECT_FALSE(lines);
    // The toasts of earlier cases are still there, so the expected total grows by one per case: 1,
    // 2, 3.
    ASSERT_EQ(presenter_.toasts.size(), ++toasts);
  }
  EXPECT_EQ(presenter_.toasts.back().text, QStringLiteral("稍后"));
  // After three failures an ordinary list of 3,000 lines must still arrive complete, which shows
  // that a broken-off answer leaves nothing behind that disturbs the next request.
  service().fault(QStringLiteral("/purchasedIp/mirel/list"), json{{"kind", "lines"}, {"count", 3000}, {"times", 1}});
  const auto lines = run<std::optional<LineList>>([](auto d) { api::purchasedLines(nullptr, d); });
  ASSERT_TRUE(lines);
  EXPECT_EQ(lines->size(), 3000);
}

}  // namespace
}  // namespace mirel::testing
