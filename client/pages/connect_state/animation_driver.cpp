/*
 * Turns running time into a looping value. _banked holds the time run before the clock last
 * started and _clock the time since; _tick takes their sum modulo the cycle. The public setters
 * change a condition and leave starting or stopping to _updateTimer.
 */
#include "pages/connect_state/animation_driver.h"

#include <cmath>

namespace mirel {

using std::chrono::milliseconds;

AnimationDriver::AnimationDriver(QObject* parent) : QObject(parent) {
  _timer.setTimerType(Qt::PreciseTimer);
  connect(&_timer, &QTimer::timeout, this, &AnimationDriver::_tick);
}

void AnimationDriver::setCycle(milliseconds cycle, milliseconds frameInterval) {
  if (cycle.count() <= 0) return;
  _cycle = cycle;
  _timer.setInterval(std::max<milliseconds>(frameInterval, milliseconds(1)));
  _updateTimer();
}

void AnimationDriver::reset() {
  _repeating = false;
  _updateTimer();
  // Must follow _updateTimer, which banks the elapsed time when it stops the timer and would
  // overwrite this zero.
  _banked = milliseconds(0);
  if (_value != 0.0) {
    _value = 0.0;
    emit valueChanged(_value);
  }
}

void AnimationDriver::repeat() {
  if (_repeating) return;
  // Continue from the current value.
  if (_cycle) _banked = milliseconds(std::llround(_value * double(_cycle->count())));
  _repeating = true;
  _updateTimer();
}

void AnimationDriver::setMuted(bool muted) {
  if (_muted == muted) return;
  _muted = muted;
  _updateTimer();
  // Catch up at once on being shown again, rather than one interval later.
  if (!_muted && _timer.isActive()) _tick();
}

milliseconds AnimationDriver::_elapsed() const {
  return _banked + (_clock.isValid() ? milliseconds(_clock.elapsed()) : milliseconds(0));
}

void AnimationDriver::_updateTimer() {
  const bool run = _repeating && !_muted && _cycle.has_value();
  // Restarting a running clock would lose the time not yet banked.
  if (run == _timer.isActive()) return;
  if (run) {
    _clock.start();
    _timer.start();
  } else {
    _banked = _elapsed();
    _clock.invalidate();
    _timer.stop();
  }
}

void AnimationDriver::_tick() {
  if (!_cycle) return;
  const auto cycle = _cycle->count();
  // With a 2000 ms cycle, 2500 ms gives 500 / 2000 = 0.25; the value never reaches 1.
  const double v = double(_elapsed().count() % cycle) / double(cycle);
  if (v == _value) return;
  _value = v;
  emit valueChanged(_value);
}

}  // namespace mirel

#include "moc_animation_driver.cpp"
