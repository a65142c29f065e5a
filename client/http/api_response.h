#pragma once
// What a caller gets back from the service: the envelope's data (null on any failure) and
// its message. Callers never see a network error; the HTTP client has already shown a
// warning toast for a failed call.
#include <nlohmann/json.hpp>

#include <functional>
#include <optional>
#include <string>

namespace mirel {

struct ApiResponse {
  nlohmann::json data;                 // null when the call did not succeed
  std::optional<std::string> message;  // the envelope's "message" (or the error body's "error")
};

struct ExResponse {
  [[nodiscard]] static bool isNotOk(const ApiResponse& response) { return response.data.is_null(); }
};

using ApiCallback = std::function<void(const ApiResponse&)>;

}  // namespace mirel
