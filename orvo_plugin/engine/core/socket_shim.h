#pragma once
// The few places where BSD sockets and Winsock differ, so that the tunnel core is written once:
// the handle type, closing, the last error, non-blocking set-up and the option calls' pointer
// types. Everything else (connect, recv, send, getsockname, ...) has the same shape on both.
#ifdef _WIN32
#include <winsock2.h>
#include <ws2tcpip.h>
#else
#include <arpa/inet.h>
#include <cerrno>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>
#endif

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>

namespace orvo_engine::net {

#ifdef _WIN32
using Handle = SOCKET;
inline constexpr Handle kNoSocket = INVALID_SOCKET;
inline constexpr int kNoSignal = 0;  // Winsock never raises SIGPIPE
inline void closeHandle(Handle s) { ::closesocket(s); }
inline int lastError() { return ::WSAGetLastError(); }
inline bool wouldBlock(int error) { return error == WSAEWOULDBLOCK || error == WSAEINTR; }
inline bool connecting(int error) { return error == WSAEWOULDBLOCK || error == WSAEINPROGRESS; }
inline bool outOfResources(int error) { return error == WSAEMFILE || error == WSAENOBUFS; }
inline bool setNonBlocking(Handle s) {
  u_long on = 1;
  return ::ioctlsocket(s, FIONBIO, &on) == 0;
}
#else
using Handle = int;
inline constexpr Handle kNoSocket = -1;
inline constexpr int kNoSignal = MSG_NOSIGNAL;
inline void closeHandle(Handle s) { ::close(s); }
inline int lastError() { return errno; }
inline bool wouldBlock(int error) { return error == EAGAIN || error == EWOULDBLOCK || error == EINTR; }
inline bool connecting(int error) { return error == EINPROGRESS; }
inline bool outOfResources(int error) {
  return error == EMFILE || error == ENFILE || error == ENOBUFS || error == ENOMEM;
}
inline bool setNonBlocking(Handle s) {
  const int flags = ::fcntl(s, F_GETFL);
  return flags >= 0 && ::fcntl(s, F_SETFL, flags | O_NONBLOCK) == 0;
}
#endif

// The text of a socket error, for a message.
inline std::string errorText(int error) {
#ifdef _WIN32
  return "socket error " + std::to_string(error);
#else
  return std::strerror(error);
#endif
}

// An owned socket: closed when it goes.
class Socket {
 public:
  Socket() = default;
  explicit Socket(Handle s) : s_(s) {}
  ~Socket() { reset(); }
  Socket(Socket&& o) noexcept : s_(o.s_) { o.s_ = kNoSocket; }
  Socket& operator=(Socket&& o) noexcept {
    if (this != &o) {
      reset();
      s_ = o.s_;
      o.s_ = kNoSocket;
    }
    return *this;
  }
  Socket(const Socket&) = delete;
  Socket& operator=(const Socket&) = delete;
  void reset() {
    if (s_ != kNoSocket) closeHandle(s_);
    s_ = kNoSocket;
  }
  [[nodiscard]] Handle get() const { return s_; }
  [[nodiscard]] bool valid() const { return s_ != kNoSocket; }

 private:
  Handle s_ = kNoSocket;
};

// A new IPv4 socket of `type` (SOCK_STREAM, SOCK_DGRAM), non-blocking and not inherited.
inline Socket openSocket(int type) {
#ifdef _WIN32
  Socket s(::WSASocketW(AF_INET, type, 0, nullptr, 0, WSA_FLAG_OVERLAPPED | WSA_FLAG_NO_HANDLE_INHERIT));
  if (s.valid() && !setNonBlocking(s.get())) s.reset();
  return s;
#else
  return Socket(::socket(AF_INET, type | SOCK_NONBLOCK | SOCK_CLOEXEC, 0));
#endif
}

// The next connection waiting on `listener`, non-blocking; invalid when none (see lastError()).
inline Socket acceptNonBlocking(Handle listener, sockaddr_in& peer) {
  socklen_t length = sizeof(peer);
#ifdef _WIN32
  Socket s(::accept(listener, reinterpret_cast<sockaddr*>(&peer), &length));
  if (s.valid() && !setNonBlocking(s.get())) s.reset();
  return s;
#else
  return Socket(::accept4(listener, reinterpret_cast<sockaddr*>(&peer), &length, SOCK_NONBLOCK | SOCK_CLOEXEC));
#endif
}

inline int setOption(Handle s, int level, int name, int value) {
  return ::setsockopt(s, level, name, reinterpret_cast<const char*>(&value), sizeof(value));
}

// The error a non-blocking connect ended with (0: connected).
inline int pendingError(Handle s) {
  int error = 0;
  socklen_t size = sizeof(error);
  if (::getsockopt(s, SOL_SOCKET, SO_ERROR, reinterpret_cast<char*>(&error), &size) != 0) return lastError();
  return error;
}

inline long receive(Handle s, std::uint8_t* data, std::size_t size) {
  return static_cast<long>(::recv(s, reinterpret_cast<char*>(data), static_cast<int>(size), 0));
}
inline long transmit(Handle s, const std::uint8_t* data, std::size_t size) {
  return static_cast<long>(::send(s, reinterpret_cast<const char*>(data), static_cast<int>(size), kNoSignal));
}
inline long receiveFrom(Handle s, std::uint8_t* data, std::size_t size, sockaddr_in& from) {
  socklen_t length = sizeof(from);
  return static_cast<long>(
      ::recvfrom(s, reinterpret_cast<char*>(data), static_cast<int>(size), 0, reinterpret_cast<sockaddr*>(&from), &length));
}
inline long transmitTo(Handle s, const std::uint8_t* data, std::size_t size, const sockaddr_in& to) {
  return static_cast<long>(::sendto(s, reinterpret_cast<const char*>(data), static_cast<int>(size), kNoSignal,
                                    reinterpret_cast<const sockaddr*>(&to), sizeof(to)));
}
inline bool connectTo(Handle s, const sockaddr_in& to) {
  return ::connect(s, reinterpret_cast<const sockaddr*>(&to), sizeof(to)) == 0 || connecting(lastError());
}

inline sockaddr_in address(std::uint32_t ipv4, std::uint16_t port) {
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(ipv4);
  a.sin_port = htons(port);
  return a;
}

// Closes with a reset: the application sees the refusal.
inline void resetAndClose(Socket& s) {
  linger hard{};
  hard.l_onoff = 1;
  hard.l_linger = 0;
  ::setsockopt(s.get(), SOL_SOCKET, SO_LINGER, reinterpret_cast<const char*>(&hard), sizeof(hard));
  s.reset();
}

}  // namespace orvo_engine::net
