#pragma once
// The error hook: an exception escaping a Qt event handler (drawing, input, timers) goes to
// one process-wide handler and the program goes on. The default handler writes the error
// to standard error; nothing is shown to the user.
#include <QApplication>

#include <functional>
#include <string>

namespace mirel {

struct UncaughtError {
  std::string what;
  std::string stackTrace;  // empty: C++ exceptions carry none
};

class ErrorHook {
 public:
  using Handler = std::function<void(const UncaughtError&)>;
  // Replaces the handler (tests collect errors); an empty handler restores the default.
  static void setHandler(Handler handler);
  static void report(const UncaughtError& error);

  // Runs `deliver`; an exception it throws is reported and false is answered instead.
  static bool guard(const std::function<bool()>& deliver);
};

// The application object with the hook in its event delivery.
class MirelApplication : public QApplication {
  Q_OBJECT
 public:
  MirelApplication(int& argc, char** argv);
  bool notify(QObject* receiver, QEvent* event) override;
};

}  // namespace mirel
