// The Windows tunnel's packet thread against a session of the test's own making (the wintun
// functions are plain function pointers): what enters the ring is routed and answered, every
// slot taken is given back, a full send ring drops instead of blocking, and both a stop and
// the adapter going away end the thread.
#include <gtest/gtest.h>

#include <winsock2.h>
#include <windows.h>

#include <chrono>
#include <condition_variable>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <vector>

#include "dns.h"
#include "packet.h"
#include "win/packet_pump.h"
#include "win/packet_router.h"

namespace {

using namespace orvo_engine;
using orvo_engine::win::PacketPump;
using orvo_engine::win::PacketRouter;
using Bytes = std::vector<std::uint8_t>;

Ipv4 ip(const char* text) { return parseIpv4(text).value(); }

// The session's two rings, as the test sees them.
struct FakeRing {
  std::mutex mutex;
  std::condition_variable written;
  std::deque<Bytes> toEngine;
  std::vector<Bytes> fromEngine;
  std::map<const BYTE*, std::unique_ptr<Bytes>> taken;    // received, not yet released
  std::map<const BYTE*, std::unique_ptr<Bytes>> sending;  // allocated, not yet sent
  HANDLE readEvent = CreateEventW(nullptr, TRUE, FALSE, nullptr);
  bool gone = false;
  int sendRoom = 1000;  // packets the send ring takes before it is full
  int allocations = 0;  // attempts to allocate, granted or not
  int goneAnswers = 0;  // receives answered "the adapter is going away"

  ~FakeRing() { CloseHandle(readEvent); }
  void push(Bytes packet) {
    std::lock_guard lock(mutex);
    toEngine.push_back(std::move(packet));
    SetEvent(readEvent);
  }
  bool waitFor(std::size_t count) {
    std::unique_lock lock(mutex);
    return written.wait_for(lock, std::chrono::seconds(5), [&] { return fromEngine.size() >= count; });
  }
};
FakeRing* ring = nullptr;

BYTE* WINAPI receive(win::WintunSession, DWORD* size) {
  std::lock_guard lock(ring->mutex);
  if (ring->gone) {
    ++ring->goneAnswers;
    SetLastError(ERROR_HANDLE_EOF);
    return nullptr;
  }
  if (ring->toEngine.empty()) {
    ResetEvent(ring->readEvent);
    SetLastError(ERROR_NO_MORE_ITEMS);
    return nullptr;
  }
  auto packet = std::make_unique<Bytes>(std::move(ring->toEngine.front()));
  ring->toEngine.pop_front();
  *size = static_cast<DWORD>(packet->size());
  BYTE* data = packet->data();
  ring->taken[data] = std::move(packet);
  return data;
}
void WINAPI release(win::WintunSession, const BYTE* packet) {
  std::lock_guard lock(ring->mutex);
  ring->taken.erase(packet);
}
BYTE* WINAPI allocate(win::WintunSession, DWORD size) {
  std::lock_guard lock(ring->mutex);
  ++ring->allocations;
  if (ring->sendRoom <= 0) {
    SetLastError(ERROR_BUFFER_OVERFLOW);
    return nullptr;
  }
  --ring->sendRoom;
  auto packet = std::make_unique<Bytes>(size);
  BYTE* data = packet->data();
  ring->sending[data] = std::move(packet);
  return data;
}
void WINAPI sendPacket(win::WintunSession, const BYTE* packet) {
  std::lock_guard lock(ring->mutex);
  auto it = ring->sending.find(packet);
  ring->fromEngine.push_back(std::move(*it->second));
  ring->sending.erase(it);
  ring->written.notify_all();
}
HANDLE WINAPI readEvent(win::WintunSession) { return ring->readEvent; }

void put16(Bytes& b, std::size_t at, std::uint16_t v) {
  b[at] = static_cast<std::uint8_t>(v >> 8);
  b[at + 1] = static_cast<std::uint8_t>(v);
}
void put32(Bytes& b, std::size_t at, std::uint32_t v) {
  put16(b, at, static_cast<std::uint16_t>(v >> 16));
  put16(b, at + 2, static_cast<std::uint16_t>(v));
}
Bytes packet(Protocol protocol, Ipv4 dst, std::uint16_t dport, const Bytes& payload = {}) {
  const std::size_t th = protocol == Protocol::tcp ? 20 : 8;
  Bytes b(20 + th + payload.size(), 0);
  b[0] = 0x45;
  put16(b, 2, static_cast<std::uint16_t>(b.size()));
  b[8] = 64;
  b[9] = static_cast<std::uint8_t>(protocol);
  put32(b, 12, ip("10.0.0.1"));
  put32(b, 16, dst);
  put16(b, 20, 40000);
  put16(b, 22, dport);
  if (protocol == Protocol::tcp) {
    b[32] = 0x50;
    b[33] = kTcpSyn;
  } else {
    put16(b, 24, static_cast<std::uint16_t>(8 + payload.size()));
  }
  std::copy(payload.begin(), payload.end(), b.begin() + 20 + static_cast<std::ptrdiff_t>(th));
  put16(b, 10, internetChecksum(b.data(), 20));
  PacketView v;
  EXPECT_EQ(parsePacket(b.data(), b.size(), v), ParseError::none);
  put16(b, protocol == Protocol::tcp ? 36 : 26, transportChecksum(v));
  return b;
}

class Pump : public ::testing::Test {
 protected:
  // Polls `done` (under the ring's lock) for up to five seconds.
  template <typename F>
  bool waitUntil(F done) {
    for (int i = 0; i < 1000; ++i) {
      {
        std::lock_guard lock(ring_.mutex);
        if (done()) return true;
      }
      Sleep(5);
    }
    return false;
  }
  Pump() : router_(ip("10.0.0.1"), ip("255.255.255.252"), ip("10.0.0.2")) {
    ring = &ring_;
    functions_.receivePacket = receive;
    functions_.releaseReceivePacket = release;
    functions_.allocateSendPacket = allocate;
    functions_.sendPacket = sendPacket;
    functions_.getReadWaitEvent = readEvent;
    router_.setListenerPort(5555);
  }
  ~Pump() override { ring = nullptr; }
  FakeRing ring_;
  win::WintunFunctions functions_;
  PacketRouter router_;
};

TEST_F(Pump, RoutesWhatEntersAndGivesEverySlotBack) {
  PacketPump pump(functions_, nullptr, router_);
  ASSERT_TRUE(pump.start());
  ring_.push(Bytes{0x45, 0x00});  // unreadable: dropped, and its slot given back too
  ring_.push(packet(Protocol::tcp, ip("93.184.216.34"), 443));
  ring_.push(packet(Protocol::udp, ip("8.8.8.8"), 53, dnsQueryFor("example.com", 7)));
  ASSERT_TRUE(ring_.waitFor(2));  // all three were taken, in order, by then
  pump.stop();
  std::lock_guard lock(ring_.mutex);
  ASSERT_EQ(ring_.fromEngine.size(), 2u);
  PacketView syn;
  ASSERT_EQ(parsePacket(ring_.fromEngine[0].data(), ring_.fromEngine[0].size(), syn), ParseError::none);
  EXPECT_EQ(syn.source, ip("10.0.0.2"));
  EXPECT_EQ(syn.destinationPort, 5555);
  PacketView answer;
  ASSERT_EQ(parsePacket(ring_.fromEngine[1].data(), ring_.fromEngine[1].size(), answer), ParseError::none);
  EXPECT_EQ(answer.sourcePort, 53);
  const auto fake = firstAddressInResponse(answer.payload(), answer.payloadLength(), 7);
  ASSERT_TRUE(fake);
  EXPECT_TRUE(FakeIpPool::isFake(*fake));
  EXPECT_TRUE(ring_.taken.empty());
  EXPECT_TRUE(ring_.toEngine.empty());
}

TEST_F(Pump, AFullSendRingDropsAndGoesOn) {
  ring_.sendRoom = 0;
  PacketPump pump(functions_, nullptr, router_);
  ASSERT_TRUE(pump.start());
  ring_.push(packet(Protocol::udp, ip("1.1.1.1"), 443));  // answered with ICMP, which finds no room
  ASSERT_TRUE(waitUntil([&] { return ring_.allocations >= 1; }));
  {
    std::lock_guard lock(ring_.mutex);
    ring_.sendRoom = 1;
  }
  ring_.push(packet(Protocol::udp, ip("1.1.1.1"), 443));
  ASSERT_TRUE(ring_.waitFor(1));
  pump.stop();
  std::lock_guard lock(ring_.mutex);
  EXPECT_EQ(ring_.fromEngine.size(), 1u);
}

TEST_F(Pump, StopEndsAWaitingThreadAtOnce) {
  PacketPump pump(functions_, nullptr, router_);
  ASSERT_TRUE(pump.start());
  Sleep(50);  // waiting on the read event by now
  const auto begin = std::chrono::steady_clock::now();
  pump.stop();
  EXPECT_LT(std::chrono::steady_clock::now() - begin, std::chrono::seconds(2));
}

TEST_F(Pump, TheAdapterGoingAwayEndsTheThread) {
  PacketPump pump(functions_, nullptr, router_);
  ASSERT_TRUE(pump.start());
  {
    std::lock_guard lock(ring_.mutex);
    ring_.gone = true;
    SetEvent(ring_.readEvent);
  }
  ASSERT_TRUE(waitUntil([&] { return ring_.goneAnswers >= 1; }));
  // The thread has ended on its own: nothing it reads any more.
  ring_.push(packet(Protocol::udp, ip("1.1.1.1"), 443));
  {
    std::lock_guard lock(ring_.mutex);
    ring_.gone = false;
  }
  Sleep(100);
  {
    std::lock_guard lock(ring_.mutex);
    EXPECT_EQ(ring_.toEngine.size(), 1u);
    EXPECT_TRUE(ring_.fromEngine.empty());
  }
  pump.stop();
}

TEST_F(Pump, ASessionWithoutReadEventIsNotStarted) {
  functions_.getReadWaitEvent = [](win::WintunSession) -> HANDLE { return nullptr; };
  PacketPump pump(functions_, nullptr, router_);
  EXPECT_FALSE(pump.start());
}

}  // namespace
