#pragma once
// The driver of a looping vector animation: a value that runs from 0 to 1 over a cycle length,
// again and again while it repeats, and stands still at 0 after a reset. It ticks at the
// animation's own frame interval (never faster than a frame can change) and only while its
// owner lets it: a driver whose picture cannot be seen does not tick at all.
#include <QElapsedTimer>
#include <QObject>
#include <QTimer>

#include <chrono>
#include <optional>

namespace mirel {

class AnimationDriver : public QObject {
  Q_OBJECT
 public:
  explicit AnimationDriver(QObject* parent = nullptr);

  // The cycle length and the interval between two distinct frames. A repeat asked for before
  // the cycle was known starts now.
  void setCycle(std::chrono::milliseconds cycle, std::chrono::milliseconds frameInterval);
  [[nodiscard]] std::optional<std::chrono::milliseconds> cycle() const { return _cycle; }

  // Stops at 0.
  void reset();
  // Runs 0 -> 1 again and again from the current value.
  void repeat();
  [[nodiscard]] bool isRepeating() const { return _repeating; }

  // The owner's say on whether the driver may tick (its picture is on screen). Time does not
  // run while muted: the animation continues from the same value when it is let go again.
  void setMuted(bool muted);
  [[nodiscard]] bool isMuted() const { return _muted; }
  // True while a timer is running for this driver.
  [[nodiscard]] bool isTicking() const { return _timer.isActive(); }

  [[nodiscard]] double value() const { return _value; }

 signals:
  void valueChanged(double value);

 private:
  void _tick();
  void _updateTimer();
  [[nodiscard]] std::chrono::milliseconds _elapsed() const;

  std::optional<std::chrono::milliseconds> _cycle;
  QTimer _timer;
  QElapsedTimer _clock;  // runs while ticking
  std::chrono::milliseconds _banked{0};  // time run before the clock last started
  double _value = 0.0;
  bool _repeating = false;
  bool _muted = false;
};

}  // namespace mirel
