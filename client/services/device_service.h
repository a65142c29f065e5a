#pragma once
// Which installation, platform, distribution channel and client version a request comes
// from. Application-wide: made, initialised and registered by the splash before the first
// request; its members do not change after init.
#include <QObject>
#include <QString>

#include <functional>
#include <string>

namespace mirel {

enum class DevicePlatform { windows };
enum class Channel { windows };

[[nodiscard]] QString displayName(DevicePlatform platform);  // "Windows"
[[nodiscard]] QString promotionCode(Channel channel);        // "n6vl64"

class DeviceService : public QObject {
  Q_OBJECT
 public:
  explicit DeviceService(QObject* parent = nullptr);

  // The registered instance. Made, initialised and registered on the spot if nothing is
  // registered yet, so every request carries the device headers.
  [[nodiscard]] static DeviceService& to();

  // Reads the device and package information, then calls done (on the event loop, and
  // not at all when `context` is gone by then).
  void init(QObject* context, std::function<void(DeviceService&)> done);

  // The installation's identifier: the stored one, or a new UUID v4 made and stored once.
  [[nodiscard]] QString deviceId();

  [[nodiscard]] DevicePlatform devicePlatform() const { return _devicePlatform; }
  [[nodiscard]] Channel channel() const { return _channel; }
  [[nodiscard]] QString deviceType() const { return _deviceType; }
  [[nodiscard]] QString packageVersion() const { return _packageVersion; }
  [[nodiscard]] QString platformName() const { return displayName(_devicePlatform); }
  [[nodiscard]] QString promotionLink() const { return promotionCode(_channel); }

  // Where init reads the product version; by default the running program file's
  // (platform layer). Tests install their own.
  static void setProductVersionSource(std::function<std::string()> source);

  // The client's version: the product version up to its first "+".
  [[nodiscard]] static QString versionFromProductVersion(const std::string& productVersion);

 private:
  void initNow();

  DevicePlatform _devicePlatform = DevicePlatform::windows;
  Channel _channel = Channel::windows;
  QString _deviceType;
  QString _packageVersion;
};

// A random UUID of version 4 in its lower-case 8-4-4-4-12 text form, from the OS's
// secure random source.
[[nodiscard]] QString makeUuidV4();

}  // namespace mirel
