// DNS that reaches the device (UDP, or TCP on port 53 to any address): A gets a fake address
// in place; what needs a real answer is asked the way the name's rule says (through the line
// over TCP, or directly), and its answer goes back to the application.
#include <algorithm>
#include <cstring>

#include "core_impl.h"

namespace orvo_engine::core {
namespace {

std::vector<std::uint8_t> framed(const std::uint8_t* message, std::size_t size) {
  std::vector<std::uint8_t> out(2 + size);
  out[0] = static_cast<std::uint8_t>(size >> 8);
  out[1] = static_cast<std::uint8_t>(size & 0xFF);
  if (size > 0) std::memcpy(out.data() + 2, message, size);
  return out;
}

// SERVFAIL for a query that could not be answered.
std::vector<std::uint8_t> failure(const std::vector<std::uint8_t>& query) {
  std::vector<std::uint8_t> answer(query.begin(), query.begin() + std::min<std::size_t>(query.size(), 12));
  answer.resize(12);
  answer[2] = static_cast<std::uint8_t>(0x80 | (answer[2] & 0x01));  // QR, RD kept
  answer[3] = 0x82;                                                  // RA, SERVFAIL
  std::fill(answer.begin() + 4, answer.end(), 0);
  return answer;
}

}  // namespace

// A: a fake address. AAAA: an empty answer, since the name is reached over IPv4 by its fake
// address (IPv6 is refused inside the device). SVCB/HTTPS too: their address hints would
// take a program past the name, and with it past the rules. Mail, text, service records and
// the like: the real answer, asked the way the name's rule says (through the line, or
// directly).
TunnelCore::Impl::DnsOutcome TunnelCore::Impl::answerQuery(const std::uint8_t* query, std::size_t size, DnsReplyTo to,
                                                           std::vector<std::uint8_t>& answer) {
  const auto question = parseDnsQuery(query, size);
  if (!question) return DnsOutcome::unreadable;
  std::optional<Ipv4> address;
  const bool internet = question->qclass == kDnsClassIn && !question->name.empty();
  if (question->type == kDnsTypeA && internet) {
    // Who asks counts only for a new name (its share of the pool).
    const auto owner = fakeIps_.find(question->name) ? 0
                       : to.owner                    ? *to.owner
                                                     : platform_.ownerOf(kProtocolUdp, to.app, to.appPort, to.resolver, 53);
    address = fakeIps_.addressFor(question->name, Clock::now(), owner);
    if (!address) {
      // No address is free that no one may still use: refused rather than taken from a name.
      say(LogLevel::warning, "refused a fake address for " + question->name + ": its source holds its share");
      answer = dnsFailure(query, *question);
      return DnsOutcome::answered;
    }
  } else if (internet && !config_.dnsServers.empty() && question->type != kDnsTypeAaaa &&
             question->type != kDnsTypeSvcb && question->type != kDnsTypeHttps) {
    to.udpLimit = std::min<std::size_t>(question->udpSize, 65535 - 28);
    return forwardDns(query, size, *question, to) ? DnsOutcome::forwarded : DnsOutcome::failed;
  }
  answer = dnsAnswer(query, *question, address);
  return DnsOutcome::answered;
}

void TunnelCore::Impl::answerDns(const PacketView& p) {
  DnsReplyTo to;
  to.app = p.source;
  to.appPort = p.sourcePort;
  to.resolver = p.destination;
  std::vector<std::uint8_t> answer;
  // A query that could not be forwarded goes unanswered: the application asks again.
  if (answerQuery(p.payload(), p.payloadLength(), to, answer) != DnsOutcome::answered) return;
  writePacket(udpReply(p, answer.data(), answer.size()));
}

bool TunnelCore::Impl::forwardDns(const std::uint8_t* query, std::size_t size, const DnsQuestion& question,
                                  const DnsReplyTo& to) {
  if (dnsForwards_.size() >= kMaxDnsForwards || size > kMaxDnsQuery) return false;
  auto f = std::make_unique<DnsForward>();
  f->watch.dnsForward = f.get();
  f->to = to;
  f->query.assign(query, query + size);
  f->deadline = Clock::now() + kResolveTimeout;
  const Ipv4 server = config_.dnsServers.front();
  const Outbound& out = route(config_, question.name, 0);
  f->viaLine = out.kind == Outbound::Kind::socks;
  f->tcp = f->viaLine || to.stream != 0;
  f->socket = platform_.outboundSocket(f->tcp ? SOCK_STREAM : SOCK_DGRAM);
  if (!f->socket.valid()) return false;
  if (!net::connectTo(f->socket.get(), f->viaLine ? net::address(out.address, out.port) : net::address(server, 53))) {
    say(LogLevel::warning, "a DNS query for " + question.name + " failed: cannot connect: " + net::errorText(net::lastError()));
    return false;
  }
  if (f->viaLine) {
    socks5::ConnectTarget through;
    const std::uint32_t be = htonl(server);
    std::memcpy(through.ipv4.data(), &be, 4);
    through.port = 53;
    f->handshake.emplace(out.username, out.password, through);
    f->pending = f->handshake->start();
    if (f->pending.empty()) return false;
    platform_.watch(f->socket.get(), &f->watch, kWritable);
  } else if (f->tcp) {
    f->pending = framed(f->query.data(), f->query.size());
    platform_.watch(f->socket.get(), &f->watch, kWritable);
  } else {
    if (net::transmit(f->socket.get(), f->query.data(), f->query.size()) < 0) return false;
    f->state = DnsForward::State::reading;
    platform_.watch(f->socket.get(), &f->watch, kReadable);
  }
  dnsForwards_.push_back(std::move(f));
  dnsForwards_.back()->self = std::prev(dnsForwards_.end());
  return true;
}

void TunnelCore::Impl::endDnsForward(DnsForward& f) {
  if (f.dead) return;
  f.dead = true;
  closeWatched(f.socket);
  deadForwards_.splice(deadForwards_.end(), dnsForwards_, f.self);
  // A connection waits for every answer: one that failed says so.
  if (f.to.stream && !f.answered) answerStream(f.to.stream, failure(f.query));
}

void TunnelCore::Impl::onDnsForward(DnsForward& f, std::uint32_t events) {
  if (f.state == DnsForward::State::connecting) {
    if (net::pendingError(f.socket.get()) != 0 || !(events & kWritable)) return endDnsForward(f);
    if (f.viaLine && reachesThisMachine(f.socket.get())) return endDnsForward(f);
    f.state = f.viaLine ? DnsForward::State::handshaking : DnsForward::State::reading;
  }
  while (!f.pending.empty()) {
    const long n = net::transmit(f.socket.get(), f.pending.data(), f.pending.size());
    if (n < 0 && net::wouldBlock(net::lastError())) break;
    if (n <= 0) return endDnsForward(f);
    f.pending.erase(f.pending.begin(), f.pending.begin() + n);
  }
  std::uint8_t* in = udpBuffer_.data();
  for (;;) {
    const std::size_t want =
        f.state == DnsForward::State::handshaking ? std::min(udpBuffer_.size(), f.handshake->wanted()) : udpBuffer_.size();
    const long n = net::receive(f.socket.get(), in, want);
    if (n < 0 && net::wouldBlock(net::lastError())) break;
    if (n <= 0) return endDnsForward(f);
    if (f.state == DnsForward::State::handshaking) {
      std::size_t consumed = 0;
      const auto status = f.handshake->feed(in, static_cast<std::size_t>(n), f.pending, consumed);
      if (status == socks5::Handshake::Status::needMore) {
        if (!f.pending.empty()) return onDnsForward(f, kWritable);
        continue;
      }
      if (status != socks5::Handshake::Status::done) return endDnsForward(f);
      // DNS over TCP: the query with its length in front.
      f.handshake.reset();
      f.state = DnsForward::State::reading;
      f.pending = framed(f.query.data(), f.query.size());
      return onDnsForward(f, kWritable);
    }
    if (!f.tcp) return answerForwarded(f, in, static_cast<std::size_t>(n));
    f.response.insert(f.response.end(), in, in + n);
    if (f.response.size() > 2 + 65535) return endDnsForward(f);
    if (f.response.size() >= 2) {
      const std::size_t length = static_cast<std::size_t>(f.response[0] << 8 | f.response[1]);
      if (f.response.size() >= 2 + length) return answerForwarded(f, f.response.data() + 2, length);
    }
  }
  platform_.change(f.socket.get(), &f.watch, kReadable | (f.pending.empty() ? 0u : kWritable));
}

// The answer back to the application. One larger than the application takes over UDP is
// cut to its header with the truncation flag: it asks again over TCP, which the device
// answers too.
void TunnelCore::Impl::answerForwarded(DnsForward& f, const std::uint8_t* response, std::size_t size) {
  if (size >= 12 && f.query.size() >= 2 && response[0] == f.query[0] && response[1] == f.query[1]) {
    f.answered = true;
    std::vector<std::uint8_t> answer(response, response + size);
    if (f.to.stream) {
      answerStream(f.to.stream, std::move(answer));
    } else {
      if (answer.size() > f.to.udpLimit) {
        answer.resize(12);
        answer[2] |= 0x02;  // TC
        std::fill(answer.begin() + 4, answer.end(), 0);
      }
      PacketView toApp;
      toApp.source = f.to.app;
      toApp.sourcePort = f.to.appPort;
      toApp.destination = f.to.resolver;
      toApp.destinationPort = 53;
      // Larger than the device's MTU is fine: the system takes it whole from the device.
      writePacket(udpReply(toApp, answer.data(), answer.size()));
    }
  }
  endDnsForward(f);
}

void TunnelCore::Impl::openDnsStream(net::Socket client, std::uint16_t natPort) {
  if (dnsStreams_.size() >= kMaxDnsStreams) return net::resetAndClose(client);
  auto s = std::make_unique<DnsStream>();
  s->watch.dnsStream = s.get();
  s->client = std::move(client);
  s->id = nextStreamId_++;
  s->natPort = natPort;
  s->deadline = Clock::now() + kDnsStreamIdle;
  nat_.pin(natPort);
  streamsById_[s->id] = s.get();
  s->events = kReadable;
  platform_.watch(s->client.get(), &s->watch, kReadable);
  dnsStreams_.push_back(std::move(s));
  dnsStreams_.back()->self = std::prev(dnsStreams_.end());
}

void TunnelCore::Impl::endDnsStream(DnsStream& s, bool refuse) {
  if (s.dead) return;
  s.dead = true;
  streamsById_.erase(s.id);
  closeWatched(s.client, refuse);
  nat_.ended(s.natPort, Clock::now());
  deadStreams_.splice(deadStreams_.end(), dnsStreams_, s.self);
}

void TunnelCore::Impl::onDnsStream(DnsStream& s, std::uint32_t events) {
  if (events & (kReadable | kHangUp | kFailed)) {
    while (!s.eof && !s.dead) {
      // Reads of a few queries at a time: what stays held is a query at most.
      const long n = net::receive(s.client.get(), udpBuffer_.data(), 2 * (2 + kMaxDnsQuery));
      if (n < 0 && net::wouldBlock(net::lastError())) break;
      if (n < 0) return endDnsStream(s, true);
      if (n == 0) {
        s.eof = true;
        break;
      }
      s.in.insert(s.in.end(), udpBuffer_.data(), udpBuffer_.data() + n);
      takeQueries(s);
    }
  }
  if (!s.dead) flushDnsStream(s);
}

void TunnelCore::Impl::takeQueries(DnsStream& s) {
  std::size_t at = 0;
  while (!s.dead && s.in.size() - at >= 2) {
    const std::size_t length = static_cast<std::size_t>(s.in[at] << 8 | s.in[at + 1]);
    if (length == 0 || length > kMaxDnsQuery) return endDnsStream(s, true);
    if (s.in.size() - at < 2 + length) break;
    const std::uint8_t* query = s.in.data() + at + 2;
    at += 2 + length;
    s.deadline = Clock::now() + kDnsStreamIdle;
    if (s.waiting >= kDnsStreamWaiting) {
      queueAnswer(s, failure(std::vector<std::uint8_t>(query, query + length)));
      continue;
    }
    DnsReplyTo to;
    to.stream = s.id;
    to.owner = nat_.ownerOf(s.natPort);
    std::vector<std::uint8_t> answer;
    switch (answerQuery(query, length, to, answer)) {
      case DnsOutcome::answered: queueAnswer(s, answer); break;
      case DnsOutcome::forwarded: ++s.waiting; break;
      case DnsOutcome::failed: queueAnswer(s, failure(std::vector<std::uint8_t>(query, query + length))); break;
      case DnsOutcome::unreadable: return endDnsStream(s, true);
    }
  }
  if (!s.dead) s.in.erase(s.in.begin(), s.in.begin() + static_cast<std::ptrdiff_t>(at));
}

void TunnelCore::Impl::queueAnswer(DnsStream& s, const std::vector<std::uint8_t>& answer) {
  const auto message = framed(answer.data(), answer.size());
  s.out.insert(s.out.end(), message.begin(), message.end());
  // A program that asks without reading its answers is not kept.
  if (s.out.size() > kMaxDnsStreamOutput) endDnsStream(s, true);
}

// An answer that a forward brought (or its failure), if its connection is still there.
void TunnelCore::Impl::answerStream(std::uint64_t id, std::vector<std::uint8_t> answer) {
  const auto found = streamsById_.find(id);
  if (found == streamsById_.end()) return;
  DnsStream& s = *found->second;
  if (s.waiting > 0) --s.waiting;
  queueAnswer(s, answer);
  if (!s.dead) flushDnsStream(s);
}

void TunnelCore::Impl::flushDnsStream(DnsStream& s) {
  while (!s.out.empty()) {
    const long n = net::transmit(s.client.get(), s.out.data(), s.out.size());
    if (n < 0 && net::wouldBlock(net::lastError())) break;
    if (n <= 0) return endDnsStream(s, true);
    s.out.erase(s.out.begin(), s.out.begin() + n);
  }
  if (s.eof && s.waiting == 0 && s.out.empty()) return endDnsStream(s, false);
  const std::uint32_t events = (s.eof ? 0u : kReadable) | (s.out.empty() ? 0u : kWritable);
  if (events != s.events) {
    platform_.change(s.client.get(), &s.watch, events);
    s.events = events;
  }
}

void TunnelCore::Impl::expireDns(Clock::time_point now) {
  std::vector<DnsForward*> unanswered;
  for (auto& f : dnsForwards_) {
    if (now > f->deadline) unanswered.push_back(f.get());
  }
  for (DnsForward* f : unanswered) endDnsForward(*f);
  std::vector<DnsStream*> quiet;
  for (auto& d : dnsStreams_) {
    if (now > d->deadline && d->waiting == 0) quiet.push_back(d.get());
  }
  for (DnsStream* d : quiet) endDnsStream(*d, false);
}

}  // namespace orvo_engine::core
