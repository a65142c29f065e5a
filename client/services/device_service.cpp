#include "services/device_service.h"

#include "binding/service_locator.h"
#include "mirel/platform/product_version.h"
#include "services/secure_random.h"
#include "store/key_value_store.h"
#include "utils/display_text.h"

#include <QPointer>
#include <QRandomGenerator>
#include <QTimer>

#include <array>
#include <memory>

namespace mirel {
namespace {

std::function<std::string()>& productVersionSource() {
  static std::function<std::string()> source;
  return source;
}

const StoredValue<QString>& deviceIdValue() {
  static const StoredValue<QString> value(keys::kDeviceId, QString());
  return value;
}

}  // namespace

QString displayName(DevicePlatform platform) {
  switch (platform) {
    case DevicePlatform::windows:
      return QStringLiteral("Windows");
  }
  return {};
}

QString promotionCode(Channel channel) {
  switch (channel) {
    case Channel::windows:
      return QStringLiteral("n6vl64");
  }
  return {};
}

DeviceService::DeviceService(QObject* parent) : QObject(parent) {}

DeviceService& DeviceService::to() {
  if (auto* registered = ServiceLocator::find<DeviceService>()) return *registered;
  auto service = std::make_unique<DeviceService>();
  service->initNow();
  return ServiceLocator::put<DeviceService>(std::move(service));
}

void DeviceService::setProductVersionSource(std::function<std::string()> source) {
  productVersionSource() = std::move(source);
}

QString DeviceService::versionFromProductVersion(const std::string& productVersion) {
  const QString text = QString::fromStdString(productVersion);
  const qsizetype plus = text.indexOf(QLatin1Char('+'));
  return plus < 0 ? text : text.left(plus);
}

void DeviceService::initNow() {
  // This client is built for Windows only; the dev build on Linux speaks as it would.
  _devicePlatform = DevicePlatform::windows;
  _channel = Channel::windows;
  _deviceType = QStringLiteral("WINDOWS");
  const auto& source = productVersionSource();
  _packageVersion = versionFromProductVersion(source ? source() : platform::programProductVersion());
}

void DeviceService::init(QObject* context, std::function<void(DeviceService&)> done) {
  initNow();
  QPointer<DeviceService> self(this);
  QPointer<QObject> guard(context);
  const bool hasContext = context != nullptr;
  QTimer::singleShot(0, this, [self, guard, hasContext, done = std::move(done)] {
    if (self && done && (!hasContext || guard)) done(*self);
  });
}

QString DeviceService::deviceId() {
  const QString stored = deviceIdValue().get();
  // An earlier run's identifier, whatever its form, unless it could never be sent: one with a
  // control character (a damaged or planted file) is replaced like a missing one.
  if (!stored.isEmpty() && !hasControlCharacter(stored)) return stored;
  const QString made = makeUuidV4();
  deviceIdValue().set(made);
  return made;
}

QString makeUuidV4() {
  std::array<std::uint8_t, 16> bytes{};
  if (!secureRandomBytes(bytes.data(), bytes.size())) {
    // The system generator of Qt draws from the same OS source by another route.
    QRandomGenerator::system()->fillRange(reinterpret_cast<quint32*>(bytes.data()), bytes.size() / 4);
  }
  bytes[6] = static_cast<std::uint8_t>((bytes[6] & 0x0F) | 0x40);  // version 4
  bytes[8] = static_cast<std::uint8_t>((bytes[8] & 0x3F) | 0x80);  // RFC 4122 variant
  static constexpr char kHex[] = "0123456789abcdef";
  QString text;
  text.reserve(36);
  for (std::size_t i = 0; i < bytes.size(); ++i) {
    if (i == 4 || i == 6 || i == 8 || i == 10) text += QLatin1Char('-');
    text += QLatin1Char(kHex[bytes[i] >> 4]);
    text += QLatin1Char(kHex[bytes[i] & 0x0F]);
  }
  return text;
}

}  // namespace mirel
