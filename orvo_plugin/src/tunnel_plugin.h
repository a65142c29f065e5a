#pragma once
// The tunnel component: answers the channel "orvo_plugin". This build reads the
// configuration file it is given, checks the line it names for real (SOCKS5 greeting, user
// name and password, CONNECT) and keeps the file's settings while it runs; it sets up no
// virtual network device. Every call runs to completion on the host's platform thread.
#include <chrono>
#include <memory>
#include <optional>
#include <string>

#include "plugin_host/plugin_registrar.h"
#include "tunnel_config.h"

namespace orvo_plugin {

// The replies of "startProxy" that the client tells apart.
inline constexpr const char* kStarted = "OK";
inline constexpr const char* kUnauthorized = "UNAUTHORIZED";

// How long a start may take, the line check included.
inline constexpr std::chrono::milliseconds kStartBudget{8000};

struct StartResult {
  std::string reply;                // kStarted, kUnauthorized, or why it did not start
  std::optional<TunnelFile> file;   // the settings in force when started
};

// Reads the file at `path` (UTF-8) and checks the line that its FINAL rule names.
[[nodiscard]] StartResult startFromFile(const std::string& path, std::chrono::milliseconds budget);

class TunnelPlugin : public plugin_host::Plugin {
 public:
  explicit TunnelPlugin(std::chrono::milliseconds budget = kStartBudget) : budget_(budget) {}
  void handleMethodCall(const plugin_host::MethodCall& call, std::unique_ptr<plugin_host::MethodResult> result);
  [[nodiscard]] bool running() const { return running_.has_value(); }

 private:
  std::chrono::milliseconds budget_;
  std::optional<TunnelFile> running_;
};

}  // namespace orvo_plugin
