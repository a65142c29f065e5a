// The relay's copy on Linux: both directions through a pipe with splice(2), so the bytes of a
// connection go from one socket to the other without passing through the engine's memory.
// The steps and their answers are those of relay::Streams (the shared copy through buffers):
// bytes that the handshake left in a buffer go first; a pipe is held only while bytes wait in
// it, and a connection falls back to the buffers when no pipe can be had (out of descriptors).
#pragma once

#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstddef>
#include <memory>
#include <vector>

#include "core/platform.h"
#include "stream_relay.h"

namespace orvo_engine::splice_relay {

// What a pipe takes before its writer would block (Linux's default of 16 pages).
constexpr std::size_t kPipeCapacity = 64 * 1024;

struct Pipe : core::BytePath {
  int read = -1, write = -1;
  std::size_t held = 0;  // bytes in it
  // The last splice into it would have blocked with bytes in it: the pipe, not the socket, may
  // be full (a pipe counts slots, not bytes), so it is not read into again before it drains.
  bool full = false;
  Pipe() = default;
  Pipe(const Pipe&) = delete;
  Pipe& operator=(const Pipe&) = delete;
  ~Pipe() override {
    if (read >= 0) ::close(read);
    if (write >= 0) ::close(write);
  }
};

// Empty pipes kept for the next connection that moves bytes: a bulk transfer empties its pipe
// at almost every step, and making a pipe costs three system calls.
class PipePool {
 public:
  explicit PipePool(std::size_t keep = 32) : keep_(keep) {}
  [[nodiscard]] std::unique_ptr<core::BytePath> acquire() {
    if (!free_.empty()) {
      auto pipe = std::move(free_.back());
      free_.pop_back();
      return pipe;
    }
    int ends[2];
    if (::pipe2(ends, O_NONBLOCK | O_CLOEXEC) != 0) return nullptr;
    auto pipe = std::make_unique<Pipe>();
    pipe->read = ends[0];
    pipe->write = ends[1];
    return pipe;
  }
  // A pipe with bytes in it is closed: they belong to a connection that ended.
  void release(std::unique_ptr<core::BytePath> path) {
    auto* pipe = static_cast<Pipe*>(path.get());
    if (pipe && pipe->held == 0 && free_.size() < keep_) {
      pipe->full = false;
      free_.push_back(std::unique_ptr<Pipe>(static_cast<Pipe*>(path.release())));
    }
  }
  [[nodiscard]] std::size_t kept() const { return free_.size(); }

 private:
  std::size_t keep_;
  std::vector<std::unique_ptr<Pipe>> free_;
};

using relay::Interest;
using relay::Step;

inline bool blocked() { return errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR; }

// One direction: what the buffer still holds, then socket → pipe → socket.
// `Streams` is the shared buffer relay of the same connection, used when no pipe can be had.
// `path` holds this direction's Pipe (a BytePath of this platform's), or nothing.
template <class Streams, class Socket>
bool move(PipePool& pool, Socket& from, Socket& to, std::unique_ptr<relay::Buffer>& buffer,
          std::unique_ptr<core::BytePath>& path, bool& eof, bool& shut, bool& readable, bool& progress) {
  Pipe* pipe = static_cast<Pipe*>(path.get());
  if (buffer && buffer->size() > 0) {
    if (!pipe) return Streams::move(from, to, buffer, eof, shut, readable, progress);
    // Bytes of the buffer come before what the pipe would bring: keep the order.
    const long n = ::send(to.get(), buffer->bytes.data() + buffer->head, buffer->size(), MSG_NOSIGNAL);
    if (n > 0) {
      buffer->consumed(static_cast<std::size_t>(n));
      progress = true;
    } else if (n < 0 && !blocked()) {
      return false;
    }
    if (buffer->size() > 0) return true;
    buffer.reset();
  }
  if (readable && !eof && !(pipe && (pipe->full || pipe->held >= kPipeCapacity))) {
    if (!pipe) {
      path = pool.acquire();
      pipe = static_cast<Pipe*>(path.get());
    }
    if (!pipe) return Streams::move(from, to, buffer, eof, shut, readable, progress);
    const std::size_t room = kPipeCapacity - pipe->held;  // > 0: a splice of 0 bytes answers 0, like an end
    const ssize_t n = ::splice(from.get(), nullptr, pipe->write, nullptr, room, SPLICE_F_MOVE | SPLICE_F_NONBLOCK);
    if (n > 0) {
      pipe->held += static_cast<std::size_t>(n);
      if (static_cast<std::size_t>(n) < room) readable = false;
      progress = true;
    } else if (n == 0) {
      eof = true;
      progress = true;
    } else if (blocked()) {
      readable = false;
      if (pipe->held > 0) pipe->full = true;
    } else {
      return false;
    }
  }
  if (pipe && pipe->held > 0) {
    const ssize_t n = ::splice(pipe->read, nullptr, to.get(), nullptr, pipe->held, SPLICE_F_MOVE | SPLICE_F_NONBLOCK);
    if (n > 0) {
      pipe->held -= static_cast<std::size_t>(n);
      pipe->full = false;
      progress = true;
    } else if (n < 0 && !blocked()) {
      return false;
    }
  }
  if (pipe && pipe->held == 0) {
    pool.release(std::move(path));
    pipe = nullptr;
  }
  if (eof && !pipe && !(buffer && buffer->size() > 0) && !shut) {
    ::shutdown(to.get(), SHUT_WR);
    shut = true;
  }
  return true;
}

// relay::Streams::pump through pipes. `Connection` has, beside what Streams needs, the paths
// `upPath` and `downPath` that hold its pipes.
template <class Streams, class Connection>
Step pump(PipePool& pool, Connection& c, typename Streams::Readable readable) {
  bool progress = true;
  while (progress) {
    progress = false;
    if (!move<Streams>(pool, c.client, c.upstream, c.up, c.upPath, c.clientEof, c.upShut, readable.client, progress)) {
      return {Step::Outcome::refuse, {}};
    }
    if (!move<Streams>(pool, c.upstream, c.client, c.down, c.downPath, c.upstreamEof, c.downShut, readable.upstream,
                       progress)) {
      return {Step::Outcome::close, {}};
    }
  }
  if (c.upShut && c.downShut) return {Step::Outcome::close, {}};
  const auto waiting = [](const std::unique_ptr<relay::Buffer>& b, const std::unique_ptr<core::BytePath>& path) {
    const auto* p = static_cast<const Pipe*>(path.get());
    return (b && b->size() > 0) || (p && p->held > 0);
  };
  const auto canTake = [](const std::unique_ptr<relay::Buffer>& b, const std::unique_ptr<core::BytePath>& path) {
    if (const auto* p = static_cast<const Pipe*>(path.get())) return !p->full && p->held < kPipeCapacity;
    return !b || b->space() > 0;
  };
  Interest wait;
  wait.clientIn = !c.clientEof && canTake(c.up, c.upPath);
  wait.clientOut = waiting(c.down, c.downPath);
  wait.upstreamIn = !c.upstreamEof && canTake(c.down, c.downPath);
  wait.upstreamOut = waiting(c.up, c.upPath);
  return {Step::Outcome::wait, wait};
}

}  // namespace orvo_engine::splice_relay
