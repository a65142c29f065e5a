// Process lookup from /proc. The executable name is the file name of /proc/PID/exe, as
// the Windows snapshot gives the image's file name; only when that link cannot be read
// (kernel threads, another user's processes without the right to look) does the short
// name in /proc/PID/comm stand in, which the kernel cuts to 15 bytes.
#include <dirent.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <charconv>
#include <sstream>

#include "orvo_process_plugin/helpers.h"
#include "proc_table.h"
#include "process_match.h"
#include "read_file.h"

namespace orvo_process_plugin::helpers {
namespace posix {
namespace {

std::optional<std::string> readSmallFile(const std::string& path) {
  // /proc/PID/stat and comm are a few hundred bytes at most.
  const auto bytes = readRegularFile(path, 64u << 10);
  if (!bytes) return std::nullopt;
  return std::string(bytes->begin(), bytes->end());
}

std::optional<std::int32_t> parsePid(std::string_view text) {
  std::int32_t value = 0;
  const auto* end = text.data() + text.size();
  auto [ptr, ec] = std::from_chars(text.data(), end, value);
  if (ec != std::errc{} || ptr != end || text.empty()) return std::nullopt;
  return value;
}

}  // namespace

std::optional<std::int32_t> parentFromStat(std::string_view stat) {
  const auto close = stat.rfind(')');
  if (close == std::string_view::npos || stat.find('(') > close) return std::nullopt;
  // After ") " come the state (one field) and then the parent id.
  std::string_view rest = stat.substr(close + 1);
  auto nextField = [&rest]() -> std::string_view {
    std::size_t b = 0;
    while (b < rest.size() && rest[b] == ' ') ++b;
    std::size_t e = b;
    while (e < rest.size() && rest[e] != ' ' && rest[e] != '\n') ++e;
    std::string_view field = rest.substr(b, e - b);
    rest = rest.substr(e);
    return field;
  };
  if (nextField().empty()) return std::nullopt;
  return parsePid(nextField());
}

std::string exeNameFromLink(std::string_view link) {
  constexpr std::string_view kDeleted = " (deleted)";
  if (link.size() > kDeleted.size() && link.substr(link.size() - kDeleted.size()) == kDeleted) {
    link.remove_suffix(kDeleted.size());
  }
  const auto slash = link.rfind('/');
  return std::string(slash == std::string_view::npos ? link : link.substr(slash + 1));
}

std::vector<ProcessEntry> readProcesses(const std::string& procRoot) {
  std::vector<ProcessEntry> entries;
  DIR* dir = opendir(procRoot.c_str());
  if (dir == nullptr) return entries;
  while (const dirent* d = readdir(dir)) {
    const auto pid = parsePid(d->d_name);
    if (!pid || *pid <= 0) continue;
    const std::string base = procRoot + "/" + d->d_name;
    const auto stat = readSmallFile(base + "/stat");
    if (!stat) continue;  // the process ended meanwhile
    const auto parent = parentFromStat(*stat);
    if (!parent) continue;
    ProcessEntry entry;
    entry.pid = *pid;
    entry.parentPid = *parent;
    char link[4096];
    const ssize_t n = readlink((base + "/exe").c_str(), link, sizeof(link));
    if (n > 0 && static_cast<std::size_t>(n) < sizeof(link)) {
      entry.exeName = exeNameFromLink(std::string_view(link, static_cast<std::size_t>(n)));
    } else if (auto comm = readSmallFile(base + "/comm")) {
      if (!comm->empty() && comm->back() == '\n') comm->pop_back();
      entry.exeName = std::move(*comm);
    }
    entries.push_back(std::move(entry));
  }
  closedir(dir);
  return entries;
}

}  // namespace posix

std::vector<std::vector<std::int32_t>> findProcessIdsOf(const std::vector<std::string>& names) {
  std::vector<ProcessRecord<std::string>> table;
  for (auto& e : posix::readProcesses()) table.push_back({e.pid, e.parentPid, std::move(e.exeName)});
  return matchProcesses(table, names);
}

}  // namespace orvo_process_plugin::helpers
