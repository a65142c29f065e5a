// The Linux shortcut reader on shortcut files of every shape it must read or refuse.
#include <gtest/gtest.h>

#include "lnk_writer.h"
#include "orvo_process_plugin/helpers.h"
#include "posix/shell_link.h"
#include "test_support.h"

namespace posix = orvo_process_plugin::helpers::posix;
using orvo_helpers_test::buildLnk;
using orvo_helpers_test::LnkSpec;

namespace {

struct ReadCase {
  const char* what;
  LnkSpec spec;
  int code;
  std::u16string path;
};

// Code 0 comes with the target's path; code 1 marks a well-formed shortcut that yields no usable
// target, and its path must then be empty.
std::vector<ReadCase> readCases() {
  std::vector<ReadCase> cases;
  // Each case fills a fresh LnkSpec, so a setting made for one case cannot leak into the next.
  auto add = [&cases](const char* what, int code, std::u16string path, auto&& fill) {
    LnkSpec spec;
    fill(spec);
    cases.push_back({what, spec, code, std::move(path)});
  };
  add("local base path", 0, u"C:\\Apps\\tool.exe", [](LnkSpec& s) { s.localBase = "C:\\Apps\\tool.exe"; });
  add("base path and common suffix", 0, u"C:\\Apps\\tool.exe", [](LnkSpec& s) {
    s.localBase = "C:\\Apps\\";
    s.suffix = "tool.exe";
  });
  add("item-id list skipped", 0, u"D:\\x.exe", [](LnkSpec& s) {
    s.idList = true;
    s.localBase = "D:\\x.exe";
  });
  // The narrow path holds '?' where the Unicode one has Chinese characters, so reading the wrong
  // field shows up in the result.
  add("Unicode base path preferred", 0, u"C:\\\u7a0b\u5e8f\\\u5de5\u5177.exe", [](LnkSpec& s) {
    s.localBase = "C:\\??\\??.exe";
    s.localBaseUnicode = u"C:\\\u7a0b\u5e8f\\\u5de5\u5177.exe";
  });
  // Byte 0xE9 must become U+00E9: each narrow byte is taken as the code point of the same number.
  add("narrow text as Latin-1", 0, u"C:\\caf\u00e9.exe", [](LnkSpec& s) { s.localBase = "C:\\caf\xe9.exe"; });
  add("relative path after the name", 0, u"..\\bin\\app.exe", [](LnkSpec& s) {
    s.name = u"My program";
    s.relative = u"..\\bin\\app.exe";
  });
  // With unicodeStrings off the reader has to step over the name by single bytes; stepping by two
  // would miss the start of the relative path.
  add("narrow relative path", 0, u".\\app.exe", [](LnkSpec& s) {
    s.unicodeStrings = false;
    s.name = u"n";
    s.relative = u".\\app.exe";
  });
  // A base path is supplied but its flag is cleared, so the reader must go by the flag and move on
  // to the relative path.
  add("link info without local path falls back to relative", 0, u"app.exe", [](LnkSpec& s) {
    s.localBase = "ignored";
    s.localFlag = false;
    s.relative = u"app.exe";
  });
  // Three units of "C:\" and 256 letters make 259, the longest path accepted. One letter more
  // gives 260, which is answered with code 1 and no path rather than a shortened one.
  add("259 units fit", 0, u"C:\\" + std::u16string(256, u'a'), [](LnkSpec& s) {
    s.localBase = "C:\\" + std::string(256, 'a');
  });
  add("260 units do not fit", 1, u"", [](LnkSpec& s) { s.localBase = "C:\\" + std::string(257, 'a'); });
  add("no target at all", 1, u"", [](LnkSpec& s) { s.name = u"only a name"; });
  // A base path that is present but empty counts as a missing target (code 1), not as a damaged
  // file (code 2).
  add("empty local path", 1, u"", [](LnkSpec& s) { s.localBase = ""; });
  return cases;
}

TEST(ShellLinkReader, ReadsTargetsOrReportsMissingOnes) {
  for (const auto& c : readCases()) {
    const auto target = posix::parseShellLink(buildLnk(c.spec));
    EXPECT_EQ(target.code, c.code) << c.what;
    EXPECT_EQ(target.path, c.path) << c.what;
  }
}

// The undamaged bytes are parsed first and must give code 0, so that each later code 2 can be put
// down to the one change made to the copy.
TEST(ShellLinkReader, RefusesWhatIsNotAShellLink) {
  LnkSpec spec;
  spec.idList = true;
  spec.localBase = "C:\\Apps\\tool.exe";
  const auto good = buildLnk(spec);
  ASSERT_EQ(posix::parseShellLink(good).code, 0);

  struct Damage {
    const char* what;
    std::vector<std::uint8_t> bytes;
  };
  std::vector<Damage> cases;
  auto damaged = [&](const char* what, auto&& change) {
    auto bytes = good;
    change(bytes);
    cases.push_back({what, std::move(bytes)});
  };
  damaged("empty file", [](auto& b) { b.clear(); });
  damaged("wrong header size", [](auto& b) { b[0] = 0x4D; });
  damaged("wrong class id", [](auto& b) { b[4] ^= 0xFF; });
  damaged("header cut short", [](auto& b) { b.resize(0x40); });
  // The item-id list's 16-bit size sits at 0x4C, right after the header. Both bytes set to 0xFF
  // claim 65535 bytes, far more than the file has.
  damaged("item-id list past the end", [](auto& b) { b[0x4C] = 0xFF, b[0x4D] = 0xFF; });
  // Header, size field and item-id list take 76 + 2 + 22 = 100 bytes, so the link info starts at
  // offset 100 and this cut leaves 20 bytes of it.
  damaged("link info cut short", [](auto& b) { b.resize(0x4C + 2 + 22 + 20); });
  // Adding this size to the start offset 100 would overflow a signed 32-bit integer, so the case
  // also covers bounds checks done by addition.
  damaged("link info size past the end", [](auto& b) { orvo_helpers_test::set32(b, 0x4C + 2 + 22, 0x7FFFFFFF); });
  damaged("base path offset past the link info",
          [](auto& b) { orvo_helpers_test::set32(b, 0x4C + 2 + 22 + 16, 0x10000); });
  damaged("plain text", [](auto& b) {
    const std::string text = "[InternetShortcut]\nURL=http://example.com\n";
    b.assign(text.begin(), text.end());
  });
  for (const auto& c : cases) {
    const auto target = posix::parseShellLink(c.bytes);
    EXPECT_EQ(target.code, 2) << c.what;
    EXPECT_TRUE(target.path.empty()) << c.what;
  }
}

// "none.lnk" is readable but names no target, which gives code 1. Four bytes of junk and a folder
// with a shortcut's name both end in code 2, with the same lines printed.
TEST(ShellLinkReader, GetRealPathPrintsTheLineOfEachFailure) {
  orvo_helpers_test::TempDir dir;
  LnkSpec noTarget;
  noTarget.name = u"n";
  orvo_helpers_test::writeBytes(dir.path() / "none.lnk", buildLnk(noTarget));
  orvo_helpers_test::writeBytes(dir.path() / "junk.lnk", {'j', 'u', 'n', 'k'});
  std::filesystem::create_directory(dir.path() / "folder.lnk");
  LnkSpec unicode;
  unicode.localBase = "x";
  unicode.localBaseUnicode = u"C:\\\u5de5\u5177.exe";
  orvo_helpers_test::writeBytes(dir.path() / "u.lnk", buildLnk(unicode));

  const std::tuple<const char*, std::string, std::string> cases[] = {
      {"none.lnk", "Get Link to failed\nfail code:1\n", ""},
      {"junk.lnk", "Open file failed\nfail code:2\n", ""},
      {"folder.lnk", "Open file failed\nfail code:2\n", ""},
      {"u.lnk", "success DEF_PATH:C:\\\xe5\xb7\xa5\xe5\x85\xb7.exe\n", "C:\\\xe5\xb7\xa5\xe5\x85\xb7.exe"},
  };
  for (const auto& [file, lines, reply] : cases) {
    // A capture can be read only once, so each file gets its own, made before the call. text()
    // puts the real stdout back before a failed check can print.
    orvo_helpers_test::StdoutCapture capture;
    const auto resolved = orvo_process_plugin::helpers::getRealPath(orvo_helpers_test::utf8(dir.path() / file));
    EXPECT_EQ(capture.text(), lines) << file;
    EXPECT_EQ(resolved, reply) << file;
  }
}

// The first four cases need one to four UTF-8 bytes; U+1F600 arrives as a surrogate pair and must
// be joined. A surrogate without its partner becomes U+FFFD, and the "x" after it must survive.
TEST(ShellLinkReader, Utf16ToUtf8CoversAllLengthsAndLoneSurrogates) {
  const std::pair<std::u16string, std::string> cases[] = {
      {u"a", "a"},
      {u"\u00e9", "\xc3\xa9"},
      {u"\u5de5", "\xe5\xb7\xa5"},
      {u"\U0001F600", "\xf0\x9f\x98\x80"},
      {std::u16string(1, char16_t(0xD800)) + u"x", "\xef\xbf\xbdx"},
      {std::u16string(1, char16_t(0xDC00)), "\xef\xbf\xbd"},
  };
  for (const auto& [in, out] : cases) EXPECT_EQ(posix::utf16ToUtf8(in), out);
}

}  // namespace
