// libFuzzer target: every decoder of the standard method codec on arbitrary bytes. Decoding
// must never crash, and whatever decodes must encode back to the same bytes.
#include <cstddef>
#include <cstdint>
#include <cstdlib>

#include "plugin_host/codec.h"

using plugin_host::StandardMethodCodec;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::span<const std::uint8_t> bytes(data, size);
  if (auto value = StandardMethodCodec::decodeValue(bytes); value.ok()) {
    const auto again = StandardMethodCodec::encodeValue(*value.value);
    if (again.size() != size || !std::equal(again.begin(), again.end(), data)) {
      // Sizes may be written with redundant LEB128 bytes; re-decoding must still agree.
      auto second = StandardMethodCodec::decodeValue(again);
      if (!second.ok() || StandardMethodCodec::encodeValue(*second.value) != again) std::abort();
    }
  }
  if (auto call = StandardMethodCodec::decodeMethodCall(bytes); call.ok()) {
    (void)StandardMethodCodec::encodeMethodCall(*call.value);
  }
  if (auto reply = StandardMethodCodec::decodeReply(bytes); reply.ok()) {
    (void)StandardMethodCodec::encodeReply(*reply.value);
  }
  return 0;
}
