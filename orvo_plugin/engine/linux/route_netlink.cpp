/*
 * Builds rtnetlink requests in a byte buffer, sends them to the kernel and turns its answers into
 * errno values or lists. A Message gathers header, family header and attributes; finish() writes
 * the length and hands the buffer to Socket, where request() waits for one acknowledgement and
 * dump() passes a multi-part answer to a callback. Both stamp the next value of sequence_ on the
 * message and skip answers that carry another. flushTable uses both, the dump first. Monitor has
 * its own non-blocking socket, joined to the kernel's change groups, so announcements stay apart
 * from answers.
 */
#include "route_netlink.h"

#include <arpa/inet.h>
#include <net/if.h>
#include <sys/socket.h>
#include <unistd.h>
// After the libc headers: the kernel's headers rely on their types.
#include <linux/fib_rules.h>
#include <linux/netlink.h>
#include <linux/rtnetlink.h>

#include <cerrno>
#include <cstring>

// NLMSG_OK compares a message's unsigned length with the signed bytes left, as the kernel's
// headers define it; clang reports that inside the system macro, g++ does not.
#if defined(__clang__)
#pragma clang diagnostic ignored "-Wsign-compare"
#endif

namespace orvo_engine::netlink {
namespace {

// A message under construction: header, family header, attributes.
class Message {
 public:
  Message(std::uint16_t type, std::uint16_t flags) {
    // resize() fills new bytes with zeros, here and in the methods below, so padding and fields
    // that no caller sets go out as 0.
    bytes_.resize(NLMSG_HDRLEN);
    header()->nlmsg_type = type;
    header()->nlmsg_flags = static_cast<std::uint16_t>(flags | NLM_F_REQUEST);
  }
  // Appends a zeroed family header and returns a pointer into the buffer. A later append may move
  // the buffer, so callers fill in the fields before they add the first attribute.
  template <typename T>
  T* body() {
    const std::size_t at = bytes_.size();
    bytes_.resize(at + NLMSG_ALIGN(sizeof(T)));
    return reinterpret_cast<T*>(bytes_.data() + at);
  }
  // Appends one attribute, padded to four bytes. rta_len counts the 4-byte attribute header and
  // the data but not the padding: one byte of data gives rta_len 5 in 8 bytes of buffer, a 32-bit
  // value gives 8 in 8.
  void attribute(std::uint16_t type, const void* data, std::size_t size) {
    const std::size_t at = bytes_.size();
    bytes_.resize(at + RTA_ALIGN(RTA_LENGTH(size)));
    auto* rta = reinterpret_cast<rtattr*>(bytes_.data() + at);
    rta->rta_type = type;
    rta->rta_len = static_cast<std::uint16_t>(RTA_LENGTH(size));
    std::memcpy(RTA_DATA(rta), data, size);
  }
  // Writes the value in host byte order, as the kernel expects for indexes, tables and priorities;
  // IP addresses go through attribute() after htonl.
  void u32(std::uint16_t type, std::uint32_t v) { attribute(type, &v, sizeof(v)); }
  // Call it after the last attribute, since the length is taken from the buffer as it stands. The
  // result refers to this Message's own bytes, so the Message must outlive the request.
  std::vector<std::uint8_t>& finish() {
    header()->nlmsg_len = static_cast<std::uint32_t>(bytes_.size());
    return bytes_;
  }

 private:
  // Worked out anew at each call, because growing bytes_ may move it.
  nlmsghdr* header() { return reinterpret_cast<nlmsghdr*>(bytes_.data()); }
  std::vector<std::uint8_t> bytes_;
};

Message ruleMessage(std::uint16_t type, std::uint16_t flags, const RuleSpec& rule) {
  Message m(type, flags);
  auto* h = m.body<fib_rule_hdr>();
  h->family = static_cast<std::uint8_t>(rule.family);
  h->action = FR_ACT_TO_TBL;
  // The header's table field has only 8 bits: table 200 goes into it as 200, table 1000 as
  // RT_TABLE_UNSPEC. FRA_TABLE below carries the full number in both cases.
  h->table = rule.table < 256 ? static_cast<std::uint8_t>(rule.table) : static_cast<std::uint8_t>(RT_TABLE_UNSPEC);
  m.u32(FRA_PRIORITY, rule.priority);
  m.u32(FRA_TABLE, rule.table);
  // Selectors left at 0 are not sent, so the rule matches any mark, protocol or port. A mark that
  // is set gets the full mask and must match in all 32 bits.
  if (rule.fwmark) {
    m.u32(FRA_FWMARK, rule.fwmark);
    m.u32(FRA_FWMASK, 0xFFFFFFFFu);
  }
  if (rule.ipProto) m.attribute(FRA_IP_PROTO, &rule.ipProto, 1);
  if (rule.destinationPort) {
    // The kernel takes a range of ports in host byte order; a single port is a range with equal
    // ends.
    fib_rule_port_range range{rule.destinationPort, rule.destinationPort};
    m.attribute(FRA_DPORT_RANGE, &range, sizeof(range));
  }
  // 0 is a real value here: it makes the rule ignore a default route found in the table (prefix
  // length 0) while longer prefixes still count. That is why "not set" is negative.
  if (rule.suppressPrefixLength >= 0) m.u32(FRA_SUPPRESS_PREFIXLEN, static_cast<std::uint32_t>(rule.suppressPrefixLength));
  return m;
}

}  // namespace

// Leaves fd_ at -1 when the socket can't be opened or bound, which ok() reports. On such a Socket
// sendto fails, so the methods that return an int give back its errno.
Socket::Socket() {
  fd_ = socket(AF_NETLINK, SOCK_RAW | SOCK_CLOEXEC, NETLINK_ROUTE);
  if (fd_ < 0) return;
  // The port id stays 0, which lets the kernel choose one that is unique to this socket.
  sockaddr_nl local{};
  local.nl_family = AF_NETLINK;
  if (bind(fd_, reinterpret_cast<sockaddr*>(&local), sizeof(local)) != 0) {
    close(fd_);
    fd_ = -1;
  }
  timeval timeout{2, 0};  // the kernel answers at once; never hang on a lost answer
  setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof(timeout));
}

Socket::~Socket() {
  if (fd_ >= 0) close(fd_);
}

// Sends one change and waits for its acknowledgement. Returns 0, the kernel's errno, or the errno
// of a failed send or receive; when the receive timeout passes, that is EAGAIN, and the change may
// still have been made.
int Socket::request(std::vector<std::uint8_t>& message) {
  auto* h = reinterpret_cast<nlmsghdr*>(message.data());
  h->nlmsg_flags |= NLM_F_ACK;
  h->nlmsg_seq = ++sequence_;
  sockaddr_nl kernel{};
  kernel.nl_family = AF_NETLINK;
  if (sendto(fd_, message.data(), message.size(), 0, reinterpret_cast<sockaddr*>(&kernel), sizeof(kernel)) < 0) return errno;
  std::uint8_t buffer[8192];
  for (;;) {
    const ssize_t n = recv(fd_, buffer, sizeof(buffer), 0);
    if (n < 0) {
      if (errno == EINTR) continue;
      return errno;
    }
    int left = static_cast<int>(n);
    for (auto* r = reinterpret_cast<nlmsghdr*>(buffer); NLMSG_OK(r, left); r = NLMSG_NEXT(r, left)) {
      // An answer to an earlier request that timed out may still arrive; its number differs from
      // the current one.
      if (r->nlmsg_seq != sequence_) continue;
      // An acknowledgement is an NLMSG_ERROR message too, with error 0. Failures carry a negative
      // errno, so -EEXIST is returned as EEXIST.
      if (r->nlmsg_type == NLMSG_ERROR) return -reinterpret_cast<nlmsgerr*>(NLMSG_DATA(r))->error;
    }
  }
}

// Sends a listing request and calls `each` for every record until the kernel marks the end. The
// record lies in the receive buffer, which the next recv overwrites, so `each` must copy what it
// wants to keep. On an error the records already passed on stay with the caller.
template <typename F>
int Socket::dump(std::vector<std::uint8_t>& message, F&& each) {
  auto* h = reinterpret_cast<nlmsghdr*>(message.data());
  h->nlmsg_flags |= NLM_F_DUMP;
  h->nlmsg_seq = ++sequence_;
  sockaddr_nl kernel{};
  kernel.nl_family = AF_NETLINK;
  if (sendto(fd_, message.data(), message.size(), 0, reinterpret_cast<sockaddr*>(&kernel), sizeof(kernel)) < 0) return errno;
  std::vector<std::uint8_t> buffer(32768);
  for (;;) {
    const ssize_t n = recv(fd_, buffer.data(), buffer.size(), 0);
    if (n < 0) {
      if (errno == EINTR) continue;
      return errno;
    }
    int left = static_cast<int>(n);
    for (auto* r = reinterpret_cast<nlmsghdr*>(buffer.data()); NLMSG_OK(r, left); r = NLMSG_NEXT(r, left)) {
      if (r->nlmsg_seq != sequence_) continue;
      // A listing can span several datagrams; only NLMSG_DONE ends it, not the end of one buffer.
      if (r->nlmsg_type == NLMSG_DONE) return 0;
      if (r->nlmsg_type == NLMSG_ERROR) return -reinterpret_cast<nlmsgerr*>(NLMSG_DATA(r))->error;
      each(r);
    }
  }
}

// Changes an existing device, since NLM_F_CREATE is not set.
int Socket::setLinkUp(int ifindex, int mtu, int txQueueLength) {
  Message m(RTM_NEWLINK, 0);
  auto* info = m.body<ifinfomsg>();
  info->ifi_family = AF_UNSPEC;
  info->ifi_index = ifindex;
  info->ifi_flags = IFF_UP;
  // ifi_change is the mask of flags to touch: only IFF_UP is set, the device's other flags stay as
  // they are.
  info->ifi_change = IFF_UP;
  m.u32(IFLA_MTU, static_cast<std::uint32_t>(mtu));
  m.u32(IFLA_TXQLEN, static_cast<std::uint32_t>(txQueueLength));
  return request(m.finish());
}

int Socket::addAddress(int ifindex, std::uint32_t address, int prefixLength) {
  Message m(RTM_NEWADDR, NLM_F_CREATE | NLM_F_REPLACE);
  auto* a = m.body<ifaddrmsg>();
  a->ifa_family = AF_INET;
  a->ifa_prefixlen = static_cast<std::uint8_t>(prefixLength);
  a->ifa_index = static_cast<std::uint32_t>(ifindex);
  const std::uint32_t local = htonl(address);
  // IFA_ADDRESS would name the peer on a point-to-point link; giving it the same value as
  // IFA_LOCAL means that no separate peer is set.
  m.attribute(IFA_LOCAL, &local, 4);
  m.attribute(IFA_ADDRESS, &local, 4);
  return request(m.finish());
}

// No destination is sent and rtm_dst_len stays 0, which makes this the default route. There is no
// gateway either: packets go straight to the device, hence the link scope.
int Socket::addDefaultRoute(int family, std::uint32_t table, int ifindex, std::uint32_t preferredSource) {
  Message m(RTM_NEWROUTE, NLM_F_CREATE | NLM_F_REPLACE);
  auto* r = m.body<rtmsg>();
  r->rtm_family = static_cast<std::uint8_t>(family);
  r->rtm_table = table < 256 ? static_cast<std::uint8_t>(table) : static_cast<std::uint8_t>(RT_TABLE_UNSPEC);
  r->rtm_protocol = RTPROT_STATIC;
  r->rtm_scope = RT_SCOPE_LINK;
  r->rtm_type = RTN_UNICAST;
  m.u32(RTA_TABLE, table);
  m.u32(RTA_OIF, static_cast<std::uint32_t>(ifindex));
  // `preferredSource` is in host byte order; 0 leaves the choice of source to the kernel, and for
  // IPv6 it is ignored.
  if (family == AF_INET && preferredSource) {
    const std::uint32_t src = htonl(preferredSource);
    m.attribute(RTA_PREFSRC, &src, 4);
  }
  return request(m.finish());
}

// Names no device, so the removal of a device does not take this route along.
int Socket::addUnreachableDefaultRoute(int family, std::uint32_t table, std::uint32_t metric) {
  Message m(RTM_NEWROUTE, NLM_F_CREATE | NLM_F_REPLACE);
  auto* r = m.body<rtmsg>();
  r->rtm_family = static_cast<std::uint8_t>(family);
  r->rtm_table = table < 256 ? static_cast<std::uint8_t>(table) : static_cast<std::uint8_t>(RT_TABLE_UNSPEC);
  r->rtm_protocol = RTPROT_STATIC;
  r->rtm_scope = RT_SCOPE_UNIVERSE;
  r->rtm_type = RTN_UNREACHABLE;
  m.u32(RTA_TABLE, table);
  // The lower metric wins in a table, so `metric` has to be above that of the device's route for
  // this one to act only as the fallback.
  m.u32(RTA_PRIORITY, metric);
  return request(m.finish());
}

int Socket::addRule(const RuleSpec& rule) {
  // NLM_F_EXCL turns adding the same rule twice into EEXIST instead of a second copy.
  Message m = ruleMessage(RTM_NEWRULE, NLM_F_CREATE | NLM_F_EXCL, rule);
  return request(m.finish());
}

// Mark, protocol, port and suppressed prefix length of `rule` are not sent and so don't narrow the
// match. One call removes one rule.
int Socket::deleteRule(const RuleSpec& rule) {
  // By priority, family and table: enough to name one of ours.
  Message m(RTM_DELRULE, 0);
  auto* h = m.body<fib_rule_hdr>();
  h->family = static_cast<std::uint8_t>(rule.family);
  h->action = FR_ACT_TO_TBL;
  h->table = rule.table < 256 ? static_cast<std::uint8_t>(rule.table) : static_cast<std::uint8_t>(RT_TABLE_UNSPEC);
  m.u32(FRA_PRIORITY, rule.priority);
  m.u32(FRA_TABLE, rule.table);
  return request(m.finish());
}

// The dump's result is dropped, so an empty list can also mean that the listing failed.
std::vector<RuleInfo> Socket::listRules(int family) {
  std::vector<RuleInfo> rules;
  Message m(RTM_GETRULE, 0);
  m.body<fib_rule_hdr>()->family = static_cast<std::uint8_t>(family);
  (void)dump(m.finish(), [&](nlmsghdr* r) {
    if (r->nlmsg_type != RTM_NEWRULE) return;
    auto* h = reinterpret_cast<fib_rule_hdr*>(NLMSG_DATA(r));
    RuleInfo info;
    info.family = h->family;
    // Holds only tables below 256; FRA_TABLE in the loop below replaces it with the full number.
    info.table = h->table;
    // What remains after the two headers is attributes; RTA_NEXT counts `len` down as it steps
    // through them.
    int len = static_cast<int>(r->nlmsg_len - NLMSG_LENGTH(sizeof(*h)));
    for (auto* a = reinterpret_cast<rtattr*>(reinterpret_cast<std::uint8_t*>(h) + NLMSG_ALIGN(sizeof(*h)));
         RTA_OK(a, len); a = RTA_NEXT(a, len)) {
      // A rule that comes without this attribute keeps priority 0.
      if (a->rta_type == FRA_PRIORITY) std::memcpy(&info.priority, RTA_DATA(a), 4);
      if (a->rta_type == FRA_TABLE) std::memcpy(&info.table, RTA_DATA(a), 4);
    }
    rules.push_back(info);
  });
  return rules;
}

// The request names only the family, so routes of other tables can come back as well; they are
// dropped once the attributes have given the full table number.
std::vector<RouteInfo> Socket::listRoutes(int family, std::uint32_t table) {
  std::vector<RouteInfo> routes;
  Message m(RTM_GETROUTE, 0);
  m.body<rtmsg>()->rtm_family = static_cast<std::uint8_t>(family);
  (void)dump(m.finish(), [&](nlmsghdr* r) {
    if (r->nlmsg_type != RTM_NEWROUTE) return;
    auto* rt = reinterpret_cast<rtmsg*>(NLMSG_DATA(r));
    RouteInfo info;
    info.family = rt->rtm_family;
    info.table = rt->rtm_table;
    info.type = rt->rtm_type;
    info.prefixLength = rt->rtm_dst_len;
    int len = static_cast<int>(r->nlmsg_len - NLMSG_LENGTH(sizeof(*rt)));
    for (auto* a = RTM_RTA(rt); RTA_OK(a, len); a = RTA_NEXT(a, len)) {
      if (a->rta_type == RTA_TABLE) std::memcpy(&info.table, RTA_DATA(a), 4);
      // Routes without a device, such as unreachable ones, carry no RTA_OIF and keep index 0.
      if (a->rta_type == RTA_OIF) std::memcpy(&info.ifindex, RTA_DATA(a), 4);
    }
    if (info.table == table) routes.push_back(info);
  });
  return routes;
}

// Deletes each route by sending the kernel's own description of it back. Nothing is deleted when
// the listing fails; the first deletion error other than ESRCH stops the loop and leaves the later
// routes in place.
int Socket::flushTable(int family, std::uint32_t table) {
  // Collect first, delete after: deleting while the dump runs would disturb it.
  std::vector<std::vector<std::uint8_t>> doomed;
  Message m(RTM_GETROUTE, 0);
  m.body<rtmsg>()->rtm_family = static_cast<std::uint8_t>(family);
  const int dumped = dump(m.finish(), [&](nlmsghdr* r) {
    if (r->nlmsg_type != RTM_NEWROUTE) return;
    auto* rt = reinterpret_cast<rtmsg*>(NLMSG_DATA(r));
    std::uint32_t t = rt->rtm_table;
    int len = static_cast<int>(r->nlmsg_len - NLMSG_LENGTH(sizeof(*rt)));
    for (auto* a = RTM_RTA(rt); RTA_OK(a, len); a = RTA_NEXT(a, len)) {
      if (a->rta_type == RTA_TABLE) std::memcpy(&t, RTA_DATA(a), 4);
    }
    if (t != table) return;
    std::vector<std::uint8_t> copy(reinterpret_cast<std::uint8_t*>(r), reinterpret_cast<std::uint8_t*>(r) + r->nlmsg_len);
    // Header and attributes of the copy already describe the route exactly, so only type and flags
    // change. request() adds the acknowledgement flag and a new sequence number.
    auto* h = reinterpret_cast<nlmsghdr*>(copy.data());
    h->nlmsg_type = RTM_DELROUTE;
    h->nlmsg_flags = NLM_F_REQUEST;
    doomed.push_back(std::move(copy));
  });
  if (dumped != 0) return dumped;
  for (auto& message : doomed) {
    const int r = request(message);
    // ESRCH means that the route has gone since the listing, which is the result wanted.
    if (r != 0 && r != ESRCH) return r;
  }
  return 0;
}

int Socket::deleteLink(int ifindex) {
  Message m(RTM_DELLINK, 0);
  m.body<ifinfomsg>()->ifi_index = ifindex;
  return request(m.finish());
}

// Joins the groups one by one after binding. If the bind or a group that is not exempted below
// fails, the socket is closed and ok() is false, so a Monitor never runs half subscribed.
Monitor::Monitor() {
  fd_ = socket(AF_NETLINK, SOCK_RAW | SOCK_CLOEXEC | SOCK_NONBLOCK, NETLINK_ROUTE);
  if (fd_ < 0) return;
  sockaddr_nl local{};
  local.nl_family = AF_NETLINK;
  bool joined = bind(fd_, reinterpret_cast<sockaddr*>(&local), sizeof(local)) == 0;
  for (const int group : {RTNLGRP_IPV4_RULE, RTNLGRP_IPV6_RULE, RTNLGRP_IPV4_ROUTE, RTNLGRP_IPV6_ROUTE, RTNLGRP_LINK,
                          RTNLGRP_IPV4_IFADDR}) {
    // IPv6 groups are missing where IPv6 is: what they would announce cannot exist either.
    if (setsockopt(fd_, SOL_NETLINK, NETLINK_ADD_MEMBERSHIP, &group, sizeof(group)) != 0 &&
        group != RTNLGRP_IPV6_RULE && group != RTNLGRP_IPV6_ROUTE) {
      joined = false;
    }
  }
  if (!joined) {
    close(fd_);
    fd_ = -1;
  }
}

Monitor::~Monitor() {
  if (fd_ >= 0) close(fd_);
}

// Reads on after a match, so that the messages already queued don't wake a poller again. The usual
// way out is EAGAIN on an empty queue.
bool Monitor::concernsTunnel(std::uint32_t firstPriority, std::uint32_t lastPriority, std::uint32_t table,
                             int ifindex) {
  bool concerns = false;
  std::uint8_t buffer[16384];
  for (;;) {
    const ssize_t n = recv(fd_, buffer, sizeof(buffer), MSG_DONTWAIT);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return concerns || errno == ENOBUFS;  // ENOBUFS: some were lost
    if (n == 0) return concerns;
    int left = static_cast<int>(n);
    for (auto* r = reinterpret_cast<nlmsghdr*>(buffer); NLMSG_OK(r, left); r = NLMSG_NEXT(r, left)) {
      switch (r->nlmsg_type) {
        // Only removals count for rules and routes. The family is not compared, so an IPv4 and an
        // IPv6 rule at the same priority both match.
        case RTM_DELRULE: {
          auto* h = reinterpret_cast<fib_rule_hdr*>(NLMSG_DATA(r));
          int len = static_cast<int>(r->nlmsg_len - NLMSG_LENGTH(sizeof(*h)));
          for (auto* a = reinterpret_cast<rtattr*>(reinterpret_cast<std::uint8_t*>(h) + NLMSG_ALIGN(sizeof(*h)));
               RTA_OK(a, len); a = RTA_NEXT(a, len)) {
            std::uint32_t priority = 0;
            if (a->rta_type == FRA_PRIORITY) std::memcpy(&priority, RTA_DATA(a), 4);
            // Both ends belong to the range: with 100 and 102, priorities 100, 101 and 102 match
            // and 103 does not.
            if (a->rta_type == FRA_PRIORITY && priority >= firstPriority && priority <= lastPriority) concerns = true;
          }
          break;
        }
        case RTM_DELROUTE: {
          auto* rt = reinterpret_cast<rtmsg*>(NLMSG_DATA(r));
          // As in listRoutes, RTA_TABLE overrides the 8-bit field, so tables from 256 up compare
          // correctly.
          std::uint32_t t = rt->rtm_table;
          int len = static_cast<int>(r->nlmsg_len - NLMSG_LENGTH(sizeof(*rt)));
          for (auto* a = RTM_RTA(rt); RTA_OK(a, len); a = RTA_NEXT(a, len)) {
            if (a->rta_type == RTA_TABLE) std::memcpy(&t, RTA_DATA(a), 4);
          }
          if (t == table) concerns = true;
          break;
        }
        // RTM_NEWLINK also announces changes to an existing device, such as going down, not just a
        // new one.
        case RTM_NEWLINK:
        case RTM_DELLINK:
          if (reinterpret_cast<ifinfomsg*>(NLMSG_DATA(r))->ifi_index == ifindex) concerns = true;
          break;
        case RTM_DELADDR:
          if (static_cast<int>(reinterpret_cast<ifaddrmsg*>(NLMSG_DATA(r))->ifa_index) == ifindex) concerns = true;
          break;
        default: break;
      }
    }
  }
}

}  // namespace orvo_engine::netlink
