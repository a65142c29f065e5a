// Whether the machine can reach past its own network, from the system's network adapters.
// Qt's Windows network-information backend is not built by MinGW (it needs the WRL headers),
// so the Windows program watches the adapters itself.
#pragma once

#include <winsock2.h>
#include <ws2ipdef.h>
#include <iphlpapi.h>

#include <chrono>
#include <functional>
#include <memory>

namespace mirel::http {

// Online: an adapter that is up, is not the loopback, and has a default gateway. The tunnel's
// own adapter carries the split routes but no default gateway, so connecting does not count as
// a network coming back; a network without any gateway counts as offline, which only costs
// the check of the line when it comes back.
[[nodiscard]] bool adaptersReachOut(const IP_ADAPTER_ADDRESSES* adapters);

// Reads the adapters and answers adaptersReachOut(); false when they cannot be read.
[[nodiscard]] bool systemReachesOut();

// Calls `changed(online)` on its own thread at each change of systemReachesOut(), evaluated
// when the system reports a change of an interface, an address or a route, and at least every
// `poll` (some systems, Wine among them, accept the change notifications and never send one).
// The first evaluation only sets the state. Stopping waits for an evaluation under way.
class AdapterWatch {
 public:
  AdapterWatch(std::function<void(bool online)> changed, std::chrono::milliseconds poll);
  ~AdapterWatch();
  AdapterWatch(const AdapterWatch&) = delete;
  AdapterWatch& operator=(const AdapterWatch&) = delete;

  struct State;  // shared with the system's notification callbacks

 private:
  std::unique_ptr<State> state_;
};

}  // namespace mirel::http
