#pragma once
// Test helper: a loopback listener that accepts every connection, never answers, and counts
// how many of them are open at once (and at most), seen from the server's side. A
// connection counts until its client closes it. Linux only.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <thread>
#include <vector>

namespace mirel::testing {

class CountingListener {
 public:
  CountingListener() {
    listen_ = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bind(listen_, reinterpret_cast<sockaddr*>(&addr), sizeof(addr));
    listen(listen_, 64);
    socklen_t len = sizeof(addr);
    getsockname(listen_, reinterpret_cast<sockaddr*>(&addr), &len);
    port_ = ntohs(addr.sin_port);
    thread_ = std::thread([this] { run(); });
  }
  ~CountingListener() {
    stop_ = true;
    thread_.join();
    close(listen_);
  }
  CountingListener(const CountingListener&) = delete;
  CountingListener& operator=(const CountingListener&) = delete;

  [[nodiscard]] int port() const { return port_; }
  [[nodiscard]] int open() const { return open_; }
  [[nodiscard]] int peak() const { return peak_; }
  [[nodiscard]] int accepted() const { return accepted_; }

 private:
  void run() {
    std::vector<int> clients;
    while (!stop_) {
      std::vector<pollfd> fds{{listen_, POLLIN, 0}};
      for (int c : clients) fds.push_back({c, POLLIN, 0});
      if (poll(fds.data(), fds.size(), 10) <= 0) continue;
      for (std::size_t i = 1; i < fds.size(); ++i) {
        if (!(fds[i].revents & (POLLIN | POLLHUP | POLLERR))) continue;
        char byte[256];
        if (recv(fds[i].fd, byte, sizeof(byte), MSG_DONTWAIT) > 0) continue;  // a greeting: never answered
        close(fds[i].fd);
        clients.erase(std::find(clients.begin(), clients.end(), fds[i].fd));
        --open_;
      }
      if (fds[0].revents & POLLIN) {
        const int c = accept(listen_, nullptr, nullptr);
        if (c >= 0) {
          clients.push_back(c);
          ++accepted_;
          peak_ = std::max(peak_.load(), ++open_);
        }
      }
    }
    for (int c : clients) close(c);
  }

  int listen_ = -1;
  int port_ = 0;
  std::atomic<bool> stop_{false};
  std::atomic<int> open_{0};
  std::atomic<int> peak_{0};
  std::atomic<int> accepted_{0};
  std::thread thread_;
};

}  // namespace mirel::testing
