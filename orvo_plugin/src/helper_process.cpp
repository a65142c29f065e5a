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

// One line from the helper within the deadline; nothing when it ends or stays silent.
bool readLine(int fd, std::string& line, Clock::time_point deadline) {
  line.clear();
  for (;;) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
    if (left <= 0) return false;
    pollfd p{fd, POLLIN, 0};
    const int r = poll(&p, 1, static_cast<int>(left));
    if (r < 0 && errno == EINTR) continue;
    if (r <= 0) return false;
    char c = 0;
    const ssize_t n = recv(fd, &c, 1, 0);
    if (n <= 0) return false;
    if (c == '\n') return true;
    if (line.size() < 512) line.push_back(c);
  }
}

}  // namespace

std::string helperPath() {
  Dl_info info{};
  if (dladdr(reinterpret_cast<void*>(&helperPath), &info) == 0 || !info.dli_fname) return "orvo_tunnel_helper";
  std::string path = info.dli_fname;
  const auto slash = path.rfind('/');
  return (slash == std::string::npos ? std::string(".") : path.substr(0, slash)) + "/orvo_tunnel_helper";
}

std::string HelperProcess::start(const std::string& program, const std::string& configText,
                                 std::chrono::milliseconds budget) {
  stop();
  program_ = program;
  ended_ = false;
  reaped_ = false;
  int pair[2];
  if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair) != 0) return "cannot start the tunnel helper";
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, pair[1], 3);  // dup2 leaves descriptor 3 open in the child
  const char* argv[] = {program.c_str(), nullptr};
  pid_t pid = -1;
  const int spawned = posix_spawn(&pid, program.c_str(), &actions, nullptr, const_cast<char**>(argv), environ);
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
  if (!sendAll(socket_, std::to_string(configText.size()) + "\n" + configText) ||
      !readLine(socket_, line, Clock::now() + budget)) {
    // Stuck or gone: SIGTERM lets a helper that is still setting up remove what it made.
    kill(pid_, SIGTERM);
    reap(std::chrono::seconds(5));
    return "the tunnel helper did not answer";
  }
  if (line == "OK") return line;
  // It removes what it set up and ends by itself after a failure.
  reap(std::chrono::seconds(5));
  return line.empty() ? "the tunnel helper failed" : line;
}

void HelperProcess::stop() {
  stopWatching();
  if (pid_ <= 0) return;
  const bool endedByItself = ended_.load();
  if (!endedByItself) (void)sendAll(socket_, "stop\n");
  if (reaped_) {
    // The watch has waited for it already: that number may belong to another process now.
    pid_ = -1;
    close(socket_);
    socket_ = -1;
    reaped_ = false;
  } else {
    reap(std::chrono::seconds(5));
  }
  // A helper that was killed could not remove its rules, and its routes that hold traffic
  // back stay too: the machine stays cut off until they are gone.
  if (endedByItself) (void)removeLeftovers(program_);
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

void HelperProcess::watchLoop(std::function<void(const std::string&)> onEnd) {
  // The helper writes nothing after its "OK": its end of the socket closes only when it ends.
  for (;;) {
    pollfd p[2] = {{socket_, POLLIN | POLLRDHUP, 0}, {wake_[0], POLLIN, 0}};
    const int r = poll(p, 2, -1);
    if (r < 0 && errno == EINTR) continue;
    if (r < 0 || (p[1].revents & POLLIN)) return;
    char c = 0;
    const ssize_t n = recv(socket_, &c, 1, MSG_DONTWAIT);
    if (n > 0 || (n < 0 && (errno == EAGAIN || errno == EINTR))) continue;
    break;
  }
  // It has closed its end: it is ending. Its status tells why (waited for briefly only).
  int status = 0;
  pid_t r = 0;
  for (int i = 0; i < 1000 && (r = waitpid(pid_, &status, WNOHANG)) == 0; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  std::string why = "the tunnel helper ended unexpectedly";
  if (r == pid_ && WIFSIGNALED(status)) {
    why = "the tunnel helper was killed (signal " + std::to_string(WTERMSIG(status)) + ")";
  } else if (r == pid_ && WIFEXITED(status)) {
    why = "the tunnel helper ended (exit status " + std::to_string(WEXITSTATUS(status)) + ")";
  }
  reaped_ = r == pid_;  // read by stop() only after this thread has been joined
  ended_ = true;
  onEnd(why);
}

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
  return WIFEXITED(status) && WEXITSTATUS(status) == 0 ? std::string() : "the tunnel helper could not remove what was left";
}

void HelperProcess::reap(std::chrono::milliseconds grace) {
  if (pid_ <= 0) return;
  const auto deadline = Clock::now() + grace;
  for (;;) {
    const pid_t r = waitpid(pid_, nullptr, WNOHANG);
    if (r == pid_ || (r < 0 && errno == ECHILD)) break;
    if (Clock::now() > deadline) {
      // It would not end: closing its socket (end of file) and a kill leave the kernel to
      // remove the device; the next start removes any rules it left.
      kill(pid_, SIGKILL);
      waitpid(pid_, nullptr, 0);
      break;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  pid_ = -1;
  if (socket_ >= 0) close(socket_);
  socket_ = -1;
}

}  // namespace orvo_plugin

#endif
