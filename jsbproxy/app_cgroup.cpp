#include "app_cgroup.h"

#include <dirent.h>
#include <fcntl.h>
#include <linux/magic.h>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <functional>
#include <sstream>

namespace jsbproxy {
namespace {

// nftables resolves a cgroup's path here, so the cgroup must be reachable here too.
constexpr const char* kMount = "/sys/fs/cgroup";
constexpr const char* kName = "mirel-apps";

std::string readSmallFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::string text;
  std::getline(in, text, '\0');
  return text.size() > 65536 ? text.substr(0, 65536) : text;
}

// The unified hierarchy's line of /proc/<pid>/cgroup ("0::/path").
std::string cgroupOf(const std::string& pid) {
  std::istringstream lines(readSmallFile("/proc/" + pid + "/cgroup"));
  for (std::string line; std::getline(lines, line);) {
    if (line.rfind("0::", 0) == 0) return line.substr(3);
  }
  return {};
}

bool ownedByMe(const std::string& full) {
  struct stat info {};
  return lstat(full.c_str(), &info) == 0 && S_ISDIR(info.st_mode) && info.st_uid == getuid();
}

bool writePid(const std::string& cgroup, pid_t pid) {
  const int fd = open((std::string(kMount) + cgroup + "/cgroup.procs").c_str(), O_WRONLY | O_CLOEXEC);
  if (fd < 0) return false;
  const std::string text = std::to_string(pid) + "\n";
  const bool ok = write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size());
  close(fd);
  return ok;
}

std::string baseName(const std::string& path) {
  const auto slash = path.rfind('/');
  return slash == std::string::npos ? path : path.substr(slash + 1);
}

}  // namespace

bool isInstanceOf(const ProcessEntry& entry, const std::string& name) {
  if (name.empty()) return false;
  if (entry.exeName == name) return true;
  // A script runs as its interpreter; the kernel names it after the script's file, cut to 15 bytes.
  return !entry.comm.empty() && entry.comm == name.substr(0, 15);
}

std::vector<pid_t> listedProcesses(const std::vector<ProcessEntry>& processes, const std::set<std::string>& names) {
  std::map<pid_t, const ProcessEntry*> byPid;
  for (const auto& p : processes) byPid[p.pid] = &p;
  std::map<pid_t, bool> listed;
  // Walks up the parents (a loop or a missing parent ends the walk).
  std::function<bool(pid_t, int)> isListed = [&](pid_t pid, int depth) -> bool {
    if (const auto known = listed.find(pid); known != listed.end()) return known->second;
    const auto it = byPid.find(pid);
    if (it == byPid.end() || depth > 256) return false;
    bool yes = false;
    for (const auto& name : names) yes = yes || isInstanceOf(*it->second, name);
    if (!yes && it->second->parent != pid) yes = isListed(it->second->parent, depth + 1);
    listed[pid] = yes;
    return yes;
  };
  std::vector<pid_t> out;
  for (const auto& p : processes) {
    if (isListed(p.pid, 0)) out.push_back(p.pid);
  }
  return out;
}

namespace {
// One small /proc file, read with plain system calls (the scan reads thousands a second).
std::string readProcFile(const std::string& path) {
  char buffer[1024];
  const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return {};
  const ssize_t n = read(fd, buffer, sizeof(buffer));
  close(fd);
  return n > 0 ? std::string(buffer, static_cast<std::size_t>(n)) : std::string();
}
}  // namespace

std::vector<ProcessEntry> readProcesses(const std::string& procRoot, ScanCache* cache) {
  std::vector<ProcessEntry> out;
  DIR* dir = opendir(procRoot.c_str());
  if (!dir) return out;
  const uid_t me = getuid();
  std::map<pid_t, ScanCache::Known> seen;
  while (const dirent* e = readdir(dir)) {
    if (e->d_name[0] < '1' || e->d_name[0] > '9') continue;
    const std::string base = procRoot + "/" + e->d_name;
    struct stat info {};
    if (stat(base.c_str(), &info) != 0 || info.st_uid != me) continue;
    // "pid (comm) state ppid ... starttime ...": the name may hold blanks and parentheses, the
    // last ')' ends it; the start time is the 20th field after it.
    const std::string stat = readProcFile(base + "/stat");
    const auto open = stat.find('('), close = stat.rfind(')');
    if (open == std::string::npos || close == std::string::npos || close < open) continue;
    ProcessEntry entry;
    entry.pid = static_cast<pid_t>(std::atol(e->d_name));
    entry.comm = stat.substr(open + 1, close - open - 1);
    std::istringstream rest(stat.substr(close + 1));
    std::string field;
    rest >> field >> entry.parent;
    for (int i = 0; i < 17 && rest >> field; ++i) {
    }
    unsigned long long start = 0;
    rest >> start;
    const ScanCache::Known* before = nullptr;
    if (cache) {
      const auto it = cache->byPid.find(entry.pid);
      if (it != cache->byPid.end() && it->second.start == start && it->second.comm == entry.comm) before = &it->second;
    }
    if (before) {
      entry.exeName = before->exeName;
    } else {
      char link[4096];
      const ssize_t n = readlink((base + "/exe").c_str(), link, sizeof(link) - 1);
      if (n > 0) {
        std::string exe(link, static_cast<std::size_t>(n));
        // A program replaced on disk while it runs is shown as "<path> (deleted)".
        if (exe.size() > 10 && exe.compare(exe.size() - 10, 10, " (deleted)") == 0) exe.resize(exe.size() - 10);
        entry.exeName = baseName(exe);
      }
    }
    if (cache) seen[entry.pid] = {start, entry.comm, entry.exeName};
    out.push_back(std::move(entry));
  }
  closedir(dir);
  if (cache) cache->byPid = std::move(seen);  // ended processes are forgotten
  return out;
}

std::string AppCgroup::prepare() {
  if (prepared()) return {};
  struct statfs fs {};
  if (statfs(kMount, &fs) != 0 || fs.f_type != CGROUP2_SUPER_MAGIC) {
    return "this machine has no cgroup v2 at /sys/fs/cgroup, where nftables finds the programs' cgroup";
  }
  const std::string own = cgroupOf("self");
  if (own.empty() || own[0] != '/') return "this process is in no cgroup v2";
  // The topmost cgroup of this user's above the client's own: the delegated subtree's root.
  std::string root;
  for (std::string at = own; at.size() > 1 && ownedByMe(kMount + at); at = at.substr(0, at.rfind('/'))) {
    root = at;
    if (at.rfind('/') == 0) break;
  }
  if (root.empty()) {
    return "no cgroup v2 subtree of this user's own (the one systemd delegates to the user's session manager)";
  }
  const std::string path = root + "/" + kName;
  const std::string full = kMount + path;
  if (mkdir(full.c_str(), 0755) != 0 && errno != EEXIST) {
    return "cannot make the programs' cgroup " + path + ": " + std::strerror(errno);
  }
  if (!ownedByMe(full)) return "the programs' cgroup " + path + " is not this user's";
  ownCgroup_ = own;
  path_ = path;
  return {};
}

std::set<pid_t> AppCgroup::members() const {
  std::set<pid_t> out;
  std::istringstream lines(readSmallFile(kMount + path_ + "/cgroup.procs"));
  for (pid_t pid = 0; lines >> pid;) out.insert(pid);
  return out;
}

int AppCgroup::adopt(const std::set<std::string>& names) {
  if (!prepared() || names.empty()) return 0;
  const auto inside = members();
  int moved = 0;
  for (const pid_t pid : listedProcesses(readProcesses("/proc", &cache_), names)) {
    if (inside.count(pid)) continue;
    const std::string from = cgroupOf(std::to_string(pid));
    if (from.empty()) continue;  // it has ended
    if (writePid(path_, pid)) {
      cameFrom_[pid] = from;
      ++moved;
    }
  }
  return moved;
}

void AppCgroup::moveBack(pid_t pid) {
  const auto it = cameFrom_.find(pid);
  const bool back = it != cameFrom_.end() && it->second != path_ && writePid(it->second, pid);
  if (!back) (void)writePid(ownCgroup_, pid);
  if (it != cameFrom_.end()) cameFrom_.erase(it);
}

void AppCgroup::release(const std::string& name, const std::set<std::string>& stillListed) {
  if (!prepared()) return;
  const auto inside = members();
  if (name.empty()) {
    for (const pid_t pid : inside) moveBack(pid);
    cameFrom_.clear();
    return;
  }
  const auto processes = readProcesses("/proc", &cache_);
  const auto ofName = listedProcesses(processes, {name});
  const auto ofOthers = listedProcesses(processes, stillListed);
  const std::set<pid_t> keep(ofOthers.begin(), ofOthers.end());
  for (const pid_t pid : ofName) {
    if (inside.count(pid) && !keep.count(pid)) moveBack(pid);
  }
}

void AppCgroup::remove() {
  if (!prepared()) return;
  release({}, {});
  // Members that ended meanwhile leave the cgroup by themselves; a new one may still come from
  // a member's fork, so try a few times.
  for (int i = 0; i < 20 && rmdir((kMount + path_).c_str()) != 0 && errno == EBUSY; ++i) {
    release({}, {});
    usleep(50 * 1000);
  }
  path_.clear();
}

}  // namespace jsbproxy
