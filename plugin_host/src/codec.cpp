/*
 * Turns Value trees, method calls and replies into a tagged byte stream and back. A value is one
 * tag byte followed by its payload; a call is two values in a row, the name and then the
 * arguments; a reply is a kind byte followed by none, one or three values. Encoding recurses
 * through encode and appends to a single buffer. Decoding pulls its bytes through a Reader, which
 * holds the position and the first error, and the public decoders return either the result or that
 * error. Bytes left over after a complete message make it invalid.
 */
#include "plugin_host/codec.h"

#include <cstring>
#include <type_traits>

namespace plugin_host {
namespace {

// The numbers go on the wire, so both ends must agree on them and renumbering one changes the
// format. A boolean has no payload: its tag is its value.
enum Tag : std::uint8_t {
  kNull = 0,
  kTrue = 1,
  kFalse = 2,
  kInt32 = 3,
  kInt64 = 4,
  kDouble = 5,
  kString = 6,
  kUint8List = 7,
  kInt32List = 8,
  kInt64List = 9,
  kDoubleList = 10,
  kList = 11,
  kMap = 12,
};

// First byte of a reply, numbered apart from Tag: 1 means an error here, but true at the start of
// a value.
enum ReplyTag : std::uint8_t { kReplySuccess = 0, kReplyError = 1, kReplyNotImplemented = 2 };

// Writes seven bits per byte, lowest group first, and sets the high bit on every byte but the
// last. 300 becomes AC 02, and 0 still takes one byte because the loop tests at its end.
void putSize(Bytes& out, std::size_t n) {
  auto v = static_cast<std::uint32_t>(n);
  do {
    std::uint8_t b = v & 0x7F;
    v >>= 7;
    if (v) b |= 0x80;
    out.push_back(b);
  } while (v);
}

// Writes the bit pattern lowest byte first, so the int32 258 becomes 02 01 00 00. T may be at most
// eight bytes wide, the size of bits.
template <class T>
void putScalar(Bytes& out, T v) {
  static_assert(std::is_arithmetic_v<T>);
  std::uint8_t raw[sizeof(T)];
  std::memcpy(raw, &v, sizeof(T));
  // Little-endian on every platform we build for; write bytes explicitly anyway.
  std::uint64_t bits = 0;
  std::memcpy(&bits, raw, sizeof(T));
  for (std::size_t i = 0; i < sizeof(T); ++i) out.push_back(static_cast<std::uint8_t>(bits >> (8 * i)));
}

// The elements share one tag and carry none of their own: three int32 values take 1 + 1 + 12 = 14
// bytes, against 17 as a general list.
template <class T>
void putTypedList(Bytes& out, std::uint8_t tag, const std::vector<T>& v) {
  out.push_back(tag);
  putSize(out, v.size());
  for (const T& x : v) putScalar(out, x);
}

// The branch is chosen at compile time from the held type. A type added to Value::Storage needs a
// branch here and a case in decode; without one here it would compile and write nothing.
void encode(const Value& value, Bytes& out) {
  std::visit(
      [&out](const auto& v) {
        using T = std::decay_t<decltype(v)>;
        if constexpr (std::is_same_v<T, std::monostate>) {
          out.push_back(kNull);
        } else if constexpr (std::is_same_v<T, bool>) {
          out.push_back(v ? kTrue : kFalse);
        } else if constexpr (std::is_same_v<T, std::int32_t>) {
          out.push_back(kInt32);
          putScalar(out, v);
        } else if constexpr (std::is_same_v<T, std::int64_t>) {
          out.push_back(kInt64);
          putScalar(out, v);
        } else if constexpr (std::is_same_v<T, double>) {
          out.push_back(kDouble);
          putScalar(out, v);
        } else if constexpr (std::is_same_v<T, std::string>) {
          out.push_back(kString);
          putSize(out, v.size());
          out.insert(out.end(), v.begin(), v.end());
        } else if constexpr (std::is_same_v<T, std::vector<std::uint8_t>>) {
          out.push_back(kUint8List);
          putSize(out, v.size());
          out.insert(out.end(), v.begin(), v.end());
        } else if constexpr (std::is_same_v<T, std::vector<std::int32_t>>) {
          putTypedList(out, kInt32List, v);
        } else if constexpr (std::is_same_v<T, std::vector<std::int64_t>>) {
          putTypedList(out, kInt64List, v);
        } else if constexpr (std::is_same_v<T, std::vector<double>>) {
          putTypedList(out, kDoubleList, v);
        } else if constexpr (std::is_same_v<T, List>) {
          out.push_back(kList);
          putSize(out, v.size());
          for (const auto& e : v) encode(e, out);
        } else if constexpr (std::is_same_v<T, Map>) {
          out.push_back(kMap);
          // The size counts pairs, not single values. Keys are encoded as complete values, since
          // they may be of any type.
          putSize(out, v.size());
          for (const auto& e : v.entries()) {
            encode(e.key, out);
            encode(e.value, out);
          }
        }
      },
      value.storage());
}

// Reads from an untrusted buffer; the first failure sticks and every later read fails.
class Reader {
 public:
  // Keeps only a view, so the bytes must outlive the Reader.
  explicit Reader(std::span<const std::uint8_t> bytes) : bytes_(bytes) {}

  [[nodiscard]] bool failed() const { return !error_.empty(); }
  [[nodiscard]] const std::string& error() const { return error_; }
  [[nodiscard]] std::size_t remaining() const { return bytes_.size() - pos_; }
  [[nodiscard]] bool atEnd() const { return pos_ == bytes_.size(); }

  // Keeps the first error only, so a caller may report a follow-up failure without hiding the
  // cause. The text is never empty, which failed() depends on.
  void fail(const std::string& what) {
    if (error_.empty()) error_ = what + " at offset " + std::to_string(pos_);
  }

  bool byte(std::uint8_t& b) {
    if (failed()) return false;
    if (remaining() < 1) {
      fail("unexpected end of message");
      return false;
    }
    b = bytes_[pos_++];
    return true;
  }

  // Reverses putSize: AC 02 gives 44 + (2 << 7) = 300. Shifts run from 0 to 28, so a fifth byte
  // that still has its high bit set ends in an error. n is written only on success.
  bool size(std::size_t& n) {
    std::uint64_t v = 0;
    for (int shift = 0; shift < 35; shift += 7) {
      std::uint8_t b = 0;
      if (!byte(b)) return false;
      v |= static_cast<std::uint64_t>(b & 0x7F) << shift;
      if (!(b & 0x80)) {
        // Five groups carry 35 bits, so a fifth byte above 0F exceeds 32 bits.
        if (v > 0xFFFFFFFFu) {
          fail("size too large");
          return false;
        }
        n = static_cast<std::size_t>(v);
        return true;
      }
    }
    fail("size longer than 5 bytes");
    return false;
  }

  // A size of `n` items of at least `itemBytes` bytes each must fit in what is left; this
  // bounds every allocation by the input's length.
  bool sizeFor(std::size_t& n, std::size_t itemBytes) {
    if (!size(n)) return false;
    // Dividing avoids the overflow that n * itemBytes could have. With 20 bytes left and items of
    // 8, the limit is 2 and a count of 3 is refused.
    if (n > remaining() / itemBytes) {
      fail("size exceeds message");
      return false;
    }
    return true;
  }

  // Checks the length before it touches the buffer, and moves pos_ only after a full read, so an
  // error names the offset where the scalar starts.
  template <class T>
  bool scalar(T& v) {
    if (failed()) return false;
    if (remaining() < sizeof(T)) {
      fail("unexpected end of message");
      return false;
    }
    std::uint64_t bits = 0;
    for (std::size_t i = 0; i < sizeof(T); ++i) bits |= static_cast<std::uint64_t>(bytes_[pos_ + i]) << (8 * i);
    pos_ += sizeof(T);
    std::memcpy(&v, &bits, sizeof(T));
    return true;
  }

  // Hands out a pointer into the buffer without copying; the caller must copy the bytes while the
  // buffer lives.
  bool raw(std::size_t n, const std::uint8_t*& p) {
    if (failed()) return false;
    if (remaining() < n) {
      fail("unexpected end of message");
      return false;
    }
    p = bytes_.data() + pos_;
    pos_ += n;
    return true;
  }

 private:
  std::span<const std::uint8_t> bytes_;
  std::size_t pos_ = 0;
  std::string error_;
};

template <class T>
bool readTypedList(Reader& r, std::vector<T>& out) {
  std::size_t n = 0;
  // Checks the whole payload up front, so resize cannot be driven beyond the input's length.
  if (!r.sizeFor(n, sizeof(T))) return false;
  out.resize(n);
  for (auto& x : out) {
    if (!r.scalar(x)) return false;
  }
  return true;
}

// Reads one value, recursing for lists and maps. Top-level calls pass depth 0 and each container
// adds one, which bounds the stack used by nested input; a depth equal to the limit is still
// accepted. Whenever this returns false, r holds an error, and failure() relies on that. out is
// assigned only once the value is complete.
bool decode(Reader& r, Value& out, int depth) {
  if (depth > kMaxNestingDepth) {
    r.fail("nesting deeper than " + std::to_string(kMaxNestingDepth));
    return false;
  }
  std::uint8_t tag = 0;
  if (!r.byte(tag)) return false;
  switch (tag) {
    case kNull:
      out = Value();
      return true;
    case kTrue:
      out = Value(true);
      return true;
    case kFalse:
      out = Value(false);
      return true;
    case kInt32: {
      std::int32_t v = 0;
      if (!r.scalar(v)) return false;
      out = Value(v);
      return true;
    }
    case kInt64: {
      std::int64_t v = 0;
      if (!r.scalar(v)) return false;
      out = Value(v);
      return true;
    }
    case kDouble: {
      double v = 0;
      if (!r.scalar(v)) return false;
      out = Value(v);
      return true;
    }
    // Both have the same layout, a size and then raw bytes; the tag only decides the type of the
    // result.
    case kString:
    case kUint8List: {
      std::size_t n = 0;
      const std::uint8_t* p = nullptr;
      if (!r.sizeFor(n, 1) || !r.raw(n, p)) return false;
      if (tag == kString) {
        out = Value(std::string(reinterpret_cast<const char*>(p), n));
      } else {
        out = Value(std::vector<std::uint8_t>(p, p + n));
      }
      return true;
    }
    case kInt32List: {
      std::vector<std::int32_t> v;
      if (!readTypedList(r, v)) return false;
      out = Value(std::move(v));
      return true;
    }
    case kInt64List: {
      std::vector<std::int64_t> v;
      if (!readTypedList(r, v)) return false;
      out = Value(std::move(v));
      return true;
    }
    case kDoubleList: {
      std::vector<double> v;
      if (!readTypedList(r, v)) return false;
      out = Value(std::move(v));
      return true;
    }
    case kList: {
      std::size_t n = 0;
      // Even the smallest element takes one tag byte, so the count cannot exceed the bytes left,
      // and this bounds the reserve below.
      if (!r.sizeFor(n, 1)) return false;
      List list;
      list.reserve(n);
      for (std::size_t i = 0; i < n; ++i) {
        Value e;
        if (!decode(r, e, depth + 1)) return false;
        list.push_back(std::move(e));
      }
      out = Value(std::move(list));
      return true;
    }
    case kMap: {
      std::size_t n = 0;
      // A pair needs at least two tag bytes: 10 bytes left allow 5 pairs at most.
      if (!r.sizeFor(n, 2)) return false;
      Map map;
      map.reserve(n);
      for (std::size_t i = 0; i < n; ++i) {
        Value k;
        Value v;
        if (!decode(r, k, depth + 1) || !decode(r, v, depth + 1)) return false;
        map.append(std::move(k), std::move(v));
      }
      out = Value(std::move(map));
      return true;
    }
    default:
      r.fail("unknown type tag " + std::to_string(tag));
      return false;
  }
}

// Call it only after r has failed; otherwise the result would have neither a value nor an error
// text.
template <class T>
Decoded<T> failure(const Reader& r) {
  return Decoded<T>{std::nullopt, r.error()};
}

// Call it after the last value has been read, since it takes everything still unread as an error.
bool expectEnd(Reader& r) {
  if (!r.atEnd()) {
    r.fail("trailing bytes");
    return false;
  }
  return true;
}

}  // namespace

MethodReply MethodReply::success(Value v) {
  MethodReply r;
  r.kind = Kind::Success;
  r.value = std::move(v);
  return r;
}

MethodReply MethodReply::error(std::string code, std::string message, Value details) {
  MethodReply r;
  r.kind = Kind::Error;
  r.errorCode = std::move(code);
  r.errorMessage = std::move(message);
  r.errorDetails = std::move(details);
  return r;
}

// Relies on the defaults of MethodReply, so a change of its default kind changes this result.
MethodReply MethodReply::notImplemented() { return MethodReply{}; }

void StandardMethodCodec::encodeValue(const Value& value, Bytes& out) { encode(value, out); }

Bytes StandardMethodCodec::encodeValue(const Value& value) {
  Bytes out;
  encode(value, out);
  return out;
}

Decoded<Value> StandardMethodCodec::decodeValue(std::span<const std::uint8_t> bytes) {
  Reader r(bytes);
  Value v;
  if (!decode(r, v, 0) || !expectEnd(r)) return failure<Value>(r);
  return Decoded<Value>{std::move(v), {}};
}

// The two values follow each other with no header or count. The method "ping" with null arguments
// gives 06 04 70 69 6E 67 00.
Bytes StandardMethodCodec::encodeMethodCall(const MethodCall& call) {
  Bytes out;
  encode(Value(call.method), out);
  encode(call.arguments, out);
  return out;
}

Decoded<MethodCall> StandardMethodCodec::decodeMethodCall(std::span<const std::uint8_t> bytes) {
  Reader r(bytes);
  Value name;
  if (!decode(r, name, 0)) return failure<MethodCall>(r);
  const auto* method = name.get<std::string>();
  if (!method) {
    r.fail("method name is not a string");
    return failure<MethodCall>(r);
  }
  // method points into the local name, so the string is copied into the call.
  MethodCall call{*method, Value()};
  if (!decode(r, call.arguments, 0) || !expectEnd(r)) return failure<MethodCall>(r);
  return Decoded<MethodCall>{std::move(call), {}};
}

Bytes StandardMethodCodec::encodeReply(const MethodReply& reply) {
  Bytes out;
  switch (reply.kind) {
    case MethodReply::Kind::Success:
      out.push_back(kReplySuccess);
      encode(reply.value, out);
      break;
    // All three values are written even when the message is empty or the details are null, because
    // decodeReply reads exactly three.
    case MethodReply::Kind::Error:
      out.push_back(kReplyError);
      encode(Value(reply.errorCode), out);
      encode(Value(reply.errorMessage), out);
      encode(reply.errorDetails, out);
      break;
    case MethodReply::Kind::NotImplemented:
      out.push_back(kReplyNotImplemented);
      break;
  }
  return out;
}

Decoded<MethodReply> StandardMethodCodec::decodeReply(std::span<const std::uint8_t> bytes) {
  Reader r(bytes);
  std::uint8_t kind = 0;
  if (!r.byte(kind)) return failure<MethodReply>(r);
  MethodReply reply;
  switch (kind) {
    case kReplySuccess:
      if (!decode(r, reply.value, 0)) return failure<MethodReply>(r);
      reply.kind = MethodReply::Kind::Success;
      break;
    case kReplyError: {
      Value code;
      Value message;
      if (!decode(r, code, 0) || !decode(r, message, 0) || !decode(r, reply.errorDetails, 0)) {
        return failure<MethodReply>(r);
      }
      const auto* c = code.get<std::string>();
      // The code must be a string, while the message may also be null; errorMessage then keeps its
      // default.
      if (!c || !(message.isNull() || message.is<std::string>())) {
        r.fail("malformed error reply");
        return failure<MethodReply>(r);
      }
      reply.kind = MethodReply::Kind::Error;
      reply.errorCode = *c;
      if (const auto* m = message.get<std::string>()) reply.errorMessage = *m;
      break;
    }
    case kReplyNotImplemented:
      reply.kind = MethodReply::Kind::NotImplemented;
      break;
    default:
      r.fail("unknown reply kind " + std::to_string(kind));
      return failure<MethodReply>(r);
  }
  // Shared by all kinds, so a not-implemented reply must be exactly one byte long.
  if (!expectEnd(r)) return failure<MethodReply>(r);
  return Decoded<MethodReply>{std::move(reply), {}};
}

}  // namespace plugin_host
