// The wintun library as the Windows tunnel loads it: from beside the program only, every entry point resolved, and a clear reason for the user when it is missing,
// broken or cannot create the adapter (no driver, no administrator rights). Stand-in libraries
// sit beside this test only.
#include <gtest/gtest.h>

#include <winsock2.h>
#include <windows.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <ostream>
#include <string>

#include "engine_config.h"
#include "tunnel_config.h"
#include "win/ip_helper.h"
#include "win/win_tunnel.h"
#include "win/wintun_library.h"

namespace {

namespace fs = std::filesystem;
using orvo_engine::win::WintunLibrary;

fs::path programFolder() {
  wchar_t path[MAX_PATH];
  const DWORD n = GetModuleFileNameW(nullptr, path, MAX_PATH);
  return fs::path(std::wstring(path, n)).parent_path();
}

constexpr const char* kMissing = "global mode needs wintun.dll beside the program: ";

bool startsWith(const std::string& text, const std::string& prefix) { return text.rfind(prefix, 0) == 0; }

// A file beside the program (or elsewhere) that exists for one test.
class ScopedFile {
 public:
  ScopedFile(fs::path path, const std::function<void(const fs::path&)>& make) : path_(std::move(path)) {
    fs::remove(path_);
    make(path_);
  }
  ~ScopedFile() { fs::remove(path_); }
  [[nodiscard]] const fs::path& path() const { return path_; }

 private:
  fs::path path_;
};

struct LoadCase {
  const char* name;
  const wchar_t* file;
  std::function<void(const fs::path&)> prepare;  // writes the file beside the program (or nothing)
  std::string reason;  // the whole reason, or its start; empty when the library loads
};
void PrintTo(const LoadCase& c, std::ostream* os) { *os << c.name; }

class WintunLoading : public ::testing::TestWithParam<LoadCase> {};

TEST_P(WintunLoading, LoadsOnlyAUsableLibraryAndSaysWhyNot) {
  const auto& c = GetParam();
  std::unique_ptr<ScopedFile> file;
  if (c.prepare) file = std::make_unique<ScopedFile>(programFolder() / c.file, c.prepare);
  WintunLibrary library;
  const std::string reason = library.load(c.file);
  if (c.reason.empty()) {
    EXPECT_EQ(reason, "");
    EXPECT_TRUE(library.loaded());
    EXPECT_NE(library.functions().sendPacket, nullptr);
    return;
  }
  EXPECT_TRUE(startsWith(reason, c.reason)) << reason;
  EXPECT_FALSE(library.loaded());
  if (startsWith(c.reason, kMissing)) {
    // The system's own words follow, with the code.
    EXPECT_GT(reason.size(), std::string(kMissing).size() + 4) << reason;
    EXPECT_NE(reason.find("(error "), std::string::npos) << reason;
  }
}

INSTANTIATE_TEST_SUITE_P(
    Libraries, WintunLoading,
    ::testing::Values(
        LoadCase{"missing", L"orvo_no_such_wintun.dll", nullptr, kMissing},
        LoadCase{"notALibrary", L"wintun_garbage.dll",
                 [](const fs::path& p) { std::ofstream(p, std::ios::binary) << std::string(4096, 'x'); }, kMissing},
        LoadCase{"lacksEntryPoints", L"wintun_partial.dll", nullptr,
                 "the wintun.dll beside the program is not usable: it lacks WintunCloseAdapter"},
        LoadCase{"complete", L"wintun_standin.dll", nullptr, ""}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(WintunLoadingFolders, ALibraryInTheCurrentFolderIsNeverLoaded) {
  const fs::path folder = fs::temp_directory_path() / ("orvo_wintun_cwd_" + std::to_string(GetCurrentProcessId()));
  fs::create_directories(folder);
  // A working library under a name that exists only in the current folder.
  fs::copy_file(programFolder() / L"wintun_standin.dll", folder / L"wintun_cwd_only.dll",
                fs::copy_options::overwrite_existing);
  const fs::path before = fs::current_path();
  fs::current_path(folder);
  std::string reason;
  bool loaded = false;
  {
    WintunLibrary library;
    reason = library.load(L"wintun_cwd_only.dll");
    loaded = library.loaded();
  }
  fs::current_path(before);
  std::error_code ignored;
  fs::remove_all(folder, ignored);
  EXPECT_TRUE(startsWith(reason, kMissing)) << reason;
  EXPECT_FALSE(loaded);
}

TEST(WintunLoadingFolders, ALibraryInTheSystemFolderIsNeverLoaded) {
  wchar_t system[MAX_PATH];
  const UINT n = GetSystemDirectoryW(system, MAX_PATH);
  ASSERT_GT(n, 0u);
  const fs::path copy = fs::path(std::wstring(system, n)) / L"wintun_system_only.dll";
  std::error_code ec;
  fs::copy_file(programFolder() / L"wintun_standin.dll", copy, fs::copy_options::overwrite_existing, ec);
  if (ec) GTEST_SKIP() << "the system folder is not writable here: " << ec.message();
  std::string reason;
  bool loaded = false;
  {
    WintunLibrary library;
    reason = library.load(L"wintun_system_only.dll");
    loaded = library.loaded();
  }
  fs::remove(copy, ec);
  EXPECT_TRUE(startsWith(reason, kMissing)) << reason;
  EXPECT_FALSE(loaded);
}

orvo_engine::EngineConfig clientConfig(orvo_plugin::TunnelFile& file) {
  const std::string text =
      "[General]\nalways-fake-ip = *\ndns-server=8.8.8.8\ntun = Mirel Manager,10.0.0.1,255.255.255.252,10.0.0.2,1400\n"
      "[Proxy]\nDirect = direct\nSocks = socks,203.0.113.7,1080,username = u,password = p,udp-over-tcp = false\n"
      "[Rule]\nDOMAIN-KEYWORD,example.org,Direct\nFINAL, Socks\n";
  auto parsed = orvo_plugin::parseTunnelFile(text);
  EXPECT_TRUE(parsed.file) << parsed.error;
  file = *parsed.file;
  std::string error;
  auto config = orvo_engine::engineConfigFrom(file, error);
  EXPECT_TRUE(config) << error;
  return *config;
}

struct StartCase {
  const char* name;
  const wchar_t* library;
  const char* reason;  // its start
};
void PrintTo(const StartCase& c, std::ostream* os) { *os << c.name; }

class TunnelStartWithoutDriver : public ::testing::TestWithParam<StartCase> {};

TEST_P(TunnelStartWithoutDriver, AnswersTheReasonNeverSuccess) {
  orvo_plugin::TunnelFile file;
  orvo_engine::win::Tunnel tunnel(clientConfig(file), orvo_engine::win::adapterNameFrom(file));
  const std::string reason = tunnel.start(GetParam().library);
  EXPECT_TRUE(startsWith(reason, GetParam().reason)) << reason;
  tunnel.stop();  // nothing to remove, and safe to call again
}

INSTANTIATE_TEST_SUITE_P(
    Machines, TunnelStartWithoutDriver,
    ::testing::Values(StartCase{"noLibrary", L"orvo_no_such_wintun.dll", kMissing},
                      // The library is there; the driver or the rights are not.
                      StartCase{"adapterRefused", L"wintun_standin.dll",
                                "cannot create the network adapter (global mode needs administrator rights and the "
                                "wintun driver): "}),
    [](const auto& info) { return std::string(info.param.name); });

// An adapter that was created but cannot be set up (here: the system knows no such interface)
// is closed again before the reason is answered: nothing is left behind.
TEST(TunnelStartHalfWay, AFailureAfterTheAdapterExistsClosesIt) {
  const HMODULE standin = LoadLibraryExW(L"wintun_adapter.dll", nullptr, LOAD_LIBRARY_SEARCH_APPLICATION_DIR);
  ASSERT_NE(standin, nullptr);
  using Count = LONG (*)();
  const auto created = reinterpret_cast<Count>(reinterpret_cast<void*>(GetProcAddress(standin, "StandinAdaptersCreated")));
  const auto open = reinterpret_cast<Count>(reinterpret_cast<void*>(GetProcAddress(standin, "StandinAdaptersOpen")));
  ASSERT_TRUE(created && open);
  {
    orvo_plugin::TunnelFile file;
    orvo_engine::win::Tunnel tunnel(clientConfig(file), "Mirel Manager");
    const std::string reason = tunnel.start(L"wintun_adapter.dll");
    EXPECT_TRUE(startsWith(reason, "the network adapter has no index: ")) << reason;
    EXPECT_EQ(created(), 1);
    EXPECT_EQ(open(), 0);
  }
  EXPECT_EQ(open(), 0);
  FreeLibrary(standin);
}

TEST(TunnelAdapterName, IsTheFilesDeviceNameWithItsBlank) {
  orvo_plugin::TunnelFile file;
  (void)clientConfig(file);
  EXPECT_EQ(orvo_engine::win::adapterNameFrom(file), "Mirel Manager");
  EXPECT_EQ(orvo_engine::win::adapterNameFrom(orvo_plugin::TunnelFile{}), "");
}

// What the tunnel service does with the text it is sent: no wintun.dll beside this program, so
// a start is refused with the reason and nothing runs; a line on this machine is refused
// before anything is loaded.
struct ProcessCase {
  const char* name;
  std::string socksHost;
  std::string reply;  // its start
};
void PrintTo(const ProcessCase& c, std::ostream* os) { *os << c.name; }

class TunnelProcessWindows : public ::testing::TestWithParam<ProcessCase> {};

TEST_P(TunnelProcessWindows, AnswersWhyAndNothingRuns) {
  ASSERT_FALSE(fs::exists(programFolder() / L"wintun.dll"));
  std::unique_ptr<orvo_engine::win::Tunnel> tunnel;
  const std::string text =
      "[General]\ndns-server=8.8.8.8\ntun = Mirel Manager,10.0.0.1,255.255.255.252,10.0.0.2,1400\n"
      "[Proxy]\nSocks = socks," + GetParam().socksHost + ",1080,username = u,password = p\n[Rule]\nFINAL, Socks\n";
  const std::string reply = orvo_engine::win::startFromText(text, tunnel);
  EXPECT_TRUE(startsWith(reply, GetParam().reply)) << reply;
  EXPECT_FALSE(tunnel);
}

INSTANTIATE_TEST_SUITE_P(
    Lines, TunnelProcessWindows,
    ::testing::Values(ProcessCase{"remoteLineWithoutWintun", "203.0.113.7", kMissing},
                      ProcessCase{"loopbackLine", "127.0.0.1", "the line's server is on this machine"},
                      ProcessCase{"unspecifiedLine", "0.0.0.0", "the line's server is on this machine"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(TunnelProcessWindowsFile, AnUnreadableFileIsRefused) {
  std::unique_ptr<orvo_engine::win::Tunnel> tunnel;
  EXPECT_EQ(orvo_engine::win::startFromText("[Rule]\n", tunnel).rfind("bad configuration: ", 0), 0u);
  EXPECT_FALSE(tunnel);
}

}  // namespace

namespace {

bool underWine() {
  HMODULE ntdll = GetModuleHandleW(L"ntdll.dll");
  return ntdll && GetProcAddress(ntdll, "wine_get_version") != nullptr;
}

}  // namespace

// Wine's filtering platform opens no engine: the system table's filters fail with the reason,
// holding nothing. (On Windows the same call needs administrator rights and the filtering
// service; it is not run here.)
TEST(TunnelFilters, UnderWineTheFilteringPlatformRefusesWithItsReason) {
  if (!underWine()) GTEST_SKIP() << "only under Wine";
  NET_LUID luid{};
  HANDLE filters = nullptr;
  const std::string error = orvo_engine::win::adapterIpHelper().addFilters(luid, 0x0A000001, 40000, filters);
  EXPECT_TRUE(startsWith(error, "cannot set the tunnel's firewall filters: ")) << error;
  EXPECT_EQ(filters, nullptr);
  orvo_engine::win::adapterIpHelper().removeFilters(filters);
}
