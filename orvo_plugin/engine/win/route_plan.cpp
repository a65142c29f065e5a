/*
 * Works out which IPv4 routes lead traffic into the adapter while the bypass hosts keep using the
 * physical network. planRoutes() sets old host routes aside for removal, takes the default route
 * with the lowest metric as the way out, and adds two /1 halves, which win over a /0 without
 * replacing it. It only returns a plan and changes no system route itself.
 */
#include "win/route_plan.h"

#include <algorithm>

namespace orvo_engine::win {
namespace {

Ipv4 maskOf(int prefixLength) {
  // Shifting a 32-bit value by 32 is undefined, hence the separate ends. For /24: 1 << 8 is 256,
  // less one 255, inverted 0xFFFFFF00.
  return prefixLength <= 0 ? 0 : prefixLength >= 32 ? 0xFFFFFFFFu : ~((1u << (32 - prefixLength)) - 1);
}

}  // namespace

const RouteRow* bestRoute(const std::vector<RouteRow>& table, Ipv4 destination, std::uint32_t excludedInterface) {
  const RouteRow* best = nullptr;
  for (const auto& row : table) {
    if (row.interfaceIndex == excludedInterface || row.prefixLength < 0 || row.prefixLength > 32) continue;
    const Ipv4 mask = maskOf(row.prefixLength);
    if ((destination & mask) != (row.destination & mask)) continue;
    if (!best || row.prefixLength > best->prefixLength ||
        (row.prefixLength == best->prefixLength && row.metric < best->metric)) {
      best = &row;
    }
  }
  return best;
}

RoutePlan planRoutes(const std::vector<RouteRow>& allRows, std::uint32_t adapter, const std::vector<Ipv4>& bypass) {
  RoutePlan plan;
  std::vector<RouteRow> table;
  for (const auto& row : allRows) {
    if (row.prefixLength == 32 && row.routeMetric == kHostRouteMetric && row.interfaceIndex != adapter) {
      // Kept out of table, so bestRoute() cannot count a route about to be removed as cover for a
      // bypass host.
      plan.remove.push_back({row.destination, 32, row.nextHop, row.interfaceIndex});
    } else {
      table.push_back(row);
    }
  }
  const RouteRow* way = nullptr;
  for (const auto& row : table) {
    if (row.prefixLength != 0 || row.interfaceIndex == adapter) continue;
    if (!way || row.metric < way->metric) way = &row;
  }
  if (!way) {
    plan.error = "the machine has no default route (no network connection)";
    // A failed plan asks for no change at all.
    plan.remove.clear();
    return plan;
  }
  plan.physicalInterface = way->interfaceIndex;
  plan.gateway = way->nextHop;
  // The halves first: until they exist nothing enters the adapter, and a host route alone
  // changes nothing.
  plan.add.push_back({0x00000000u, 1, 0, adapter});
  plan.add.push_back({0x80000000u, 1, 0, adapter});
  for (const Ipv4 host : bypass) {
    if (host == 0 || (host >> 24) == 127) continue;
    const RouteRow* current = bestRoute(table, host, adapter);
    // A route more specific than the halves (the LAN, a VPN's prefix) still wins over them.
    if (current && current->prefixLength > 1) continue;
    const PlannedRoute route{host, 32, plan.gateway, plan.physicalInterface};
    if (std::find(plan.add.begin(), plan.add.end(), route) == plan.add.end()) plan.add.push_back(route);
  }
  return plan;
}

}  // namespace orvo_engine::win
