// The switch for the running program, against the real autostart folder of a scratch home.
#include "services/start_with_system.h"

#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include "testing/scratch_autostart.h"

namespace mirel {
namespace {

using platform::AutostartResult;

using StartWithSystem = mirel::test_support::ScratchAutostartHome;

// Switches autostart on and off in a scratch home and reads the entry file to see the effect.
// Turning it on must write an Exec line with this executable's quoted path, and turning it off
// must delete the file. An entry that starts another program counts as held by someone else: both
// directions of the switch answer foreign and leave its content unchanged.
TEST_F(StartWithSystem, StartsThisProgramAndTurnsOffAgain) {
  EXPECT_FALSE(start_with_system::isOn());
  ASSERT_EQ(start_with_system::setOn(true), AutostartResult::done);
  EXPECT_TRUE(start_with_system::isOn());
  QFile f(entryFile());
  ASSERT_TRUE(f.open(QIODevice::ReadOnly));
  const QByteArray text = f.readAll();
  // The newlines at both ends make the match cover a whole line.
  EXPECT_TRUE(text.contains("\nExec=\"" + QFile::encodeName(QCoreApplication::applicationFilePath()) + "\"\n")) << text.constData();
  f.close();
  ASSERT_EQ(start_with_system::setOn(false), AutostartResult::done);
  EXPECT_FALSE(QFile::exists(entryFile()));
  EXPECT_FALSE(start_with_system::isOn());
}

TEST_F(StartWithSystem, AnOlderInstallationsEntryShowsOffAndTurningOnMakesItStartThisProgram) {
  ASSERT_TRUE(QDir(dir_.path()).mkpath(QStringLiteral("autostart")));
  QFile f(entryFile());
  ASSERT_TRUE(f.open(QIODevice::WriteOnly));
  const QByteArray old = "[Desktop Entry]\nType=Application\nName=MirelManager\nExec=\"/opt/old/mirel_manager\"\n";
  f.write(old);
  f.close();
  EXPECT_TRUE(start_with_system::isHeldByOther());
  EXPECT_FALSE(start_with_system::isOn());
  // Turning off what does not start this program leaves it.
  EXPECT_EQ(start_with_system::setOn(false), AutostartResult::foreign);
  ASSERT_TRUE(f.open(QIODevice::ReadOnly));
  EXPECT_EQ(f.readAll(), old);
  f.close();
  ASSERT_EQ(start_with_system::setOn(true), AutostartResult::done);
  EXPECT_TRUE(start_with_system::isOn());
  ASSERT_TRUE(f.open(QIODevice::ReadOnly));
  EXPECT_TRUE(f.readAll().contains("\nExec=\"" + QFile::encodeName(QCoreApplication::applicationFilePath()) + "\"\n"));
}

}  // namespace
}  // namespace mirel
