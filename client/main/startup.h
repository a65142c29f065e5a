#pragma once
// The client's start-up, shared by the program and the start-up measurement.
#include <functional>

namespace mirel {

class AppWindow;
class MainController;

struct StartupObserver {
  // Called once the window exists, before its first route opens and before it is shown.
  std::function<void(AppWindow& window)> windowCreated;
};

// Registers every route of the client; `whenMainReady` runs once per main page, after its
// first frame.
void registerRoutes(std::function<void(MainController& main)> whenMainReady = {});

// Error hook, store, logger, window, first route; then runs the event loop.
int runMirelManager(int argc, char** argv, const StartupObserver& observer = {});

}  // namespace mirel
