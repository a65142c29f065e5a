#pragma once
// Routes, rules, addresses and links through rtnetlink, in-process: the helper's file
// capability does not pass to a child such as `ip`. Every request waits for the kernel's
// acknowledgement; failures come back as an errno value (0 = done).
#include <cstdint>
#include <string>
#include <vector>

namespace orvo_engine::netlink {

struct RuleSpec {
  int family = 2;  // AF_INET or AF_INET6
  std::uint32_t priority = 0;
  std::uint32_t table = 0;
  std::uint32_t fwmark = 0;           // 0 = any
  std::uint8_t ipProto = 0;           // 0 = any
  std::uint16_t destinationPort = 0;  // 0 = any
  int suppressPrefixLength = -1;      // -1 = not set
};

struct RuleInfo {
  int family = 0;
  std::uint32_t priority = 0;
  std::uint32_t table = 0;
};

struct RouteInfo {
  int family = 0;
  std::uint32_t table = 0;
  std::uint8_t type = 0;    // RTN_UNICAST, RTN_UNREACHABLE, ...
  std::uint8_t prefixLength = 0;
  int ifindex = 0;          // 0 when the route has no device
};

class Socket {
 public:
  Socket();
  ~Socket();
  Socket(const Socket&) = delete;
  Socket& operator=(const Socket&) = delete;
  [[nodiscard]] bool ok() const { return fd_ >= 0; }

  // Up with the given MTU and transmit queue length (packets the kernel holds for the reader).
  [[nodiscard]] int setLinkUp(int ifindex, int mtu, int txQueueLength);
  [[nodiscard]] int addAddress(int ifindex, std::uint32_t address, int prefixLength);
  // `default dev <ifindex>` (family AF_INET or AF_INET6) in `table`; IPv4 with `preferredSource`.
  [[nodiscard]] int addDefaultRoute(int family, std::uint32_t table, int ifindex, std::uint32_t preferredSource);
  // `unreachable default metric <metric>` in `table`: stays when the device goes, so traffic
  // that the table took is refused instead of leaving by another way.
  [[nodiscard]] int addUnreachableDefaultRoute(int family, std::uint32_t table, std::uint32_t metric);
  [[nodiscard]] int addRule(const RuleSpec& rule);
  [[nodiscard]] int deleteRule(const RuleSpec& rule);
  [[nodiscard]] std::vector<RuleInfo> listRules(int family);
  [[nodiscard]] std::vector<RouteInfo> listRoutes(int family, std::uint32_t table);
  // Removes every route of `table` in the family (what a killed run may have left).
  [[nodiscard]] int flushTable(int family, std::uint32_t table);
  [[nodiscard]] int deleteLink(int ifindex);

 private:
  int request(std::vector<std::uint8_t>& message);
  template <typename F>
  int dump(std::vector<std::uint8_t>& message, F&& each);
  int fd_ = -1;
  std::uint32_t sequence_ = 1;
};

// The kernel's announcements of rule, route, address and link changes, read without blocking:
// tells when what a running tunnel set up may have been taken away (by anyone with
// CAP_NET_ADMIN), so that it is checked.
class Monitor {
 public:
  Monitor();
  ~Monitor();
  Monitor(const Monitor&) = delete;
  Monitor& operator=(const Monitor&) = delete;
  [[nodiscard]] bool ok() const { return fd_ >= 0; }
  [[nodiscard]] int fd() const { return fd_; }
  // Reads what has come. True when something may concern the tunnel: a rule at a priority
  // from `firstPriority` to `lastPriority` or a route of `table` went, the device `ifindex`
  // or one of its addresses changed, or announcements were lost (the socket overflowed).
  [[nodiscard]] bool concernsTunnel(std::uint32_t firstPriority, std::uint32_t lastPriority, std::uint32_t table,
                                    int ifindex);

 private:
  int fd_ = -1;
};

}  // namespace orvo_engine::netlink
