#pragma once
// A real SOCKS5 endpoint test: greeting, user name/password authentication (RFC 1929) when
// credentials are given, and a CONNECT through the endpoint to the endpoint's own address
// and port (a target that is reachable whenever the endpoint itself is), all within one
// time budget.
#include <chrono>
#include <string>

namespace socks5 {

struct Socks5CheckOutcome {
  bool passed = false;
  bool credentialsRefused = false;  // the endpoint answered and refused the user name/password
  bool authenticated = false;       // the endpoint took the user name/password (even if CONNECT then failed)
  std::string text;                 // "ok <round trip>ms" when passed, else why it failed
  bool timedOut = false;            // the budget ran out before the endpoint had answered
  std::chrono::milliseconds elapsed{0};  // from the start of the TCP connection to the outcome
};

// Where a probe's CONNECT goes: an IPv4 address is sent as such, anything else as a name.
struct Socks5Target {
  std::string host;
  int port = 0;
};

[[nodiscard]] Socks5CheckOutcome checkSocks5(const std::string& host, int port, const std::string& user,
                                             const std::string& password, std::chrono::milliseconds budget);

// The same handshake with its CONNECT to `target` instead of the endpoint's own address: how
// long a connection through the endpoint takes to be usable.
[[nodiscard]] Socks5CheckOutcome probeSocks5(const std::string& host, int port, const std::string& user,
                                             const std::string& password, const Socks5Target& target,
                                             std::chrono::milliseconds budget);

}  // namespace socks5
