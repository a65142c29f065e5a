/*
 * The client side of a SOCKS5 handshake as a state machine without any I/O. The caller sends what
 * start returns, then hands received bytes to feed and sends what feed appends, until the status
 * is no longer needMore. got_ gathers the current answer and need_ is its length counted from its
 * first byte, so answers may arrive in pieces of any size. The steps run from greeting through
 * auth, which is skipped if the endpoint wants no credentials, to the two parts of the CONNECT
 * answer.
 */
#include "socks5_handshake.h"

#include <cstring>
#include <utility>

namespace socks5 {

Handshake::Handshake(std::string user, std::string password, ConnectTarget target)
    : user_(std::move(user)), password_(std::move(password)), target_(std::move(target)) {}

// Moving to `finished` makes the failure last: wanted then gives 0 and a further feed takes no
// bytes.
Handshake::Status Handshake::fail(std::string why) {
  why_ = std::move(why);
  step_ = Step::finished;
  return Status::failed;
}

std::vector<std::uint8_t> Handshake::start() {
  // Each of these lengths travels in a single byte.
  if (user_.size() > 255 || password_.size() > 255) {
    fail("credentials too long");
    return {};
  }
  if (target_.name.size() > 255) {
    fail("name too long");
    return {};
  }
  // Version, number of methods, methods: 0 is no authentication, 2 is user name and password. With
  // credentials both are offered, so the endpoint may pick 0 and they are not sent.
  if (!user_.empty() || !password_.empty()) return {5, 2, 0x00, 0x02};
  return {5, 1, 0x00};
}

std::vector<std::uint8_t> Handshake::connectRequest() const {
  // Sized once and filled in place (GCC 12 warns wrongly about inserting into a growing vector).
  const bool byName = !target_.name.empty();
  // An 11-byte name gives 5 + 11 + 2 = 18 bytes, an IPv4 address 10. A non-empty name wins over
  // ipv4.
  std::vector<std::uint8_t> request(byName ? 5 + target_.name.size() + 2 : 4 + 4 + 2);
  request[0] = 5;
  request[1] = target_.command;
  request[2] = 0;
  std::size_t at = 4;
  if (byName) {
    request[3] = 3;
    request[4] = static_cast<std::uint8_t>(target_.name.size());
    std::memcpy(request.data() + 5, target_.name.data(), target_.name.size());
    at = 5 + target_.name.size();
  } else {
    request[3] = 1;
    std::memcpy(request.data() + 4, target_.ipv4.data(), 4);
    at = 8;
  }
  // High byte first: port 443 is sent as 1, 187.
  request[at] = static_cast<std::uint8_t>(target_.port >> 8);
  request[at + 1] = static_cast<std::uint8_t>(target_.port & 0xFF);
  return request;
}

std::size_t Handshake::wanted() const { return step_ == Step::finished ? 0 : need_ - got_.size(); }

// Handles as many complete answers as `in` holds and appends the replies to `out`. Bytes after the
// final answer stay unconsumed, and `consumed` tells where they begin.
Handshake::Status Handshake::feed(const std::uint8_t* in, std::size_t size, std::vector<std::uint8_t>& out,
                                  std::size_t& consumed) {
  consumed = 0;
  while (step_ != Step::finished) {
    const std::size_t take = std::min(size - consumed, need_ - got_.size());
    got_.insert(got_.end(), in + consumed, in + consumed + take);
    consumed += take;
    if (got_.size() < need_) return Status::needMore;
    switch (step_) {
      case Step::greeting: {
        if (got_[0] != 5) return fail("not a SOCKS5 server");
        const bool withCredentials = !user_.empty() || !password_.empty();
        if (got_[1] == 0x02) {
          if (!withCredentials) {
            why_ = "credentials required";
            step_ = Step::finished;
            return Status::unauthorized;
          }
          // This exchange has its own version number, 1 instead of 5.
          out.push_back(1);
          out.push_back(static_cast<std::uint8_t>(user_.size()));
          out.insert(out.end(), user_.begin(), user_.end());
          out.push_back(static_cast<std::uint8_t>(password_.size()));
          out.insert(out.end(), password_.begin(), password_.end());
          step_ = Step::auth;
          need_ = 2;
        } else if (got_[1] == 0x00) {
          const auto request = connectRequest();
          out.insert(out.end(), request.begin(), request.end());
          step_ = Step::connectHead;
          need_ = 4;
          authenticated_ = true;
        } else {
          return fail("no acceptable method");
        }
        break;
      }
      case Step::auth: {
        if (got_[0] != 1) return fail("bad authentication answer");
        if (got_[1] != 0) {
          why_ = "credentials refused";
          step_ = Step::finished;
          return Status::unauthorized;
        }
        const auto request = connectRequest();
        out.insert(out.end(), request.begin(), request.end());
        step_ = Step::connectHead;
        need_ = 4;
        authenticated_ = true;
        break;
      }
      case Step::connectHead: {
        if (got_[0] != 5) return fail("bad connect answer");
        // Stored before the check, so that it is also there after a refusal.
        replyCode_ = got_[1];
        if (got_[1] != 0) return fail("connect refused (" + std::to_string(got_[1]) + ")");
        if (got_[3] == 1) {
          // The 4 bytes of the head are included, so 6 more are awaited here. got_ must be kept
          // for that, hence `continue`, which skips the clear below.
          need_ = 4 + 4 + 2;
        } else if (got_[3] == 4) {
          need_ = 4 + 16 + 2;
        } else if (got_[3] == 3) {
          need_ = 5;  // the length byte first
          step_ = Step::connectRest;
          continue;  // got_ holds 4 of the 5
        } else {
          return fail("bad address type in connect answer");
        }
        step_ = Step::connectRest;
        continue;
      }
      case Step::connectRest: {
        // need_ is 5 just until the length byte is in. A length of 9 makes it 16, and even 0 makes
        // it 7, so this branch runs once.
        if (got_[3] == 3 && need_ == 5) {
          need_ = 5 + got_[4] + 2;
          continue;
        }
        if (got_[3] == 1) {
          std::memcpy(boundIpv4_.data(), got_.data() + 4, 4);
          boundPort_ = static_cast<std::uint16_t>(got_[8] << 8 | got_[9]);
        } else {
          // The port is the last two bytes, however long the address was; boundIpv4_ stays
          // untouched.
          boundPort_ = static_cast<std::uint16_t>(got_[need_ - 2] << 8 | got_[need_ - 1]);
        }
        step_ = Step::finished;
        return Status::done;
      }
      case Step::finished: break;
    }
    got_.clear();
  }
  // Reached when feed is called after the end, even if that end was `done`.
  return Status::failed;
}

}  // namespace socks5
