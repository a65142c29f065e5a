// The bytes of one TCP connection between an application and its way out, shared by the Linux
// engine (epoll) and the Windows relay (WSAPoll): the SOCKS5 handshake with the line, then both
// directions through a buffer each. The event loops differ; each calls these steps and turns
// what a step returns into its own interest and its own end of the connection.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>

#include "socks5_handshake.h"

namespace orvo_engine::relay {

constexpr std::size_t kBufferSize = 64 * 1024;  // per direction and connection

struct Buffer {
  std::array<std::uint8_t, kBufferSize> bytes;
  std::size_t head = 0;
  std::size_t tail = 0;
  [[nodiscard]] std::size_t size() const { return tail - head; }
  [[nodiscard]] std::size_t space() const { return bytes.size() - tail; }
  void consumed(std::size_t n) {
    head += n;
    if (head == tail) head = tail = 0;
  }
  void compact() {
    if (head == 0) return;
    std::memmove(bytes.data(), bytes.data() + head, size());
    tail -= head;
    head = 0;
  }
};

// What the loop waits for next on each side.
struct Interest {
  bool clientIn = false, clientOut = false, upstreamIn = false, upstreamOut = false;
};

// What a step asks of the loop: wait (with `interest`), or end the connection, resetting the
// application's side when the way out failed (`refuse`) or closing it as the line did (`close`).
struct Step {
  enum class Outcome { wait, refuse, close };
  Outcome outcome = Outcome::wait;
  Interest interest;
};

// `Io` wraps the platform's sockets:
//   static long receive(Handle, std::uint8_t*, std::size_t)        like recv; < 0 on error
//   static long transmit(Handle, const std::uint8_t*, std::size_t) like send, never a signal
//   static bool blocked()      the last call failed only because it would block
//   static void shutWrite(Handle)
// `Connection` has `client` and `upstream` (with get()), `handshake`
// (std::optional<socks5::Handshake>), `pending` (handshake bytes not yet sent), `up` and `down`
// (std::unique_ptr<Buffer>: client → line, line → client) and the flags `clientEof`,
// `upstreamEof`, `upShut` and `downShut`.
template <class Io>
struct Streams {
  static std::size_t space(const std::unique_ptr<Buffer>& b) { return b ? b->space() : kBufferSize; }
  static std::size_t pending(const std::unique_ptr<Buffer>& b) { return b ? b->size() : 0; }

  // Relaying from now on: the bytes that came with the end of the handshake go to the client
  // first. `relaying` is called before anything can end the connection.
  template <class Connection, class Relaying>
  static Step start(Connection& c, const std::uint8_t* early, std::size_t size, Relaying&& relaying) {
    relaying();
    c.handshake.reset();
    c.pending.clear();
    c.pending.shrink_to_fit();
    if (size > kBufferSize) return {Step::Outcome::refuse, {}};
    if (size > 0) {
      c.down.reset(new Buffer);
      std::memcpy(c.down->bytes.data(), early, size);
      c.down->tail = size;
    }
    return pump(c);
  }

  // The SOCKS5 exchange with the line; at its end, start().
  template <class Connection, class Relaying>
  static Step handshake(Connection& c, Relaying&& relaying) {
    while (!c.pending.empty()) {
      const long n = Io::transmit(c.upstream.get(), c.pending.data(), c.pending.size());
      if (n < 0 && Io::blocked()) break;
      if (n <= 0) return {Step::Outcome::refuse, {}};
      c.pending.erase(c.pending.begin(), c.pending.begin() + n);
    }
    for (;;) {
      std::uint8_t in[512];
      const long n = Io::receive(c.upstream.get(), in, sizeof(in));
      if (n < 0 && Io::blocked()) break;
      if (n <= 0) return {Step::Outcome::refuse, {}};  // closed or broken in the middle of the handshake
      std::size_t consumed = 0;
      const auto status = c.handshake->feed(in, static_cast<std::size_t>(n), c.pending, consumed);
      if (status == socks5::Handshake::Status::done) {
        return start(c, in + consumed, static_cast<std::size_t>(n) - consumed, relaying);
      }
      if (status != socks5::Handshake::Status::needMore) return {Step::Outcome::refuse, {}};
      if (!c.pending.empty()) return handshake(c, relaying);
    }
    Interest wait;
    wait.upstreamIn = true;
    wait.upstreamOut = !c.pending.empty();
    return {Step::Outcome::wait, wait};
  }

  // Which sides may have bytes to read. A side the loop did not report readable, while it
  // watches it, is not read: the read would only answer that it would block.
  struct Readable {
    bool client = true, upstream = true;
  };

  // Moves what can be moved both ways, then waits for what blocks.
  template <class Connection>
  static Step pump(Connection& c, Readable readable = {}) {
    bool progress = true;
    while (progress) {
      progress = false;
      if (!move(c.client, c.upstream, c.up, c.clientEof, c.upShut, readable.client, progress)) {
        return {Step::Outcome::refuse, {}};
      }
      if (!move(c.upstream, c.client, c.down, c.upstreamEof, c.downShut, readable.upstream, progress)) {
        return {Step::Outcome::close, {}};
      }
    }
    if (c.upShut && c.downShut) return {Step::Outcome::close, {}};
    Interest wait;
    wait.clientIn = !c.clientEof && space(c.up) > 0;
    wait.clientOut = pending(c.down) > 0;
    wait.upstreamIn = !c.upstreamEof && space(c.down) > 0;
    wait.upstreamOut = pending(c.up) > 0;
    return {Step::Outcome::wait, wait};
  }

  // One direction: read from `from` into `buffer`, write it to `to`, pass the end of file on.
  // A buffer exists only while it holds bytes, so an idle connection costs no buffer memory.
  // A read that leaves room in the buffer has emptied the socket: `readable` then goes false
  // and the socket is not read again until the loop reports it readable.
  template <class Socket>
  static bool move(Socket& from, Socket& to, std::unique_ptr<Buffer>& buffer, bool& eof, bool& shut, bool& readable,
                   bool& progress) {
    if (readable && !eof && space(buffer) > 0) {
      if (!buffer) buffer.reset(new Buffer);  // not value-initialised: pages are touched only by data
      const std::size_t room = buffer->space();
      const long n = Io::receive(from.get(), buffer->bytes.data() + buffer->tail, room);
      if (n > 0) {
        buffer->tail += static_cast<std::size_t>(n);
        if (static_cast<std::size_t>(n) < room) readable = false;
        progress = true;
      } else if (n == 0) {
        eof = true;
        progress = true;
      } else if (Io::blocked()) {
        readable = false;
      } else {
        return false;
      }
    }
    if (pending(buffer) > 0) {
      const long n = Io::transmit(to.get(), buffer->bytes.data() + buffer->head, buffer->size());
      if (n > 0) {
        buffer->consumed(static_cast<std::size_t>(n));
        progress = true;
      } else if (n < 0 && !Io::blocked()) {
        return false;
      }
    }
    if (buffer && buffer->size() == 0) {
      buffer.reset();
    } else if (buffer && buffer->space() == 0) {
      buffer->compact();
    }
    if (eof && pending(buffer) == 0 && !shut) {
      Io::shutWrite(to.get());
      shut = true;
    }
    return true;
  }
};

}  // namespace orvo_engine::relay
