// libFuzzer target for what the tunnel engine reads from outside: packets from the device
// (parsed, put back together from fragments, rewritten, answered), DNS queries and the DNS server's responses, the SOCKS5
// server's side of the handshake, and datagrams from a UDP relay. The first byte picks the
// reader.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <vector>

#include "dns.h"
#include "packet.h"
#include "socks5_handshake.h"
#include "socks_udp.h"

using namespace orvo_engine;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 1) return 0;
  const std::uint8_t which = data[0] % 5;
  std::vector<std::uint8_t> bytes(data + 1, data + size);
  switch (which) {
    case 0: {
      PacketView view;
      const ParseError e = parsePacket(bytes.data(), bytes.size(), view);
      if (e == ParseError::ipv6) (void)icmpv6Refusal(bytes.data(), bytes.size());
      if (e == ParseError::fragment) {
        // One reassembly across inputs, as on the device, with small bounds so they are hit.
        static FragmentReassembly fragments(8, 64 * 1024);
        std::vector<std::uint8_t> whole;
        if (fragments.add(bytes.data(), bytes.size(), FragmentReassembly::Clock::now(), whole)) {
          (void)parsePacket(whole.data(), whole.size(), view);
        }
      }
      if (e != ParseError::none) break;
      if (view.protocol == Protocol::tcp) (void)tcpReset(view);
      if (view.protocol == Protocol::udp) {
        (void)icmpPortUnreachable(view);
        if (const auto q = parseDnsQuery(view.payload(), view.payloadLength())) {
          const auto answer = dnsAnswer(view.payload(), *q, 0xC6120001u);
          (void)udpReply(view, answer.data(), answer.size());
        }
      }
      rewrite(view, 0x0A000002u, 1024, 0x0A000001u, 40000);
      break;
    }
    case 1:
      if (const auto q = parseDnsQuery(bytes.data(), bytes.size())) (void)dnsAnswer(bytes.data(), *q, std::nullopt);
      break;
    case 2:
      if (bytes.size() >= 2) (void)firstAddressInResponse(bytes.data(), bytes.size(), static_cast<std::uint16_t>(bytes[0] << 8 | bytes[1]));
      break;
    case 3: {
      socks5::ConnectTarget target;
      target.name = "example.com";
      target.port = 443;
      socks5::Handshake h("user", "password", target);
      std::vector<std::uint8_t> out = h.start();
      std::size_t at = 0;
      while (at < bytes.size()) {
        const std::size_t piece = 1 + bytes[at] % 7;
        const std::size_t n = std::min(piece, bytes.size() - at);
        std::size_t consumed = 0;
        if (h.feed(bytes.data() + at, n, out, consumed) != socks5::Handshake::Status::needMore) break;
        at += n;
      }
      break;
    }
    case 4:
      // A datagram from a UDP relay.
      if (const auto d = socksUdpUnwrap(bytes.data(), bytes.size())) {
        (void)socksUdpWrap(d->name, d->address, d->port, d->data, d->size);
      }
      break;
  }
  return 0;
}
