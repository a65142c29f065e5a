#pragma once
// The tunnel component: answers the channel "orvo_plugin". It reads the configuration file
// it is given, checks the line it names for real (SOCKS5 greeting, user name and password,
// CONNECT), and has the privileged helper set up the device, routes and rules; "OK" means
// all of that is in place. Every call runs to completion on the host's platform thread.
#include <chrono>
#include <memory>
#include <optional>
#include <string>

#include "helper_process.h"
#include "plugin_host/plugin_registrar.h"
#include "tunnel_config.h"

namespace orvo_plugin {

// The replies of "startProxy" that the client tells apart.
inline constexpr const char* kStarted = "OK";
inline constexpr const char* kUnauthorized = "UNAUTHORIZED";

// How long a start may take, the line check included.
inline constexpr std::chrono::milliseconds kStartBudget{8000};

struct StartResult {
  std::string reply;                        // kStarted, kUnauthorized, or why it did not start
  std::optional<TunnelFile> file;           // the settings in force when started
  std::unique_ptr<HelperProcess> helper;    // the running tunnel when started
};

// Reads the file at `path` (UTF-8), checks the line that its FINAL rule names, refuses a line
// whose server is on this machine (its own traffic would loop through the tunnel) and starts
// the tunnel with the helper program `helper`.
[[nodiscard]] StartResult startFromFile(const std::string& path, std::chrono::milliseconds budget,
                                        const std::string& helper = helperPath());

class TunnelPlugin : public plugin_host::Plugin {
 public:
  explicit TunnelPlugin(std::chrono::milliseconds budget = kStartBudget) : budget_(budget) {}
  void handleMethodCall(const plugin_host::MethodCall& call, std::unique_ptr<plugin_host::MethodResult> result);
  [[nodiscard]] bool running() const { return running_.has_value(); }

 private:
  std::chrono::milliseconds budget_;
  std::optional<TunnelFile> running_;
  std::unique_ptr<HelperProcess> helper_;
};

}  // namespace orvo_plugin
