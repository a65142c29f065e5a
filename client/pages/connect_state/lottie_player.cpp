#include "pages/connect_state/lottie_player.h"

#include <QFile>
#include <QPainter>
#include <QPaintDevice>

#include <rlottie_capi.h>

#include <algorithm>
#include <cmath>

namespace mirel {

void LottiePlayer::Destroy::operator()(Lottie_Animation_S* animation) const { lottie_animation_destroy(animation); }

LottiePlayer::LottiePlayer(const QString& resourcePath) {
  QFile file(resourcePath);
  if (!file.open(QIODevice::ReadOnly)) return;
  const QByteArray json = file.readAll();
  // The key lets rlottie share the parsed model between players of the same file (the panel
  // is rebuilt each time its tab is shown).
  const QByteArray key = resourcePath.toUtf8();
  _animation.reset(lottie_animation_from_data(json.constData(), key.constData(), ""));
  if (!_animation) return;
  const double fps = lottie_animation_get_framerate(_animation.get());
  const size_t frames = lottie_animation_get_totalframe(_animation.get());
  if (!(fps > 0.0) || frames == 0) {
    _animation.reset();
    return;
  }
  _frameCount = int(std::min<size_t>(frames, 1'000'000));
  // The file's frames at its frame rate: (out point - in point) / frame rate.
  _duration = std::chrono::milliseconds(std::llround(double(_frameCount) * 1000.0 / fps));
  _frameInterval = std::chrono::milliseconds(std::max<long long>(1, std::llround(1000.0 / fps)));
}

LottiePlayer::~LottiePlayer() = default;

int LottiePlayer::frameForValue(double value) const {
  if (_frameCount <= 0) return 0;
  const double v = std::clamp(value, 0.0, 1.0);
  return std::min(_frameCount - 1, int(v * _frameCount));
}

void LottiePlayer::paint(QPainter& painter, const QRectF& target, double value) {
  if (!_animation || target.isEmpty()) return;
  // Pixel size of the target on the device: logical size times the painter's scale and the
  // screen's device pixel ratio.
  const QPaintDevice* device = painter.device();
  const qreal dpr = device ? device->devicePixelRatioF() : 1.0;
  const QRectF mapped = painter.worldTransform().mapRect(target);
  const QSize pixels(std::max(1, int(std::ceil(mapped.width() * dpr))), std::max(1, int(std::ceil(mapped.height() * dpr))));
  const int frame = frameForValue(value);
  if (frame != _renderedFrame || pixels != _frame.size()) {
    if (_frame.size() != pixels) _frame = QImage(pixels, QImage::Format_ARGB32_Premultiplied);
    _frame.fill(Qt::transparent);
    lottie_animation_render(_animation.get(), size_t(frame), reinterpret_cast<uint32_t*>(_frame.bits()),
                            size_t(pixels.width()), size_t(pixels.height()), size_t(_frame.bytesPerLine()));
    _frame.setDevicePixelRatio(dpr);
    _renderedFrame = frame;
    ++_renderCount;
  }
  // A frame rendered at the target's own pixel size is copied 1:1; resampling it (a smooth
  // transform at a fractional offset) costs more than rendering it, on every frame.
  if (painter.worldTransform().type() <= QTransform::TxTranslate) {
    // Without the smooth-pixmap hint, which would take even this copy down the slow path.
    const bool smooth = painter.testRenderHint(QPainter::SmoothPixmapTransform);
    painter.setRenderHint(QPainter::SmoothPixmapTransform, false);
    painter.drawImage(target.topLeft(), _frame);
    painter.setRenderHint(QPainter::SmoothPixmapTransform, smooth);
    return;
  }
  painter.save();
  painter.setRenderHint(QPainter::SmoothPixmapTransform);
  painter.drawImage(target, _frame);
  painter.restore();
}

}  // namespace mirel
