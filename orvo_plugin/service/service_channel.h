#pragma once
// What the tunnel service (orvo_tunnel_service.exe) and the tunnel component share on Windows:
// the service's names, its folder, the security descriptors of its pipe, folder and service
// entry, the replies either side gives, and overlapped pipe I/O with deadlines. The protocol
// on the pipe is the Linux helper's: "<size>\n" and the configuration's text, one line back
// ("OK" or why not), then "ping"/"pong", "stop", and "ended: <why>" when the tunnel ends by
// itself.
#include <windows.h>

#include <chrono>
#include <cstddef>
#include <string>

namespace orvo_service {

inline constexpr const wchar_t* kServiceName = L"MirelManagerTunnel";
inline constexpr const wchar_t* kServiceDisplayName = L"Mirel Manager Tunnel";
inline constexpr const wchar_t* kPipeName = L"\\\\.\\pipe\\MirelManagerTunnel";
inline constexpr const wchar_t* kFolderName = L"Mirel Manager Service";
inline constexpr const wchar_t* kServiceExe = L"orvo_tunnel_service.exe";
// The engine's libraries that go with the service into its folder.
inline constexpr const wchar_t* kEngineLibraries[] = {L"wintun.dll"};
// In the service's folder: the installed service's version, written by the install step once
// everything else is in place (the installer reads it too).
inline constexpr const wchar_t* kVersionFile = L"version.txt";
// This build's version: the service's own, and the component's it came with.
inline constexpr const char* kBuildVersion = ORVO_SERVICE_VERSION;

// The configuration's text is a few hundred bytes: the Linux helper's bound.
inline constexpr std::size_t kMaxConfigBytes = 64 * 1024;

// Replies of the component's start when the service cannot serve it.
inline constexpr const char* kNotInstalled = "global mode needs the system service installed";
inline constexpr const char* kNeedsUpdate = "global mode needs the system service updated";
inline constexpr const char* kNotPermitted = "the system service may not be used by this user";
inline constexpr const char* kDidNotStart = "the system service did not start";
inline constexpr const char* kNoAnswer = "the system service did not answer";
inline constexpr const char* kImpostor = "the system service's pipe is held by another program";
inline constexpr const char* kConnectionLost = "the connection to the system service was lost";
inline constexpr const char* kStoppedAnswering = "the system service stopped answering";
// The service's own refusals.
inline constexpr const char* kOtherUser = "the system service serves another user";
inline constexpr const char* kBusy = "another tunnel is running";
inline constexpr const char* kNoConfiguration = "the system service got no configuration";
inline constexpr const char* kServiceStopping = "the system service was stopped";
// Replies of the elevated install and uninstall steps.
inline constexpr const char* kPromptRefused = "the administrator prompt was refused";
inline constexpr const char* kInstallFailed = "the system service could not be installed";
inline constexpr const char* kUninstallFailed = "the system service could not be removed";

// Exit codes of `orvo_tunnel_service.exe --install` and `--uninstall`.
inline constexpr DWORD kExitDone = 0;
inline constexpr DWORD kExitFailed = 1;
inline constexpr DWORD kExitUsage = 2;

// SDDL of the pipe: SYSTEM and Administrators fully, the installing user read and write but
// not FILE_CREATE_PIPE_INSTANCE (no instance of its own behind the service's name); nothing
// inherited, nobody else.
[[nodiscard]] std::wstring pipeSddl(const std::wstring& userSid);
// SDDL of the service entry: the installing user may query and start it, not stop, change or
// delete it.
[[nodiscard]] std::wstring serviceSddl(const std::wstring& userSid);
// SDDL of the service's folder: only SYSTEM and Administrators write; users read and run.
[[nodiscard]] std::wstring folderSddl();

// The user SID of this process's token ("S-1-5-21-…"), or "" when it cannot be read.
[[nodiscard]] std::wstring currentUserSid();
// True when `sid` is a well-formed SID text.
[[nodiscard]] bool isSidText(const std::wstring& sid);
// %ProgramFiles%\Mirel Manager Service.
[[nodiscard]] std::wstring serviceFolder();

// The service as this build finds it: not registered, or registered with the version in its
// folder older than kBuildVersion (none there: from a build that wrote none, or a step that
// did not finish), or neither. A manager or service this user may not open counts as
// current: the start then says what is wrong.
enum class InstalledService { none, older, current };
[[nodiscard]] InstalledService installedService();

[[nodiscard]] std::string narrow(const std::wstring& text);
[[nodiscard]] std::wstring widen(const std::string& text);

// An overlapped pipe handle (client or server end) read and written with deadlines.
class Pipe {
 public:
  enum class Read { data, ended, timeout, woken };
  Pipe() = default;
  explicit Pipe(HANDLE handle);
  ~Pipe();
  Pipe(const Pipe&) = delete;
  Pipe& operator=(const Pipe&) = delete;
  Pipe(Pipe&& other) noexcept;
  Pipe& operator=(Pipe&& other) noexcept;

  [[nodiscard]] bool valid() const { return handle_ != INVALID_HANDLE_VALUE; }
  [[nodiscard]] HANDLE handle() const { return handle_; }
  void close();
  // All of `data` within `limit`; false when the other side is gone or too slow.
  [[nodiscard]] bool write(const std::string& data, std::chrono::milliseconds limit);
  // Some bytes (appended to `out`), or why none: the other side closed, the time ran out, or
  // `wake` (when given) was signalled.
  [[nodiscard]] Read read(std::string& out, std::chrono::milliseconds limit, HANDLE wake = nullptr);
  // One line (without its line feed, at most `maxLine` bytes kept) from `pending` and reads.
  [[nodiscard]] Read readLine(std::string& pending, std::string& line, std::chrono::steady_clock::time_point deadline,
                              HANDLE wake = nullptr, std::size_t maxLine = 512);

 private:
  HANDLE handle_ = INVALID_HANDLE_VALUE;
  HANDLE event_ = nullptr;
};

}  // namespace orvo_service
