/*
 * Turns the system's adapter list into one online/offline answer and reports its changes from a
 * worker thread. The system's callbacks do no reading themselves: they only set a flag and wake
 * the worker, which re-reads the adapters and compares with the last answer. The mutex guards the
 * two flags, while the last answer is local to the worker. Teardown runs in order: cancel the
 * notifications, set stop, join.
 */
#include "http/transport/adapter_reachability_win.h"

#include <netioapi.h>

#include <condition_variable>
#include <mutex>
#include <thread>
#include <vector>

namespace mirel::http {

bool adaptersReachOut(const IP_ADAPTER_ADDRESSES* adapters) {
  for (const auto* a = adapters; a; a = a->Next) {
    if (a->OperStatus != IfOperStatusUp || a->IfType == IF_TYPE_SOFTWARE_LOOPBACK) continue;
    if (a->FirstGatewayAddress) return true;
  }
  return false;
}

bool systemReachesOut() {
  // FirstGatewayAddress is filled only when gateways are asked for; without that flag
  // adaptersReachOut() would find none.
  constexpr ULONG kFlags = GAA_FLAG_INCLUDE_GATEWAYS | GAA_FLAG_SKIP_ANYCAST | GAA_FLAG_SKIP_MULTICAST |
                           GAA_FLAG_SKIP_DNS_SERVER | GAA_FLAG_SKIP_FRIENDLY_NAME;
  // The list can grow between the size query and the read: a few tries with the size asked for.
  ULONG size = 16 * 1024;
  std::vector<unsigned char> buffer;
  for (int attempt = 0; attempt < 4; ++attempt) {
    buffer.resize(size);
    auto* list = reinterpret_cast<IP_ADAPTER_ADDRESSES*>(buffer.data());
    // On overflow the call writes the needed size into `size`, so the next pass resizes to it:
    // 16384 bytes offered, 20000 needed, 20000 offered next.
    const ULONG r = GetAdaptersAddresses(AF_UNSPEC, kFlags, nullptr, list, &size);
    if (r == ERROR_SUCCESS) return adaptersReachOut(list);
    if (r == ERROR_NO_DATA) return false;
    if (r != ERROR_BUFFER_OVERFLOW) return false;
  }
  return false;
}

struct AdapterWatch::State {
  std::function<void(bool)> changed;
  std::chrono::milliseconds poll;
  std::mutex mutex;
  std::condition_variable wake;
  bool stop = false;
  bool kicked = false;
  std::vector<HANDLE> notifications;
  std::thread worker;

  void kick() {
    {
      std::lock_guard lock(mutex);
      kicked = true;
    }
    wake.notify_one();
  }

  void run() {
    bool online = systemReachesOut();
    std::unique_lock lock(mutex);
    while (!stop) {
      wake.wait_for(lock, poll, [this] { return stop || kicked; });
      if (stop) break;
      // Cleared before the adapters are read, so a change reported during the read causes another
      // pass; several kicks before this point merge into one.
      kicked = false;
      // Unlocked so that kick() never waits for a slow read or for `changed`.
      lock.unlock();
      const bool now = systemReachesOut();
      if (now != online) {
        online = now;
        changed(online);
      }
      lock.lock();
    }
  }
};

namespace {

void WINAPI onInterfaceChange(PVOID context, PMIB_IPINTERFACE_ROW, MIB_NOTIFICATION_TYPE) {
  static_cast<AdapterWatch::State*>(context)->kick();
}
void WINAPI onAddressChange(PVOID context, PMIB_UNICASTIPADDRESS_ROW, MIB_NOTIFICATION_TYPE) {
  static_cast<AdapterWatch::State*>(context)->kick();
}
void WINAPI onRouteChange(PVOID context, PMIB_IPFORWARD_ROW2, MIB_NOTIFICATION_TYPE) {
  static_cast<AdapterWatch::State*>(context)->kick();
}

}  // namespace

AdapterWatch::AdapterWatch(std::function<void(bool)> changed, std::chrono::milliseconds poll)
    : state_(std::make_unique<State>()) {
  state_->changed = std::move(changed);
  state_->poll = poll;
  // Started after `changed` and `poll` are set, since run() reads both without the lock.
  state_->worker = std::thread([s = state_.get()] { s->run(); });
  // A notification that cannot be had leaves the poll to notice the change.
  HANDLE h = nullptr;
  State* s = state_.get();
  if (NotifyIpInterfaceChange(AF_UNSPEC, onInterfaceChange, s, FALSE, &h) == NO_ERROR && h) s->notifications.push_back(h);
  h = nullptr;
  if (NotifyUnicastIpAddressChange(AF_UNSPEC, onAddressChange, s, FALSE, &h) == NO_ERROR && h) s->notifications.push_back(h);
  h = nullptr;
  if (NotifyRouteChange2(AF_UNSPEC, onRouteChange, s, FALSE, &h) == NO_ERROR && h) s->notifications.push_back(h);
}

AdapterWatch::~AdapterWatch() {
  // Cancelling waits for a callback under way, so none runs once the state is gone.
  for (HANDLE h : state_->notifications) CancelMibChangeNotify2(h);
  {
    // Set under the mutex, so the worker cannot miss it between testing the flags and falling
    // asleep.
    std::lock_guard lock(state_->mutex);
    state_->stop = true;
  }
  state_->wake.notify_one();
  state_->worker.join();
}

}  // namespace mirel::http
