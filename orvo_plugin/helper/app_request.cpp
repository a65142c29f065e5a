/*
 * Checks a cgroup path named by the caller and loosens reverse-path filtering on a network device.
 * The path is first checked as text, then walked one directory at a time from the cgroup2 mount,
 * and the directory reached must belong to the real user. Its device and inode are recorded so
 * that stillTheSame() can later tell whether the path still leads to that directory.
 */
#include "app_request.h"

#include <fcntl.h>
#include <linux/magic.h>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <memory>
#include <vector>

namespace orvo_helper {
namespace {

constexpr const char* kCgroupMount = "/sys/fs/cgroup";
constexpr std::size_t kMaxPath = 1024;

class Fd {
 public:
  explicit Fd(int fd) : fd_(fd) {}
  ~Fd() {
    if (fd_ >= 0) close(fd_);
  }
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  [[nodiscard]] int get() const { return fd_; }

 private:
  int fd_;
};

// strchr also matches the terminating zero, so '\0' passes here; splitPlain() rules it out itself.
bool plainCharacter(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || std::strchr("._-@:+", c);
}

// Components of a plain absolute path, or nothing.
bool splitPlain(const std::string& path, std::vector<std::string>& parts) {
  if (path.empty() || path.size() > kMaxPath || path[0] != '/') return false;
  std::string part;
  // Runs one step past the end so the last component is closed like the others: "/a/b" gives "a"
  // and "b", while "/", "/a/" and "/a//b" fail on an empty part. On failure, parts may already
  // hold some components.
  for (std::size_t i = 1; i <= path.size(); ++i) {
    if (i == path.size() || path[i] == '/') {
      if (part.empty() || part == "." || part == "..") return false;
      parts.push_back(part);
      part.clear();
    } else if (plainCharacter(path[i]) && path[i] != '\0') {
      part.push_back(path[i]);
    } else {
      return false;
    }
  }
  return true;
}

bool onCgroup2(int fd) {
  struct statfs fs {};
  return fstatfs(fd, &fs) == 0 && fs.f_type == CGROUP2_SUPER_MAGIC;
}

}  // namespace

std::string checkCallersCgroup(const std::string& path, CheckedCgroup& checked) {
  std::vector<std::string> parts;
  if (!splitPlain(path, parts)) return "the programs' cgroup must be a plain path below the cgroup2 root";
  Fd root(open(kCgroupMount, O_PATH | O_DIRECTORY | O_CLOEXEC));
  if (root.get() < 0 || !onCgroup2(root.get())) {
    return "nftables finds cgroups under /sys/fs/cgroup, which holds no cgroup2 here";
  }
  int at = root.get();
  std::vector<std::unique_ptr<Fd>> held;
  for (const auto& part : parts) {
    // Opening relative to the directory already held, without following links, keeps each step
    // below the one just checked; a symbolic link fails here.
    const int next = openat(at, part.c_str(), O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (next < 0) return "the programs' cgroup " + path + " does not exist";
    // The holder owns the descriptor, while `at` merely borrows it for the next step and the final
    // checks.
    held.push_back(std::make_unique<Fd>(next));
    at = next;
    if (!onCgroup2(at)) return "the programs' cgroup " + path + " is not a cgroup";
  }
  struct stat info {}, procs {};
  if (fstat(at, &info) != 0 || fstatat(at, "cgroup.procs", &procs, AT_SYMLINK_NOFOLLOW) != 0) {
    return "the programs' cgroup " + path + " cannot be read";
  }
  // getuid() is the real user, which stays the invoking one even when the effective user differs.
  // Both the directory and its cgroup.procs must belong to that user.
  if (info.st_uid != getuid() || procs.st_uid != getuid()) {
    return "the programs' cgroup " + path + " is not the caller's own";
  }
  checked.path = path;
  checked.device = info.st_dev;
  checked.inode = info.st_ino;
  return {};
}

// A directory removed and recreated under the same name normally has another inode and is refused.
// lstat keeps a link in the last component from standing in for it.
bool stillTheSame(const CheckedCgroup& checked) {
  struct stat info {};
  const std::string full = std::string(kCgroupMount) + checked.path;
  return lstat(full.c_str(), &info) == 0 && S_ISDIR(info.st_mode) && info.st_dev == checked.device &&
         info.st_ino == checked.inode && info.st_uid == getuid();
}

// The value 2 is loose mode. The kernel applies the larger of the "all" and per-device settings,
// so 2 here prevails over a strict 1 there.
std::string loosenDeviceFilter(const std::string& device) {
  const std::string file = "/proc/sys/net/ipv4/conf/" + device + "/rp_filter";
  Fd fd(open(file.c_str(), O_WRONLY | O_CLOEXEC));
  if (fd.get() < 0 || write(fd.get(), "2\n", 2) != 2) {
    return "cannot set loose reverse-path filtering on the tunnel's device: " + std::string(std::strerror(errno));
  }
  return {};
}

}  // namespace orvo_helper
