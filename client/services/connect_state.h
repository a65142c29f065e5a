#pragma once
// The connection's states. The ordinals are part of the contract: the entry actions and the
// status ball switch on them.
namespace mirel {

enum class ConnectState : int {
  disconnected = 0,  // the only state in which a connection can be started
  connecting = 1,
  connected = 2,
  closing = 3,  // passing: back to disconnected about 0.5 s after the mode stopped
  failed = 4,   // passing, likewise
};

}  // namespace mirel
