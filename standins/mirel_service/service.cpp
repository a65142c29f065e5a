#include "service.h"

#include <openssl/rand.h>

#include <algorithm>
#include <cstdio>
#include <memory>
#include <sstream>
#include <stdexcept>
#include <thread>

namespace mirel::standin {
namespace {

using nlohmann::json;
using Json = nlohmann::ordered_json;

// The fields of a line record as the client gets it, in output order. Keys that exist just in the
// data file, such as "expiresInDays" and "enabled", stay out of the answer because they are not
// listed here.
constexpr const char* kLineKeys[] = {"cbiId",  "customerId", "ip",          "port",
                                     "account", "password",  "addressStr",  "addressStrTraditional",
                                     "addressStrEnglish", "region", "country", "type",
                                     "endTime", "feature",   "status"};

// Method and path without "/client". The path string is also what handle() compares against and
// the key in the fault map, so the spelling must agree in all three places.
constexpr const char* kEndpoints[][2] = {
    {"POST", "/customer/mirel/send/sms"},  {"POST", "/customer/mirel/loginC-code"},
    {"POST", "/customer/mirel/loginC"},    {"GET", "/customer/mirel/loginInfo"},
    {"GET", "/customer/realName"},         {"GET", "/accelerate/mirel/check-ip"},
    {"GET", "/local/mirel/ip"},            {"GET", "/local/mirel/region"},
    {"GET", "/local/check-ip"},            {"POST", "/accelerate/other/start"},
    {"POST", "/version/checkVersion"},     {"POST", "/purchasedIp/mirel/list"},
};

// Success and refusal differ in "data" and "message", not in the HTTP status, so a client has to
// look inside the envelope.
Json ok(Json data) { return Json{{"data", std::move(data)}, {"message", "success"}}; }
Json refuse(const std::string& message) { return Json{{"data", nullptr}, {"message", message}}; }

// A missing key, a null, a value of another type and an object that is not an object at all yield
// the empty string, which callers treat as "not given".
std::string stringOf(const json& object, const char* key) {
  auto it = object.find(key);
  return it != object.end() && it->is_string() ? it->get<std::string>() : std::string();
}

// Milliseconds since the Unix epoch on the wall clock, the same unit as a line's "endTime", so the
// two can be compared directly.
std::int64_t nowMs() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

// "1.10.2" > "1.9"; a pre-release or build suffix after "-" or "+" is ignored.
int compareVersions(const std::string& a, const std::string& b) {
  // "1.10.2-beta" becomes {1, 10, 2}. A piece that does not start with a number counts as 0, and
  // an empty string gives no parts.
  auto parts = [](const std::string& v) {
    std::vector<long> out;
    std::string core = v.substr(0, v.find_first_of("-+"));
    std::stringstream in(core);
    std::string piece;
    while (std::getline(in, piece, '.')) out.push_back(std::strtol(piece.c_str(), nullptr, 10));
    return out;
  };
  std::vector<long> x = parts(a), y = parts(b);
  const std::size_t n = std::max(x.size(), y.size());
  // Padding with zeros makes "1.9" equal to "1.9.0", and makes an empty version compare like "0".
  x.resize(n);
  y.resize(n);
  for (std::size_t i = 0; i < n; ++i) {
    if (x[i] != y[i]) return x[i] < y[i] ? -1 : 1;
  }
  return 0;
}

std::string cookieToken(const std::string& cookie) {
  // "W_TOKEN=<token>", possibly among other cookies.
  std::stringstream in(cookie);
  std::string item;
  while (std::getline(in, item, ';')) {
    // Cookies are separated by "; ", so every item after the first starts with a space that would
    // defeat the prefix test. An item of spaces alone is erased whole.
    item.erase(0, item.find_first_not_of(' '));
    if (item.rfind("W_TOKEN=", 0) == 0) return item.substr(8);
  }
  return {};
}

}  // namespace

// Used for faults in the data file and for those posted to the control endpoint. An unknown kind
// or malformed "headers" gives nullopt with *error filled in, but a present scalar field of the
// wrong type makes json::value() throw instead.
std::optional<Fault> faultFromJson(const json& j, std::string* error) {
  if (!j.is_object()) {
    *error = "fault must be an object";
    return std::nullopt;
  }
  Fault f;
  const std::string kind = stringOf(j, "kind");
  if (kind == "slow") f.kind = Fault::Kind::slow;
  else if (kind == "raw") f.kind = Fault::Kind::raw;
  else if (kind == "huge") f.kind = Fault::Kind::huge;
  else if (kind == "cut") f.kind = Fault::Kind::cut;
  else if (kind == "lines") f.kind = Fault::Kind::lines;
  else {
    *error = "unknown fault kind '" + kind + "'";
    return std::nullopt;
  }
  f.delayMs = j.value("delayMs", 0);
  f.status = j.value("status", 200);
  f.body = j.value("body", std::string());
  f.contentType = j.value("contentType", std::string("application/json"));
  // Without "bytes", a huge fault gets 17 << 20 = 17,825,792 bytes and the other kinds get 4096.
  f.bytes = j.value("bytes", static_cast<std::size_t>(f.kind == Fault::Kind::huge ? 17u << 20 : 4096));
  // A positive count is used up by takeFault(); with the default of -1 the fault stays until it is
  // replaced or reset.
  f.times = j.value("times", -1);
  f.chunked = j.value("chunked", false);
  f.count = j.value("count", 0);
  if (j.contains("headers")) {
    // [["Set-Cookie", "a=1"], ["Location", "https://..."]]
    const json& headers = j["headers"];
    bool good = headers.is_array();
    // When "headers" is not an array, an empty one is walked instead, so the loop is skipped and
    // the check below reports the error.
    for (const json& pair : good ? headers : json::array()) {
      if (!pair.is_array() || pair.size() != 2 || !pair[0].is_string() || !pair[1].is_string()) {
        good = false;
        break;
      }
      f.headers.emplace_back(pair[0].get<std::string>(), pair[1].get<std::string>());
    }
    if (!good) {
      *error = "headers must be an array of [name, value] string pairs";
      return std::nullopt;
    }
  }
  return f;
}

// Has to run before the Service constructor, which turns the "expiresInDays" written here into
// "endTime" and fills in "customerId". The numbering starts from 0 again for each account, so ids
// and features repeat between accounts.
void addGeneratedLines(json& data, int count) {
  if (!data.is_object() || !data.contains("accounts") || !data["accounts"].is_array()) {
    throw std::runtime_error("data file must be an object with an \"accounts\" array");
  }
  static const char* const kPlaces[][3] = {
      {"日本 东京", "日本 東京", "Tokyo, Japan"},        {"美国 洛杉矶", "美國 洛杉磯", "Los Angeles, USA"},
      {"新加坡", "新加坡", "Singapore"},                 {"英国 伦敦", "英國 倫敦", "London, UK"},
      {"德国 法兰克福", "德國 法蘭克福", "Frankfurt, Germany"}, {"韩国 首尔", "韓國 首爾", "Seoul, Korea"},
  };
  for (json& account : data["accounts"]) {
    // Entries that are not objects are passed over here; the Service constructor rejects them
    // afterwards.
    if (!account.is_object()) continue;
    if (!account.contains("lines") || !account["lines"].is_array()) account["lines"] = json::array();
    json& lines = account["lines"];
    // A copy, not a reference: push_back below may move the array's elements, which would leave a
    // reference to the first line dangling.
    const json first = lines.empty() ? json::object() : lines.front();
    for (int i = 0; i < count; ++i) {
      const auto& place = kPlaces[i % 6];
      json line;
      line["cbiId"] = 100000 + i;
      line["ip"] = first.value("ip", std::string("127.0.0.1"));
      line["port"] = first.value("port", 10800);
      line["account"] = first.value("account", std::string("generated"));
      line["password"] = first.value("password", std::string("generated"));
      line["addressStr"] = std::string(place[0]) + " " + std::to_string(i);
      line["addressStrTraditional"] = std::string(place[1]) + " " + std::to_string(i);
      line["addressStrEnglish"] = std::string(place[2]) + " " + std::to_string(i);
      line["region"] = "generated";
      line["country"] = "generated";
      // Cycles through 4, 5 and 6: i = 0 gives 4, i = 1 gives 4 + 7 % 3 = 5, i = 2 gives 4 + 14 %
      // 3 = 6, and i = 3 is back at 4.
      line["type"] = 4 + (i * 7) % 3;
      // Spread over a year, not in list order, so the client's ordering has work to do.
      line["expiresInDays"] = 1.0 + static_cast<double>((i * 7919) % 36500) / 100.0;
      line["feature"] = "gen-feature-" + std::to_string(i);
      line["status"] = 1;
      line["enabled"] = true;
      lines.push_back(std::move(line));
    }
  }
}

// Brings the data into the shape the request code relies on and throws when it cannot. After this,
// data_ is not modified, so pointers to accounts inside it stay valid as long as the Service
// lives.
Service::Service(json data, bool controlEndpoints)
    : data_(std::move(data)), control_(controlEndpoints), startedAt_(std::chrono::system_clock::now()) {
  if (!data_.is_object() || !data_.contains("accounts") || !data_["accounts"].is_array()) {
    throw std::runtime_error("data file must be an object with an \"accounts\" array");
  }
  // Expiry instants are given relative to start-up so that demo lines stay "soon expiring".
  const std::int64_t now = nowMs();
  for (json& account : data_["accounts"]) {
    // accountByPhone() indexes "phone" without looking first, so an account without it must not
    // get past start-up.
    if (!account.is_object() || !account.contains("phone") || !account["phone"].is_string()) {
      throw std::runtime_error("every account needs a \"phone\" string");
    }
    // lineRecords() and the check-ip endpoint index "lines" on a const account, where the key has
    // to exist.
    if (!account.contains("lines")) account["lines"] = json::array();
    for (json& line : account["lines"]) {
      if (line.contains("expiresInDays") && line["expiresInDays"].is_number()) {
        // 0.5 days becomes 43,200,000 ms after start-up. This replaces any "endTime" in the file;
        // a line without "expiresInDays" keeps the one it has. The cast matters because check-ip
        // compares integer end times alone.
        line["endTime"] = now + static_cast<std::int64_t>(line["expiresInDays"].get<double>() * 86'400'000.0);
      }
      if (!line.contains("customerId") && account.contains("customerId")) line["customerId"] = account["customerId"];
    }
  }
  if (data_.contains("sessions") && data_["sessions"].is_object()) {
    // The phone is not matched against the accounts here. A token for an unknown phone is stored
    // and then refused by sessionAccount() when it is used.
    for (auto& [token, phone] : data_["sessions"].items()) {
      if (phone.is_string()) sessions_[token] = phone.get<std::string>();
    }
  }
  if (data_.contains("faults") && data_["faults"].is_object()) {
    for (auto& [path, spec] : data_["faults"].items()) {
      std::string error;
      auto fault = faultFromJson(spec, &error);
      // A bad fault stops the start-up, unlike a session entry that is not a string, which is
      // skipped.
      if (!fault) throw std::runtime_error("fault for " + path + ": " + error);
      faults_[path] = *fault;
    }
  }
}

// Returns a pointer into data_, or null when no account matches. With duplicate phones the first
// account in the file wins.
const json* Service::accountByPhone(const std::string& phone) {
  for (const json& account : data_["accounts"]) {
    if (account["phone"] == phone) return &account;
  }
  return nullptr;
}

// Makes 24 random bytes into 48 hex digits and stores the session. The caller must hold mutex_.
// Earlier tokens of the same phone stay valid, since nothing removes sessions.
std::string Service::issueToken(const std::string& phone) {
  unsigned char bytes[24];
  // RAND_bytes returns 1 on success. On any other result the buffer cannot be used as a token, so
  // the login fails.
  if (RAND_bytes(bytes, sizeof bytes) != 1) throw std::runtime_error("no random bytes");
  std::string token;
  char hex[3];
  for (unsigned char b : bytes) {
    std::snprintf(hex, sizeof hex, "%02x", b);
    token += hex;
  }
  sessions_[token] = phone;
  return token;
}

// Returns the account behind the "token" header, or null with *refusal set. The cookie is
// optional, but one that is sent must carry the same token; a Cookie header without W_TOKEN yields
// "" and is refused.
const json* Service::sessionAccount(const httplib::Request& req, std::string* refusal) {
  const std::string token = req.get_header_value("token");
  if (token.empty()) {
    *refusal = "请先登录";
    return nullptr;
  }
  // A cookie that names another session than the header is not trusted either.
  if (req.has_header("Cookie") && cookieToken(req.get_header_value("Cookie")) != token) {
    *refusal = "登录已失效，请重新登录";
    return nullptr;
  }
  auto it = sessions_.find(token);
  // An unknown token and a token whose phone has no account end in the same refusal, so the client
  // sees one "log in again" case.
  const json* account = it == sessions_.end() ? nullptr : accountByPhone(it->second);
  if (!account) *refusal = "登录已失效，请重新登录";
  return account;
}

Service::Json Service::lineRecords(const json& account) const {
  Json lines = Json::array();
  for (const json& line : account["lines"]) {
    Json record = Json::object();
    // A field the line lacks is sent as null rather than left out, so each record has the same
    // keys in the same order.
    for (const char* key : kLineKeys) record[key] = line.contains(key) ? Json(line[key]) : Json(nullptr);
    lines.push_back(std::move(record));
  }
  return lines;
}

// Runs with mutex_ held by the handler, because it may add a session or raise the report counter.
// Endpoints that need no login come first; those below the sessionAccount() call can rely on a
// non-null account.
Service::Json Service::handle(const std::string& endpoint, const httplib::Request& req) {
  json body = json::object();
  // An empty POST body counts as {}, leaving the endpoint's own checks to decide. Parsing is told
  // not to throw, so broken JSON becomes a refusal.
  if (req.method == "POST" && !req.body.empty()) {
    body = json::parse(req.body, nullptr, false);
    if (body.is_discarded() || !body.is_object()) return refuse("请求格式错误");
  }
  std::string refusal;

  if (endpoint == "/customer/mirel/send/sms") {
    const std::string phone = stringOf(body, "phone");
    const bool valid = phone.size() == 11 && phone[0] == '1' &&
                       std::all_of(phone.begin(), phone.end(), [](char c) { return c >= '0' && c <= '9'; });
    if (!valid) return refuse("手机号格式不正确");
    // The number 1 is required: a missing key compares as null and the string "1" is not equal
    // either. No message is sent; the code that will be accepted is the account's "smsCode".
    if (body.value("templateCode", json()) != json(1)) return refuse("请求格式错误");
    return ok(true);
  }
  if (endpoint == "/customer/mirel/loginC-code" || endpoint == "/customer/mirel/loginC") {
    const bool bySms = endpoint == "/customer/mirel/loginC-code";
    const json* account = accountByPhone(stringOf(body, "username"));
    const std::string given = stringOf(body, bySms ? "code" : "password");
    const std::string expected = account ? stringOf(*account, bySms ? "smsCode" : "password") : std::string();
    // The test for an empty input is needed because an account without "smsCode" or "password" has
    // an empty expected value, which an empty input would otherwise match.
    if (!account || given.empty() || given != expected) return refuse(bySms ? "验证码错误" : "账号或密码错误");
    const std::string phone = (*account)["phone"].get<std::string>();
    return ok(Json{{"token", issueToken(phone)}, {"username", account->value("username", phone)}});
  }
  if (endpoint == "/local/mirel/ip") {
    return ok(Json{{"ipAddress", data_.value("publicIp", req.remote_addr)}});
  }
  if (endpoint == "/local/mirel/region") {
    const std::string ip = req.get_param_value("ip");
    std::string region = "未知地区";
    // contains() goes first because operator[] on a non-const object would insert the missing key
    // into data_.
    if (data_.contains("regions") && data_["regions"].contains(ip) && data_["regions"][ip].is_string())
      region = data_["regions"][ip].get<std::string>();
    return ok(Json{{"region", region}});
  }
  if (endpoint == "/local/check-ip") {
    return ok(data_.contains("overseas") ? Json(data_["overseas"]) : Json(true));
  }
  if (endpoint == "/version/checkVersion") {
    const json latest = data_.value("version", json::object());
    const std::string current = stringOf(body, "currentVersion");
    const std::string newest = stringOf(latest, "version");
    // Strictly newer: with "1.10.0" in the data, a client at "1.9.3" is offered the update, while
    // one at "1.10.0" gets the null version below. A missing "currentVersion" compares as 0. A
    // non-empty newest also proves that latest is an object, which the value() call below needs.
    if (!newest.empty() && compareVersions(newest, current) > 0) {
      return ok(Json{{"version", newest},
                     {"forceUpdate", latest.value("forceUpdate", false)},
                     {"updateContent", stringOf(latest, "updateContent")},
                     {"updateUrl", stringOf(latest, "updateUrl")}});
    }
    return ok(Json{{"version", nullptr}, {"forceUpdate", false}, {"updateContent", ""}, {"updateUrl", ""}});
  }

  // Everything else belongs to an account: the session rides in the headers.
  const json* account = sessionAccount(req, &refusal);
  if (!account) return refuse(refusal);

  if (endpoint == "/customer/mirel/loginInfo") {
    Json info = Json::object();
    if (account->contains("username")) info["username"] = Json((*account)["username"]);
    else info["username"] = (*account)["phone"].get<std::string>();
    return ok(std::move(info));
  }
  if (endpoint == "/customer/realName") return ok(account->value("realName", false));
  if (endpoint == "/accelerate/mirel/check-ip") {
    const std::string feature = req.get_param_value("feature");
    for (const json& line : (*account)["lines"]) {
      // The first line with the feature decides, and the search stays within the session's own
      // account. An empty feature matches nothing, even a line that has none.
      if (stringOf(line, "feature") != feature || feature.empty()) continue;
      const bool enabled = line.value("enabled", true);
      // A line without an integer "endTime" counts as not expired.
      const bool current = !line.contains("endTime") || !line["endTime"].is_number_integer() ||
                           line["endTime"].get<std::int64_t>() > nowMs();
      return ok(enabled && current);
    }
    // An unknown feature is a normal answer of false, not a refusal.
    return ok(false);
  }
  if (endpoint == "/accelerate/other/start") {
    const json proxyType = body.value("proxyType", json());
    const std::string feature = stringOf(body, "feature");
    if (!(proxyType == json(1) || proxyType == json(2)) || feature.empty()) return refuse("请求格式错误");
    // The report itself is not kept apart from the request record; the id is a running number that
    // starts at 1.
    return ok(Json{{"id", ++reports_}, {"proxyType", proxyType}, {"feature", feature}});
  }
  if (endpoint == "/purchasedIp/mirel/list") return ok(lineRecords(*account));
  return refuse("未知接口");
}

// Must be called with mutex_ held. The copy is taken before the entry can be erased: with times =
// 2 the first call leaves 1, the second reaches 0 and removes the fault, and both return it.
std::optional<Fault> Service::takeFault(const std::string& endpoint) {
  auto it = faults_.find(endpoint);
  if (it == faults_.end()) return std::nullopt;
  Fault fault = it->second;
  if (it->second.times > 0 && --it->second.times == 0) faults_.erase(it);
  return fault;
}

void Service::record(const httplib::Request& req) {
  Json headers = Json::object();
  for (const auto& [name, value] : req.headers) {
    // httplib adds these four entries to the request headers itself; without the skip they would
    // look like something the client had sent.
    if (name == "REMOTE_ADDR" || name == "REMOTE_PORT" || name == "LOCAL_ADDR" || name == "LOCAL_PORT") continue;
    // A header name that occurs more than once keeps the last value, as does a repeated query
    // parameter below.
    headers[name] = value;
  }
  Json query = Json::object();
  for (const auto& [name, value] : req.params) query[name] = value;
  // The body is kept as raw text, so a test can also inspect a request that was not valid JSON.
  recorded_.push_back(Json{{"method", req.method}, {"path", req.path}, {"query", query},
                           {"headers", headers}, {"body", req.body}});
}

// Runs without the mutex on the handler's own copy of the fault. httplib calls the content
// providers after the handler has returned, when that copy is gone, so the lambdas capture what
// they need by value.
void Service::applyFault(const Fault& fault, httplib::Response& res) {
  res.status = fault.status;
  switch (fault.kind) {
    case Fault::Kind::raw:
      for (const auto& [name, value] : fault.headers) res.set_header(name, value);
      res.set_content(fault.body, fault.contentType.c_str());
      break;
    case Fault::Kind::huge: {
      // A well-formed envelope, only far too large: {"data":"xxxx…"}.
      const std::size_t total = std::max<std::size_t>(fault.bytes, 16);
      // Builds any slice from its absolute offset, at most 64 KiB at a time, so the body never
      // sits in memory whole. For total = 16, bytes 0 to 8 are the head, 9 to 13 are 'x' and 14 to
      // 15 are the tail, however the calls divide it.
      auto piece = [total](std::size_t offset, std::size_t length) {
        static const std::string head = "{\"data\":\"";
        static const std::string tail = "\"}";
        const std::size_t n = std::min<std::size_t>({length, total - offset, 64 * 1024});
        std::string chunk(n, 'x');
        for (std::size_t i = offset; i < offset + n && i < head.size(); ++i) chunk[i - offset] = head[i];
        for (std::size_t i = std::max(offset, total - tail.size()); i < offset + n; ++i)
          chunk[i - offset] = tail[i - (total - tail.size())];
        return chunk;
      };
      if (fault.chunked) {
        res.set_chunked_content_provider("application/json",
                                         [total, piece](std::size_t offset, httplib::DataSink& sink) {
                                           // Without a declared length, httplib keeps asking until
                                           // done() is called, so the end has to be signalled
                                           // here.
                                           if (offset >= total) {
                                             sink.done();
                                             return true;
                                           }
                                           const std::string chunk = piece(offset, total - offset);
                                           return sink.write(chunk.data(), chunk.size());
                                         });
      } else {
        res.set_content_provider(total, "application/json",
                                 [piece](std::size_t offset, std::size_t length, httplib::DataSink& sink) {
                                   const std::string chunk = piece(offset, length);
                                   return sink.write(chunk.data(), chunk.size());
                                 });
      }
      break;
    }
    case Fault::Kind::cut: {
      // Promises `bytes` and stops half-way: the connection closes mid-body.
      const std::size_t total = std::max<std::size_t>(fault.bytes, 16);
      res.set_content_provider(total, "application/json",
                               [total](std::size_t offset, std::size_t, httplib::DataSink& sink) {
                                 // With 4096 bytes the first call writes 9 + 2039 = 2048, and the
                                 // next one arrives at offset 2048. Returning false there makes
                                 // httplib give up the response with half of the declared length
                                 // missing.
                                 if (offset >= total / 2) return false;
                                 std::string half = "{\"data\":\"" + std::string(total / 2 - 9, 'x');
                                 return sink.write(half.data(), half.size());
                               });
      break;
    }
    case Fault::Kind::lines: {
      // A long, valid line list written as text (no document in memory), so that tests get tens
      // of MB quickly: {"data":[{...},{...}]}, cbiId and feature numbered from 0.
      const int count = std::max(fault.count, 0);
      std::string body = "{\"data\":[";
      // An estimate of the size per record that spares repeated reallocation while appending; the
      // string still grows if it is exceeded. The extra 16 covers the envelope's 11 characters.
      body.reserve(static_cast<std::size_t>(count) * 360 + 16);
      for (int i = 0; i < count; ++i) {
        const std::string n = std::to_string(i);
        if (i > 0) body += ',';
        // Written by hand with the same keys and order as kLineKeys; a change there has to be
        // repeated here.
        body += "{\"cbiId\":" + n + ",\"customerId\":1,\"ip\":\"127.0.0.1\",\"port\":10800,"
                "\"account\":\"generated\",\"password\":\"generated\",\"addressStr\":\"日本 东京 " + n +
                "\",\"addressStrTraditional\":\"日本 東京 " + n + "\",\"addressStrEnglish\":\"Tokyo, Japan " + n +
                "\",\"region\":\"generated\",\"country\":\"generated\",\"type\":" + std::to_string(4 + i % 3) +
                ",\"endTime\":" + std::to_string(1800000000000LL + i) + ",\"feature\":\"gen-feature-" + n +
                "\",\"status\":1}";
      }
      body += "]}";
      // Handed out in small pieces: one large TLS write to a slow reader fails part way.
      auto shared = std::make_shared<const std::string>(std::move(body));
      res.set_content_provider(shared->size(), "application/json",
                               [shared](std::size_t offset, std::size_t length, httplib::DataSink& sink) {
                                 // Writing less than asked is fine: httplib calls again with the
                                 // offset moved on by what was written.
                                 const std::size_t n = std::min<std::size_t>(length, 16 * 1024);
                                 return sink.write(shared->data() + offset, n);
                               });
      break;
    }
    // install() deals with slow itself and does not pass it on; the case keeps the switch
    // complete.
    case Fault::Kind::slow:
      break;
  }
}

void Service::install(httplib::Server& server) {
  for (const auto& [method, path] : kEndpoints) {
    const std::string endpoint = path;
    auto handler = [this, endpoint](const httplib::Request& req, httplib::Response& res) {
      std::optional<Fault> fault;
      {
        std::lock_guard lock(mutex_);
        record(req);
        fault = takeFault(endpoint);
      }
      if (fault && fault->kind != Fault::Kind::slow) return applyFault(*fault, res);
      if (fault) std::this_thread::sleep_for(std::chrono::milliseconds(fault->delayMs));
      Json envelope;
      {
        std::lock_guard lock(mutex_);
        envelope = handle(endpoint, req);
      }
      auto body = std::make_shared<const std::string>(envelope.dump());
      if (body->size() <= 256 * 1024) {
        res.set_content(*body, "application/json");
        return;
      }
      // Long line lists go out in small pieces: one large TLS write to a slow reader fails part way.
      res.set_content_provider(body->size(), "application/json",
                               [body](std::size_t offset, std::size_t length, httplib::DataSink& sink) {
                                 return sink.write(body->data() + offset, std::min<std::size_t>(length, 16 * 1024));
                               });
    };
    const std::string full = "/client" + endpoint;
    if (std::string(method) == "GET") server.Get(full, handler);
    else server.Post(full, handler);
  }

  if (!control_) return;
  server.Post("/__control/fault", [this](const httplib::Request& req, httplib::Response& res) {
    json spec = json::parse(req.body, nullptr, false);
    std::string error;
    std::optional<Fault> fault;
    if (spec.is_object() && spec.contains("path") && spec["path"].is_string()) fault = faultFromJson(spec, &error);
    else error = "need {\"path\": ..., \"kind\": ...}";
    if (!fault) {
      res.status = 400;
      res.set_content(error, "text/plain");
      return;
    }
    std::lock_guard lock(mutex_);
    faults_[spec["path"].get<std::string>()] = *fault;
    res.set_content("{}", "application/json");
  });
  server.Post("/__control/reset", [this](const httplib::Request&, httplib::Response& res) {
    std::lock_guard lock(mutex_);
    faults_.clear();
    recorded_.clear();
    res.set_content("{}", "application/json");
  });
  server.Post("/__control/session", [this](const httplib::Request& req, httplib::Response& res) {
    // Opens a session for an account without a login, for tests that start logged in.
    json spec = json::parse(req.body, nullptr, false);
    std::lock_guard lock(mutex_);
    if (!spec.is_object() || !accountByPhone(stringOf(spec, "phone"))) {
      res.status = 400;
      return;
    }
    res.set_content(Json{{"token", issueToken(stringOf(spec, "phone"))}}.dump(), "application/json");
  });
  server.Post("/__control/expire", [this](const httplib::Request& req, httplib::Response& res) {
    // Ends every open session of an account, as the service does when a login expires.
    json spec = json::parse(req.body, nullptr, false);
    std::lock_guard lock(mutex_);
    if (!spec.is_object() || !accountByPhone(stringOf(spec, "phone"))) {
      res.status = 400;
      return;
    }
    std::erase_if(sessions_, [&](const auto& session) { return session.second == stringOf(spec, "phone"); });
    res.set_content("{}", "application/json");
  });
  server.Get("/__control/requests", [this](const httplib::Request&, httplib::Response& res) {
    std::lock_guard lock(mutex_);
    res.set_content(Json(recorded_).dump(), "application/json");
  });
}

}  // namespace mirel::standin
