#include "helper_process.h"

// Windows: engine/win/helper_process_win.cpp.
#if !defined(_WIN32)

#include <dlfcn.h>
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
  if (pid_ <= 0) return;
  (void)sendAll(socket_, "stop\n");
  reap(std::chrono::seconds(5));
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
