#pragma once
// The client's start-up, shared by the program and the start-up measurement.
#include <QObject>

#include <functional>

namespace mirel {

class AppWindow;
class MainController;

struct StartupObserver {
  // Called once the window exists, before its first route opens and before it is shown.
  std::function<void(AppWindow& window)> windowCreated;
};

// What the program hands the routes it registers.
struct RouteWiring {
  // Readies the session while the splash shows (without one nothing is confirmed).
  std::function<void(QObject* context, std::function<void(bool confirmed)> done)> accountCheck;
  // Runs once per main page, after its first frame.
  std::function<void(MainController& main)> whenMainReady;
};

// Registers every route of the client.
void registerRoutes(RouteWiring wiring = {});

// Error hook, store, logger, window, first route; then runs the event loop.
int runMirelManager(int argc, char** argv, const StartupObserver& observer = {});

}  // namespace mirel
