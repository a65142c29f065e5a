#pragma once
// The standard method codec: a compact binary form of Value, of method calls and of replies.
//
// Wire form (all integers little-endian):
//   value   := tag payload
//   tag 0 null, 1 true, 2 false, 3 int32 (4 bytes), 4 int64 (8 bytes), 5 double (8 bytes),
//   6 string (size, UTF-8 bytes), 7 uint8 list (size, bytes), 8 int32 list (size, 4*size bytes),
//   9 int64 list, 10 double list, 11 list (size, values), 12 map (size, key value pairs)
//   size    := unsigned LEB128, at most 5 bytes, at most 2^32-1
//   call    := value(string method name) value(arguments)
//   reply   := 0 value                                  success
//            | 1 value(string code) value(string|null message) value(details)   error
//            | 2                                        not implemented
// Decoding never trusts the input: sizes are checked against the bytes left, nesting is
// bounded, trailing bytes are an error, and every failure is returned as a value.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "plugin_host/value.h"

namespace plugin_host {

using Bytes = std::vector<std::uint8_t>;

inline constexpr int kMaxNestingDepth = 64;

template <class T>
struct Decoded {
  std::optional<T> value;
  std::string error;  // set when value is empty
  [[nodiscard]] bool ok() const { return value.has_value(); }
};

struct MethodCall {
  std::string method;
  Value arguments;
};

struct MethodReply {
  enum class Kind { Success, Error, NotImplemented };
  Kind kind = Kind::NotImplemented;
  Value value;  // success value
  std::string errorCode;
  std::string errorMessage;
  Value errorDetails;

  static MethodReply success(Value v = Value());
  static MethodReply error(std::string code, std::string message = {}, Value details = Value());
  static MethodReply notImplemented();
  [[nodiscard]] bool isSuccess() const { return kind == Kind::Success; }
  [[nodiscard]] bool isError() const { return kind == Kind::Error; }
  [[nodiscard]] bool isNotImplemented() const { return kind == Kind::NotImplemented; }
};

class StandardMethodCodec {
 public:
  static void encodeValue(const Value& value, Bytes& out);
  [[nodiscard]] static Bytes encodeValue(const Value& value);
  [[nodiscard]] static Decoded<Value> decodeValue(std::span<const std::uint8_t> bytes);

  [[nodiscard]] static Bytes encodeMethodCall(const MethodCall& call);
  [[nodiscard]] static Decoded<MethodCall> decodeMethodCall(std::span<const std::uint8_t> bytes);

  [[nodiscard]] static Bytes encodeReply(const MethodReply& reply);
  [[nodiscard]] static Decoded<MethodReply> decodeReply(std::span<const std::uint8_t> bytes);
};

}  // namespace plugin_host
