#include "service_channel.h"

#include <sddl.h>
#include <shlobj.h>

#include <algorithm>
#include <memory>
#include <vector>

#include "service_version.h"

namespace orvo_service {

std::wstring pipeSddl(const std::wstring& userSid) {
  // 0x12019b: FILE_GENERIC_READ | FILE_GENERIC_WRITE without FILE_APPEND_DATA, which on a pipe
  // is FILE_CREATE_PIPE_INSTANCE.
  return L"D:P(A;;FA;;;SY)(A;;FA;;;BA)(A;;0x12019b;;;" + userSid + L")";
}

std::wstring serviceSddl(const std::wstring& userSid) {
  return L"D:(A;;CCLCSWRPWPDTLOCRRC;;;SY)(A;;CCDCLCSWRPWPDTLOCRSDRCWDWO;;;BA)(A;;CCLCSWRPLOCRRC;;;" + userSid + L")";
}

std::wstring folderSddl() {
  // 0x1200a9: read, list and execute.
  return L"D:PAI(A;OICI;FA;;;SY)(A;OICI;FA;;;BA)(A;OICI;0x1200a9;;;BU)";
}

std::wstring currentUserSid() {
  HANDLE token = nullptr;
  if (!OpenProcessToken(GetCurrentProcess(), TOKEN_QUERY, &token)) return {};
  std::unique_ptr<void, decltype(&CloseHandle)> owner(token, &CloseHandle);
  DWORD size = 0;
  GetTokenInformation(token, TokenUser, nullptr, 0, &size);
  if (size == 0) return {};
  std::vector<unsigned char> buffer(size);
  if (!GetTokenInformation(token, TokenUser, buffer.data(), size, &size)) return {};
  wchar_t* text = nullptr;
  if (!ConvertSidToStringSidW(reinterpret_cast<TOKEN_USER*>(buffer.data())->User.Sid, &text)) return {};
  std::wstring sid = text;
  LocalFree(text);
  return sid;
}

bool isSidText(const std::wstring& sid) {
  if (sid.rfind(L"S-1-", 0) != 0 || sid.size() > 184) return false;
  PSID parsed = nullptr;
  if (!ConvertStringSidToSidW(sid.c_str(), &parsed)) return false;
  LocalFree(parsed);
  return true;
}

std::wstring serviceFolder() {
  wchar_t* path = nullptr;
  std::wstring folder;
  if (SHGetKnownFolderPath(FOLDERID_ProgramFiles, 0, nullptr, &path) == S_OK) folder = path;
  CoTaskMemFree(path);
  if (folder.empty()) return {};
  return folder + L"\\" + kFolderName;
}

InstalledService installedService() {
  SC_HANDLE manager = OpenSCManagerW(nullptr, nullptr, SC_MANAGER_CONNECT);
  if (!manager) return InstalledService::current;
  SC_HANDLE service = OpenServiceW(manager, kServiceName, SERVICE_QUERY_STATUS);
  const DWORD error = service ? ERROR_SUCCESS : GetLastError();
  if (service) CloseServiceHandle(service);
  CloseServiceHandle(manager);
  if (error == ERROR_SERVICE_DOES_NOT_EXIST) return InstalledService::none;
  if (error != ERROR_SUCCESS) return InstalledService::current;
  const std::wstring folder = serviceFolder();
  std::string text;
  HANDLE file = folder.empty() ? INVALID_HANDLE_VALUE
                               : CreateFileW((folder + L"\\" + kVersionFile).c_str(), GENERIC_READ, FILE_SHARE_READ,
                                             nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (file != INVALID_HANDLE_VALUE) {
    // A version is a few bytes; more is not one.
    char buffer[64];
    DWORD n = 0;
    if (ReadFile(file, buffer, sizeof(buffer), &n, nullptr)) text.assign(buffer, n < sizeof(buffer) ? n : 0);
    CloseHandle(file);
  }
  return versionIsOlder(text, kBuildVersion) ? InstalledService::older : InstalledService::current;
}

std::string narrow(const std::wstring& text) {
  if (text.empty()) return {};
  const int size = WideCharToMultiByte(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), nullptr, 0, nullptr, nullptr);
  std::string out(static_cast<std::size_t>(size), '\0');
  WideCharToMultiByte(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), out.data(), size, nullptr, nullptr);
  return out;
}

std::wstring widen(const std::string& text) {
  if (text.empty()) return {};
  const int size = MultiByteToWideChar(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), nullptr, 0);
  std::wstring out(static_cast<std::size_t>(size), L'\0');
  MultiByteToWideChar(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), out.data(), size);
  return out;
}

Pipe::Pipe(HANDLE handle) : handle_(handle), event_(CreateEventW(nullptr, TRUE, FALSE, nullptr)) {}

Pipe::~Pipe() { close(); }

Pipe::Pipe(Pipe&& other) noexcept : handle_(other.handle_), event_(other.event_) {
  other.handle_ = INVALID_HANDLE_VALUE;
  other.event_ = nullptr;
}

Pipe& Pipe::operator=(Pipe&& other) noexcept {
  if (this != &other) {
    close();
    handle_ = other.handle_;
    event_ = other.event_;
    other.handle_ = INVALID_HANDLE_VALUE;
    other.event_ = nullptr;
  }
  return *this;
}

void Pipe::close() {
  if (handle_ != INVALID_HANDLE_VALUE) CloseHandle(handle_);
  if (event_) CloseHandle(event_);
  handle_ = INVALID_HANDLE_VALUE;
  event_ = nullptr;
}

namespace {

DWORD millis(std::chrono::milliseconds limit) {
  return limit.count() <= 0 ? 0 : static_cast<DWORD>(std::min<long long>(limit.count(), 0x7fffffff));
}

}  // namespace

bool Pipe::write(const std::string& data, std::chrono::milliseconds limit) {
  if (!valid() || !event_) return false;
  const auto deadline = std::chrono::steady_clock::now() + limit;
  std::size_t sent = 0;
  while (sent < data.size()) {
    OVERLAPPED ov{};
    ov.hEvent = event_;
    ResetEvent(event_);
    DWORD n = 0;
    const DWORD chunk = static_cast<DWORD>(std::min<std::size_t>(data.size() - sent, 64 * 1024));
    if (!WriteFile(handle_, data.data() + sent, chunk, nullptr, &ov)) {
      if (GetLastError() != ERROR_IO_PENDING) return false;
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
      if (WaitForSingleObject(event_, millis(left)) != WAIT_OBJECT_0) {
        CancelIoEx(handle_, &ov);
        GetOverlappedResult(handle_, &ov, &n, TRUE);
        return false;
      }
    }
    if (!GetOverlappedResult(handle_, &ov, &n, TRUE) || n == 0) return false;
    sent += n;
  }
  return true;
}

Pipe::Read Pipe::read(std::string& out, std::chrono::milliseconds limit, HANDLE wake) {
  if (!valid() || !event_) return Read::ended;
  char buffer[4096];
  OVERLAPPED ov{};
  ov.hEvent = event_;
  ResetEvent(event_);
  DWORD n = 0;
  if (!ReadFile(handle_, buffer, sizeof(buffer), nullptr, &ov)) {
    const DWORD error = GetLastError();
    if (error != ERROR_IO_PENDING) return Read::ended;
    HANDLE waits[2] = {event_, wake};
    const DWORD r = WaitForMultipleObjects(wake ? 2 : 1, waits, FALSE, millis(limit));
    if (r != WAIT_OBJECT_0) {
      CancelIoEx(handle_, &ov);
      // The read may have completed meanwhile: its bytes are not lost.
      if (GetOverlappedResult(handle_, &ov, &n, TRUE) && n > 0) {
        out.append(buffer, n);
        return Read::data;
      }
      if (r == WAIT_OBJECT_0 + 1) return Read::woken;
      return r == WAIT_TIMEOUT ? Read::timeout : Read::ended;
    }
  }
  if (!GetOverlappedResult(handle_, &ov, &n, TRUE)) return Read::ended;
  if (n == 0) return Read::ended;
  out.append(buffer, n);
  return Read::data;
}

Pipe::Read Pipe::readLine(std::string& pending, std::string& line, std::chrono::steady_clock::time_point deadline,
                          HANDLE wake, std::size_t maxLine) {
  for (;;) {
    const auto end = pending.find('\n');
    if (end != std::string::npos) {
      line = pending.substr(0, std::min(end, maxLine));
      pending.erase(0, end + 1);
      return Read::data;
    }
    // A line without its end that grows past the bound is not one of ours.
    if (pending.size() > maxLine + kMaxConfigBytes) return Read::ended;
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return Read::timeout;
    const Read r = read(pending, left, wake);
    if (r != Read::data) return r;
  }
}

}  // namespace orvo_service
