#pragma once
// Shared by the Windows and POSIX folder lookups.
#include <filesystem>

namespace mirel::platform::detail {

// Creates `folder` (and its parents) when missing; empty when it is empty or not a folder.
[[nodiscard]] std::filesystem::path ensureFolder(const std::filesystem::path& folder);

}  // namespace mirel::platform::detail
