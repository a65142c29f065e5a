#pragma once
// Registers the application-wide services once, before the first page opens. Each service
// is made by its factory at its first lookup and then serves the rest of the run.
#include <functional>

namespace mirel {

class AccelerateService;

class GlobalBinding {
 public:
  // `alsoMade` runs once on the acceleration service when it has been made (the program
  // attaches its tray icon there).
  static void dependencies(std::function<void(AccelerateService&)> alsoMade = {});
};

}  // namespace mirel
