#pragma once
// The listed programs' cgroup v2: one of the user's own, made beside the client in the
// subtree that systemd delegates to the user's session manager, and the scan of /proc that
// puts each running instance of a listed program (and what it started) into it. Sockets the
// kernel makes for its members are marked by the helper and go into the tunnel.
#include <sys/types.h>

#include <map>
#include <set>
#include <string>
#include <vector>

namespace jsbproxy {

// One process as the scan sees it.
struct ProcessEntry {
  pid_t pid = 0;
  pid_t parent = 0;
  std::string exeName;  // last component of /proc/<pid>/exe ("" when unreadable)
  std::string comm;     // the kernel's name (at most 15 bytes; a script's own file name)
};

// Whether `entry` is an instance of a program named `name` (the file name the client gives:
// the last component of the program's path).
[[nodiscard]] bool isInstanceOf(const ProcessEntry& entry, const std::string& name);

// Processes to redirect: instances of a listed name and everything below them.
[[nodiscard]] std::vector<pid_t> listedProcesses(const std::vector<ProcessEntry>& processes,
                                                 const std::set<std::string>& names);

// What a scan remembers of each process, so the next one reads only its stat: the
// executable's name, by process id and start time (an id taken again is another process).
struct ScanCache {
  struct Known {
    unsigned long long start = 0;
    std::string comm, exeName;
  };
  std::map<pid_t, Known> byPid;
};

// The user's own processes, read from `procRoot` (normally /proc).
[[nodiscard]] std::vector<ProcessEntry> readProcesses(const std::string& procRoot = "/proc", ScanCache* cache = nullptr);

class AppCgroup {
 public:
  // Finds the user's delegated subtree and makes the cgroup there (or takes the one a former
  // run left). "" or why not.
  [[nodiscard]] std::string prepare();
  [[nodiscard]] bool prepared() const { return !path_.empty(); }
  // Relative to the cgroup2 root ("/a/b"), as the helper and nftables take it.
  [[nodiscard]] const std::string& path() const { return path_; }

  // Puts the listed processes that are not in it yet into the cgroup; answers how many moved.
  int adopt(const std::set<std::string>& names);
  // Takes out the members that are instances of `name` or below one, unless they belong to
  // another listed name as well; all members when `name` is empty.
  void release(const std::string& name, const std::set<std::string>& stillListed);
  // Takes out all members and removes the cgroup.
  void remove();

 private:
  [[nodiscard]] std::set<pid_t> members() const;
  void moveBack(pid_t pid);
  std::string path_;
  std::string ownCgroup_;                   // the client's, where members go back when theirs is gone
  std::map<pid_t, std::string> cameFrom_;  // a member's cgroup before it was moved
  ScanCache cache_;
};

}  // namespace jsbproxy
