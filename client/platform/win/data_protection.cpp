/*
 * Encrypts and decrypts byte blocks with DPAPI under the current user's credentials, with no extra
 * entropy. Both directions forbid any prompt, return nullopt for empty input or a failed call, and
 * pass the output through takeBlob.
 */
#include "mirel/platform/data_protection.h"

#include <windows.h>
#include <dpapi.h>

namespace mirel::platform {
namespace {

// Call only after DPAPI succeeded: the buffer is then ours to release with LocalFree. It is wiped
// first because after unprotect it holds the plain bytes.
std::optional<Bytes> takeBlob(DATA_BLOB& out) {
  Bytes bytes(out.pbData, out.pbData + out.cbData);
  SecureZeroMemory(out.pbData, out.cbData);
  LocalFree(out.pbData);
  return bytes;
}

}  // namespace

std::optional<Bytes> protect(std::span<const std::uint8_t> plain) {
  if (plain.empty()) return std::nullopt;
  DATA_BLOB in{static_cast<DWORD>(plain.size()), const_cast<BYTE*>(plain.data())};
  DATA_BLOB out{};
  if (!CryptProtectData(&in, nullptr, nullptr, nullptr, nullptr, CRYPTPROTECT_UI_FORBIDDEN, &out)) {
    return std::nullopt;
  }
  return takeBlob(out);
}

std::optional<Bytes> unprotect(std::span<const std::uint8_t> blob) {
  if (blob.empty()) return std::nullopt;
  DATA_BLOB in{static_cast<DWORD>(blob.size()), const_cast<BYTE*>(blob.data())};
  DATA_BLOB out{};
  if (!CryptUnprotectData(&in, nullptr, nullptr, nullptr, nullptr, CRYPTPROTECT_UI_FORBIDDEN, &out)) {
    return std::nullopt;
  }
  return takeBlob(out);
}

}  // namespace mirel::platform
