/*
 * Passes the line from readLastConnectedLine to the acceleration service, and does nothing when
 * either the line or the service is absent.
 */
#include "pages/connect_state/connect_state_controller.h"

#include "binding/service_locator.h"
#include "models/stored_line.h"
#include "services/accelerate_service.h"

namespace mirel {

void ConnectStateController::onReady() {
  LinePtr line = readLastConnectedLine();
  if (!line) return;
  if (auto* service = ServiceLocator::find<AccelerateService>()) service->setCurrentLine(std::move(line));
}

}  // namespace mirel

#include "moc_connect_state_controller.cpp"
