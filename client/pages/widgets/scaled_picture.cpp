#include "pages/widgets/scaled_picture.h"

#include <QImageReader>
#include <QResource>

#include "pages/widgets/picture_codec.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <future>
#include <mutex>
#include <optional>
#include <vector>

namespace mirel {
namespace {

QString resourcePath(const QString& name) { return QStringLiteral(":/images/") + name; }

// The resource's bytes; for a file stored uncompressed (the usual case: WebP does not shrink
// further) a view of the data built into the program, with no copy.
QByteArray resourceBytes(const QString& name) {
  const QResource resource(resourcePath(name));
  return resource.isValid() ? resource.uncompressedData() : QByteArray();
}

// The resource decoded to `pixels` from its part `crop` (in the file's pixels; whole file when
// empty). Files that are not WebP go through Qt's reader.
QImage decodeResource(const QString& name, QSize pixels, QRect crop = {}) {
  // The picture's own pixels, packed by the build, when it is asked for whole at its own size.
  if (name.endsWith(QLatin1String(".webp"))) {
    const QByteArray packed = resourceBytes(name.chopped(5) + QStringLiteral(".pixels"));
    const QSize own = packedSize(packed);
    if (!own.isEmpty() && pixels == own && (crop.isEmpty() || crop == QRect(QPoint(0, 0), own))) {
      QImage image = unpackPixels(packed);
      if (!image.isNull()) return image;
    }
  }
  const QByteArray bytes = resourceBytes(name);
  if (bytes.isEmpty()) return {};
  QImage image = decodeWebp(bytes, pixels, crop);
  if (!image.isNull()) return image;
  QImageReader reader(resourcePath(name));
  if (!crop.isEmpty()) reader.setClipRect(crop);
  reader.setScaledSize(pixels);
  image = reader.read();
  if (!image.isNull() && image.format() != QImage::Format_ARGB32_Premultiplied)
    image.convertTo(QImage::Format_ARGB32_Premultiplied);
  return image;
}

// The part of a file of `source` pixels that covers `target` once scaled by the larger ratio:
// as wide or as high as the file, anchored at its top centre.
QRect coverCrop(QSize source, QSize target) {
  const double scale = std::max(double(target.width()) / source.width(), double(target.height()) / source.height());
  const int cropWidth = std::clamp(int(std::lround(target.width() / scale)), 1, source.width());
  const int cropHeight = std::clamp(int(std::lround(target.height() / scale)), 1, source.height());
  return {(source.width() - cropWidth) / 2, 0, cropWidth, cropHeight};
}

// Pictures being decoded ahead on a worker thread.
struct Prefetched {
  QString name;
  std::future<QImage> image;
};
std::mutex prefetchMutex;
std::vector<Prefetched>& prefetched() {
  static std::vector<Prefetched> list;
  return list;
}
// The worker threads' own futures: kept so that a worker still decoding at exit is waited
// for before the pictures built into the program are unregistered.
std::vector<std::future<void>>& prefetchWorkers() {
  static std::vector<std::future<void>> workers;
  return workers;
}

// The prefetched picture `name` when it has exactly `pixels` (waiting for its decoding if it
// is still running); it is given up either way, so no copy stays behind.
std::optional<QImage> takePrefetched(const QString& name, QSize pixels) {
  std::future<QImage> image;
  {
    const std::lock_guard lock(prefetchMutex);
    auto& list = prefetched();
    const auto it = std::find_if(list.begin(), list.end(), [&](const Prefetched& p) { return p.name == name; });
    if (it == list.end()) return std::nullopt;
    image = std::move(it->image);
    list.erase(it);
  }
  QImage decoded = image.get();
  if (decoded.isNull() || decoded.size() != pixels) return std::nullopt;
  return decoded;
}

}  // namespace

void prefetchPictures(const std::vector<PictureRequest>& pictures) {
  using Job = std::pair<PictureRequest, std::promise<QImage>>;
  std::vector<Job> jobs;
  const std::lock_guard lock(prefetchMutex);
  auto& list = prefetched();
  for (const PictureRequest& request : pictures) {
    const bool pending = std::any_of(list.begin(), list.end(), [&](const Prefetched& p) { return p.name == request.name; }) ||
                         std::any_of(jobs.begin(), jobs.end(), [&](const Job& j) { return j.first.name == request.name; });
    if (pending) continue;
    std::promise<QImage> promise;
    list.push_back({request.name, promise.get_future()});
    jobs.emplace_back(request, std::move(promise));
  }
  if (jobs.empty()) return;
  auto& workers = prefetchWorkers();
  workers.erase(std::remove_if(workers.begin(), workers.end(),
                               [](const std::future<void>& w) { return w.wait_for(std::chrono::seconds(0)) == std::future_status::ready; }),
                workers.end());
  // One thread, the pictures in the order asked: the first is needed first.
  workers.push_back(std::async(std::launch::async, [jobs = std::move(jobs)]() mutable {
    for (auto& [request, promise] : jobs) {
      try {
        const QSize pixels = request.pixels.isEmpty() ? pictureSize(request.name) : request.pixels;
        const QSize source = request.coverTopCentre ? pictureSize(request.name) : QSize();
        promise.set_value(source.isEmpty() ? decodeResource(request.name, pixels)
                                           : decodeResource(request.name, pixels, coverCrop(source, pixels)));
      } catch (...) {
        promise.set_value(QImage());  // the picture is decoded when drawn instead
      }
    }
  }));
}

void prefetchPicture(const QString& name, QSize pixels) { prefetchPictures({{name, pixels}}); }

void dropPrefetched(const QStringList& names) {
  if (names.isEmpty()) return;
  // A promise's future does not wait for its value when destroyed.
  const std::lock_guard lock(prefetchMutex);
  auto& list = prefetched();
  list.erase(std::remove_if(list.begin(), list.end(), [&](const Prefetched& p) { return names.contains(p.name); }), list.end());
}

QSize pictureSize(const QString& name) {
  // WebP headers are read here: Qt's reader would load its image-format plugins for it, which
  // costs the start-up several milliseconds before the first frame.
  const QByteArray bytes = resourceBytes(name);
  if (bytes.isEmpty()) return {};
  if (const QSize size = webpSize(bytes); !size.isEmpty()) return size;
  return QImageReader(resourcePath(name)).size();
}

QImage decodePicture(const QString& name, QSize pixels) {
  if (pixels.isEmpty()) return {};
  if (std::optional<QImage> ready = takePrefetched(name, pixels)) return std::move(*ready);
  return decodeResource(name, pixels);
}

QImage decodeOwnRows(const QString& name, int first, int count) {
  if (!name.endsWith(QLatin1String(".webp"))) return {};
  return unpackRows(resourceBytes(name.chopped(5) + QStringLiteral(".pixels")), first, count);
}

QImage decodeCoverTopCentre(const QString& name, QSize logical, qreal dpr) {
  if (logical.isEmpty() || !(dpr > 0)) return {};
  const QSize target(int(std::ceil(logical.width() * dpr)), int(std::ceil(logical.height() * dpr)));
  const QSize source = pictureSize(name);
  if (source.isEmpty()) return {};
  std::optional<QImage> ready = takePrefetched(name, target);
  QImage image = ready ? std::move(*ready) : decodeResource(name, target, coverCrop(source, target));
  if (image.isNull()) return {};
  image.setDevicePixelRatio(dpr);
  return image;
}

}  // namespace mirel
