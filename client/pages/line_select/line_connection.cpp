/*
 * Picks the LineConnection that callers get, falling back to an adapter without state that hands
 * each call on to AccelerateService.
 */
#include "pages/line_select/line_connection.h"

#include "binding/service_locator.h"
#include "services/accelerate_service.h"

namespace mirel {
namespace {

class AccelerateConnection : public LineConnection {
 public:
  ConnectState connectState() const override { return AccelerateService::to().connectState(); }
  void setCurrentLine(LinePtr line) override { AccelerateService::to().setCurrentLine(std::move(line)); }
  void toggleConnection(LinePtr line) override { AccelerateService::to().toggleConnection(std::move(line)); }
  void switchLine(LinePtr line) override { AccelerateService::to().switchLine(std::move(line)); }
};

}  // namespace

LineConnection& LineConnection::current() {
  if (ServiceLocator::has<LineConnection>()) {
    if (auto* registered = ServiceLocator::find<LineConnection>()) return *registered;
  }
  // Built the first time a call gets this far, then shared; a registered entry that find() returns
  // as null ends up here too.
  static AccelerateConnection service;
  return service;
}

}  // namespace mirel
