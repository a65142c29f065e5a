#pragma once
// Test helper: a loopback listener that accepts every connection, never answers, and counts
// how many of them are open at once (and at most), seen from the server's side. A
// connection counts until its client closes it.
#ifdef _WIN32
#include <winsock2.h>
#else
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>
#endif

#include <algorithm>
#include <cstddef>
#include <atomic>
#include <thread>
#include <vector>

namespace mirel::testing {

class CountingListener {
#ifdef _WIN32
  using Socket = SOCKET;
  static int closeSocket(Socket s) { return closesocket(s); }
  static int pollSockets(WSAPOLLFD* fds, std::size_t n, int ms) { return WSAPoll(fds, static_cast<ULONG>(n), ms); }
  using PollFd = WSAPOLLFD;
  static constexpr int kRecvFlags = 0;  // after a poll that saw it ready, recv does not wait
  struct Winsock {
    Winsock() {
      WSADATA data;
      WSAStartup(MAKEWORD(2, 2), &data);
    }
    ~Winsock() { WSACleanup(); }
  } winsock_;
#else
  using Socket = int;
  static int closeSocket(Socket s) { return close(s); }
  static int pollSockets(pollfd* fds, std::size_t n, int ms) { return poll(fds, n, ms); }
  using PollFd = pollfd;
  static constexpr int kRecvFlags = MSG_DONTWAIT;
#endif

 public:
  CountingListener() {
    listen_ = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bind(listen_, reinterpret_cast<sockaddr*>(&addr), sizeof(addr));
    listen(listen_, 64);
#ifdef _WIN32
    int len = sizeof(addr);
#else
    socklen_t len = sizeof(addr);
#endif
    getsockname(listen_, reinterpret_cast<sockaddr*>(&addr), &len);
    port_ = ntohs(addr.sin_port);
    thread_ = std::thread([this] { run(); });
  }
  ~CountingListener() {
    stop_ = true;
    thread_.join();
    closeSocket(listen_);
  }
  CountingListener(const CountingListener&) = delete;
  CountingListener& operator=(const CountingListener&) = delete;

  [[nodiscard]] int port() const { return port_; }
  [[nodiscard]] int open() const { return open_; }
  [[nodiscard]] int peak() const { return peak_; }
  [[nodiscard]] int accepted() const { return accepted_; }

 private:
  void run() {
    std::vector<Socket> clients;
    while (!stop_) {
      std::vector<PollFd> fds{{listen_, POLLIN, 0}};
      for (Socket c : clients) fds.push_back({c, POLLIN, 0});
      if (pollSockets(fds.data(), fds.size(), 10) <= 0) continue;
      for (std::size_t i = 1; i < fds.size(); ++i) {
        if (!(fds[i].revents & (POLLIN | POLLHUP | POLLERR))) continue;
        char byte[256];
        if (recv(fds[i].fd, byte, sizeof(byte), kRecvFlags) > 0) continue;  // a greeting: never answered
        closeSocket(fds[i].fd);
        clients.erase(std::find(clients.begin(), clients.end(), fds[i].fd));
        --open_;
      }
      if (fds[0].revents & POLLIN) {
        const Socket c = accept(listen_, nullptr, nullptr);
#ifdef _WIN32
        if (c != INVALID_SOCKET) {
#else
        if (c >= 0) {
#endif
          clients.push_back(c);
          ++accepted_;
          peak_ = std::max(peak_.load(), ++open_);
        }
      }
    }
    for (Socket c : clients) closeSocket(c);
  }

  Socket listen_{};
  int port_ = 0;
  std::atomic<bool> stop_{false};
  std::atomic<int> open_{0};
  std::atomic<int> peak_{0};
  std::atomic<int> accepted_{0};
  std::thread thread_;
};

}  // namespace mirel::testing
