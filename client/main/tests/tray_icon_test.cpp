// The tray icon without a tray (offscreen): its pictures and tooltips per connection state,
// the click that brings the window back, the quit that asks the window's close question,
// and the start-with-the-system check mark against a scratch autostart folder.
#include "main/tray_icon.h"

#include "pages/widgets/common_caption_bar.h"
#include "pages/widgets/tests/test_window.h"
#include "services/start_with_system.h"

#include <QAction>
#include <QMenu>
#include <QFile>
#include <QDir>
#include <QTemporaryDir>
#include <QTest>

#include <gtest/gtest.h>

#include "testing/scratch_autostart.h"

namespace mirel {
namespace {

using testing::TestWindow;

LinePtr tokyo() {
  auto line = std::make_shared<LineInfo>();
  line->ip = QStringLiteral("203.0.113.7");
  line->port = 1080;
  line->addressStr = QStringLiteral("日本 东京");
  return line;
}

// One row of the state table: the inputs (state, with or without a line, seconds connected) and
// what must follow from them. withLine false passes a null line, and the tooltip then ends after
// the state.
struct StateCase {
  const char* name;
  ConnectState state;
  bool withLine;
  qint64 seconds;
  TrayPicture picture;
  // Opaque 0xAARRGGBB, compared both with trayColor() and with a pixel of the painted icon.
  QRgb color;
  const char* tooltip;
};

// GoogleTest finds this by argument-dependent lookup, so it must stay in the namespace of
// StateCase. Failures then print the row's name instead of its raw bytes.
void PrintTo(const StateCase& c, std::ostream* os) { *os << c.name; }

class TrayState : public ::testing::TestWithParam<StateCase> {};

TEST_P(TrayState, PictureAndTooltipFollowTheConnection) {
  const StateCase& c = GetParam();
  const LinePtr line = c.withLine ? tokyo() : nullptr;
  EXPECT_EQ(trayPictureFor(c.state), c.picture);
  EXPECT_EQ(trayColor(c.picture), c.color);
  EXPECT_EQ(trayTooltip(c.state, line.get(), c.seconds), QString::fromUtf8(c.tooltip));
  // The picture is painted in the state's colour, at every size a tray asks for.
  const QIcon icon = trayIcon(c.picture);
  // The sampled points scale with the size: (8, 2) at 16, (16, 5) at 32 and (32, 10) at 64. OR-ing
  // in 0xFF000000 leaves the alpha out of the first comparison, so only the colour itself counts
  // there.
  for (int size : {16, 32, 64}) {
    SCOPED_TRACE(size);
    const QImage image = icon.pixmap(size, size).toImage();
    // Stops here on another width, because the points sampled below would then lie elsewhere in
    // the picture.
    ASSERT_EQ(image.width(), size);
    // Inside the circle, above the white chevrons.
    EXPECT_EQ(image.pixel(size / 2, size / 6) | 0xFF000000u, c.color);
    // The corner lies outside the circle.
    EXPECT_EQ(qAlpha(image.pixel(0, 0)), 0);
  }
}

// Closing shares the picture and colour of connecting, and only the tooltip tells them apart. The
// 3661 seconds are 3600 + 60 + 1, hence 01:01:01. The row names become test names, so they must be
// unique and hold no spaces.
INSTANTIATE_TEST_SUITE_P(
    States, TrayState,
    ::testing::Values(
        StateCase{"NotConnected", ConnectState::disconnected, false, 0, TrayPicture::notConnected, 0xFF86909C,
                  "Mirel Manager\n未连接"},
        StateCase{"NotConnectedWithAChosenLine", ConnectState::disconnected, true, 0, TrayPicture::notConnected,
                  0xFF86909C, "Mirel Manager\n未连接\n线路：203.0.113.7:1080 日本 东京"},
        StateCase{"Connecting", ConnectState::connecting, true, 0, TrayPicture::connecting, 0xFF2065FC,
                  "Mirel Manager\n正在连接...\n线路：203.0.113.7:1080 日本 东京"},
        StateCase{"Connected", ConnectState::connected, true, 3661, TrayPicture::connected, 0xFF0EAA39,
                  "Mirel Manager\n已连接 01:01:01\n线路：203.0.113.7:1080 日本 东京"},
        StateCase{"Closing", ConnectState::closing, true, 0, TrayPicture::connecting, 0xFF2065FC,
                  "Mirel Manager\n断开中...\n线路：203.0.113.7:1080 日本 东京"},
        StateCase{"Failed", ConnectState::failed, true, 0, TrayPicture::failed, 0xFFF53F3F,
                  "Mirel Manager\n连接失败\n线路：203.0.113.7:1080 日本 东京"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(TrayIcon, LineTextFromTheServiceStaysPlainText) {
  auto line = std::make_shared<LineInfo>();
  line->ip = QStringLiteral("<b>1.2.3.4</b>");
  line->port = 1080;
  // The break followed by "已连接 99:99:99" imitates a state row. It must come out as a space, which
  // leaves two breaks in the tooltip: after the program's name and after the state.
  line->addressStr = QStringLiteral("东京\n已连接 99:99:99 <img src=x>");
  const QString tooltip = trayTooltip(ConnectState::disconnected, line.get(), 0);
  // One line for the line: a line break from outside cannot forge a state line.
  EXPECT_EQ(tooltip.count(QLatin1Char('\n')), 2) << tooltip.toStdString();
  EXPECT_TRUE(tooltip.endsWith(QStringLiteral("线路：<b>1.2.3.4</b>:1080 东京 已连接 99:99:99 <img src=x>")))
      << tooltip.toStdString();

  // What the system icon gets shows the markup literally.
  QWidget window;
  TrayIcon tray(window);
  AccelerateService service;
  // Set before attach(), and no event loop runs afterwards, so attach() itself has to take over
  // the line already chosen.
  service.setCurrentLine(line);
  tray.attach(service);
  const QString given = tray.systemIcon()->toolTip();
#ifndef Q_OS_WIN
  // Outside Windows the text must arrive escaped, so that a tray which reads tooltips as markup
  // still draws the characters.
  EXPECT_FALSE(given.contains(QStringLiteral("<b>"))) << given.toStdString();
  EXPECT_FALSE(given.contains(QStringLiteral("<img"))) << given.toStdString();
  EXPECT_TRUE(given.contains(QStringLiteral("&lt;b&gt;1.2.3.4&lt;/b&gt;"))) << given.toStdString();
#else
  // Here the text must arrive unchanged, as escaping would put a literal "&lt;" in front of the
  // user.
  EXPECT_EQ(given, tooltip);
#endif
}

struct ActivationCase {
  const char* name;
  QSystemTrayIcon::ActivationReason reason;
  bool shows;
};

void PrintTo(const ActivationCase& c, std::ostream* os) { *os << c.name; }

class TrayActivation : public ::testing::TestWithParam<ActivationCase> {};

TEST_P(TrayActivation, AClickBringsTheWindowBack) {
  const ActivationCase& c = GetParam();
  auto* bar = new CommonCaptionBar(false);
  TestWindow host(bar);
  ASSERT_TRUE(host.show());
  TrayIcon tray(host.window);
  // Minimised comes first, then hidden. The showNormal() at the end resets the window between the
  // passes, which the context click needs because it leaves the window as it was.
  for (bool hidden : {false, true}) {
    SCOPED_TRACE(hidden ? "hidden" : "minimised");
    if (hidden) {
      host.window.hide();
    } else {
      host.window.showMinimized();
    }
    QCoreApplication::processEvents();
    // Emitted by hand, since the offscreen platform has no tray to click on.
    emit tray.systemIcon()->activated(c.reason);
    QCoreApplication::processEvents();
    // Both halves are needed: Qt still reports a minimised window as visible.
    EXPECT_EQ(host.window.isVisible() && !host.window.isMinimized(), c.shows);
    host.window.showNormal();
  }
}

INSTANTIATE_TEST_SUITE_P(Reasons, TrayActivation,
                         ::testing::Values(ActivationCase{"Click", QSystemTrayIcon::Trigger, true},
                                           ActivationCase{"DoubleClick", QSystemTrayIcon::DoubleClick, true},
                                           ActivationCase{"ContextClickOnlyOpensTheMenu", QSystemTrayIcon::Context,
                                                          false}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(TrayIcon, MenuShowsTheWindowAndQuitAsksTheCloseQuestion) {
  auto* bar = new CommonCaptionBar(false);
  TestWindow host(bar);
  ASSERT_TRUE(host.show());
  TrayIcon tray(host.window);
  QStringList labels;
  // Separators are skipped, so they may move freely, while the order of the labels is fixed.
  for (QAction* action : tray.menu()->actions())
    if (!action->isSeparator()) labels << action->text();
  EXPECT_EQ(labels, (QStringList{QStringLiteral("显示主界面"), QStringLiteral("开启加速"), QStringLiteral("开机自启"),
                                 QStringLiteral("退出")}));

  host.window.showMinimized();
  tray.showAction()->trigger();
  EXPECT_FALSE(host.window.isMinimized());

  // Quit from a minimised window: the window comes back with the question; "取消" keeps it.
  host.window.showMinimized();
  tray.quitAction()->trigger();
  EXPECT_FALSE(host.window.isMinimized());
  // An assertion, because the next step clicks a button that exists only while the dialog is open.
  ASSERT_TRUE(host.dialogAsks(QStringLiteral("是否确定关闭应用程序？")));
  QTest::mouseClick(host.dialogButton(QStringLiteral("取消")), Qt::LeftButton);
  QCoreApplication::processEvents();
  EXPECT_TRUE(host.window.isVisible());
  // The first question must be gone, or the second quit below could pass on the old dialog.
  EXPECT_FALSE(host.dialogAsks(QStringLiteral("是否确定关闭应用程序？")));

  // "确定" closes the window, as the close button would.
  tray.quitAction()->trigger();
  ASSERT_TRUE(host.dialogAsks(QStringLiteral("是否确定关闭应用程序？")));
  QTest::mouseClick(host.dialogButton(QStringLiteral("确定")), Qt::LeftButton);
  QCoreApplication::processEvents();
  EXPECT_FALSE(host.window.isVisible());
}

using TrayStartWithSystem = mirel::test_support::ScratchAutostartHome;

TEST_F(TrayStartWithSystem, CheckMarkTurnsTheEntryOnAndOffAndFollowsChangesMadeElsewhere) {
  QWidget window;
  TrayIcon tray(window);
  QAction* action = tray.startWithSystemAction();
  ASSERT_TRUE(action->isCheckable());
  EXPECT_FALSE(action->isChecked());

  // trigger() flips the mark of a checkable action by itself, so the mark alone proves little. The
  // entry file and isOn() show that the setting really changed.
  action->trigger();
  EXPECT_TRUE(action->isChecked());
  EXPECT_TRUE(QFile::exists(entryFile()));
  EXPECT_TRUE(start_with_system::isOn());

  action->trigger();
  EXPECT_FALSE(action->isChecked());
  EXPECT_FALSE(QFile::exists(entryFile()));

  // Turned on elsewhere (the settings, another copy of the program): the menu shows it when
  // it opens.
  ASSERT_EQ(start_with_system::setOn(true), platform::AutostartResult::done);
  // Stands in for opening the menu, the moment at which the mark is read again.
  emit tray.menu()->aboutToShow();
  EXPECT_TRUE(action->isChecked());
  ASSERT_EQ(start_with_system::setOn(false), platform::AutostartResult::done);
}

TEST_F(TrayStartWithSystem, AnOlderInstallationsEntryShowsOffAndTurningOnStartsThisProgram) {
  // QFile creates the file but not its folder.
  ASSERT_TRUE(QDir().mkpath(dir_.filePath(QStringLiteral("autostart"))));
  QFile old(entryFile());
  ASSERT_TRUE(old.open(QIODevice::WriteOnly));
  old.write("[Desktop Entry]\nType=Application\nName=MirelManager\nExec=\"/opt/old-install/mirel_manager\"\n");
  // Closing flushes the text, so the tray reads a complete entry.
  old.close();

  QWidget window;
  TrayIcon tray(window);
  emit tray.menu()->aboutToShow();
  EXPECT_FALSE(tray.startWithSystemAction()->isChecked()) << "it does not start this program";
  // The mark is off, so this click turns the setting on and must replace the old Exec path with
  // this program's own.
  tray.startWithSystemAction()->trigger();
  EXPECT_TRUE(tray.startWithSystemAction()->isChecked());
  EXPECT_TRUE(start_with_system::isOn());
  QFile again(entryFile());
  ASSERT_TRUE(again.open(QIODevice::ReadOnly));
  EXPECT_TRUE(again.readAll().contains(QFile::encodeName(QCoreApplication::applicationFilePath())));
  again.close();
  // Turning off deletes the entry; the older installation's one does not come back.
  tray.startWithSystemAction()->trigger();
  EXPECT_FALSE(QFile::exists(entryFile()));
}

}  // namespace
}  // namespace mirel
