#include "mirel/platform/autostart.h"

#include <fcntl.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <optional>
#include <random>
#include <system_error>

namespace mirel::platform {
namespace {

namespace fs = std::filesystem;

// Larger files are not an entry this client wrote.
constexpr off_t kMaxEntrySize = 64 * 1024;

// A relative XDG_CONFIG_HOME is ignored, as the XDG rules ask. Without HOME the password database
// gives the home folder; empty means there is no place for an entry.
fs::path autostartFolder() {
  if (const char* xdg = std::getenv("XDG_CONFIG_HOME"); xdg && *xdg && xdg[0] == '/') {
    return fs::path(xdg) / "autostart";
  }
  const char* home = std::getenv("HOME");
  std::string base = home && *home ? home : "";
  if (base.empty()) {
    if (const passwd* pw = getpwuid(getuid()); pw && pw->pw_dir) base = pw->pw_dir;
  }
  if (base.empty()) return {};
  return fs::path(base) / ".config" / "autostart";
}

// The name becomes both a file name and a Name= line: a slash would lead out of the folder and a
// newline would start another line in the entry. The cast keeps bytes from 0x80 up, as in UTF-8,
// from comparing as negative and being refused.
bool validName(const std::string& name) {
  if (name.empty() || name == "." || name == "..") return false;
  for (const char c : name) {
    if (c == '/' || static_cast<unsigned char>(c) < 0x20 || c == 0x7f) return false;
  }
  return true;
}

fs::path entryPath(const std::string& name) {
  const auto folder = autostartFolder();
  if (folder.empty()) return {};
  return folder / (name + ".desktop");
}

std::string entryText(const std::string& name, const std::string& exec) {
  return "[Desktop Entry]\nType=Application\nName=" + name + "\nExec=" + exec +
         "\nTerminal=false\nX-GNOME-Autostart-enabled=true\n";
}

enum class Read { missing, content, foreign };

// The entry's text, read without following a link; anything but a small regular file is
// somebody else's.
Read readEntry(const fs::path& path, std::string& out) {
  // O_NONBLOCK keeps a FIFO without a writer from blocking the open; the regular-file test below
  // then turns it away.
  const int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) {
    if (errno == ENOENT) return Read::missing;
    return Read::foreign;  // a link (ELOOP) or something we may not read
  }
  struct stat st {};
  // Asked of the open descriptor, not the path, so the file that is checked is the one that is
  // read.
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || st.st_size > kMaxEntrySize) {
    ::close(fd);
    return Read::foreign;
  }
  out.clear();
  char buf[4096];
  for (;;) {
    const ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      ::close(fd);
      return Read::foreign;
    }
    if (n == 0) break;
    out.append(buf, static_cast<size_t>(n));
    // The file may grow after fstat; this bounds what is kept in memory.
    if (out.size() > static_cast<size_t>(kMaxEntrySize)) break;
  }
  ::close(fd);
  return Read::content;
}

// Ours: the entry's Exec line (in its [Desktop Entry] group) starts exactly our program.
bool startsProgram(const std::string& text, const std::string& exec) {
  bool inMain = false;
  size_t pos = 0;
  // With <= a text ending in a newline gets one last empty line, which is harmless: for "a\n" pos
  // goes 0, 2, 3 and the loop ends.
  while (pos <= text.size()) {
    size_t end = text.find('\n', pos);
    if (end == std::string::npos) end = text.size();
    std::string line = text.substr(pos, end - pos);
    pos = end + 1;
    if (!line.empty() && line.back() == '\r') line.pop_back();
    if (!line.empty() && line.front() == '[') {
      // Other groups, such as desktop actions, may have Exec lines of their own; those don't
      // count.
      inMain = line == "[Desktop Entry]";
      continue;
    }
    if (!inMain) continue;
    const auto eq = line.find('=');
    if (eq == std::string::npos) continue;
    std::string key = line.substr(0, eq);
    while (!key.empty() && key.back() == ' ') key.pop_back();
    if (key != "Exec") continue;
    std::string value = line.substr(eq + 1);
    const auto first = value.find_first_not_of(' ');
    value = first == std::string::npos ? std::string() : value.substr(first);
    // The first Exec line in the group decides, and it must match to the last character: the same
    // program with an added argument is not ours.
    return value == exec;
  }
  return false;
}

bool writeAll(int fd, const std::string& data) {
  size_t done = 0;
  while (done < data.size()) {
    // write may take only part of the data, so the loop goes on from what was taken.
    const ssize_t n = ::write(fd, data.data() + done, data.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    done += static_cast<size_t>(n);
  }
  return true;
}

// Writes a fresh file beside the entry, then renames it over: a reader sees the old entry
// or the whole new one, never half of it.
bool writeAtomically(const fs::path& path, const std::string& text) {
  std::error_code ec;
  fs::create_directories(path.parent_path(), ec);
  if (!fs::is_directory(path.parent_path(), ec)) return false;
  std::random_device rd;
  // The temporary file sits in the same folder because rename can't cross file systems. O_EXCL
  // below makes a name that is already taken a failure instead of writing into that file.
  const fs::path temp = path.parent_path() / ("." + path.filename().string() + "." + std::to_string(rd()) + ".tmp");
  const int fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644);
  if (fd < 0) return false;
  // Synced before the rename, so the entry's name does not move to data still waiting to be
  // written.
  const bool ok = writeAll(fd, text) && ::fsync(fd) == 0;
  ::close(fd);
  if (!ok || ::rename(temp.c_str(), path.c_str()) != 0) {
    ::unlink(temp.c_str());
    return false;
  }
  return true;
}

}  // namespace

std::string desktopExecValue(const fs::path& program) {
  const std::string raw = program.string();
  if (raw.empty()) return {};
  // Inside the quoted argument: ", `, $ and \ take a backslash. The value as a whole is a
  // string, so each backslash is then doubled; % is the field-code escape and is doubled.
  std::string quoted = "\"";
  // For example /opt/a$b% becomes "/opt/a\\$b%%", with the outer quotes part of the value. A
  // control character gives up on the whole path, since a newline would end the Exec line early.
  for (const char c : raw) {
    const auto u = static_cast<unsigned char>(c);
    if (u < 0x20 || u == 0x7f) return {};
    switch (c) {
      case '"': quoted += "\\\\\""; break;
      case '`': quoted += "\\\\`"; break;
      case '$': quoted += "\\\\$"; break;
      case '\\': quoted += "\\\\\\\\"; break;
      case '%': quoted += "%%"; break;
      default: quoted += c;
    }
  }
  quoted += '"';
  return quoted;
}

// A bad name or no folder reads as off, the same as no entry; the two functions below test for
// both beforehand so that they can report failed.
AutostartState autostartState(const std::string& name, const fs::path& program) {
  const auto path = validName(name) ? entryPath(name) : fs::path();
  const auto exec = desktopExecValue(program);
  if (path.empty()) return AutostartState::off;
  std::string text;
  switch (readEntry(path, text)) {
    case Read::missing: return AutostartState::off;
    case Read::foreign: return AutostartState::foreign;
    case Read::content: break;
  }
  // An empty exec must not reach the comparison, or an entry with a blank Exec line would pass as
  // ours.
  return !exec.empty() && startsProgram(text, exec) ? AutostartState::on : AutostartState::foreign;
}

AutostartResult enableAutostart(const std::string& name, const fs::path& program) {
  const auto exec = desktopExecValue(program);
  if (!validName(name) || exec.empty() || !program.is_absolute()) return AutostartResult::failed;
  const auto path = entryPath(name);
  if (path.empty()) return AutostartResult::failed;
  if (autostartState(name, program) == AutostartState::on) return AutostartResult::done;
  // An entry under our name that starts something else is an older installation's (or a
  // moved program's): the user asks for this program to start, so ours replaces it. The
  // rename replaces a link itself, never the file it points to.
  return writeAtomically(path, entryText(name, exec)) ? AutostartResult::done : AutostartResult::failed;
}

AutostartResult disableAutostart(const std::string& name, const fs::path& program) {
  if (!validName(name)) return AutostartResult::failed;
  const auto path = entryPath(name);
  if (path.empty()) return AutostartResult::failed;
  switch (autostartState(name, program)) {
    case AutostartState::off: return AutostartResult::done;
    case AutostartState::foreign: return AutostartResult::foreign;
    case AutostartState::on: break;
  }
  // An entry that vanished since the check is gone all the same, so ENOENT counts as done.
  return ::unlink(path.c_str()) == 0 || errno == ENOENT ? AutostartResult::done : AutostartResult::failed;
}

}  // namespace mirel::platform
