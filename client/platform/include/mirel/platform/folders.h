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

// Tests only: `root` stands for the per-user data root under which the application-support
// folder is made (Windows: the roaming application-data folder; Linux: the XDG data home),
// until it is set back to an empty path. The program never calls it.
void setDataRootForTests(const std::filesystem::path& root);

namespace detail {
// The root set for tests, or empty.
[[nodiscard]] std::filesystem::path dataRootForTests();
}  // namespace detail

}  // namespace mirel::platform
