// Review aid: renders evenly spaced frames of a Lottie file side by side into one PNG, on white,
// so an animation can be judged from a still picture.
//   mirel_lottie_strip <animation.json> <out.png> [frames=8]
#include <QByteArray>
#include <QFile>
#include <QGuiApplication>
#include <QImage>
#include <QPainter>

#include <rlottie_capi.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>

int main(int argc, char** argv) {
  if (argc < 3) {
    std::fprintf(stderr, "usage: %s <animation.json> <out.png> [frames]\n", argv[0]);
    return 2;
  }
  // Qt picks its platform plugin when the application object is constructed, so this must come
  // first; offscreen lets the tool run without a display.
  qputenv("QT_QPA_PLATFORM", "offscreen");
  QGuiApplication app(argc, argv);
  QFile file(QString::fromLocal8Bit(argv[1]));
  if (!file.open(QIODevice::ReadOnly)) {
    std::fprintf(stderr, "cannot read %s\n", argv[1]);
    return 1;
  }
  const QByteArray json = file.readAll();
  Lottie_Animation* animation = lottie_animation_from_data(json.constData(), argv[1], "");
  if (!animation) {
    std::fprintf(stderr, "rlottie cannot load %s\n", argv[1]);
    return 1;
  }
  // atoi() gives 0 for text that is not a number; raising it to 1 keeps the strip non-empty and
  // the division by count below valid.
  const int count = argc > 3 ? std::max(1, std::atoi(argv[3])) : 8;
  size_t w = 0, h = 0;
  lottie_animation_get_size(animation, &w, &h);
  const size_t total = lottie_animation_get_totalframe(animation);
  QImage strip(int(w) * count, int(h), QImage::Format_ARGB32_Premultiplied);
  strip.fill(Qt::white);
  QPainter painter(&strip);
  QImage frame(int(w), int(h), QImage::Format_ARGB32_Premultiplied);
  for (int i = 0; i < count; ++i) {
    // One buffer serves each frame; starting from transparent pixels lets the white strip show
    // through wherever the animation draws nothing.
    frame.fill(Qt::transparent);
    // Multiplying before dividing keeps the spacing even: 80 frames shown as 8 give 0, 10, 20 up
    // to 70. With fewer frames than pictures some repeat: 4 as 8 gives 0, 0, 1, 1 and so on.
    lottie_animation_render(animation, total * size_t(i) / size_t(count),
                            reinterpret_cast<uint32_t*>(frame.bits()), w, h, size_t(frame.bytesPerLine()));
    painter.drawImage(i * int(w), 0, frame);
  }
  painter.end();
  // Read before the destroy call, which ends the life of the handle.
  const double fps = lottie_animation_get_framerate(animation);
  lottie_animation_destroy(animation);
  if (!strip.save(QString::fromLocal8Bit(argv[2]))) {
    std::fprintf(stderr, "cannot write %s\n", argv[2]);
    return 1;
  }
  std::printf("%zu frames at %.0f fps, %d shown in %s\n", total, fps, count, argv[2]);
  return 0;
}
