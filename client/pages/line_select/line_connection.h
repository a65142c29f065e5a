#pragma once
// What the line page and the main controller need of the acceleration service: its state,
// its current line and the two ways of starting a connection with a line. current() is the
// acceleration service itself unless another implementation is registered with the
// ServiceLocator (tests record the calls this way).
#include "models/line_info.h"
#include "services/connect_state.h"

namespace mirel {

class LineConnection {
 public:
  virtual ~LineConnection() = default;
  [[nodiscard]] virtual ConnectState connectState() const = 0;
  // Makes `line` the line the next connection uses (no connection is started).
  virtual void setCurrentLine(LinePtr line) = 0;
  // Starts a connection with `line` while disconnected (or stops the running one).
  virtual void toggleConnection(LinePtr line) = 0;
  // Takes the running connection down and connects with `line` instead.
  virtual void switchLine(LinePtr line) = 0;

  // The registered implementation, else the application's acceleration service (made at
  // its first use).
  [[nodiscard]] static LineConnection& current();
};

}  // namespace mirel
