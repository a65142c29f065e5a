#pragma once
// Test double of the acceleration service as the line page and the main controller see it:
// records the lines it is asked to use.
#include "pages/line_select/line_connection.h"

#include <vector>

namespace mirel {

class RecordingConnection : public LineConnection {
 public:
  ConnectState connectState() const override { return state; }
  void setCurrentLine(LinePtr line) override { current = std::move(line); }
  void toggleConnection(LinePtr line) override { toggled.push_back(std::move(line)); }
  void switchLine(LinePtr line) override { switched.push_back(std::move(line)); }
  ConnectState state = ConnectState::disconnected;
  LinePtr current;
  std::vector<LinePtr> toggled, switched;
};

}  // namespace mirel
