#include "binding/global_binding.h"

#include "binding/service_locator.h"
#include "services/accelerate_service.h"
#include "services/user_service.h"

namespace mirel {

void GlobalBinding::dependencies() {
  ServiceLocator::putFactory<UserService>([] { return std::make_unique<UserService>(); });
  AccelerateService::bind();
}

}  // namespace mirel
