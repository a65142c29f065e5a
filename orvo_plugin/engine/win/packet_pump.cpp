/*
 * One thread drains the session's receive ring through the router and writes the results to the
 * send ring. start() fetches the read event and launches run(); stop() signals a second event and
 * joins the thread, and the destructor does the same before closing that event. The thread sleeps
 * only once the ring is empty.
 */
#include "win/packet_pump.h"

#include <algorithm>
#include <cstring>
#include <vector>

namespace orvo_engine::win {

PacketPump::PacketPump(const WintunFunctions& functions, WintunSession session, PacketRouter& router)
    : f_(functions), session_(session), router_(router) {}

PacketPump::~PacketPump() {
  stop();
  if (stopEvent_) CloseHandle(stopEvent_);
}

bool PacketPump::start() {
  readEvent_ = f_.getReadWaitEvent(session_);  // owned by the session: never closed here
  if (!stopEvent_) stopEvent_ = CreateEventW(nullptr, TRUE, FALSE, nullptr);
  if (!readEvent_ || !stopEvent_) return false;
  // The event is manual-reset and stays signalled after stop(); without this a restarted thread
  // would end at its first check.
  ResetEvent(stopEvent_);
  thread_ = std::thread([this] { run(); });
  return true;
}

void PacketPump::stop() {
  if (!thread_.joinable()) return;
  SetEvent(stopEvent_);
  thread_.join();
}

void PacketPump::run() {
  std::vector<std::uint8_t> packet(kWintunMaxPacket);
  std::vector<std::uint8_t> reply;
  const HANDLE waits[2] = {readEvent_, stopEvent_};
  for (;;) {
    // Asked before every packet, because under steady traffic the wait below is never reached.
    if (WaitForSingleObject(stopEvent_, 0) == WAIT_OBJECT_0) return;
    DWORD size = 0;
    BYTE* received = f_.receivePacket(session_, &size);
    if (!received) {
      if (GetLastError() != ERROR_NO_MORE_ITEMS) return;  // the adapter is going away
      // Index 0 is the read event; a stop signal (WAIT_OBJECT_0 + 1) or a failed wait ends the
      // thread.
      if (WaitForMultipleObjects(2, waits, FALSE, INFINITE) != WAIT_OBJECT_0) return;
      continue;
    }
    // The ring's slot goes back at once; the router rewrites a copy.
    std::size_t length = std::min<std::size_t>(size, packet.size());
    std::memcpy(packet.data(), received, length);
    f_.releaseReceivePacket(session_, received);
    reply.clear();
    switch (router_.handle(packet.data(), length, reply, PacketRouter::Clock::now())) {
      case PacketRouter::Action::forward: write(packet.data(), length); break;
      case PacketRouter::Action::reply: write(reply.data(), reply.size()); break;
      case PacketRouter::Action::drop: break;
    }
  }
}

void PacketPump::write(const std::uint8_t* data, std::size_t size) {
  if (size == 0 || size > kWintunMaxPacket) return;
  BYTE* out = f_.allocateSendPacket(session_, static_cast<DWORD>(size));
  if (!out) return;  // the ring is full: dropped, as a congested link would
  std::memcpy(out, data, size);
  f_.sendPacket(session_, out);
}

}  // namespace orvo_engine::win
