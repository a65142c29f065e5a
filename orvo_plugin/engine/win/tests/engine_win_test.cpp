// The Windows tunnel's route plan: which routes it adds for a routing table, and what it takes
// back when one fails. Run on Linux and under Wine.
#include <gtest/gtest.h>

#include <ostream>
#include <string>
#include <vector>

#include "packet.h"
#include "win/route_plan.h"

namespace {

using namespace orvo_engine;
using orvo_engine::win::PlannedRoute;
using orvo_engine::win::RouteRow;

Ipv4 ip(const char* text) { return parseIpv4(text).value(); }

// ---- route plan ----

constexpr std::uint32_t kAdapter = 40;
// The interface indexes only have to differ from each other and from the adapter's; the cases tell
// by them which way a route leaves.
constexpr std::uint32_t kWifi = 7;
constexpr std::uint32_t kEthernet = 3;

// One routing table and the plan expected from it. When `error` is set, the test checks only the
// refusal and that nothing is to be added, so `physical` and `gateway` are mere fillers there.
struct PlanCase {
  const char* name;
  std::vector<RouteRow> table;
  std::vector<Ipv4> bypass;
  std::string error;  // part of the refusal; empty when a plan is expected
  std::uint32_t physical;
  Ipv4 gateway;
  std::vector<PlannedRoute> add;
};
// GoogleTest finds this by argument lookup and shows the case's name in a failure instead of the
// struct's raw bytes.
void PrintTo(const PlanCase& c, std::ostream* os) { *os << c.name; }

class RoutePlanning : public ::testing::TestWithParam<PlanCase> {};

TEST_P(RoutePlanning, AddsTheHalvesAndHostRoutesAroundTheAdapter) {
  const auto& c = GetParam();
  const auto plan = win::planRoutes(c.table, kAdapter, c.bypass);
  if (!c.error.empty()) {
    // A part of the message is enough, so the wording around it can change without breaking the
    // cases.
    EXPECT_NE(plan.error.find(c.error), std::string::npos) << plan.error;
    EXPECT_TRUE(plan.add.empty());
    return;
  }
  ASSERT_EQ(plan.error, "");
  EXPECT_EQ(plan.physicalInterface, c.physical);
  EXPECT_EQ(plan.gateway, c.gateway);
  // Stops the test on a different count, because the loop below indexes both lists with the same
  // i.
  ASSERT_EQ(plan.add.size(), c.add.size());
  for (std::size_t i = 0; i < c.add.size(); ++i) {
    // Compared position by position: the order of the routes is part of what is expected, with the
    // two halves first and host routes after them.
    EXPECT_EQ(plan.add[i], c.add[i]) << "route " << i << ": " << formatIpv4(plan.add[i].destination) << "/"
                                     << plan.add[i].prefixLength << " via " << formatIpv4(plan.add[i].nextHop)
                                     << " if " << plan.add[i].interfaceIndex;
  }
}

// The sixth field, routeMetric, is left at 0 in these rows, so none of them carries
// kHostRouteMetric and none looks like a leftover of a killed run.
const RouteRow kWifiDefault{0, 0, ip("192.168.1.1"), kWifi, 35};
const RouteRow kWifiLan{ip("192.168.1.0"), 24, 0, kWifi, 291};
// Cheaper than the Wi-Fi default, 25 against 35, so it becomes the way out when both are in the
// table.
const RouteRow kEthernetDefault{0, 0, ip("10.20.0.1"), kEthernet, 25};
const PlannedRoute kLowHalf{0, 1, 0, kAdapter};
const PlannedRoute kHighHalf{ip("128.0.0.0"), 1, 0, kAdapter};

// The last argument turns `name` into part of the test's name, so a new case needs a unique name
// made of letters and digits only.
INSTANTIATE_TEST_SUITE_P(
    Tables, RoutePlanning,
    ::testing::Values(
        PlanCase{"lineServerThroughTheGateway", {kWifiDefault, kWifiLan}, {ip("203.0.113.7")}, "", kWifi,
                 ip("192.168.1.1"), {kLowHalf, kHighHalf, {ip("203.0.113.7"), 32, ip("192.168.1.1"), kWifi}}},
        PlanCase{"lowestMetricDefaultIsTheWayOut", {kWifiDefault, kWifiLan, kEthernetDefault}, {ip("203.0.113.7")}, "",
                 kEthernet, ip("10.20.0.1"), {kLowHalf, kHighHalf, {ip("203.0.113.7"), 32, ip("10.20.0.1"), kEthernet}}},
        // A killed run's routes through the adapter are no way out, however cheap.
        PlanCase{"adaptersOwnDefaultIsIgnored", {{0, 0, 0, kAdapter, 1}, kWifiDefault, kWifiLan}, {ip("203.0.113.7")}, "",
                 kWifi, ip("192.168.1.1"), {kLowHalf, kHighHalf, {ip("203.0.113.7"), 32, ip("192.168.1.1"), kWifi}}},
        // The LAN route is more specific than the halves: a line server in the LAN needs nothing.
        PlanCase{"lineServerInTheLan", {kWifiDefault, kWifiLan}, {ip("192.168.1.50")}, "", kWifi, ip("192.168.1.1"),
                 {kLowHalf, kHighHalf}},
        PlanCase{"sameServerTwiceGetsOneRoute", {kWifiDefault}, {ip("198.51.100.1"), ip("198.51.100.1")}, "", kWifi,
                 ip("192.168.1.1"), {kLowHalf, kHighHalf, {ip("198.51.100.1"), 32, ip("192.168.1.1"), kWifi}}},
        PlanCase{"unresolvedAndLoopbackNeedNone", {kWifiDefault}, {0, ip("127.0.0.1")}, "", kWifi, ip("192.168.1.1"),
                 {kLowHalf, kHighHalf}},
        // A point-to-point link whose default is on-link keeps the next hop empty.
        PlanCase{"onLinkDefault", {{0, 0, 0, kEthernet, 5}}, {ip("203.0.113.7")}, "", kEthernet, 0,
                 {kLowHalf, kHighHalf, {ip("203.0.113.7"), 32, 0, kEthernet}}},
        PlanCase{"noDefaultRoute", {kWifiLan}, {ip("203.0.113.7")}, "no default route", 0, 0, {}},
        PlanCase{"onlyTheAdaptersDefault", {{0, 0, 0, kAdapter, 1}}, {}, "no default route", 0, 0, {}}),
    [](const auto& info) { return std::string(info.param.name); });

// The stale row's total metric is 5201 + 25 = 5226, but what marks it is the route's own metric in
// the last field, together with its /32 prefix.
TEST(RoutePlanningLeftovers, AKilledRunsHostRouteIsRemovedAndReplacedOthersAreKept) {
  RouteRow stale{ip("203.0.113.7"), 32, ip("10.9.9.1"), kEthernet, 5201 + 25, win::kHostRouteMetric};
  const auto plan = win::planRoutes({kWifiDefault, kWifiLan, stale}, kAdapter, {ip("203.0.113.7")});
  ASSERT_EQ(plan.error, "");
  ASSERT_EQ(plan.remove.size(), 1u);
  // The removal names the old gateway and interface, not those of the new plan, so it matches the
  // row that is really in the table.
  EXPECT_EQ(plan.remove[0], (PlannedRoute{ip("203.0.113.7"), 32, ip("10.9.9.1"), kEthernet}));
  ASSERT_EQ(plan.add.size(), 3u);
  // The stale row must not count as already reaching the server: although it is the longest match,
  // a new host route through the Wi-Fi gateway is still planned after the two halves.
  EXPECT_EQ(plan.add[2], (PlannedRoute{ip("203.0.113.7"), 32, ip("192.168.1.1"), kWifi}));

  // Someone else's host route (another metric) is theirs: kept, and it already takes the server.
  RouteRow theirs{ip("203.0.113.7"), 32, ip("10.9.9.1"), kEthernet, 30, 5};
  // The same /32 with a route metric of 5 instead of 5201. Only the halves are added, hence two
  // routes.
  const auto kept = win::planRoutes({kWifiDefault, theirs}, kAdapter, {ip("203.0.113.7")});
  EXPECT_TRUE(kept.remove.empty());
  EXPECT_EQ(kept.add.size(), 2u);
}

// A script for addAll: results[i] is what the add callback answers for route i, and `failedAt` is
// the index addAll should return, -1 when it gets through.
struct AddCase {
  const char* name;
  std::vector<unsigned long> results;  // what adding each route answers
  int failedAt;
  std::vector<int> added;    // indexes kept as added
  std::vector<int> removed;  // indexes removed again, in this order
};
void PrintTo(const AddCase& c, std::ostream* os) { *os << c.name; }

class RouteAdding : public ::testing::TestWithParam<AddCase> {};

TEST_P(RouteAdding, AFailureTakesBackWhatWasAdded) {
  constexpr unsigned long kExists = 5010;
  const auto& c = GetParam();
  std::vector<PlannedRoute> routes;
  // The destination carries the index plus one, so the callbacks, which see only the route, get it
  // back with destination - 1. Route 2, for example, has destination 3.
  for (std::size_t i = 0; i < c.results.size(); ++i) routes.push_back({static_cast<Ipv4>(i + 1), 32, 0, kWifi});
  std::vector<PlannedRoute> added;
  std::vector<int> removed;
  unsigned long error = 0;
  // The callbacks stand in for the system's route table: one plays back the scripted answers, the
  // other records the order of removals.
  const int failedAt = win::addAll(
      routes, kExists, [&](const PlannedRoute& r) { return c.results[r.destination - 1]; },
      [&](const PlannedRoute& r) { removed.push_back(static_cast<int>(r.destination - 1)); }, added, error);
  EXPECT_EQ(failedAt, c.failedAt);
  std::vector<int> addedIndexes;
  for (const auto& r : added) addedIndexes.push_back(static_cast<int>(r.destination - 1));
  EXPECT_EQ(addedIndexes, c.added);
  EXPECT_EQ(removed, c.removed);
  // addAll writes `error` only on a failure, so after a full run it still has the 0 it was given.
  EXPECT_EQ(error, c.failedAt >= 0 ? c.results[static_cast<std::size_t>(c.failedAt)] : 0ul);
}

// With answers 0, 5010, 0, 1168, routes 0 and 2 are added, 1 is passed over and 3 fails. addAll
// then removes 2 and 0, empties `added`, sets the error to 1168 and returns 3.
INSTANTIATE_TEST_SUITE_P(
    Results, RouteAdding,
    ::testing::Values(AddCase{"allAdded", {0, 0, 0}, -1, {0, 1, 2}, {}},
                      AddCase{"thirdFailsFirstTwoTakenBackInReverse", {0, 0, 87, 0}, 2, {}, {1, 0}},
                      // An equal route that was there before is not ours: never removed.
                      AddCase{"existingIsLeftAlone", {0, 5010, 0}, -1, {0, 2}, {}},
                      AddCase{"existingIsNotTakenBackEither", {0, 5010, 0, 1168}, 3, {}, {2, 0}},
                      AddCase{"firstFailsNothingToTakeBack", {5, 0}, 0, {}, {}}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(RoutePlanningBest, LongestPrefixThenLowestMetric) {
  // The /16 has the lowest metric of the table, 1, so a choice that looked at metrics before
  // prefixes would fail the first and the last lookup.
  const std::vector<RouteRow> table{kWifiDefault, kEthernetDefault, kWifiLan, {ip("192.168.0.0"), 16, 0, kEthernet, 1}};
  const auto* lan = win::bestRoute(table, ip("192.168.1.9"), kAdapter);
  ASSERT_NE(lan, nullptr);
  EXPECT_EQ(lan->prefixLength, 24);
  const auto* wide = win::bestRoute(table, ip("192.168.7.9"), kAdapter);
  ASSERT_NE(wide, nullptr);
  EXPECT_EQ(wide->prefixLength, 16);
  // Only the two defaults match here, and with equal prefixes the metric decides: 25 beats 35.
  const auto* internet = win::bestRoute(table, ip("8.8.8.8"), kAdapter);
  ASSERT_NE(internet, nullptr);
  EXPECT_EQ(internet->interfaceIndex, kEthernet);
  // The one matching route leaves through the excluded interface, so there is no answer at all.
  EXPECT_EQ(win::bestRoute({{0, 0, 0, kAdapter, 1}}, ip("8.8.8.8"), kAdapter), nullptr);
}

}  // namespace
