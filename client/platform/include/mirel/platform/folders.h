#pragma once
// The per-user folders the client keeps its files in.
#include <filesystem>

namespace mirel::platform {

// The user's Documents folder (Windows: the known folder Documents; Linux: XDG_DOCUMENTS_DIR
// from user-dirs.dirs, else ~/Documents). Created when missing. Empty when it cannot be found.
[[nodiscard]] std::filesystem::path documentsFolder();

// The client's per-user application-support folder (Windows: %APPDATA%\MirelManager;
// Linux: $XDG_DATA_HOME/MirelManager or ~/.local/share/MirelManager). Created on demand.
// Empty when it cannot be found or made.
[[nodiscard]] std::filesystem::path applicationSupportFolder();

}  // namespace mirel::platform
