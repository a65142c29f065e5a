#pragma once
// The tunnel component's side of the privileged helper (orvo_tunnel_helper): starts it over a
// socket pair, hands it the configuration text and waits for its one-line answer; while it
// runs, a heartbeat on the socket pair tells that it still works; stopping waits until it has
// ended, and with it the device, routes and rules.
#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <sys/types.h>

namespace orvo_plugin {

#if defined(_WIN32)
struct ServiceSession;
#endif

// How often a running helper is asked whether it still works ("ping"), and how long it may
// stay silent before it is taken for stuck (stopped by SIGSTOP, hung): it is then killed.
struct Heartbeat {
  std::chrono::milliseconds interval{1000};
  std::chrono::milliseconds silence{5000};
};

class HelperProcess {
 public:
  explicit HelperProcess(Heartbeat heartbeat = {}) : heartbeat_(heartbeat) {}
  ~HelperProcess() { stop(); }
  HelperProcess(const HelperProcess&) = delete;
  HelperProcess& operator=(const HelperProcess&) = delete;

  // "OK" when the tunnel is up; otherwise why not, and no helper is left running. A helper that
  // ends or stays silent during its set-up may have left its rules (which hold traffic back):
  // they are removed (`program --remove-leftovers`) before this returns.
  // `arguments` follow the program's name (per-application mode: "--apps", the cgroup).
  [[nodiscard]] std::string start(const std::string& program, const std::string& configText,
                                  std::chrono::milliseconds budget, const std::vector<std::string>& arguments = {});
#if !defined(_WIN32)
  // Sends one control line to the running helper (its answer, if any, is not waited for).
  bool sendLine(const std::string& line);
#endif
  // Returns once the helper has ended (asked to stop; killed when it does not within seconds).
  // When it had ended by itself (killed, crashed, stuck) or did not end cleanly, what it left
  // (its rules and the routes that hold traffic back) is removed by `program
  // --remove-leftovers` before this returns.
  void stop();
  [[nodiscard]] bool running() const { return pid_ > 0; }
  [[nodiscard]] pid_t pid() const { return pid_; }

  // After a start that answered "OK": runs `onEnd` once, on a thread of its own, with why,
  // when the helper ends without being asked to (killed, crashed, or its device, rules or
  // routes were taken away), or stops answering the heartbeat (then it is killed; what it
  // left holds traffic back until stop()). stop() ends the watch first, so `onEnd` never runs
  // after stop() has begun.
  void watch(std::function<void(const std::string& why)> onEnd);
  // The helper ended by itself (seen by the watch).
  [[nodiscard]] bool endedByItself() const { return ended_.load(); }

 private:
  // Waits for the helper's end (killing it after `grace`); answers its wait status.
  int reap(std::chrono::milliseconds grace);
  Heartbeat heartbeat_;
  void stopWatching();
  void watchLoop(std::function<void(const std::string&)> onEnd);
  std::string program_;
  pid_t pid_ = -1;
  int socket_ = -1;
  int wake_[2] = {-1, -1};  // wakes the watch thread for a stop
  std::thread watcher_;
  std::atomic<bool> ended_{false};
  bool reaped_ = false;  // the watch waited for the helper's end
#if defined(_WIN32)
  // Windows: the pipe to the tunnel service (orvo_tunnel_service.exe), which runs the engine.
  std::shared_ptr<ServiceSession> service_;
#endif
};

// Runs `program --remove-leftovers` and waits for it (at most a few seconds). "" when it
// removed what a killed run left, else why not.
[[nodiscard]] std::string removeLeftovers(const std::string& program);

// True when `address` (IPv4, host order) is loopback or an address of one of this machine's
// interfaces.
[[nodiscard]] bool isAddressOfThisMachine(std::uint32_t address);

// The helper's path: beside the library (or program) this code is in. On Windows the tunnel
// service's program there, which installs the service.
[[nodiscard]] std::string helperPath();

#if defined(_WIN32)
// Installs (or upgrades) the tunnel service through the system's administrator prompt: runs
// `serviceExe --install <sourceFolder> <this user's SID>` elevated and waits for it. "OK", or
// why not (the prompt refused, the step failed). Empty arguments: the service program beside
// this library and its folder.
[[nodiscard]] std::string installService(const std::string& serviceExe = {}, const std::string& sourceFolder = {});
// Removes the service and its folder the same way (`--uninstall`).
[[nodiscard]] std::string uninstallService(const std::string& serviceExe = {});
#endif

}  // namespace orvo_plugin
