#pragma once
// Registers the application-wide services once, before the first page opens. Each service
// is made by its factory at its first lookup and then serves the rest of the run.
namespace mirel {

class GlobalBinding {
 public:
  static void dependencies();
};

}  // namespace mirel
