#pragma once
// The adapter's side of the Windows tunnel: one thread takes each packet from the wintun
// session (waiting on its read event, which cannot join the sockets' wait) into a bounded
// queue that the tunnel core's loop reads, and says when the queue has something again; what
// the core writes goes straight into the send ring.
#include <cstdint>
#include <deque>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

#include "win/wintun_library.h"

namespace orvo_engine::win {

class PacketPump {
 public:
  // `arrived` is called from the pump's thread when the queue gets its first packet, and when
  // the adapter goes away; `queueBound` packets are held at most (more are dropped, as by a
  // congested link).
  PacketPump(const WintunFunctions& functions, WintunSession session, std::function<void()> arrived,
             std::size_t queueBound = 4096);
  ~PacketPump();
  PacketPump(const PacketPump&) = delete;
  PacketPump& operator=(const PacketPump&) = delete;

  // False when the session gives no read event.
  [[nodiscard]] bool start();
  // Returns once the thread has ended; before the session is ended.
  void stop();

  // The next packet into `buffer` (cut to `size`): its length, 0 when none waits, -1 when the
  // adapter is gone and nothing waits.
  long take(std::uint8_t* buffer, std::size_t size);
  // A packet or the adapter's end waits to be taken.
  [[nodiscard]] bool waiting();
  // Into the send ring; dropped when the ring is full.
  void send(const std::uint8_t* data, std::size_t size);

 private:
  void run();

  const WintunFunctions& f_;
  WintunSession session_;
  std::function<void()> arrived_;
  std::size_t bound_;
  HANDLE readEvent_ = nullptr;
  HANDLE stopEvent_ = nullptr;
  std::thread thread_;
  std::mutex mutex_;
  std::deque<std::vector<std::uint8_t>> queue_;
  std::vector<std::vector<std::uint8_t>> spare_;  // emptied packets, for the next ones
  bool gone_ = false;
};

}  // namespace orvo_engine::win
