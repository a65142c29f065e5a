#pragma once
// A body handed from the thread that receives it to the thread that parses it, piece by piece,
// so that a long answer is parsed while it arrives and never held whole. At most kMaxQueued
// bytes wait at a time: the receiver reads on only while the parser keeps up.
#include <QByteArray>

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <iterator>
#include <mutex>

namespace mirel::http {

class BodyStream {
 public:
  static constexpr qsizetype kMaxQueued = 4 * 1024 * 1024;

  // Runs `start` (on the receiver's thread) once the first piece or the end comes, so that a
  // parser waits only for a body under way, never for a call that has not been answered.
  void onStart(std::function<void()> start) { _start = std::move(start); }

  // The receiver's side.
  void push(QByteArray piece) {
    if (piece.isEmpty()) return;
    started();
    {
      const std::lock_guard lock(_mutex);
      _queued += piece.size();
      _pieces.push_back(std::move(piece));
    }
    _changed.notify_one();
  }
  // No more pieces; `whole` when the body was received in full.
  void close(bool whole) {
    started();
    {
      const std::lock_guard lock(_mutex);
      if (_closed) return;
      _closed = true;
      _whole = whole;
    }
    _changed.notify_one();
  }
  [[nodiscard]] bool wantsMore() const {
    const std::lock_guard lock(_mutex);
    return _queued < kMaxQueued;
  }

  // The parser's side: the next piece, waiting for it; false at the end, or when nothing came
  // for `patience` (a receiver that went away without closing).
  bool next(QByteArray& piece, std::chrono::milliseconds patience) {
    std::unique_lock lock(_mutex);
    if (!_changed.wait_for(lock, patience, [this] { return _closed || !_pieces.empty(); })) {
      _gaveUp = true;
      return false;
    }
    if (_pieces.empty()) return false;
    piece = std::move(_pieces.front());
    _pieces.pop_front();
    _queued -= piece.size();
    return true;
  }
  // After next() gave false: whether that was the end of a body received in full.
  [[nodiscard]] bool whole() const {
    const std::lock_guard lock(_mutex);
    return _closed && _whole && !_gaveUp;
  }

 private:
  void started() {
    if (!_start) return;
    std::function<void()> start = std::move(_start);
    _start = nullptr;
    start();
  }

  std::function<void()> _start;  // the receiver's thread only
  mutable std::mutex _mutex;
  std::condition_variable _changed;
  std::deque<QByteArray> _pieces;
  qsizetype _queued = 0;
  bool _closed = false;
  bool _whole = false;
  bool _gaveUp = false;
};

// The bytes of a stream as a parser's input: an input iterator that waits for the next piece
// where one ends. Compared only with the default-made end.
class BodyStreamIterator {
 public:
  using iterator_category = std::input_iterator_tag;
  using value_type = char;
  using difference_type = std::ptrdiff_t;
  using pointer = const char*;
  using reference = const char&;

  BodyStreamIterator() = default;
  BodyStreamIterator(BodyStream& stream, std::chrono::milliseconds patience) : _stream(&stream), _patience(patience) {}

  reference operator*() const { return *_at; }
  BodyStreamIterator& operator++() {
    ++_at;
    return *this;
  }
  bool operator==(const BodyStreamIterator& other) const { return atEnd() == other.atEnd(); }
  bool operator!=(const BodyStreamIterator& other) const { return !(*this == other); }

 private:
  bool atEnd() const {
    while (_stream && _at == _end) {
      if (!_stream->next(_piece, _patience)) {
        _stream = nullptr;
        _piece = QByteArray();
        break;
      }
      _at = _piece.constData();
      _end = _at + _piece.size();
    }
    return !_stream;
  }

  mutable BodyStream* _stream = nullptr;
  std::chrono::milliseconds _patience{0};
  mutable QByteArray _piece;
  mutable const char* _at = nullptr;
  mutable const char* _end = nullptr;
};

}  // namespace mirel::http
