#pragma once
// The tunnel component's side of the privileged helper (orvo_tunnel_helper): starts it over a
// socket pair, hands it the configuration text and waits for its one-line answer; stopping
// waits until it has ended, and with it the device, routes and rules.
#include <chrono>
#include <memory>
#include <string>

#include <sys/types.h>

#if defined(_WIN32)
namespace orvo_engine::win {
class Tunnel;
}
#endif

namespace orvo_plugin {

class HelperProcess {
 public:
  HelperProcess() = default;
  ~HelperProcess() { stop(); }
  HelperProcess(const HelperProcess&) = delete;
  HelperProcess& operator=(const HelperProcess&) = delete;

  // "OK" when the tunnel is up; otherwise why not, and no helper is left running.
  [[nodiscard]] std::string start(const std::string& program, const std::string& configText,
                                  std::chrono::milliseconds budget);
  // Returns once the helper has ended (asked to stop; killed when it does not within seconds).
  void stop();
  [[nodiscard]] bool running() const { return pid_ > 0; }
  [[nodiscard]] pid_t pid() const { return pid_; }

 private:
  void reap(std::chrono::milliseconds grace);
  pid_t pid_ = -1;
  int socket_ = -1;
#if defined(_WIN32)
  // Windows runs the tunnel in this process (engine/win).
  std::shared_ptr<orvo_engine::win::Tunnel> tunnel_;
#endif
};

// The helper's path: beside the library (or program) this code is in.
[[nodiscard]] std::string helperPath();

}  // namespace orvo_plugin
