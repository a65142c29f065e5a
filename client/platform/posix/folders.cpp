/*
 * Settles where the user's documents and application data live. Both public functions build a path
 * from environment variables or user-dirs.dirs, fall back to a place under the home folder, and
 * hand the result to ensureFolder as the last step. An empty path comes back when a home folder is
 * needed and none is found.
 */
#include "mirel/platform/folders.h"

#include "common/ensure_folder.h"

#include <pwd.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <string>
#include <system_error>

namespace mirel::platform {
namespace {

using detail::ensureFolder;

std::filesystem::path homeFolder() {
  if (const char* home = std::getenv("HOME"); home && *home) return home;
  if (const passwd* pw = getpwuid(getuid()); pw && pw->pw_dir) return pw->pw_dir;
  return {};
}

std::filesystem::path configHome(const std::filesystem::path& home) {
  // A relative value is ignored, since it would make the folder depend on the working directory:
  // "cfg" gives home/.config.
  if (const char* xdg = std::getenv("XDG_CONFIG_HOME"); xdg && *xdg && xdg[0] == '/') return xdg;
  return home / ".config";
}

// XDG_DOCUMENTS_DIR from user-dirs.dirs: a quoted "$HOME/..." or absolute path.
std::filesystem::path documentsFromUserDirs(const std::filesystem::path& home) {
  std::ifstream in(configHome(home) / "user-dirs.dirs");
  std::string line;
  std::filesystem::path found;
  // There is no early exit, so the last assignment wins, and one of an unknown form clears what an
  // earlier line had set.
  while (std::getline(in, line)) {
    const std::string prefix = "XDG_DOCUMENTS_DIR=";
    const auto start = line.find_first_not_of(" \t");
    if (start == std::string::npos || line.compare(start, prefix.size(), prefix) != 0) continue;
    std::string value = line.substr(start + prefix.size());
    if (value.size() >= 2 && value.front() == '"' && value.back() == '"') {
      value = value.substr(1, value.size() - 2);
    }
    if (value.rfind("$HOME/", 0) == 0) {
      found = home / value.substr(6);
    } else if (!value.empty() && value.front() == '/') {
      found = value;
    } else {
      found.clear();  // "$HOME" alone means "no Documents folder" to xdg-user-dirs
    }
  }
  return found;
}

}  // namespace

std::filesystem::path documentsFolder() {
  const auto home = homeFolder();
  if (home.empty()) return {};
  auto folder = documentsFromUserDirs(home);
  // An absolute entry "/home/u" for the home /home/u names the home folder itself and counts as no
  // setting.
  if (folder.empty() || folder == home) folder = home / "Documents";
  return ensureFolder(folder);
}

std::filesystem::path applicationSupportFolder() {
  std::filesystem::path base = detail::dataRootForTests();
  if (base.empty()) {
    if (const char* xdg = std::getenv("XDG_DATA_HOME"); xdg && *xdg && xdg[0] == '/') {
      base = xdg;
    } else {
      const auto home = homeFolder();
      if (home.empty()) return {};
      base = home / ".local" / "share";
    }
  }
  return ensureFolder(base / "MirelManager");
}

}  // namespace mirel::platform
