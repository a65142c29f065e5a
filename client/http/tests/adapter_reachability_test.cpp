// The Windows program's own network watch: which adapter lists count as online.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "http/transport/adapter_reachability_win.h"

namespace {

// Runs adaptersReachOut() over a table of adapter lists. Each row is built into the linked
// structure Windows hands out, and the answer is compared with the row's online flag. No real
// adapter is queried, so the outcome depends on the table alone.
struct Adapter {
  IF_OPER_STATUS status;
  DWORD type;
  bool gateway;
};

struct Row {
  std::string name;
  std::vector<Adapter> adapters;
  bool online;
};

constexpr DWORD kEthernet = IF_TYPE_ETHERNET_CSMACD;
constexpr DWORD kWifi = IF_TYPE_IEEE80211;
constexpr DWORD kLoopback = IF_TYPE_SOFTWARE_LOOPBACK;
constexpr DWORD kVirtual = IF_TYPE_PROP_VIRTUAL;  // what the tunnel's adapter reports

class AdaptersReachOut : public testing::TestWithParam<Row> {};

TEST_P(AdaptersReachOut, AnswersFromTheList) {
  const Row& row = GetParam();
  // A linked list as the system hands it over: each adapter with its own gateway entry.
  std::vector<IP_ADAPTER_ADDRESSES> adapters(row.adapters.size());
  // Sized once, before any pointer is taken: the list points into both vectors, and a reallocation
  // would leave Next and FirstGatewayAddress dangling.
  std::vector<IP_ADAPTER_GATEWAY_ADDRESS_LH> gateways(row.adapters.size());
  for (std::size_t i = 0; i < adapters.size(); ++i) {
    adapters[i] = {};
    gateways[i] = {};
    adapters[i].OperStatus = row.adapters[i].status;
    adapters[i].IfType = row.adapters[i].type;
    // The entry behind the pointer is zeroed, so a gateway counts here by being listed, not by its
    // address.
    adapters[i].FirstGatewayAddress = row.adapters[i].gateway ? &gateways[i] : nullptr;
    adapters[i].Next = i + 1 < adapters.size() ? &adapters[i + 1] : nullptr;
  }
  EXPECT_EQ(mirel::http::adaptersReachOut(adapters.empty() ? nullptr : adapters.data()), row.online);
}

// Online takes one adapter that is up, has a gateway and is not the loopback, all at once. In
// OnlyTheTunnelLeft the adapter that is up has no gateway and the one with a gateway is down, so
// the two together still count as offline.
INSTANTIATE_TEST_SUITE_P(
    Lists, AdaptersReachOut,
    testing::Values(Row{"NoAdapters", {}, false},
                    Row{"LoopbackOnly", {{IfOperStatusUp, kLoopback, false}}, false},
                    Row{"LoopbackWithAGateway", {{IfOperStatusUp, kLoopback, true}}, false},
                    Row{"CableUnplugged", {{IfOperStatusDown, kEthernet, true}}, false},
                    Row{"WifiWithoutGateway", {{IfOperStatusUp, kWifi, false}}, false},
                    Row{"WifiJoined", {{IfOperStatusUp, kWifi, true}}, true},
                    Row{"DormantWithGateway", {{IfOperStatusDormant, kEthernet, true}}, false},
                    // Connected: the tunnel's adapter is up with split routes, no gateway.
                    Row{"OnlyTheTunnelLeft", {{IfOperStatusUp, kVirtual, false}, {IfOperStatusDown, kWifi, true}}, false},
                    Row{"TunnelAndWifi", {{IfOperStatusUp, kVirtual, false}, {IfOperStatusUp, kWifi, true}}, true},
                    Row{"LastOfSeveralCounts",
                        {{IfOperStatusUp, kLoopback, false}, {IfOperStatusDown, kEthernet, true}, {IfOperStatusUp, kEthernet, true}},
                        true}),
    [](const testing::TestParamInfo<Row>& info) { return info.param.name; });

}  // namespace
