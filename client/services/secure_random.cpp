/*
 * Fills a buffer with random bytes, from BCryptGenRandom on Windows and from getrandom elsewhere.
 */
#include "services/secure_random.h"

#ifdef _WIN32
#include <windows.h>
#include <bcrypt.h>
#else
#include <sys/random.h>

#include <cerrno>
#endif

namespace mirel {

bool secureRandomBytes(std::uint8_t* out, std::size_t size) {
#ifdef _WIN32
  return BCRYPT_SUCCESS(BCryptGenRandom(nullptr, out, static_cast<ULONG>(size), BCRYPT_USE_SYSTEM_PREFERRED_RNG));
#else
  std::size_t filled = 0;
  while (filled < size) {
    // May deliver fewer bytes than asked for, so the loop goes on behind those already filled.
    const ssize_t n = getrandom(out + filled, size - filled, 0);
    if (n < 0) {
      // Interrupted by a signal: ask again.
      if (errno == EINTR) continue;
      return false;
    }
    filled += static_cast<std::size_t>(n);
  }
  return true;
#endif
}

}  // namespace mirel
