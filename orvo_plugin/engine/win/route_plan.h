#pragma once
// Which routes the Windows tunnel adds, worked out from the machine's current IPv4 routing
// table without touching it: the two halves of the address space (0.0.0.0/1, 128.0.0.0/1)
// through the adapter, more specific than any default route so they win without replacing
// it, and a host route for each server the engine must reach around the adapter (the line's
// SOCKS server, the DNS server for direct names) through the physical interface's gateway.
// Plain C++, so the choice is tested on every platform.
#include <cstdint>
#include <string>
#include <vector>

#include "packet.h"

namespace orvo_engine::win {

struct RouteRow {
  Ipv4 destination = 0;
  int prefixLength = 0;
  Ipv4 nextHop = 0;            // 0: on-link
  std::uint32_t interfaceIndex = 0;
  std::uint32_t metric = 0;    // route metric plus the interface's metric
  std::uint32_t routeMetric = 0;  // the route's own metric
};

// The route metric of the tunnel's host routes: a killed run's host routes are known by it (and
// by being /32) and removed at the next start, so a stale gateway never keeps the line away.
inline constexpr std::uint32_t kHostRouteMetric = 5201;

struct PlannedRoute {
  Ipv4 destination = 0;
  int prefixLength = 0;
  Ipv4 nextHop = 0;            // 0: on-link
  std::uint32_t interfaceIndex = 0;
  bool operator==(const PlannedRoute&) const = default;
};

struct RoutePlan {
  std::string error;                 // why the tunnel cannot be routed; empty when it can
  std::uint32_t physicalInterface = 0;  // where the engine's own sockets leave (IP_UNICAST_IF)
  Ipv4 gateway = 0;                  // that interface's default gateway (0: on-link default)
  std::vector<PlannedRoute> add;     // in this order; removed in reverse on stop
  std::vector<PlannedRoute> remove;  // a killed run's host routes, removed first
};

// `table`: the machine's IPv4 routes; `adapter`: the tunnel adapter's interface index (its
// routes, leftovers of a killed run among them, never count as the way out); `bypass`: the
// addresses that must be reached around the adapter.
[[nodiscard]] RoutePlan planRoutes(const std::vector<RouteRow>& table, std::uint32_t adapter,
                                   const std::vector<Ipv4>& bypass);

// The route `table` would take to `destination` (longest prefix, then lowest metric), ignoring
// routes on `excludedInterface`; nullptr when none matches.
// Adds `routes` in order with `add` (0 = added, `alreadyThere` = an equal route exists and
// is left alone, anything else = failed). On a failure removes, in reverse, those it added and
// answers the failing route's index; otherwise answers -1. `added` tells which were added.
template <typename Add, typename Remove>
int addAll(const std::vector<PlannedRoute>& routes, unsigned long alreadyThere, Add&& add, Remove&& remove,
           std::vector<PlannedRoute>& added, unsigned long& error) {
  for (std::size_t i = 0; i < routes.size(); ++i) {
    const unsigned long r = add(routes[i]);
    if (r == 0) {
      added.push_back(routes[i]);
      continue;
    }
    if (r == alreadyThere) continue;  // not ours to remove later
    error = r;
    for (auto it = added.rbegin(); it != added.rend(); ++it) remove(*it);
    added.clear();
    return static_cast<int>(i);
  }
  return -1;
}

[[nodiscard]] const RouteRow* bestRoute(const std::vector<RouteRow>& table, Ipv4 destination,
                                        std::uint32_t excludedInterface);

}  // namespace orvo_engine::win
