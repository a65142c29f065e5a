#include "mirel/platform/file_handle.h"

#include <windows.h>

#include <string>
#include <utility>

namespace mirel::platform {
namespace {
HANDLE native(void* h) { return static_cast<HANDLE>(h); }
}  // namespace

FileHandle::~FileHandle() { close(); }

FileHandle::FileHandle(FileHandle&& other) noexcept
    : handle_(std::exchange(other.handle_, nullptr)), locked_(std::exchange(other.locked_, false)) {}

FileHandle& FileHandle::operator=(FileHandle&& other) noexcept {
  if (this != &other) {
    close();
    handle_ = std::exchange(other.handle_, nullptr);
    locked_ = std::exchange(other.locked_, false);
  }
  return *this;
}

FileHandle::OpenResult FileHandle::openRegular(const std::filesystem::path& path) {
  close();
  // FILE_FLAG_OPEN_REPARSE_POINT opens a symbolic link or junction itself instead of what it
  // points to; it is then refused below without a byte read or written through it.
  HANDLE h = CreateFileW(path.c_str(), GENERIC_READ | GENERIC_WRITE,
                         FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr, OPEN_ALWAYS,
                         FILE_ATTRIBUTE_NORMAL | FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
  if (h == INVALID_HANDLE_VALUE) {
    // A folder cannot be opened this way; say what it is.
    const DWORD attributes = GetFileAttributesW(path.c_str());
    if (attributes != INVALID_FILE_ATTRIBUTES &&
        (attributes & (FILE_ATTRIBUTE_DIRECTORY | FILE_ATTRIBUTE_REPARSE_POINT)) != 0) {
      return OpenResult::notRegularFile;
    }
    return OpenResult::failed;
  }
  BY_HANDLE_FILE_INFORMATION info{};
  if (!GetFileInformationByHandle(h, &info)) {
    CloseHandle(h);
    return OpenResult::failed;
  }
  // A second name of the file (a hard link) may be another program's file: not ours to write.
  if (GetFileType(h) != FILE_TYPE_DISK ||
      (info.dwFileAttributes & (FILE_ATTRIBUTE_REPARSE_POINT | FILE_ATTRIBUTE_DIRECTORY)) != 0 ||
      info.nNumberOfLinks != 1) {
    CloseHandle(h);
    return OpenResult::notRegularFile;
  }
  handle_ = h;
  return OpenResult::opened;
}

bool FileHandle::open(const std::filesystem::path& path) { return openRegular(path) == OpenResult::opened; }

std::optional<std::filesystem::path> setAside(const std::filesystem::path& path) {
  for (int n = 1; n <= 100; ++n) {
    std::filesystem::path target = path;
    target += n == 1 ? std::wstring(L".damaged") : L".damaged-" + std::to_wstring(n);
    // Never over an entry set aside earlier: MoveFileExW without MOVEFILE_REPLACE_EXISTING
    // refuses that, and a name that is taken is skipped before it is even tried (a second
    // name of the same file would otherwise "move" onto the first without a trace).
    if (GetFileAttributesW(target.c_str()) != INVALID_FILE_ATTRIBUTES) continue;
    // Moves the entry itself: a link is renamed, not followed.
    if (MoveFileExW(path.c_str(), target.c_str(), 0)) {
      if (GetFileAttributesW(path.c_str()) != INVALID_FILE_ATTRIBUTES) return std::nullopt;
      return target;
    }
    const DWORD error = GetLastError();
    if (error != ERROR_ALREADY_EXISTS && error != ERROR_FILE_EXISTS) return std::nullopt;
  }
  return std::nullopt;
}

bool FileHandle::isOpen() const { return handle_ != nullptr; }

void FileHandle::close() {
  if (!handle_) return;
  unlock();
  CloseHandle(native(handle_));
  handle_ = nullptr;
}

bool FileHandle::tryLock() {
  if (!handle_) return false;
  if (locked_) return true;
  OVERLAPPED at{};
  if (!LockFileEx(native(handle_), LOCKFILE_EXCLUSIVE_LOCK | LOCKFILE_FAIL_IMMEDIATELY, 0, MAXDWORD,
                  MAXDWORD, &at)) {
    return false;
  }
  locked_ = true;
  return true;
}

void FileHandle::unlock() {
  if (!handle_ || !locked_) return;
  OVERLAPPED at{};
  UnlockFileEx(native(handle_), 0, MAXDWORD, MAXDWORD, &at);
  locked_ = false;
}

bool FileHandle::seekToStart() {
  LARGE_INTEGER zero{};
  return handle_ && SetFilePointerEx(native(handle_), zero, nullptr, FILE_BEGIN);
}

bool FileHandle::seekToEnd() {
  LARGE_INTEGER zero{};
  return handle_ && SetFilePointerEx(native(handle_), zero, nullptr, FILE_END);
}

bool FileHandle::write(std::string_view bytes) {
  if (!handle_) return false;
  while (!bytes.empty()) {
    const DWORD chunk = bytes.size() > 0x40000000u ? 0x40000000u : static_cast<DWORD>(bytes.size());
    DWORD written = 0;
    if (!WriteFile(native(handle_), bytes.data(), chunk, &written, nullptr) || written == 0) return false;
    bytes.remove_prefix(written);
  }
  return true;
}

bool FileHandle::truncate(std::uint64_t size) {
  if (!handle_) return false;
  LARGE_INTEGER at{};
  at.QuadPart = static_cast<LONGLONG>(size);
  return SetFilePointerEx(native(handle_), at, nullptr, FILE_BEGIN) && SetEndOfFile(native(handle_));
}

bool FileHandle::flush() { return handle_ && FlushFileBuffers(native(handle_)); }

std::optional<std::uint64_t> FileHandle::size() const {
  LARGE_INTEGER s{};
  if (!handle_ || !GetFileSizeEx(native(handle_), &s)) return std::nullopt;
  return static_cast<std::uint64_t>(s.QuadPart);
}

std::optional<std::string> FileHandle::readAll() {
  if (!seekToStart()) return std::nullopt;
  std::string out;
  char buf[16384];
  for (;;) {
    DWORD n = 0;
    if (!ReadFile(native(handle_), buf, sizeof buf, &n, nullptr)) return std::nullopt;
    if (n == 0) break;
    out.append(buf, n);
  }
  return out;
}

}  // namespace mirel::platform
