// orvo_tunnel_service.exe: the Windows counterpart of the Linux helper. A service (LocalSystem,
// started on demand) that runs the tunnel engine for one unelevated user: the user who
// installed it, whose SID its service entry and its pipe name. It takes the configuration's
// text over the pipe (never a path: it opens no file for a caller), answers "OK" or why not,
// answers "ping" with "pong", stops the tunnel on "stop" or when its client goes away, and
// serves one client at a time.
//
//   orvo_tunnel_service.exe --install <source folder> [<user SID>]   (elevated)
//   orvo_tunnel_service.exe --uninstall                               (elevated)
//   orvo_tunnel_service.exe --service <user SID>                      (the service manager)
#include <winsock2.h>
#include <windows.h>
#include <aclapi.h>
#include <sddl.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "service_channel.h"
#include "win/win_tunnel.h"

namespace {

using namespace orvo_service;
using Clock = std::chrono::steady_clock;

// A client that connects and sends nothing holds the service's one session for this long.
constexpr std::chrono::seconds kConfigWait{10};

struct LocalFreeDeleter {
  void operator()(void* p) const { LocalFree(p); }
};
using LocalPtr = std::unique_ptr<void, LocalFreeDeleter>;
struct ServiceHandleDeleter {
  void operator()(SC_HANDLE h) const { CloseServiceHandle(h); }
};
using ServiceHandle = std::unique_ptr<std::remove_pointer_t<SC_HANDLE>, ServiceHandleDeleter>;
struct HandleDeleter {
  void operator()(HANDLE h) const {
    if (h && h != INVALID_HANDLE_VALUE) CloseHandle(h);
  }
};
using Handle = std::unique_ptr<void, HandleDeleter>;

void say(const std::string& text) { std::fprintf(stderr, "%s\n", text.c_str()); }

std::string lastError(const char* what) {
  const DWORD code = GetLastError();
  return std::string(what) + " (error " + std::to_string(code) + ")";
}

LocalPtr descriptorFrom(const std::wstring& sddl) {
  PSECURITY_DESCRIPTOR sd = nullptr;
  if (!ConvertStringSecurityDescriptorToSecurityDescriptorW(sddl.c_str(), SDDL_REVISION_1, &sd, nullptr)) return {};
  return LocalPtr(sd);
}

std::wstring ownPath() {
  std::wstring path(MAX_PATH, L'\0');
  for (;;) {
    const DWORD n = GetModuleFileNameW(nullptr, path.data(), static_cast<DWORD>(path.size()));
    if (n == 0) return {};
    if (n < path.size()) {
      path.resize(n);
      return path;
    }
    path.resize(path.size() * 2);
  }
}

// ---- the session: one client, one tunnel -------------------------------------------------

// The caller's token user, read while impersonating it (identification level is enough), must
// be the installed user's SID. The descriptor admits SYSTEM and Administrators too: they may
// open the pipe but are not served, as any other user.
bool callerIsInstalledUser(HANDLE pipe, PSID installed) {
  ULONG pid = 0;
  if (!GetNamedPipeClientProcessId(pipe, &pid) || pid == 0) return false;
  if (!ImpersonateNamedPipeClient(pipe)) return false;
  HANDLE token = nullptr;
  const bool opened = OpenThreadToken(GetCurrentThread(), TOKEN_QUERY, TRUE, &token);
  // Nothing else runs under the caller's identity: a failed revert would leave this thread
  // acting as the caller, so the process ends instead.
  if (!RevertToSelf()) ExitProcess(1);
  if (!opened) return false;
  Handle owner(token);
  DWORD size = 0;
  GetTokenInformation(token, TokenUser, nullptr, 0, &size);
  if (size == 0) return false;
  std::vector<unsigned char> buffer(size);
  if (!GetTokenInformation(token, TokenUser, buffer.data(), size, &size)) return false;
  return EqualSid(reinterpret_cast<TOKEN_USER*>(buffer.data())->User.Sid, installed) != FALSE;
}

void answer(Pipe& pipe, const std::string& line) { (void)pipe.write(line + "\n", std::chrono::seconds(2)); }

void runSession(Pipe& pipe, PSID installed, HANDLE stopping) {
  std::string pending, header;
  const auto deadline = Clock::now() + kConfigWait;
  // The header first: the caller is known once it has written to the pipe.
  if (pipe.readLine(pending, header, deadline, stopping, 16) != Pipe::Read::data) {
    answer(pipe, kNoConfiguration);
    return;
  }
  if (!callerIsInstalledUser(pipe.handle(), installed)) {
    answer(pipe, kOtherUser);
    return;
  }
  // Counted by hand: the header's digits may describe more than any integer holds.
  std::size_t size = header.empty() ? kMaxConfigBytes + 1 : 0;
  for (const char c : header) {
    if (c < '0' || c > '9' || size > kMaxConfigBytes) {
      size = kMaxConfigBytes + 1;
      break;
    }
    size = size * 10 + static_cast<std::size_t>(c - '0');
  }
  if (size > kMaxConfigBytes) {
    answer(pipe, kNoConfiguration);
    return;
  }
  while (pending.size() < size) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
    if (left.count() <= 0 || pipe.read(pending, left, stopping) != Pipe::Read::data) {
      answer(pipe, kNoConfiguration);
      return;
    }
  }
  const std::string text = pending.substr(0, size);
  pending.erase(0, size);

  // wintun.dll from this program's folder (admin-writable only) or System32.
  std::unique_ptr<orvo_engine::win::Tunnel> tunnel;
  // What the engine says goes to the system's debug output (a service has no console), one
  // line each; a debugger or DebugView shows it.
  const auto toDebugOutput = [](orvo_engine::LogLevel level, const std::string& text) {
    if (level == orvo_engine::LogLevel::debug) return;
    OutputDebugStringA(("orvo_tunnel_service: " + std::string(orvo_engine::levelName(level)) + ": " + text + "\n").c_str());
  };
  if (const std::string error = orvo_engine::win::startFromText(text, tunnel, L"wintun.dll", toDebugOutput);
      !error.empty()) {
    return answer(pipe, error);
  }
  answer(pipe, "OK");

  for (;;) {
    std::string line;
    const auto r = pipe.readLine(pending, line, Clock::now() + std::chrono::hours(24 * 365), stopping);
    if (r == Pipe::Read::woken) {
      tunnel->stop();
      answer(pipe, std::string("ended: ") + kServiceStopping);
      return;
    }
    if (r != Pipe::Read::data) break;  // the client is gone: the tunnel goes with it
    if (line == "ping") {
      answer(pipe, "pong");
    } else if (line == "stop") {
      break;
    }
  }
  tunnel->stop();
}

// Serves the pipe until `stopping` is signalled. A client that connects while another is
// served is told "another tunnel is running" and let go.
DWORD serve(const std::wstring& userSid, HANDLE stopping) {
  PSID installed = nullptr;
  if (!ConvertStringSidToSidW(userSid.c_str(), &installed)) return ERROR_INVALID_SID;
  LocalPtr installedOwner(installed);
  const LocalPtr sd = descriptorFrom(pipeSddl(userSid));
  if (!sd) return GetLastError();
  SECURITY_ATTRIBUTES sa{sizeof(sa), sd.get(), FALSE};
  Handle connected(CreateEventW(nullptr, TRUE, FALSE, nullptr));
  std::atomic<bool> busy{false};
  std::thread session;
  bool first = true;
  DWORD result = NO_ERROR;
  for (;;) {
    // The first instance must be new: a pipe of that name made by anyone else before the
    // service started is never served behind.
    HANDLE h = CreateNamedPipeW(kPipeName, PIPE_ACCESS_DUPLEX | FILE_FLAG_OVERLAPPED | (first ? FILE_FLAG_FIRST_PIPE_INSTANCE : 0),
                                PIPE_TYPE_BYTE | PIPE_READMODE_BYTE | PIPE_WAIT | PIPE_REJECT_REMOTE_CLIENTS,
                                PIPE_UNLIMITED_INSTANCES, 64 * 1024, 64 * 1024, 0, &sa);
    if (h == INVALID_HANDLE_VALUE) {
      if (first) {
        result = GetLastError();
        break;
      }
      if (WaitForSingleObject(stopping, 200) == WAIT_OBJECT_0) break;
      continue;
    }
    first = false;
    Pipe client(h);
    OVERLAPPED ov{};
    ov.hEvent = connected.get();
    ResetEvent(connected.get());
    bool isConnected = ConnectNamedPipe(h, &ov) != FALSE;
    if (!isConnected) {
      const DWORD e = GetLastError();
      if (e == ERROR_PIPE_CONNECTED) {
        isConnected = true;
      } else if (e == ERROR_IO_PENDING) {
        HANDLE waits[2] = {connected.get(), stopping};
        const DWORD r = WaitForMultipleObjects(2, waits, FALSE, INFINITE);
        if (r != WAIT_OBJECT_0) {
          CancelIoEx(h, &ov);
          DWORD n = 0;
          GetOverlappedResult(h, &ov, &n, TRUE);
          break;
        }
        DWORD n = 0;
        isConnected = GetOverlappedResult(h, &ov, &n, FALSE) != FALSE;
      }
    }
    if (!isConnected) continue;
    if (busy.load()) {
      answer(client, kBusy);
      continue;
    }
    if (session.joinable()) session.join();
    busy = true;
    session = std::thread([&busy, installed, stopping, pipe = std::move(client)]() mutable {
      try {
        runSession(pipe, installed, stopping);
      } catch (...) {
        // Out of memory while parsing: this client is let go, the service goes on.
      }
      // Free before the pipe closes: a client that saw it close is served next.
      busy = false;
      pipe.close();
    });
  }
  if (session.joinable()) session.join();
  return result;
}

// ---- the service entry ---------------------------------------------------------------------

SERVICE_STATUS_HANDLE gStatusHandle = nullptr;
SERVICE_STATUS gStatus{};
HANDLE gStopping = nullptr;
std::wstring gUserSid;

void report(DWORD state, DWORD exitCode = NO_ERROR) {
  gStatus.dwServiceType = SERVICE_WIN32_OWN_PROCESS;
  gStatus.dwCurrentState = state;
  gStatus.dwControlsAccepted = state == SERVICE_RUNNING ? SERVICE_ACCEPT_STOP | SERVICE_ACCEPT_SHUTDOWN : 0;
  gStatus.dwWin32ExitCode = exitCode;
  gStatus.dwWaitHint = state == SERVICE_RUNNING || state == SERVICE_STOPPED ? 0 : 10000;
  SetServiceStatus(gStatusHandle, &gStatus);
}

DWORD WINAPI control(DWORD code, DWORD, void*, void*) {
  switch (code) {
    case SERVICE_CONTROL_STOP:
    case SERVICE_CONTROL_SHUTDOWN:
      report(SERVICE_STOP_PENDING);
      SetEvent(gStopping);
      return NO_ERROR;
    case SERVICE_CONTROL_INTERROGATE:
      return NO_ERROR;
    default:
      return ERROR_CALL_NOT_IMPLEMENTED;
  }
}

void WINAPI serviceMain(DWORD, LPWSTR*) {
  gStatusHandle = RegisterServiceCtrlHandlerExW(kServiceName, &control, nullptr);
  if (!gStatusHandle) return;
  report(SERVICE_START_PENDING);
  gStopping = CreateEventW(nullptr, TRUE, FALSE, nullptr);
  if (!gStopping) {
    report(SERVICE_STOPPED, GetLastError());
    return;
  }
  report(SERVICE_RUNNING);
  const DWORD result = serve(gUserSid, gStopping);
  report(SERVICE_STOPPED, result);
}

// ---- install and uninstall (elevated) -------------------------------------------------------

// Stops the service and waits for its process to end, so that its files can be replaced.
bool stopAndWait(SC_HANDLE service) {
  SERVICE_STATUS_PROCESS status{};
  DWORD needed = 0;
  if (!QueryServiceStatusEx(service, SC_STATUS_PROCESS_INFO, reinterpret_cast<BYTE*>(&status), sizeof(status), &needed)) {
    return false;
  }
  const DWORD pid = status.dwProcessId;
  if (status.dwCurrentState != SERVICE_STOPPED) {
    SERVICE_STATUS plain{};
    ControlService(service, SERVICE_CONTROL_STOP, &plain);
    const auto deadline = Clock::now() + std::chrono::seconds(20);
    while (QueryServiceStatusEx(service, SC_STATUS_PROCESS_INFO, reinterpret_cast<BYTE*>(&status), sizeof(status),
                                &needed) &&
           status.dwCurrentState != SERVICE_STOPPED) {
      if (Clock::now() > deadline) return false;
      Sleep(50);
    }
  }
  if (pid != 0) {
    Handle process(OpenProcess(SYNCHRONIZE, FALSE, pid));
    if (process) WaitForSingleObject(process.get(), 10000);
  }
  return true;
}

// Sets `path`'s DACL: the given one, protected, or (nothing given) only what it inherits.
bool setDacl(const std::wstring& path, const std::wstring& sddl) {
  LocalPtr sd;
  PACL dacl = nullptr;
  ACL empty{};
  SECURITY_INFORMATION what = DACL_SECURITY_INFORMATION;
  if (!sddl.empty()) {
    sd = descriptorFrom(sddl);
    BOOL present = FALSE, defaulted = FALSE;
    if (!sd || !GetSecurityDescriptorDacl(sd.get(), &present, &dacl, &defaulted) || !present) return false;
    what |= PROTECTED_DACL_SECURITY_INFORMATION;
  } else {
    if (!InitializeAcl(&empty, sizeof(empty), ACL_REVISION)) return false;
    dacl = &empty;
    what |= UNPROTECTED_DACL_SECURITY_INFORMATION;
  }
  return SetNamedSecurityInfoW(const_cast<wchar_t*>(path.c_str()), SE_FILE_OBJECT, what, nullptr, nullptr, dacl,
                               nullptr) == ERROR_SUCCESS;
}

std::vector<std::wstring> serviceFiles() {
  std::vector<std::wstring> files{kServiceExe};
  for (const wchar_t* library : kEngineLibraries) files.emplace_back(library);
  return files;
}

// The version file, holding only what the folder hands down.
bool writeVersion(const std::wstring& path) {
  Handle file(CreateFileW(path.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr));
  if (file.get() == INVALID_HANDLE_VALUE) return false;
  const std::string text = std::string(kBuildVersion) + "\n";
  DWORD written = 0;
  if (!WriteFile(file.get(), text.data(), static_cast<DWORD>(text.size()), &written, nullptr) || written != text.size()) {
    return false;
  }
  file.reset();
  return setDacl(path, {});
}

int install(const std::wstring& source, std::wstring userSid) {
  if (userSid.empty()) userSid = currentUserSid();
  if (!isSidText(userSid)) {
    say("not a user SID");
    return kExitUsage;
  }
  const std::wstring folder = serviceFolder();
  const std::wstring self = ownPath();
  if (folder.empty() || self.empty()) {
    say("no program files folder");
    return kExitFailed;
  }
  // Everything to copy is there before anything is changed.
  for (const std::wstring& name : serviceFiles()) {
    if (name != kServiceExe && GetFileAttributesW((source + L"\\" + name).c_str()) == INVALID_FILE_ATTRIBUTES) {
      say("missing in the source folder: " + narrow(name));
      return kExitFailed;
    }
  }
  ServiceHandle manager(OpenSCManagerW(nullptr, nullptr, SC_MANAGER_CONNECT | SC_MANAGER_CREATE_SERVICE));
  if (!manager) {
    say(lastError("cannot open the service manager"));
    return kExitFailed;
  }
  // An upgrade: the running service lets go of its files first.
  if (ServiceHandle old(OpenServiceW(manager.get(), kServiceName, SERVICE_STOP | SERVICE_QUERY_STATUS)); old) {
    if (!stopAndWait(old.get())) {
      say("the running service does not stop");
      return kExitFailed;
    }
  }
  if (!CreateDirectoryW(folder.c_str(), nullptr) && GetLastError() != ERROR_ALREADY_EXISTS) {
    say(lastError("cannot create the service's folder"));
    return kExitFailed;
  }
  if (!setDacl(folder, folderSddl())) {
    say(lastError("cannot protect the service's folder"));
    return kExitFailed;
  }
  // Until the step has finished the folder says no version: a half-done upgrade is older.
  const std::wstring versionFile = folder + L"\\" + kVersionFile;
  if (!DeleteFileW(versionFile.c_str()) && GetLastError() != ERROR_FILE_NOT_FOUND) {
    say(lastError("cannot replace the service's version"));
    return kExitFailed;
  }
  for (const std::wstring& name : serviceFiles()) {
    const std::wstring from = name == kServiceExe ? self : source + L"\\" + name;
    const std::wstring to = folder + L"\\" + name;
    if (CompareStringOrdinal(from.c_str(), -1, to.c_str(), -1, TRUE) == CSTR_EQUAL) continue;
    if (!CopyFileW(from.c_str(), to.c_str(), FALSE)) {
      say(lastError(("cannot copy " + narrow(from)).c_str()));
      return kExitFailed;
    }
    // Whatever the source allowed, the copy holds only what the folder hands down.
    if (!setDacl(to, {})) {
      say(lastError(("cannot protect " + narrow(to)).c_str()));
      return kExitFailed;
    }
  }
  const std::wstring command = L"\"" + folder + L"\\" + kServiceExe + L"\" --service " + userSid;
  ServiceHandle service(CreateServiceW(manager.get(), kServiceName, kServiceDisplayName,
                                       SERVICE_CHANGE_CONFIG | WRITE_DAC | READ_CONTROL | SERVICE_QUERY_STATUS,
                                       SERVICE_WIN32_OWN_PROCESS, SERVICE_DEMAND_START, SERVICE_ERROR_NORMAL,
                                       command.c_str(), nullptr, nullptr, nullptr, nullptr, nullptr));
  if (!service && GetLastError() == ERROR_SERVICE_EXISTS) {
    service.reset(OpenServiceW(manager.get(), kServiceName, SERVICE_CHANGE_CONFIG | WRITE_DAC | READ_CONTROL));
    if (service && !ChangeServiceConfigW(service.get(), SERVICE_WIN32_OWN_PROCESS, SERVICE_DEMAND_START,
                                         SERVICE_ERROR_NORMAL, command.c_str(), nullptr, nullptr, nullptr,
                                         L"LocalSystem", nullptr, kServiceDisplayName)) {
      service.reset();
    }
  }
  if (!service) {
    say(lastError("cannot register the service"));
    return kExitFailed;
  }
  std::wstring description = L"Runs the tunnel of Mirel Manager's global mode for its user.";
  SERVICE_DESCRIPTIONW text{description.data()};
  ChangeServiceConfig2W(service.get(), SERVICE_CONFIG_DESCRIPTION, &text);
  // The user may start it (it serves only that user), not stop, change or remove it.
  const LocalPtr sd = descriptorFrom(serviceSddl(userSid));
  if (!sd || !SetServiceObjectSecurity(service.get(), DACL_SECURITY_INFORMATION, sd.get())) {
    say(lastError("cannot set who may start the service"));
    return kExitFailed;
  }
  if (!writeVersion(versionFile)) {
    say(lastError("cannot write the service's version"));
    return kExitFailed;
  }
  return kExitDone;
}

bool removeWithRetries(const std::wstring& path, bool folder) {
  for (int attempt = 0; attempt < 100; ++attempt) {
    if (folder ? RemoveDirectoryW(path.c_str()) : DeleteFileW(path.c_str())) return true;
    const DWORD e = GetLastError();
    if (e == ERROR_FILE_NOT_FOUND || e == ERROR_PATH_NOT_FOUND) return true;
    Sleep(50);
  }
  return false;
}

int uninstall() {
  ServiceHandle manager(OpenSCManagerW(nullptr, nullptr, SC_MANAGER_CONNECT));
  if (!manager) {
    say(lastError("cannot open the service manager"));
    return kExitFailed;
  }
  if (ServiceHandle service(OpenServiceW(manager.get(), kServiceName, SERVICE_STOP | SERVICE_QUERY_STATUS | DELETE));
      service) {
    if (!stopAndWait(service.get())) {
      say("the service does not stop");
      return kExitFailed;
    }
    if (!DeleteService(service.get()) && GetLastError() != ERROR_SERVICE_MARKED_FOR_DELETE) {
      say(lastError("cannot remove the service"));
      return kExitFailed;
    }
  } else if (GetLastError() != ERROR_SERVICE_DOES_NOT_EXIST) {
    say(lastError("cannot open the service"));
    return kExitFailed;
  }
  const std::wstring folder = serviceFolder();
  if (folder.empty()) return kExitDone;
  const std::wstring self = ownPath();
  bool removed = removeWithRetries(folder + L"\\" + kVersionFile, false);
  for (const std::wstring& name : serviceFiles()) {
    const std::wstring path = folder + L"\\" + name;
    if (CompareStringOrdinal(path.c_str(), -1, self.c_str(), -1, TRUE) == CSTR_EQUAL) {
      // Run from the folder itself: the running program goes at the next start of the system.
      MoveFileExW(path.c_str(), nullptr, MOVEFILE_DELAY_UNTIL_REBOOT);
      MoveFileExW(folder.c_str(), nullptr, MOVEFILE_DELAY_UNTIL_REBOOT);
      continue;
    }
    removed = removeWithRetries(path, false) && removed;
  }
  if (CompareStringOrdinal(self.substr(0, folder.size()).c_str(), -1, folder.c_str(), -1, TRUE) != CSTR_EQUAL) {
    removed = removeWithRetries(folder, true) && removed;
  }
  if (!removed) {
    say("the service's folder could not be removed");
    return kExitFailed;
  }
  return kExitDone;
}

}  // namespace

int main() {
  int argc = 0;
  LPWSTR* argv = CommandLineToArgvW(GetCommandLineW(), &argc);
  if (!argv) return kExitUsage;
  std::vector<std::wstring> args(argv + 1, argv + argc);
  LocalFree(argv);
  if (args.size() == 2 && args[0] == L"--service" && isSidText(args[1])) {
    gUserSid = args[1];
    SERVICE_TABLE_ENTRYW table[] = {{const_cast<LPWSTR>(kServiceName), &serviceMain}, {nullptr, nullptr}};
    return StartServiceCtrlDispatcherW(table) ? 0 : static_cast<int>(kExitFailed);
  }
  if ((args.size() == 2 || args.size() == 3) && args[0] == L"--install") {
    return install(args[1], args.size() == 3 ? args[2] : std::wstring());
  }
  if (args.size() == 1 && args[0] == L"--uninstall") return uninstall();
  say("usage: orvo_tunnel_service.exe --install <source folder> [<user SID>] | --uninstall "
      "(run by the service manager with --service <user SID>)");
  return kExitUsage;
}
