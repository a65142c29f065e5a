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
};

[[nodiscard]] Socks5CheckOutcome checkSocks5(const std::string& host, int port, const std::string& user,
                                             const std::string& password, std::chrono::milliseconds budget);

}  // namespace socks5
