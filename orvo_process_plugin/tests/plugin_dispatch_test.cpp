// The plugin through the whole path: loader → host platform thread → channel → plugin →
// stand-in redirection library (recording what it is given).
#include <gtest/gtest.h>

#include <ostream>

#include "plugin_fixture.h"

#include <algorithm>
#include <cctype>

#if defined(_WIN32)
#include <windows.h>
#else
#include <sys/utsname.h>
#include <unistd.h>
#endif

using plugin_host::List;
using plugin_host::Map;
using plugin_host::MethodReply;
using plugin_host::Value;
using plugin_test::StandinControls;

namespace {

Value args(std::initializer_list<plugin_host::MapEntry> entries) { return Value(Map(entries)); }
// Fixes the value at 32 bits, the width in which the cases below write ports, modes and process
// ids.
Value i32(std::int32_t v) { return Value(v); }

class PluginTest : public plugin_test::PluginFixture {
 protected:
  void SetUp() override {
    PluginFixture::SetUp();
    standin_ = StandinControls::find();
    // A fatal failure in SetUp makes gtest skip the test body, so no test goes on to use controls
    // that were not found.
    ASSERT_TRUE(standin_.present()) << "stand-in JSBProxy64 not on the library search path";
    standin_.reset();
  }
  void load() { ASSERT_EQ(call("loadLibrary").value, Value("load success")); }

  StandinControls standin_;
};

TEST_F(PluginTest, PlatformVersionNamesTheSystem) {
  const auto reply = call("getPlatformVersion");
  ASSERT_TRUE(reply.isSuccess());
  const auto* text = reply.value.get<std::string>();
  ASSERT_NE(text, nullptr);
#if defined(_WIN32)
  // Run as on Windows 10 (under Wine by the test's set-up): the program's manifest makes
  // the system admit to it; without the manifest it would say 6.2, "Windows 8".
  EXPECT_EQ(*text, "Windows 10+");
#else
  // platformVersion reads the release from uname too, so the two texts must agree exactly whatever
  // kernel runs the test.
  utsname name{};
  ASSERT_EQ(uname(&name), 0);
  EXPECT_EQ(*text, std::string("Linux ") + name.release);
#endif
}

#if defined(_WIN32)
TEST(HostProgram, CarriesItsApplicationManifest) {
  HRSRC found = FindResourceW(nullptr, MAKEINTRESOURCEW(1), MAKEINTRESOURCEW(24));
  ASSERT_NE(found, nullptr) << "no manifest resource";
  const auto* data = static_cast<const char*>(LockResource(LoadResource(nullptr, found)));
  ASSERT_NE(data, nullptr);
  // Resource data has no terminating zero, so the length has to come from SizeofResource.
  const std::string manifest(data, SizeofResource(nullptr, found));
  for (const char* needle : {"{8e0f7a12-bfb3-4fe8-b9a5-48fd50a15a9a}", ">PerMonitorV2", "level=\"asInvoker\""}) {
    EXPECT_NE(manifest.find(needle), std::string::npos) << needle;
  }
}
#endif

// Names are matched whole and by exact case: "SetProxyInfo" is the library's spelling, not the
// channel's, and "getPids" is only the start of a real name. The library is not loaded here, so a
// library method matched by mistake would show up as "not_loaded" instead.
TEST_F(PluginTest, NamesOutsideTheTableAreNotImplemented) {
  for (const char* name : {"GetPlatformVersion", "loadlibrary", "checksocks5", "SetProxyInfo", "getPids", "", "nosuch"}) {
    EXPECT_TRUE(call(name, args({})).isNotImplemented()) << name;
  }
  EXPECT_TRUE(standin_.lines().empty());
}

// Slots belong to the plugin object, so this needs a plugin that has not yet answered
// "loadLibrary", even if an earlier test loaded the library into the process. The empty map is
// valid for each of these methods, because missing keys take defaults, so the refusal can only
// come from the empty slot.
TEST_F(PluginTest, LibraryMethodsBeforeLoadLibraryAnswerNotLoadedAndCallNothing) {
  for (const char* name : {"checkSocks5", "setProxyInfo", "addIPSectionRule", "udpProxyDataSwitch", "stopProxy",
                           "cleanData"}) {
    const auto reply = call(name, args({}));
    EXPECT_TRUE(reply.isError()) << name;
    EXPECT_EQ(reply.errorCode, "not_loaded") << name;
  }
  EXPECT_TRUE(standin_.lines().empty());
}

TEST_F(PluginTest, LoadLibraryInitialisesOnceAndRebindsOnEveryCall) {
  // Null arguments (as the client sends) and arguments of any other kind are ignored.
  EXPECT_EQ(call("loadLibrary", Value()).value, Value("load success"));
  // InitData runs once per "loadLibrary", not once per process: the recorded count goes 1, 2, 3
  // over the three loads of this test.
  EXPECT_EQ(standin_.calls("InitData"), std::vector<std::string>{"InitData(49200, 0, 1)"});

  standin_.setResult("InitData", 0);
  EXPECT_EQ(call("loadLibrary", Value(List{Value("ignored")})).value, Value("init data fail"));
  EXPECT_EQ(standin_.calls("InitData").size(), 2u);
  // The slots stay bound after "init data fail": later methods still reach the library.
  EXPECT_EQ(call("cleanData").value, Value(true));

  standin_.setResult("InitData", 7);
  EXPECT_EQ(call("loadLibrary").value, Value("load success"));
  EXPECT_EQ(standin_.calls("InitData").size(), 3u);
}

struct LibraryCallCase {
  const char* name;
  const char* method;
  Value arguments;
  std::vector<std::pair<const char*, std::int32_t>> results;  // stand-in results to set first
  Value reply;
  const char* recorded;  // the stand-in's record line of the call
};

// Names the case in test output instead of dumping its bytes.
void PrintTo(const LibraryCallCase& c, std::ostream* os) { *os << c.name; }

std::vector<LibraryCallCase> libraryCallCases() {
  // Results are turned into replies in different ways. SetProxyInfo, StopProxy and CleanData
  // become a boolean, so -3 is true and 0 is false; AddIPSectionRule's number passes through
  // unchanged, so -17 stays -17; UDPProxyDataSwitch answers null.
  return {
      {"setProxyInfoDefaults", "setProxyInfo", Value(), {}, Value(true),
       R"(SetProxyInfo(1, 0, "", 0, "", 0, "", 0, "", "", ""))"},
      {"setProxyInfoWithoutProModeGivesOne", "setProxyInfo",
       args({{Value("host"), Value("203.0.113.5")}, {Value("port"), i32(20811)}}), {}, Value(true),
       R"(SetProxyInfo(1, 0, "", 0, "", 0, "203.0.113.5", 20811, "", "", ""))"},
      {"setProxyInfoAllKeys", "setProxyInfo",
       args({{Value("proMode"), i32(0)},
             {Value("dnsProxyMode"), i32(2)},
             {Value("dnsIp"), Value("8.8.8.8")},
             {Value("dnsPort"), i32(53)},
             {Value("pNames"), Value("a.exe,程序.exe")},
             {Value("pid"), i32(4242)},
             {Value("host"), Value("h")},
             {Value("port"), i32(1080)},
             {Value("user"), Value("u")},
             {Value("pwd"), Value("p")},
             {Value("unknownKey"), Value(List{})}}),
       {}, Value(true), R"(SetProxyInfo(0, 2, "8.8.8.8", 53, "a.exe,程序.exe", 4242, "h", 1080, "u", "p", ""))"},
      // Per-application mode hands the line's credentials over exactly, blanks included.
      {"setProxyInfoCredentialsKeepTheirBlanks", "setProxyInfo",
       args({{Value("user"), Value(" u\t")}, {Value("pwd"), Value("\tp ")}}), {}, Value(true),
       "SetProxyInfo(1, 0, \"\", 0, \"\", 0, \"\", 0, \" u\t\", \"\tp \", \"\")"},
      {"setProxyInfoRefused", "setProxyInfo", Value(), {{"SetProxyInfo", 0}}, Value(false),
       R"(SetProxyInfo(1, 0, "", 0, "", 0, "", 0, "", "", ""))"},
      {"setProxyInfoAnyNonZeroAccepts", "setProxyInfo", Value(), {{"SetProxyInfo", -3}}, Value(true),
       R"(SetProxyInfo(1, 0, "", 0, "", 0, "", 0, "", "", ""))"},
      {"addIPSectionRuleDefaults", "addIPSectionRule", Value(), {}, i32(1), R"(AddIPSectionRule(false, 0, "", ""))"},
      {"addIPSectionRuleResultUnchanged", "addIPSectionRule",
       args({{Value("switch"), Value(true)}, {Value("mode"), i32(3)}, {Value("pNames"), Value("x.exe")}}),
       {{"AddIPSectionRule", -17}}, i32(-17), R"(AddIPSectionRule(true, 3, "x.exe", ""))"},
      {"udpSwitchOn", "udpProxyDataSwitch", args({{Value("switch"), Value(true)}}), {}, Value(),
       "UDPProxyDataSwitch(true)"},
      {"udpSwitchDefault", "udpProxyDataSwitch", Value(), {}, Value(), "UDPProxyDataSwitch(false)"},
      {"stopProxyAll", "stopProxy", args({{Value("mode"), i32(1)}, {Value("p"), Value("0")}}), {}, Value(true),
       R"(StopProxy(1, "0"))"},
      {"stopProxyDefaultsAndFailure", "stopProxy", Value(), {{"StopProxy", 0}}, Value(false), R"(StopProxy(0, ""))"},
      {"cleanData", "cleanData", Value(), {}, Value(true), "CleanData()"},
      {"cleanDataFailure", "cleanData", Value(std::int32_t{5}), {{"CleanData", 0}}, Value(false), "CleanData()"},
      {"checkSocks5EmptyCredentialsAreEmptyTexts", "checkSocks5", Value(), {}, Value("check failed"),
       R"(CheckSocks5("", 0, "", "", out=null))"},
      {"checkSocks5CredentialsKeepTheirBlanks", "checkSocks5",
       args({{Value("user"), Value(" u")}, {Value("pwd"), Value("p\t")}}), {}, Value("check failed"),
       "CheckSocks5(\"\", 0, \" u\", \"p\t\", out=null)"},
      {"checkSocks5PassWithoutText", "checkSocks5",
       args({{Value("host"), Value("127.0.0.1")}, {Value("port"), i32(9)}, {Value("user"), Value("u")}}),
       {{"CheckSocks5NullText", 1}}, Value(""), R"(CheckSocks5("127.0.0.1", 9, "u", "", out=null))"},
  };
}

class PluginLibraryCall : public PluginTest, public ::testing::WithParamInterface<LibraryCallCase> {};

TEST_P(PluginLibraryCall, PassesExactArgumentsAndTurnsTheResultIntoTheReply) {
  const auto& c = GetParam();
  load();
  // load() has just recorded InitData. Without this reset that line would be the front one
  // compared below, and each row would fail.
  standin_.reset();
  for (const auto& [entry, value] : c.results) standin_.setResult(entry, value);
  const auto reply = call(c.method, c.arguments);
  // A refusal by the library is still a successful reply that carries false or a text. Error
  // replies are kept for calls that could not be carried out.
  ASSERT_TRUE(reply.isSuccess()) << reply.errorCode << ": " << reply.errorMessage;
  EXPECT_EQ(reply.value, c.reply);
  const auto lines = standin_.lines();
  // Must be fatal, because front() on an empty vector is undefined.
  ASSERT_FALSE(lines.empty());
  EXPECT_EQ(lines.front(), c.recorded);
}

// The name becomes part of the test's name, so it must be unique among the rows and hold only
// letters, digits and underscores.
INSTANTIATE_TEST_SUITE_P(Methods, PluginLibraryCall, ::testing::ValuesIn(libraryCallCases()),
                         [](const auto& info) { return std::string(info.param.name); });

struct BadArgumentsCase {
  const char* name;
  const char* method;
  Value arguments;
  // Key names are written with their quotation marks, so that "p" matches the quoted key and not
  // just some letter p in the message.
  const char* named;  // the text the error message must contain
};

// Names the case in test output instead of dumping its bytes.
void PrintTo(const BadArgumentsCase& c, std::ostream* os) { *os << c.name; }

class PluginBadArguments : public PluginTest, public ::testing::WithParamInterface<BadArgumentsCase> {};

// The library is loaded first so that the refusal cannot be "not_loaded", and the record is then
// cleared so that an empty one proves the arguments were checked before any library call.
TEST_P(PluginBadArguments, AnswerAnErrorNamingTheKeyAndCallNothing) {
  const auto& c = GetParam();
  load();
  standin_.reset();
  const auto reply = call(c.method, c.arguments);
  ASSERT_TRUE(reply.isError());
  EXPECT_EQ(reply.errorCode, "bad_arguments");
  EXPECT_NE(reply.errorMessage.find(c.named), std::string::npos) << reply.errorMessage;
  EXPECT_TRUE(standin_.lines().empty());
}

// A key that is present must have the right type; defaults are only for missing keys. So a null
// pwd is an error although an absent one means an empty text, and 1.0 is not accepted as a mode.
// The port 1 << 33 is 8589934592, above the 32-bit maximum of 2147483647; cut to its low 32 bits
// it would be 0, the same as the default, and so pass unnoticed.
INSTANTIATE_TEST_SUITE_P(
    Methods, PluginBadArguments,
    ::testing::Values(
        BadArgumentsCase{"portOutside32Bits", "setProxyInfo",
                         args({{Value("port"), Value(std::int64_t{1} << 33)}}), "\"port\""},
        BadArgumentsCase{"proModeAsString", "setProxyInfo", args({{Value("proMode"), Value("1")}}), "\"proMode\""},
        BadArgumentsCase{"hostAsInteger", "checkSocks5", args({{Value("host"), i32(5)}}), "\"host\""},
        BadArgumentsCase{"pwdAsNull", "checkSocks5", args({{Value("pwd"), Value()}}), "\"pwd\""},
        BadArgumentsCase{"switchAsInteger", "udpProxyDataSwitch", args({{Value("switch"), i32(1)}}), "\"switch\""},
        BadArgumentsCase{"modeAsDouble", "addIPSectionRule", args({{Value("mode"), Value(1.0)}}), "\"mode\""},
        BadArgumentsCase{"pAsList", "stopProxy", args({{Value("p"), Value(List{})}}), "\"p\""},
        BadArgumentsCase{"listInsteadOfMap", "setProxyInfo", Value(List{Value("a")}), "map"},
        BadArgumentsCase{"stringInsteadOfMap", "stopProxy", Value("0"), "map"},
        BadArgumentsCase{"processListAsString", "getPidsByNames", args({{Value("processList"), Value("a.exe")}}),
                         "\"processList\""},
        BadArgumentsCase{"processListWithInteger", "getPidsByNames",
                         args({{Value("processList"), Value(List{Value("a.exe"), i32(3)})}}), "\"processList\""},
        BadArgumentsCase{"linkFilePathAsBool", "getRealPath", args({{Value("linkFilePath"), Value(true)}}),
                         "\"linkFilePath\""},
        BadArgumentsCase{"imgFilePathAsInteger", "saveWinIcon", args({{Value("imgFilePath"), i32(0)}}),
                         "\"imgFilePath\""}),
    [](const auto& info) { return std::string(info.param.name); });

struct ThrowCase {
  std::int32_t kind;  // what the stand-in's CleanData throws
  const char* code;
  // An empty part is found in any message, so the first case checks the code alone.
  const char* messagePart;
};

TEST_F(PluginTest, ExceptionFromTheLibraryIsAnsweredAsAnError) {
  load();
  const ThrowCase cases[] = {
      {1, "out_of_memory", ""},
      {2, "exception", "stand-in CleanData broke"},
      {3, "exception", "unknown type"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.kind);
    standin_.setResult("CleanDataThrows", c.kind);
    const auto reply = call("cleanData");
    ASSERT_TRUE(reply.isError());
    EXPECT_EQ(reply.errorCode, c.code);
    EXPECT_NE(reply.errorMessage.find(c.messagePart), std::string::npos) << reply.errorMessage;
    // The plugin, its thread and the library go on answering.
    standin_.setResult("CleanDataThrows", 0);
    EXPECT_EQ(call("cleanData").value, Value(true));
  }
}

// A path of `units` UTF-16 units: `unit` repeated below a root, ending in `ending`.
std::string longPath(const std::string& unit, std::size_t unitsPerUnit, std::size_t units, const std::string& ending) {
#if defined(_WIN32)
  std::string path = "C:\\";
#else
  std::string path = "/";
#endif
  // The root and the ending are ASCII, so their byte counts equal their UTF-16 units. The length
  // of `unit` has to be passed in, because a CJK character takes three bytes in UTF-8 but one unit
  // in UTF-16.
  std::size_t used = path.size() + ending.size();
  while (used + unitsPerUnit <= units) {
    path += unit;
    used += unitsPerUnit;
  }
  // Fills the rest so the length is exact. For 32767 units with root "/" and ".lnk", 5 are used,
  // 4680 folders of 7 bring that to 32765, and two x are added. The loop stops before passing
  // `units`, so the subtraction cannot wrap as long as root and ending fit.
  path.append(units - used, 'x');
  return path + ending;
}

TEST_F(PluginTest, LongPathsUpToTheWindowsLimitGetAnAnswer) {
  struct PathCase {
    const char* name;
    std::string path;
    bool shortcut;
  };
  const std::string cjk = "\u957f\u8def\u5f84\u6587\u4ef6\u5939\\";  // six ideographs and a separator: 7 units
  constexpr std::size_t kLimit = 32767;   // the longest Windows path, in UTF-16 units
  const PathCase cases[] = {
      {"ascii shortcut", longPath("folder\\", 7, kLimit, ".lnk"), true},
      {"ascii program", longPath("folder\\", 7, kLimit, ".exe"), false},
      {"cjk shortcut", longPath(cjk, 7, kLimit, ".lnk"), true},
      {"cjk program", longPath(cjk, 7, kLimit, ".exe"), false},
      {"cjk shortcut past the crash seen", longPath(cjk, 7, 5500 / 3, ".lnk"), true},
  };
  // None of these files is expected to exist; what counts is that extreme lengths still get a
  // reply. The image path is four units longer than the icon path, so in the first four cases it
  // goes past the limit.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto resolved = call("getRealPath", args({{Value("linkFilePath"), Value(c.path)}}));
    ASSERT_TRUE(resolved.isSuccess()) << resolved.errorCode;
    // No such shortcut: resolving fails and answers "". Not a shortcut: the path itself.
    EXPECT_EQ(resolved.value, Value(c.shortcut ? std::string() : c.path));
    const auto icon = call("saveWinIcon", args({{Value("iconFilePath"), Value(c.path)},
                                               {Value("imgFilePath"), Value(c.path + ".png")}}));
    EXPECT_EQ(icon.value, i32(-1));
  }
}

TEST_F(PluginTest, MalformedMessageGetsAnErrorReply) {
  std::optional<MethodReply> reply;
  // Sends raw bytes past the call() helper, which would encode a well-formed call. The reply
  // therefore has to be decoded here, and a failed ASSERT inside the callback leaves only the
  // callback.
  host_->send(orvo_process_plugin::kChannelName, {6, 3, 'a'}, [&](MirelReplyStatus status, plugin_host::Bytes b) {
    ASSERT_EQ(status, MIREL_REPLY_OK);
    reply = plugin_host::StandardMethodCodec::decodeReply(b).value;
  });
  // The callback fills `reply` while the loop runs, so the optional must not be read before this
  // wait has succeeded.
  ASSERT_TRUE(loop_.runUntil([&] { return reply.has_value(); }));
  EXPECT_TRUE(reply->isError());
  EXPECT_EQ(reply->errorCode, "bad_message");
}

TEST_F(PluginTest, GetPidsByNamesFindsThisProgramOnceAndIgnoresOtherCase) {
#if defined(_WIN32)
  const std::string self = "orvo_process_plugin_test.exe";
  const std::int32_t pid = static_cast<std::int32_t>(GetCurrentProcessId());
#else
  const std::string self = "orvo_process_plugin_test";
  const std::int32_t pid = static_cast<std::int32_t>(getpid());
#endif
  std::string upper = self;
  // toupper is undefined for negative values, which a plain char can hold, hence the cast through
  // unsigned char.
  for (auto& ch : upper) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
  const auto reply = call("getPidsByNames", args({{Value("processList"),
                                                   Value(List{Value(self), Value(upper), Value("no-such.exe"), Value(self)})}}));
  ASSERT_TRUE(reply.isSuccess()) << reply.errorMessage;
  const auto* map = reply.value.get<Map>();
  ASSERT_NE(map, nullptr);
  // Four names are asked for and one entry comes back: the repeated name is merged, while the
  // upper-case spelling and the unknown program get no entry at all, not an empty list.
  ASSERT_EQ(map->size(), 1u);
  EXPECT_EQ(map->entries()[0].key, Value(self));
  const auto* pids = map->entries()[0].value.get<std::vector<std::int32_t>>();
  ASSERT_NE(pids, nullptr) << "process ids travel as a typed list of 32-bit integers";
  // Looks for this process among the ids instead of expecting it alone, since another copy of the
  // test program may be running.
  EXPECT_NE(std::find(pids->begin(), pids->end(), pid), pids->end());
  EXPECT_TRUE(std::is_sorted(pids->begin(), pids->end()));
}

// These helpers need no redirection library, so the test never calls load().
TEST_F(PluginTest, HelperMethodsAnswerThroughTheChannel) {
  EXPECT_EQ(call("getPidsByNames").value, Value(Map{}));
  EXPECT_EQ(call("getPidsByNames", args({{Value("processList"), Value(List{})}})).value, Value(Map{}));
  EXPECT_EQ(call("getRealPath", args({{Value("linkFilePath"), Value("C:\\Tools\\app.exe")}})).value,
            Value("C:\\Tools\\app.exe"));
  // The shortcut ending is matched by case: ".LNK" is treated as an ordinary path and comes back
  // unchanged, whereas a missing ".lnk" answers an empty text, as the long-path test expects.
  EXPECT_EQ(call("getRealPath", args({{Value("linkFilePath"), Value("C:\\Tools\\APP.LNK")}})).value,
            Value("C:\\Tools\\APP.LNK"));
  // Failure to save an icon is a successful reply holding -1, not an error reply.
  EXPECT_EQ(call("saveWinIcon", args({{Value("iconFilePath"), Value("/no/such/program.exe")},
                                      {Value("imgFilePath"), Value("/no/such/dir/icon.png")}}))
                .value,
            i32(-1));
}

}  // namespace
