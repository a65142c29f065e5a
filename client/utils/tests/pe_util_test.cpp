// The per-application list with real files through the real per-process plugin: programs
// and shortcuts dropped, their icon files, the saved text and its log lines; and the
// bad input that must neither lose the list nor crash.
#include "utils/pe_util.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>

#include <gtest/gtest.h>

#include "apps_fixture.h"
#include "plugins/tests/stdout_capture.h"

namespace {

using mirel::ApplicationList;
using mirel::ApplicationModel;
using mirel::PEUtil;
using mirel::testing::AppsFixture;

// Holds a new fixture object for each test. Its drop and saved-text helpers are static, while the
// created files, the log lines and the toasts are read through the object.
class PEUtilTest : public ::testing::Test {
 protected:
  AppsFixture f;
};

// Doubles each backslash as JSON text requires, so C:\a becomes C:\\a. Paths with forward slashes
// come out unchanged.
QString jsonPath(const QString& path) { return QString(path).replace(QStringLiteral("\\"), QStringLiteral("\\\\")); }

TEST_F(PEUtilTest, DroppedProgramIsSavedAsOneCompactEntryWithAnIconFile) {
  const QString app = f.program(QStringLiteral("app.exe"));
  EXPECT_TRUE(AppsFixture::drop({app}));

  // The icon file takes the display name plus _icon.png, so app.exe gives app_icon.png.
  const QString icon = AppsFixture::iconFolder() + QDir::separator() + QStringLiteral("app_icon.png");
  // Compared as exact text, so the order of the keys and the absence of spaces are part of the
  // check. The two-argument arg() replaces both places in one pass, so a percent sign in the first
  // path is not taken for a placeholder.
  EXPECT_EQ(AppsFixture::savedText(),
            QStringLiteral(R"([{"appName":"app","iconPath":"%1","lnkPath":"","realPath":"%2"}])")
                .arg(jsonPath(icon), jsonPath(app)));
  EXPECT_TRUE(AppsFixture::holdsIcon(icon)) << "the .png file holds an ICO image";
  // One program gives exactly two log lines, and the spaces before the comma and at the end belong
  // to the expected text.
  EXPECT_EQ(f.logLines, (QStringList{QStringLiteral("INFO appName:app  , iconPath:%1 ").arg(icon),
                                     QStringLiteral("INFO realPath:%1 ").arg(app)}));
  const ApplicationList apps = PEUtil::getAllApplications();
  ASSERT_EQ(apps.size(), 1);
  EXPECT_EQ(apps[0].processName(), QStringLiteral("app.exe"));
  EXPECT_TRUE(f.toasts.toasts.isEmpty());
}

// The shortcut resolves to a program already listed, so the two count as the same entry: the old
// one goes and the new one, which now carries the link, is added at the end.
TEST_F(PEUtilTest, ShortcutToAListedProgramReplacesItsEntryAndMovesItLast) {
  const QString app = f.program(QStringLiteral("app.exe"));
  const QString other = f.program(QStringLiteral("other.exe"));
  ASSERT_TRUE(AppsFixture::drop({app, other}));
  // The link's name differs in case from the program's, which shows that the saved name comes from
  // the target and not from the link.
  const QString link = f.shortcut(QStringLiteral("App.lnk"), app);
  // Forgets the lines of the first drop, so that index 1 below is the second line written for the
  // shortcut.
  f.logLines.clear();
  ASSERT_TRUE(AppsFixture::drop({link}));

  const ApplicationList apps = PEUtil::getAllApplications();
  ASSERT_EQ(apps.size(), 2);
  EXPECT_EQ(apps[0].appName, QStringLiteral("other"));
  // The icon path is compared with itself here and so is not tested by this line; the file it
  // names is checked at the end.
  EXPECT_EQ(apps[1], (ApplicationModel{QStringLiteral("app"), apps[1].iconPath, link, app}));
  EXPECT_EQ(f.logLines[1], QStringLiteral("INFO lnkPath:%1  , realPath:%2 ").arg(link, app));
  EXPECT_TRUE(AppsFixture::holdsIcon(apps[1].iconPath));
}

// The drop lists the shortcut first, yet the saved order is the program and then the shortcut:
// program files and links do not simply keep the order of the drop.
TEST_F(PEUtilTest, ProgramFileIsSavedBeforeAShortcutDroppedAheadOfIt) {
  const QString first = f.program(QStringLiteral("first.exe"));
  const QString second = f.program(QStringLiteral("second.exe"));
  const QString link = f.shortcut(QStringLiteral("first.exe.lnk"), first);  // a shortcut, by the test order
  ASSERT_TRUE(AppsFixture::drop({link, second}));
  const ApplicationList apps = PEUtil::getAllApplications();
  ASSERT_EQ(apps.size(), 2);
  EXPECT_EQ(apps[0].realPath, second);
  EXPECT_EQ(apps[1].realPath, first);
  EXPECT_EQ(apps[1].lnkPath, link);
}

// Each drop adds to the same list, so the entry just made is the last one, and three different
// programs leave three entries.
TEST_F(PEUtilTest, DisplayNamesDropEveryExeAndKeepOtherScripts) {
  struct Case {
    QString file;
    QString appName;
  };
  const Case cases[] = {
      {QStringLiteral("tool.exe.exe"), QStringLiteral("tool")},
      {QStringLiteral("Ünïcødé файл 😀.exe"), QStringLiteral("Ünïcødé файл 😀")},
      {QStringLiteral("加速器 工具.exe"), QStringLiteral("加速器 工具")},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.file.toStdString());
    ASSERT_TRUE(AppsFixture::drop({f.program(c.file)}));
    const ApplicationModel last = PEUtil::getAllApplications().constLast();
    EXPECT_EQ(last.appName, c.appName);
    EXPECT_TRUE(AppsFixture::holdsIcon(last.iconPath));
    // The saved text keeps the characters as they are.
    EXPECT_TRUE(AppsFixture::savedText().contains(c.appName));
  }
  EXPECT_EQ(PEUtil::getAllApplications().size(), 3);
}

TEST_F(PEUtilTest, BadInputLeavesTheListAsItWasSaysWhyAndNeverCrashes) {
  ASSERT_TRUE(AppsFixture::drop({f.program(QStringLiteral("keep.exe"))}));
  const QString before = AppsFixture::savedText();

  const QString folder = f.filePath(QStringLiteral("folder"));
  const QString folderExe = f.filePath(QStringLiteral("folder.exe"));
  QDir().mkpath(folder);
  QDir().mkpath(folderExe);
  const QString locked = f.program(QStringLiteral("locked.exe"));
  QFile::setPermissions(locked, QFileDevice::Permissions());
  const QString junkLink = f.filePath(QStringLiteral("junk.lnk"));
  {
    QFile junk(junkLink);
    ASSERT_TRUE(junk.open(QIODevice::WriteOnly));
    junk.write("not a shortcut");
  }
  const QString notAProgram = QStringLiteral("请选择“.exe”类型的文件");
  struct Case {
    const char* name;
    QString path;
    QString toast;  // the one toast; empty: none
  };
  const std::vector<Case> cases = {
      {"a folder", folder, notAProgram},
      {"a folder named like a program", folderExe, QStringLiteral("无法添加“folder.exe”：程序文件不存在或无法读取")},
      {"a shortcut to nothing", f.shortcut(QStringLiteral("gone.lnk"), f.filePath(QStringLiteral("gone.exe"))),
       QStringLiteral("无法添加“gone.lnk”：快捷方式指向的程序不存在或无法读取")},
      {"a shortcut file that does not exist", f.filePath(QStringLiteral("missing.lnk")),
       QStringLiteral("无法添加“missing.lnk”：快捷方式无法打开")},
      {"a damaged shortcut", junkLink, QStringLiteral("无法添加“junk.lnk”：快捷方式无法打开")},
      {"a program file that does not exist", f.filePath(QStringLiteral("nowhere.exe")),
       QStringLiteral("无法添加“nowhere.exe”：程序文件不存在或无法读取")},
      {"a text file", f.filePath(QStringLiteral("readme.txt")), notAProgram},
      {"an empty path", QString(), notAProgram},
  };
  // Root reads whatever the permissions say, and on Windows they only make a file read-only:
  // then the locked program is simply readable.
  const bool lockedIsUnreadable = !QFile(locked).open(QIODevice::ReadOnly);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    f.toasts.toasts.clear();
    EXPECT_TRUE(AppsFixture::drop({c.path}));
    EXPECT_EQ(AppsFixture::savedText(), before);
    ASSERT_EQ(f.toasts.toasts.size(), c.toast.isEmpty() ? 0 : 1);
    if (!c.toast.isEmpty()) {
      EXPECT_EQ(f.toasts.toasts[0].first, c.toast);
      EXPECT_EQ(f.toasts.toasts[0].second, c.toast == notAProgram ? mirel::ToastType::info : mirel::ToastType::warn);
    }
  }
  if (lockedIsUnreadable) {
    f.toasts.toasts.clear();
    EXPECT_TRUE(AppsFixture::drop({locked}));
    EXPECT_EQ(AppsFixture::savedText(), before);
    ASSERT_EQ(f.toasts.toasts.size(), 1);
    EXPECT_EQ(f.toasts.toasts[0].first, QStringLiteral("无法添加“locked.exe”：程序文件不存在或无法读取"));
  }
  // All of it at once, beside one good program: only that one joins, and one toast for the
  // refused ones ends the drop.
  QStringList all;
  for (const Case& c : cases) all << c.path;
  all << f.program(QStringLiteral("good.exe"));
  f.toasts.toasts.clear();
  EXPECT_TRUE(AppsFixture::drop(all));
  const ApplicationList apps = PEUtil::getAllApplications();
  ASSERT_EQ(apps.size(), 2);
  EXPECT_EQ(apps[0].appName, QStringLiteral("keep"));
  EXPECT_EQ(apps[1].appName, QStringLiteral("good"));
  ASSERT_FALSE(f.toasts.toasts.isEmpty());
  EXPECT_EQ(f.toasts.toasts.last().first, QStringLiteral("5个文件无法添加（“folder.exe”：程序文件不存在或无法读取）"));
}

TEST_F(PEUtilTest, ProgramsWithoutAnIconAreAddedWithTheDefaultIcon) {
  const QString plain = f.program(QStringLiteral("plain.exe"), QStringLiteral("icon_noicon"));
  const QString viaLink = f.program(QStringLiteral("tool.exe"), QStringLiteral("icon_noicon"));
  const QString link = f.shortcut(QStringLiteral("tool.lnk"), viaLink);
  EXPECT_TRUE(AppsFixture::drop({plain, link}));
  EXPECT_TRUE(f.toasts.toasts.isEmpty()) << f.toasts.toasts.first().first.toStdString();
  const ApplicationList apps = PEUtil::getAllApplications();
  ASSERT_EQ(apps.size(), 2);
  EXPECT_EQ(apps[0], (ApplicationModel{QStringLiteral("plain"), QString(), QString(), plain}));
  EXPECT_EQ(apps[1], (ApplicationModel{QStringLiteral("tool"), QString(), link, viaLink}));
  // No icon file is made for them; the saved entries say so with an empty iconPath.
  EXPECT_FALSE(QFile::exists(AppsFixture::iconFolder() + QDir::separator() + QStringLiteral("plain_icon.png")));
  EXPECT_TRUE(AppsFixture::savedText().contains(QStringLiteral(R"({"appName":"plain","iconPath":"","lnkPath":"")")))
      << AppsFixture::savedText().toStdString();
  // A program with an icon added after them still gets its own.
  ASSERT_TRUE(AppsFixture::drop({f.program(QStringLiteral("full.exe"))}));
  EXPECT_TRUE(AppsFixture::holdsIcon(PEUtil::getAllApplications().last().iconPath));
}

// Neighbouring files that are not programs share one toast, and a program between them starts a
// new run. The first drop therefore gives two toasts for three such files, and 500 in a row give
// one.
TEST_F(PEUtilTest, FilesThatAreNotProgramsShowOneToastPerRun) {
  const QString a = f.filePath(QStringLiteral("a.txt"));
  const QString b = f.filePath(QStringLiteral("b.dll"));
  const QString c = f.filePath(QStringLiteral("c.png"));
  EXPECT_TRUE(AppsFixture::drop({a, b, f.program(QStringLiteral("p.exe")), c}));
  // a and b in one go; the program's icon is written meanwhile; then c.
  EXPECT_EQ(f.toasts.toasts.size(), 2);
  f.toasts.toasts.clear();
  QStringList many;
  for (int i = 0; i < 500; ++i) many << f.filePath(QStringLiteral("n%1.txt").arg(i));
  EXPECT_TRUE(AppsFixture::drop(many));
  EXPECT_EQ(f.toasts.toasts.size(), 1);
  // Of both drops, p.exe alone became an entry.
  EXPECT_EQ(PEUtil::getAllApplications().size(), 1);
}

TEST_F(PEUtilTest, SavedTextThatCannotBeReadGivesAnEmptyListUntilTheUserChangesIt) {
  struct Case {
    const char* name;
    QString saved;
    // How many entries can still be read from the text; a damaged element is left out without
    // losing its neighbours.
    int readable;
  };
  // In a raw string both backslashes stay, which JSON then reads as one: the path is C:\a.exe.
  const QString good = QStringLiteral(R"({"appName":"a","iconPath":"i","lnkPath":"","realPath":"C:\\a.exe"})");
  const Case cases[] = {
      {"not JSON", QStringLiteral("[{\"appName\":"), 0},
      {"an object", QStringLiteral("{\"appName\":\"a\"}"), 0},
      {"a string", QStringLiteral("\"[]\""), 0},
      {"an element without a key", QStringLiteral("[%1,{\"appName\":\"b\"}]").arg(good), 1},
      {"an element with a number", QStringLiteral("[{\"appName\":1,\"iconPath\":\"\",\"lnkPath\":\"\",\"realPath\":\"\"}]"), 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Forgets the list held in memory, so the next read has to go to the saved text set below.
    // Without it the result of the previous case would be returned.
    PEUtil::resetForTests();
    AppsFixture::setSavedText(c.saved);
    f.logLines.clear();
    EXPECT_EQ(PEUtil::getAllApplications().size(), c.readable);
    // Read a second time on purpose: the result must be the same and the log must still hold a
    // single line.
    EXPECT_EQ(PEUtil::getAllApplications().size(), c.readable);
    EXPECT_EQ(f.logLines.size(), 1) << "reported once, not at every read";
    EXPECT_TRUE(f.logLines.value(0).startsWith(QStringLiteral("WARNING ")));
    EXPECT_EQ(AppsFixture::savedText(), c.saved) << "reading never rewrites the saved text";
  }
  // A drop of something that adds nothing keeps the text too.
  PEUtil::resetForTests();
  AppsFixture::setSavedText(QStringLiteral("garbage"));
  EXPECT_TRUE(AppsFixture::drop({f.filePath(QStringLiteral("readme.txt"))}));
  EXPECT_EQ(AppsFixture::savedText(), QStringLiteral("garbage"));
  // The user's next change writes the list.
  ASSERT_TRUE(AppsFixture::drop({f.program(QStringLiteral("new.exe"))}));
  EXPECT_TRUE(AppsFixture::savedText().startsWith(QStringLiteral("[{\"appName\":\"new\"")));
  EXPECT_EQ(PEUtil::getAllApplications().size(), 1);
}

// Having nothing saved is a normal state, unlike damaged text, so no warning is logged for it.
TEST_F(PEUtilTest, EmptySavedTextIsAnEmptyListWithoutAnyReport) {
  EXPECT_TRUE(PEUtil::getAllApplications().isEmpty());
  EXPECT_TRUE(f.logLines.isEmpty());
}

TEST_F(PEUtilTest, AddingComparesNewEntriesWithTheOldListOnly) {
  const ApplicationModel a{QStringLiteral("a"), QStringLiteral("ia"), QString(), QStringLiteral("C:\\A\\a.exe")};
  const ApplicationModel b{QStringLiteral("b"), QStringLiteral("ib"), QString(), QStringLiteral("C:\\B\\b.exe")};
  // Same program path as the first entry but another icon and a link, so it shows which fields
  // survive a replacement.
  const ApplicationModel aAgain{QStringLiteral("a"), QStringLiteral("ia2"), QStringLiteral("C:\\l.lnk"),
                                QStringLiteral("C:\\A\\a.exe")};
  // Shares its name and icon with the first entry and differs in the path, which is what tells two
  // entries apart.
  const ApplicationModel aElsewhere{QStringLiteral("a"), QStringLiteral("ia"), QString(), QStringLiteral("D:\\a.exe")};
  struct Case {
    const char* name;
    ApplicationList before;
    ApplicationList batch;
    ApplicationList after;
  };
  // Old entries whose program appears in the batch are dropped, then the whole batch is appended.
  // From {a, b} plus aAgain, a goes and {b, aAgain} remains; two equal entries within a batch are
  // not compared with each other, so both stay.
  const Case cases[] = {
      {"new entry appended", {a}, {b}, {a, b}},
      {"same program moves to the end with its new fields", {a, b}, {aAgain}, {b, aAgain}},
      {"same name in another folder stays beside it", {a}, {aElsewhere}, {a, aElsewhere}},
      {"two equal entries in one batch both stay", {b}, {a, a}, {b, a, a}},
      {"empty batch changes nothing", {a, b}, {}, {a, b}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Replaces the whole list, so no case depends on the one before it.
    PEUtil::setApplications(c.before);
    EXPECT_TRUE(PEUtil::_addApplication(c.batch));
    EXPECT_EQ(PEUtil::getAllApplications(), c.after);
    EXPECT_EQ(AppsFixture::savedText(), mirel::encodeApplications(c.after));
  }
}

// The drop is the first use of the list after the reset. The saved entries must be read before the
// new one is written, or the write would replace them with the new entry alone.
TEST_F(PEUtilTest, AnEarlyDropKeepsTheSavedListNotYetRead) {
  PEUtil::setApplications({{QStringLiteral("old"), QStringLiteral("i"), QString(), QStringLiteral("C:\\old.exe")}});
  PEUtil::resetForTests();  // a new run: nothing read yet
  ASSERT_TRUE(AppsFixture::drop({f.program(QStringLiteral("fresh.exe"))}));
  const ApplicationList apps = PEUtil::getAllApplications();
  ASSERT_EQ(apps.size(), 2);
  EXPECT_EQ(apps[0].appName, QStringLiteral("old"));
}

// The user's emptied list is stored as a JSON array without elements, which reads back as an empty
// list.
TEST_F(PEUtilTest, SettingAnEmptyListSavesAnEmptyArray) {
  ASSERT_TRUE(AppsFixture::drop({f.program(QStringLiteral("app.exe"))}));
  PEUtil::setApplications({});
  EXPECT_EQ(AppsFixture::savedText(), QStringLiteral("[]"));
  EXPECT_TRUE(PEUtil::getAllApplications().isEmpty());
}

TEST_F(PEUtilTest, IconFolderIsCreatedOnceWithItsDiagnosticLine) {
  const QString folder =
      QDir::toNativeSeparators(f.dir.filePath(QStringLiteral("data/MirelManager/appsIconDic")));
  // Started before the folder is first asked for, because the line is printed on that first call.
  mirel::testing::StdoutCapture capture;
  EXPECT_EQ(AppsFixture::iconFolder(), folder);
  EXPECT_EQ(AppsFixture::iconFolder(), folder);
  EXPECT_TRUE(QFileInfo(folder).isDir());
  // Two calls, one line: the second call returns the same path without printing again.
  EXPECT_EQ(capture.text(), QStringLiteral("path:%1\n").arg(folder));
}

}  // namespace

namespace {

// Covers what could break the text: backslashes, quotes and characters outside ASCII. Decoding
// then has to give back equal entries and no problem text.
TEST(ApplicationModelText, SavedTextIsCompactWithEscapedBackslashesAndCharactersAsTheyAre) {
  const mirel::ApplicationList apps = {
      {QStringLiteral("app"), QStringLiteral("C:\\Users\\u\\AppData\\Roaming\\MirelManager\\appsIconDic\\app_icon.png"),
       QString(), QStringLiteral("C:\\Tools\\app.exe")},
      {QStringLiteral("加速 \"Ω\""), QStringLiteral("i"), QStringLiteral("D:\\链接.lnk"), QStringLiteral("D:\\加速.exe")},
  };
  const QString text = mirel::encodeApplications(apps);
  // Two raw strings joined by the compiler. The backslashes in them are the JSON escapes
  // themselves, so each pair stands for one backslash in the path.
  EXPECT_EQ(text, QStringLiteral(R"([{"appName":"app","iconPath":"C:\\Users\\u\\AppData\\Roaming\\MirelManager\\appsIconDic\\app_icon.png","lnkPath":"","realPath":"C:\\Tools\\app.exe"},)"
                                 R"({"appName":"加速 \"Ω\"","iconPath":"i","lnkPath":"D:\\链接.lnk","realPath":"D:\\加速.exe"}])"));
  const mirel::DecodedApplications back = mirel::decodeApplications(text);
  EXPECT_EQ(back.apps, apps);
  EXPECT_TRUE(back.problem.isEmpty());
  EXPECT_EQ(mirel::encodeApplications({}), QStringLiteral("[]"));
}

// The file name is taken first and cut afterwards, so an .exe inside a folder name has no effect
// on the result.
TEST(ApplicationModelText, NamesComeFromTheLastComponentAfterEitherSeparator) {
  struct Case {
    QString path;
    QString component;
    QString displayName;
  };
  // The text .exe is removed wherever it occurs, not just at the end: my.exelent.exe loses it
  // twice and becomes mylent. The match is case-sensitive, so APP.EXE stays whole, and a path that
  // ends in a separator gives an empty name.
  const Case cases[] = {
      {QStringLiteral("C:\\Tools\\app.exe"), QStringLiteral("app.exe"), QStringLiteral("app")},
      {QStringLiteral("C:\\Tools\\tool.exe.exe"), QStringLiteral("tool.exe.exe"), QStringLiteral("tool")},
      {QStringLiteral("C:\\a.exe.dir\\my.exelent.exe"), QStringLiteral("my.exelent.exe"), QStringLiteral("mylent")},
      {QStringLiteral("C:\\Tools\\APP.EXE"), QStringLiteral("APP.EXE"), QStringLiteral("APP.EXE")},
      {QStringLiteral("app.exe"), QStringLiteral("app.exe"), QStringLiteral("app")},
      {QStringLiteral("C:\\Tools\\"), QString(), QString()},
      // Windows takes the slash as a separator too (Qt's own paths use it): a name never holds one.
      {QStringLiteral("C:/Tools/app.exe"), QStringLiteral("app.exe"), QStringLiteral("app")},
      {QStringLiteral("C:\\Tools/sub\\加速.exe"), QStringLiteral("加速.exe"), QStringLiteral("加速")},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path.toStdString());
    EXPECT_EQ(mirel::lastPathComponent(c.path), c.component);
    EXPECT_EQ(mirel::displayNameOf(c.path), c.displayName);
    // An entry's process name is the last component of its program path, with the .exe kept.
    EXPECT_EQ((ApplicationModel{QString(), QString(), QString(), c.path}).processName(), c.component);
  }
}

}  // namespace
