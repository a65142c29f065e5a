#pragma once
// The SOCKS5 client's handshake without any I/O: greeting, RFC 1929 user name/password when
// credentials are given, and CONNECT to an IPv4 address or by domain name. The caller moves
// the bytes; this keeps one SOCKS5 client for the blocking line check and the tunnel engine's
// event loop alike.
#include <array>
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace socks5 {

inline constexpr std::uint8_t kCommandConnect = 1;
inline constexpr std::uint8_t kCommandUdpAssociate = 3;
// The server's answer to a command it does not offer (RFC 1928).
inline constexpr int kReplyCommandNotSupported = 7;

struct ConnectTarget {
  std::string name;                  // CONNECT by domain name when not empty
  std::array<std::uint8_t, 4> ipv4{};  // network order, used when name is empty
  std::uint16_t port = 0;
  // CONNECT, or UDP ASSOCIATE (the target is then where the client sends from; 0.0.0.0:0
  // when it does not know yet).
  std::uint8_t command = kCommandConnect;
};

class Handshake {
 public:
  enum class Status { needMore, done, unauthorized, failed };

  Handshake(std::string user, std::string password, ConnectTarget target);

  // The bytes to send first (the greeting); empty when the request cannot be made (a name,
  // user name or password longer than 255 bytes), with why() telling.
  [[nodiscard]] std::vector<std::uint8_t> start();

  // Takes received bytes. Appends whatever must be sent next to `out`. `consumed` tells how
  // many of `in` belong to the handshake; what follows `done` is the target's first data.
  [[nodiscard]] Status feed(const std::uint8_t* in, std::size_t size, std::vector<std::uint8_t>& out,
                            std::size_t& consumed);

  // At most this many bytes are still part of the handshake (so a caller may read exactly).
  [[nodiscard]] std::size_t wanted() const;
  [[nodiscard]] const std::string& why() const { return why_; }
  // The server took the user name and password (or wanted none): CONNECT has been asked for.
  [[nodiscard]] bool authenticated() const { return authenticated_; }
  // The reply code of the command (0 = granted); -1 before the answer.
  [[nodiscard]] int replyCode() const { return replyCode_; }
  // The address the server bound for the command, when it answered an IPv4 address
  // (network order; for UDP ASSOCIATE where datagrams go). Zero otherwise.
  [[nodiscard]] const std::array<std::uint8_t, 4>& boundIpv4() const { return boundIpv4_; }
  [[nodiscard]] std::uint16_t boundPort() const { return boundPort_; }

 private:
  enum class Step { greeting, auth, connectHead, connectRest, finished };
  Status fail(std::string why);
  std::vector<std::uint8_t> connectRequest() const;

  std::string user_;
  std::string password_;
  ConnectTarget target_;
  Step step_ = Step::greeting;
  std::vector<std::uint8_t> got_;
  std::size_t need_ = 2;
  std::string why_;
  bool authenticated_ = false;
  int replyCode_ = -1;
  std::array<std::uint8_t, 4> boundIpv4_{};
  std::uint16_t boundPort_ = 0;
};

}  // namespace socks5
