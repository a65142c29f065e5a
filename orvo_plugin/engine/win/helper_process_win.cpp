// The tunnel component's way to its tunnel on Windows: the tunnel service
// (orvo_tunnel_service.exe, LocalSystem, started on demand) runs the engine; this side starts
// the service when it is not running, talks to it over its pipe with the Linux helper's
// protocol, watches it with the same heartbeat and stops it the same way. The program itself
// stays unelevated (and an elevated one uses the service all the same).
#include "helper_process.h"

#include <winsock2.h>
#include <windows.h>
#include <objbase.h>
#include <shellapi.h>

#include <algorithm>
#include <vector>

#include "service_channel.h"
#include "win/win_tunnel.h"
#include "win/wintun_library.h"

namespace orvo_plugin {

using namespace orvo_service;
using Clock = std::chrono::steady_clock;

struct ServiceSession {
  Pipe pipe;
  std::string pending;  // bytes read after the last whole line
  HANDLE wake = CreateEventW(nullptr, TRUE, FALSE, nullptr);
  ~ServiceSession() {
    if (wake) CloseHandle(wake);
  }
};

bool isAddressOfThisMachine(std::uint32_t address) { return orvo_engine::win::isLocalAddress(address); }

namespace {

struct ServiceHandleDeleter {
  void operator()(SC_HANDLE h) const { CloseServiceHandle(h); }
};
using ServiceHandle = std::unique_ptr<std::remove_pointer_t<SC_HANDLE>, ServiceHandleDeleter>;

std::chrono::milliseconds left(Clock::time_point deadline) {
  return std::max(std::chrono::milliseconds(0),
                  std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()));
}

// The service running, started when it is not; its process ID (the pipe's server must be
// that process), or why not.
std::string runningService(Clock::time_point deadline, DWORD& pid) {
  ServiceHandle manager(OpenSCManagerW(nullptr, nullptr, SC_MANAGER_CONNECT));
  if (!manager) return kNotPermitted;
  ServiceHandle service(OpenServiceW(manager.get(), kServiceName, SERVICE_QUERY_STATUS | SERVICE_START));
  if (!service) return GetLastError() == ERROR_ACCESS_DENIED ? kNotPermitted : kNotInstalled;
  bool started = false;
  for (;;) {
    SERVICE_STATUS_PROCESS status{};
    DWORD needed = 0;
    if (!QueryServiceStatusEx(service.get(), SC_STATUS_PROCESS_INFO, reinterpret_cast<BYTE*>(&status), sizeof(status),
                              &needed)) {
      return kNotPermitted;
    }
    if (status.dwCurrentState == SERVICE_RUNNING && status.dwProcessId != 0) {
      pid = status.dwProcessId;
      return {};
    }
    if (status.dwCurrentState == SERVICE_STOPPED) {
      if (started) return kDidNotStart;  // it ended again at once
      if (!StartServiceW(service.get(), 0, nullptr)) {
        const DWORD e = GetLastError();
        if (e == ERROR_ACCESS_DENIED) return kNotPermitted;
        if (e != ERROR_SERVICE_ALREADY_RUNNING) return kDidNotStart;
      }
      started = true;
    }
    if (Clock::now() >= deadline) return kDidNotStart;
    Sleep(20);
  }
}

// The pipe, once the service has made it, identified by its server's process: anyone could
// make a pipe of that name while the service is not running, and would then be handed the
// line's user name and password.
std::string openPipe(Clock::time_point deadline, DWORD servicePid, Pipe& pipe) {
  for (;;) {
    HANDLE h = CreateFileW(kPipeName, GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING,
                           FILE_FLAG_OVERLAPPED | SECURITY_SQOS_PRESENT | SECURITY_IDENTIFICATION, nullptr);
    if (h != INVALID_HANDLE_VALUE) {
      ULONG server = 0;
      if (!GetNamedPipeServerProcessId(h, &server) || server != servicePid) {
        CloseHandle(h);
        return kImpostor;
      }
      pipe = Pipe(h);
      return {};
    }
    const DWORD e = GetLastError();
    if (e == ERROR_ACCESS_DENIED) return kNotPermitted;
    if (Clock::now() >= deadline) return kNoAnswer;
    if (e == ERROR_PIPE_BUSY) {
      WaitNamedPipeW(kPipeName, 100);
    } else {
      Sleep(20);  // the service is still making its pipe
    }
  }
}

std::wstring moduleFolder() {
  HMODULE self = nullptr;
  if (!GetModuleHandleExW(GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS | GET_MODULE_HANDLE_EX_FLAG_UNCHANGED_REFCOUNT,
                          reinterpret_cast<LPCWSTR>(&moduleFolder), &self)) {
    return {};
  }
  std::wstring path(MAX_PATH, L'\0');
  for (;;) {
    const DWORD n = GetModuleFileNameW(self, path.data(), static_cast<DWORD>(path.size()));
    if (n == 0) return {};
    if (n < path.size()) {
      path.resize(n);
      break;
    }
    path.resize(path.size() * 2);
  }
  const auto slash = path.find_last_of(L"\\/");
  return slash == std::wstring::npos ? std::wstring(L".") : path.substr(0, slash);
}

// Runs the service program elevated ("runas": the system's administrator prompt) and waits.
std::string runElevated(const std::wstring& exe, const std::wstring& parameters, const char* failed) {
  // The shell's verbs may need COM on the calling thread (the host's platform thread).
  const HRESULT com = CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED | COINIT_DISABLE_OLE1DDE);
  struct ComScope {
    bool owned;
    ~ComScope() {
      if (owned) CoUninitialize();
    }
  } comScope{SUCCEEDED(com)};
  SHELLEXECUTEINFOW info{};
  info.cbSize = sizeof(info);
  info.fMask = SEE_MASK_NOCLOSEPROCESS | SEE_MASK_FLAG_NO_UI | SEE_MASK_NOASYNC;
  info.lpVerb = L"runas";
  info.lpFile = exe.c_str();
  info.lpParameters = parameters.c_str();
  info.nShow = SW_HIDE;
  if (!ShellExecuteExW(&info)) {
    const DWORD e = GetLastError();
    if (e == ERROR_CANCELLED) return kPromptRefused;
    return std::string(failed) + ": " + orvo_engine::win::systemErrorText(e);
  }
  if (!info.hProcess) return std::string(failed) + ": the step did not run";
  const DWORD waited = WaitForSingleObject(info.hProcess, 120000);
  DWORD code = kExitFailed;
  if (waited != WAIT_OBJECT_0 || !GetExitCodeProcess(info.hProcess, &code)) code = kExitFailed;
  CloseHandle(info.hProcess);
  if (waited != WAIT_OBJECT_0) return std::string(failed) + ": the step did not end";
  return code == kExitDone ? "OK" : std::string(failed) + " (exit code " + std::to_string(code) + ")";
}

}  // namespace

std::string helperPath() { return narrow(moduleFolder() + L"\\" + kServiceExe); }

std::string installService(const std::string& serviceExe, const std::string& sourceFolder) {
  const std::wstring exe = serviceExe.empty() ? moduleFolder() + L"\\" + kServiceExe : widen(serviceExe);
  std::wstring source = sourceFolder.empty() ? moduleFolder() : widen(sourceFolder);
  // A trailing backslash would escape the closing quote of the argument.
  while (source.size() > 3 && (source.back() == L'\\' || source.back() == L'/')) source.pop_back();
  const std::wstring sid = currentUserSid();
  if (sid.empty()) return std::string(kInstallFailed) + ": this user's identity cannot be read";
  return runElevated(exe, L"--install \"" + source + L"\" " + sid, kInstallFailed);
}

std::string uninstallService(const std::string& serviceExe) {
  const std::wstring exe = serviceExe.empty() ? moduleFolder() + L"\\" + kServiceExe : widen(serviceExe);
  return runElevated(exe, L"--uninstall", kUninstallFailed);
}

std::string HelperProcess::start(const std::string&, const std::string& configText, std::chrono::milliseconds budget,
                                 const std::vector<std::string>&) {
  stop();
  ended_ = false;
  if (configText.size() > kMaxConfigBytes) return "bad configuration: the configuration is too large";
  const auto deadline = Clock::now() + budget;
  DWORD servicePid = 0;
  if (std::string why = runningService(deadline, servicePid); !why.empty()) return why;
  auto session = std::make_shared<ServiceSession>();
  if (std::string why = openPipe(deadline, servicePid, session->pipe); !why.empty()) return why;
  if (!session->pipe.write(std::to_string(configText.size()) + "\n" + configText, left(deadline))) {
    return kConnectionLost;
  }
  std::string line;
  const Pipe::Read r = session->pipe.readLine(session->pending, line, deadline);
  if (r == Pipe::Read::data && line == "OK") {
    service_ = std::move(session);
    pid_ = static_cast<pid_t>(servicePid);
    return line;
  }
  // Closing the pipe ends the session; the service removed whatever it had set up.
  if (r == Pipe::Read::data) return line.empty() ? std::string(kConnectionLost) : line;
  return r == Pipe::Read::timeout ? kNoAnswer : kConnectionLost;
}

void HelperProcess::stop() {
  stopWatching();
  if (!service_) return;
  auto& pipe = service_->pipe;
  if (!ended_.load()) (void)pipe.write("stop\n", std::chrono::seconds(2));
  // The service closes its end once the tunnel is down.
  const auto deadline = Clock::now() + std::chrono::seconds(10);
  std::string sink;
  while (pipe.valid() && Clock::now() < deadline && pipe.read(sink, left(deadline)) == Pipe::Read::data) sink.clear();
  service_.reset();
  pid_ = -1;
}

int HelperProcess::reap(std::chrono::milliseconds) {
  stop();
  return 0;
}

void HelperProcess::watch(std::function<void(const std::string&)> onEnd) {
  stopWatching();
  if (!service_ || !service_->wake) return;
  ResetEvent(service_->wake);
  watcher_ = std::thread([this, onEnd = std::move(onEnd)]() mutable { watchLoop(std::move(onEnd)); });
}

void HelperProcess::stopWatching() {
  if (!watcher_.joinable()) return;
  SetEvent(service_->wake);
  watcher_.join();
}

void HelperProcess::watchLoop(std::function<void(const std::string&)> onEnd) {
  // The service answers each "ping" with "pong"; its last line, when the tunnel ends by
  // itself or the service is stopped, says why ("ended: <why>").
  ServiceSession& s = *service_;
  auto lastHeard = Clock::now();
  auto nextPing = lastHeard + heartbeat_.interval;
  std::string endedWhy;
  bool stuck = false;
  for (;;) {
    const auto now = Clock::now();
    if (now - lastHeard >= heartbeat_.silence) {
      stuck = true;
      break;
    }
    if (now >= nextPing) {
      (void)s.pipe.write("ping\n", std::chrono::milliseconds(500));
      nextPing = now + heartbeat_.interval;
    }
    const auto until = std::min(nextPing, lastHeard + heartbeat_.silence);
    const auto wait = std::max(std::chrono::milliseconds(1), left(until));
    const Pipe::Read r = s.pipe.read(s.pending, wait, s.wake);
    if (r == Pipe::Read::woken) return;
    if (r == Pipe::Read::timeout) continue;
    if (r == Pipe::Read::ended) break;
    lastHeard = Clock::now();
    for (auto end = s.pending.find('\n'); end != std::string::npos; end = s.pending.find('\n')) {
      const std::string line = s.pending.substr(0, end);
      s.pending.erase(0, end + 1);
      if (line.rfind("ended: ", 0) == 0) endedWhy = line.substr(7);
    }
    if (s.pending.size() > 512) s.pending.clear();
  }
  // A service that stays silent is let go: closing the pipe stops its tunnel.
  if (stuck) s.pipe.close();
  ended_ = true;
  onEnd(stuck ? std::string(kStoppedAnswering) : !endedWhy.empty() ? endedWhy : std::string(kConnectionLost));
}

// The service removes what it set up whenever a session ends; nothing is left for this side.
std::string removeLeftovers(const std::string&) { return {}; }

}  // namespace orvo_plugin
