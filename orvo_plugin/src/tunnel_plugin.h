#pragma once
// The tunnel component: answers the channel "orvo_plugin". It reads the configuration file
// it is given, checks the line it names for real (SOCKS5 greeting, user name and password,
// CONNECT), and has the privileged helper set up the device, routes and rules; "OK" means
// all of that is in place. Every call runs to completion on the host's platform thread.
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "helper_process.h"
#include "plugin_host/plugin_registrar.h"
#include "tunnel_config.h"

namespace orvo_plugin {

// The replies of "startProxy" that the client tells apart.
inline constexpr const char* kStarted = "OK";
inline constexpr const char* kUnauthorized = "UNAUTHORIZED";

// The replies of "watchProxy" besides the reason why a tunnel ended by itself.
inline constexpr const char* kWatchStopped = "stopped";         // ended by "stopProxy" or a new start
inline constexpr const char* kWatchNotRunning = "not running";  // nothing to watch

// How long a start may take, the line check included.
inline constexpr std::chrono::milliseconds kStartBudget{8000};

struct StartResult {
  std::string reply;                        // kStarted, kUnauthorized, or why it did not start
  std::optional<TunnelFile> file;           // the settings in force when started
  std::unique_ptr<HelperProcess> helper;    // the running tunnel when started
};

// Reads the file at `path` (UTF-8), refuses a line whose server is on this machine (by
// `isLocal`: its own traffic would loop through the tunnel, and whatever listens there would
// get the user name and password), then checks the line that its FINAL rule names and starts
// the tunnel with the helper program `helper`.
[[nodiscard]] StartResult startFromFile(const std::string& path, std::chrono::milliseconds budget,
                                        const std::string& helper = helperPath(),
                                        const std::function<bool(std::uint32_t)>& isLocal = isAddressOfThisMachine);

// Besides the three methods: "watchProxy" answers once the running tunnel has ended, with
// why when it ended by itself (its helper was killed or crashed), so that the client does not
// show a connection that no longer routes anything; kWatchStopped when "stopProxy" or a new
// start ended it, kWatchNotRunning at once when nothing runs. The answer is sent from the
// watching thread; the platform thread is not held meanwhile.
// On Windows also "installService" and "uninstallService" (no arguments): the tunnel service's
// elevated install (or upgrade) and removal, answered "OK" or why not; a start answers
// "global mode needs the system service installed" while it is not, and "global mode needs
// the system service updated" while the installed one is older than this component.
class TunnelPlugin : public plugin_host::Plugin {
 public:
  explicit TunnelPlugin(std::chrono::milliseconds budget = kStartBudget, std::string helper = helperPath())
      : budget_(budget), helperProgram_(std::move(helper)) {}
  ~TunnelPlugin() override { endTunnel(); }
  void handleMethodCall(const plugin_host::MethodCall& call, std::unique_ptr<plugin_host::MethodResult> result);
  [[nodiscard]] bool running() const { return running_.has_value(); }

 private:
  // Stops the helper (removing what a killed one left) and answers a waiting watch.
  void endTunnel();
  void answerWatch(const std::string& why);

  std::chrono::milliseconds budget_;
  std::string helperProgram_;
  std::optional<TunnelFile> running_;
  std::mutex watchMutex_;  // the waiting watch and the reason, shared with the watching thread
  std::unique_ptr<plugin_host::MethodResult> watch_;
  std::optional<std::string> endedWhy_;
  std::unique_ptr<HelperProcess> helper_;
};

}  // namespace orvo_plugin
