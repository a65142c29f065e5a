// The proxy settings page in a window with the overlay layer, driven by real clicks and
// real drops: the mode cards with and without a connection, the program area in both of
// its shapes, icons decoded from the files the real plugin wrote, removal, and screens.
#include "pages/proxy_setting/proxy_setting_page.h"

#include <QApplication>
#include <QDragEnterEvent>
#include <QHelpEvent>
#include <QLabel>
#include <QFile>
#include <QTemporaryDir>
#include <QTextDocument>
#include <QDropEvent>
#include <QLabel>
#include <QLineEdit>
#include <QListView>
#include <QMimeData>
#include <QUrl>

#include <gtest/gtest.h>

#ifdef _WIN32
#include <windows.h>
// windows.h defines these away; this file has a function named near.
#undef near
#undef far
#else
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#endif

#include <atomic>
#include <chrono>
#include <thread>

#include "apps_fixture.h"
#include "testing/file_open_watch.h"
#include "fake_connection.h"
#include "pages/proxy_setting/file_drop_catcher.h"
#include "pages/widgets/picture.h"
#include "pages/widgets/tests/test_window.h"

namespace {

using mirel::ApplicationModel;
using mirel::ProxySettingController;
using mirel::ProxySettingPage;
using mirel::ServiceLocator;
using mirel::StoredValue;
using mirel::testing::AppsFixture;
using mirel::testing::FakeConnection;
using mirel::testing::TestWindow;

const QString kReconnect = QStringLiteral("更改代理设置后，均需重新连接线路方可生效");
const QString kRemove = QStringLiteral("是否移除应用？");

// True when an open dialog shows `question` (it wraps the text into lines).
bool dialogAsks(const TestWindow& window, const QString& question) {
  for (QLabel* label : window.window.findChildren<QLabel*>())
    if (label->isVisible() && label->text().remove(QLatin1Char('\n')) == question) return true;
  return false;
}

bool storedMode() { return StoredValue<bool>(mirel::keys::kProxyType, true).get(); }

// Sends a file drop of `paths` to `target`, as the platform does when files are let go.
void dropFiles(QWidget* target, const QStringList& paths) {
  QMimeData mime;
  QList<QUrl> urls;
  for (const QString& path : paths) urls << QUrl::fromLocalFile(path);
  mime.setUrls(urls);
  const QPointF at = QPointF(target->rect().center());
  QDragEnterEvent enter(at.toPoint(), Qt::CopyAction, &mime, Qt::LeftButton, Qt::NoModifier);
  QApplication::sendEvent(target, &enter);
  ASSERT_TRUE(enter.isAccepted());
  QDropEvent drop(at, Qt::CopyAction, &mime, Qt::LeftButton, Qt::NoModifier);
  QApplication::sendEvent(target, &drop);
  ASSERT_TRUE(drop.isAccepted());
}

QColor pixelAt(const QImage& image, QPoint at) { return image.pixelColor(at); }

bool near(const QColor& c, int r, int g, int b, int tolerance = 10) {
  return std::abs(c.red() - r) <= tolerance && std::abs(c.green() - g) <= tolerance && std::abs(c.blue() - b) <= tolerance;
}

class ProxySettingPageTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ServiceLocator::putUnowned<mirel::ConnectionTeardown>(&connection);
    controller = std::make_unique<ProxySettingController>();
    controller->setSwitchProxyType([this] { ++switches; });
    controller->setFilePicker([this](QObject*, std::function<void(const QString&)> chosen) {
      ++pickerOpened;
      chosen(QString());
    });
    controller->onInit();
    page = new ProxySettingPage(controller.get());
    window = std::make_unique<TestWindow>(page);
    new mirel::FileDropCatcher(&window->window);
    ASSERT_TRUE(window->show());
  }
  void TearDown() override {
    window.reset();
    controller.reset();
  }

  void click(QWidget* widget, QPoint at = {}) {
    QTest::mouseClick(widget, Qt::LeftButton, Qt::NoModifier, at.isNull() ? widget->rect().center() : at);
    QCoreApplication::processEvents();
  }
  // A click at a place of the grid given in page coordinates.
  void clickGrid(const QRect& pageRect) {
    QWidget* viewport = page->programGrid()->viewport();
    click(viewport, viewport->mapFrom(page, pageRect.center()));
  }
  // The page once the icons its painting asked for have been read and decoded.
  QImage grabPage() {
    QCoreApplication::processEvents();
    (void)page->grab();
    EXPECT_TRUE(QTest::qWaitFor([&] { return page->iconsLoading() == 0; }, 20000));
    return page->grab().toImage();
  }
  bool waitForApps(int count) {
    return QTest::qWaitFor([&] { return controller->apps().size() == count; }, 20000);
  }
  void perApplicationMode() {
    controller->setProxyType(false);
    QCoreApplication::processEvents();
  }

  AppsFixture f;
  FakeConnection connection;
  int switches = 0;
  int pickerOpened = 0;
  std::unique_ptr<ProxySettingController> controller;
  ProxySettingPage* page = nullptr;
  std::unique_ptr<TestWindow> window;
};

TEST_F(ProxySettingPageTest, GlobalModeShowsItsSwitchOnAndNoProgramArea) {
  EXPECT_EQ(page->width(), 1000);
  EXPECT_EQ(page->globalSwitch()->pictureName(), QStringLiteral("icon_switch_on.webp"));
  EXPECT_EQ(page->partSwitch()->pictureName(), QStringLiteral("icon_switch_off.webp"));
  EXPECT_FALSE(page->programArea()->isVisible());
  window->screenshot(QStringLiteral("proxy_setting_global"));
}

TEST_F(ProxySettingPageTest, ModeCardsAreSizedFromTheirContentAndLineUp) {
  const QList<QWidget*> cards = page->findChildren<QWidget*>(QStringLiteral("modeCard"));
  ASSERT_EQ(cards.size(), 2);
  struct Parts {
    QRect card, icon, title, description;
  };
  auto partsOf = [&](QWidget* card) {
    auto in = [&](const char* name) {
      QWidget* w = card->findChild<QWidget*>(QString::fromLatin1(name));
      return w ? QRect(w->mapTo(page, QPoint(0, 0)), w->size()) : QRect();
    };
    return Parts{QRect(card->mapTo(page, QPoint(0, 0)), card->size()), in("modeCardIcon"), in("modeCardTitle"),
                 in("modeCardDescription")};
  };
  const Parts global = partsOf(cards[0]);
  const Parts part = partsOf(cards[1]);
  EXPECT_EQ(global.card.size(), part.card.size()) << "the two cards are the same size";
  EXPECT_EQ(global.icon.top(), part.icon.top()) << "the title rows line up";
  EXPECT_EQ(global.title.top(), part.title.top());

  auto* description = cards[1]->findChild<QLabel*>(QStringLiteral("modeCardDescription"));
  ASSERT_NE(description, nullptr);
  const int lines = static_cast<int>(description->text().count(QLatin1Char('\n'))) + 1;
  EXPECT_EQ(lines, 2) << "the per-application description takes its two lines";
  for (const Parts& p : {global, part}) {
    EXPECT_GE(p.description.top() - p.icon.bottom() - 1, 8) << "room between the icon and the description";
    EXPECT_GE(p.description.height(), description->sizeHint().height()) << "both lines fit as the label lays them out";
    EXPECT_GE(p.card.bottom() - p.description.bottom(), 12) << "the description stays inside the card's padding";
    EXPECT_GE(p.icon.top() - p.card.top(), 12);
  }
}

TEST_F(ProxySettingPageTest, SwitchWhileDisconnectedChangesTheModeWithoutAQuestion) {
  click(page->partSwitch()->parentWidget());
  EXPECT_FALSE(mirel::DialogUtil::isDialogOpen());
  EXPECT_FALSE(storedMode());
  EXPECT_EQ(page->partSwitch()->pictureName(), QStringLiteral("icon_switch_on.webp"));
  EXPECT_EQ(page->globalSwitch()->pictureName(), QStringLiteral("icon_switch_off.webp"));
  EXPECT_TRUE(page->programArea()->isVisible());
  // Empty list: the large add picture and its two lines, no grid.
  EXPECT_TRUE(page->emptyAddButton()->isVisible());
  EXPECT_FALSE(page->programGrid()->isVisible());
  EXPECT_EQ(page->emptyAddButton()->cursor().shape(), Qt::PointingHandCursor);
  window->screenshot(QStringLiteral("proxy_setting_empty"));

  click(page->globalSwitch()->parentWidget());
  EXPECT_TRUE(storedMode());
  EXPECT_EQ(switches, 0);
}

TEST_F(ProxySettingPageTest, OnlyTheSwitchPictureReacts) {
  // The card around the switch: its title, icon and description do nothing.
  QWidget* card = page->partSwitch()->parentWidget()->parentWidget();
  QWidget* switchTap = page->partSwitch()->parentWidget();
  for (QWidget* child : card->findChildren<QWidget*>()) {
    if (child == switchTap || switchTap->isAncestorOf(child)) continue;
    click(child);
  }
  click(card, QPoint(5, card->height() - 5));
  EXPECT_TRUE(storedMode());
  EXPECT_TRUE(controller->proxyAll());
}

TEST_F(ProxySettingPageTest, SwitchWhileConnectedAsksAndIKnowKeepsTheMode) {
  connection.connected = true;
  click(page->globalSwitch()->parentWidget());  // already on: nothing, no question
  EXPECT_FALSE(mirel::DialogUtil::isDialogOpen());

  click(page->partSwitch()->parentWidget());
  ASSERT_TRUE(dialogAsks(*window, kReconnect));
  ASSERT_NE(window->dialogButton(QStringLiteral("立即重连")), nullptr);
  window->screenshot(QStringLiteral("proxy_setting_reconnect_question"));
  click(window->dialogButton(QStringLiteral("我知道了")));
  EXPECT_FALSE(mirel::DialogUtil::isDialogOpen());
  EXPECT_TRUE(storedMode());
  EXPECT_EQ(page->globalSwitch()->pictureName(), QStringLiteral("icon_switch_on.webp"));
  EXPECT_EQ(page->partSwitch()->pictureName(), QStringLiteral("icon_switch_off.webp"));
  EXPECT_EQ(switches, 0);
}

TEST_F(ProxySettingPageTest, ReconnectAnswerStoresTheModeAndReconnects) {
  connection.connected = true;
  click(page->partSwitch()->parentWidget());
  ASSERT_TRUE(dialogAsks(*window, kReconnect));
  click(window->dialogButton(QStringLiteral("立即重连")));
  EXPECT_FALSE(mirel::DialogUtil::isDialogOpen());
  EXPECT_FALSE(storedMode());
  EXPECT_EQ(switches, 1);
  EXPECT_EQ(page->partSwitch()->pictureName(), QStringLiteral("icon_switch_on.webp"));
}

TEST_F(ProxySettingPageTest, DroppedProgramAndShortcutShowTheIconsThePluginWrote) {
  perApplicationMode();
  const QString app = f.program(QStringLiteral("app.exe"));
  const QString link = f.shortcut(QStringLiteral("Tool.lnk"), f.program(QStringLiteral("tool.exe")));
  // Anywhere on the window: here on the tip bar's text.
  QWidget* tipText = page->findChildren<QLabel*>().first();
  dropFiles(tipText, {app, link});
  ASSERT_TRUE(waitForApps(2));
  EXPECT_TRUE(page->programGrid()->isVisible());
  EXPECT_FALSE(page->emptyAddButton()->isVisible());
  for (const ApplicationModel& entry : controller->apps()) EXPECT_TRUE(AppsFixture::holdsIcon(entry.iconPath));
  // A drop hands the paths on as the platform writes them.
  EXPECT_EQ(controller->apps()[1].lnkPath, QDir::toNativeSeparators(link));

  const QImage image = grabPage();
  for (int i = 0; i < 2; ++i) {
    SCOPED_TRACE(i);
    const QRect icon = page->itemIconRect(i);
    // The test icon's 128-pixel image: blue = 2x, green = 2y, red = 0xC0, its top-left
    // eighth transparent (the white square shows); drawn at 64 pixels.
    for (const QPoint p : {QPoint(40, 20), QPoint(20, 50), QPoint(56, 56)})
      EXPECT_TRUE(near(pixelAt(image, icon.topLeft() + p), 0xC0, 4 * p.y(), 4 * p.x()))
          << p.x() << "," << p.y() << " " << pixelAt(image, icon.topLeft() + p).name().toStdString();
    EXPECT_TRUE(near(pixelAt(image, icon.topLeft() + QPoint(5, 6)), 255, 255, 255, 2));
  }
  window->screenshot(QStringLiteral("proxy_setting_programs"));
}

TEST_F(ProxySettingPageTest, ProgramWithoutAnIconIsListedWithTheDefaultProgramIcon) {
  perApplicationMode();
  const QString plain = f.program(QStringLiteral("cli.exe"), QStringLiteral("icon_noicon"));
  dropFiles(page->findChildren<QLabel*>().first(), {plain, f.program(QStringLiteral("app.exe"))});
  ASSERT_TRUE(waitForApps(2));
  EXPECT_EQ(controller->apps()[0].appName, QStringLiteral("cli"));
  EXPECT_TRUE(controller->apps()[0].iconPath.isEmpty());
  const QImage image = grabPage();
  const QRect icon = page->itemIconRect(0);
  // The default picture: a blue program window (its title bar) on a pale tile, a white
  // inside; not the empty grey square of an icon still missing.
  EXPECT_TRUE(near(pixelAt(image, icon.topLeft() + QPoint(40, 19)), 0x20, 0x65, 0xFC, 12))
      << pixelAt(image, icon.topLeft() + QPoint(40, 19)).name().toStdString();
  EXPECT_TRUE(near(pixelAt(image, icon.topLeft() + QPoint(44, 40)), 255, 255, 255, 6));
  EXPECT_TRUE(near(pixelAt(image, icon.topLeft() + QPoint(6, 32)), 0xE8, 0xEF, 0xFF, 6));
  window->screenshot(QStringLiteral("proxy_setting_program_without_icon"));
}

// A user whose profile folder is named in Chinese with a character of no ANSI code page ("ł"):
// the program lives in that profile and so does the icon folder; its icon is extracted there
// and drawn.
TEST_F(ProxySettingPageTest, ProgramInAProfileOutsideTheCodePageShowsItsIcon) {
  perApplicationMode();
  const QString profile = f.filePath(QStringLiteral("测试用户ł"));
  mirel::platform::setDataRootForTests(
      mirel::platform::pathFromUtf8((profile + QStringLiteral("/AppData/Roaming")).toStdString()));
  const QString program = f.program(QStringLiteral("测试用户ł/Desktop/加速器ł.exe"));
  dropFiles(page, {program});
  ASSERT_TRUE(waitForApps(1));
  const ApplicationModel entry = controller->apps()[0];
  EXPECT_EQ(entry.appName, QStringLiteral("加速器ł"));
  EXPECT_EQ(entry.realPath, QDir::toNativeSeparators(program));
  EXPECT_EQ(entry.iconPath,
            QDir::toNativeSeparators(profile + QStringLiteral("/AppData/Roaming/MirelManager/appsIconDic/加速器ł_icon.png")));
  EXPECT_TRUE(AppsFixture::holdsIcon(entry.iconPath));
  EXPECT_EQ(mirel::StoredValue<QString>(mirel::keys::kQuelloApps, QString()).get(),
            mirel::encodeApplications({entry}));

  const QImage image = grabPage();
  const QRect icon = page->itemIconRect(0);
  for (const QPoint p : {QPoint(40, 20), QPoint(20, 50), QPoint(56, 56)})
    EXPECT_TRUE(near(pixelAt(image, icon.topLeft() + p), 0xC0, 4 * p.y(), 4 * p.x()))
        << p.x() << "," << p.y() << " " << pixelAt(image, icon.topLeft() + p).name().toStdString();
  window->screenshot(QStringLiteral("proxy_setting_profile_outside_code_page"));
}

// A path whose open or read waits for a peer: a FIFO without a writer, on Windows a named
// pipe whose server waits for a client.
class WaitingPipe {
 public:
  explicit WaitingPipe(const QDir& dir) {
#ifdef _WIN32
    (void)dir;
    path_ = QStringLiteral("\\\\.\\pipe\\mirel_icon_%1").arg(GetCurrentProcessId());
    pipe_ = CreateNamedPipeW(reinterpret_cast<const wchar_t*>(path_.utf16()), PIPE_ACCESS_DUPLEX,
                             PIPE_TYPE_BYTE | PIPE_WAIT, 1, 4096, 4096, 0, nullptr);
    ok_ = pipe_ != INVALID_HANDLE_VALUE;
#else
    path_ = dir.filePath(QStringLiteral("fifo_icon.png"));
    ok_ = ::mkfifo(QFile::encodeName(path_).constData(), 0600) == 0;
#endif
  }
  ~WaitingPipe() {
#ifdef _WIN32
    if (ok_) CloseHandle(pipe_);
#endif
  }
  WaitingPipe(const WaitingPipe&) = delete;
  WaitingPipe& operator=(const WaitingPipe&) = delete;

  [[nodiscard]] bool ok() const { return ok_; }
  [[nodiscard]] const QString& path() const { return path_; }

  // Lets a reader that waits on the path go on; true when one was waiting.
  bool release() {
#ifdef _WIN32
    return DisconnectNamedPipe(pipe_) != 0;
#else
    const int fd = ::open(QFile::encodeName(path_).constData(), O_WRONLY | O_NONBLOCK);  // only while a reader has it open
    if (fd < 0) return false;
    ::close(fd);
    return true;
#endif
  }

 private:
  QString path_;
  bool ok_ = false;
#ifdef _WIN32
  HANDLE pipe_ = INVALID_HANDLE_VALUE;
#endif
};

// Runs `call`; should it still wait on `pipe` after a grace period, the pipe is released to
// let it go on. Answers whether that was needed, so that reading the pipe on this thread
// fails the test instead of hanging it.
bool neededAWriter(WaitingPipe& pipe, const std::function<void()>& call) {
  std::atomic<bool> done{false};
  std::atomic<bool> released{false};
  std::thread guard([&] {
    for (int i = 0; i < 100 && !done; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(50));
    while (!done) {
      if (pipe.release()) released = true;
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
  });
  call();
  done = true;
  guard.join();
  return released;
}

TEST_F(ProxySettingPageTest, IconPathsThatAreNotSmallRegularFilesNeitherBlockNorShow) {
  perApplicationMode();
  ASSERT_TRUE(AppsFixture::drop({f.program(QStringLiteral("icon.exe"))}));
  const QString good = mirel::PEUtil::getAllApplications()[0].iconPath;
  const QDir dir(f.dir.filePath(QStringLiteral("files")));
  WaitingPipe fifo(dir);
  ASSERT_TRUE(fifo.ok());
#ifndef _WIN32
  // On Windows QFile::link makes a shortcut file, not a link.
  const QString link = dir.filePath(QStringLiteral("link_icon.png"));
  ASSERT_TRUE(QFile::link(good, link));
#endif
  const QString huge = dir.filePath(QStringLiteral("huge_icon.png"));
  {
    QFile file(huge);
    ASSERT_TRUE(file.open(QIODevice::WriteOnly));
    QFile real(good);
    ASSERT_TRUE(real.open(QIODevice::ReadOnly));
    file.write(real.readAll());  // a real icon at its start, then a sparse tail
    ASSERT_TRUE(file.resize(qint64{768} << 20));
  }
  const QString folder = dir.filePath(QStringLiteral("folder_icon.png"));
  ASSERT_TRUE(QDir().mkpath(folder));
  struct Case {
    const char* what;
    QString iconPath;
    bool shows;
  };
  const Case cases[] = {
      {"pipe without a writer", fifo.path(), false},
#ifdef _WIN32
      {"device", QStringLiteral("NUL"), false},
#else
      {"endless device", QStringLiteral("/dev/zero"), false},
      {"link to a real icon", link, false},
#endif
      {"huge sparse file", huge, false},
      {"folder", folder, false},
      {"the real icon", good, true},
  };
  mirel::ApplicationList apps;
  for (const Case& c : cases)
    apps.append({QString::fromUtf8(c.what), c.iconPath, QString(), QStringLiteral("C:\\%1.exe").arg(apps.size())});
  controller->setApps(apps);

  QImage image;
  EXPECT_FALSE(neededAWriter(fifo, [&] { image = grabPage(); })) << "the pipe was opened on the UI thread";
  for (int i = 0; i < int(std::size(cases)); ++i) {
    const QColor centre = pixelAt(image, page->itemIconRect(i).topLeft() + QPoint(40, 20));
    EXPECT_EQ(!near(centre, 0xE5, 0xE6, 0xEB, 2), cases[i].shows) << cases[i].what << " " << centre.name().toStdString();
  }
}

TEST_F(ProxySettingPageTest, GridHoldsElevenPerRowThenTheAddCell) {
  perApplicationMode();
  ASSERT_TRUE(AppsFixture::drop({f.program(QStringLiteral("icon.exe"))}));
  const QString icon = mirel::PEUtil::getAllApplications()[0].iconPath;
  mirel::ApplicationList apps;
  for (int i = 0; i < 12; ++i)
    apps.append({QStringLiteral("程序 %1 with a name far too long for its cell").arg(i), icon, QString(),
                 QStringLiteral("C:\\p%1.exe").arg(i)});
  apps[3].appName = QStringLiteral("Ωmega файл");
  controller->setApps(apps);
  QCoreApplication::processEvents();

  const QRect first = page->itemIconRect(0);
  const QRect eleventh = page->itemIconRect(10);
  const QRect twelfth = page->itemIconRect(11);
  EXPECT_EQ(eleventh.top(), first.top());
  EXPECT_GT(twelfth.top(), first.bottom());
  EXPECT_EQ(twelfth.left(), first.left());
  const QRect add = page->addCellRect();
  EXPECT_EQ(add.size(), QSize(80, 80));
  EXPECT_EQ(add.center().y(), twelfth.center().y());
  EXPECT_GT(add.left(), twelfth.right());

  // A long name stays inside its cell: the gap to the next cell holds no text.
  const QImage image = grabPage();
  const QRect name = page->itemNameRect(0);
  const QRect nextName = page->itemNameRect(1);
  bool inked = false;
  for (int x = name.left(); x <= name.right(); ++x)
    for (int y = name.top(); y <= name.bottom(); ++y)
      if (pixelAt(image, {x, y}).lightness() < 128) inked = true;
  EXPECT_TRUE(inked) << "the name is drawn";
  const QColor background = pixelAt(image, {name.right() + 2, name.center().y()});
  for (int x = name.right() + 1; x < nextName.left(); ++x)
    for (int y = name.top(); y <= name.bottom(); ++y)
      EXPECT_EQ(pixelAt(image, {x, y}), background) << x << "," << y;
  window->screenshot(QStringLiteral("proxy_setting_many_programs"));

  // The add cell and the large add picture both open the picker.
  clickGrid(add);
  EXPECT_EQ(pickerOpened, 1);
  clickGrid(page->itemIconRect(2));  // the icon itself does nothing
  EXPECT_EQ(pickerOpened, 1);
  EXPECT_FALSE(mirel::DialogUtil::isDialogOpen());
}

// Only the cells on screen read their icons: a long list costs the icons of the rows shown,
// and the others are read as the grid is scrolled to them.
TEST_F(ProxySettingPageTest, OnlyTheCellsOnScreenReadTheirIcons) {
  perApplicationMode();
  ASSERT_TRUE(AppsFixture::drop({f.program(QStringLiteral("icon.exe"))}));
  const QString icon = mirel::PEUtil::getAllApplications()[0].iconPath;
  QTemporaryDir dir;
  ASSERT_TRUE(dir.isValid());
  constexpr int kApps = 11 * 12;
  mirel::ApplicationList apps;
  for (int i = 0; i < kApps; ++i) {
    const QString copy = dir.filePath(QStringLiteral("icon%1.png").arg(i));
    ASSERT_TRUE(QFile::copy(icon, copy));
    apps.append({QStringLiteral("程序 %1").arg(i), copy, QString(), QStringLiteral("C:\\p%1.exe").arg(i)});
  }
  controller->setApps(apps);
  const QImage first = grabPage();
  const int shownRows = page->programGrid()->viewport()->height() / 120 + 2;  // a part row above and below
  EXPECT_GT(page->iconsKept(), 0);
  EXPECT_LE(page->iconsKept(), shownRows * ProxySettingPage::kColumns);
  EXPECT_LT(page->iconsKept(), kApps);
  // The first icon is drawn: not the empty square.
  EXPECT_FALSE(near(pixelAt(first, page->itemIconRect(0).center()), 0xE5, 0xE6, 0xEB, 2));

  QListView* grid = page->programGrid();
  grid->scrollToBottom();
  const int before = page->iconsKept();
  const QImage last = grabPage();
  EXPECT_GT(page->iconsKept(), before);
  const QRect lastIcon = page->itemIconRect(kApps - 1);
  ASSERT_TRUE(grid->rect().contains(grid->mapFrom(page, lastIcon.center()))) << "the last row is on screen";
  EXPECT_FALSE(near(pixelAt(last, lastIcon.center()), 0xE5, 0xE6, 0xEB, 2));
}

// A program's name comes from a file name or the store: its tooltip shows the characters and
// never loads a picture the name points at.
TEST_F(ProxySettingPageTest, NamesFromOutsideShowLiterallyInTheirTooltips) {
  QTemporaryDir dir;
  ASSERT_TRUE(dir.isValid());
  const QString picture = dir.filePath(QStringLiteral("p.png"));
  QImage magenta(64, 64, QImage::Format_ARGB32);
  magenta.fill(0xFFFF00FF);
  ASSERT_TRUE(magenta.save(picture));
  mirel::testing::FileOpenWatch watch(picture);
  ASSERT_TRUE(watch.ok());

  perApplicationMode();
  const QString names[] = {QStringLiteral("<img src=\"%1\" width=120 height=120>.exe").arg(picture),
                           QStringLiteral("<img src=\"//host/share/p.png\">.exe")};
  mirel::ApplicationList apps;
  for (const QString& name : names) apps.append({name, QString(), QString(), QStringLiteral("C:\\x.exe")});
  controller->setApps(apps);
  QCoreApplication::processEvents();

  for (int i = 0; i < 2; ++i) {
    SCOPED_TRACE(names[i].toStdString());
    QWidget* viewport = page->programGrid()->viewport();
    const QPoint at = viewport->mapFrom(page, page->itemIconRect(i).center());
    QHelpEvent help(QEvent::ToolTip, at, viewport->mapToGlobal(at));
    QApplication::sendEvent(viewport, &help);
    QLabel* tip = nullptr;
    ASSERT_TRUE(QTest::qWaitFor([&] {
      for (QWidget* w : QApplication::topLevelWidgets())
        if (w->objectName() == QStringLiteral("qtooltip_label") && w->isVisible()) tip = qobject_cast<QLabel*>(w);
      return tip != nullptr;
    }, 2000));
    QTextDocument shown;
    shown.setHtml(tip->text());
    EXPECT_EQ(shown.toPlainText(), names[i]);
    const QImage pixels = tip->grab().toImage().convertToFormat(QImage::Format_ARGB32);
    int magentaPixels = 0;
    for (int y = 0; y < pixels.height(); ++y)
      for (int x = 0; x < pixels.width(); ++x) magentaPixels += pixels.pixel(x, y) == 0xFFFF00FF;
    EXPECT_EQ(magentaPixels, 0);
    tip->hide();
  }
  if (watch.supported()) {
    EXPECT_FALSE(watch.opened()) << "a picture named by a program was opened";
  }
}

TEST_F(ProxySettingPageTest, RemovalAsksFirstAndTheLastRemovalBringsBackTheAddPicture) {
  perApplicationMode();
  ASSERT_TRUE(AppsFixture::drop({f.program(QStringLiteral("a.exe")), f.program(QStringLiteral("b.exe"))}));
  controller->setApps(mirel::PEUtil::getAllApplications());
  QCoreApplication::processEvents();
  ASSERT_EQ(controller->apps().size(), 2);

  // The pointer turns into a hand over the delete mark.
  QWidget* viewport = page->programGrid()->viewport();
  QTest::mouseMove(viewport, viewport->mapFrom(page, page->itemDeleteRect(0).center()));
  EXPECT_EQ(viewport->cursor().shape(), Qt::PointingHandCursor);

  clickGrid(page->itemDeleteRect(0));
  ASSERT_TRUE(dialogAsks(*window, kRemove));
  window->screenshot(QStringLiteral("proxy_setting_remove_question"));
  click(window->dialogButton(QStringLiteral("取消")));
  EXPECT_EQ(controller->apps().size(), 2);

  clickGrid(page->itemDeleteRect(0));
  click(window->dialogButton(QStringLiteral("确认移除")));
  EXPECT_FALSE(mirel::DialogUtil::isDialogOpen());
  ASSERT_EQ(controller->apps().size(), 1);
  EXPECT_EQ(controller->apps()[0].appName, QStringLiteral("b"));
  EXPECT_EQ(mirel::PEUtil::getAllApplications().size(), 1);

  clickGrid(page->itemDeleteRect(0));
  click(window->dialogButton(QStringLiteral("确认移除")));
  EXPECT_TRUE(controller->apps().isEmpty());
  EXPECT_EQ(AppsFixture::savedText(), QStringLiteral("[]"));
  EXPECT_TRUE(page->emptyAddButton()->isVisible());
  EXPECT_FALSE(page->programGrid()->isVisible());
  click(page->emptyAddButton());
  EXPECT_EQ(pickerOpened, 1);
}

TEST_F(ProxySettingPageTest, DropInGlobalModeAddsWithoutShowingUntilTheModeChanges) {
  dropFiles(page->globalSwitch(), {f.program(QStringLiteral("quiet.exe"))});
  ASSERT_TRUE(waitForApps(1));
  EXPECT_FALSE(page->programArea()->isVisible());
  click(page->partSwitch()->parentWidget());
  EXPECT_TRUE(page->programGrid()->isVisible());
}

// Another page shows (here a search field stands for the line list): a file dropped on it
// still joins the list, and the field does not take the path as text.
TEST(WindowFileDropTest, DropOnAnotherPageAddsTheProgramOnce) {
  AppsFixture f;
  QWidget window;
  window.resize(400, 300);
  auto* field = new QLineEdit(&window);
  field->setGeometry(10, 10, 300, 40);
  new mirel::FileDropCatcher(&window);
  window.show();
  ASSERT_TRUE(QTest::qWaitForWindowExposed(&window));
  // The main page has been opened twice: two controllers, the newer one registered.
  ProxySettingController first;
  first.onInit();
  ProxySettingController second;
  second.onInit();

  dropFiles(field, {f.program(QStringLiteral("listed.exe"))});
  ASSERT_TRUE(QTest::qWaitFor([&] { return second.apps().size() == 1; }, 20000));
  EXPECT_TRUE(field->text().isEmpty());
  EXPECT_TRUE(first.apps().isEmpty());
  EXPECT_EQ(f.logLines.size(), 2) << "added once";

  // A drag of plain text is left to the field.
  QMimeData text;
  text.setText(QStringLiteral("hello"));
  QDragEnterEvent enter(field->rect().center(), Qt::CopyAction, &text, Qt::LeftButton, Qt::NoModifier);
  QApplication::sendEvent(field, &enter);
  QDropEvent drop(QPointF(field->rect().center()), Qt::CopyAction, &text, Qt::LeftButton, Qt::NoModifier);
  QApplication::sendEvent(field, &drop);
  EXPECT_EQ(field->text(), QStringLiteral("hello"));
}

}  // namespace
