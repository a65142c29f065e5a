#pragma once
// The adapter's side of the Windows tunnel: one thread takes each packet from the wintun
// session (waiting on its read event), hands it to the packet router and writes back what
// the router answers.
#include <thread>

#include "win/packet_router.h"
#include "win/wintun_library.h"

namespace orvo_engine::win {

class PacketPump {
 public:
  PacketPump(const WintunFunctions& functions, WintunSession session, PacketRouter& router);
  ~PacketPump();
  PacketPump(const PacketPump&) = delete;
  PacketPump& operator=(const PacketPump&) = delete;

  // False when the session gives no read event.
  [[nodiscard]] bool start();
  // Returns once the thread has ended; before the session is ended.
  void stop();

 private:
  void run();
  void write(const std::uint8_t* data, std::size_t size);

  const WintunFunctions& f_;
  WintunSession session_;
  PacketRouter& router_;
  HANDLE readEvent_ = nullptr;
  HANDLE stopEvent_ = nullptr;
  std::thread thread_;
};

}  // namespace orvo_engine::win
