/*
 * Moves packets between a wintun session and the core along two separate paths. Inbound, run()
 * copies from the receive ring on its own thread into a queue that take() empties; queue_, spare_
 * and gone_ are shared between the two under mutex_. Outbound, send() copies into the send ring on
 * the caller's thread and touches neither queue nor mutex.
 */
#include "win/packet_pump.h"

#include <algorithm>
#include <cstring>

namespace orvo_engine::win {

PacketPump::PacketPump(const WintunFunctions& functions, WintunSession session, std::function<void()> arrived,
                       std::size_t queueBound)
    : f_(functions), session_(session), arrived_(std::move(arrived)), bound_(queueBound) {}

// The thread waits on stopEvent_, so it must be joined before the handle closes.
PacketPump::~PacketPump() {
  stop();
  if (stopEvent_) CloseHandle(stopEvent_);
}

bool PacketPump::start() {
  readEvent_ = f_.getReadWaitEvent(session_);  // owned by the session: never closed here
  // Manual-reset, so a stop stays visible to both the check and the wait in run(); a later start()
  // reuses it.
  if (!stopEvent_) stopEvent_ = CreateEventW(nullptr, TRUE, FALSE, nullptr);
  if (!readEvent_ || !stopEvent_) return false;
  ResetEvent(stopEvent_);
  thread_ = std::thread([this] { run(); });
  return true;
}

void PacketPump::stop() {
  // A thread that ended by itself is still joinable and is joined here.
  if (!thread_.joinable()) return;
  SetEvent(stopEvent_);
  thread_.join();
}

long PacketPump::take(std::uint8_t* buffer, std::size_t size) {
  std::lock_guard<std::mutex> lock(mutex_);
  if (queue_.empty()) return gone_ ? -1 : 0;
  std::vector<std::uint8_t> packet = std::move(queue_.front());
  queue_.pop_front();
  const std::size_t n = std::min(size, packet.size());
  std::memcpy(buffer, packet.data(), n);
  // Keeps its capacity, so run() can refill it without allocating.
  spare_.push_back(std::move(packet));
  return static_cast<long>(n);
}

bool PacketPump::waiting() {
  std::lock_guard<std::mutex> lock(mutex_);
  return !queue_.empty() || gone_;
}

void PacketPump::send(const std::uint8_t* data, std::size_t size) {
  if (size == 0 || size > kWintunMaxPacket) return;
  BYTE* out = f_.allocateSendPacket(session_, static_cast<DWORD>(size));
  if (!out) return;  // the ring is full: dropped, as a congested link would
  std::memcpy(out, data, size);
  f_.sendPacket(session_, out);
}

void PacketPump::run() {
  const HANDLE waits[2] = {readEvent_, stopEvent_};
  for (;;) {
    // Under steady traffic the wait below is never reached, so stop is checked here too.
    if (WaitForSingleObject(stopEvent_, 0) == WAIT_OBJECT_0) return;
    DWORD size = 0;
    BYTE* received = f_.receivePacket(session_, &size);
    if (!received) {
      if (GetLastError() != ERROR_NO_MORE_ITEMS) {
        // The adapter is going away: the loop learns it once the queue is read.
        {
          std::lock_guard<std::mutex> lock(mutex_);
          gone_ = true;
        }
        arrived_();
        return;
      }
      if (WaitForMultipleObjects(2, waits, FALSE, INFINITE) != WAIT_OBJECT_0) return;
      continue;
    }
    bool first = false;
    {
      std::lock_guard<std::mutex> lock(mutex_);
      if (queue_.size() < bound_) {
        std::vector<std::uint8_t> packet;
        if (!spare_.empty()) {
          packet = std::move(spare_.back());
          spare_.pop_back();
        }
        packet.assign(received, received + size);
        first = queue_.empty();
        queue_.push_back(std::move(packet));
      }
    }
    // The ring's slot goes back at once; the core reads the copy.
    f_.releaseReceivePacket(session_, received);
    // Called outside the lock, so the callback may itself call take() or waiting().
    if (first) arrived_();
  }
}

}  // namespace orvo_engine::win
