#pragma once
// What a caller gets back from the service: the envelope's data (null on any failure) and
// its message. Callers never see a network error; the HTTP client has already shown a
// warning toast for a failed call.
#include <nlohmann/json.hpp>

#include <functional>
#include <optional>
#include <string>

namespace mirel {

// Why a call has no data. A caller that must not treat a network failure like a refusal (the
// session check, the line list) tells them apart by this.
enum class ApiFailure {
  none,         // the call succeeded
  unreachable,  // no answer (no network, time-out, cut) or a status that is no refusal (3xx, 5xx, ...)
  refused,      // the service answered and refused: an envelope without data, or status 401 or 403
};

struct ApiResponse {
  nlohmann::json data;                 // null when the call did not succeed
  std::optional<std::string> message;  // the envelope's "message" (or the error body's "error")
  ApiFailure failure = ApiFailure::none;
};

struct ExResponse {
  [[nodiscard]] static bool isNotOk(const ApiResponse& response) { return response.data.is_null(); }
};

using ApiCallback = std::function<void(const ApiResponse&)>;

}  // namespace mirel
