// libJSBProxy64: per-application mode on Linux. The listed programs' processes (and what they
// start) are kept in a cgroup v2 of the user's own; the privileged helper, started in
// per-application mode for that cgroup, marks their sockets with nftables and routes the mark
// into its tunnel, with the line, the fake-address DNS and the rules of global mode.
// Everything else keeps the machine's network. Entry points and calling convention are those
// the per-process plugin binds.
#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstdio>
#include <mutex>
#include <set>
#include <sstream>
#include <string>
#include <thread>

#include "app_cgroup.h"
#include "helper_process.h"
#include "socks5_check.h"

#define JSB_EXPORT extern "C" __attribute__((visibility("default")))

extern char** environ;

namespace {

using namespace std::chrono_literals;

constexpr auto kCheckBudget = std::chrono::seconds(5);
constexpr auto kStartBudget = std::chrono::seconds(15);
constexpr auto kScanInterval = std::chrono::milliseconds(1000);

struct Line {
  std::string host, user, password;
  int port = 0;
  bool operator==(const Line&) const = default;
};

struct State {
  std::mutex mutex;
  std::string lastError;
  std::string checkText;  // owned here; callers copy it and never free it
  jsbproxy::AppCgroup cgroup;
  orvo_plugin::HelperProcess helper;
  Line line;
  std::set<std::string> names;
  bool udp = true;
  // The scan of new instances, about once a second while programs are listed.
  std::thread scanner;
  std::condition_variable wake;
  bool scanning = false;
};

State& state() {
  static State* s = new State;  // never destroyed: a scan may still run while the process exits
  return *s;
}

// Every refusal says why, once: on standard error and through JSBLastError.
std::int32_t refuse(State& s, const std::string& why) {
  s.lastError = why;
  std::fprintf(stderr, "JSBProxy64: %s\n", why.c_str());
  return 0;
}

// `orvo_tunnel_helper <arguments>`, waited for: "" when it exited with 0, else what it wrote.
std::string runHelper(const std::vector<std::string>& arguments) {
  const std::string program = orvo_plugin::helperPath();
  int out[2];
  if (pipe2(out, O_CLOEXEC) != 0) return "cannot run the tunnel helper";
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, out[1], 2);
  std::vector<const char*> argv{program.c_str()};
  for (const auto& a : arguments) argv.push_back(a.c_str());
  argv.push_back(nullptr);
  pid_t pid = -1;
  const int spawned = posix_spawn(&pid, program.c_str(), &actions, nullptr, const_cast<char**>(argv.data()), environ);
  posix_spawn_file_actions_destroy(&actions);
  close(out[1]);
  if (spawned != 0) {
    close(out[0]);
    return spawned == EACCES || spawned == EPERM ? "the tunnel helper may not be run by this user"
                                                 : "the tunnel helper is missing";
  }
  std::string text;
  char buffer[512];
  for (ssize_t n; (n = read(out[0], buffer, sizeof(buffer))) > 0 && text.size() < 4096;) {
    text.append(buffer, static_cast<std::size_t>(n));
  }
  close(out[0]);
  int status = 0;
  while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  if (WIFEXITED(status) && WEXITSTATUS(status) == 0) return {};
  while (!text.empty() && text.back() == '\n') text.pop_back();
  return text.empty() ? "the tunnel helper failed" : text;
}

// A value goes into one field of the tunnel file: no separator of the file may be in it.
bool fitsTheFile(const std::string& value) { return value.find_first_of(",\n\r") == std::string::npos; }

std::string tunnelFile(const Line& line, const std::string& dnsIp) {
  std::ostringstream f;
  f << "[General]\nloglevel = error\nalways-fake-ip = *\n"
    << "dns-server=" << (dnsIp.empty() ? std::string("8.8.8.8,1.1.1.1") : dnsIp) << "\n"
    << "tun = Mirel Manager,10.0.0.1,255.255.255.252,10.0.0.2,1400\n"
    << "[Proxy]\nDirect = direct\n"
    << "Line = socks," << line.host << "," << line.port << ",username = " << line.user
    << ",password = " << line.password << ",udp-over-tcp = false\n"
    << "[Rule]\nFINAL, Line\n";
  return f.str();
}

void scanLoop() {
  State& s = state();
  std::unique_lock lock(s.mutex);
  while (s.scanning) {
    (void)s.cgroup.adopt(s.names);
    s.wake.wait_for(lock, kScanInterval, [&] { return !s.scanning; });
  }
}

void stopScanning(State& s, std::unique_lock<std::mutex>& lock) {
  if (!s.scanner.joinable()) return;
  s.scanning = false;
  s.wake.notify_all();
  lock.unlock();
  s.scanner.join();
  lock.lock();
}

// Takes everything down: members back to their cgroups, the helper (and with it the marks,
// rules and device) ended, the cgroup removed.
void takeDown(State& s, std::unique_lock<std::mutex>& lock) {
  stopScanning(s, lock);
  s.names.clear();
  s.cgroup.release({}, {});
  s.helper.stop();
  s.cgroup.remove();
  s.line = {};
}

}  // namespace

// The reason of the last refusal (valid until the next call).
JSB_EXPORT const char* JSBLastError() {
  static std::string copy;
  State& s = state();
  std::lock_guard lock(s.mutex);
  copy = s.lastError;
  return copy.c_str();
}

JSB_EXPORT std::int32_t InitData(std::int32_t, std::int32_t, std::int32_t) {
  State& s = state();
  std::lock_guard lock(s.mutex);
  s.lastError.clear();
  if (const auto why = s.cgroup.prepare(); !why.empty()) return refuse(s, why);
  // The helper tries the marks for real (the kernel checks them) without committing anything.
  if (const auto why = runHelper({"--check-apps", s.cgroup.path()}); !why.empty()) return refuse(s, why);
  return 1;
}

JSB_EXPORT std::int32_t CheckSocks5(const char* host, std::int32_t port, const char* user, const char* pwd,
                                    const char** out) {
  const auto outcome = socks5::checkSocks5(host ? host : "", port, user ? user : "", pwd ? pwd : "", kCheckBudget);
  State& s = state();
  std::lock_guard lock(s.mutex);
  if (!outcome.passed) return refuse(s, outcome.text);
  s.checkText = outcome.text;
  if (out) *out = s.checkText.c_str();
  return 1;
}

JSB_EXPORT std::int32_t SetProxyInfo(std::int32_t, std::int32_t, const char* dnsIp, std::int32_t, const char* pNames,
                                     std::int32_t, const char* host, std::int32_t port, const char* user,
                                     const char* pwd, const char*) {
  State& s = state();
  std::unique_lock lock(s.mutex);
  s.lastError.clear();
  const Line line{host ? host : "", user ? user : "", pwd ? pwd : "", port};
  const std::string dns = dnsIp ? dnsIp : "";
  if (line.host.empty() || port <= 0 || port > 65535) return refuse(s, "no line given");
  if (!fitsTheFile(line.host) || !fitsTheFile(line.user) || !fitsTheFile(line.password) || !fitsTheFile(dns)) {
    return refuse(s, "the line's address, user name or password holds a comma or a line break");
  }
  std::set<std::string> added;
  std::istringstream list(pNames ? pNames : "");
  for (std::string name; std::getline(list, name, ',');) {
    if (!name.empty()) added.insert(name);
  }
  if (added.empty()) return refuse(s, "no program named");
  if (const auto why = s.cgroup.prepare(); !why.empty()) return refuse(s, why);
  // Another line: the tunnel is started again for it, the programs stay in their cgroup.
  if (s.helper.running() && !(s.line == line)) s.helper.stop();
  if (!s.helper.running()) {
    const std::string answer =
        s.helper.start(orvo_plugin::helperPath(), tunnelFile(line, dns), kStartBudget, {"--apps", s.cgroup.path()});
    if (answer != "OK") return refuse(s, answer);
    s.line = line;
    if (!s.udp) (void)s.helper.sendLine("udp off");
  }
  s.names.insert(added.begin(), added.end());
  // Instances running now are in before the answer; later ones within about a second.
  (void)s.cgroup.adopt(s.names);
  if (!s.scanner.joinable()) {
    s.scanning = true;
    s.scanner = std::thread(scanLoop);
  }
  return 1;
}

JSB_EXPORT std::int32_t StopProxy(std::int32_t, const char* p) {
  State& s = state();
  std::unique_lock lock(s.mutex);
  const std::string name = p ? p : "";
  if (name == "0") {
    takeDown(s, lock);
    return 1;
  }
  if (!s.names.erase(name)) return 1;  // not listed: nothing to undo
  s.cgroup.release(name, s.names);
  return 1;
}

JSB_EXPORT std::int32_t CleanData() {
  State& s = state();
  std::unique_lock lock(s.mutex);
  takeDown(s, lock);
  s.udp = true;
  s.lastError.clear();
  return 1;
}

JSB_EXPORT void UDPProxyDataSwitch(bool on) {
  State& s = state();
  std::lock_guard lock(s.mutex);
  s.udp = on;
  if (s.helper.running()) (void)s.helper.sendLine(on ? "udp on" : "udp off");
}

JSB_EXPORT std::int32_t IsProxyState() {
  State& s = state();
  std::lock_guard lock(s.mutex);
  return s.helper.running() ? 1 : 0;
}

JSB_EXPORT std::int32_t IsProcessRunning(const char* name) {
  const std::string wanted = name ? name : "";
  for (const auto& p : jsbproxy::readProcesses()) {
    if (jsbproxy::isInstanceOf(p, wanted)) return 1;
  }
  return 0;
}

// Removes what a killed tunnel left (its rules hold the listed programs' traffic back).
JSB_EXPORT std::int32_t RepairNet() {
  State& s = state();
  std::lock_guard lock(s.mutex);
  if (s.helper.running()) return 1;
  const auto why = runHelper({"--remove-leftovers"});
  return why.empty() ? 1 : refuse(s, why);
}

// Rules by address section, port section, pass-only and proxy-only lists, unfiltered
// addresses, per-process byte counts and ICMP redirection are not offered: each answers 0.
JSB_EXPORT std::int32_t AddIPSectionRule(bool, std::int32_t, const char*, const char*) { return 0; }
JSB_EXPORT std::int32_t AddPortSectionRule(bool, std::int32_t, const char*, const char*) { return 0; }
JSB_EXPORT std::int32_t AddPassProxyRule(const char*) { return 0; }
JSB_EXPORT std::int32_t AddOnlyProxyRule(const char*) { return 0; }
JSB_EXPORT std::int32_t AddNoFilterIP(const char*) { return 0; }
JSB_EXPORT std::int32_t AddNoFilterIPEx(const char*, std::int32_t) { return 0; }
JSB_EXPORT std::int32_t GetProcessFlow(std::int32_t, std::int64_t* sent, std::int64_t* received) {
  if (sent) *sent = 0;
  if (received) *received = 0;
  return 0;
}
JSB_EXPORT std::int32_t SetDbgInfo(std::int32_t, const char*) { return 1; }
JSB_EXPORT std::int32_t RedirectorICMP(bool) { return 0; }
