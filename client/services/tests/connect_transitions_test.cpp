// The connection's transition table against the rules the rest of the client relies on: a
// direct stop ends anywhere, only a checked attempt connects, the passing states ignore
// clicks and switches, and the answers of an attempt count only while it is connecting.
#include "services/connect_transitions.h"

#include <gtest/gtest.h>

#include <optional>
#include <set>
#include <string>
#include <utility>

namespace mirel {
namespace {

using S = ConnectState;
using E = ConnectEvent;

constexpr S kStates[] = {S::disconnected, S::connecting, S::connected, S::closing, S::failed};
constexpr E kEvents[] = {E::toggle,      E::start,       E::switchLine, E::reconnect,
                         E::modeStarted, E::startFailed, E::fellBack,   E::directStopDone};

std::string name(S s) {
  switch (s) {
    case S::disconnected: return "disconnected";
    case S::connecting: return "connecting";
    case S::connected: return "connected";
    case S::closing: return "closing";
    case S::failed: return "failed";
  }
  return "?";
}

TEST(ConnectTransitionsTest, EachStateAndEventHasAtMostOneRow) {
  std::set<std::pair<S, E>> seen;
  for (const ConnectTransition& row : transition_table::kRows) {
    EXPECT_TRUE(seen.emplace(row.from, row.event).second)
        << "two rows for " << name(row.from) << " / event " << static_cast<int>(row.event);
  }
}

TEST(ConnectTransitionsTest, ADirectStopEndsInDisconnectedFromEveryState) {
  for (S from : kStates) {
    const auto row = connectTransition(from, E::directStopDone);
    ASSERT_TRUE(row) << name(from);
    EXPECT_EQ(row->to, S::disconnected) << name(from);
    // Nothing armed before may start after a logout or a close.
    EXPECT_EQ(row->action, ConnectAction::none) << name(from);
  }
}

TEST(ConnectTransitionsTest, StatesAreEnteredOnlyThroughTheirOneWay) {
  for (S from : kStates) {
    for (E event : kEvents) {
      const auto row = connectTransition(from, event);
      if (!row || row->to == from) continue;
      SCOPED_TRACE(name(from) + " -> " + name(row->to));
      switch (row->to) {
        case S::connecting:
          // A start only from disconnected, and always with the line it was given.
          EXPECT_EQ(from, S::disconnected);
          EXPECT_EQ(row->action, ConnectAction::takeLine);
          break;
        case S::connected:
          EXPECT_EQ(from, S::connecting);
          EXPECT_EQ(event, E::modeStarted);
          break;
        case S::failed:
          EXPECT_EQ(from, S::connecting);
          break;
        case S::closing:
          EXPECT_EQ(from, S::connected);
          break;
        case S::disconnected:
          EXPECT_TRUE(event == E::fellBack || event == E::directStopDone);
          break;
      }
    }
  }
}

// A click, a switch or a reconnect acts only in the states the user interface offers it in;
// in the others it is refused and the connection goes on as it would have.
TEST(ConnectTransitionsTest, UserRequestsAreRefusedOutsideTheirStates) {
  const struct {
    E event;
    std::set<S> acceptedIn;
  } requests[] = {
      {E::toggle, {S::disconnected, S::connected}},
      {E::start, {S::disconnected}},
      {E::switchLine, {S::connected}},
      {E::reconnect, {S::connected}},
  };
  for (const auto& request : requests) {
    for (S from : kStates) {
      EXPECT_EQ(connectTransition(from, request.event).has_value(), request.acceptedIn.count(from) == 1)
          << name(from) << " / event " << static_cast<int>(request.event);
    }
  }
}

// The answers of an attempt and the end of a stop arrive late: outside the state that waits
// for them they change nothing.
TEST(ConnectTransitionsTest, LateAnswersCountOnlyInTheStateThatWaitsForThem) {
  for (S from : kStates) {
    SCOPED_TRACE(name(from));
    const bool connecting = from == S::connecting;
    EXPECT_EQ(connectTransition(from, E::modeStarted).has_value(), connecting);
    EXPECT_EQ(connectTransition(from, E::startFailed).has_value(), connecting);
    EXPECT_EQ(connectTransition(from, E::fellBack).has_value(), from == S::closing || from == S::failed);
  }
  // Only a stop the user asked for (closing) carries an armed switch on; a failed attempt
  // starts nothing by itself.
  EXPECT_EQ(connectTransition(S::closing, E::fellBack)->action, ConnectAction::startArmed);
  EXPECT_EQ(connectTransition(S::failed, E::fellBack)->action, ConnectAction::none);
}

}  // namespace
}  // namespace mirel
