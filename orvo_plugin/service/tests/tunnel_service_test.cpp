// The tunnel service under Wine's service manager, in the build's test prefix: installed,
// started on demand by the component, talking over its pipe, refusing a second client and a
// user it was not installed for, stopped, upgraded, removed. Its engine meets a stand-in of
// the wintun library that refuses to create an adapter, so a start ends with the engine's own
// refusal, from the service. The cases run in order: each takes the service as the one before
// left it.
#include <gtest/gtest.h>

#include <winsock2.h>
#include <windows.h>
#include <aclapi.h>
#include <sddl.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "helper_process.h"
#include "orvo_plugin/orvo_plugin_c_api.h"
#include "plugin_host/host.h"
#include "plugin_test_support.h"
#include "service_channel.h"
#include "testing/microsocks_server.h"
#include "tunnel_plugin.h"

namespace {

using namespace orvo_service;
using namespace std::chrono_literals;

constexpr const char* kAdapterRefusal =
    "cannot create the network adapter (global mode needs administrator rights and the wintun driver)";
constexpr const char* kLocalLine = "the line's server is on this machine: its own traffic would loop through the tunnel";
// A user that no Wine prefix has.
constexpr const wchar_t* kOtherSid = L"S-1-5-21-1111111111-2222222222-3333333333-1001";

std::string configText(const std::string& host, int port) {
  return "[Env]\nDATAGRAM_BUFFER_SIZE=4\n[General]\nloglevel = error\nalways-fake-ip = *\ndns-server=8.8.8.8\n"
         "tun = Mirel Manager,10.0.0.1,255.255.255.252,10.0.0.2,1400\n[Proxy]\nDirect = direct\n"
         "Socks = socks," + host + "," + std::to_string(port) + ",username = " SOCKS5_TEST_USER
         ",password = " SOCKS5_TEST_PASSWORD ",udp-over-tcp = false\n[Rule]\nDOMAIN-KEYWORD,example.org,Direct\n"
         "FINAL, Socks\n";
}

// Runs the service program with `arguments` and answers its exit code.
DWORD runService(const std::wstring& arguments) {
  std::wstring command = L"\"" + widen(SERVICE_EXE) + L"\" " + arguments;
  STARTUPINFOW startup{};
  startup.cb = sizeof(startup);
  PROCESS_INFORMATION process{};
  if (!CreateProcessW(nullptr, command.data(), nullptr, nullptr, FALSE, 0, nullptr, nullptr, &startup, &process)) {
    return 0xFFFFFFFF;
  }
  WaitForSingleObject(process.hProcess, 60000);
  DWORD code = 0xFFFFFFFF;
  GetExitCodeProcess(process.hProcess, &code);
  CloseHandle(process.hThread);
  CloseHandle(process.hProcess);
  return code;
}

std::wstring install(const std::wstring& sid) { return L"--install \"" + widen(STANDIN_FOLDER) + L"\" " + sid; }

struct ServiceState {
  bool exists = false;
  DWORD state = 0;
  DWORD pid = 0;
};

ServiceState serviceState() {
  ServiceState out;
  SC_HANDLE manager = OpenSCManagerW(nullptr, nullptr, SC_MANAGER_CONNECT);
  if (!manager) return out;
  SC_HANDLE service = OpenServiceW(manager, kServiceName, SERVICE_QUERY_STATUS);
  if (service) {
    SERVICE_STATUS_PROCESS status{};
    DWORD needed = 0;
    out.exists = true;
    if (QueryServiceStatusEx(service, SC_STATUS_PROCESS_INFO, reinterpret_cast<BYTE*>(&status), sizeof(status), &needed)) {
      out.state = status.dwCurrentState;
      out.pid = status.dwProcessId;
    }
    CloseServiceHandle(service);
  }
  CloseServiceHandle(manager);
  return out;
}

bool waitForState(DWORD state, std::chrono::milliseconds limit = 20s) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (serviceState().state != state) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(20ms);
  }
  return true;
}

// A client of the pipe that speaks the protocol by hand.
Pipe connectRaw() {
  const auto deadline = std::chrono::steady_clock::now() + 10s;
  for (;;) {
    HANDLE h = CreateFileW(kPipeName, GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING,
                           FILE_FLAG_OVERLAPPED | SECURITY_SQOS_PRESENT | SECURITY_IDENTIFICATION, nullptr);
    if (h != INVALID_HANDLE_VALUE || std::chrono::steady_clock::now() > deadline) return Pipe(h);
    if (GetLastError() == ERROR_PIPE_BUSY) WaitNamedPipeW(kPipeName, 100);
    std::this_thread::sleep_for(20ms);
  }
}

std::string lineFrom(Pipe& pipe, std::chrono::milliseconds limit = 10s) {
  std::string pending, line;
  const auto r = pipe.readLine(pending, line, std::chrono::steady_clock::now() + limit);
  return r == Pipe::Read::data ? line : "<no line>";
}

// Returns once the service serves a new client: a session that has just answered may still be
// ending, and a client then is told "another tunnel is running".
void waitUntilServed() {
  for (int attempt = 0; attempt < 50; ++attempt) {
    Pipe pipe = connectRaw();
    if (pipe.valid() && pipe.write("x\n", 2s)) {
      const std::string line = lineFrom(pipe);
      std::string rest;
      while (pipe.read(rest, 5s) == Pipe::Read::data) rest.clear();
      if (line == kNoConfiguration) return;
    }
    std::this_thread::sleep_for(50ms);
  }
  ADD_FAILURE() << "the service stays busy";
}

// A start through the component's side, retried while the session of a client that has just
// gone is still ending.
std::string componentStart(const std::string& text, orvo_plugin::HelperProcess& process) {
  std::string reply;
  for (int attempt = 0; attempt < 20; ++attempt) {
    reply = process.start({}, text, 8s);
    if (reply != kBusy) break;
    std::this_thread::sleep_for(100ms);
  }
  return reply;
}

struct Ace {
  std::wstring sid;
  ACCESS_MASK mask;
};

// The allowing entries of a DACL, and whether it is protected from inheritance.
std::vector<Ace> allowedEntries(PSECURITY_DESCRIPTOR sd, PACL dacl, bool& isProtected) {
  std::vector<Ace> out;
  SECURITY_DESCRIPTOR_CONTROL control = 0;
  DWORD revision = 0;
  GetSecurityDescriptorControl(sd, &control, &revision);
  isProtected = (control & SE_DACL_PROTECTED) != 0;
  for (DWORD i = 0; dacl && i < dacl->AceCount; ++i) {
    void* ace = nullptr;
    if (!GetAce(dacl, i, &ace)) continue;
    auto* allowed = static_cast<ACCESS_ALLOWED_ACE*>(ace);
    if (allowed->Header.AceType != ACCESS_ALLOWED_ACE_TYPE) continue;
    wchar_t* text = nullptr;
    ConvertSidToStringSidW(reinterpret_cast<PSID>(&allowed->SidStart), &text);
    out.push_back({text ? text : L"", allowed->Mask});
    LocalFree(text);
  }
  return out;
}

const Ace* entryFor(const std::vector<Ace>& entries, const std::wstring& sid) {
  for (const Ace& e : entries) {
    if (e.sid == sid) return &e;
  }
  return nullptr;
}

class TunnelService : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    // A run that was killed may have left it behind.
    (void)runService(L"--uninstall");
  }
  static void TearDownTestSuite() { (void)runService(L"--uninstall"); }
  static std::wstring me() { return currentUserSid(); }
};

TEST_F(TunnelService, TheInstallStepMakesAnAdminOnlyFolderAndADemandStartLocalSystemService) {
  ASSERT_FALSE(me().empty());
  ASSERT_EQ(runService(install(me())), kExitDone);
  const std::wstring folder = serviceFolder();
  EXPECT_TRUE(std::filesystem::exists(std::filesystem::path(folder) / kServiceExe));
  EXPECT_TRUE(std::filesystem::exists(std::filesystem::path(folder) / L"wintun.dll"));

  // What the step sets on the folder (it fails when the system refuses it). Wine keeps no
  // descriptor of a file: it answers one made from the Unix mode bits, so the folder's is
  // looked at as written.
  PSECURITY_DESCRIPTOR sd = nullptr;
  ASSERT_TRUE(ConvertStringSecurityDescriptorToSecurityDescriptorW(folderSddl().c_str(), SDDL_REVISION_1, &sd, nullptr));
  BOOL hasDacl = FALSE, daclDefaulted = FALSE;
  PACL dacl = nullptr;
  ASSERT_TRUE(GetSecurityDescriptorDacl(sd, &hasDacl, &dacl, &daclDefaulted));
  bool isProtected = false;
  const auto entries = allowedEntries(sd, dacl, isProtected);
  LocalFree(sd);
  EXPECT_TRUE(isProtected);
  ASSERT_EQ(entries.size(), 3u);
  const Ace* users = entryFor(entries, L"S-1-5-32-545");
  ASSERT_NE(users, nullptr);
  EXPECT_EQ(users->mask & (FILE_WRITE_DATA | FILE_APPEND_DATA | FILE_WRITE_EA | FILE_WRITE_ATTRIBUTES | DELETE |
                           WRITE_DAC | WRITE_OWNER | FILE_DELETE_CHILD),
            0u);
  EXPECT_EQ(users->mask & FILE_GENERIC_EXECUTE, static_cast<ACCESS_MASK>(FILE_GENERIC_EXECUTE));
  ASSERT_NE(entryFor(entries, L"S-1-5-18"), nullptr);
  ASSERT_NE(entryFor(entries, L"S-1-5-32-544"), nullptr);
  EXPECT_EQ(entryFor(entries, L"S-1-5-32-544")->mask & FILE_ALL_ACCESS, static_cast<ACCESS_MASK>(FILE_ALL_ACCESS));

  SC_HANDLE manager = OpenSCManagerW(nullptr, nullptr, SC_MANAGER_CONNECT);
  ASSERT_NE(manager, nullptr);
  SC_HANDLE service = OpenServiceW(manager, kServiceName, SERVICE_QUERY_CONFIG | SERVICE_QUERY_STATUS | READ_CONTROL);
  ASSERT_NE(service, nullptr);
  std::vector<unsigned char> buffer(8192);
  DWORD needed = 0;
  ASSERT_TRUE(QueryServiceConfigW(service, reinterpret_cast<QUERY_SERVICE_CONFIGW*>(buffer.data()),
                                  static_cast<DWORD>(buffer.size()), &needed));
  const auto* config = reinterpret_cast<QUERY_SERVICE_CONFIGW*>(buffer.data());
  EXPECT_EQ(config->dwStartType, static_cast<DWORD>(SERVICE_DEMAND_START));
  EXPECT_EQ(config->dwServiceType & SERVICE_WIN32_OWN_PROCESS, static_cast<DWORD>(SERVICE_WIN32_OWN_PROCESS));
  const std::wstring command = config->lpBinaryPathName;
  EXPECT_EQ(command, L"\"" + folder + L"\\" + kServiceExe + L"\" --service " + me());
  const std::wstring account = config->lpServiceStartName ? config->lpServiceStartName : L"";
  EXPECT_TRUE(account.empty() || account == L"LocalSystem") << narrow(account);

  // Who may do what with the service entry: the user starts it, and nothing more. Wine's
  // service manager answers a descriptor of its own, not the one set: it is looked at as set.
  PSECURITY_DESCRIPTOR serviceSd = nullptr;
  ASSERT_TRUE(ConvertStringSecurityDescriptorToSecurityDescriptorW(serviceSddl(me()).c_str(), SDDL_REVISION_1,
                                                                   &serviceSd, nullptr));
  PACL serviceDacl = nullptr;
  ASSERT_TRUE(GetSecurityDescriptorDacl(serviceSd, &hasDacl, &serviceDacl, &daclDefaulted));
  const auto serviceEntries = allowedEntries(serviceSd, serviceDacl, isProtected);
  LocalFree(serviceSd);
  EXPECT_EQ(serviceEntries.size(), 3u);
  const Ace* user = entryFor(serviceEntries, me());
  ASSERT_NE(user, nullptr);
  EXPECT_EQ(user->mask & (SERVICE_START | SERVICE_QUERY_STATUS), static_cast<ACCESS_MASK>(SERVICE_START | SERVICE_QUERY_STATUS));
  EXPECT_EQ(user->mask & (SERVICE_STOP | SERVICE_CHANGE_CONFIG | DELETE | WRITE_DAC | WRITE_OWNER), 0u);
  CloseServiceHandle(service);
  CloseServiceHandle(manager);
  // Installed, not started: it starts when the component needs it.
  EXPECT_EQ(serviceState().state, static_cast<DWORD>(SERVICE_STOPPED));
}

TEST_F(TunnelService, TheComponentStartsItOnDemandAndGetsTheEnginesAnswer) {
  ASSERT_EQ(serviceState().state, static_cast<DWORD>(SERVICE_STOPPED));
  orvo_plugin::HelperProcess process;
  const std::string reply = componentStart(configText("203.0.113.7", 1080), process);
  EXPECT_EQ(reply.rfind(kAdapterRefusal, 0), 0u) << reply;
  EXPECT_FALSE(process.running());
  const ServiceState state = serviceState();
  EXPECT_EQ(state.state, static_cast<DWORD>(SERVICE_RUNNING));
  EXPECT_NE(state.pid, 0u);
  // The service reads the text it is given and refuses what the engine would.
  EXPECT_EQ(componentStart(configText("127.0.0.1", 1080), process), kLocalLine);
  EXPECT_EQ(componentStart("[Proxy\n", process).rfind("bad configuration: ", 0), 0u);
}

TEST_F(TunnelService, ItsPipeAdmitsOnlySystemAdministratorsAndTheUser) {
  ASSERT_EQ(serviceState().state, static_cast<DWORD>(SERVICE_RUNNING));
  Pipe pipe = connectRaw();
  ASSERT_TRUE(pipe.valid()) << GetLastError();
  PSECURITY_DESCRIPTOR sd = nullptr;
  PACL dacl = nullptr;
  ASSERT_EQ(GetSecurityInfo(pipe.handle(), SE_KERNEL_OBJECT, DACL_SECURITY_INFORMATION, nullptr, nullptr, &dacl, nullptr,
                            &sd),
            ERROR_SUCCESS);
  bool isProtected = false;
  const auto entries = allowedEntries(sd, dacl, isProtected);
  LocalFree(sd);
  ASSERT_EQ(entries.size(), 3u);
  ASSERT_NE(entryFor(entries, L"S-1-5-18"), nullptr);
  ASSERT_NE(entryFor(entries, L"S-1-5-32-544"), nullptr);
  const Ace* user = entryFor(entries, me());
  ASSERT_NE(user, nullptr);
  EXPECT_EQ(user->mask & (FILE_GENERIC_READ | (FILE_GENERIC_WRITE & ~FILE_APPEND_DATA)),
            static_cast<ACCESS_MASK>(FILE_GENERIC_READ | (FILE_GENERIC_WRITE & ~FILE_APPEND_DATA)));
  // No instance of the user's own behind the service's name.
  EXPECT_EQ(user->mask & FILE_CREATE_PIPE_INSTANCE, 0u);
}

TEST_F(TunnelService, ASecondClientIsRefusedWhileOneIsServed) {
  waitUntilServed();
  Pipe first = connectRaw();
  ASSERT_TRUE(first.valid());
  ASSERT_TRUE(first.write("10\n", 2s));  // the first is in its session, its text yet to come
  std::this_thread::sleep_for(200ms);
  Pipe second = connectRaw();
  ASSERT_TRUE(second.valid());
  EXPECT_EQ(lineFrom(second), kBusy);
  std::string rest;
  EXPECT_EQ(second.read(rest, 5s), Pipe::Read::ended) << rest;
  // Gone before its text was complete: nothing is started, and the next client is served.
  first.close();
  orvo_plugin::HelperProcess process;
  const std::string reply = componentStart(configText("203.0.113.7", 1080), process);
  EXPECT_EQ(reply.rfind(kAdapterRefusal, 0), 0u) << reply;
}

TEST_F(TunnelService, AClientThatSaysNothingIsLetGoWithinSeconds) {
  waitUntilServed();
  Pipe silent = connectRaw();
  ASSERT_TRUE(silent.valid());
  const auto begin = std::chrono::steady_clock::now();
  EXPECT_EQ(lineFrom(silent, 15s), kNoConfiguration);
  std::string rest;
  EXPECT_EQ(silent.read(rest, 5s), Pipe::Read::ended) << rest;
  EXPECT_LT(std::chrono::steady_clock::now() - begin, 13s);
  orvo_plugin::HelperProcess process;
  EXPECT_EQ(componentStart(configText("203.0.113.7", 1080), process).rfind(kAdapterRefusal, 0), 0u);
}

TEST_F(TunnelService, TakesNoPathAndNoMoreThanTheConfigurationBound) {
  waitUntilServed();
  struct Case {
    std::string sent;
    const char* answer;
  };
  const Case cases[] = {
      {std::to_string(kMaxConfigBytes + 1) + "\n", kNoConfiguration},
      {"12a\n", kNoConfiguration},
      {"12345678901234567890\n", kNoConfiguration},
      // A path is text like any other: it is no configuration, and nothing is opened.
      {"17\nC:\\Users\\config.conf", nullptr},
  };
  for (const Case& c : cases) {
    Pipe pipe = connectRaw();
    ASSERT_TRUE(pipe.valid());
    ASSERT_TRUE(pipe.write(c.sent, 2s));
    const std::string line = lineFrom(pipe);
    if (c.answer) {
      EXPECT_EQ(line, c.answer) << c.sent;
    } else {
      EXPECT_EQ(line.rfind("bad configuration: ", 0), 0u) << line;
    }
    // The service closes its end once the session is over.
    std::string rest;
    EXPECT_EQ(pipe.read(rest, 5s), Pipe::Read::ended) << rest;
  }
}

TEST_F(TunnelService, TheComponentsStartFromTheFileReachesTheService) {
  // The line check passes against a real SOCKS5 server; the local-address check of the
  // component is told the server is elsewhere, so the refusal comes from the service.
  const socks5::testing::MicrosocksServer server(MICROSOCKS_PATH, SOCKS5_TEST_USER, SOCKS5_TEST_PASSWORD);
  ASSERT_TRUE(server.running());
  const auto path = std::filesystem::temp_directory_path() / "orvo_service_test.conf";
  std::ofstream(path, std::ios::binary) << configText("127.0.0.1", server.port());
  const auto u8 = path.u8string();
  const auto started = orvo_plugin::startFromFile(std::string(u8.begin(), u8.end()), 8s, orvo_plugin::helperPath(),
                                                  [](std::uint32_t) { return false; });
  EXPECT_EQ(started.reply, kLocalLine);
  EXPECT_FALSE(started.helper);
  std::filesystem::remove(path);
}

TEST_F(TunnelService, ARunningServiceRefusesAUserItWasNotInstalledFor) {
  // Installing again stops the running service, replaces its files and names another user.
  ASSERT_EQ(serviceState().state, static_cast<DWORD>(SERVICE_RUNNING));
  ASSERT_EQ(runService(install(kOtherSid)), kExitDone);
  EXPECT_EQ(serviceState().state, static_cast<DWORD>(SERVICE_STOPPED));
  orvo_plugin::HelperProcess process;
  // Wine's user is also in Administrators, whom the pipe admits: the service's own check of
  // its caller refuses it.
  EXPECT_EQ(componentStart(configText("203.0.113.7", 1080), process), kOtherUser);
  EXPECT_EQ(runService(install(me())), kExitDone);
  EXPECT_EQ(componentStart(configText("203.0.113.7", 1080), process).rfind(kAdapterRefusal, 0), 0u);
}

TEST_F(TunnelService, StopsWhenToldAndStartsAgainOnDemand) {
  SC_HANDLE manager = OpenSCManagerW(nullptr, nullptr, SC_MANAGER_CONNECT);
  SC_HANDLE service = OpenServiceW(manager, kServiceName, SERVICE_STOP | SERVICE_QUERY_STATUS);
  ASSERT_NE(service, nullptr);
  SERVICE_STATUS status{};
  EXPECT_TRUE(ControlService(service, SERVICE_CONTROL_STOP, &status));
  CloseServiceHandle(service);
  CloseServiceHandle(manager);
  EXPECT_TRUE(waitForState(SERVICE_STOPPED));
  HANDLE probe = CreateFileW(kPipeName, GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING, 0, nullptr);
  EXPECT_EQ(probe, INVALID_HANDLE_VALUE);
  if (probe != INVALID_HANDLE_VALUE) CloseHandle(probe);
  orvo_plugin::HelperProcess process;
  {
    // A program that made a pipe of the service's name while it was stopped is never handed
    // a configuration. Windows keeps the service from serving behind it (its first instance
    // must be new): the service does not start. Wine lets the service make instances all the
    // same, and the component may meet the squatter's: its server is not the service's
    // process, and nothing is sent.
    HANDLE squatter = CreateNamedPipeW(kPipeName, PIPE_ACCESS_DUPLEX | FILE_FLAG_OVERLAPPED, PIPE_TYPE_BYTE,
                                       PIPE_UNLIMITED_INSTANCES, 4096, 4096, 0, nullptr);
    ASSERT_NE(squatter, INVALID_HANDLE_VALUE);
    Pipe squatted(squatter);
    OVERLAPPED ov{};
    ov.hEvent = CreateEventW(nullptr, TRUE, FALSE, nullptr);
    EXPECT_FALSE(ConnectNamedPipe(squatter, &ov));
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_IO_PENDING));
    const std::string reply = process.start({}, configText("203.0.113.7", 1080), 8s);
    const bool squatterMet = WaitForSingleObject(ov.hEvent, 0) == WAIT_OBJECT_0;
    // Served by the service's own instance, the engine answers as ever.
    EXPECT_TRUE(reply == kDidNotStart || reply == kImpostor || (!squatterMet && reply.rfind(kAdapterRefusal, 0) == 0))
        << reply;
    if (squatterMet) {
      std::string got;
      EXPECT_NE(squatted.read(got, 500ms), Pipe::Read::data) << got;
    } else {
      CancelIoEx(squatter, &ov);
      DWORD n = 0;
      GetOverlappedResult(squatter, &ov, &n, TRUE);
    }
    CloseHandle(ov.hEvent);
  }
  EXPECT_EQ(componentStart(configText("203.0.113.7", 1080), process).rfind(kAdapterRefusal, 0), 0u);
  EXPECT_EQ(serviceState().state, static_cast<DWORD>(SERVICE_RUNNING));
}

// A service from an older build (its folder says an older version, or none) is not used: the
// component's start answers that it needs updating, before anything of the line is sent; the
// install step, which the client runs after asking, makes it current again.
TEST_F(TunnelService, AStartAnswersThatAnOlderServiceNeedsUpdating) {
  const auto versionFile = std::filesystem::path(serviceFolder()) / kVersionFile;
  std::string written;
  std::getline(std::ifstream(versionFile, std::ios::binary), written);
  EXPECT_EQ(written, kBuildVersion);
  EXPECT_EQ(installedService(), InstalledService::current);
  const auto path = std::filesystem::temp_directory_path() / "orvo_service_update_test.conf";
  const auto u8 = path.u8string();
  for (const char* older : {"0.0.1", ""}) {
    SCOPED_TRACE(std::string("version '") + older + "'");
    if (*older) {
      std::ofstream(versionFile, std::ios::binary | std::ios::trunc) << older << "\r\n";
    } else {
      std::filesystem::remove(versionFile);
    }
    EXPECT_EQ(installedService(), InstalledService::older);
    std::ofstream(path, std::ios::binary) << configText("203.0.113.7", 1080);
    const auto started = orvo_plugin::startFromFile(std::string(u8.begin(), u8.end()), 8s, orvo_plugin::helperPath(),
                                                    [](std::uint32_t) { return false; });
    EXPECT_EQ(started.reply, kNeedsUpdate);
    EXPECT_FALSE(started.helper);
  }
  std::filesystem::remove(path);
  ASSERT_EQ(runService(install(me())), kExitDone);
  EXPECT_EQ(installedService(), InstalledService::current);
  orvo_plugin::HelperProcess process;
  EXPECT_EQ(componentStart(configText("203.0.113.7", 1080), process).rfind(kAdapterRefusal, 0), 0u);
}

TEST_F(TunnelService, UninstallRemovesTheServiceAndItsFolder) {
  ASSERT_EQ(runService(L"--uninstall"), kExitDone);
  EXPECT_FALSE(serviceState().exists);
  EXPECT_EQ(installedService(), InstalledService::none);
  EXPECT_FALSE(std::filesystem::exists(serviceFolder()));
  orvo_plugin::HelperProcess process;
  EXPECT_EQ(process.start({}, configText("203.0.113.7", 1080), 8s), kNotInstalled);
  // Nothing left to remove is no failure.
  EXPECT_EQ(runService(L"--uninstall"), kExitDone);
  EXPECT_EQ(runService(L"--install"), kExitUsage);
  EXPECT_EQ(runService(install(L"S-1-nonsense")), kExitUsage);
  EXPECT_FALSE(serviceState().exists);
}

TEST_F(TunnelService, TheElevatedStepsInstallAndRemoveIt) {
  // Wine shows no administrator prompt: "runas" runs the step at once.
  EXPECT_EQ(orvo_plugin::installService(SERVICE_EXE, STANDIN_FOLDER), "OK");
  EXPECT_TRUE(serviceState().exists);
  orvo_plugin::HelperProcess process;
  EXPECT_EQ(componentStart(configText("203.0.113.7", 1080), process).rfind(kAdapterRefusal, 0), 0u);
  EXPECT_EQ(orvo_plugin::installService(SERVICE_EXE, std::string(STANDIN_FOLDER) + "\\missing"),
            std::string(kInstallFailed) + " (exit code 1)");
  EXPECT_EQ(orvo_plugin::uninstallService(SERVICE_EXE), "OK");
  EXPECT_FALSE(serviceState().exists);
  EXPECT_FALSE(std::filesystem::exists(serviceFolder()));
}

// Through the real loader, host and channel: the method the client's confirm dialog leads to.
TEST_F(TunnelService, TheChannelsInstallMethodRunsTheElevatedStep) {
  plugin_test::EventLoop loop;
  plugin_host::PluginHost host(loop.poster());
  ASSERT_EQ(host.loadPlugin(orvo_plugin::kPluginBaseName, orvo_plugin::kRegisterSymbol), "");
  plugin_host::MethodInvoker channel(host, orvo_plugin::kChannelName);
  // From the component's own folder: the service program and the wintun.dll the build puts
  // beside the program.
  ASSERT_TRUE(std::filesystem::exists(std::filesystem::path(widen(plugin_test::programDirectory())) / L"wintun.dll"));
  const auto installed = plugin_test::call(loop, channel, "installService");
  ASSERT_TRUE(installed.has_value());
  EXPECT_EQ(installed->value, plugin_host::Value("OK"));
  EXPECT_TRUE(serviceState().exists);
  EXPECT_TRUE(std::filesystem::exists(std::filesystem::path(serviceFolder()) / L"wintun.dll"));
  const auto removed = plugin_test::call(loop, channel, "uninstallService");
  ASSERT_TRUE(removed.has_value());
  EXPECT_EQ(removed->value, plugin_host::Value("OK"));
  EXPECT_FALSE(serviceState().exists);
}

}  // namespace
