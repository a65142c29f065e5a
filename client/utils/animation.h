#pragma once
// The program's one animation driver: a value runs from `from` to `to` over a duration on an
// easing curve; paint code reads value(). A process-wide switch turns these runs off (tests,
// and screens rendered for review): the value then jumps to its end on the next event-loop
// turn.
//
// It also paces a vector animation's cycle: the value runs from 0 to 1 over the cycle again
// and again while it repeats, ticking at the animation's own frame interval (never faster than
// a frame can change) and only while its owner lets it (a picture that cannot be seen does not
// tick at all). The switch leaves such cycles alone: their owner decides when they run.
#include <QEasingCurve>
#include <QElapsedTimer>
#include <QObject>
#include <QPointer>
#include <QTimer>
#include <QVariantAnimation>

#include <chrono>
#include <optional>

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

  // The cycle: its length and the interval between two distinct frames. A repeat asked for
  // before the cycle was known starts now.
  void setCycle(std::chrono::milliseconds cycle, std::chrono::milliseconds frameInterval);
  [[nodiscard]] std::optional<std::chrono::milliseconds> cycle() const { return cycle_; }
  // Runs the cycle 0 -> 1 again and again from the current value.
  void repeat();
  [[nodiscard]] bool isRepeating() const { return repeating_; }
  // Ends the cycle's repeating and stands still at 0.
  void reset();
  // The owner's say on whether the cycle may tick (its picture is on screen). Time does not
  // run while muted: the cycle continues from the same value when it is let go again.
  void setMuted(bool muted);
  [[nodiscard]] bool isMuted() const { return muted_; }
  // True while a timer is running for the cycle.
  [[nodiscard]] bool isTicking() const { return frames_.isActive(); }

  static void setEnabled(bool enabled);
  [[nodiscard]] static bool enabled();

 signals:
  void valueChanged(double value);
  void finished();

 private:
  void setValue(double v);
  void tickCycle();
  void updateCycleTimer();
  [[nodiscard]] std::chrono::milliseconds cycleElapsed() const;

  QVariantAnimation* anim_ = nullptr;
  std::optional<std::chrono::milliseconds> cycle_;
  QTimer frames_;
  QElapsedTimer clock_;                  // runs while the cycle ticks
  std::chrono::milliseconds banked_{0};  // cycle time run before the clock last started
  bool repeating_ = false;
  bool muted_ = false;
  double value_ = 0.0;
  bool pendingJump_ = false;
  quint64 generation_ = 0;  // tells a queued jump of an earlier run to do nothing
};

}  // namespace mirel
