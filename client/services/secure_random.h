#pragma once
// Bytes from the operating system's cryptographically secure random source.
#include <cstddef>
#include <cstdint>

namespace mirel {

// Fills `out` with `size` random bytes; false when the system source failed.
[[nodiscard]] bool secureRandomBytes(std::uint8_t* out, std::size_t size);

}  // namespace mirel
