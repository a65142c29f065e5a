#pragma once
// Units of asynchronous work that a later event calls off: a connection attempt, the stop
// of a mode, the loading of a library. UI thread only.
#include <QObject>
#include <QPointer>
#include <QString>

#include <memory>
#include <optional>
#include <utility>

#include "services/start_failure.h"

namespace mirel {

class Cancellable {
 public:
  void cancel() { cancelled_ = true; }
  [[nodiscard]] bool cancelled() const { return cancelled_; }

 private:
  bool cancelled_ = false;
};

// Wraps the continuation of one step of `work`: it runs only while `context` lives and the
// work has not been called off. Every wait of a unit goes through here, so a stop, a logout
// or a close ends the unit wherever it waits.
template <class Step>
auto whileWanted(QObject* context, std::shared_ptr<const Cancellable> work, Step step) {
  return [context = QPointer<QObject>(context), work = std::move(work), step = std::move(step)](auto&&... args) mutable {
    if (!context || work->cancelled()) return;
    step(std::forward<decltype(args)>(args)...);
  };
}

// One connection attempt: from entering `connecting` until it is connected (it then stands
// for the running connection) or called off. It carries what its steps learn on the way.
class ConnectionAttempt : public Cancellable {
 public:
  // `carriedSince`: the start (ms since the epoch) of the connection a silent reconnect
  // carries on; 0 for a fresh start.
  explicit ConnectionAttempt(qint64 carriedSince = 0) : carriedSince_(carriedSince) {}

  [[nodiscard]] qint64 carriedSince() const { return carriedSince_; }
  // A silent reconnect: its refusals are logged, not shown, and it asks the user nothing
  // (the connection keeper shows one toast when it gives up).
  [[nodiscard]] bool quiet() const { return carriedSince_ > 0; }

  // Why the attempt cannot go on, as the user is told it and as the log keeps it (`raw`,
  // the component's own words). The last note before the failure is the one shown.
  struct Problem {
    StartFailureMessage message;
    QString raw;
  };
  void noteFailure(StartFailure failure, const QString& raw) { problem_ = Problem{startFailureMessage(failure), raw}; }
  void noteProblem(StartFailureMessage message, const QString& raw) { problem_ = Problem{std::move(message), raw}; }
  [[nodiscard]] std::optional<Problem> takeProblem() { return std::exchange(problem_, std::nullopt); }

  // The per-application start found no program to hand over: said once when connected.
  void setNothingRedirected(bool nothing) { nothingRedirected_ = nothing; }
  [[nodiscard]] bool takeNothingRedirected() { return std::exchange(nothingRedirected_, false); }

 private:
  qint64 carriedSince_;
  std::optional<Problem> problem_;
  bool nothingRedirected_ = false;
};

using AttemptPtr = std::shared_ptr<ConnectionAttempt>;

}  // namespace mirel
