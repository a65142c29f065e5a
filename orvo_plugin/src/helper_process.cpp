#include "helper_process.h"

// Windows: engine/win/helper_process_win.cpp.
#if !defined(_WIN32)

#include <dlfcn.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <thread>

#include "linux/engine.h"

extern char** environ;

namespace orvo_plugin {
namespace {

using Clock = std::chrono::steady_clock;

bool sendAll(int fd, const std::string& data) {
  std::size_t sent = 0;
  while (sent < data.size()) {
    const ssize_t n = send(fd, data.data() + sent, data.size() - sent, MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    sent += static_cast<std::size_t>(n);
  }
  return true;
}

enum class Heard { line, ended, silent };

bool removeLeftoversAfterFailure(const std::string& program, std::string& why);

// One line from the helper within the deadline.
Heard readLine(int fd, std::string& line, Clock::time_point deadline) {
  line.clear();
  for (;;) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
    if (left <= 0) return Heard::silent;
    pollfd p{fd, POLLIN, 0};
    const int r = poll(&p, 1, static_cast<int>(left));
    if (r < 0 && errno == EINTR) continue;
    if (r < 0) return Heard::ended;
    if (r == 0) return Heard::silent;
    char c = 0;
    const ssize_t n = recv(fd, &c, 1, 0);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return Heard::ended;
    if (c == '\n') return Heard::line;
    if (line.size() < 512) line.push_back(c);
  }
}

// How a helper that ended by itself ended, from its wait status: "the tunnel helper was
// killed<when> (signal 9)" and the like.
std::string howItEnded(pid_t waited, pid_t pid, int status, const std::string& when) {
  if (waited == pid && WIFSIGNALED(status)) {
    return "the tunnel helper was killed" + when + " (signal " + std::to_string(WTERMSIG(status)) + ")";
  }
  if (waited == pid && WIFEXITED(status)) {
    return "the tunnel helper ended" + when + " (exit status " + std::to_string(WEXITSTATUS(status)) + ")";
  }
  return when.empty() ? "the tunnel helper ended unexpectedly" : "the tunnel helper ended" + when;
}

bool endedCleanly(int status) { return WIFEXITED(status) && WEXITSTATUS(status) == 0; }

}  // namespace

bool isAddressOfThisMachine(std::uint32_t address) { return orvo_engine::isLocalAddress(address); }

std::string helperPath() {
  Dl_info info{};
  if (dladdr(reinterpret_cast<void*>(&helperPath), &info) == 0 || !info.dli_fname) return "orvo_tunnel_helper";
  std::string path = info.dli_fname;
  const auto slash = path.rfind('/');
  return (slash == std::string::npos ? std::string(".") : path.substr(0, slash)) + "/orvo_tunnel_helper";
}

std::string HelperProcess::start(const std::string& program, const std::string& configText,
                                 std::chrono::milliseconds budget, const std::vector<std::string>& arguments) {
  stop();
  program_ = program;
  ended_ = false;
  reaped_ = false;
  int pair[2];
  if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair) != 0) return "cannot start the tunnel helper";
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, pair[1], 3);  // dup2 leaves descriptor 3 open in the child
  std::vector<const char*> argv{program.c_str()};
  for (const auto& argument : arguments) argv.push_back(argument.c_str());
  argv.push_back(nullptr);
  pid_t pid = -1;
  const int spawned = posix_spawn(&pid, program.c_str(), &actions, nullptr, const_cast<char**>(argv.data()), environ);
  posix_spawn_file_actions_destroy(&actions);
  close(pair[1]);
  if (spawned != 0) {
    close(pair[0]);
    return spawned == EACCES || spawned == EPERM ? "the tunnel helper may not be run by this user"
                                                 : "the tunnel helper is missing";
  }
  pid_ = pid;
  socket_ = pair[0];
  std::string line;
  const Heard heard = sendAll(socket_, std::to_string(configText.size()) + "\n" + configText)
                          ? readLine(socket_, line, Clock::now() + budget)
                          : Heard::ended;
  if (heard == Heard::line && line == "OK") return line;
  if (heard == Heard::line) {
    // It removes what it set up and ends by itself after a failure; one that does not end
    // is killed, and then what it left is removed here.
    const int status = reap(std::chrono::seconds(5));
    if (line.empty()) line = "the tunnel helper failed";
    if (!WIFEXITED(status)) (void)removeLeftoversAfterFailure(program, line);
    return line;
  }
  // Gone or stuck in the middle of its set-up: its rules may exist already, and they hold
  // back all traffic. Nothing would remove them later (no start happened), so now.
  std::string why = "the tunnel helper did not answer";
  if (heard == Heard::ended) {
    int status = 0;
    pid_t waited = 0;
    for (int i = 0; i < 500 && (waited = waitpid(pid_, &status, WNOHANG)) == 0; ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    if (waited == pid_) {
      pid_ = -1;
      close(socket_);
      socket_ = -1;
    }
    why = howItEnded(waited, pid, status, " during set-up");
  }
  if (pid_ > 0) {
    kill(pid_, SIGKILL);
    reap(std::chrono::seconds(5));
  }
  (void)removeLeftoversAfterFailure(program, why);
  return why;
}

void HelperProcess::stop() {
  stopWatching();
  if (pid_ <= 0) return;
  const bool endedByItself = ended_.load();
  if (!endedByItself) (void)sendAll(socket_, "stop\n");
  bool clean = false;
  if (reaped_) {
    // The watch has waited for it already: that number may belong to another process now.
    pid_ = -1;
    close(socket_);
    socket_ = -1;
    reaped_ = false;
  } else {
    clean = endedCleanly(reap(std::chrono::seconds(5)));
  }
  // A helper that was killed (by anyone, or here because it would not end) could not remove
  // its rules, and its routes that hold traffic back stay too: the machine stays cut off
  // until they are gone.
  if (endedByItself || !clean) (void)removeLeftovers(program_);
}

void HelperProcess::watch(std::function<void(const std::string&)> onEnd) {
  stopWatching();
  if (pid_ <= 0 || pipe2(wake_, O_CLOEXEC) != 0) return;
  watcher_ = std::thread([this, onEnd = std::move(onEnd)]() mutable { watchLoop(std::move(onEnd)); });
}

void HelperProcess::stopWatching() {
  if (!watcher_.joinable()) return;
  (void)!write(wake_[1], "x", 1);
  watcher_.join();
  close(wake_[0]);
  close(wake_[1]);
  wake_[0] = wake_[1] = -1;
}

bool HelperProcess::sendLine(const std::string& line) {
  return socket_ >= 0 && sendAll(socket_, line + "\n");
}

void HelperProcess::watchLoop(std::function<void(const std::string&)> onEnd) {
  // The helper answers each "ping" with "pong"; its last line, when it ends by itself, says
  // why ("ended: <why>"). Its end of the socket closes only when it ends.
  auto lastHeard = Clock::now();
  auto nextPing = lastHeard + heartbeat_.interval;
  std::string pending, endedWhy;
  bool stuck = false;
  for (;;) {
    const auto now = Clock::now();
    if (now - lastHeard >= heartbeat_.silence) {
      stuck = true;
      break;
    }
    if (now >= nextPing) {
      (void)!send(socket_, "ping\n", 5, MSG_DONTWAIT | MSG_NOSIGNAL);
      nextPing = now + heartbeat_.interval;
    }
    const auto until = std::min(nextPing, lastHeard + heartbeat_.silence);
    const auto wait = std::chrono::duration_cast<std::chrono::milliseconds>(until - now).count();
    pollfd p[2] = {{socket_, POLLIN | POLLRDHUP, 0}, {wake_[0], POLLIN, 0}};
    const int r = poll(p, 2, static_cast<int>(std::max<long long>(wait, 1)));
    if (r < 0 && errno == EINTR) continue;
    if (r < 0 || (p[1].revents & POLLIN)) return;
    if (r == 0 || !p[0].revents) continue;
    char buffer[256];
    const ssize_t n = recv(socket_, buffer, sizeof(buffer), MSG_DONTWAIT);
    if (n < 0 && (errno == EAGAIN || errno == EINTR)) continue;
    if (n <= 0) break;
    lastHeard = Clock::now();
    pending.append(buffer, static_cast<std::size_t>(n));
    for (auto end = pending.find('\n'); end != std::string::npos; end = pending.find('\n')) {
      const std::string line = pending.substr(0, end);
      pending.erase(0, end + 1);
      if (line.rfind("ended: ", 0) == 0) endedWhy = line.substr(7);
    }
    if (pending.size() > 512) pending.clear();
  }
  int status = 0;
  pid_t r = 0;
  std::string why;
  if (stuck) {
    // A stopped process still dies of SIGKILL. Its rules stay and hold traffic back until
    // stop() (the client's next stop or start) removes them, as after any kill.
    kill(pid_, SIGKILL);
    r = waitpid(pid_, &status, 0);
    why = "the tunnel helper stopped answering";
  } else {
    // It has closed its end: it is ending. Its status tells why (waited for briefly only).
    for (int i = 0; i < 1000 && (r = waitpid(pid_, &status, WNOHANG)) == 0; ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    why = !endedWhy.empty() ? endedWhy : howItEnded(r, pid_, status, "");
  }
  reaped_ = r == pid_;  // read by stop() only after this thread has been joined
  ended_ = true;
  onEnd(why);
}

namespace {

// After a failed start: removes what the helper may have left; false (and `why` says so too)
// when that failed. Another tunnel that runs meanwhile holds the device: this helper's device
// is gone, and the rules are that tunnel's.
bool removeLeftoversAfterFailure(const std::string& program, std::string& why) {
  const std::string error = removeLeftovers(program);
  if (error.empty() || error == orvo_engine::kTunnelRunning) return true;
  why += "; what it set up could not be removed: " + error;
  return false;
}

}  // namespace

std::string removeLeftovers(const std::string& program) {
  if (program.empty()) return "no tunnel helper";
  const char* argv[] = {program.c_str(), "--remove-leftovers", nullptr};
  pid_t pid = -1;
  if (posix_spawn(&pid, program.c_str(), nullptr, nullptr, const_cast<char**>(argv), environ) != 0) {
    return "the tunnel helper cannot be run";
  }
  int status = 0;
  const auto deadline = Clock::now() + std::chrono::seconds(5);
  for (;;) {
    const pid_t r = waitpid(pid, &status, WNOHANG);
    if (r == pid) break;
    if (r < 0 || Clock::now() > deadline) {
      kill(pid, SIGKILL);
      waitpid(pid, nullptr, 0);
      return "the tunnel helper did not remove what was left";
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  if (WIFEXITED(status) && WEXITSTATUS(status) == 0) return {};
  if (WIFEXITED(status) && WEXITSTATUS(status) == orvo_engine::kExitTunnelRunning) return orvo_engine::kTunnelRunning;
  return "the tunnel helper could not remove what was left";
}

int HelperProcess::reap(std::chrono::milliseconds grace) {
  if (pid_ <= 0) return 0;
  const auto deadline = Clock::now() + grace;
  int status = 0;
  for (;;) {
    const pid_t r = waitpid(pid_, &status, WNOHANG);
    if (r == pid_) break;
    if (r < 0 && errno == ECHILD) {
      status = 0;
      break;
    }
    if (Clock::now() > deadline) {
      // It would not end: a kill leaves the kernel to remove the device; the caller removes
      // the rules it left.
      kill(pid_, SIGKILL);
      waitpid(pid_, &status, 0);
      break;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  pid_ = -1;
  if (socket_ >= 0) close(socket_);
  socket_ = -1;
  return status;
}

}  // namespace orvo_plugin

#endif
