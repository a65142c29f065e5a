#include "pages/proxy_setting/program_icon_cache.h"

#include <QBuffer>
#include <QCoreApplication>
#include <QImage>
#include <QImageReader>
#include <QPointer>
#include <QThreadPool>

#include <filesystem>

#include "mirel/platform/outside_file.h"
#include "pages/widgets/picture.h"

namespace mirel {
namespace {

// The icon file is written by the plugin (about 66 KB); anything far larger is not one.
constexpr std::size_t kMaxIconFileBytes = 4u << 20;
constexpr int kMaxIconSide = 1024;

// Runs on a worker: never throws, never blocks on the file.
QImage decodeIcon(const QString& path, int side) {
  try {
    const auto bytes = platform::readOutsideFile(std::filesystem::path(path.toStdU16String()), kMaxIconFileBytes);
    if (!bytes) return {};
    QByteArray data = QByteArray::fromStdString(*bytes);
    QBuffer buffer(&data);
    buffer.open(QIODevice::ReadOnly);
    QImageReader reader(&buffer);  // the format from the content: an ICO image named .png
    const QSize size = reader.size();
    if (size.width() > kMaxIconSide || size.height() > kMaxIconSide) return {};
    const QImage image = reader.read();
    if (image.isNull()) return {};
    return image.scaled(side, side, Qt::KeepAspectRatio, Qt::SmoothTransformation);
  } catch (...) {
    return {};
  }
}

}  // namespace

ProgramIconCache::ProgramIconCache(int side, QObject* parent) : QObject(parent), _side(side) {}

QPixmap ProgramIconCache::icon(const QString& path, qreal ratio) {
  if (path.isEmpty()) {
    if (_defaultIcon.isNull()) _defaultIcon = Picture::load(QStringLiteral("proxy_settings_default_app.webp"));
    return _defaultIcon;
  }
  auto it = _icons.find(path);
  if (it != _icons.end()) return *it;
  if (!_loading.contains(path)) _startLoading(path, ratio);
  return {};
}

void ProgramIconCache::clear() {
  _icons.clear();
  _loading.clear();
  ++_generation;
}

void ProgramIconCache::_startLoading(const QString& path, qreal ratio) {
  _loading.insert(path);
  const int side = qRound(_side * ratio);
  const quint64 generation = _generation;
  QPointer<ProgramIconCache> self(this);
  QThreadPool::globalInstance()->start([self, path, side, ratio, generation] {
    QImage image = decodeIcon(path, side);
    QMetaObject::invokeMethod(
        QCoreApplication::instance(),
        [self, path, ratio, generation, image = std::move(image)] {
          // Still wanted: the cache is there and its list has not changed meanwhile.
          if (!self || self->_generation != generation) return;
          self->_arrived(path, image, ratio);
        },
        Qt::QueuedConnection);
  });
}

void ProgramIconCache::_arrived(const QString& path, const QImage& image, qreal ratio) {
  _loading.remove(path);
  QPixmap pixmap;
  if (!image.isNull()) {
    pixmap = QPixmap::fromImage(image);
    pixmap.setDevicePixelRatio(ratio);
  }
  _icons.insert(path, pixmap);
  emit iconArrived(path);
}

}  // namespace mirel

#include "moc_program_icon_cache.cpp"
