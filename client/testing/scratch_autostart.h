// A scratch home for the autostart entry: XDG_CONFIG_HOME points into a temporary folder for
// the test and is put back afterwards.
#pragma once

#include <QByteArray>
#include <QString>
#include <QTemporaryDir>

#include <gtest/gtest.h>

namespace mirel::test_support {

class ScratchAutostartHome : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(dir_.isValid());
    hadOld_ = qEnvironmentVariableIsSet("XDG_CONFIG_HOME");
    old_ = qgetenv("XDG_CONFIG_HOME");
    qputenv("XDG_CONFIG_HOME", dir_.path().toUtf8());
  }
  void TearDown() override {
    if (hadOld_) {
      qputenv("XDG_CONFIG_HOME", old_);
    } else {
      qunsetenv("XDG_CONFIG_HOME");
    }
  }
  [[nodiscard]] QString entryFile() const { return dir_.filePath(QStringLiteral("autostart/MirelManager.desktop")); }

  QTemporaryDir dir_;

 private:
  QByteArray old_;
  bool hadOld_ = false;
};

}  // namespace mirel::test_support
