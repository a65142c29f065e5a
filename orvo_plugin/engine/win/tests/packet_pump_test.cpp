// The Windows tunnel's packet thread against a session of the test's own making (the wintun
// functions are plain function pointers): what enters the ring is queued for the core in order
// and its loop is woken, every slot taken is given back, a full queue and a full send ring drop
// instead of blocking, and both a stop and the adapter going away end the thread.
#include <gtest/gtest.h>

#include <winsock2.h>
#include <windows.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <condition_variable>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <vector>

#include "dns.h"
#include "packet.h"
#include "win/packet_pump.h"

namespace {

using namespace orvo_engine;
using orvo_engine::win::PacketPump;
using Bytes = std::vector<std::uint8_t>;

Ipv4 ip(const char* text) { return parseIpv4(text).value(); }

// The session's two rings, as the test sees them.
struct FakeRing {
  // Guards the members below: the pump's thread reaches them through the fake functions while the
  // test's body reads and changes them.
  std::mutex mutex;
  std::condition_variable written;
  std::deque<Bytes> toEngine;
  std::vector<Bytes> fromEngine;
  // Keyed by the data pointer that was handed out. Moving the unique_ptr into the map leaves the
  // bytes where they are, so the pointer stays valid until the entry goes.
  std::map<const BYTE*, std::unique_ptr<Bytes>> taken;    // received, not yet released
  std::map<const BYTE*, std::unique_ptr<Bytes>> sending;  // allocated, not yet sent
  // Manual-reset: it stays signalled until receive() finds the ring empty.
  HANDLE readEvent = CreateEventW(nullptr, TRUE, FALSE, nullptr);
  bool gone = false;
  int sendRoom = 1000;  // packets the send ring takes before it is full
  int allocations = 0;  // attempts to allocate, granted or not
  int goneAnswers = 0;  // receives answered "the adapter is going away"

  ~FakeRing() { CloseHandle(readEvent); }
  // The event is set under the same lock under which receive() resets it. Otherwise a reset for an
  // empty ring could wipe out the signal of a packet just pushed, and the pump would sleep on it.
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
// The wintun functions are plain pointers with no room for a context, so the fakes find their ring
// here. The fixture sets it and clears it again.
FakeRing* ring = nullptr;

BYTE* WINAPI receive(win::WintunSession, DWORD* size) {
  std::lock_guard lock(ring->mutex);
  // Checked before the queue, so packets still in the ring are no longer delivered once `gone` is
  // set. Any error other than ERROR_NO_MORE_ITEMS makes the pump end its thread.
  if (ring->gone) {
    ++ring->goneAnswers;
    SetLastError(ERROR_HANDLE_EOF);
    return nullptr;
  }
  if (ring->toEngine.empty()) {
    // Without the reset the pump's wait would return at once, again and again, while the ring is
    // empty.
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
  // Frees the bytes, so the pump must have made its copy before it releases the slot.
  ring->taken.erase(packet);
}
BYTE* WINAPI allocate(win::WintunSession, DWORD size) {
  std::lock_guard lock(ring->mutex);
  // Counted before the check for room, so a test can tell a refused packet from one never tried.
  ++ring->allocations;
  if (ring->sendRoom <= 0) {
    SetLastError(ERROR_BUFFER_OVERFLOW);
    return nullptr;
  }
  // Sending gives no room back: sendRoom is the total number of packets still accepted, not a
  // number of free slots.
  --ring->sendRoom;
  auto packet = std::make_unique<Bytes>(size);
  BYTE* data = packet->data();
  ring->sending[data] = std::move(packet);
  return data;
}
// `packet` must be a pointer from allocate() that has not been sent yet.
void WINAPI sendPacket(win::WintunSession, const BYTE* packet) {
  std::lock_guard lock(ring->mutex);
  auto it = ring->sending.find(packet);
  ring->fromEngine.push_back(std::move(*it->second));
  ring->sending.erase(it);
  ring->written.notify_all();
}
HANDLE WINAPI readEvent(win::WintunSession) { return ring->readEvent; }

// Network byte order, high byte first: 443 is 0x01BB and is stored as 0x01, 0xBB.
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
  // Version 4 and a header of five 32-bit words, which is 20 bytes.
  b[0] = 0x45;
  put16(b, 2, static_cast<std::uint16_t>(b.size()));
  b[8] = 64;
  b[9] = static_cast<std::uint8_t>(protocol);
  put32(b, 12, ip("10.0.0.1"));
  put32(b, 16, dst);
  put16(b, 20, 40000);
  put16(b, 22, dport);
  if (protocol == Protocol::tcp) {
    // The TCP header's own length, again five words, in the upper four bits.
    b[32] = 0x50;
    b[33] = kTcpSyn;
  } else {
    put16(b, 24, static_cast<std::uint16_t>(8 + payload.size()));
  }
  std::copy(payload.begin(), payload.end(), b.begin() + 20 + static_cast<std::ptrdiff_t>(th));
  // Computed once the other header fields are final and while the checksum field is still zero, as
  // the sum covers the whole header.
  put16(b, 10, internetChecksum(b.data(), 20));
  PacketView v;
  EXPECT_EQ(parsePacket(b.data(), b.size(), v), ParseError::none);
  // The view from parsePacket is needed for this sum, so it comes last. The field is 16 bytes into
  // the TCP header (20 + 16 = 36) or 6 into the UDP one (20 + 6 = 26).
  put16(b, protocol == Protocol::tcp ? 36 : 26, transportChecksum(v));
  return b;
}

// Owns the fake ring and the function table. A test's pump is a local of its body, so it is
// destroyed, and its thread joined, before these members go.
class Pump : public ::testing::Test {
 protected:
  // Polls `done` (under the ring's lock) for up to five seconds.
  template <typename F>
  bool waitUntil(F done) {
    for (int i = 0; i < 1000; ++i) {
      {
        std::lock_guard lock(ring_.mutex);
        // `done` must not call push() or waitFor(), which would lock the same mutex again.
        if (done()) return true;
      }
      Sleep(5);
    }
    return false;
  }
  Pump() {
    ring = &ring_;
    functions_.receivePacket = receive;
    functions_.releaseReceivePacket = release;
    functions_.allocateSendPacket = allocate;
    functions_.sendPacket = sendPacket;
    functions_.getReadWaitEvent = readEvent;
  }
  ~Pump() override { ring = nullptr; }
  std::function<void()> countWakes() {
    return [this] { ++wakes_; };
  }
  // What the core would read now.
  std::vector<Bytes> takeAll(PacketPump& pump) {
    std::vector<Bytes> out;
    Bytes buffer(65536);
    // Both 0 (nothing waits) and -1 (adapter gone) end the loop.
    for (long n; (n = pump.take(buffer.data(), buffer.size())) > 0;) out.emplace_back(buffer.begin(), buffer.begin() + n);
    return out;
  }
  FakeRing ring_;
  win::WintunFunctions functions_;
  // Atomic because the pump's thread counts while the test reads.
  std::atomic<int> wakes_{0};
};

TEST_F(Pump, QueuesWhatEntersInOrderWakesTheLoopAndGivesEverySlotBack) {
  PacketPump pump(functions_, nullptr, countWakes());
  ASSERT_TRUE(pump.start());
  // The first entry is two bytes and no whole IPv4 header: the pump passes packets on without
  // parsing them.
  const std::vector<Bytes> sent{Bytes{0x45, 0x00}, packet(Protocol::tcp, ip("93.184.216.34"), 443),
                                packet(Protocol::udp, ip("8.8.8.8"), 53, dnsQueryFor("example.com", 7))};
  for (const auto& p : sent) ring_.push(p);
  // An empty toEngine alone would not do, as the last packet might still be on its way to the
  // queue. Its release comes after the queueing, so an empty `taken` as well means all three are
  // queued.
  ASSERT_TRUE(waitUntil([&] { return ring_.toEngine.empty() && ring_.taken.empty(); }));
  EXPECT_TRUE(pump.waiting());
  EXPECT_GE(wakes_.load(), 1);
  EXPECT_EQ(takeAll(pump), sent);
  EXPECT_FALSE(pump.waiting());
  // The next packet wakes the loop again: the queue was empty.
  const int before = wakes_.load();
  ring_.push(packet(Protocol::udp, ip("1.1.1.1"), 443));
  ASSERT_TRUE(waitUntil([&] { return ring_.toEngine.empty(); }));
  // The packet leaves the ring before the pump queues it and wakes the loop, so the wake gets up
  // to 100 x 5 ms to arrive.
  for (int i = 0; i < 100 && wakes_.load() == before; ++i) Sleep(5);
  EXPECT_EQ(wakes_.load(), before + 1);
  EXPECT_EQ(takeAll(pump).size(), 1u);
  pump.stop();
}

TEST_F(Pump, AFullQueueDropsAndTheRingGoesOn) {
  PacketPump pump(functions_, nullptr, countWakes(), 2);
  ASSERT_TRUE(pump.start());
  // With a bound of 2, ports 1 and 2 are queued and 3 and 4 dropped. The dropped ones must be
  // released too, or `taken` would never become empty.
  for (std::uint16_t port = 1; port <= 4; ++port) ring_.push(packet(Protocol::udp, ip("1.1.1.1"), port));
  ASSERT_TRUE(waitUntil([&] { return ring_.toEngine.empty() && ring_.taken.empty(); }));
  auto queued = takeAll(pump);
  ASSERT_EQ(queued.size(), 2u);
  PacketView first;
  ASSERT_EQ(parsePacket(queued[0].data(), queued[0].size(), first), ParseError::none);
  // The packets queued first survive; a full queue turns away the newcomers.
  EXPECT_EQ(first.destinationPort, 1);
  ring_.push(packet(Protocol::udp, ip("1.1.1.1"), 5));
  ASSERT_TRUE(waitUntil([&] { return ring_.toEngine.empty(); }));
  for (int i = 0; i < 100 && !pump.waiting(); ++i) Sleep(5);
  EXPECT_EQ(takeAll(pump).size(), 1u);
  pump.stop();
}

TEST_F(Pump, AFullSendRingDropsAndGoesOn) {
  ring_.sendRoom = 0;
  // Never started: send() works on the caller's thread and needs no pump thread.
  PacketPump pump(functions_, nullptr, countWakes());
  const Bytes reply = packet(Protocol::udp, ip("1.1.1.1"), 443);
  pump.send(reply.data(), reply.size());
  {
    std::lock_guard lock(ring_.mutex);
    EXPECT_EQ(ring_.allocations, 1);
    EXPECT_TRUE(ring_.fromEngine.empty());
    ring_.sendRoom = 1;
  }
  pump.send(reply.data(), reply.size());
  ASSERT_TRUE(ring_.waitFor(1));
  std::lock_guard lock(ring_.mutex);
  // One packet, not two: the dropped one is not kept for a later try.
  ASSERT_EQ(ring_.fromEngine.size(), 1u);
  EXPECT_EQ(ring_.fromEngine[0], reply);
}

TEST_F(Pump, StopEndsAWaitingThreadAtOnce) {
  PacketPump pump(functions_, nullptr, countWakes());
  ASSERT_TRUE(pump.start());
  Sleep(50);  // waiting on the read event by now
  const auto begin = std::chrono::steady_clock::now();
  pump.stop();
  // The wait has no timeout of its own, so only the stop event can end it this soon.
  EXPECT_LT(std::chrono::steady_clock::now() - begin, std::chrono::seconds(2));
}

TEST_F(Pump, TheAdapterGoingAwayEndsTheThreadAndTellsTheLoop) {
  PacketPump pump(functions_, nullptr, countWakes());
  ASSERT_TRUE(pump.start());
  ring_.push(packet(Protocol::udp, ip("1.1.1.1"), 443));
  // The packet must be out of the ring before `gone` is set, since receive() would not hand it
  // over afterwards.
  ASSERT_TRUE(waitUntil([&] { return ring_.toEngine.empty(); }));
  {
    std::lock_guard lock(ring_.mutex);
    ring_.gone = true;
    // The pump sleeps on this event once the ring is empty and would not notice the change without
    // it.
    SetEvent(ring_.readEvent);
  }
  ASSERT_TRUE(waitUntil([&] { return ring_.goneAnswers >= 1; }));
  for (int i = 0; i < 100 && wakes_.load() < 2; ++i) Sleep(5);
  // One wake for the packet that found the queue empty, one for the adapter's end.
  EXPECT_EQ(wakes_.load(), 2);
  // What was queued is still read first; then the loop learns the adapter is gone.
  Bytes buffer(65536);
  EXPECT_GT(pump.take(buffer.data(), buffer.size()), 0);
  EXPECT_EQ(pump.take(buffer.data(), buffer.size()), -1);
  EXPECT_TRUE(pump.waiting());
  // The thread has ended on its own: nothing it reads any more.
  {
    std::lock_guard lock(ring_.mutex);
    ring_.gone = false;
  }
  ring_.push(packet(Protocol::udp, ip("1.1.1.1"), 443));
  Sleep(100);
  {
    std::lock_guard lock(ring_.mutex);
    // The ring works again and its event is set, so a thread still running would have taken this
    // packet.
    EXPECT_EQ(ring_.toEngine.size(), 1u);
  }
  pump.stop();
}

TEST_F(Pump, ASessionWithoutReadEventIsNotStarted) {
  functions_.getReadWaitEvent = [](win::WintunSession) -> HANDLE { return nullptr; };
  PacketPump pump(functions_, nullptr, countWakes());
  // start() gives up before it creates the thread, so the pump's destructor has nothing to join.
  EXPECT_FALSE(pump.start());
}

}  // namespace
