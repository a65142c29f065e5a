/*
 * Runs the stored-line functions against a real store opened in a temporary directory. Each test
 * gets its own fixture object and so its own directory, and SetUp and TearDown close the store
 * around it, so no record carries over.
 */
#include "models/stored_line.h"

#include "store/key_value_store.h"

#include <QTemporaryDir>
#include <gtest/gtest.h>

namespace mirel {
namespace {

using nlohmann::json;

class StoredLineTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(dir_.isValid());
    qputenv("XDG_CONFIG_HOME", dir_.filePath(QStringLiteral("config")).toLocal8Bit());
    // A store left open earlier in the process must go before the new path is opened.
    KeyValueStore::closeForTests();
    KeyValueStore::open(QStringLiteral("MirelStorage"), std::filesystem::path(dir_.path().toStdString()));
  }
  void TearDown() override { KeyValueStore::closeForTests(); }
  QTemporaryDir dir_;
};

TEST_F(StoredLineTest, PasswordIsProtectedAtRestAndReadBackPlain) {
  auto line = makeLine({{"cbiId", 9}, {"ip", "127.0.0.1"}, {"port", 1080}, {"password", "s3cret"}});
  storeLastConnectedLine(line.get());
  const auto stored = KeyValueStore::instance().read(keys::kLastConnectedLine);
  ASSERT_TRUE(stored && stored->is_object());
  EXPECT_EQ(stored->at("cbiId"), 9);
  ASSERT_TRUE(stored->at("password").is_string());
  EXPECT_NE(stored->at("password"), "s3cret");
  // Searches the whole record, so the plain password may not turn up under another key either.
  EXPECT_EQ(stored->dump().find("s3cret"), std::string::npos);
  auto back = readLastConnectedLine();
  ASSERT_TRUE(back);
  EXPECT_EQ(*back, *line);
  EXPECT_NE(back.get(), line.get());
}

TEST_F(StoredLineTest, LegacyPlainPasswordIsReadUnchanged) {
  KeyValueStore::instance().write(keys::kLastConnectedLine, json{{"cbiId", 1}, {"password", "plain-pw"}});
  auto back = readLastConnectedLine();
  ASSERT_TRUE(back);
  EXPECT_EQ(back->password, QStringLiteral("plain-pw"));
}

TEST_F(StoredLineTest, NoLineStoresEmptyObjectAndReadsNothing) {
  storeLastConnectedLine(nullptr);
  EXPECT_EQ(KeyValueStore::instance().read(keys::kLastConnectedLine), json::object());
  EXPECT_EQ(readLastConnectedLine(), nullptr);
  // A non-empty object passes the first checks in the reader; the string port then fails the
  // decoding.
  KeyValueStore::instance().write(keys::kLastConnectedLine, json{{"port", "80"}});
  EXPECT_EQ(readLastConnectedLine(), nullptr);
}

}  // namespace
}  // namespace mirel
