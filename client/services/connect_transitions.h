#pragma once
// The connection's transitions in one table: each (state, event) either leads to a state with
// an action, or is refused. Every change of state runs the new state's entry action (in
// AccelerateService); the actions here are what the event itself does on the way.
#include <optional>

#include "services/connect_state.h"

namespace mirel {

enum class ConnectEvent {
  toggle,          // the accelerate button, or a click on a line
  start,           // connect with a given line, carrying an earlier start on (resume, an armed switch)
  switchLine,      // switchLine, switchProxyType: stop, then connect with a line
  reconnect,       // the silent reconnect: stop, then connect with the same line
  modeStarted,     // the attempt's mode started and the start was reported
  startFailed,     // a check or the mode refused the attempt
  fellBack,        // closing or failed: the mode is down and the half second has passed
  directStopDone,  // logout or window close: everything has stopped
};

enum class ConnectAction {
  none,
  takeLine,       // the given line becomes the current line
  armSwitch,      // remember the given line for when the state is disconnected again
  armReconnect,   // remember the current line and its start likewise
  startArmed,     // disconnected again: connect with what was remembered, if anything
};

struct ConnectTransition {
  ConnectState from;
  ConnectEvent event;
  ConnectState to;
  ConnectAction action;
};

namespace transition_table {
using S = ConnectState;
using E = ConnectEvent;
using A = ConnectAction;
inline constexpr ConnectTransition kRows[] = {
    // from            event                to               action
    {S::disconnected, E::toggle,         S::connecting,   A::takeLine},
    {S::disconnected, E::start,          S::connecting,   A::takeLine},
    {S::connecting,   E::modeStarted,    S::connected,    A::none},
    {S::connecting,   E::startFailed,    S::failed,       A::none},
    {S::connected,    E::toggle,         S::closing,      A::none},
    {S::connected,    E::switchLine,     S::closing,      A::armSwitch},
    {S::connected,    E::reconnect,      S::closing,      A::armReconnect},
    {S::closing,      E::fellBack,       S::disconnected, A::startArmed},
    {S::failed,       E::fellBack,       S::disconnected, A::none},
    // A direct stop ends in disconnected from wherever it began, without passing closing.
    {S::disconnected, E::directStopDone, S::disconnected, A::none},
    {S::connecting,   E::directStopDone, S::disconnected, A::none},
    {S::connected,    E::directStopDone, S::disconnected, A::none},
    {S::closing,      E::directStopDone, S::disconnected, A::none},
    {S::failed,       E::directStopDone, S::disconnected, A::none},
};
}  // namespace transition_table

// The row for (from, event); nullopt when the event is refused in that state (a click while
// connecting, a switch while not connected, a late answer of an attempt that has ended).
[[nodiscard]] constexpr std::optional<ConnectTransition> connectTransition(ConnectState from, ConnectEvent event) {
  for (const ConnectTransition& row : transition_table::kRows) {
    if (row.from == from && row.event == event) return row;
  }
  return std::nullopt;
}

}  // namespace mirel
