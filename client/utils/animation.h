#pragma once
// One small animation driver: a value runs from `from` to `to` over a duration on an easing
// curve; paint code reads value(). A process-wide switch turns animations off (tests, and
// screens rendered for review): the value then jumps to its end on the next event-loop turn.
#include <QEasingCurve>
#include <QObject>
#include <QPointer>
#include <QVariantAnimation>

#include <chrono>

namespace mirel {

// The "ease" curve of CSS: cubic-bezier(0.25, 0.1, 0.25, 1).
[[nodiscard]] QEasingCurve easeCurve();

class Animation : public QObject {
  Q_OBJECT
 public:
  explicit Animation(QObject* parent = nullptr);
  ~Animation() override;

  // Starts (or restarts) the run. valueChanged follows every step; finished is emitted once
  // when the value has reached `to` (never for a looping run, never after stop()).
  void start(double from, double to, std::chrono::milliseconds duration,
             const QEasingCurve& easing = easeCurve());
  // Repeats from `from` to `to` until stopped (spinners). Does not move while animations
  // are switched off.
  void startLoop(double from, double to, std::chrono::milliseconds period);
  void stop();
  // Stops and sets the value (no finished).
  void jumpTo(double value);

  [[nodiscard]] double value() const { return value_; }
  [[nodiscard]] bool isRunning() const;

  static void setEnabled(bool enabled);
  [[nodiscard]] static bool enabled();

 signals:
  void valueChanged(double value);
  void finished();

 private:
  void setValue(double v);
  QVariantAnimation* anim_ = nullptr;
  double value_ = 0.0;
  bool pendingJump_ = false;
  quint64 generation_ = 0;  // tells a queued jump of an earlier run to do nothing
};

}  // namespace mirel
