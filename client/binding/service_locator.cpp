#include "binding/service_locator.h"

namespace mirel {

std::unordered_map<std::type_index, ServiceLocator::Entry>& ServiceLocator::entries() {
  static std::unordered_map<std::type_index, Entry> map;
  return map;
}

void ServiceLocator::reset() {
  // Services may look each other up while being destroyed: move the map out first.
  auto old = std::move(entries());
  entries().clear();
  old.clear();
}

}  // namespace mirel
