#pragma once
// Per-user protection of secrets at rest: only the same user on the same machine can
// unprotect. Windows uses DPAPI (current-user scope); Linux uses libsodium secretbox with a
// random per-user key kept in a file only the user can read.
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

namespace mirel::platform {

using Bytes = std::vector<std::uint8_t>;

// nullopt when protection is not available (e.g. the key file is unsafe or unreadable);
// callers must then not keep the secret rather than keep it in clear. Empty input is no
// secret and gives nullopt too (DPAPI implementations differ on it).
[[nodiscard]] std::optional<Bytes> protect(std::span<const std::uint8_t> plain);

// The plain bytes, or nullopt for a blob that is damaged, tampered with, foreign or not
// a blob at all.
[[nodiscard]] std::optional<Bytes> unprotect(std::span<const std::uint8_t> blob);

}  // namespace mirel::platform
