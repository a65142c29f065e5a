// Device identity: the UUID form, the identifier kept across restarts, the version cut.
#include "services/device_service.h"
#include "store/key_value_store.h"
#include "test_support.h"

#include <QRegularExpression>

#include <set>

namespace mirel::testing {
namespace {

// Checks device identity at three points: generated UUIDs against the version 4 pattern, the
// cutting of a product version at its first plus sign, and DeviceService itself on the ServiceTest
// fixture. The pattern fixes the version digit to 4 and the variant digit to 8, 9, a or b, and is
// used again for the identifier the service makes. The identifier tests share state through
// KeyValueStore, with restartClient() marking the border between two runs.
const QRegularExpression kUuidV4(
    QStringLiteral("^[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}$"));

TEST(DeviceIdentityTest, UuidsAreVersion4LowerCaseAndDoNotRepeat) {
  std::set<QString> seen;
  // Bits that must vary: all 122 random bits are seen set and unset over many draws.
  std::array<int, 16> orBits{}, andBits{};
  // Starts with each bit set, so that only a drawn 0 can clear one; orBits starts at zero and
  // gathers the drawn 1s.
  andBits.fill(0xFF);
  for (int i = 0; i < 2000; ++i) {
    const QString id = makeUuidV4();
    ASSERT_TRUE(kUuidV4.match(id).hasMatch()) << id.toStdString();
    seen.insert(id);
    const QByteArray bytes = QByteArray::fromHex(id.toLatin1().replace('-', ""));
    for (int b = 0; b < 16; ++b) {
      orBits[b] |= static_cast<unsigned char>(bytes[b]);
      andBits[b] &= static_cast<unsigned char>(bytes[b]);
    }
  }
  EXPECT_EQ(seen.size(), 2000u);
  for (int b = 0; b < 16; ++b) {
    // Byte 6 carries the version in its upper four bits and byte 8 the variant in its top two, so
    // these are left out: 128 - 4 - 2 gives the 122 random bits. For byte 8 the lower check looks
    // at andBits & 0x3F.
    const int fixedMask = b == 6 ? 0xF0 : b == 8 ? 0xC0 : 0x00;
    EXPECT_EQ(orBits[b] | fixedMask, 0xFF) << "byte " << b;
    EXPECT_EQ(andBits[b] & ~fixedMask & 0xFF, 0) << "byte " << b;
  }
}

TEST(DeviceIdentityTest, VersionIsTheProductVersionUpToItsFirstPlus) {
  const std::pair<const char*, const char*> rows[] = {
      {"1.2.3+45", "1.2.3"}, {"1.2.3", "1.2.3"}, {"", ""}, {"2.0.0+1+2", "2.0.0"}, {"+9", ""}, {"1.0.0-beta+7", "1.0.0-beta"}};
  for (const auto& [product, version] : rows) {
    EXPECT_EQ(DeviceService::versionFromProductVersion(product), QString::fromLatin1(version)) << product;
  }
}

class DeviceServiceTest : public ServiceTest {};

TEST_F(DeviceServiceTest, InitSetsTheWindowsValuesAndCompletesOnce) {
  DeviceService device;
  int calls = 0;
  device.init(nullptr, [&](DeviceService& d) {
    ++calls;
    EXPECT_EQ(&d, &device);
  });
  EXPECT_EQ(calls, 0) << "completes on the event loop";
  ASSERT_TRUE(waitUntil([&] { return calls > 0; }));
  // Leaves time for a wrong second completion to arrive before the count is checked.
  settle(20);
  EXPECT_EQ(calls, 1);
  EXPECT_EQ(device.deviceType(), QStringLiteral("WINDOWS"));
  EXPECT_EQ(device.platformName(), QStringLiteral("Windows"));
  EXPECT_EQ(device.promotionLink(), QStringLiteral("n6vl64"));
  EXPECT_EQ(device.packageVersion(), QStringLiteral("1.4.2"));
}

TEST_F(DeviceServiceTest, IdentifierIsMadeOnceStoredAndKeptAcrossRestarts) {
  QString first;
  {
    DeviceService device;
    first = device.deviceId();
    EXPECT_TRUE(kUuidV4.match(first).hasMatch());
    EXPECT_EQ(device.deviceId(), first);
    EXPECT_EQ(KeyValueStore::instance().read(keys::kDeviceId), nlohmann::json(first.toStdString()));
  }
  restartClient();
  DeviceService again;
  EXPECT_EQ(again.deviceId(), first);
}

TEST_F(DeviceServiceTest, IdentifierFromAnEarlierRunIsUsedWhateverItsForm) {
  KeyValueStore::instance().write(keys::kDeviceId, "LEGACY-ID-{not a uuid}");
  DeviceService device;
  EXPECT_EQ(device.deviceId(), QStringLiteral("LEGACY-ID-{not a uuid}"));
}

}  // namespace
}  // namespace mirel::testing
