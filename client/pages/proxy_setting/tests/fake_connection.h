#pragma once
// A connection whose state the test sets, registered as the program registers the
// acceleration service's teardown interface.
#include "services/user_service.h"

namespace mirel::testing {

class FakeConnection : public ConnectionTeardown {
 public:
  [[nodiscard]] bool isConnected() const override { return connected; }
  void disconnectVpn(std::function<void()> done) override {
    connected = false;
    if (done) done();
  }
  void clearCurrentLine() override {}
  bool connected = false;
};

}  // namespace mirel::testing
