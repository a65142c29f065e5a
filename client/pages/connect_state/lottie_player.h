#pragma once
// One Lottie animation from the resources (":/assets/lottie/<name>.json"), played with
// rlottie. Its owner paints it: paint() draws the frame for a driver value into a target
// rectangle. A frame is rendered only when the frame number or the pixel size changes, at the
// painted size times the painter's device pixel ratio, so it stays sharp on scaled displays
// and costs nothing while it is not painted.
#include <QImage>
#include <QString>

#include <chrono>
#include <memory>

class QPainter;
class QRectF;
struct Lottie_Animation_S;

namespace mirel {

class LottiePlayer {
 public:
  // Loads the file at once; a file that is missing or not an animation paints nothing.
  explicit LottiePlayer(const QString& resourcePath);
  ~LottiePlayer();
  LottiePlayer(const LottiePlayer&) = delete;
  LottiePlayer& operator=(const LottiePlayer&) = delete;

  [[nodiscard]] bool isLoaded() const { return _animation != nullptr; }
  // The length of one cycle as the file declares it (its frames at its frame rate), and the
  // time between two of its frames; both zero when nothing is loaded.
  [[nodiscard]] std::chrono::milliseconds duration() const { return _duration; }
  [[nodiscard]] std::chrono::milliseconds frameInterval() const { return _frameInterval; }
  [[nodiscard]] int frameCount() const { return _frameCount; }

  // The frame a driver value in [0, 1] stands for.
  [[nodiscard]] int frameForValue(double value) const;
  // Draws the frame for `value` into `target` (logical units of `painter`).
  void paint(QPainter& painter, const QRectF& target, double value);

  // The frame last rendered and its pixel size (-1 and empty before the first), and how many
  // frames have been rendered in all.
  [[nodiscard]] int renderedFrame() const { return _renderedFrame; }
  [[nodiscard]] QSize renderedPixelSize() const { return _frame.size(); }
  [[nodiscard]] int renderCount() const { return _renderCount; }

 private:
  struct Destroy {
    void operator()(Lottie_Animation_S* animation) const;
  };
  std::unique_ptr<Lottie_Animation_S, Destroy> _animation;
  std::chrono::milliseconds _duration{0};
  std::chrono::milliseconds _frameInterval{0};
  int _frameCount = 0;
  QImage _frame;
  int _renderedFrame = -1;
  int _renderCount = 0;
};

}  // namespace mirel
