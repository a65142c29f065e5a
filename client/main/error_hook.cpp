/*
 * Catches exceptions at Qt's event delivery: MirelApplication::notify passes each event through
 * guard, which turns a throw into one report and a false answer. report reads the handler that
 * setHandler stored, or falls back to standard error.
 */
#include "main/error_hook.h"

#include <cstdio>
#include <exception>

namespace mirel {
namespace {
// Built on first use, so it is ready even for a call made during static initialisation.
ErrorHook::Handler& handler() {
  static ErrorHook::Handler h;
  return h;
}
}  // namespace

void ErrorHook::setHandler(Handler h) { handler() = std::move(h); }

void ErrorHook::report(const UncaughtError& error) {
  if (handler()) {
    handler()(error);
    return;
  }
  std::fprintf(stderr, "mirel: uncaught error: %s\nstack trace: %s\n", error.what.c_str(),
               error.stackTrace.c_str());
  std::fflush(stderr);
}

bool ErrorHook::guard(const std::function<bool()>& deliver) {
  try {
    return deliver();
  } catch (const std::exception& e) {
    report({e.what(), {}});
  } catch (...) {
    report({"unknown exception", {}});
  }
  return false;
}

MirelApplication::MirelApplication(int& argc, char** argv) : QApplication(argc, argv) {}

bool MirelApplication::notify(QObject* receiver, QEvent* event) {
  return ErrorHook::guard([&] { return QApplication::notify(receiver, event); });
}

}  // namespace mirel
