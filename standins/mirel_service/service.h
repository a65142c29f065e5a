#pragma once
// The stand-in for the vendor's service API: the twelve endpoints under "/client", served
// from a JSON data file, with optional fault injection for tests.
#include <httplib.h>
#include <nlohmann/json.hpp>

#include <chrono>
#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace mirel::standin {

// How an endpoint misbehaves on purpose (tests only).
struct Fault {
  enum class Kind { slow, raw, huge, cut, lines };
  Kind kind = Kind::raw;
  int delayMs = 0;                 // slow: wait this long, then answer normally
  int status = 200;                // raw, huge, cut
  std::string body;                // raw: the body as it is sent
  std::string contentType = "application/json";
  std::size_t bytes = 0;           // huge: body size; cut: declared size (half is sent)
  int times = -1;                  // how many requests it applies to; -1 = all
  bool chunked = false;            // huge: sent without a length, in chunks
  int count = 0;                   // lines: how many made-up line records the envelope lists
  // raw: extra answer headers in order, e.g. Set-Cookie or Location (a name may repeat)
  std::vector<std::pair<std::string, std::string>> headers;
};

// Adds `count` made-up lines to every account of `data` (measurements with long lists). They
// share the SOCKS5 endpoint of the account's first line, so they connect like it; kinds,
// places and expiries vary. Throws std::runtime_error when `data` has no accounts array.
void addGeneratedLines(nlohmann::json& data, int count);

[[nodiscard]] std::optional<Fault> faultFromJson(const nlohmann::json& j, std::string* error);

class Service {
 public:
  // `data` is the parsed data file; throws std::runtime_error when it is not usable.
  explicit Service(nlohmann::json data, bool controlEndpoints);

  void install(httplib::Server& server);

 private:
  using Json = nlohmann::ordered_json;
  Json handle(const std::string& endpoint, const httplib::Request& req);
  const nlohmann::json* sessionAccount(const httplib::Request& req, std::string* refusal);
  const nlohmann::json* accountByPhone(const std::string& phone);
  std::string issueToken(const std::string& phone);
  Json lineRecords(const nlohmann::json& account) const;
  std::optional<Fault> takeFault(const std::string& endpoint);
  void record(const httplib::Request& req);
  static void applyFault(const Fault& fault, httplib::Response& res);

  std::mutex mutex_;
  nlohmann::json data_;
  bool control_;
  std::map<std::string, std::string> sessions_;  // token -> phone
  std::map<std::string, Fault> faults_;          // endpoint path (after "/client") -> fault
  std::vector<Json> recorded_;
  std::int64_t reports_ = 0;
  std::chrono::system_clock::time_point startedAt_;
};

}  // namespace mirel::standin
