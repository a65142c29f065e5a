/*
 * Moves one number from a start to an end value and signals each step. Timed runs and loops go
 * through one shared QVariantAnimation; a run that has to jump goes through a queued timer call
 * instead. Each new run begins with stop(), so it replaces the one before.
 */
#include "utils/animation.h"

#include <QPointF>
#include <QTimer>

#include <atomic>

namespace mirel {
namespace {
// Read as a run starts, so switching it leaves a run in progress as it is.
std::atomic<bool> g_enabled{true};
}

QEasingCurve easeCurve() {
  QEasingCurve curve(QEasingCurve::BezierSpline);
  curve.addCubicBezierSegment(QPointF(0.25, 0.1), QPointF(0.25, 1.0), QPointF(1.0, 1.0));
  return curve;
}

void Animation::setEnabled(bool enabled) { g_enabled = enabled; }
bool Animation::enabled() { return g_enabled; }

Animation::Animation(QObject* parent) : QObject(parent), anim_(new QVariantAnimation(this)) {
  connect(anim_, &QVariantAnimation::valueChanged, this,
          [this](const QVariant& v) { setValue(v.toDouble()); });
  connect(anim_, &QVariantAnimation::finished, this, [this] { emit finished(); });
}

Animation::~Animation() = default;

void Animation::setValue(double v) {
  value_ = v;
  emit valueChanged(v);
}

void Animation::start(double from, double to, std::chrono::milliseconds duration,
                      const QEasingCurve& easing) {
  stop();
  const quint64 run = ++generation_;
  if (!g_enabled || duration.count() <= 0) {
    // Callers connect to finished after start(): jump on the next turn, not inside start().
    setValue(from);
    pendingJump_ = true;
    QTimer::singleShot(0, this, [this, run, to] {
      // From generation_ 0, a first start() queues run 2; a second one before the event loop turns
      // queues run 4, so the first call finds 2 != 4 and leaves.
      if (run != generation_ || !pendingJump_) return;
      // Cleared before the signals go out, so a slot that asks isRunning() gets false.
      pendingJump_ = false;
      setValue(to);
      emit finished();
    });
    return;
  }
  // startLoop() leaves the shared anim_ at -1 loops, with which this run would never finish.
  anim_->setLoopCount(1);
  anim_->setStartValue(from);
  anim_->setEndValue(to);
  anim_->setDuration(static_cast<int>(duration.count()));
  anim_->setEasingCurve(easing);
  setValue(from);
  anim_->start();
}

void Animation::startLoop(double from, double to, std::chrono::milliseconds period) {
  stop();
  ++generation_;
  setValue(from);
  if (!g_enabled) return;
  anim_->setLoopCount(-1);
  anim_->setStartValue(from);
  anim_->setEndValue(to);
  anim_->setDuration(static_cast<int>(period.count()));
  anim_->setEasingCurve(QEasingCurve::Linear);
  anim_->start();
}

void Animation::stop() {
  ++generation_;
  pendingJump_ = false;
  // Stopping must not report the run as finished.
  const QSignalBlocker block(anim_);
  anim_->stop();
}

void Animation::jumpTo(double value) {
  // Without this, the next step or a queued jump would overwrite the value.
  stop();
  setValue(value);
}

bool Animation::isRunning() const {
  return pendingJump_ || anim_->state() == QAbstractAnimation::Running;
}

}  // namespace mirel
