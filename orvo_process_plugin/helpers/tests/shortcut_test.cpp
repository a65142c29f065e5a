// getRealPath (and saveWinIcon through a shortcut) on real shortcut files: made with the
// shell's IShellLinkW on Windows, with our own shortcut writer on Linux.
#include <gtest/gtest.h>

#include <functional>
#include <regex>
#include <string>

#include "orvo_process_plugin/helpers.h"
#include "test_support.h"

#ifdef _WIN32
#include <windows.h>
#include <objbase.h>
#include <shlobj.h>
#include <shobjidl.h>
#else
#include "lnk_writer.h"
#endif

namespace helpers = orvo_process_plugin::helpers;
namespace fs = std::filesystem;
using orvo_helpers_test::programDir;
using orvo_helpers_test::StdoutCapture;
using orvo_helpers_test::TempDir;
using orvo_helpers_test::utf8;

namespace {

// Writes a shortcut at `link` whose target is `target`.
void makeShortcut(const fs::path& link, const fs::path& target) {
#ifdef _WIN32
  // COM has to be initialised on this thread before the shell link object can be created. The
  // ASSERT macros return from this helper only, so the calling test goes on after a failure here.
  ASSERT_TRUE(SUCCEEDED(CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED)));
  IShellLinkW* shellLink = nullptr;
  ASSERT_TRUE(SUCCEEDED(CoCreateInstance(CLSID_ShellLink, nullptr, CLSCTX_INPROC_SERVER, IID_IShellLinkW,
                                         reinterpret_cast<void**>(&shellLink))));
  shellLink->SetPath(target.wstring().c_str());
  IPersistFile* persist = nullptr;
  // IShellLinkW only holds the shortcut's fields; writing them to disk goes through the same
  // object's IPersistFile interface.
  ASSERT_TRUE(SUCCEEDED(shellLink->QueryInterface(IID_IPersistFile, reinterpret_cast<void**>(&persist))));
  EXPECT_TRUE(SUCCEEDED(persist->Save(link.wstring().c_str(), TRUE)));
  // Both interfaces must be released before CoUninitialize, after which their code may no longer
  // be loaded.
  persist->Release();
  shellLink->Release();
  CoUninitialize();
#else
  orvo_helpers_test::LnkSpec spec;
  // The item-id list is included so that the reader has to skip it before it reaches the base
  // path.
  spec.idList = true;
  spec.localBase = utf8(target);
  orvo_helpers_test::writeBytes(link, orvo_helpers_test::buildLnk(spec));
#endif
}

TEST(GetRealPath, ResolvesAShortcutToItsTarget) {
  TempDir dir;
  const fs::path target = programDir() / "icon_full.exe";
  const fs::path link = dir.path() / "Program.lnk";
  makeShortcut(link, target);
  StdoutCapture capture;
  const std::string resolved = helpers::getRealPath(utf8(link));
  // The text is taken before the checks: that ends the capture, so messages of failed checks reach
  // the real stdout.
  const std::string printed = capture.text();
  EXPECT_EQ(fs::path(resolved), target);
  EXPECT_EQ(printed, "success DEF_PATH:" + resolved + "\n");
}

TEST(GetRealPath, MissingShortcutPrintsOpenFailedAndCodeTwo) {
  TempDir dir;
  StdoutCapture capture;
  const std::string resolved = helpers::getRealPath(utf8(dir.path() / "gone.lnk"));
  const std::string printed = capture.text();
  EXPECT_EQ(resolved, "");
  EXPECT_EQ(printed, "Open file failed\nfail code:2\n");
}

TEST(GetRealPath, NonShortcutPathsComeBackUnchangedSilently) {
  TempDir dir;
  // The file's content is a working shortcut, which shows that the name alone decides: ".LNK" is
  // returned as given and nothing is printed.
  const fs::path upperLink = dir.path() / "Program.LNK";
  makeShortcut(upperLink, programDir() / "icon_full.exe");  // a real shortcut, but not by name
  const std::string cases[] = {
      utf8(programDir() / "icon_full.exe"),
      utf8(upperLink),
      "C:\\Tools\\app.lnk.exe",
      "app.Lnk",
      "",
  };
  for (const auto& path : cases) {
    // Made anew for each path, because text() ends a capture for good.
    StdoutCapture capture;
    const std::string resolved = helpers::getRealPath(path);
    EXPECT_EQ(capture.text(), "") << path;
    EXPECT_EQ(resolved, path);
  }
}

// The rule is a whole match of ".*\.lnk": any prefix, even an empty one, then the lower-case
// ending. A line feed or carriage return anywhere refuses the text, so "a\nb.lnk" fails although
// its ending fits. The s suffix on the NUL case keeps all 7 characters; a plain literal would be
// cut to "a".
TEST(ShortcutPath, WholeTextMustEndInLowerCaseLnk) {
  using namespace std::string_literals;
  const std::pair<std::string, bool> cases[] = {
      {"a.lnk", true},
      {".lnk", true},
      {"C:\\x\\y z.lnk", true},
      {"C:\\Users\\\u7528\u6237\\\u684c\u9762\\\u5fae\u4fe1.lnk", true},
      {"..lnk", true},
      {".lnk.lnk", true},
      {"a\0b.lnk"s, true},                // NUL is an ordinary character of the text
      {"\u2028.lnk", true},              // its UTF-8 bytes are not line terminators
      {"C:\\Tools\\app.exe", false},  // a program: answered unchanged
      {"a.LNK", false},                  // the test is case-sensitive
      {"a.lnK", false},
      {"a.Lnk", false},
      {"a.lnk ", false},
      {"a.lnkx", false},
      {"a.lnk.exe", false},
      {"alnk", false},
      {"a_lnk", false},
      {"", false},
      {"lnk", false},
      {"a.lnk\nb", false},
      {"a\nb.lnk", false},  // "." takes no line terminator
      {"a\rb.lnk", false},
      {"\n.lnk", false},
      {"a.lnk\n", false},
  };
  for (const auto& [path, expected] : cases) EXPECT_EQ(helpers::isShortcutPath(path), expected) << path;
}

// The hand-written matcher accepts exactly what the regular expression accepts: every text
// of up to five characters over an alphabet of the characters that matter.
TEST(ShortcutPath, AcceptsExactlyWhatTheRegularExpressionAccepts) {
  const std::regex pattern(R"(.*\.lnk)", std::regex::ECMAScript);
  // The length is given because the alphabet contains a NUL, at which the constructor would
  // otherwise stop. 0xE2 is the byte that U+2028 starts with in UTF-8, and "x" stands for
  // characters without a special role.
  const std::string alphabet("l.nkL\n\r\0\xe2x", 10);
  std::string text;
  int checked = 0;
  // Walks the texts depth first in one shared string: a character is appended, all longer texts
  // behind it are checked, and the character is removed, so the next one starts from the same
  // prefix. It is a std::function because the lambda has to call itself.
  std::function<void(std::size_t)> extend = [&](std::size_t length) {
    EXPECT_EQ(helpers::isShortcutPath(text), std::regex_match(text, pattern)) << "text of " << text.size();
    ++checked;
    if (length == 5) return;
    for (char c : alphabet) {
      text.push_back(c);
      extend(length + 1);
      text.pop_back();
    }
  };
  extend(0);
  // Ten characters at lengths 0 to 5 give 1 + 10 + 100 + 1000 + 10000 + 100000 = 111111 texts, so
  // the count proves that none was skipped.
  EXPECT_EQ(checked, 111111);
}

// A matcher that recursed once per character could run out of stack at a million characters. The
// leading "\n" must still refuse the text, however far it lies from the ending.
TEST(ShortcutPath, PathsOfAnyLengthAreAnsweredWithoutRecursion) {
  for (const std::size_t units : {std::size_t{5'500}, std::size_t{40'000}, std::size_t{1'000'000}}) {
    const std::string body(units, 'a');
    EXPECT_TRUE(helpers::isShortcutPath(body + ".lnk")) << units;
    EXPECT_FALSE(helpers::isShortcutPath(body + ".LNK")) << units;
    EXPECT_FALSE(helpers::isShortcutPath("\n" + body + ".lnk")) << units;
  }
}

TEST(SaveWinIcon, TakesTheIconOfAShortcutsTarget) {
  TempDir dir;
  const fs::path link = dir.path() / "Program.lnk";
  // The lower-case ".lnk" name is what makes saveWinIcon follow the file to its target.
  makeShortcut(link, programDir() / "icon_full.exe");
  const fs::path out = dir.path() / "icon.png";
  StdoutCapture capture;
  const auto result = helpers::saveWinIcon(utf8(link), utf8(out));
  const std::string printed = capture.text();
  EXPECT_EQ(result, 0);
  EXPECT_EQ(printed, "");  // no result line: saveWinIcon does not report the resolution
  // Only the size of the written image is compared, not its pixels.
  EXPECT_EQ(fs::file_size(out), 67646u);
}

}  // namespace
