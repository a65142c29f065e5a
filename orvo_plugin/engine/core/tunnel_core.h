#pragma once
// The tunnel engine over any platform: TCP from the device is rewritten to a local listener
// (the system's own TCP does the work), fake-address DNS is answered in place, UDP is carried
// through the line's UDP ASSOCIATE (or refused inside the device when the line offers none),
// and one event loop opens the ways out (SOCKS5 through the line, or direct) and relays both
// ways. The platform (see platform.h) owns the device, the routes and the waiting.
#include <memory>
#include <string>

#include "engine_config.h"
#include "log.h"

namespace orvo_engine::core {

class Platform;

class TunnelCore {
 public:
  // `platform` outlives the core. `log` may be empty (nothing is said).
  TunnelCore(EngineConfig config, Platform& platform, LogSink log);
  ~TunnelCore();
  TunnelCore(const TunnelCore&) = delete;
  TunnelCore& operator=(const TunnelCore&) = delete;

  // Sets up the device, the listener and the routes. "" when all is in place; otherwise what
  // failed, and nothing is left behind.
  [[nodiscard]] std::string start();
  // Runs until asked to stop (answers "") or until the tunnel can no longer work (answers why).
  [[nodiscard]] std::string run();
  // Closes every connection and removes what the start set up (also done by the destructor).
  void stop();

 private:
  class Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace orvo_engine::core
